// The text tables and JSON of conversations and messages, and the names of their values, for the
// listing commands and the demo.
#include "RecordFormat.h"

#include <QDateTime>
#include <algorithm>

#include "Output.h"

namespace Kivdb {

using KivEngine::ChatMsg;
using KivEngine::ClusterType;
using KivEngine::Session;

namespace {

// Read in both directions, by clusterTypeName and parseClusterType, so a name added here is
// printed and accepted alike. A type without an entry is shown and parsed as its number.
const struct {
    ClusterType type;
    const char* name;
} kClusterTypes[] = {
    {KivEngine::ClusterType_Unknown, "unknown"}, {KivEngine::ClusterType_Single, "single"},
    {KivEngine::ClusterType_Group, "group"},     {KivEngine::ClusterType_Class, "class"},
    {KivEngine::ClusterType_System, "system"},
};

QString messageTypeName(KivEngine::ChatMsgType type) {
    switch (type) {
        case KivEngine::ChatMsgType_Text:
            return QStringLiteral("text");
        case KivEngine::ChatMsgType_Image:
            return QStringLiteral("image");
        case KivEngine::ChatMsgType_Voice:
            return QStringLiteral("voice");
        case KivEngine::ChatMsgType_Video:
            return QStringLiteral("video");
        case KivEngine::ChatMsgType_File:
            return QStringLiteral("file");
        case KivEngine::ChatMsgType_Notice:
            return QStringLiteral("notice");
        case KivEngine::ChatMsgType_Undo:
            return QStringLiteral("undo");
        case KivEngine::ChatMsgType_Modify:
            return QStringLiteral("modify");
        case KivEngine::ChatMsgType_Hide:
            return QStringLiteral("hide");
        case KivEngine::ChatMsgType_SensitiveCmd:
            return QStringLiteral("command");
        default:
            // A type without a name here keeps its number, so the row still tells which it is.
            return QString::number(static_cast<int>(type));
    }
}

// The mark of a message's state in the text tables: nothing once the server has it.
QString stateMark(ChatMsg::SentStatus status) {
    switch (status) {
        case ChatMsg::Success:
            return QString();
        case ChatMsg::Loading:
            return QStringLiteral("\u2026 pending");
        case ChatMsg::Failed:
            return QStringLiteral("! failed");
        default:
            // An unexpected status stays visible with its number: 7 gives "? status 7".
            return QStringLiteral("? status %1").arg(static_cast<int>(status));
    }
}

}  // namespace

QString clusterTypeName(ClusterType type) {
    for (const auto& entry : kClusterTypes)
        if (entry.type == type) return QLatin1String(entry.name);
    // The number can be given back to parseClusterType: a type of value 9 with no entry prints as
    // "9", which parses to 9 again.
    return QString::number(static_cast<int>(type));
}

// Names are tried first and must match exactly, case included: "group" is found, "Group" is
// neither a name nor a number and fails. On failure type keeps the value the caller gave it.
bool parseClusterType(const QString& text, ClusterType& type) {
    for (const auto& entry : kClusterTypes) {
        if (text == QLatin1String(entry.name)) {
            type = entry.type;
            return true;
        }
    }
    bool ok = false;
    const int number = text.toInt(&ok);
    // Any int is taken, whether or not an enumerator has that value, so callers must cope with
    // types that have no name.
    if (ok) type = static_cast<ClusterType>(number);
    return ok;
}

// Unlike stateMark, this gives a sent message a word too, since the JSON field built from it
// should not be empty for the usual case.
QString sentStatusName(ChatMsg::SentStatus status) {
    switch (status) {
        case ChatMsg::Loading:
            return QStringLiteral("pending");
        case ChatMsg::Success:
            return QStringLiteral("sent");
        case ChatMsg::Failed:
            return QStringLiteral("failed");
        default:
            return QString::number(static_cast<int>(status));
    }
}

QString formatTime(qint64 secondsSinceEpoch) {
    // Zero and negative times count as no time, so they show a dash rather than a date around
    // 1970.
    if (secondsSinceEpoch <= 0) return QStringLiteral("-");
    // Shown in the machine's local time zone with the seconds dropped: 1700000000 is "2023-11-14
    // 22:13" where local time is UTC.
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

void sortSessions(std::vector<std::shared_ptr<Session>>& sessions) {
    // Stable, so conversations with the same last message time keep the order they came in and the
    // listing does not shuffle them.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b) {
                         // The comparison must stay strict: with >= two equal times would each
                         // come before the other, which the sort does not allow.
                         return a->msgTime() > b->msgTime();
                     });
}

