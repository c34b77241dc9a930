// The listing commands, sessions and history, and the tables and JSON of conversations and
// messages that the demo prints too. sessions and history read the file through the tool's own
// read-only connection (StoreRows); the demo's page goes through the engine interface.
#include <QDateTime>
#include <algorithm>
#include <limits>

#include "Commands.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "StoreRows.h"

namespace Kivdb {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;
using KivEngine::ClusterType;
using KivEngine::Session;

namespace {

constexpr int kDefaultPageSize = 20;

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
            return QStringLiteral("? status %1").arg(static_cast<int>(status));
    }
}

}  // namespace

QString clusterTypeName(ClusterType type) {
    for (const auto& entry : kClusterTypes)
        if (entry.type == type) return QLatin1String(entry.name);
    return QString::number(static_cast<int>(type));
}

bool parseClusterType(const QString& text, ClusterType& type) {
    for (const auto& entry : kClusterTypes) {
        if (text == QLatin1String(entry.name)) {
            type = entry.type;
            return true;
        }
    }
    bool ok = false;
    const int number = text.toInt(&ok);
    if (ok) type = static_cast<ClusterType>(number);
    return ok;
}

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
    if (secondsSinceEpoch <= 0) return QStringLiteral("-");
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

void sortSessions(std::vector<std::shared_ptr<Session>>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b) {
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
        if (session->msgSentStatus() != ChatMsg::Success) flags << stateMark(session->msgSentStatus());
        // updateSessionLastMsg changes the talker's id but not the stored name, so the user's own
        // last message is told by the id.
        const QString talker = session->talkerUID() == myUid ? QStringLiteral("Me") : session->strTalker();
        const QString text =
            talker.isEmpty() ? session->msgContent() : talker + QStringLiteral(": ") + session->msgContent();
        table.addRow({QString::number(session->clusterID().id()),
                      clusterTypeName(session->clusterID().type()), formatTime(session->msgTime()),
                      QString::number(session->unreadCount()), flags.join(QLatin1Char(' ')), text});
    }
    table.print(width);
}

void printMessageTable(const MessageList& messages, int width, bool withHeader) {
    TextTable table;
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
        if (message.isUndone()) text = QStringLiteral("(undone) ") + text;
        if (message.isDeleted()) text = QStringLiteral("(deleted) ") + text;
        if (message.isMentionMe()) text = QStringLiteral("@ ") + text;
        const QString from =
            message.strTalker().isEmpty() ? QString::number(message.talkerUID()) : message.strTalker();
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
    MessageList list;
    // The engine's rule: only a message the server has accepted is in ChatMsg.
    for (const auto& m : messages) list.push_back({m, m->sentStatus() != ChatMsg::Success});
    return list;
}

QString tableName(const StoredMessage& message) {
    return message.pendingTable ? QStringLiteral("BizChatMsg") : QStringLiteral("ChatMsg");
}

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
    QVector<QByteArray> mentions;
    for (quint64 uid : m.mentions()) mentions.append(QByteArray::number(uid));
    JsonObject o;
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

bool readHistoryPage(KivEngine::DataBaseEngine* engine, const ClusterID& conversation, int limit,
                     quint64 before, std::vector<std::shared_ptr<ChatMsg>>& page, quint64& nextBefore) {
    // Where the page below `before` starts. The engine's page by count decides what a page of
    // `limit` messages is; from it only its oldest server position counts (else its oldest
    // position), and the whole range from there is read with the range overload, which returns
    // every message at those positions. So an unsent message that shares a position with a server
    // message is never cut off between two pages, whichever way the page by count breaks ties.
    page.clear();
    nextBefore = 0;
    std::vector<std::shared_ptr<ChatMsg>> probe;
    if (!engine->queryChatMsgs(conversation, probe, limit, before)) return false;
    if (probe.empty()) return true;
    bool haveServer = false;
    quint64 start = 0;
    quint64 oldestAny = probe.front()->msgID();
    for (const auto& m : probe) {
        oldestAny = std::min(oldestAny, m->msgID());
        if (m->sentStatus() == ChatMsg::Success && (!haveServer || m->msgID() < start)) {
            start = m->msgID();
            haveServer = true;
        }
    }
    if (!haveServer) start = oldestAny;
    const bool hasOlder = oldestAny < start || probe.size() >= static_cast<size_t>(limit);
    if (!engine->queryChatMsgs(conversation, page, start, before - 1)) return false;
    if (hasOlder && start > 0) nextBefore = start;
    return true;
}

