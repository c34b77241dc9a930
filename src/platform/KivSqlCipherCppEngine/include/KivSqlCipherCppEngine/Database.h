// SQLite::Database: one open SQLite/SQLCipher connection.
//
// Owns exactly one sqlite3 handle, opened by the constructor and closed by the destructor, and the
// cache of prepared statements that the queries built on it reuse (finalised before the close). A
// Database is used by one thread at a time (the engine's pool gives every thread its own); nothing
// in it is locked. It is held through std::shared_ptr and is neither copyable nor movable.
#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct sqlite3;

namespace SQLite {

struct Statement;  // a compiled statement with its column and parameter names (the layer's own)

// SQLite's open flags, for the constructor.
extern const int OPEN_READONLY;
extern const int OPEN_READWRITE;
extern const int OPEN_CREATE;

// Thrown by the constructor and by exec() when SQLite reports an error.
class Exception : public std::runtime_error {
public:
    Exception(const std::string& message, int resultCode);
    int resultCode() const noexcept { return m_resultCode; }

private:
    int m_resultCode;
};

class Database {
public:
    // Opens the file (UTF-8 path) with the given flags; busyTimeoutMs > 0 makes a statement that meets
    // another connection's lock wait up to that long. vfs may be null (the default VFS). Throws
    // SQLite::Exception when the file cannot be opened.
    Database(const char* fileName, int openFlags, int busyTimeoutMs = 0, const char* vfs = nullptr);
    ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs SQL text that returns no rows of interest (rows are discarded); returns the number of rows
    // the last statement changed. Throws SQLite::Exception on failure.
    int exec(const char* sql);
    int exec(const std::string& sql);

    sqlite3* handle() const noexcept { return m_handle; }

    // The write-ahead log. A connection has one wal hook, and SQLite's automatic checkpoint is
    // itself installed as that hook: setWalCommitHook replaces it, so a connection with a hook of
    // its own checkpoints only when its hook says so. The hook runs on the committing thread right
    // after each commit (the write lock already released), with the number of frames then in the
    // log; it may call checkpoint() on the connection it is given.
    using WalCommitHook = std::function<void(Database& connection, int logFrames)>;
    void setWalCommitHook(WalCommitHook hook);
    // The hook set, so that another can be set that calls it too.
    const WalCommitHook& walCommitHook() const noexcept { return m_walCommitHook; }

    // A checkpoint of the main database. Passive copies what no reader still needs and never waits.
    // Restart waits up to waitMs for the write lock and for readers, copies the whole log and makes
    // sure no reader uses it any more, so that the next write starts the log over from its beginning
    // inside the file it has (SQLite then cuts a file past journal_size_limit back to that size).
    // Truncate does what Restart does and then cuts the file to nothing. With waitMs 0 neither
    // waits: it fails at once when the write lock is taken or a reader still uses the log. The
    // connection's busy time-out is put back after. True when it finished; *logFrames and
    // *checkpointed, when given, receive the frames in the log and those copied into the database
    // (both -1 when the file is not in WAL mode).
    enum class Checkpoint { Passive, Restart, Truncate };
    bool checkpoint(Checkpoint mode, int waitMs = 0, int* logFrames = nullptr, int* checkpointed = nullptr);

    // A gate that reads of the store pass before they begin (StoreOperation calls it for a read
    // outside any write), and the call that says such a read is over (its statement reset): the
    // owner of the write-ahead log may hold reads at the gate for a bounded time, and counts those
    // that passed it and are not over yet.
    using ReadGate = std::function<void()>;
    void setReadGate(ReadGate pass, ReadGate leave) {
        m_readGate = std::move(pass);
        m_readDone = std::move(leave);
    }
    void passReadGate() const {
        if (m_readGate) m_readGate();
    }
    void readDone() const {
        if (m_readDone) m_readDone();
    }

    // The page size of the main database, in bytes (0 without a connection).
    int pageSize() const;
    const std::string& fileName() const noexcept { return m_fileName; }

    // Prepared-statement cache, used by KivSQLite::KivSqlQuery. takeStatement hands out a statement
    // for the text, reset and without bindings: the cached one when no live query holds it, else a
    // newly compiled one, so two queries never share one statement. A text enters the cache the
    // second time it is compiled: a text prepared only once (values written into the SQL, such as
    // an id list) never takes a place in it. returnStatement takes the statement back, resets it and
    // clears its bindings, and finalises one the cache does not keep. takeStatement returns null and
    // sets *errorCode when the text does not compile (null with SQLITE_OK for a text without SQL).
    Statement* takeStatement(const QString& sql, int* errorCode);
    void returnStatement(Statement* statement);
    // Compiles sql into the cache now, ahead of its first use (a connection opened before the
    // thread that will use it asks): its first takeStatement then compiles nothing. True when it is
    // in the cache; false when it does not compile or the cache has no room for it.
    bool prepareAhead(const QString& sql);

private:
    bool compiledBefore(const QString& sql);  // remembers the text when it was not

    struct TextHash {
        size_t operator()(const QString& text) const noexcept { return qHash(text); }
    };

    static int onWalCommit(void* self, sqlite3* handle, const char* database, int logFrames);

    sqlite3* m_handle = nullptr;
    std::string m_fileName;
    int m_busyTimeoutMs = 0;
    WalCommitHook m_walCommitHook;
    ReadGate m_readGate;
    ReadGate m_readDone;
    std::unordered_map<QString, std::unique_ptr<Statement>, TextHash> m_statementCache;
    std::unordered_map<const QChar*, Statement*> m_statementsByText;  // by the address of their text
    std::unordered_set<uint> m_compiledOnce;  // hashes of texts compiled once and not cached
};

}  // namespace SQLite
