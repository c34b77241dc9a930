// Chat messages: the previous and next message of a type, counts and mentions.
//
// The ChatMsg parts name svrid_index (clusterID, clusterType, msgID), which walks one conversation in
// msgID order; clusterId_index would make SQLite read and sort the whole conversation for every
// step. A navigation step reads only its first row, so its server part stops at the first message
// of the asked type (the outer condition, moved in: for a server row it reduces to the type).
#include "ChatMsgCount.h"
#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {

// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kQueryPreviousFromSent = QString::fromLatin1(KivEngine::StoreSql::kQueryPreviousFromSent);
const QString kQueryPreviousFromUnsent = QString::fromLatin1(KivEngine::StoreSql::kQueryPreviousFromUnsent);
const QString kQueryNextFromSent = QString::fromLatin1(KivEngine::StoreSql::kQueryNextFromSent);
const QString kQueryNextFromUnsent = QString::fromLatin1(KivEngine::StoreSql::kQueryNextFromUnsent);
const QString kQueryPreviousFromSentByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryPreviousFromSentByPosition);
const QString kQueryPreviousFromUnsentByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryPreviousFromUnsentByPosition);
const QString kQueryNextFromSentByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryNextFromSentByPosition);
const QString kQueryNextFromUnsentByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryNextFromUnsentByPosition);

const QString kCountChatMsg = QStringLiteral("SELECT COUNT(*) FROM ChatMsg");
const QString kCountBizChatMsg = QStringLiteral("SELECT COUNT(*) FROM BizChatMsg");

// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kCalcValidMsgCount = QString::fromLatin1(KivEngine::StoreSql::kCalcValidMsgCount);
const QString kCalcValidMsgCountCovered = QString::fromLatin1(KivEngine::StoreSql::kCalcValidMsgCountCovered);
// The count the store keeps (ChatMsgCount.h); NULL when it cannot be read as whole.
const QString kQueryKeptCount = QString::fromLatin1(KivEngine::StoreSql::kQueryKeptCount);
const QString kQueryMentionMeChatMsgs = QString::fromLatin1(KivEngine::StoreSql::kQueryMentionMeChatMsgs);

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
    if (refuseEmpty(current, KIV_CALL_SITE, "queryPreviousMsg: empty current message")) return false;
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool byPosition = m_unsentByPosition;
    return queryNeighbourMsg(op, byPosition ? kQueryPreviousFromSentByPosition : kQueryPreviousFromSent,
                             byPosition ? kQueryPreviousFromUnsentByPosition : kQueryPreviousFromUnsent,
                             conversation, *current, type, out);
}

bool DataBaseEngineImpl::queryNextMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                                      ChatMsgType type, std::shared_ptr<ChatMsg>& out) {
    if (refuseEmpty(current, KIV_CALL_SITE, "queryNextMsg: empty current message")) return false;
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool byPosition = m_unsentByPosition;
    return queryNeighbourMsg(op, byPosition ? kQueryNextFromSentByPosition : kQueryNextFromSent,
                             byPosition ? kQueryNextFromUnsentByPosition : kQueryNextFromUnsent, conversation,
                             *current, type, out);
}

bool DataBaseEngineImpl::queryChatMsgCount(int& count) {
    count = 0;
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const auto add = [&](auto& q) { count += q.value(0).toInt(); };
    if (m_countKept) {
        // One row of a small table, whatever the size of the history; both tables at one moment.
        bool kept = false;
        if (!op.readFirst(
                kQueryKeptCount, [](auto&) {},
                [&](auto& q) {
                    kept = q.value(0).isValid();
                    add(q);
                }))
            return false;
        if (kept) return true;
        count = 0;  // a row or a trigger gone since init: counted as a store that keeps none
    }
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
        m_validCountCovered ? kCalcValidMsgCountCovered : kCalcValidMsgCount,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":srcMsgID"), srcMsgID);
            q.bindValue(QStringLiteral(":destMsgID"), destMsgID);
            q.bindValue(QStringLiteral(":myself"), KivEngine::g_uid.load());
            ChatMsgRow::bindCommandTypes(q);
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
