// kivdb search: the messages of a store that match a text, newest first, through the engine's
// message search (its index beside the store is built on the first run).
#include <algorithm>

#include "Commands.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "RecordFormat.h"

namespace Kivdb {

namespace {
constexpr quint64 kDefaultHits = 20;
}  // namespace

int runSearch(Context& context) {
    const Arguments& args = context.args;
    const QString text = args.positional().front();
    quint64 limit = kDefaultHits;
    quint64 before = 0;
    quint64 clusterId = 0;
    QString error;
    if (!args.number(QStringLiteral("limit"), kDefaultHits, 1, 100000, limit, error) ||
        !args.number(QStringLiteral("before"), 0, 0, kNewestPosition, before, error) ||
        !args.number(QStringLiteral("conversation"), 0, 0, kNewestPosition, clusterId, error)) {
        printError(error);
        return ExitUsage;
    }
    KivEngine::ClusterType type = KivEngine::ClusterType_Single;
    if (args.has(QStringLiteral("type"))) {
        if (!args.has(QStringLiteral("conversation"))) {
            printError(QStringLiteral("--type goes with --conversation"));
            return ExitUsage;
        }
        if (!parseClusterType(args.value(QStringLiteral("type")), type)) {
            printError(QStringLiteral("--type takes single, group, class, system, unknown or a number"));
            return ExitUsage;
        }
    }
    // Terms are runs of letters and digits (CJK characters among them); a text without one would
    // match nothing, which is not the answer "no message matches".
    const QVector<uint> codePoints = text.toUcs4();
    if (std::none_of(codePoints.begin(), codePoints.end(),
                     [](uint c) { return QChar::isLetterOrNumber(c); })) {
        printError(
            QStringLiteral("\"%1\" has no searchable term: a search matches words (letters and digits) "
                           "and runs of CJK characters; punctuation, symbols and emoji are not searched")
                .arg(text));
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    if (const int status = probeBeforeEngine(context)) return status;
    EngineSession engine(context);
    if (const int status = engine.checkReadable()) return status;
    const KivEngine::ClusterID conversation(clusterId, type);
    const bool scoped = args.has(QStringLiteral("conversation"));

    std::vector<std::shared_ptr<KivEngine::ChatMsg>> hits;
    if (!KivEngine::searchChatMsgs(text, hits, static_cast<int>(limit), scoped ? &conversation : nullptr,
                                   before))
        return operationFailed(QStringLiteral("searchChatMsgs"));
    // A full page may have older hits: the last local id is where the next page starts.
    const quint64 nextBefore = hits.size() == limit ? hits.back()->localID() : 0;
    if (context.json) {
        QVector<QByteArray> items;
        for (const auto& message : hits) items.append(messageJson(StoredMessage{message, false}));
        JsonObject o;
        o.add("text", text);
        if (scoped) o.add("clusterID", clusterId).add("clusterType", static_cast<int>(type));
        o.addRaw("messages", jsonArray(items));
        if (nextBefore)
            o.add("nextBefore", nextBefore);
        else
            o.addNull("nextBefore");
        printLine(QString::fromUtf8(o.text()));
        return ExitOk;
    }
    if (hits.empty()) {
        printLine(QStringLiteral("no message matches"));
        return ExitOk;
    }
    printMessageTable(hits, outputWidth());
    if (nextBefore) printLine(QStringLiteral("older: --before %1").arg(nextBefore));
    return ExitOk;
}

}  // namespace Kivdb
