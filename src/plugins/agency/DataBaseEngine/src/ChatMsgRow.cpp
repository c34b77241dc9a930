#include "ChatMsgRow.h"

#include <QDataStream>

namespace KivEngine {
namespace ChatMsgRow {

namespace {
const QString kInsertChatMsg = QStringLiteral(
    "INSERT OR REPLACE INTO ChatMsg VALUES(NULL, :msgID, :replyMsgID, :clusterID,:clusterType, :talkerUID, "
    ":strTalker, :type, :time, :mentions, :isAtMe, :content,:pushContent, :isUndone, :isDeleted, :sentStatus, "
    ":translated, :extra)");
const QString kInsertBizChatMsg = QStringLiteral(
    "INSERT OR REPLACE INTO BizChatMsg VALUES(NULL, :msgID, :replyMsgID, :clusterID,:clusterType, :talkerUID, "
    ":strTalker, :type, :time, :mentions, :isAtMe, :content,:pushContent, :isUndone, :isDeleted, :sentStatus, "
    ":translated, :extra)");

// Column names, looked up once.
const QString cLocalID = QStringLiteral("localID");
const QString cMsgID = QStringLiteral("msgID");
const QString cReplyMsgID = QStringLiteral("replyMsgID");
const QString cClusterID = QStringLiteral("clusterID");
const QString cClusterType = QStringLiteral("clusterType");
const QString cTalkerUID = QStringLiteral("talkerUID");
const QString cStrTalker = QStringLiteral("strTalker");
const QString cType = QStringLiteral("type");
const QString cTime = QStringLiteral("time");
const QString cMentions = QStringLiteral("mentions");
const QString cIsAtMe = QStringLiteral("isAtMe");
const QString cContent = QStringLiteral("content");
const QString cPushContent = QStringLiteral("pushContent");
const QString cIsUndone = QStringLiteral("isUndone");
const QString cIsDeleted = QStringLiteral("isDeleted");
const QString cSentStatus = QStringLiteral("sentStatus");
const QString cTranslated = QStringLiteral("translated");
const QString cExtra = QStringLiteral("extra");
}  // namespace

const QString& insertSql(bool intoChatMsg) { return intoChatMsg ? kInsertChatMsg : kInsertBizChatMsg; }

void bind(KivSQLite::KivSqlQuery& q, const ChatMsg& msg) {
    QByteArray mentions;
    {
        QDataStream stream(&mentions, QIODevice::WriteOnly);
        msg.serializeMentions(stream);
    }
    q.bindValue(QStringLiteral(":msgID"), msg.msgID());
    q.bindValue(QStringLiteral(":replyMsgID"), msg.quoteMsgID());
    q.bindValue(QStringLiteral(":clusterID"), msg.clusterID().id());
    q.bindValue(QStringLiteral(":clusterType"), static_cast<int>(msg.clusterID().type()));
    q.bindValue(QStringLiteral(":talkerUID"), msg.talkerUID());
    q.bindValue(QStringLiteral(":strTalker"), msg.strTalker());
    q.bindValue(QStringLiteral(":type"), static_cast<int>(msg.type()));
    q.bindValue(QStringLiteral(":time"), msg.time());
    q.bindValue(QStringLiteral(":mentions"), mentions);
    q.bindValue(QStringLiteral(":isAtMe"), msg.isMentionMe() ? 1 : 0);
    q.bindValue(QStringLiteral(":content"), msg.content());
    q.bindValue(QStringLiteral(":isUndone"), msg.isUndone() ? 1 : 0);
    q.bindValue(QStringLiteral(":isDeleted"), msg.isDeleted() ? 1 : 0);
    q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(msg.sentStatus()));
    q.bindValue(QStringLiteral(":translated"), msg.translated());
    q.bindValue(QStringLiteral(":extra"), msg.extra());
}

std::shared_ptr<ChatMsg> read(const KivSQLite::KivSqlQuery& q) {
    auto msg = std::make_shared<ChatMsg>();
    msg->setLocalID(static_cast<quint64>(q.value(cLocalID).toLongLong()));
    msg->setMsgID(q.value(cMsgID).toULongLong());
    msg->setQuoteMsgID(q.value(cReplyMsgID).toULongLong());
    const auto type = static_cast<ClusterType>(q.value(cClusterType).toInt());
    msg->setClusterID(ClusterID(static_cast<quint64>(q.value(cClusterID).toLongLong()), type));
    msg->setTalkerUID(static_cast<quint64>(q.value(cTalkerUID).toLongLong()));
    msg->setStrTalker(q.value(cStrTalker).toString());
    msg->setType(static_cast<ChatMsgType>(q.value(cType).toInt()));
    msg->setTime(static_cast<int>(q.value(cTime).toUInt()));
    const QByteArray mentions = q.value(cMentions).toByteArray();
    QDataStream stream(mentions);
    msg->deserializeMentions(stream);
    msg->setIsMentionMe(q.value(cIsAtMe).toBool());
    msg->setContent(q.value(cContent).toString());
    msg->setPushContent(q.value(cPushContent).toString());
    msg->setIsUndone(q.value(cIsUndone).toBool());
    msg->setIsDeleted(q.value(cIsDeleted).toBool());
    msg->setSentStatus(static_cast<ChatMsg::SentStatus>(q.value(cSentStatus).toInt()));
    msg->setTranslated(q.value(cTranslated).toString());
    msg->setExtra(q.value(cExtra).toString());
    return msg;
}

}  // namespace ChatMsgRow
}  // namespace KivEngine
