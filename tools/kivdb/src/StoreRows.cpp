/*
 * Reads conversation entries and message history out of a store with plain SELECT statements on
 * the StoreFile's connection. Sessions are mapped column by column here, messages by the engine's
 * ChatMsgRow. History takes two steps: historyPageStart works out from positions and send states
 * where a page begins, and readHistoryRange then loads the rows between two positions. Messages
 * lie in two tables, ChatMsg and BizChatMsg, so the history statements join both with UNION ALL.
 * The row loops share one pattern: run, walk the rows, and in all but the type lookup let
 * finished() tell a complete result from a broken one.
 */
#include "StoreRows.h"

#include <algorithm>

#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "connection/ClusterIDColumns.h"
#include "stores/ChatMsgRow.h"

namespace Kivdb {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;
using KivEngine::Session;

namespace {

const QString kAllSessions = QStringLiteral("SELECT *\nFROM Session");
const QString kVisibleSessions = QStringLiteral("SELECT *\nFROM Session\nWHERE isVisible=1");
// There is no LIMIT on purpose: the same clusterID can occur under several types, and
// conversationTypeOf must see a second row to know that the id alone is ambiguous.
const QString kSessionTypes = QStringLiteral("SELECT clusterType\nFROM Session\nWHERE clusterID=:clusterID");

// The oldest position of the newest `limit` messages below :before, over both tables: the engine's
// page by count starts there.
const QString kPageFloor = QStringLiteral(
    "SELECT MIN(msgID)\n"
    "FROM (SELECT msgID\n"
    "      FROM (SELECT msgID FROM ChatMsg WHERE clusterID=:clusterID AND clusterType=:clusterType "
    "AND msgID<:before\n"
    "            UNION ALL\n"
    "            SELECT msgID FROM BizChatMsg WHERE clusterID=:clusterID AND clusterType=:clusterType "
    "AND msgID<:before)\n"
    "      ORDER BY msgID DESC\n"
    "      LIMIT :limit)");
// Position and state of every message of that page.
const QString kPageStates = QStringLiteral(
    "SELECT msgID, sentStatus\n"
    "FROM ChatMsg\n"
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>=:floor AND msgID<:before\n"
    "UNION ALL\n"
    "SELECT msgID, sentStatus\n"
    "FROM BizChatMsg\n"
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>=:floor AND msgID<:before");
// UNION ALL pairs columns by position and takes the names from the first SELECT, so both tables
// must have the same columns in the same order for a row to be read by name. kivdbPending records
// the source table, which the merged row would otherwise lose, and sorts ChatMsg first at equal
// positions.
const QString kRange = QStringLiteral(
    "SELECT *, 0 AS kivdbPending\n"
    "FROM ChatMsg\n"
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>=:first AND msgID<=:last\n"
    "UNION ALL\n"
    "SELECT *, 1 AS kivdbPending\n"
    "FROM BizChatMsg\n"
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>=:first AND msgID<=:last\n"
    "ORDER BY msgID, kivdbPending, localID");

// Columns are looked up by name, so their order in the table does not matter. The names do not
// always match the setters: isAtMe fills isMentionMe.
std::shared_ptr<Session> sessionFromRow(const KivSQLite::KivSqlQuery& q) {
    auto s = std::make_shared<Session>();
    auto v = [&](const char* name) { return q.value(QLatin1String(name)); };
    s->setClusterID(KivEngine::readClusterID(q));
    s->setTalkerUID(v("talkerUID").toULongLong());
    s->setStrTalker(v("strTalker").toString());
    s->setMsgType(static_cast<KivEngine::ChatMsgType>(v("msgType").toInt()));
    s->setMsgSentStatus(static_cast<ChatMsg::SentStatus>(v("msgSentStatus").toInt()));
    s->setMsgLocalID(v("msgLocalID").toULongLong());
    s->setMsgID(v("msgID").toULongLong());
    s->setMsgTime(v("msgTime").toUInt());
    s->setMsgContent(v("msgContent").toString());
    s->setMsgIsUndone(v("msgIsUndone").toBool());
    s->setUnreadCount(static_cast<unsigned int>(v("unreadCount").toInt()));
    s->setIsMentionMe(v("isAtMe").toBool());
    s->setIsVisible(v("isVisible").toBool());
    s->setTopMsgID(v("topMsgID").toULongLong());
    s->setSvrIndex(v("svrIndex").toULongLong());
    s->setLastMsgID(v("lastMsgID").toULongLong());
    s->setMsgExtra(v("msgExtra").toString());
    return s;
}

// To be called after the row loop: an error while stepping ends the loop just as the last row
// does, and only lastError tells them apart. error is written on failure only.
bool finished(const KivSQLite::KivSqlQuery& q, bool ran, QString& error) {
    if (ran && q.lastError().isEmpty()) return true;
    error = q.lastError();
    return false;
}

}  // namespace

// Order of calls does not matter. Starting from oldest 10, adding 12 unsent, 15 sent and 13 sent
// gives start() 13, and hasOlder() is true because 10 lies below it.
void PageStart::add(quint64 position, int sentStatus) {
    ++m_count;
    m_oldest = std::min(m_oldest, position);
    // The flag is needed because m_oldestServer begins at 0, which no position could undercut.
    if (sentStatus == ChatMsg::Success && (!m_haveServer || position < m_oldestServer)) {
        m_oldestServer = position;
        m_haveServer = true;
    }
}

// Appends to sessions without clearing it, unlike readHistoryRange; after a failure the rows read
// so far are still in it.
bool readSessions(const StoreFile& store, bool all, std::vector<std::shared_ptr<Session>>& sessions,
                  QString& error) {
    KivSQLite::KivSqlQuery q(store.connection());
    const bool ran = q.exec(all ? kAllSessions : kVisibleSessions);
    for (bool row = ran && q.hasRow(); row; row = q.getNextRow()) sessions.push_back(sessionFromRow(q));
    return finished(q, ran, error);
}

bool conversationTypeOf(const StoreFile& store, quint64 id, KivEngine::ClusterType& type) {
    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare(kSessionTypes);
    q.bindValue(QStringLiteral(":clusterID"), id);
    int matches = 0;
    const bool ran = q.exec();
    for (bool row = ran && q.hasRow(); row; row = q.getNextRow()) {
        type = static_cast<KivEngine::ClusterType>(q.value(0).toInt());
        ++matches;
    }
    // With no match, or with several, type is set to ClusterType_Single and not left at the last
    // row's value, so a caller that goes on after false has a defined type.
    if (matches != 1) type = KivEngine::ClusterType_Single;
    return matches == 1;
}

// Example with limit 3 and before 100: positions 90 unsent, 95 and 97 sent give floor 90, start 95
// and hasOlder true, as 90 is left for the next page. When empty is set, start and hasOlder are
// not written.
bool historyPageStart(const StoreFile& store, const ClusterID& conversation, int limit, quint64 before,
                      bool& empty, quint64& start, bool& hasOlder, QString& error) {
    KivSQLite::KivSqlQuery floorQuery(store.connection());
    floorQuery.prepare(kPageFloor);
    KivEngine::bindClusterID(floorQuery, conversation);
    floorQuery.bindValue(QStringLiteral(":before"), before);
    floorQuery.bindValue(QStringLiteral(":limit"), limit);
    // MIN without GROUP BY gives one row even when nothing matches, so a missing row is a failure
    // too; passing false makes finished() report it as one.
    if (!floorQuery.exec() || !floorQuery.hasRow()) return finished(floorQuery, false, error);
    const QVariant floor = floorQuery.value(0);
    // That single row holds NULL when no message lies below before, and it is expected to arrive
    // as an invalid QVariant.
    empty = !floor.isValid();
    if (empty) return true;

    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare(kPageStates);
    KivEngine::bindClusterID(q, conversation);
    q.bindValue(QStringLiteral(":floor"), floor.toULongLong());
    q.bindValue(QStringLiteral(":before"), before);
    const bool ran = q.exec();
    // Messages that share the floor's position are all read, so the count can exceed limit:
    // positions 5, 5 and 7 with limit 2 give floor 5 and three rows. hasOlder therefore compares
    // with >=.
    PageStart page(floor.toULongLong());
    for (bool row = ran && q.hasRow(); row; row = q.getNextRow())
        page.add(q.value(0).toULongLong(), q.value(1).toInt());
    if (!finished(q, ran, error)) return false;
    start = page.start();
    hasOlder = page.hasOlder(limit);
    return true;
}

// Both bounds are inclusive, whereas before in historyPageStart is exclusive: the page below
// before ends at before - 1 here.
bool readHistoryRange(const StoreFile& store, const ClusterID& conversation, quint64 first, quint64 last,
                      MessageList& messages, QString& error) {
    messages.clear();
    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare(kRange);
    KivEngine::bindClusterID(q, conversation);
    q.bindValue(QStringLiteral(":first"), first);
    q.bindValue(QStringLiteral(":last"), last);
    const bool ran = q.exec();
    for (bool row = ran && q.hasRow(); row; row = q.getNextRow())
        messages.push_back(
            {KivEngine::ChatMsgRow::read(q), q.value(QStringLiteral("kivdbPending")).toInt() != 0});
    return finished(q, ran, error);
}

}  // namespace Kivdb