int runSessions(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    int status = ExitOk;
    const std::unique_ptr<StoreFile> store = openForReading(context, status);
    if (!store) return status;
    std::vector<std::shared_ptr<Session>> sessions;
    QString error;
    if (!readSessions(*store, context.args.has(QStringLiteral("all")), sessions, error)) {
        printError(QStringLiteral("reading the conversation list (table Session) failed: %1").arg(error));
        return ExitFailed;
    }
    sortSessions(sessions);
    if (context.json) {
        QVector<QByteArray> items;
        for (const auto& session : sessions) items.append(sessionJson(*session));
        printLine(QString::fromUtf8(jsonArray(items)));
        return ExitOk;
    }
    if (sessions.empty()) {
        printLine(QStringLiteral("no conversations in %1").arg(context.storePath()));
        return ExitOk;
    }
    printSessionTable(sessions, outputWidth(), context.uid);
    return ExitOk;
}

int runHistory(Context& context) {
    const Arguments& args = context.args;
    bool ok = false;
    const quint64 clusterId = args.positional().front().toULongLong(&ok);
    if (!ok) {
        printError(QStringLiteral("CLUSTER_ID takes a whole number from 0 to %1")
                       .arg(std::numeric_limits<quint64>::max()));
        return ExitUsage;
    }
    ClusterType type = KivEngine::ClusterType_Single;
    if (args.has(QStringLiteral("type")) && !parseClusterType(args.value(QStringLiteral("type")), type)) {
        printError(QStringLiteral("--type takes single, group, class, system, unknown or a number"));
        return ExitUsage;
    }
    quint64 limit = kDefaultPageSize;
    quint64 before = kNewestPosition;
    QString error;
    if (!args.number(QStringLiteral("limit"), kDefaultPageSize, 1, 100000, limit, error) ||
        !args.number(QStringLiteral("before"), kNewestPosition, 1, kNewestPosition, before, error)) {
        printError(error);
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    int status = ExitOk;
    const std::unique_ptr<StoreFile> store = openForReading(context, status);
    if (!store) return status;
    if (!args.has(QStringLiteral("type"))) conversationTypeOf(*store, clusterId, type);
    const ClusterID conversation(clusterId, type);
    const int pageSize = static_cast<int>(limit);
    const int width = outputWidth();
    auto readFailed = [&](const QString& what) {
        printError(
            QStringLiteral("reading the history (tables ChatMsg and BizChatMsg) failed: %1").arg(what));
        return ExitFailed;
    };

    // The pages to print, found by walking back from `before`: each start is the --before of the
    // next older page. Without --all only the first.
    std::vector<quint64> starts;
    bool hasOlder = false;
    for (quint64 cursor = before;;) {
        bool empty = true;
        quint64 start = 0;
        if (!historyPageStart(*store, conversation, pageSize, cursor, empty, start, hasOlder, error))
            return readFailed(error);
        if (empty) break;
        starts.push_back(start);
        if (!args.has(QStringLiteral("all")) || !hasOlder || start == 0) break;
        cursor = start;
    }
    const quint64 nextBefore =
        !args.has(QStringLiteral("all")) && hasOlder && !starts.empty() ? starts.front() : 0;

    if (context.json)
        std::fputs(QStringLiteral("{\"clusterID\":%1,\"clusterType\":%2,\"type\":%3,\"messages\":[")
                       .arg(clusterId)
                       .arg(static_cast<int>(type))
                       .arg(QString::fromUtf8(jsonString(clusterTypeName(type))))
                       .toUtf8()
                       .constData(),
                   stdout);
    else
        printLine(QStringLiteral("conversation %1 (%2)").arg(clusterId).arg(clusterTypeName(type)));
    // Oldest page first, each read whole when it is printed, so memory holds one page at a time.
    bool first = true;
    MessageList page;
    for (size_t i = starts.size(); i-- > 0;) {
        const quint64 end = i == 0 ? before - 1 : starts[i - 1] - 1;
        if (!readHistoryRange(*store, conversation, starts[i], end, page, error)) {
            if (context.json) std::fputs("]}\n", stdout);
            return readFailed(error);
        }
        if (context.json) {
            for (const StoredMessage& message : page) {
                if (!first) std::fputc(',', stdout);
                std::fputs(messageJson(message).constData(), stdout);
                first = false;
            }
        } else if (!page.empty()) {
            printMessageTable(page, width, first);
            first = false;
        }
    }
    if (context.json) {
        std::fputs(nextBefore ? QStringLiteral("],\"nextBefore\":%1}\n").arg(nextBefore).toUtf8().constData()
                              : "],\"nextBefore\":null}\n",
                   stdout);
        markOutputWritten();
    } else if (starts.empty()) {
        printLine(args.has(QStringLiteral("all"))
                      ? QStringLiteral("no messages")
                      : QStringLiteral("no messages below position %1").arg(before));
    } else if (nextBefore) {
        printLine(QStringLiteral("older: --before %1").arg(nextBefore));
    }
    return ExitOk;
}

}  // namespace Kivdb
