// The listing commands, sessions and history, and the history page the demo reads. sessions and
// history read the file through the tool's own read-only connection (StoreRows); the demo's page
// goes through the engine interface. Their tables and JSON are written by RecordFormat.
#include <algorithm>
#include <limits>

#include "Commands.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "RecordFormat.h"
#include "StoreRows.h"

namespace Kivdb {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;
using KivEngine::ClusterType;
using KivEngine::Session;

namespace {

constexpr int kDefaultPageSize = 20;

}  // namespace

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
    PageStart pageStart(probe.front()->msgID());
    for (const auto& m : probe) pageStart.add(m->msgID(), m->sentStatus());
    const quint64 start = pageStart.start();
    const bool hasOlder = pageStart.hasOlder(limit);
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
    } else if (starts.empty() && args.has(QStringLiteral("before"))) {
        printLine(QStringLiteral("no messages below position %1").arg(before));
    } else if (starts.empty()) {
        const bool listed =
            store
                ->scalar(QStringLiteral("SELECT count(*)\nFROM Session\nWHERE clusterID=%1 AND "
                                        "clusterType=%2")
                             .arg(clusterId)
                             .arg(static_cast<int>(type)))
                .toLongLong() > 0;
        printLine(QStringLiteral("conversation %1 (%2) has no messages%3")
                      .arg(clusterId)
                      .arg(clusterTypeName(type))
                      .arg(listed ? QString() : QStringLiteral(", and no entry in the conversation list")));
    } else if (nextBefore) {
        printLine(QStringLiteral("older: --before %1").arg(nextBefore));
    }
    return ExitOk;
}

}  // namespace Kivdb
