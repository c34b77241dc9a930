// The message row mapping; how and why it reads by position: ChatMsgRow.h.
#include "ChatMsgRow.h"

#include <QDataStream>
#include <QIODevice>

#include "ColumnPositions.h"
#include "StoreSql.h"
#include "connection/StoreOperation.h"

namespace KivEngine {
namespace ChatMsgRow {

namespace {
// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kInsertChatMsg = QString::fromLatin1(KivEngine::StoreSql::kInsertChatMsg);
const QString kInsertBizChatMsg = QString::fromLatin1(KivEngine::StoreSql::kInsertBizChatMsg);
}  // namespace

// Both statements take the same named parameters from bind(), so one message can go into either
// table. The returned reference is to a constant of this file and stays good until the program
// ends.
const QString& insertSql(bool intoChatMsg) {
    return intoChatMsg ? kInsertChatMsg : kInsertBizChatMsg;
}

// Parameters are bound by name, so their order here is free, but each name has to match the
// placeholder in the insert text. localID and pushContent, which read() takes from a row, are not
// bound here.
void bind(KivSQLite::KivSqlQuery& q, const ChatMsg& msg) {
    QByteArray mentions;
    {
        QDataStream stream(&mentions, QIODevice::WriteOnly);
        // A fixed stream version keeps the stored bytes in one format. Without it QDataStream
        // would use the default of the Qt in use, and a later Qt could lay out the same mentions
        // differently.
        stream.setVersion(KivEngine::kStoreStreamVersion);
        msg.serializeMentions(stream);
    }
    q.bindValue(QStringLiteral(":msgID"), msg.msgID());
    q.bindValue(QStringLiteral(":replyMsgID"), msg.quoteMsgID());
    // Fills two placeholders, :clusterID and :clusterType; readClusterID in read() joins the two
    // columns again.
    bindClusterID(q, msg.clusterID());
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

// For statements that tell command messages from others, such as those of calcValidMsgCount and
// queryLastChatMsg. A further command type needs its placeholder in those texts as well as a line
// here.
void bindCommandTypes(KivSQLite::KivSqlQuery& q) {
    q.bindValue(QStringLiteral(":Undo"), static_cast<int>(ChatMsgType_Undo));
    q.bindValue(QStringLiteral(":Modify"), static_cast<int>(ChatMsgType_Modify));
    q.bindValue(QStringLiteral(":Hide"), static_cast<int>(ChatMsgType_Hide));
    q.bindValue(QStringLiteral(":SensitiveCmd"), static_cast<int>(ChatMsgType_SensitiveCmd));
}

namespace {

// The 18 columns of a whole row, in the table's order; the names in the order of the enum.
// clang-format off
enum Column {
    // The enum counts from 0, so iContent is 11, the place of "content" in kColumnNames, and
    // kColumns comes out as 18. A column added to one list but not at the same place in the other
    // shifts every later field.
    iLocalID, iMsgID, iReplyMsgID, iClusterID, iClusterType, iTalkerUID, iStrTalker, iType, iTime,
    iMentions, iIsAtMe, iContent, iPushContent, iIsUndone, iIsDeleted, iSentStatus, iTranslated, iExtra,
    kColumns
};
// clang-format on
const char kColumnNames[] =
    "localID msgID replyMsgID clusterID clusterType talkerUID strTalker type time mentions "
    "isAtMe content pushContent isUndone isDeleted sentStatus translated extra";

}  // namespace

std::shared_ptr<ChatMsg> read(const KivSQLite::KivSqlQuery& q) {
    // Each column converted as value(name).toX() would, without a QVariant per column.
    thread_local ColumnPositions<kColumns> positions;
    // The positions are per thread because lookups run on the calling thread without the engine
    // lock.
    const int* at = positions.in(q, kColumnNames);
    auto msg = std::make_shared<ChatMsg>();
    // SQLite integers are signed; the cast keeps the 64 bits, so a stored -1 becomes
    // 18446744073709551615.
    msg->setLocalID(static_cast<quint64>(q.longLongValue(at[iLocalID])));
    msg->setMsgID(q.uLongLongValue(at[iMsgID]));
    msg->setQuoteMsgID(q.uLongLongValue(at[iReplyMsgID]));
    msg->setClusterID(readClusterID(q, at[iClusterID], at[iClusterType]));
    msg->setTalkerUID(static_cast<quint64>(q.longLongValue(at[iTalkerUID])));
    msg->setStrTalker(q.stringValue(at[iStrTalker]));
    // The cast checks nothing: a number that no enumerator has is passed on as it is.
    msg->setType(static_cast<ChatMsgType>(q.intValue(at[iType])));
    msg->setTime(static_cast<int>(q.uIntValue(at[iTime])));
    {
        // Read at once, so the bytes need not be copied out of the row.
        const QByteArray mentions = q.byteArrayView(at[iMentions]);
        msg->deserializeMentions(mentions.constData(), mentions.size());
    }
    msg->setIsMentionMe(q.boolValue(at[iIsAtMe]));
    msg->setContent(q.stringValue(at[iContent]));
    msg->setPushContent(q.stringValue(at[iPushContent]));
    msg->setIsUndone(q.boolValue(at[iIsUndone]));
    msg->setIsDeleted(q.boolValue(at[iIsDeleted]));
    msg->setSentStatus(static_cast<ChatMsg::SentStatus>(q.intValue(at[iSentStatus])));
    msg->setTranslated(q.stringValue(at[iTranslated]));
    msg->setExtra(q.stringValue(at[iExtra]));
    return msg;
}

}  // namespace ChatMsgRow
}  // namespace KivEngine
