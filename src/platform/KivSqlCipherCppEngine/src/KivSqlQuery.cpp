#include "KivSqlCipherCppEngine/KivSqlQuery.h"

#include <sqlite3.h>

#include <cstring>

namespace KivSQLite {

namespace {

const char kNoConnection[] = "no database connection";

QByteArray parameterName(const QString& name) {
    // Callers write ":name"; accept a bare name too.
    return name.startsWith(QLatin1Char(':')) || name.startsWith(QLatin1Char('@')) ||
                   name.startsWith(QLatin1Char('$'))
               ? name.toUtf8()
               : (QLatin1Char(':') + name).toUtf8();
}

}  // namespace

KivSqlQuery::KivSqlQuery(std::shared_ptr<SQLite::Database> database) : m_database(std::move(database)) {}

KivSqlQuery::~KivSqlQuery() { finishStatement(); }

void KivSqlQuery::finishStatement() {
    if (m_statement.statement && m_database) m_database->returnStatement(m_sql, std::move(m_statement));
    m_statement = SQLite::Database::CachedStatement{};
    m_hasRow = false;
    m_executed = false;
}

bool KivSqlQuery::check(int resultCode) {
    if (resultCode == SQLITE_OK || resultCode == SQLITE_ROW || resultCode == SQLITE_DONE) return true;
    QString text;
    sqlite3* handle = m_database ? m_database->handle() : nullptr;
    if (handle && sqlite3_errcode(handle) == resultCode) {
        text = QString::fromUtf8(sqlite3_errmsg(handle));
    } else {
        text = QString::fromUtf8(sqlite3_errstr(resultCode));
    }
    m_lastError = QStringLiteral("%1 (%2)").arg(text).arg(resultCode);
    return false;
}

bool KivSqlQuery::fail(const QString& message) {
    m_lastError = message;
    return false;
}

bool KivSqlQuery::prepare(const QString& sql) {
    finishStatement();
    m_sql = sql.toStdString();
    m_prepareError = SQLITE_OK;
    if (!m_database || !m_database->handle()) return fail(QString::fromLatin1(kNoConnection));
    m_statement = m_database->takeStatement(m_sql, &m_prepareError);
    if (m_prepareError != SQLITE_OK) return check(m_prepareError);
    if (!m_statement.statement) return fail(QStringLiteral("empty statement"));
    return true;
}

int KivSqlQuery::parameterIndex(const QString& name) const {
    if (!m_statement.statement) return 0;
    return sqlite3_bind_parameter_index(m_statement.statement, parameterName(name).constData());
}

void KivSqlQuery::bindValue(const QString& name, int value) {
    if (const int i = parameterIndex(name)) check(sqlite3_bind_int64(m_statement.statement, i, value));
}

void KivSqlQuery::bindValue(const QString& name, unsigned int value) {
    if (const int i = parameterIndex(name))
        check(sqlite3_bind_int64(m_statement.statement, i, static_cast<sqlite3_int64>(value)));
}

void KivSqlQuery::bindValue(const QString& name, quint64 value) {
    // The bits of the unsigned value go into SQLite's signed 64-bit integer.
    if (const int i = parameterIndex(name))
        check(sqlite3_bind_int64(m_statement.statement, i, static_cast<sqlite3_int64>(value)));
}

void KivSqlQuery::bindValue(const QString& name, const QString& value) {
    const int i = parameterIndex(name);
    if (!i) return;
    const QByteArray utf8 = value.toUtf8();
    // constData() of an empty array is "", never null, so empty text stays text.
    check(sqlite3_bind_text(m_statement.statement, i, utf8.constData(), utf8.size(), SQLITE_TRANSIENT));
}

void KivSqlQuery::bindValue(const QString& name, const QByteArray& value) {
    const int i = parameterIndex(name);
    if (!i) return;
    check(sqlite3_bind_blob(m_statement.statement, i, value.constData(), value.size(), SQLITE_TRANSIENT));
}

bool KivSqlQuery::exec() {
    m_hasRow = false;
    if (!m_database || !m_database->handle()) return fail(QString::fromLatin1(kNoConnection));
    if (m_prepareError != SQLITE_OK) return check(m_prepareError);
    if (!m_statement.statement) return fail(QStringLiteral("no statement prepared"));
    if (m_executed) sqlite3_reset(m_statement.statement);
    m_executed = true;
    const int rc = sqlite3_step(m_statement.statement);
    if (rc == SQLITE_ROW) {
        if (static_cast<size_t>(sqlite3_column_count(m_statement.statement)) != m_statement.columnNames.size())
            m_statement.refreshColumnNames();
        m_hasRow = true;
        return true;
    }
    if (rc == SQLITE_DONE) return true;
    const bool ok = check(rc);
    sqlite3_reset(m_statement.statement);
    return ok;
}

bool KivSqlQuery::exec(const QString& sql) {
    prepare(sql);
    return exec();
}

bool KivSqlQuery::getNextRow() {
    if (!m_hasRow || !m_statement.statement) return false;
    const int rc = sqlite3_step(m_statement.statement);
    if (rc == SQLITE_ROW) return true;
    m_hasRow = false;
    if (rc != SQLITE_DONE) check(rc);
    return false;
}

int KivSqlQuery::columnCount() const {
    return m_statement.statement ? sqlite3_column_count(m_statement.statement) : 0;
}

QVariant KivSqlQuery::value(int index) const {
    if (!m_hasRow || index < 0 || index >= columnCount()) return QVariant();
    sqlite3_stmt* st = m_statement.statement;
    switch (sqlite3_column_type(st, index)) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(sqlite3_column_int64(st, index)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(st, index));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
            return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(st, index)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(st, index));
            const int size = sqlite3_column_bytes(st, index);
            return QVariant(size > 0 ? QByteArray(data, size) : QByteArray(""));
        }
        default:
            return QVariant();
    }
}

QVariant KivSqlQuery::value(const QString& name) const {
    if (!m_hasRow) return QVariant();
    const std::string wanted = name.toLower().toStdString();
    const auto& names = m_statement.columnNames;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == wanted) return value(static_cast<int>(i));
    return QVariant();
}

qint64 KivSqlQuery::lastInsertId() const {
    return (m_database && m_database->handle()) ? sqlite3_last_insert_rowid(m_database->handle()) : 0;
}

int KivSqlQuery::numRowsAffected() const {
    return (m_database && m_database->handle()) ? sqlite3_changes(m_database->handle()) : 0;
}

bool KivSqlQuery::runOnConnection(const char* sql) {
    if (!m_database || !m_database->handle()) return fail(QString::fromLatin1(kNoConnection));
    return check(sqlite3_exec(m_database->handle(), sql, nullptr, nullptr, nullptr));
}

bool KivSqlQuery::transaction() { return runOnConnection("BEGIN IMMEDIATE"); }
bool KivSqlQuery::commit() { return runOnConnection("COMMIT"); }
bool KivSqlQuery::rollback() { return runOnConnection("ROLLBACK"); }

}  // namespace KivSQLite
