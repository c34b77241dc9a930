/*
 * Picks the tokens a search hands to the index and reads back the ids that hold them, newest
 * first. Intersection gives one id per call; once it answers Stopped, its resumeBelow() can serve
 * as the upper bound of a Candidates, which fetches the remaining ids in batches. Both keep their
 * position between calls.
 */
#include "QueryPlan.h"

#include <QSet>
#include <algorithm>

#include "SearchStatements.h"

namespace KivEngine {
namespace QueryPlan {

namespace {

constexpr qint64 kFirstBatchMax = 1024;
constexpr qint64 kBatchMax = 4096;
constexpr qint64 kBatchSlack = 16;  // candidates beyond the limit, for those the check turns down

}  // namespace

// The last token, when kept, is set aside before the others are compared and sorted, so a short
// one cannot be cut. With 30 distinct others the 23 longest stay and the last makes 24; a list
// that fits keeps its order.
QStringList boundedTokens(const QStringList& tokens, bool keepLast) {
    QStringList distinct;
    QSet<QString> seen;
    const int own = keepLast && !tokens.isEmpty() ? tokens.size() - 1 : tokens.size();
    for (int i = 0; i < own; ++i)
        if (!seen.contains(tokens[i])) {
            seen.insert(tokens[i]);
            distinct << tokens[i];
        }
    const int room = keepLast && !tokens.isEmpty() ? kMaxTokens - 1 : kMaxTokens;
    if (distinct.size() > room) {
        std::stable_sort(distinct.begin(), distinct.end(),
                         [](const QString& a, const QString& b) { return a.size() > b.size(); });
        distinct = distinct.mid(0, room);
    }
    if (keepLast && !tokens.isEmpty()) distinct << tokens.last();
    return distinct;
}

Intersection::Intersection(const Connection& index, const QStringList& tokens, qint64 below, qint64 from) {
    for (const QString& token : tokens) {
        Cursor c;
        c.query = std::make_unique<KivSQLite::KivSqlQuery>(index);
        c.query->prepare(SearchSql::kTokenList);
        c.query->bindValue(QStringLiteral(":match"), token);
        c.query->bindValue(QStringLiteral(":before"), quint64(below));
        c.query->bindValue(QStringLiteral(":from"), quint64(from));
        const bool ran = c.query->exec();
        c.end = !c.query->hasRow();
        if (!c.end) c.id = c.query->longLongValue(0);
        m_cursors.push_back(std::move(c));
        // The cursor is stored before this test because m_failed points to the query it owns.
        if (!ran) {
            m_failed = m_cursors.back().query.get();
            return;
        }
    }
}

Intersection::Result Intersection::next(qint64& id) {
    if (m_failed) return Failed;
    const size_t k = m_cursors.size();
    if (k == 0 || m_cursors[0].end) return End;
    qint64 x = m_cursors[0].id;
    size_t agree = 1;
    // Goes round until k cursors in a row stand at x; one that lands lower sets a new x and
    // restarts the count. For lists 9, 7, 4 and 8, 7, 2, x goes 9, 8, 7, and 7 is found.
    for (size_t i = 1 % k; agree < k; i = (i + 1) % k) {
        Cursor& c = m_cursors[i];
        while (!c.end && c.id > x) {
            if (--m_budget < 0) {
                // x is not ruled out yet, so the bound is one above it.
                m_resumeBelow = x + 1;
                return Stopped;
            }
            if (!step(c)) return Failed;
        }
        if (c.end) return End;
        if (c.id == x) {
            ++agree;
        } else {
            x = c.id;
            agree = 1;
        }
    }
    id = x;
    m_resumeBelow = x;
    return step(m_cursors[0]) ? Found : Failed;
}

bool Intersection::step(Cursor& c) {
    c.query->getNextRow();
    if (c.query->lastStepFailed()) {
        m_failed = c.query.get();
        return false;
    }
    c.end = !c.query->hasRow();
    if (!c.end) c.id = c.query->longLongValue(0);
    return true;
}

Candidates::Candidates(const Connection& index, QString match, qint64 below, int limit, qint64 from)
    : m_query(index),
      m_match(std::move(match)),
      m_below(below),
      m_from(from),
      // In 64 bits: a limit near INT_MAX plus the slack must not wrap.
      m_batch(limit < 0 ? kFirstBatchMax : std::min<qint64>(qint64(limit) + kBatchSlack, kFirstBatchMax)) {}

bool Candidates::next(std::vector<qint64>& out) {
    out.clear();
    if (m_end) return true;
    m_query.prepare(SearchSql::kCandidates);
    m_query.bindValue(QStringLiteral(":match"), m_match);
    m_query.bindValue(QStringLiteral(":before"), quint64(m_below));
    m_query.bindValue(QStringLiteral(":from"), quint64(m_from));
    m_query.bindValue(QStringLiteral(":limit"), static_cast<int>(m_batch));
    if (!m_query.exec()) return false;
    for (; m_query.hasRow(); m_query.getNextRow()) out.push_back(m_query.longLongValue(0));
    // A failed step ends the loop above just as the last row does; only this test tells them
    // apart.
    if (m_query.lastStepFailed()) return false;
    // The ids of a short batch are still handed out; the next call then gives none.
    if (static_cast<qint64>(out.size()) < m_batch || out.empty()) {
        m_end = true;
    } else {
        m_below = out.back();
        // A limit of 10 gives batches of 26, 52, 104 and so on up to 4096.
        m_batch = std::min(m_batch * 2, kBatchMax);
    }
    return true;
}

}  // namespace QueryPlan
}  // namespace KivEngine
