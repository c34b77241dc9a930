// StoreFiles: the one home of a user's store files, for the engine, its search index and
// maintenance functions, kivdb and the test support.
//
// It owns
//  - every file name: the store ("%1/history/CH%2%3_3.0.db"), its search index beside it
//    ("…_3.0_search.db"), the temporary file and the marker of a passphrase change, and the
//    companions SQLite keeps beside a database (-wal, -shm, -journal);
//  - the key statement in its two forms (the passphrase as one SQL literal, the raw key), held by
//    KeyStatement, which wipes its text when it goes;
//  - opening a connection for each role (StoreRole) with that role's open flags and pragmas;
//  - making the files and folders that hold a user's messages: files 0600, folders 0700, whatever
//    the umask, and asking the kernel who holds a lock on a file without opening it.
//
// Rule kept by everything here, and to be kept by every caller: a process that may hold a
// connection never opens and closes a store file, its -wal or its -shm outside SQLite. Closing any
// descriptor of a file drops every POSIX lock the process holds on it, among them the shared lock
// that tells other processes the store's log is in use; another program's close would then delete
// the log under the live connections.
//
// No state: every function is safe from any thread. Nothing here logs, stores or copies a key or a
// passphrase beyond the KeyStatement the caller holds.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "KivSqlCipherCppEngine/CipherKey.h"
#include "KivSqlCipherCppEngine/Database.h"

namespace KivEngine {

// ---- Names ---------------------------------------------------------------------------------------

namespace StoreFiles {

// "<dataDir>/history": the folder of every user's store.
QString historyDirectory(const QString& dataDir);
// "CH<uid>S_3.0.db" (encrypted) or "CH<uid>_3.0.db".
QString storeFileName(quint64 uid, bool encrypted);
// "<dataDir>/history/CH<uid>[S]_3.0.db", built in one pass (a data directory holding "%1" stays as
// it is).
QString storePath(const QString& dataDir, quint64 uid, bool encrypted);
// The search index of a store: "…_3.0.db" → "…_3.0_search.db".
QString searchIndexPath(const QString& storePath);
// Where an index file being replaced is moved, to be removed once nothing waits for it:
// "…_3.0_search.db" → "…_3.0_search.db.old" (its companions beside it, "….old-wal" and so on).
QString setAsidePath(const QString& indexPath);
// Whether a file name in the history folder is one of uid's search index files (index and
// companions, of either passphrase).
bool isSearchIndexFileOf(const QString& fileName, quint64 uid);
// The copy a passphrase change writes ("CH<uid>_3.0.db.rekey-tmp") and its marker of the move
// ("CH<uid>_3.0.db.rekey-move"), in the history folder.
QString rekeyTemporaryName(quint64 uid);
QString rekeyMarkerName(quint64 uid);
// The files SQLite keeps beside a database at path: path-wal, path-shm, path-journal.
QStringList companions(const QString& path);
QString walPath(const QString& path);
QString shmPath(const QString& path);

// ---- Files and folders ---------------------------------------------------------------------------

// Creates an empty file 0600 (O_CREAT|O_EXCL, whatever the umask), before SQLite attaches it, so
// that SQLite gives its companions the same mode. True when it made the file; false when it was
// there already or cannot be made (the open that follows says why). Never touches a file that
// exists.
bool createPrivateFile(const QString& path);
// Makes the folder and any missing parents; every folder it makes is 0700 whatever the umask, one
// that exists keeps its mode. True when the folder exists afterwards.
bool createPrivateDirectory(const QString& path);
// Removes the companions of a database, then, with withFile, the database itself.
void removeDatabaseFiles(const QString& path, bool withFile);

// Whether a process other than this one holds a POSIX lock on the file that overlaps the byte
// range [start, start + length) (length 0: to the end), read from /proc/locks and, when that list
// does not show one, from the fdinfo of every process's descriptors of the file (the list can miss
// a held lock while other locks come and go). The file is never opened, so no lock of this process
// is dropped. False when the file does not exist; true when the list cannot be read (every caller
// is about to remove, replace or rewrite the file when it is not in use). A lock on the file's inode
// on another device counts when no line of the list names the file's own device for that inode
// (file systems whose stat() device is not the list's).
bool lockedByAnotherProcess(const QString& path, qint64 start = 0, qint64 length = 0);
// Whether any process, this one included, holds such a lock.
bool lockedByAnyProcess(const QString& path, qint64 start = 0, qint64 length = 0);
// Whether process pid holds a POSIX lock anywhere on the file.
bool lockedByProcess(qint64 pid, const QString& path);
// SQLite's unix VFS holds a shared lock on this byte of the -shm for as long as a connection has
// the store's log index open (the lock after the eight log locks at offset 120).
constexpr qint64 kShmLiveByte = 128;
// Whether another process has a connection to the store at path: a lock on the store file (a
// connection in WAL mode keeps a shared one while it is open) or on the live byte of its -shm.
bool openInAnotherProcess(const QString& path);
// What the two above do, with the lock table read from lockTable (the system's is "/proc/locks")
// and othersOnly choosing between them.
bool lockedIn(const char* lockTable, const QString& path, qint64 start, qint64 length, bool othersOnly);

}  // namespace StoreFiles

// ---- The key statement ---------------------------------------------------------------------------

// The statement that keys a connection, in one of its two forms. Movable, not copyable; its text is
// wiped when it goes.
class KeyStatement {
public:
    // "PRAGMA key='<passphrase>';" with every single quote doubled, so the passphrase stays one SQL
    // literal whatever it contains. An empty passphrase keys an unencrypted store.
    static KeyStatement passphrase(const QString& passphrase);
    // "PRAGMA key = \"x'<64 hex digits>'\";": the raw key SQLCipher takes without a derivation.
    static KeyStatement rawKey(const SQLite::CipherKey& key);
    // The key of a store's search index: a raw key of its own, derived from the store's raw key
    // (HMAC-SHA256 over a fixed label), so opening the index costs no second derivation from the
    // passphrase, and an index opens only beside the store file and passphrase it was made for
    // (the store's key depends on both, through the file's salt). False without OpenSSL.
    static bool searchIndex(const SQLite::CipherKey& storeKey, KeyStatement& out);

