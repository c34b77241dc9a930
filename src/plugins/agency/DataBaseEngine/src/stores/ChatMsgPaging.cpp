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
//
// biz_clusterId_index holds msgID after the conversation on a store made by this build, and on an
// older store whose BizChatMsg was small enough at start to rebuild the index then
// (prepareUnsentIndex): the unsent parts then walk only the positions they ask for. On an older
// store with more unsent messages than that, the index stays the conversation alone and every page
// reads all of the conversation's unsent messages, as it always did there.
#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {

// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kQueryChatMsgsPage = QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgsPage);
const QString kQueryChatMsgsRange = QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgsRange);
const QString kQueryLastChatMsg = QString::fromLatin1(KivEngine::StoreSql::kQueryLastChatMsg);
const QString kQueryChatMsgsPageByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgsPageByPosition);
const QString kQueryChatMsgsRangeByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgsRangeByPosition);
const QString kQueryLastChatMsgByPosition =
    QString::fromLatin1(KivEngine::StoreSql::kQueryLastChatMsgByPosition);
const QString kQueryStoredMsgId = QString::fromLatin1(KivEngine::StoreSql::kQueryStoredMsgId);

}  // namespace

bool DataBaseEngineImpl::queryChatMsgs(const ClusterID& conversation,
                                       std::vector<std::shared_ptr<ChatMsg>>& out, quint64 srcMsgID,
                                       quint64 destMsgID) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool ok = op.read(
        m_unsentByPosition ? kQueryChatMsgsRangeByPosition : kQueryChatMsgsRange,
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
        m_unsentByPosition ? kQueryChatMsgsPageByPosition : kQueryChatMsgsPage,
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
        m_unsentByPosition ? kQueryLastChatMsgByPosition : kQueryLastChatMsg,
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

namespace {

// Unsent messages are few; past this many, rebuilding the index would hold the writers at start for
// longer than a start may take, and the store keeps the index it has.
constexpr int kWidenUnsentIndexAtMost = 20000;

QStringList unsentIndexColumns(KivEngine::StoreOperation& op, bool& read) {
    QStringList columns;
    read = op.read(
        QStringLiteral("PRAGMA index_info(biz_clusterId_index)"), [](auto&) {},
        [&](auto& q) { columns << q.value(QStringLiteral("name")).toString(); });
    return columns;
}

}  // namespace

void DataBaseEngineImpl::prepareUnsentIndex(Connection connection) {
    const QStringList narrow = {QStringLiteral("clusterID"), QStringLiteral("clusterType")};
    const QStringList wide = narrow + QStringList{QStringLiteral("msgID")};
    StoreOperation op(connection, KIV_CALL_SITE);
    bool read = false;
    QStringList columns = unsentIndexColumns(op, read);
    if (read && columns == narrow) {
        // A store of an older build: widened in place under the same name, which that build's
        // statements name too and read as before.
        int rows = kWidenUnsentIndexAtMost + 1;
        const bool counted = op.readFirst(
            QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM BizChatMsg LIMIT %1)")
                .arg(kWidenUnsentIndexAtMost + 1),
            [](auto&) {}, [&](auto& q) { rows = q.value(0).toInt(); });
        if (counted && rows <= kWidenUnsentIndexAtMost &&
            op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
                return op.run(QStringLiteral("DROP INDEX biz_clusterId_index")) &&
                       op.run(QString::fromLatin1(KivEngine::StoreSql::kCreateWideUnsentIndex));
            }))
            columns = unsentIndexColumns(op, read);
    }
    m_unsentByPosition = read && columns == wide;
}
