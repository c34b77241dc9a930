// The engine's own SQL texts, as the store sources hold them; the two baselines run exactly these,
// so that a ratio measures the cost of the engine around the statements and nothing else. Keep
// them in step with the store sources named beside each text.
#pragma once

namespace BenchSql {

// The insert of a sent message (ChatMsgRow.cpp).
inline constexpr char kInsertChatMsg[] =
    "INSERT OR REPLACE INTO ChatMsg VALUES(NULL, :msgID, :replyMsgID, :clusterID,:clusterType, "
    ":talkerUID, :strTalker, :type, :time, :mentions, :isAtMe, :content,:pushContent, :isUndone, "
    ":isDeleted, :sentStatus, :translated, :extra)";

// The insert of an unsent message (ChatMsgRow.cpp).
inline constexpr char kInsertBizChatMsg[] =
    "INSERT OR REPLACE INTO BizChatMsg VALUES(NULL, :msgID, :replyMsgID, :clusterID,:clusterType, "
    ":talkerUID, :strTalker, :type, :time, :mentions, :isAtMe, :content,:pushContent, :isUndone, "
    ":isDeleted, :sentStatus, :translated, :extra)";

// The position of an unsent message (ChatMsgStore.cpp).
inline constexpr char kQueryLastMsgID[] =
    "SELECT msgID FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType ORDER BY msgID DESC LIMIT 1";

// A page by count, with its start position expanded (ChatMsgPaging.cpp).
inline constexpr char kQueryChatMsgsPage[] =
    "SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID<:destMsgID AND msgID>=(SELECT MIN(msgID) FROM(SELECT msgID FROM "
    "ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND clusterType=:clusterType AND "
    "msgID<:destMsgID UNION ALL SELECT msgID FROM BizChatMsg INDEXED by biz_clusterId_index WHERE "
    "clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID ORDER BY msgID DESC LIMIT "
    ":limit)) UNION ALL SELECT * FROM(SELECT * FROM BizChatMsg INDEXED by biz_clusterId_index WHERE "
    "clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID AND msgID>=(SELECT MIN(msgID)"
    " FROM(SELECT msgID FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID<:destMsgID UNION ALL SELECT msgID FROM BizChatMsg INDEXED by "
    "biz_clusterId_index WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID "
    "ORDER BY msgID DESC LIMIT :limit)) ORDER BY localID ASC)) ORDER BY msgID ASC";

// The last message (ChatMsgPaging.cpp).
inline constexpr char kQueryLastChatMsg[] =
    "SELECT * FROM(SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID "
    "AND clusterType=:clusterType AND isDeleted!=1 AND type!=:Undo AND type!=:Modify AND type!=:Hide AND "
    "type!=:SensitiveCmd ORDER BY msgID DESC LIMIT 1) UNION ALL SELECT * FROM(SELECT * FROM BizChatMsg "
    "INDEXED by biz_clusterId_index WHERE clusterID=:clusterID AND clusterType=:clusterType AND "
    "isDeleted!=1 AND type!=:Undo AND type!=:Modify AND type!=:Hide AND type!=:SensitiveCmd ORDER BY "
    "localID ASC)) ORDER BY msgID DESC LIMIT 1";

// The stored server ids; %1 is the id list (ChatMsgPaging.cpp).
inline constexpr char kQueryStoredMsgId[] =
    "SELECT * FROM ChatMsg WHERE localID IN (SELECT localID FROM ChatMsg INDEXED by svrid_index WHERE "
    "clusterID=:clusterID AND clusterType=:clusterType AND msgID IN (%1)) ORDER BY localID";

// The previous message of a type, from a sent message (ChatMsgNavigation.cpp).
inline constexpr char kQueryPreviousFromSent[] =
    "SELECT * FROM(SELECT * FROM(SELECT * FROM (SELECT * FROM BizChatMsg INDEXED by biz_clusterId_index "
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:msgID ORDER BY localID DESC) "
    "UNION ALL SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID<:msgID AND isDeleted!=1 AND isUndone=0 AND type=:type ORDER BY "
    "msgID DESC LIMIT 1)) ORDER BY msgID DESC) WHERE type=:type AND ((msgID==:msgID AND "
    "sentStatus!=:sentStatus) OR (msgID<:msgID)) LIMIT 1";

// The previous message of a type, from an unsent message (ChatMsgNavigation.cpp).
inline constexpr char kQueryPreviousFromUnsent[] =
    "SELECT * FROM(SELECT * FROM(SELECT * FROM (SELECT * FROM BizChatMsg INDEXED by biz_clusterId_index "
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:msgID ORDER BY localID DESC) "
    "UNION ALL SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID<:msgID AND isDeleted!=1 AND isUndone=0 AND type=:type ORDER BY "
    "msgID DESC LIMIT 1)) ORDER BY msgID DESC) WHERE type=:type AND ((msgID<:msgID AND "
    "sentStatus!=:sentStatus) OR (msgID<:msgID AND sentStatus=:sentStatus)) LIMIT 1";

// The count of other users' messages (ChatMsgNavigation.cpp).
inline constexpr char kCalcValidMsgCount[] =
    "SELECT COUNT(*) FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID>:srcMsgID AND msgID<=:destMsgID AND talkerUID!=:myself AND "
    "type!=:undoType AND type!=:modifyType AND type!=:hideType AND type!=:SensitiveCmd ORDER BY msgID "
    "DESC";

// The messages that mention the user (ChatMsgNavigation.cpp).
inline constexpr char kQueryMentionMeChatMsgs[] =
    "SELECT msgID FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND isAtMe=1 AND msgID>=:msgIDIndex ORDER BY msgID DESC";

// A message by server id (ChatMsgLookup.cpp).
inline constexpr char kQueryChatMsgByMsgID[] =
    "SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND clusterType=:clusterType"
    " AND msgID=:msgID LIMIT 1";

// The whole-entry write of the conversation list (SessionStore.cpp).
inline constexpr char kUpdateSession[] =
    "INSERT OR REPLACE INTO Session VALUES(:clusterID, :clusterType, :talkerUID, :strTalker, :msgType, "
    ":msgSentStatus,:msgLocalID, :msgID, :msgTime, :msgContent, :msgIsUndone, :unreadCount, :isAtMe, "
    ":isVisible, :topMsgID, :svrIndex, :lastMsgID, :msgExtra)";

// The whole conversation list (SessionStore.cpp).
inline constexpr char kQueryAllSessions[] = "SELECT * FROM Session";

// The visible part of the conversation list (SessionStore.cpp).
inline constexpr char kQueryVisibleSessions[] = "SELECT * FROM Session WHERE isVisible=1";

}  // namespace BenchSql