    KeyStatement() = default;
    KeyStatement(KeyStatement&& other) noexcept;
    KeyStatement& operator=(KeyStatement&& other) noexcept;
    KeyStatement(const KeyStatement&) = delete;
    KeyStatement& operator=(const KeyStatement&) = delete;
    ~KeyStatement();

    const std::string& text() const { return m_text; }
    // False for the empty passphrase, which leaves the file unencrypted.
    bool encrypts() const { return m_encrypts; }

private:
    KeyStatement(std::string text, bool encrypts) : m_text(std::move(text)), m_encrypts(encrypts) {}
    std::string m_text;
    bool m_encrypts = false;
};

// ---- Connections ---------------------------------------------------------------------------------

// Who a connection is for; each role has its open flags and its pragmas.
enum class StoreRole {
    // A thread's connection of the engine's pool: created when missing, WAL, synchronous=FULL,
    // foreign keys, the log cut back to the checkpointer's bound when it starts over.
    EngineThread,
    // The checkpoint thread's connection: an existing store only, the same log bound, and a read
    // of the schema so that a key that does not fit fails here.
    Checkpointer,
    // The search index beside the store: created when missing, pages of 4096 bytes when
    // encrypted, a 16 MB cache, WAL, synchronous=NORMAL (the index is derived data).
    SearchIndex,
    // Passphrase change and backup: read-write (created when missing, so that a copy can be
    // attached), nothing but the key and the format.
    Maintenance,
    // Checking a finished copy: read-only, the key and the format.
    MaintenanceReadOnly,
    // kivdb's view of a store: read-only; on an unencrypted store no key statement at all.
    ReadOnlyView,
    // kivdb's view of a store's search index: read-only, the key, the format and the index's page
    // size (as SearchIndex makes it); on an unencrypted index no key statement at all.
    SearchIndexView,
};

namespace StoreFiles {

// The SQLCipher format every connection uses ("PRAGMA cipher_compatibility = 3;"): a newer SQLCipher
// writes the same file as Debian's 3.4.
extern const char kCipherFormat[];

// Opens the file for role, not yet keyed; busyTimeoutMs as SQLite::Database takes it. Throws
// SQLite::Exception when the file cannot be opened.
std::shared_ptr<SQLite::Database> openFile(const QString& path, StoreRole role, int busyTimeoutMs);
// Runs the key statement, then role's pragmas, in order. Throws SQLite::Exception at the first
// that fails; the ones after it are not run.
void configure(SQLite::Database& connection, StoreRole role, const KeyStatement& key);
// The key statement of the search index of the store open on store under passphrase, for a program
// without the engine's keys (kivdb, the test support): the store's key is derived from the
// passphrase and the file's salt (one derivation), after a read has shown that the connection opens
// the store. An empty passphrase gives the plain statement of an unencrypted index; a build without
// OpenSSL, which cannot derive keys, keys the index with the passphrase. False when the store does
// not read with the passphrase.
bool searchIndexKey(SQLite::Database& store, const QString& passphrase, KeyStatement& out);
// configure and open with a key statement given by the caller.
std::shared_ptr<SQLite::Database> open(const QString& path, StoreRole role, const KeyStatement& key,
                                       int busyTimeoutMs, QString& error);
// openFile and configure with the passphrase's key statement. Null with error set when the file
// cannot be opened or a pragma fails.
std::shared_ptr<SQLite::Database> open(const QString& path, StoreRole role, const QString& passphrase,
                                       int busyTimeoutMs, QString& error);

}  // namespace StoreFiles

}  // namespace KivEngine
