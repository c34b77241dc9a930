// KivSQLite::KivSqlQuery: one prepared statement at a time on a connection it keeps alive.
//
// Built on a std::shared_ptr<SQLite::Database> (possibly empty: then every statement fails with an
// error text and nothing crashes). Named parameters are written ":name"; a name that occurs several
// times takes one value; a parameter left unbound is NULL; an empty QString binds as empty text,
// never as NULL. value() returns a QVariant of the column's storage class (qlonglong, double,
// QString, QByteArray) or an invalid QVariant for NULL. Every SQLite result code goes through one
// function that records lastError(). A query is used by the thread that owns its connection.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <memory>
#include <string>

#include "KivSqlCipherCppEngine/Database.h"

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
    bool getNextRow();

    QVariant value(const QString& name) const;
    QVariant value(int index) const;
    int columnCount() const;

    QString lastError() const { return m_lastError; }
    // The rowid of the last row inserted on this connection, as SQLite gives it (64 bits) and cut
    // to int for callers that keep ids in an int.
    qint64 lastInsertId() const;
    int lastInsertIntId() const { return static_cast<int>(lastInsertId()); }
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int numRowsAffected() const;

    // BEGIN IMMEDIATE / COMMIT / ROLLBACK on the query's connection.
    bool transaction();
    bool commit();
    bool rollback();

private:
    bool check(int resultCode);  // the one place where a SQLite result code becomes lastError()
    bool fail(const QString& message);
    bool runOnConnection(const char* sql);
    void finishStatement();
    int parameterIndex(const QString& name) const;

    std::shared_ptr<SQLite::Database> m_database;
    std::string m_sql;
    SQLite::Database::CachedStatement m_statement;
    int m_prepareError = 0;
    bool m_hasRow = false;
    bool m_executed = false;
    QString m_lastError;
};

}  // namespace KivSQLite
