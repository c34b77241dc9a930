// ColumnPositions: where the columns of a whole-row read stand in the statement being read, looked
// up by name once per statement instead of once per column and row.
//
// How a store reads a row, one of two ways:
// - The ordinary stores read each column by name, q.value(QStringLiteral("name")).toX(): their
//   reads return a few rows, and a read by name stays right whatever the column order of a table
//   that received columns by migration.
// - The two row mappings whose rows come by the hundred and thousand, ChatMsgRow (history pages,
//   lookups: W3, W5) and the Session list (W4, every entry), read through positions resolved once
//   per statement and typed reads without a QVariant per column, where the benchmarks showed the
//   name lookups and variants costing a measurable part of each row.
//
// One instance per mapping and thread (thread_local at the caller): the positions are looked up
// again whenever the statement read, or its columns, change (KivSqlQuery::columnLayout()).
#pragma once

#include <QString>
#include <QStringList>

#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace KivEngine {

template <int N>
class ColumnPositions {
public:
    // The position in q's current statement of the c-th name of names (names separated by one
    // space, the same text at every call), at [c]; -1 for a column the statement lacks.
    const int* in(const KivSQLite::KivSqlQuery& q, const char* names) {
        const quint64 layout = q.columnLayout();
        if (layout == 0 || layout != m_layout) {
            if (m_names.isEmpty()) m_names = QString::fromLatin1(names).split(QLatin1Char(' '));
            Q_ASSERT(m_names.size() == N);
            for (int c = 0; c < N; ++c) m_of[c] = q.columnIndex(m_names.value(c));
            m_layout = layout;
        }
        return m_of;
    }

private:
    QStringList m_names;  // split once
    quint64 m_layout = 0;
    int m_of[N] = {};
};

}  // namespace KivEngine
