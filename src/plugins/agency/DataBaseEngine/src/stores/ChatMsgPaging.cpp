// Chat messages: history pages, the last message, and which server ids are stored.
//
// A page reads both message tables at once, so that unsent messages (BizChatMsg, placed at the
// server id they followed) appear among the server's messages. Rows sharing a position come with
// the server message first, then the unsent ones in the order they were added.
//
// Every ChatMsg part names svrid_index (clusterID, clusterType, msgID): the index walks one
// conversation in msgID order, where clusterId_index would make SQLite sort the whole conversation
// in a temporary b-tree for every page. Only the unsent part, and at most one page of server rows,
// is ever sorted.
#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {

// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kQueryChatMsgsPage = QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgsPage);
const QString kQueryChatMsgsRange = QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgsRange);
const QString kQueryLastChatMsg = QString::fromLatin1(KivEngine::StoreSql::kQueryLastChatMsg);
const QString kQueryStoredMsgId = QString::fromLatin1(KivEngine::StoreSql::kQueryStoredMsgId);

}  // namespace

bool DataBaseEngineImpl::queryChatMsgs(const ClusterID& conversation,
                                       std::vector<std::shared_ptr<ChatMsg>>& out, quint64 srcMsgID,
                                       quint64 destMsgID) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool ok = op.read(
        kQueryChatMsgsRange,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":srcMsgID"), srcMsgID);
            q.bindValue(QStringLiteral(":destMsgID"), destMsgID);
        },
        [&](auto& q) { out.push_back(ChatMsgRow::read(q)); });
    if (!ok) out.clear();  // a part of a range is not handed over
    return ok;
}

bool DataBaseEngineImpl::queryChatMsgs(const ClusterID& conversation,
                                       std::vector<std::shared_ptr<ChatMsg>>& out, int limit,
                                       quint64 destMsgID) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool ok = op.read(
        kQueryChatMsgsPage,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":limit"), limit);
            q.bindValue(QStringLiteral(":destMsgID"), destMsgID);
        },
        [&](auto& q) { out.push_back(ChatMsgRow::read(q)); });
    if (!ok) out.clear();
    return ok;
}

bool DataBaseEngineImpl::queryLastChatMsg(const ClusterID& conversation, std::shared_ptr<ChatMsg>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return op.readFirst(
        kQueryLastChatMsg,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            ChatMsgRow::bindCommandTypes(q);
        },
        [&](auto& q) { out = ChatMsgRow::read(q); });
}

bool DataBaseEngineImpl::queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                          std::vector<quint64>& storedMsgIDs) {
    if (msgIDs.empty()) return false;
    // Each id is written as the signed 64-bit value that holds its bits, the form in which msgID is
    // stored: as unsigned text an id from 2^63 on would be read as a REAL and never match.
    QString list;
    for (size_t i = 0; i < msgIDs.size(); ++i) {
        if (i > 0) list += QLatin1Char(',');
        list += QString::number(static_cast<qint64>(msgIDs[i]));
    }
    storedMsgIDs.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool ok = op.read(
        kQueryStoredMsgId.arg(list), [&](auto& q) { KivEngine::bindClusterID(q, conversation); },
        [&](auto& q) { storedMsgIDs.push_back(q.value(QStringLiteral("msgID")).toULongLong()); });
    if (!ok) storedMsgIDs.clear();
    return ok;
}
