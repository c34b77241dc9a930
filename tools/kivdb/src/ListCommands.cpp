// The listing commands, sessions and history, and the tables and JSON of conversations and
// messages that the demo prints too. Everything here goes through the engine interface.
#include <QDateTime>
#include <algorithm>

#include "Commands.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "Output.h"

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

void printMessageTable(const std::vector<std::shared_ptr<ChatMsg>>& messages, int width, bool withHeader) {
    TextTable table;
    table.addColumn(QStringLiteral("position"), TextTable::Right, 8);
    table.addColumn(QStringLiteral("local"), TextTable::Right, 7);
    table.addColumn(QStringLiteral("time"), TextTable::Left, 16);
    table.addColumn(QStringLiteral("from"), TextTable::Left, 8);
    table.addColumn(QStringLiteral("type"), TextTable::Left, 5);
    table.addColumn(QStringLiteral("state"), TextTable::Left, 9);
    table.addColumn(QStringLiteral("text"));
    for (const auto& message : messages) {
        QString text = message->content();
        if (message->isUndone()) text = QStringLiteral("(undone) ") + text;
        if (message->isDeleted()) text = QStringLiteral("(deleted) ") + text;
        if (message->isMentionMe()) text = QStringLiteral("@ ") + text;
        const QString from =
            message->strTalker().isEmpty() ? QString::number(message->talkerUID()) : message->strTalker();
        table.addRow({QString::number(message->msgID()), QString::number(message->localID()),
                      formatTime(message->time()), from, messageTypeName(message->type()),
                      stateMark(message->sentStatus()), text});
    }
    table.print(width, withHeader);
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

QByteArray messageJson(const ChatMsg& m) {
    QVector<QByteArray> mentions;
    for (quint64 uid : m.mentions()) mentions.append(QByteArray::number(uid));
    JsonObject o;
    o.add("localID", m.localID())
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

namespace {

// Where the page below `before` starts. The engine's page by count decides what a page of `limit`
// messages is; the tool takes from it only the oldest server position it holds (else its oldest
// position) and then reads the whole range from there with the range overload, which returns
// every message at those positions. So an unsent message that shares a position with a server
// message is never cut off between two pages, whichever way the page by count breaks ties.
bool pageStart(KivEngine::DataBaseEngine* engine, const ClusterID& conversation, int limit, quint64 before,
               bool& empty, quint64& start, bool& hasOlder) {
    std::vector<std::shared_ptr<ChatMsg>> probe;
    if (!engine->queryChatMsgs(conversation, probe, limit, before)) return false;
    empty = probe.empty();
    if (empty) return true;
    bool haveServer = false;
    quint64 oldestAny = probe.front()->msgID();
    for (const auto& m : probe) {
        oldestAny = std::min(oldestAny, m->msgID());
        if (m->sentStatus() == ChatMsg::Success && (!haveServer || m->msgID() < start)) {
            start = m->msgID();
            haveServer = true;
        }
    }
    if (!haveServer) start = oldestAny;
    // Unsent messages below the start belong to the next older page; a short page had no more.
    hasOlder = oldestAny < start || probe.size() >= static_cast<size_t>(limit);
    return true;
}

}  // namespace

bool readHistoryPage(KivEngine::DataBaseEngine* engine, const ClusterID& conversation, int limit,
                     quint64 before, std::vector<std::shared_ptr<ChatMsg>>& page, quint64& nextBefore) {
    page.clear();
    nextBefore = 0;
    bool empty = true;
    bool hasOlder = false;
    quint64 start = 0;
    if (!pageStart(engine, conversation, limit, before, empty, start, hasOlder)) return false;
    if (empty) return true;
    if (!engine->queryChatMsgs(conversation, page, start, before - 1)) return false;
    if (hasOlder && start > 0) nextBefore = start;
    return true;
}

namespace {

// The engine is started; a store it cannot read (wrong passphrase, not a store) fails its first
// read, and that is reported as a store that cannot be opened.
int checkReadable(const EngineSession& engine, const Context& context) {
    quint64 snapTime = 0;
    if (engine->querySnapTime(snapTime)) return ExitOk;
    printError(QStringLiteral("cannot read %1 (wrong passphrase, or not a store); the engine logged:")
                   .arg(context.storePath()));
    reportEngineLog();
    return ExitCannotOpen;
}

}  // namespace

int runSessions(Context& context) {
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    EngineSession engine(context);
    if (const int status = checkReadable(engine, context)) return status;
    std::vector<std::shared_ptr<Session>> sessions;
    if (!engine->querySession(sessions, context.args.has(QStringLiteral("all"))))
        return operationFailed(QStringLiteral("querySession"));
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

namespace {

bool conversationType(EngineSession& engine, quint64 id, ClusterType& type) {
    std::vector<std::shared_ptr<Session>> sessions;
    type = KivEngine::ClusterType_Single;
    if (!engine->querySession(sessions, true)) {
        clearEngineLog();  // only a default is lost
        return false;
    }
    int matches = 0;
    for (const auto& session : sessions) {
        if (session->clusterID().id() != id) continue;
        type = session->clusterID().type();
        ++matches;
    }
    if (matches > 1) type = KivEngine::ClusterType_Single;
    return matches == 1;
}

}  // namespace

int runHistory(Context& context) {
    const Arguments& args = context.args;
    if (args.positional().size() != 1) {
        printError(QStringLiteral("history needs one CLUSTER_ID (kivdb history --help)"));
        return ExitUsage;
    }
    bool ok = false;
    const quint64 clusterId = args.positional().front().toULongLong(&ok);
    if (!ok) {
        printError(QStringLiteral("CLUSTER_ID must be a whole number"));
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
    if (!args.number(QStringLiteral("limit"), kDefaultPageSize, limit, error) ||
        !args.number(QStringLiteral("before"), kNewestPosition, before, error)) {
        printError(error);
        return ExitUsage;
    }
    if (limit < 1 || limit > 100000 || before > kNewestPosition) {
        printError(QStringLiteral("--limit takes 1 to 100000, --before at most %1").arg(kNewestPosition));
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    EngineSession engine(context);
    if (const int status = checkReadable(engine, context)) return status;
    if (!args.has(QStringLiteral("type"))) conversationType(engine, clusterId, type);
    const ClusterID conversation(clusterId, type);
    const int pageSize = static_cast<int>(limit);
    const int width = outputWidth();

    // The pages to print, as (start, before) windows, oldest last. Without --all only one.
    std::vector<std::shared_ptr<ChatMsg>> page;
    quint64 nextBefore = 0;
    if (!args.has(QStringLiteral("all"))) {
        if (!readHistoryPage(engine.engine(), conversation, pageSize, before, page, nextBefore))
            return operationFailed(QStringLiteral("queryChatMsgs"));
        if (context.json) {
            QVector<QByteArray> items;
            for (const auto& message : page) items.append(messageJson(*message));
            JsonObject o;
            o.add("clusterID", clusterId)
                .add("clusterType", static_cast<int>(type))
                .add("type", clusterTypeName(type));
            o.addRaw("messages", jsonArray(items));
            if (nextBefore)
                o.add("nextBefore", nextBefore);
            else
                o.addNull("nextBefore");
            printLine(QString::fromUtf8(o.text()));
            return ExitOk;
        }
        printLine(QStringLiteral("conversation %1 (%2)").arg(clusterId).arg(clusterTypeName(type)));
        if (page.empty()) {
            printLine(QStringLiteral("no messages below position %1").arg(before));
            return ExitOk;
        }
        printMessageTable(page, width);
        if (nextBefore) printLine(QStringLiteral("older: --before %1").arg(nextBefore));
        return ExitOk;
    }

    // --all: walk back to find where each page starts, then print the pages oldest first, each
    // read whole when it is printed, so memory holds one page at a time.
    std::vector<quint64> starts;
    for (quint64 cursor = before;;) {
        bool empty = true;
        bool hasOlder = false;
        quint64 start = 0;
        if (!pageStart(engine.engine(), conversation, pageSize, cursor, empty, start, hasOlder))
            return operationFailed(QStringLiteral("queryChatMsgs"));
        if (empty) break;
        starts.push_back(start);
        if (!hasOlder || start == 0) break;
        cursor = start;
    }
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
    bool first = true;
    for (size_t i = starts.size(); i-- > 0;) {
        const quint64 end = i == 0 ? before - 1 : starts[i - 1] - 1;
        if (!engine->queryChatMsgs(conversation, page, starts[i], end)) {
            if (context.json) std::fputs("]}\n", stdout);
            return operationFailed(QStringLiteral("queryChatMsgs"));
        }
        if (context.json) {
            for (const auto& message : page) {
                if (!first) std::fputc(',', stdout);
                std::fputs(messageJson(*message).constData(), stdout);
                first = false;
            }
        } else if (!page.empty()) {
            printMessageTable(page, width, first);
            first = false;
        }
    }
    if (context.json)
        std::fputs("],\"nextBefore\":null}\n", stdout);
    else if (starts.empty())
        printLine(QStringLiteral("no messages"));
    return ExitOk;
}

}  // namespace Kivdb
