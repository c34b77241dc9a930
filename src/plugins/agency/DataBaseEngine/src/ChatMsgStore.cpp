// Chat messages: adding, deleting and clearing whole messages, and the position of unsent ones.
#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {
// Looks only at ChatMsg, so the positions given to unsent messages in BizChatMsg don't count
// towards the result.
const QString kQueryLastMsgID = QStringLiteral(
    "SELECT msgID FROM ChatMsg INDEXED by clusterId_index WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType ORDER BY msgID DESC LIMIT 1");
}  // namespace

// An empty batch succeeds without taking the engine mutex or a connection.
bool DataBaseEngineImpl::addChatMsg(const std::vector<std::shared_ptr<ChatMsg>>& msgs) {
    if (msgs.empty()) return true;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.inTransaction(StoreOperation::BatchEnd::CommitSucceeded, [&] { return insertChatMsgs(op, msgs); });
}

// A null pointer or a failed insert makes the result false but doesn't stop the loop, so the
// remaining messages are still tried.
bool DataBaseEngineImpl::insertChatMsgs(StoreOperation& op, const std::vector<std::shared_ptr<ChatMsg>>& msgs) {
    bool result = true;
    for (const std::shared_ptr<ChatMsg>& msg : msgs) {
        if (!msg) {
            qWarning() << "addChatMsg: empty message pointer skipped";
            result = false;
            continue;
        }
        const bool intoChatMsg = ChatMsgRow::belongsToChatMsg(*msg);
        op.query().prepare(ChatMsgRow::insertSql(intoChatMsg));
        // An unsent message takes the highest msgID stored for its conversation as its position.
        // This runs inside the batch's transaction, so after a message with msgID 500 was inserted
        // as the highest, an unsent one behind it also gets 500. It must come before bind, which
        // reads the msgID.
        if (!intoChatMsg) msg->setMsgID(queryLastMsgID(op.connection(), msg->clusterID()));
        ChatMsgRow::bind(op.query(), *msg);
        if (!op.exec()) {
            result = false;
            continue;
        }
        msg->setLocalID(static_cast<quint64>(op.query().lastInsertId()));
    }
    return result;
}

// Works on the caller's connection and takes no engine mutex, which the caller already holds and
// which is not recursive.
quint64 DataBaseEngineImpl::queryLastMsgID(Connection connection, const ClusterID& conversation) {
    StoreOperation op(std::move(connection), KIV_CALL_SITE);
    quint64 last = 0;
    const bool ok = op.readFirst(
        kQueryLastMsgID,
        [&](auto& q) {
            q.bindValue(QStringLiteral(":clusterID"), conversation.id());
            q.bindValue(QStringLiteral(":clusterType"), static_cast<int>(conversation.type()));
        },
        [&](auto& q) { last = q.value(QStringLiteral("msgID")).toULongLong(); });
    if (!ok) return ChatMsgRow::kMinPosition;
    // A conversation without stored messages leaves last at 0 and is raised to kMinPosition, the
    // same position a failed query gives.
    return std::max(last, ChatMsgRow::kMinPosition);
}

bool DataBaseEngineImpl::deleteChatMsg(const std::shared_ptr<ChatMsg>&, bool) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::clearChatMsg() {
    KIV_NOT_BUILT_YET();
    return false;
}
