// QueryPlan: how a search asks the index for its candidates, newest first.
//
// The index only narrows: every candidate is read from the store and checked with the rule. So it
// is asked for a bounded subset of the query's tokens (a pasted paragraph has thousands, and
// SQLite's expression tree takes few), and any subset gives a superset of the hits.
//
// With several tokens, Intersection walks their lists together a row at a time, so ids that every
// token holds near the newest end come at once, where SQLite's own AND first reads the whole list of
// one token. Past a number of steps (a rare token beside common ones) it stops, and the batches of
// Candidates (SQLite's AND) take over below resumeBelow(): that reads the rare list whole and is
// quick for it. Both run on the index connection under its owner's lock.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace KivEngine {
namespace QueryPlan {

using Connection = std::shared_ptr<SQLite::Database>;

// The most tokens handed to the index for one search.
constexpr int kMaxTokens = 24;

// At most kMaxTokens of tokens, without repeats, the longest (the most telling) first; the last
// token (a conversation's, when the search is scoped) is always kept.
QStringList boundedTokens(const QStringList& tokens, bool keepLast);

class Intersection {
public:
    enum Result { Found, End, Stopped, Failed };

    // The ids below below and at least from.
    Intersection(const Connection& index, const QStringList& tokens, qint64 below, qint64 from = 0);

    Result next(qint64& id);
    qint64 resumeBelow() const { return m_resumeBelow; }
    // The query whose statement failed (its lastError()), when next() gave Failed.
    const KivSQLite::KivSqlQuery* failedQuery() const { return m_failed; }

private:
    struct Cursor {
        std::unique_ptr<KivSQLite::KivSqlQuery> query;
        qint64 id = 0;
        bool end = false;
    };

    bool step(Cursor& c);

    static constexpr int kSteps = 5000;
    std::vector<Cursor> m_cursors;
    int m_budget = kSteps;
    qint64 m_resumeBelow = 0;
    const KivSQLite::KivSqlQuery* m_failed = nullptr;
};

// The candidates below a local id (and at least from) in growing batches, for a limit of hits
// (negative: none).
class Candidates {
public:
    Candidates(const Connection& index, QString match, qint64 below, int limit, qint64 from = 0);

    // The next batch into out (empty at the end); false when the statement failed (query() tells).
    bool next(std::vector<qint64>& out);
    const KivSQLite::KivSqlQuery& query() const { return m_query; }

private:
    KivSQLite::KivSqlQuery m_query;
    QString m_match;
    qint64 m_below;
    qint64 m_from;
    qint64 m_batch;
    bool m_end = false;
};

}  // namespace QueryPlan
}  // namespace KivEngine
