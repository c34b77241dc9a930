// Chat messages: the previous and next message of a type, counts and mentions.
//
// The ChatMsg parts name svrid_index (clusterID, clusterType, msgID), which walks one conversation in
// msgID order; clusterId_index would make SQLite read and sort the whole conversation for every
// step. A navigation step reads only its first row, so its server part stops at the first message
// of the asked type (the outer condition, moved in: for a server row it reduces to the type).
#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {

// From a sent message: an unsent message at the same position counts as before it.
const QString kQueryPreviousFromSent = QStringLiteral(
    "SELECT * FROM(SELECT * FROM(SELECT * FROM (SELECT * FROM BizChatMsg INDEXED by biz_clusterId_index "
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:msgID ORDER BY localID DESC) UNION "
    "ALL SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID<:msgID AND isDeleted!=1 AND isUndone=0 AND type=:type ORDER BY "
    "msgID DESC LIMIT 1)) ORDER BY msgID DESC) WHERE type=:type AND ((msgID==:msgID AND "
    "sentStatus!=:sentStatus) OR (msgID<:msgID)) LIMIT 1");

// From an unsent message: only what lies at an older position.
const QString kQueryPreviousFromUnsent = QStringLiteral(
    "SELECT * FROM(SELECT * FROM(SELECT * FROM (SELECT * FROM BizChatMsg INDEXED by biz_clusterId_index "
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:msgID ORDER BY localID DESC) UNION "
    "ALL SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID<:msgID AND isDeleted!=1 AND isUndone=0 AND type=:type ORDER BY "
    "msgID DESC LIMIT 1)) ORDER BY msgID DESC) WHERE type=:type AND ((msgID<:msgID AND "
    "sentStatus!=:sentStatus) OR (msgID<:msgID AND sentStatus=:sentStatus)) LIMIT 1");

// From a sent message: an unsent message at the same position counts as after it.
const QString kQueryNextFromSent = QStringLiteral(
    "SELECT * FROM(SELECT * FROM(SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE "
    "clusterID=:clusterID AND clusterType=:clusterType AND msgID>:msgID AND isDeleted!=1 AND isUndone=0 AND "
    "type=:type ORDER BY msgID ASC LIMIT 1) UNION ALL SELECT * FROM (SELECT * FROM BizChatMsg INDEXED by "
    "biz_clusterId_index WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>=:msgID ORDER BY "
    "localID ASC)) ORDER BY msgID ASC) WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR "
    "(msgID>:msgID)) LIMIT 1");

// From an unsent message: an unsent message at the same position counts as after it only when it
// was added later (a greater localID).
const QString kQueryNextFromUnsent = QStringLiteral(
    "SELECT * FROM(SELECT * FROM(SELECT * FROM(SELECT * FROM ChatMsg INDEXED by svrid_index WHERE "
    "clusterID=:clusterID AND clusterType=:clusterType AND msgID>:msgID AND isDeleted!=1 AND isUndone=0 AND "
    "type=:type ORDER BY msgID ASC LIMIT 1) UNION ALL SELECT * FROM (SELECT * FROM BizChatMsg INDEXED by "
    "biz_clusterId_index WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:msgID ORDER BY "
    "localID ASC)) ORDER BY msgID ASC) WHERE type=:type AND ((localID>:localID AND msgID==:msgID AND "
    "sentStatus!=:sentStatus) OR (msgID>:msgID)) LIMIT 1");

const QString kCountChatMsg = QStringLiteral("SELECT COUNT(*) FROM ChatMsg");
const QString kCountBizChatMsg = QStringLiteral("SELECT COUNT(*) FROM BizChatMsg");

const QString kCalcValidMsgCount = QStringLiteral(
    "SELECT COUNT(*) FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND msgID>:srcMsgID AND msgID<=:destMsgID AND talkerUID!=:myself AND "
    "type!=:undoType AND type!=:modifyType AND type!=:hideType AND type!=:SensitiveCmd ORDER BY msgID DESC");

