// StoreSql: the statements of the message history and the conversation list, in one place. The
// benchmark's two baselines run the same texts, so that a ratio measures the cost of the engine
// around the statements and nothing else (the range and the next-message steps are the engine's
// alone).
// The texts are plain constant character arrays (constant-initialised, no Qt needed): a store
// keeps a QString of each for the query, the baselines prepare them through the C API or QtSql.
//
// Laid out one clause per line, a nested SELECT indented under the FROM or UNION ALL it belongs to.
// A statement that names an index does so on purpose (see the store that runs it):
// svrid_index (clusterID, clusterType, msgID) walks one conversation in msgID order, where
// clusterId_index would make SQLite read and sort the whole conversation for every statement.
#pragma once

namespace KivEngine {
namespace StoreSql {

// The index of the unsent messages, as a store made by this build has it: msgID after the
// conversation, so that a history read walks only the unsent messages of the positions it asks for.
inline constexpr char kCreateWideUnsentIndex[] =
    "CREATE INDEX biz_clusterId_index ON BizChatMsg (clusterID,clusterType,msgID);";

// The insert of a whole sent message (ChatMsgRow); ":pushContent" is never bound.
inline constexpr char kInsertChatMsg[] = R"(INSERT OR REPLACE INTO ChatMsg
VALUES(NULL, :msgID, :replyMsgID, :clusterID, :clusterType, :talkerUID, :strTalker, :type, :time,
       :mentions, :isAtMe, :content, :pushContent, :isUndone, :isDeleted, :sentStatus, :translated, :extra))";

// The insert of a whole unsent message (ChatMsgRow); the same columns as ChatMsg.
inline constexpr char kInsertBizChatMsg[] = R"(INSERT OR REPLACE INTO BizChatMsg
VALUES(NULL, :msgID, :replyMsgID, :clusterID, :clusterType, :talkerUID, :strTalker, :type, :time,
       :mentions, :isAtMe, :content, :pushContent, :isUndone, :isDeleted, :sentStatus, :translated, :extra))";

// The position of an unsent message (ChatMsgStore): svrid_index hands over the newest server id at
// once; the conversation-only index would sort the whole conversation for every unsent message.
inline constexpr char kQueryLastMsgID[] = R"(SELECT msgID
FROM ChatMsg INDEXED by svrid_index
WHERE clusterID=:clusterID AND clusterType=:clusterType
ORDER BY msgID DESC
LIMIT 1)";

// A message by server id (ChatMsgLookup).
inline constexpr char kQueryChatMsgByMsgID[] = R"(SELECT *
FROM ChatMsg INDEXED by svrid_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID=:msgID
LIMIT 1)";

// A history page by count (ChatMsgPaging). It holds the newest :limit messages below :destMsgID and
// every further message that shares the position of the oldest of them, so that the next page,
// asked below that position, goes on exactly where this one ends: no message is skipped or
// repeated, whichever unsent messages share positions with the server's. The page starts at the
// position of the :limit-th newest message below :destMsgID over both tables (NULL for limit 0,
// the oldest message for a negative limit), written once below and used by both parts.
#define KIV_STORE_SQL_PAGE_START                                                                     \
    "(\n"                                                                                            \
    "            SELECT MIN(msgID)\n"                                                                \
    "            FROM (\n"                                                                           \
    "                SELECT msgID\n"                                                                 \
    "                FROM ChatMsg INDEXED by svrid_index\n"                                          \
    "                WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID\n" \
    "                UNION ALL\n"                                                                    \
    "                SELECT msgID\n"                                                                 \
    "                FROM BizChatMsg INDEXED by biz_clusterId_index\n"                               \
    "                WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID\n" \
    "                ORDER BY msgID DESC\n"                                                          \
    "                LIMIT :limit\n"                                                                 \
    "            )\n"                                                                                \
    "        )"
