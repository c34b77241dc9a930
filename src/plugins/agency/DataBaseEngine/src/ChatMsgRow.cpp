/*
 * Maps a chat message to and from a database row, for ChatMsg and BizChatMsg alike. To write, a
 * caller prepares the statement insertSql gives it and then calls bind to fill in the values; to
 * read, it calls read with a query that stands on a row and gets a new ChatMsg. Both insert
 * statements list the same values in the same order, so one bind serves both tables. The column
 * positions that read needs are cached per thread, so no lock guards them.
 */
#include "ChatMsgRow.h"

#include <QDataStream>

namespace KivEngine {
namespace ChatMsgRow {

namespace {
// The values go in by position, with no column list, so their order must be that of the table's
// columns. NULL stands in the localID place, leaving the database to assign the id, which
// insertChatMsgs then reads back. OR REPLACE deletes a row that conflicts on a unique key and
// inserts the new one in its place.
const QString kInsertChatMsg = QStringLiteral(
    "INSERT OR REPLACE INTO ChatMsg VALUES(NULL, :msgID, :replyMsgID, :clusterID,:clusterType, :talkerUID, "
    ":strTalker, :type, :time, :mentions, :isAtMe, :content,:pushContent, :isUndone, :isDeleted, :sentStatus, "
    ":translated, :extra)");
const QString kInsertBizChatMsg = QStringLiteral(
    "INSERT OR REPLACE INTO BizChatMsg VALUES(NULL, :msgID, :replyMsgID, :clusterID,:clusterType, :talkerUID, "
    ":strTalker, :type, :time, :mentions, :isAtMe, :content,:pushContent, :isUndone, :isDeleted, :sentStatus, "
    ":translated, :extra)");

// Column names.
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

// The reference is to a constant that lives as long as the program, so a caller may keep it.
const QString& insertSql(bool intoChatMsg) { return intoChatMsg ? kInsertChatMsg : kInsertBizChatMsg; }

// Reads the message as it is now, so any change to it, such as the msgID an unsent message is
// given, must be made before this call. The statement must already be prepared.
void bind(KivSQLite::KivSqlQuery& q, const ChatMsg& msg) {
    QByteArray mentions;
    {
        // The stream sets no version, and neither does the one in read, so both use Qt's default;
        // setting it on one side only could make stored mentions unreadable. The inner scope ends
        // the stream before the array is bound.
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

namespace {

// The positions of the 18 columns in the statement being read, looked up by name once per
// statement (and again when its columns change), not once per row.
enum Column {
    // The order must match the names array in positionsIn, which is indexed by these values.
    // kColumns stays last, so that it equals the number of columns, 18.
    iLocalID, iMsgID, iReplyMsgID, iClusterID, iClusterType, iTalkerUID, iStrTalker, iType, iTime, iMentions,
    iIsAtMe, iContent, iPushContent, iIsUndone, iIsDeleted, iSentStatus, iTranslated, iExtra, kColumns
};

// layout tells which column layout the positions in of belong to; 0 means that none have been
// looked up yet.
struct Positions {
    quint64 layout = 0;
    int of[kColumns] = {};
};

// The result refers to this thread's single cache entry, so the next call on the same thread with
// another statement overwrites it. Use it for the current row and don't keep it.
const Positions& positionsIn(const KivSQLite::KivSqlQuery& q) {
    thread_local Positions positions;
    const quint64 layout = q.columnLayout();
    // One layout is remembered. With 100 rows of layout 7 the names are looked up on the first row
    // only; a row of layout 9 looks them up again, and so does a return to 7. A query reporting
    // layout 0 is never served from the cache.
    if (layout == 0 || layout != positions.layout) {
        // clusterType before clusterID, as the mapping reads them.
        const QString* names[kColumns] = {&cLocalID,   &cMsgID,       &cReplyMsgID, &cClusterID, &cClusterType,
                                          &cTalkerUID, &cStrTalker,   &cType,       &cTime,      &cMentions,
                                          &cIsAtMe,    &cContent,     &cPushContent, &cIsUndone, &cIsDeleted,
                                          &cSentStatus, &cTranslated, &cExtra};
        for (int c = 0; c < kColumns; ++c) positions.of[c] = q.columnIndex(*names[c]);
        positions.layout = layout;
    }
    return positions;
}

}  // namespace

// Reads the current row without moving the query; stepping to a row is the caller's part.
std::shared_ptr<ChatMsg> read(const KivSQLite::KivSqlQuery& q) {
    // Each column converted as value(name).toX() would, without a QVariant per column.
    const int* at = positionsIn(q).of;
    auto msg = std::make_shared<ChatMsg>();
    // The cast from signed to unsigned keeps all 64 bits, so a stored -1 would come back as
    // 18446744073709551615. clusterID and talkerUID are read the same way.
    msg->setLocalID(static_cast<quint64>(q.longLongValue(at[iLocalID])));
    msg->setMsgID(q.uLongLongValue(at[iMsgID]));
    msg->setQuoteMsgID(q.uLongLongValue(at[iReplyMsgID]));
    const auto type = static_cast<ClusterType>(q.intValue(at[iClusterType]));
    msg->setClusterID(ClusterID(static_cast<quint64>(q.longLongValue(at[iClusterID])), type));
    msg->setTalkerUID(static_cast<quint64>(q.longLongValue(at[iTalkerUID])));
    msg->setStrTalker(q.stringValue(at[iStrTalker]));
    msg->setType(static_cast<ChatMsgType>(q.intValue(at[iType])));
    msg->setTime(static_cast<int>(q.uIntValue(at[iTime])));
    {
        // Read at once, so the bytes need not be copied out of the row.
        const QByteArray mentions = q.byteArrayView(at[iMentions]);
        // Must take the fields in the order serializeMentions wrote them in bind, as the bytes
        // carry no names.
        QDataStream stream(mentions);
        msg->deserializeMentions(stream);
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
