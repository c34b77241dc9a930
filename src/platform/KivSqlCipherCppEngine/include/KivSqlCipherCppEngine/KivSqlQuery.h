// KivSQLite::KivSqlQuery: one prepared statement at a time on a connection it keeps alive.
//
// Built on a std::shared_ptr<SQLite::Database> (possibly empty: then every statement fails with an
// error text and nothing crashes). Named parameters are written ":name"; a name that occurs several
// times takes one value; a parameter left unbound is NULL; an empty QString binds as empty text,
// never as NULL. value() returns a QVariant of the column's storage class (qlonglong, double,
// QString, QByteArray) or an invalid QVariant for NULL; a column is named as SQLite names it, with
// ASCII letters in either case, and a name that occurs twice means its first column. Every SQLite
// result code goes through one function that records lastError(). A query is used by the thread
// that owns its connection.
//
// Row paths do no needless work: statements come from the connection's cache, a parameter or a
// column is found by name in the names read when the text was compiled (trying first the one after
// the last found, since callers go through them in order), and bound text is handed to SQLite
// without a second copy.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

#include "KivSqlCipherCppEngine/Database.h"

struct sqlite3_stmt;

namespace KivSQLite {

class KivSqlQuery {
public:
    explicit KivSqlQuery(std::shared_ptr<SQLite::Database> database);
    virtual ~KivSqlQuery();

    KivSqlQuery(const KivSqlQuery&) = delete;
    KivSqlQuery& operator=(const KivSqlQuery&) = delete;

    // Prepares the text (replacing the statement held before). False when it does not compile; the
    // following exec() then fails with the same error.
    bool prepare(const QString& sql);

    void bindValue(const QString& name, int value);
    void bindValue(const QString& name, unsigned int value);
    void bindValue(const QString& name, quint64 value);
    void bindValue(const QString& name, const QString& value);
    void bindValue(const QString& name, const QByteArray& value);
    void bindValue(const QString& name, const char* value) { bindValue(name, QString::fromUtf8(value)); }

    // Runs the prepared statement from its start. After a SELECT the first row, if any, is current.
    bool exec();
    // Prepares and runs the text at once.
    bool exec(const QString& sql);

    bool hasRow() const { return m_hasRow; }
    // Steps to the next row. False at the end of the rows and when the step fails: the two are told
    // apart by lastStepFailed().
    bool getNextRow();
    // Whether the last step of the current statement failed (exec() or getNextRow()): a walk whose
    // rows stopped for this reason met an error, not their end. Cleared by the next prepare or exec.
    bool lastStepFailed() const { return m_stepFailed; }

    QVariant value(const QString& name) const;
    QVariant value(int index) const;
    int columnCount() const;
    // The position of a column of the current statement, or -1.
    int columnIndex(const QString& name) const;

    // A column of the current row converted as value(index).toLongLong() (and so on) converts it,
    // for every storage class, without building the QVariant; row mappings read whole rows this way.
    qint64 longLongValue(int index) const;
    quint64 uLongLongValue(int index) const;
    int intValue(int index) const;
    uint uIntValue(int index) const;
    bool boolValue(int index) const;
    QString stringValue(int index) const;
    QByteArray byteArrayValue(int index) const;
    // As byteArrayValue(), but a BLOB's bytes are not copied: the array is valid only until the
    // current row changes (getNextRow, exec, prepare) or the query goes.
    QByteArray byteArrayView(int index) const;
    // Names the current statement's columns as they stand: equal values mean the same columns at
    // the same positions, so a row mapping can keep the positions it looked up; a value is never
    // given to another statement. 0 without a statement.
    quint64 columnLayout() const;

    QString lastError() const { return m_lastError; }
    // The SQLite result code (extended where SQLite gives one) of the failure lastError() tells;
    // SQLITE_ERROR for a failure of the wrapper itself (no connection, no statement).
    int lastErrorCode() const { return m_lastErrorCode; }
    // The rowid of the last row inserted on this connection, as SQLite gives it (64 bits) and cut
    // to int for callers that keep ids in an int.
    qint64 lastInsertId() const;
    int lastInsertIntId() const { return static_cast<int>(lastInsertId()); }
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int numRowsAffected() const;

    // BEGIN IMMEDIATE / COMMIT / ROLLBACK on the query's connection.
    bool transaction();
    // Whether the connection is inside a transaction: false again once SQLite itself ended one (an
    // I/O error, a full disk or RAISE(ROLLBACK) rolls the whole transaction back).
    bool inTransaction() const;
    bool commit();
    bool rollback();

private:
    bool check(int resultCode);  // the one place where a SQLite result code becomes lastError()
    bool fail(const QString& message);
    bool runOnConnection(const char* sql);
    void finishStatement();
    int parameterIndex(const QString& name);
    // The statement when index is a column of a current row, else null.
    sqlite3_stmt* rowWithColumn(int index) const;
    void keepBound(int index, QByteArray&& bytes);

    std::shared_ptr<SQLite::Database> m_database;
    SQLite::Statement* m_statement =
        nullptr;  // taken from m_database's cache, handed back by finishStatement
    int m_prepareError = 0;
    bool m_hasRow = false;
    bool m_executed = false;
    bool m_stepFailed = false;
    size_t m_nextParameter = 0;           // where the next parameter lookup starts
    mutable size_t m_nextColumn = 0;      // where the next column lookup starts
    std::vector<QByteArray> m_boundText;  // UTF-8 of bound text, alive while SQLite points at it
    QString m_lastError;
    int m_lastErrorCode = 0;
};

}  // namespace KivSQLite
