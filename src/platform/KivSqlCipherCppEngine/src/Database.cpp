#include "KivSqlCipherCppEngine/Database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace SQLite {

const int OPEN_READONLY = SQLITE_OPEN_READONLY;
const int OPEN_READWRITE = SQLITE_OPEN_READWRITE;
const int OPEN_CREATE = SQLITE_OPEN_CREATE;

namespace {

// Cached statements per connection; past this a returned statement is simply finalised.
constexpr size_t kMaxCachedStatements = 256;
// Texts that carry their values inline (id lists) are rarely run twice; they are not cached.
constexpr size_t kMaxCachedTextLength = 4096;

std::string errorText(sqlite3* handle, int resultCode) {
    std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(resultCode);
    return text + " (" + std::to_string(resultCode) + ")";
}

}  // namespace

Exception::Exception(const std::string& message, int resultCode)
    : std::runtime_error(message), m_resultCode(resultCode) {}

Database::Database(const char* fileName, int openFlags, int busyTimeoutMs, const char* vfs)
    : m_fileName(fileName ? fileName : "") {
    const int rc = sqlite3_open_v2(m_fileName.c_str(), &m_handle, openFlags, vfs);
    if (rc != SQLITE_OK) {
        const std::string message = errorText(m_handle, rc);
        sqlite3_close(m_handle);  // a handle is allocated even when the open fails
        m_handle = nullptr;
        throw Exception(message + ": " + m_fileName, rc);
    }
    sqlite3_extended_result_codes(m_handle, 1);
    if (busyTimeoutMs > 0) sqlite3_busy_timeout(m_handle, busyTimeoutMs);
}

Database::~Database() {
    for (auto& entry : m_statementCache) sqlite3_finalize(entry.second.statement);
    m_statementCache.clear();
    // Statements still held by live queries keep their own reference to this object, so by now
    // every statement is finalised and a plain close succeeds.
    sqlite3_close(m_handle);
}

int Database::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_handle, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Exception(text + " (" + std::to_string(rc) + ")", rc);
    }
    return sqlite3_changes(m_handle);
}

int Database::exec(const std::string& sql) { return exec(sql.c_str()); }

Database::CachedStatement Database::takeStatement(const std::string& sql, int* errorCode) {
    *errorCode = SQLITE_OK;
    auto it = m_statementCache.find(sql);
    if (it != m_statementCache.end()) {
        CachedStatement cached = std::move(it->second);
        m_statementCache.erase(it);
        sqlite3_reset(cached.statement);
        sqlite3_clear_bindings(cached.statement);
        return cached;
    }
    CachedStatement fresh;
    const int rc = sqlite3_prepare_v2(m_handle, sql.c_str(), static_cast<int>(sql.size()), &fresh.statement,
                                      nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(fresh.statement);
        *errorCode = rc;
        return CachedStatement{};
    }
    fresh.refreshColumnNames();
    return fresh;
}

void Database::CachedStatement::refreshColumnNames() {
    columnNames.clear();
    const int columns = statement ? sqlite3_column_count(statement) : 0;
    columnNames.reserve(columns);
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        std::string lower = name ? name : "";
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        columnNames.push_back(std::move(lower));
    }
}

void Database::returnStatement(const std::string& sql, CachedStatement statement) {
    if (!statement.statement) return;
    sqlite3_reset(statement.statement);
    if (sql.size() > kMaxCachedTextLength || m_statementCache.size() >= kMaxCachedStatements ||
        m_statementCache.count(sql)) {
        sqlite3_finalize(statement.statement);
        return;
    }
    m_statementCache.emplace(sql, std::move(statement));
}

}  // namespace SQLite
