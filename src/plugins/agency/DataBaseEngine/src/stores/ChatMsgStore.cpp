// Chat messages: adding, deleting and clearing whole messages, and the position of unsent ones.
#include "ChatMsgCount.h"
#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {
// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kQueryLastMsgID = QString::fromLatin1(KivEngine::StoreSql::kQueryLastMsgID);

const QString kDeleteBizChatMsg = QStringLiteral("DELETE FROM BizChatMsg WHERE localID=:localID");
// Server ids are unique only within a conversation (svrid_index), so the row is named by both.
const QString kRemoveChatMsg = QStringLiteral(
    "DELETE FROM ChatMsg WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID=:msgID");
const QString kMarkChatMsgDeleted = QStringLiteral("UPDATE ChatMsg SET isDeleted=1 WHERE localID=:localID");

const QString kClearBizChatMsg = QStringLiteral("DELETE FROM BizChatMsg");
}  // namespace

bool DataBaseEngineImpl::addChatMsg(const std::vector<std::shared_ptr<ChatMsg>>& msgs) {
    if (msgs.empty()) return true;
    // What each record held before, given back to every record of a batch that ends rolled back,
    // and to a record whose row failed, so none keeps the id or position of a row that is not there.
    std::vector<std::pair<quint64, quint64>> before;
    before.reserve(msgs.size());
    for (const std::shared_ptr<ChatMsg>& msg : msgs)
        before.emplace_back(msg ? msg->localID() : 0, msg ? msg->msgID() : 0);
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    std::vector<bool> stored(msgs.size(), false);
    const bool result = op.inTransaction(StoreOperation::BatchEnd::CommitSucceeded,
                                         [&] { return insertChatMsgs(op, msgs, &stored); });
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (!msgs[i] || (op.committed() && stored[i])) continue;
        msgs[i]->setLocalID(before[i].first);
        msgs[i]->setMsgID(before[i].second);
    }
    return result;
}

bool DataBaseEngineImpl::insertChatMsgs(StoreOperation& op, const std::vector<std::shared_ptr<ChatMsg>>& msgs,
                                        std::vector<bool>* stored) {
    bool result = true;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const std::shared_ptr<ChatMsg>& msg = msgs[i];
        // A statement that ended the transaction (the position read included) ends the batch: the
        // records after it would otherwise be stored one by one, outside it.
        if (!op.transactionOpen()) return false;
        if (refuseEmpty(msg, KIV_CALL_SITE, "addChatMsg: empty message pointer skipped")) {
            result = false;
            continue;
        }
        const bool intoChatMsg = ChatMsgRow::belongsToChatMsg(*msg);
        op.query().prepare(ChatMsgRow::insertSql(intoChatMsg));
        if (!intoChatMsg) msg->setMsgID(queryLastMsgID(op.connection(), msg->clusterID()));
        ChatMsgRow::bind(op.query(), *msg);
        if (!op.transactionOpen() || !op.exec()) {
            result = false;
            continue;
        }
        msg->setLocalID(static_cast<quint64>(op.query().lastInsertId()));
        if (stored) (*stored)[i] = true;
    }
    return result;
}

quint64 DataBaseEngineImpl::queryLastMsgID(Connection connection, const ClusterID& conversation) {
    StoreOperation op(std::move(connection), KIV_CALL_SITE);
    quint64 last = 0;
    const bool ok = op.readFirst(
        kQueryLastMsgID, [&](auto& q) { KivEngine::bindClusterID(q, conversation); },
        [&](auto& q) { last = q.value(QStringLiteral("msgID")).toULongLong(); });
    if (!ok) return ChatMsgRow::kMinPosition;
    return std::max(last, ChatMsgRow::kMinPosition);
}

bool DataBaseEngineImpl::deleteChatMsg(const std::shared_ptr<ChatMsg>& msg, bool physicalDelete) {
    if (refuseEmpty(msg, KIV_CALL_SITE, "deleteChatMsg: empty message pointer")) return false;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    if (!ChatMsgRow::belongsToChatMsg(*msg)) {
        // An unsent message has no server copy to keep: its row goes whatever physicalDelete says.
        return op.run(kDeleteBizChatMsg,
                      [&](auto& q) { q.bindValue(QStringLiteral(":localID"), msg->localID()); });
    }
    if (physicalDelete) {
        return op.run(kRemoveChatMsg, [&](auto& q) {
            KivEngine::bindClusterID(q, msg->clusterID());
            q.bindValue(QStringLiteral(":msgID"), msg->msgID());
        });
    }
    return op.run(kMarkChatMsgDeleted,
                  [&](auto& q) { q.bindValue(QStringLiteral(":localID"), msg->localID()); });
}

// Under the engine mutex like every write, so a write beside it waits for it instead of failing
// on a busy store. "DELETE FROM ChatMsg" empties the table in one step that reports no row; the
// search index is told so at once, and empties itself in one step too.
bool DataBaseEngineImpl::clearChatMsg() {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    if (!KivEngine::ChatMsgCount::clearChatMsg(op, m_countKept)) return false;
    KivEngine::MessageSearch::storeCleared();
    return op.run(kClearBizChatMsg);
}
