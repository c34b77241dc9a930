// SQLite::Database: one open SQLite/SQLCipher connection.
//
// Owns exactly one sqlite3 handle, opened by the constructor and closed by the destructor, and the
// cache of prepared statements that the queries built on it reuse (finalised before the close). A
// Database is used by one thread at a time (the engine's pool gives every thread its own); nothing
// in it is locked. It is held through std::shared_ptr and is neither copyable nor movable.
#pragma once

#include <QHash>
#include <QString>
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

private:
    bool compiledBefore(const QString& sql);  // remembers the text when it was not

    struct TextHash {
        size_t operator()(const QString& text) const noexcept { return qHash(text); }
    };

    sqlite3* m_handle = nullptr;
    std::string m_fileName;
    std::unordered_map<QString, std::unique_ptr<Statement>, TextHash> m_statementCache;
    std::unordered_map<const QChar*, Statement*> m_statementsByText;  // by the address of their text
    std::unordered_set<uint> m_compiledOnce;  // hashes of texts compiled once and not cached
};

}  // namespace SQLite
