#include "KivSqlCipherCppEngine/KivSqlQuery.h"

#include <sqlite3.h>

#include <type_traits>

#include "Statement.h"

namespace KivSQLite {

namespace {

const char kNoConnection[] = "no database connection";

// Whether a name given to bindValue names the parameter SQLite reports as parameterName. Callers
// write ":name"; a bare name means ":name" (not "@name" or "$name"), as SQLite matches exactly.
bool namesParameter(const QString& parameterName, const QString& name) {
    if (parameterName.isEmpty()) return false;  // a bare "?" has no name
    const QChar first = name.isEmpty() ? QChar() : name.at(0);
    if (first == QLatin1Char(':') || first == QLatin1Char('@') || first == QLatin1Char('$'))
        return parameterName == name;
    return parameterName.size() == name.size() + 1 && parameterName.at(0) == QLatin1Char(':') &&
           QStringView(parameterName).mid(1) == name;
}

// A column of a current row as the typed reads see it: of the storage class they take directly,
// NULL (every conversion of an invalid QVariant gives the type's empty value), or something else
// that is left to the QVariant conversion.
enum class Kind { Wanted, Null, Other };
Kind kindOf(sqlite3_stmt* row, int index, int wanted, sqlite3_value** value) {
    if (!row) return Kind::Null;  // no row or no such column: value() is an invalid QVariant
    *value = sqlite3_column_value(row, index);
    const int type = sqlite3_value_type(*value);
    return type == wanted ? Kind::Wanted : type == SQLITE_NULL ? Kind::Null : Kind::Other;
}

// An INTEGER column as T, with the conversion of QVariant(qlonglong).toX(): the low bits of the
// 64-bit value, and for bool whether it is not 0.
template <typename T>
T fromInteger(sqlite3_int64 value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value != 0;
    } else {
        return static_cast<T>(value);
    }
}

// The typed read of an integer type from row (null: no row or no such column): INTEGER straight
// from SQLite, NULL as T's empty value, any other storage class through convert(), the QVariant
// conversion.
template <typename T, typename Convert>
T integerValue(sqlite3_stmt* row, int index, Convert&& convert) {
    sqlite3_value* v = nullptr;
    switch (kindOf(row, index, SQLITE_INTEGER, &v)) {
        case Kind::Wanted:
            return fromInteger<T>(sqlite3_value_int64(v));
        case Kind::Null:
            return T();
        case Kind::Other:
            break;
    }
    return convert();
}

}  // namespace

KivSqlQuery::KivSqlQuery(std::shared_ptr<SQLite::Database> database) : m_database(std::move(database)) {}

KivSqlQuery::~KivSqlQuery() {
    finishStatement();
}

void KivSqlQuery::finishStatement() {
    // The statement is reset and its bindings cleared before the bound text is let go.
    if (m_statement && m_database) m_database->returnStatement(m_statement);
    m_statement = nullptr;
    m_boundText.clear();
    m_hasRow = false;
    m_executed = false;
    m_nextParameter = 0;
    m_nextColumn = 0;
}

bool KivSqlQuery::check(int resultCode) {
    if (resultCode == SQLITE_OK || resultCode == SQLITE_ROW || resultCode == SQLITE_DONE) return true;
    QString text;
    sqlite3* handle = m_database ? m_database->handle() : nullptr;
    m_lastErrorCode = resultCode;
    if (handle && sqlite3_errcode(handle) == resultCode) {
        m_lastErrorCode = sqlite3_extended_errcode(handle);
        text = QString::fromUtf8(sqlite3_errmsg(handle));
    } else {
        text = QString::fromUtf8(sqlite3_errstr(resultCode));
    }
    // Joined, not filled in with arg(): SQLite's text can hold outside text (a table name, a
    // RAISE message) with place markers of its own.
    m_lastError = text + QStringLiteral(" (") + QString::number(resultCode) + QLatin1Char(')');
    return false;
}

bool KivSqlQuery::fail(const QString& message) {
    m_lastError = message;
    m_lastErrorCode = SQLITE_ERROR;
    return false;
}

