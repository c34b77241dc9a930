// SQLite::Database: one open SQLite/SQLCipher connection.
//
// Owns exactly one sqlite3 handle, opened by the constructor and closed by the destructor, and the
// cache of prepared statements that the queries built on it reuse. A Database is used by one thread
// at a time (the engine's pool gives every thread its own); nothing in it is locked. It is held
// through std::shared_ptr and is neither copyable nor movable.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite {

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
    // for the text (a cached one, reset and with its bindings cleared, or a newly compiled one) and
    // removes it from the cache while it is in use, so two queries never share one statement.
    // returnStatement puts it back (or finalises it when the cache already holds one for the text).
    // Returns null and sets *errorCode when the text does not compile.
    struct CachedStatement {
        sqlite3_stmt* statement = nullptr;
        std::vector<std::string> columnNames;  // lower-cased, resolved once per compiled statement
        // Re-reads the names, for a statement that SQLite recompiled after a schema change.
        void refreshColumnNames();
    };
    CachedStatement takeStatement(const std::string& sql, int* errorCode);
    void returnStatement(const std::string& sql, CachedStatement statement);

private:
    sqlite3* m_handle = nullptr;
    std::string m_fileName;
    std::unordered_map<std::string, CachedStatement> m_statementCache;
};

}  // namespace SQLite
