// Chat messages: lookups of one message and of its extra or content text. None of them takes the
// engine lock; each runs on the calling thread's connection and sees the last committed state.
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMessageLogger>

#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "JsonMemberMerge.h"
#include "StoreSql.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {

const QString kQueryChatMsgByLocalID = QStringLiteral("SELECT * FROM ChatMsg WHERE localID=:localID");
const QString kQueryBizChatMsgByLocalID = QStringLiteral("SELECT * FROM BizChatMsg WHERE localID=:localID");
const QString kQueryChatMsgByMsgID = QString::fromLatin1(KivEngine::StoreSql::kQueryChatMsgByMsgID);
const QString kQueryNoticesOfConversation = QStringLiteral(R"(SELECT *
FROM ChatMsg INDEXED by svrid_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND type=:type)");
// The same rows in the same order (msgID) where clusterId_index holds the type: only the notices
// are read from the table, not every message of the conversation.
const QString kQueryNoticesOfConversationByType = QStringLiteral(R"(SELECT *
FROM ChatMsg INDEXED by clusterId_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND type=:type
ORDER BY msgID)");
const QString kQueryExtraByLocalID = QStringLiteral("SELECT extra FROM ChatMsg WHERE localID=:localID");
const QString kQueryContentByLocalID = QStringLiteral("SELECT content FROM ChatMsg WHERE localID=:localID");

const QString kContentIDMember = QStringLiteral("contentID");

// One column of one ChatMsg row, looked up by local id, with the words its info line starts with.
struct TextColumn {
    const QString& sql;
    const QString column;
    const char* logText;
};
const TextColumn kExtraColumn{kQueryExtraByLocalID, QStringLiteral("extra"),
                              "Query Extra By LocalID, Extra:"};
const TextColumn kContentColumn{kQueryContentByLocalID, QStringLiteral("content"),
                                "Query Content By LocalID, Content:"};

auto bindLocalID(quint64 localID) {
    return [localID](KivSQLite::KivSqlQuery& q) { q.bindValue(QStringLiteral(":localID"), localID); };
}

// Hands the first row of the statement to out as a new record; out keeps what it held when there is
// no row or the statement fails.
template <typename Bind>
bool readOneMsg(KivEngine::StoreOperation& op, const QString& sql, Bind&& bind,
                std::shared_ptr<KivEngine::ChatMsg>& out) {
    return op.readFirst(sql, std::forward<Bind>(bind), [&](const auto& q) { out = ChatMsgRow::read(q); });
}

// Whether a notice's extra names the asked content id. Only a JSON object whose "contentID" is a
// number or a text that converts to an unsigned number counts: anything else is not evidence that
// the notice is the one asked for, and handing back an unrelated message would make the host change
// the wrong one.
bool announcesContent(const QString& extra, quint64 contentID) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(extra.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonValue member = document.object().value(kContentIDMember);
    if (!member.isDouble() && !member.isString()) return false;
    bool converted = false;
    // Qt reads a number from 2^63 on as a double; its own text holds all 64 bits.
    quint64 stored =
        member.isDouble() ? KivEngine::jsonMemberText(extra, kContentIDMember).toULongLong(&converted) : 0;
    if (!converted) stored = member.toVariant().toULongLong(&converted);
    return converted && stored == contentID;
}

// The text lookups: the caller's text changes only when the row exists, and the info line (written
// whenever the statement ran) shows the text as it then stands.
bool queryText(KivEngine::StoreOperation& op, const KivEngine::CallSite& site, const TextColumn& column,
               const KivEngine::ClusterID& conversation, quint64 localID, QString& text) {
    const bool ok = op.readFirst(column.sql, bindLocalID(localID),
                                 [&](const auto& q) { text = q.value(column.column).toString(); });
    if (!ok) return false;
    QMessageLogger(site.file, site.line, site.function).info()
        << column.logText << text << " ClusterId:" << conversation.id() << " LocalId:" << localID;
    return true;
}

}  // namespace

bool DataBaseEngineImpl::queryChatMsgByLocalID(const ClusterID&, quint64 localID,
                                               std::shared_ptr<ChatMsg>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readOneMsg(op, kQueryChatMsgByLocalID, bindLocalID(localID), out);
}

bool DataBaseEngineImpl::queryBizChatMsgByLocalID(const ClusterID&, quint64 localID,
                                                  std::shared_ptr<ChatMsg>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readOneMsg(op, kQueryBizChatMsgByLocalID, bindLocalID(localID), out);
}

bool DataBaseEngineImpl::queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID,
                                             std::shared_ptr<ChatMsg>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readOneMsg(
        op, kQueryChatMsgByMsgID,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":msgID"), msgID);
        },
        out);
}

bool DataBaseEngineImpl::queryChatMsgByNoticeContentID(const ClusterID& conversation, quint64 contentID,
                                                       std::shared_ptr<ChatMsg>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    // Rows come in the statement's order; the first notice that names the content id wins. A walk
    // that fails before it finds one has not shown that there is none.
    std::shared_ptr<ChatMsg> found;
    const bool ok = op.read(
        m_validCountCovered ? kQueryNoticesOfConversationByType : kQueryNoticesOfConversation,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":type"), static_cast<int>(KivEngine::ChatMsgType_Notice));
        },
        [&](const auto& q) {
            if (!announcesContent(q.value(QStringLiteral("extra")).toString(), contentID)) return true;
            found = ChatMsgRow::read(q);
            return false;
        });
    if (!ok) return false;
    if (found) out = std::move(found);
    return true;
}

bool DataBaseEngineImpl::queryExtraByLocalID(const ClusterID& conversation, quint64 localID, QString& extra) {
    const CallSite site = KIV_CALL_SITE;
    StoreOperation op = unlockedOperation(site);
    return queryText(op, site, kExtraColumn, conversation, localID, extra);
}

bool DataBaseEngineImpl::queryContentByLocalID(const ClusterID& conversation, quint64 localID,
                                               QString& content) {
    const CallSite site = KIV_CALL_SITE;
    StoreOperation op = unlockedOperation(site);
    return queryText(op, site, kContentColumn, conversation, localID, content);
}