bool KivSqlQuery::prepare(const QString& sql) {
    m_stepFailed = false;
    if (m_statement && m_statement->sql == sql) {
        // The same text again (a batch prepares it for every record): start it afresh in place.
        sqlite3_reset(m_statement->handle);
        sqlite3_clear_bindings(m_statement->handle);
        m_boundText.clear();
        m_hasRow = false;
        m_executed = false;
        m_nextParameter = 0;
        return true;
    }
    finishStatement();
    m_prepareError = SQLITE_OK;
    if (!m_database || !m_database->handle()) return fail(QString::fromLatin1(kNoConnection));
    m_statement = m_database->takeStatement(sql, &m_prepareError);
    if (m_prepareError != SQLITE_OK) return check(m_prepareError);
    if (!m_statement) return fail(QStringLiteral("empty statement"));
    return true;
}

int KivSqlQuery::parameterIndex(const QString& name) {
    if (!m_statement) return 0;
    const std::vector<QString>& names = m_statement->parameterNames;
    const size_t count = names.size();
    size_t i = m_nextParameter < count ? m_nextParameter : 0;
    for (size_t k = 0; k < count; ++k, i = i + 1 == count ? 0 : i + 1) {
        if (namesParameter(names[i], name)) {
            m_nextParameter = i + 1;
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

void KivSqlQuery::keepBound(int index, QByteArray&& bytes) {
    if (m_boundText.size() < static_cast<size_t>(index)) m_boundText.resize(static_cast<size_t>(index));
    m_boundText[static_cast<size_t>(index) - 1] = std::move(bytes);
}

void KivSqlQuery::bindValue(const QString& name, int value) {
    if (const int i = parameterIndex(name)) check(sqlite3_bind_int64(m_statement->handle, i, value));
}

void KivSqlQuery::bindValue(const QString& name, unsigned int value) {
    if (const int i = parameterIndex(name))
        check(sqlite3_bind_int64(m_statement->handle, i, static_cast<sqlite3_int64>(value)));
}

void KivSqlQuery::bindValue(const QString& name, quint64 value) {
    // The bits of the unsigned value go into SQLite's signed 64-bit integer.
    if (const int i = parameterIndex(name))
        check(sqlite3_bind_int64(m_statement->handle, i, static_cast<sqlite3_int64>(value)));
}

void KivSqlQuery::bindValue(const QString& name, const QString& value) {
    const int i = parameterIndex(name);
    if (!i) return;
    QByteArray utf8 = value.toUtf8();
    // constData() of an empty array is "", never null, so empty text stays text. SQLite points at
    // the bytes (no copy of its own); they stay alive until the statement is rebound or handed back.
    check(sqlite3_bind_text(m_statement->handle, i, utf8.constData(), utf8.size(), SQLITE_STATIC));
    keepBound(i, std::move(utf8));
}

void KivSqlQuery::bindValue(const QString& name, const QByteArray& value) {
    const int i = parameterIndex(name);
    if (!i) return;
    // Copied: the caller's array may point at memory it does not own.
    check(sqlite3_bind_blob(m_statement->handle, i, value.constData(), value.size(), SQLITE_TRANSIENT));
}

bool KivSqlQuery::exec() {
    m_hasRow = false;
    m_stepFailed = false;
    if (!m_database || !m_database->handle()) return fail(QString::fromLatin1(kNoConnection));
    if (m_prepareError != SQLITE_OK) return check(m_prepareError);
    if (!m_statement) return fail(QStringLiteral("no statement prepared"));
    if (m_executed) sqlite3_reset(m_statement->handle);
    m_executed = true;
    const int rc = sqlite3_step(m_statement->handle);
    if (rc == SQLITE_ROW) {
        // SQLite recompiles a statement after a schema change; its columns may have changed with it.
        if (static_cast<size_t>(sqlite3_column_count(m_statement->handle)) !=
            m_statement->columnNames.size()) {
            m_statement->describeColumns();
            m_nextColumn = 0;
        }
        m_hasRow = true;
        return true;
    }
    if (rc == SQLITE_DONE) return true;
    m_stepFailed = true;
    const bool ok = check(rc);
    sqlite3_reset(m_statement->handle);
    return ok;
}

bool KivSqlQuery::exec(const QString& sql) {
    prepare(sql);
    return exec();
}

bool KivSqlQuery::getNextRow() {
    if (!m_hasRow || !m_statement) return false;
    const int rc = sqlite3_step(m_statement->handle);
    if (rc == SQLITE_ROW) return true;
    m_hasRow = false;
    if (rc != SQLITE_DONE) {
        m_stepFailed = true;
        check(rc);
    }
    return false;
}

int KivSqlQuery::columnCount() const {
    return m_statement ? sqlite3_column_count(m_statement->handle) : 0;
}

QVariant KivSqlQuery::value(int index) const {
    if (!m_hasRow || index < 0 || index >= columnCount()) return QVariant();
    // One call that takes the connection's mutex; the value is then read without it (the
    // connection is this thread's alone).
    sqlite3_value* v = sqlite3_column_value(m_statement->handle, index);
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(sqlite3_value_int64(v)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_value_double(v));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
            return QVariant(QString::fromUtf8(text, sqlite3_value_bytes(v)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_value_blob(v));
            const int size = sqlite3_value_bytes(v);
            return QVariant(size > 0 ? QByteArray(data, size) : QByteArray(""));
        }
        default:
            return QVariant();
    }
}

sqlite3_stmt* KivSqlQuery::rowWithColumn(int index) const {
    return m_hasRow && index >= 0 && index < columnCount() ? m_statement->handle : nullptr;
}

// Each typed read takes the common storage class straight from SQLite and leaves every other one
// to the QVariant conversion, so its result is always that of value(index).toX().
qint64 KivSqlQuery::longLongValue(int index) const {
    return integerValue<qint64>(rowWithColumn(index), index, [&] { return value(index).toLongLong(); });
}

quint64 KivSqlQuery::uLongLongValue(int index) const {
    return integerValue<quint64>(rowWithColumn(index), index, [&] { return value(index).toULongLong(); });
}

int KivSqlQuery::intValue(int index) const {
    return integerValue<int>(rowWithColumn(index), index, [&] { return value(index).toInt(); });
}

uint KivSqlQuery::uIntValue(int index) const {
    return integerValue<uint>(rowWithColumn(index), index, [&] { return value(index).toUInt(); });
}

bool KivSqlQuery::boolValue(int index) const {
    return integerValue<bool>(rowWithColumn(index), index, [&] { return value(index).toBool(); });
}

QString KivSqlQuery::stringValue(int index) const {
    sqlite3_value* v = nullptr;
    switch (kindOf(rowWithColumn(index), index, SQLITE_TEXT, &v)) {
        case Kind::Wanted:
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                     sqlite3_value_bytes(v));
        case Kind::Null:
            return QString();
        case Kind::Other:
            break;
    }
    return value(index).toString();
}

QByteArray KivSqlQuery::byteArrayValue(int index) const {
    return value(index).toByteArray();
}

QByteArray KivSqlQuery::byteArrayView(int index) const {
    sqlite3_value* v = nullptr;
    if (kindOf(rowWithColumn(index), index, SQLITE_BLOB, &v) == Kind::Wanted) {
        const int size = sqlite3_value_bytes(v);
        if (size > 0) return QByteArray::fromRawData(static_cast<const char*>(sqlite3_value_blob(v)), size);
    }
    return byteArrayValue(index);
}

quint64 KivSqlQuery::columnLayout() const {
    return m_statement ? m_statement->columnLayout : 0;
}

int KivSqlQuery::columnIndex(const QString& name) const {
    if (!m_statement) return -1;
    const std::vector<quint64>& keys = m_statement->columnKeys;
    const quint64 key = SQLite::Statement::nameKey(name);
    const size_t count = keys.size();
    size_t i = m_nextColumn < count ? m_nextColumn : 0;
    for (size_t k = 0; k < count; ++k, i = i + 1 == count ? 0 : i + 1) {
        if (keys[i] == key && SQLite::Statement::sameName(m_statement->columnNames[i], name)) {
            m_nextColumn = i + 1;
            return m_statement->firstColumnOfName[i];
        }
    }
    return -1;
}

QVariant KivSqlQuery::value(const QString& name) const {
    if (!m_hasRow) return QVariant();
    const int i = columnIndex(name);
    return i < 0 ? QVariant() : value(i);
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

bool KivSqlQuery::transaction() {
    return runOnConnection("BEGIN IMMEDIATE");
}
bool KivSqlQuery::inTransaction() const {
    return m_database && m_database->handle() && sqlite3_get_autocommit(m_database->handle()) == 0;
}
bool KivSqlQuery::commit() {
    return runOnConnection("COMMIT");
}
bool KivSqlQuery::rollback() {
    return runOnConnection("ROLLBACK");
}

}  // namespace KivSQLite