#define KIV_STORE_SQL_PAGE(unsentOrder)                                                      \
    "SELECT *\n"                                                                             \
    "FROM (\n"                                                                               \
    "    SELECT *\n"                                                                         \
    "    FROM ChatMsg INDEXED by svrid_index\n"                                              \
    "    WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID\n"     \
    "        AND msgID>=" KIV_STORE_SQL_PAGE_START                                           \
    "\n"                                                                                     \
    "    UNION ALL\n"                                                                        \
    "    SELECT *\n"                                                                         \
    "    FROM (\n"                                                                           \
    "        SELECT *\n"                                                                     \
    "        FROM BizChatMsg INDEXED by biz_clusterId_index\n"                               \
    "        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID\n" \
    "            AND msgID>=" KIV_STORE_SQL_PAGE_START                                       \
    "\n"                                                                                     \
    "        ORDER BY " unsentOrder                                                          \
    "\n"                                                                                     \
    "    )\n"                                                                                \
    ")\n"                                                                                    \
    "ORDER BY msgID ASC"
// Where biz_clusterId_index is the conversation alone (a store of an older build, too large to widen
// at start): its rows come in localID order, and SQLite reads all of the conversation's unsent
// messages for each part.
inline constexpr char kQueryChatMsgsPage[] = KIV_STORE_SQL_PAGE("localID ASC");
// Where biz_clusterId_index holds msgID after the conversation: each part walks only the unsent
// messages of the page's positions, in msgID order and then localID order (the index's own), which
// the outer order by msgID turns into the same rows in the same order.
inline constexpr char kQueryChatMsgsPageByPosition[] = KIV_STORE_SQL_PAGE("msgID ASC, localID ASC");
#undef KIV_STORE_SQL_PAGE
#undef KIV_STORE_SQL_PAGE_START

// A history range by server ids (ChatMsgPaging). The server part is read straight from the index in
// msgID order, with no order of its own that SQLite would have to sort again.
inline constexpr char kQueryChatMsgsRange[] = R"(SELECT *
FROM (
    SELECT *
    FROM (
        SELECT *
        FROM ChatMsg INDEXED by svrid_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:destMsgID AND msgID>=:srcMsgID
    )
    UNION ALL
    SELECT *
    FROM (
        SELECT *
        FROM BizChatMsg INDEXED by biz_clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:destMsgID AND msgID>=:srcMsgID
        ORDER BY localID ASC
    )
)
ORDER BY msgID ASC)";
// The same range where biz_clusterId_index holds msgID (see the page).
inline constexpr char kQueryChatMsgsRangeByPosition[] = R"(SELECT *
FROM (
    SELECT *
    FROM (
        SELECT *
        FROM ChatMsg INDEXED by svrid_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:destMsgID AND msgID>=:srcMsgID
    )
    UNION ALL
    SELECT *
    FROM (
        SELECT *
        FROM BizChatMsg INDEXED by biz_clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:destMsgID AND msgID>=:srcMsgID
        ORDER BY msgID ASC, localID ASC
    )
)
ORDER BY msgID ASC)";

// The last message of a conversation (ChatMsgPaging). Only the first row is read: the newest server
// message that qualifies is the only one of its table that can come first.
// The messages a conversation list may show as the last one: not deleted, not a command that
// changes other messages.
#define KIV_STORE_SQL_SHOWN_AS_LAST \
    "isDeleted!=1 AND type!=:Undo AND type!=:Modify AND type!=:Hide AND type!=:SensitiveCmd"
inline constexpr char kQueryLastChatMsg[] =
    "SELECT *\n"
    "FROM (\n"
    "    SELECT *\n"
    "    FROM (\n"
    "        SELECT *\n"
    "        FROM ChatMsg INDEXED by svrid_index\n"
    "        WHERE clusterID=:clusterID AND clusterType=:clusterType AND " KIV_STORE_SQL_SHOWN_AS_LAST
    "\n"
    "        ORDER BY msgID DESC\n"
    "        LIMIT 1\n"
    "    )\n"
    "    UNION ALL\n"
    "    SELECT *\n"
    "    FROM (\n"
    "        SELECT *\n"
    "        FROM BizChatMsg INDEXED by biz_clusterId_index\n"
    "        WHERE clusterID=:clusterID AND clusterType=:clusterType AND " KIV_STORE_SQL_SHOWN_AS_LAST
    "\n"
    "        ORDER BY localID ASC\n"
    "    )\n"
    ")\n"
    "ORDER BY msgID DESC\n"
    "LIMIT 1";