void printSessionTable(const std::vector<std::shared_ptr<Session>>& sessions, int width, quint64 myUid) {
    TextTable table;
    table.addColumn(QStringLiteral("conversation"), TextTable::Right);
    table.addColumn(QStringLiteral("type"));
    table.addColumn(QStringLiteral("last message"));
    table.addColumn(QStringLiteral("unread"), TextTable::Right);
    table.addColumn(QStringLiteral("flags"));
    table.addColumn(QStringLiteral("text"));
    for (const auto& session : sessions) {
        QStringList flags;
        if (session->isMentionMe()) flags << QStringLiteral("@");
        if (!session->isVisible()) flags << QStringLiteral("hidden");
        if (session->msgIsUndone()) flags << QStringLiteral("undone");
        // Success is tested first because its mark is an empty string, which would still become an
        // entry and leave a stray space when the flags are joined.
        if (session->msgSentStatus() != ChatMsg::Success) flags << stateMark(session->msgSentStatus());
        // updateSessionLastMsg changes the talker's id but not the stored name, so the user's own
        // last message is told by the id.
        const QString talker = session->talkerUID() == myUid ? QStringLiteral("Me") : session->strTalker();
        // Without a talker the text stands alone, with no leading colon; otherwise it reads like
        // "Me: hello".
        const QString text =
            talker.isEmpty() ? session->msgContent() : talker + QStringLiteral(": ") + session->msgContent();
        // The cells follow the order of the addColumn calls above; a column added or moved there
        // has to change here too.
        table.addRow({QString::number(session->clusterID().id()),
                      clusterTypeName(session->clusterID().type()), formatTime(session->msgTime()),
                      QString::number(session->unreadCount()), flags.join(QLatin1Char(' ')), text});
    }
    table.print(width);
}

void printMessageTable(const MessageList& messages, int width, bool withHeader) {
    TextTable table;
    // Some of the numbers fit the longest usual value of their column: 10 for "BizChatMsg", 16 for
    // the date and time of formatTime, 9 for the pending mark. Change them together with those
    // texts.
    table.addColumn(QStringLiteral("position"), TextTable::Right, 8);
    table.addColumn(QStringLiteral("local id"), TextTable::Right, 8);
    table.addColumn(QStringLiteral("table"), TextTable::Left, 10);
    table.addColumn(QStringLiteral("time"), TextTable::Left, 16);
    table.addColumn(QStringLiteral("from"), TextTable::Left, 8);
    table.addColumn(QStringLiteral("type"), TextTable::Left, 5);
    table.addColumn(QStringLiteral("state"), TextTable::Left, 9);
    table.addColumn(QStringLiteral("text"));
    for (const StoredMessage& stored : messages) {
        const ChatMsg& message = *stored.message;
        QString text = message.content();
        // Each mark goes in front of what is there, so the last test ends up leftmost: a message
        // with all three reads "@ (deleted) (undone) hello".
        if (message.isUndone()) text = QStringLiteral("(undone) ") + text;
        if (message.isDeleted()) text = QStringLiteral("(deleted) ") + text;
        if (message.isMentionMe()) text = QStringLiteral("@ ") + text;
        // A message stored without a talker's name shows the talker's id, so the column is not
        // left blank.
        const QString from =
            message.strTalker().isEmpty() ? QString::number(message.talkerUID()) : message.strTalker();
        // The position column holds msgID and the local id column localID. The local id identifies
        // a row only together with the table name beside it.
        table.addRow({QString::number(message.msgID()), QString::number(message.localID()), tableName(stored),
                      formatTime(message.time()), from, messageTypeName(message.type()),
                      stateMark(message.sentStatus()), text});
    }
    table.print(width, withHeader);
}

