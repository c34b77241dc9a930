#include "KivSqlCipherCppEngine/Database.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

#ifdef KIV_HAVE_OPENSSL
#include <openssl/crypto.h>
#endif

#include "Statement.h"

namespace SQLite {

const int OPEN_READONLY = SQLITE_OPEN_READONLY;
const int OPEN_READWRITE = SQLITE_OPEN_READWRITE;
const int OPEN_CREATE = SQLITE_OPEN_CREATE;

namespace {

// Cached statements per connection; past this a returned statement is simply finalised.
constexpr size_t kMaxCachedStatements = 256;
// Long texts carry their values inline (id lists) and are hardly ever run twice; never cached.
constexpr size_t kMaxCachedTextLength = 4096;
// Texts compiled once are remembered by their hash, up to this many (then forgotten at once).
constexpr size_t kMaxCompiledOnce = 1024;

// SQLCipher's cipher is OpenSSL's. By default OpenSSL frees its state from an atexit handler, while
// threads that used it (Qt's pool threads among them) may still be running their thread-exit
// destructors, which free the same state again. Initialising it first without that handler leaves
// the state to the end of the process, where the system reclaims it.
void initialiseCrypto() {
#ifdef KIV_HAVE_OPENSSL
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
#endif
}

std::string errorText(sqlite3* handle, int resultCode) {
    std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(resultCode);
    return text + " (" + std::to_string(resultCode) + ")";
}

}  // namespace

Exception::Exception(const std::string& message, int resultCode)
    : std::runtime_error(message), m_resultCode(resultCode) {}

Database::Database(const char* fileName, int openFlags, int busyTimeoutMs, const char* vfs)
    : m_fileName(fileName ? fileName : "") {
    initialiseCrypto();
    // One thread at a time uses a connection, so SQLite's per-connection mutex, taken on every
    // step and every column read, would guard nothing.
    const int rc = sqlite3_open_v2(m_fileName.c_str(), &m_handle, openFlags | SQLITE_OPEN_NOMUTEX, vfs);
    if (rc != SQLITE_OK) {
        const std::string message = errorText(m_handle, rc);
        sqlite3_close(m_handle);  // a handle is allocated even when the open fails
        m_handle = nullptr;
        throw Exception(message + ": " + m_fileName, rc);
    }
    sqlite3_extended_result_codes(m_handle, 1);
    if (busyTimeoutMs > 0) {
        sqlite3_busy_timeout(m_handle, busyTimeoutMs);
        m_busyTimeoutMs = busyTimeoutMs;
    }
}

Database::~Database() {
    if (m_handle) sqlite3_wal_hook(m_handle, nullptr, nullptr);
    m_statementsByText.clear();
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

int Database::exec(const std::string& sql) {
    return exec(sql.c_str());
}

void Database::setWalCommitHook(WalCommitHook hook) {
    m_walCommitHook = std::move(hook);
    if (!m_handle) return;
    if (m_walCommitHook) {
        sqlite3_wal_hook(m_handle, &Database::onWalCommit, this);
    } else {
        sqlite3_wal_hook(m_handle, nullptr, nullptr);
    }
}

int Database::onWalCommit(void* self, sqlite3* /*handle*/, const char* database, int logFrames) {
    // Attached databases have logs of their own; the hook follows the store's.
    if (database && std::strcmp(database, "main") != 0) return SQLITE_OK;
    Database* connection = static_cast<Database*>(self);
    connection->m_walCommitHook(*connection, logFrames);
    // The commit itself has succeeded whatever the hook did.
    return SQLITE_OK;
}

bool Database::checkpoint(Checkpoint mode, int waitMs, int* logFrames, int* checkpointed) {
    int log = -1;
    int copied = -1;
    int rc = SQLITE_MISUSE;
    if (m_handle) {
        if (mode == Checkpoint::Passive) {
            rc = sqlite3_wal_checkpoint_v2(m_handle, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        } else {
            sqlite3_busy_timeout(m_handle, waitMs);
            rc = sqlite3_wal_checkpoint_v2(
                m_handle, "main",
                mode == Checkpoint::Restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_TRUNCATE, &log,
                &copied);
            sqlite3_busy_timeout(m_handle, m_busyTimeoutMs);
        }
    }
    if (logFrames) *logFrames = log;
    if (checkpointed) *checkpointed = copied;
    return rc == SQLITE_OK;
}

int Database::pageSize() const {
    if (!m_handle) return 0;
    sqlite3_stmt* statement = nullptr;
    int size = 0;
    if (sqlite3_prepare_v2(m_handle, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        size = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return size;
}

Statement* Database::takeStatement(const QString& sql, int* errorCode) {
    *errorCode = SQLITE_OK;
    // The engine's texts are constants: the text handed in usually shares its characters with the
    // cached statement's copy, which keeps them alive, so the address finds it without hashing the
    // text (the comparison still makes sure).
    Statement* found = nullptr;
    const auto shared = m_statementsByText.find(sql.constData());
    if (shared != m_statementsByText.end() && shared->second->sql == sql) {
        found = shared->second;
    } else {
        const auto cached = m_statementCache.find(sql);
        if (cached != m_statementCache.end()) found = cached->second.get();
    }
    if (found && found->adoptText) {
        // Prepared ahead from a copy of the text: from now on it shares the characters of the text
        // its users hand in, so that the address finds it again.
        m_statementsByText.erase(found->sql.constData());
        found->sql = sql;
        m_statementsByText[found->sql.constData()] = found;
        found->adoptText = false;
    }
    if (found && !found->inUse) {
        // Reset and cleared when it was handed back.
        found->inUse = true;
        return found;
    }
    auto fresh = std::make_unique<Statement>();
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(m_handle, utf8.constData(), utf8.size(), &fresh->handle, nullptr);
    if (rc != SQLITE_OK) {
        *errorCode = rc;
        return nullptr;
    }
    if (!fresh->handle) return nullptr;  // no SQL in the text
    fresh->sql = sql;
    fresh->describeColumns();
    fresh->describeParameters();
    if (!found && sql.size() <= static_cast<int>(kMaxCachedTextLength) &&
        m_statementCache.size() < kMaxCachedStatements && compiledBefore(sql)) {
        fresh->cached = true;
        fresh->inUse = true;
        Statement* statement = fresh.get();
        m_statementsByText[statement->sql.constData()] = statement;
        m_statementCache.emplace(sql, std::move(fresh));
        return statement;
    }
    return fresh.release();
}

bool Database::prepareAhead(const QString& sql) {
    if (m_statementCache.count(sql)) return true;
    if (sql.size() > static_cast<int>(kMaxCachedTextLength) ||
        m_statementCache.size() >= kMaxCachedStatements)
        return false;
    auto fresh = std::make_unique<Statement>();
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(m_handle, utf8.constData(), utf8.size(), &fresh->handle, nullptr) != SQLITE_OK ||
        !fresh->handle)
        return false;
    fresh->sql = sql;
    fresh->describeColumns();
    fresh->describeParameters();
    fresh->cached = true;
    fresh->adoptText = true;
    m_statementsByText[fresh->sql.constData()] = fresh.get();
    m_statementCache.emplace(sql, std::move(fresh));
    return true;
}

bool Database::compiledBefore(const QString& sql) {
    const uint hash = qHash(sql);
    if (m_compiledOnce.erase(hash)) return true;
    if (m_compiledOnce.size() >= kMaxCompiledOnce) m_compiledOnce.clear();
    m_compiledOnce.insert(hash);
    return false;
}

void Database::returnStatement(Statement* statement) {
    if (!statement) return;
    sqlite3_reset(statement->handle);
    sqlite3_clear_bindings(statement->handle);
    if (statement->cached) {
        statement->inUse = false;
    } else {
        delete statement;
    }
}

}  // namespace SQLite