// The same where biz_clusterId_index holds msgID: of the unsent messages only those at the newest
// position that qualifies, in localID order as before (the index hands that position over at once;
// IS, so that a position of NULL is found as the statement above finds it).
inline constexpr char kQueryLastChatMsgByPosition[] =
    "SELECT *\n"
    "FROM (\n"
    "    SELECT *\n"
    "    FROM (\n"
    "        SELECT *\n"
    "        FROM ChatMsg INDEXED by svrid_index\n"
    "        WHERE clusterID=:clusterID AND clusterType=:clusterType AND " KIV_STORE_SQL_SHOWN_AS_LAST
    "\n"
    "        ORDER BY msgID DESC\n"
    "        LIMIT 1\n"
    "    )\n"
    "    UNION ALL\n"
    "    SELECT *\n"
    "    FROM (\n"
    "        SELECT *\n"
    "        FROM BizChatMsg INDEXED by biz_clusterId_index\n"
    "        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID IS (\n"
    "                SELECT msgID\n"
    "                FROM BizChatMsg INDEXED by biz_clusterId_index\n"
    "                WHERE clusterID=:clusterID AND clusterType=:clusterType AND " KIV_STORE_SQL_SHOWN_AS_LAST
    "\n"
    "                ORDER BY msgID DESC\n"
    "                LIMIT 1\n"
    "            )\n"
    "            AND " KIV_STORE_SQL_SHOWN_AS_LAST
    "\n"
    "        ORDER BY localID ASC\n"
    "    )\n"
    ")\n"
    "ORDER BY msgID DESC\n"
    "LIMIT 1";
#undef KIV_STORE_SQL_SHOWN_AS_LAST

// Which of the asked server ids are stored (ChatMsgPaging); %1: the ids. Each is looked up in
// svrid_index; the rows come in the order of their local ids, as a scan of the conversation would
// return them.
inline constexpr char kQueryStoredMsgId[] = R"(SELECT *
FROM ChatMsg
WHERE localID IN (
    SELECT localID
    FROM ChatMsg INDEXED by svrid_index
    WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID IN (%1)
)
ORDER BY localID)";

// A navigation step reads the candidates of both tables in the order of the walk and keeps the
// first that the outer condition lets through: the previous step's candidates are every unsent
// message at or below the position and the newest sent one of the type below it; the next step's,
// the oldest sent one of the type above it and the unsent messages at or above the position. Each part is a
// nested SELECT so that its ORDER BY holds inside the union.
#define KIV_STORE_SQL_STEP(first, second, order) \
    "(\n"                                        \
    "    SELECT *\n"                             \
    "    FROM (\n"                               \
    "        SELECT *\n"                         \
    "        FROM (\n" first                     \
    "        )\n"                                \
    "        UNION ALL\n"                        \
    "        SELECT *\n"                         \
    "        FROM (\n" second                    \
    "        )\n"                                \
    "    )\n"                                    \
    "    ORDER BY msgID " order                  \
    "\n"                                         \
    ")"
#define KIV_STORE_SQL_SENT_OF_TYPE(position, order)                                          \
    "            SELECT *\n"                                                                 \
    "            FROM ChatMsg INDEXED by svrid_index\n"                                      \
    "            WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID" position \
    ":msgID\n"                                                                               \
    "                AND isDeleted!=1 AND isUndone=0 AND type=:type\n"                       \
    "            ORDER BY msgID " order                                                      \
    "\n"                                                                                     \
    "            LIMIT 1\n"
#define KIV_STORE_SQL_UNSENT(position, key)                                                  \
    "            SELECT *\n"                                                                 \
    "            FROM BizChatMsg INDEXED by biz_clusterId_index\n"                           \
    "            WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID" position \
    ":msgID\n"                                                                               \
    "            ORDER BY " key "\n"