const QString kQueryMentionMeChatMsgs = QStringLiteral(
    "SELECT msgID FROM ChatMsg INDEXED by svrid_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType AND isAtMe=1 AND msgID>=:msgIDIndex ORDER BY msgID DESC");

// The step shared by queryPreviousMsg and queryNextMsg: the statement depends on the table the
// current message belongs to.
bool queryNeighbourMsg(KivEngine::StoreOperation& op, const QString& fromSent, const QString& fromUnsent,
                       const KivEngine::ClusterID& conversation, const KivEngine::ChatMsg& current,
                       KivEngine::ChatMsgType type, std::shared_ptr<KivEngine::ChatMsg>& out) {
    const bool sent = ChatMsgRow::belongsToChatMsg(current);
    return op.readFirst(
        sent ? fromSent : fromUnsent,
        [&](auto& q) {
            if (!sent) q.bindValue(QStringLiteral(":localID"), current.localID());
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":type"), static_cast<int>(type));
            q.bindValue(QStringLiteral(":msgID"), current.msgID());
            q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(KivEngine::ChatMsg::Success));
        },
        [&](auto& q) { out = ChatMsgRow::read(q); });
}

}  // namespace

bool DataBaseEngineImpl::queryPreviousMsg(const ClusterID& conversation,
                                          const std::shared_ptr<ChatMsg>& current, ChatMsgType type,
                                          std::shared_ptr<ChatMsg>& out) {
    if (!current) {
        qWarning() << "queryPreviousMsg: empty current message";
        return false;
    }
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return queryNeighbourMsg(op, kQueryPreviousFromSent, kQueryPreviousFromUnsent, conversation, *current,
                             type, out);
}

bool DataBaseEngineImpl::queryNextMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                                      ChatMsgType type, std::shared_ptr<ChatMsg>& out) {
    if (!current) {
        qWarning() << "queryNextMsg: empty current message";
        return false;
    }
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return queryNeighbourMsg(op, kQueryNextFromSent, kQueryNextFromUnsent, conversation, *current, type, out);
}

bool DataBaseEngineImpl::queryChatMsgCount(int& count) {
    count = 0;
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const auto add = [&](auto& q) { count += q.value(0).toInt(); };
    const bool ok = op.readFirst(
                        kCountChatMsg, [](auto&) {}, add) &&
                    op.readFirst(
                        kCountBizChatMsg, [](auto&) {}, add);
    if (!ok) count = 0;  // the count of one table is not the count of both
    return ok;
}

int DataBaseEngineImpl::calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID,
                                          quint64 destMsgID) {
    int count = 0;
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    op.readFirst(
        kCalcValidMsgCount,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":srcMsgID"), srcMsgID);
            q.bindValue(QStringLiteral(":destMsgID"), destMsgID);
            q.bindValue(QStringLiteral(":myself"), KivEngine::g_uid.load());
            q.bindValue(QStringLiteral(":undoType"), static_cast<int>(KivEngine::ChatMsgType_Undo));
            q.bindValue(QStringLiteral(":modifyType"), static_cast<int>(KivEngine::ChatMsgType_Modify));
            q.bindValue(QStringLiteral(":hideType"), static_cast<int>(KivEngine::ChatMsgType_Hide));
            q.bindValue(QStringLiteral(":SensitiveCmd"),
                        static_cast<int>(KivEngine::ChatMsgType_SensitiveCmd));
        },
        [&](auto& q) { count += q.value(0).toInt(); });
    return count;
}

bool DataBaseEngineImpl::queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                                std::vector<quint64>& msgIDs) {
    msgIDs.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool ok = op.read(
        kQueryMentionMeChatMsgs,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":msgIDIndex"), msgIDIndex);
        },
        [&](auto& q) { msgIDs.push_back(q.value(QStringLiteral("msgID")).toULongLong()); });
    if (!ok) msgIDs.clear();
    return ok;
}
