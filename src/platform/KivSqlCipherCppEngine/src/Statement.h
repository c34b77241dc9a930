// SQLite::Statement: one compiled statement and what the SQL layer knows about it, shared by the
// connection's cache (Database.cpp) and the queries that take it (KivSqlQuery.cpp).
//
// The names of the result columns and of the parameters are read once, when the text is compiled
// (and again for the columns when SQLite recompiles it after a schema change), so that a query
// finds a column or a parameter by name without converting or allocating anything.
#pragma once

#include <sqlite3.h>

#include <QString>
#include <atomic>
#include <vector>

namespace SQLite {

struct Statement {
    Statement() = default;
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Reads the result columns' names.
    void describeColumns() {
        const int count = handle ? sqlite3_column_count(handle) : 0;
        columnNames.clear();
        columnKeys.clear();
        firstColumnOfName.clear();
        columnNames.reserve(static_cast<size_t>(count));
        columnKeys.reserve(static_cast<size_t>(count));
        firstColumnOfName.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(handle, i);
            columnNames.push_back(QString::fromUtf8(name ? name : ""));
            columnKeys.push_back(nameKey(columnNames.back()));
            // SQLite ignores ASCII case in names; a name that occurs twice means its first column.
            int first = i;
            for (int j = 0; j < i; ++j) {
                if (sameName(columnNames[static_cast<size_t>(j)], columnNames.back())) {
                    first = j;
                    break;
                }
            }
            firstColumnOfName.push_back(first);
        }
        static std::atomic<quint64> layouts{0};
        columnLayout = ++layouts;
    }

    void describeParameters() {
        const int count = handle ? sqlite3_bind_parameter_count(handle) : 0;
        parameterNames.clear();
        parameterNames.reserve(static_cast<size_t>(count));
        for (int i = 1; i <= count; ++i) {
            const char* name = sqlite3_bind_parameter_name(handle, i);
            parameterNames.push_back(name ? QString::fromUtf8(name) : QString());
        }
    }

    // A cheap key of a column name (its length, first and last letter, ASCII case folded): names that
    // SQLite takes as the same have the same key, so a lookup compares whole names only on a match.
    static quint64 nameKey(const QString& name) {
        const int size = name.size();
        if (size == 0) return 0;
        return static_cast<quint64>(static_cast<uint>(size)) |
               (static_cast<quint64>(fold(name.at(0).unicode())) << 32) |
               (static_cast<quint64>(fold(name.at(size - 1).unicode())) << 48);
    }
    static ushort fold(ushort c) { return c >= 'A' && c <= 'Z' ? static_cast<ushort>(c + ('a' - 'A')) : c; }

    // Column names as SQLite compares them: equal but for the case of ASCII letters.
    static bool sameName(const QString& a, const QString& b) {
        const int size = a.size();
        if (size != b.size()) return false;
        if (a == b) return true;
        const QChar* x = a.constData();
        const QChar* y = b.constData();
        for (int i = 0; i < size; ++i) {
            if (fold(x[i].unicode()) != fold(y[i].unicode())) return false;
        }
        return true;
    }

    sqlite3_stmt* handle = nullptr;
    QString sql;                          // the text it was compiled from
    bool cached = false;                  // owned by the connection's cache, else by its query
    bool inUse = false;                   // a cached statement held by a live query
    bool adoptText = false;               // prepared ahead: takes the text of its first use
    std::vector<QString> columnNames;     // as SQLite names the result columns
    std::vector<quint64> columnKeys;      // nameKey() of each column name
    std::vector<int> firstColumnOfName;   // per column: the first column of the same name
    quint64 columnLayout = 0;             // new with every describeColumns(), never reused
    std::vector<QString> parameterNames;  // parameter i + 1 (":name"; empty for a bare "?")
};

}  // namespace SQLite