// The unsent messages come in localID order where biz_clusterId_index is the conversation alone, in
// msgID and then localID order where it holds msgID (its own order, so that a step reads only the
// unsent messages it passes): the outer order by msgID makes both the same candidates in the same order.
#define KIV_STORE_SQL_PREVIOUS_CANDIDATES(unsentKey) \
    KIV_STORE_SQL_STEP(KIV_STORE_SQL_UNSENT("<=", unsentKey), KIV_STORE_SQL_SENT_OF_TYPE("<", "DESC"), "DESC")
#define KIV_STORE_SQL_NEXT_CANDIDATES(unsentKey) \
    KIV_STORE_SQL_STEP(KIV_STORE_SQL_SENT_OF_TYPE(">", "ASC"), KIV_STORE_SQL_UNSENT(">=", unsentKey), "ASC")
#define KIV_STORE_SQL_BACKWARD "localID DESC"
#define KIV_STORE_SQL_BACKWARD_BY_POSITION "msgID DESC, localID DESC"
#define KIV_STORE_SQL_FORWARD "localID ASC"
#define KIV_STORE_SQL_FORWARD_BY_POSITION "msgID ASC, localID ASC"

// The previous message of a type, from a sent message (ChatMsgNavigation): an unsent message at the
// same position counts as before it.
inline constexpr char kQueryPreviousFromSent[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_PREVIOUS_CANDIDATES(KIV_STORE_SQL_BACKWARD)
    "\n"
    "WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID<:msgID))\n"
    "LIMIT 1";
inline constexpr char kQueryPreviousFromSentByPosition[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_PREVIOUS_CANDIDATES(KIV_STORE_SQL_BACKWARD_BY_POSITION)
    "\n"
    "WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID<:msgID))\n"
    "LIMIT 1";

// The previous message of a type, from an unsent message (ChatMsgNavigation): only what lies at an
// older position.
inline constexpr char kQueryPreviousFromUnsent[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_PREVIOUS_CANDIDATES(KIV_STORE_SQL_BACKWARD)
    "\n"
    "WHERE type=:type AND msgID<:msgID\n"
    "LIMIT 1";
inline constexpr char kQueryPreviousFromUnsentByPosition[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_PREVIOUS_CANDIDATES(KIV_STORE_SQL_BACKWARD_BY_POSITION)
    "\n"
    "WHERE type=:type AND msgID<:msgID\n"
    "LIMIT 1";

// The next message of a type, from a sent message (ChatMsgNavigation): an unsent message at the
// same position counts as after it.
inline constexpr char kQueryNextFromSent[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_NEXT_CANDIDATES(KIV_STORE_SQL_FORWARD)
    "\n"
    "WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID>:msgID))\n"
    "LIMIT 1";
inline constexpr char kQueryNextFromSentByPosition[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_NEXT_CANDIDATES(KIV_STORE_SQL_FORWARD_BY_POSITION)
    "\n"
    "WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID>:msgID))\n"
    "LIMIT 1";

// The next message of a type, from an unsent message (ChatMsgNavigation): an unsent message at the
// same position counts as after it only when it was added later (a greater localID); unsent
// messages at later positions count as well, so the unsent part takes both.
inline constexpr char kQueryNextFromUnsent[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_NEXT_CANDIDATES(KIV_STORE_SQL_FORWARD)
    "\n"
    "WHERE type=:type\n"
    "    AND ((localID>:localID AND msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID>:msgID))\n"
    "LIMIT 1";
inline constexpr char kQueryNextFromUnsentByPosition[] =
    "SELECT *\n"
    "FROM " KIV_STORE_SQL_NEXT_CANDIDATES(KIV_STORE_SQL_FORWARD_BY_POSITION)
    "\n"
    "WHERE type=:type\n"
    "    AND ((localID>:localID AND msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID>:msgID))\n"
    "LIMIT 1";
#undef KIV_STORE_SQL_BACKWARD
#undef KIV_STORE_SQL_BACKWARD_BY_POSITION
#undef KIV_STORE_SQL_FORWARD
#undef KIV_STORE_SQL_FORWARD_BY_POSITION
#undef KIV_STORE_SQL_PREVIOUS_CANDIDATES
#undef KIV_STORE_SQL_NEXT_CANDIDATES
#undef KIV_STORE_SQL_UNSENT
#undef KIV_STORE_SQL_SENT_OF_TYPE
#undef KIV_STORE_SQL_STEP

// The count of other users' messages in a range (ChatMsgNavigation), from clusterId_index alone
// where it holds the talker and the type (a store made by this build or a later one). The command
// types are bound under the names the last-message statement uses (ChatMsgRow::bindCommandTypes).
// Undo (100) and SensitiveCmd (106) are the least and the greatest of the four, so a type below
// or above them is none of them: most messages are counted after one comparison, not four, and
// what is counted is exactly what the four comparisons count (NULL included).
inline constexpr char kCalcValidMsgCountCovered[] = R"(SELECT COUNT(*)
FROM ChatMsg INDEXED by clusterId_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>:srcMsgID AND msgID<=:destMsgID
    AND talkerUID!=:myself
    AND (type<:Undo OR type>:SensitiveCmd
         OR (type!=:Undo AND type!=:Modify AND type!=:Hide AND type!=:SensitiveCmd)))";

// The same count where clusterId_index is the conversation alone (a store made by an older build):
// svrid_index walks the range, each row read for its talker and type.
inline constexpr char kCalcValidMsgCount[] = R"(SELECT COUNT(*)
FROM ChatMsg INDEXED by svrid_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>:srcMsgID AND msgID<=:destMsgID
    AND talkerUID!=:myself
    AND type!=:Undo AND type!=:Modify AND type!=:Hide AND type!=:SensitiveCmd)";

// The number of messages of both tables as the store keeps it (ChatMsgCount.h): NULL unless both
// rows are there, neither has gone below 0 and the eleven triggers that keep them are there (a program
// that dropped one meanwhile leaves numbers nothing keeps). Fails like a count of the rows would
// when a message table is missing.
inline constexpr char kQueryKeptCount[] = R"(SELECT CASE
        WHEN COUNT(*)=2 AND MIN(total)>=0
            AND (
                SELECT COUNT(*)
                FROM sqlite_master
                WHERE type='trigger' AND name LIKE 'msgcount_%'
            )=11
        THEN SUM(total)
    END
FROM MsgCount
WHERE tableID IN (3, 10)
    AND NOT EXISTS (SELECT 1 FROM ChatMsg WHERE 0)
    AND NOT EXISTS (SELECT 1 FROM BizChatMsg WHERE 0))";

// The messages that mention the user (ChatMsgNavigation).
inline constexpr char kQueryMentionMeChatMsgs[] = R"(SELECT msgID
FROM ChatMsg INDEXED by svrid_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND isAtMe=1 AND msgID>=:msgIDIndex
ORDER BY msgID DESC)";

// The whole-entry write of the conversation list (SessionStore). It gives its 18 values by
// position, so it relies on the column order of the table; msgExtra is last both in a new table and
// in one that received it by migration.
inline constexpr char kUpdateSession[] = R"(INSERT OR REPLACE INTO Session
VALUES(:clusterID, :clusterType, :talkerUID, :strTalker, :msgType, :msgSentStatus, :msgLocalID, :msgID,
       :msgTime, :msgContent, :msgIsUndone, :unreadCount, :isAtMe, :isVisible, :topMsgID, :svrIndex,
       :lastMsgID, :msgExtra))";

// The whole conversation list (SessionStore).
inline constexpr char kQueryAllSessions[] = "SELECT * FROM Session";

// The visible part of the conversation list (SessionStore).
inline constexpr char kQueryVisibleSessions[] = "SELECT * FROM Session WHERE isVisible=1";

}  // namespace StoreSql
}  // namespace KivEngine