void printMessageTable(const std::vector<std::shared_ptr<ChatMsg>>& messages, int width, bool withHeader) {
    printMessageTable(asStored(messages), width, withHeader);
}

MessageList asStored(const std::vector<std::shared_ptr<ChatMsg>>& messages) {
    // Pending and failed messages alike are marked as belonging to the pending table, as is any
    // status other than Success.
    MessageList list;
    // The engine's rule: only a message the server has accepted is in ChatMsg.
    for (const auto& m : messages) list.push_back({m, m->sentStatus() != ChatMsg::Success});
    return list;
}

// Names the table from the flag alone, not from the message's state, so rows read from a store
// must carry the flag of the table they came from.
QString tableName(const StoredMessage& message) {
    return message.pendingTable ? QStringLiteral("BizChatMsg") : QStringLiteral("ChatMsg");
}

// Here "type" is the name of the conversation's type and "clusterType" its number. In messageJson
// "type" is the number of the message's own type, so the two objects cannot be read by the same
// rule. Times stay in seconds since the epoch, without the dash that the tables use for zero.
QByteArray sessionJson(const Session& s) {
    JsonObject o;
    o.add("clusterID", s.clusterID().id())
        .add("clusterType", static_cast<int>(s.clusterID().type()))
        .add("type", clusterTypeName(s.clusterID().type()))
        .add("talkerUID", s.talkerUID())
        .add("strTalker", s.strTalker())
        .add("msgLocalID", s.msgLocalID())
        .add("msgID", s.msgID())
        .add("msgType", static_cast<int>(s.msgType()))
        .add("msgSentStatus", static_cast<int>(s.msgSentStatus()))
        .add("msgTime", s.msgTime())
        .add("msgContent", s.msgContent())
        .add("msgExtra", s.msgExtra())
        .add("msgIsUndone", s.msgIsUndone())
        .add("unreadCount", s.unreadCount())
        .add("isMentionMe", s.isMentionMe())
        .add("isVisible", s.isVisible())
        .add("topMsgID", s.topMsgID())
        .add("svrIndex", s.svrIndex())
        .add("lastMsgID", s.lastMsgID());
    return o.text();
}

QByteArray messageJson(const StoredMessage& stored) {
    const ChatMsg& m = *stored.message;
    // The ids become bare decimal digits, so the array holds JSON numbers, not strings. They are
    // 64-bit, and a reader that keeps numbers as doubles loses exactness above 2^53.
    QVector<QByteArray> mentions;
    for (quint64 uid : m.mentions()) mentions.append(QByteArray::number(uid));
    JsonObject o;
    // The status goes out twice, as the engine's number in "sentStatus" and as a word in "state".
    // The mentions go through addRaw because jsonArray has already made JSON of them.
    o.add("localID", m.localID())
        .add("table", tableName(stored))
        .add("msgID", m.msgID())
        .add("quoteMsgID", m.quoteMsgID())
        .add("clusterID", m.clusterID().id())
        .add("clusterType", static_cast<int>(m.clusterID().type()))
        .add("talkerUID", m.talkerUID())
        .add("strTalker", m.strTalker())
        .add("type", static_cast<int>(m.type()))
        .add("time", m.time())
        .add("content", m.content())
        .add("extra", m.extra())
        .add("translated", m.translated())
        .add("isMentionMe", m.isMentionMe())
        .add("isUndone", m.isUndone())
        .add("isDeleted", m.isDeleted())
        .add("sentStatus", static_cast<int>(m.sentStatus()))
        .add("state", sentStatusName(m.sentStatus()))
        .addRaw("mentions", jsonArray(mentions));
    return o.text();
}

}  // namespace Kivdb
