// kivdb search: the messages of a store that match a text, newest first, read through the tool's
// read-only view like every reading command: the store's search index where it is current for the
// rows it covers, the store itself for the rest, with the engine's own rule (ReadOnlySearch.h). No
// engine is started and no file is created or changed.
#include <unistd.h>

#include <QFileInfo>
#include <algorithm>

#include "Commands.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "RecordFormat.h"
#include "StoreFile.h"
#include "search/ReadOnlySearch.h"

namespace Kivdb {

namespace {

// Used when --limit is not given; a given limit must lie between 1 and 100000.
constexpr quint64 kDefaultHits = 20;
constexpr int kLead = 12;  // characters of context kept before the first match

// The part of content around its first highlight that fits width columns, the highlights marked
// (bold and underlined) when marked is set.
QString snippet(const KivEngine::ChatMsgSearchHit& hit, int width, bool marked) {
    // A copy, so the whitespace changed below stays out of the message itself, which the JSON
    // output also uses.
    QString content = hit.message->content();
    // One character is swapped for one: the highlights are offsets into the content, and removing
    // or merging characters here would shift every mark after them.
    for (QChar& c : content)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
    // A first match at 30 starts the text at 18; one at 5 would give -7, so the text starts at 0
    // and gets no leading ellipsis. Without highlights the content is shown from its beginning.
    int from = hit.highlights.empty() ? 0 : std::max(0, hit.highlights.front().start - kLead);
    // Starting on the second half of a surrogate pair would print a broken character, so the start
    // moves back one unit. This comes before the lead is chosen because the step may reach 0,
    // where nothing is left out.
    if (from > 0 && content.at(from).isLowSurrogate()) --from;
    const QString lead = from > 0 ? QString(QChar(0x2026)) : QString();
    // The leading ellipsis takes its share of the width: at width 76 the text gets 75 after an
    // ellipsis and 76 without one. At least 8 are asked for, however narrow the output.
    const QString fitted = cutText(content.mid(from), std::max(8, width - static_cast<int>(lead.size())));
    // Units of the content that the fitted text keeps (its ellipsis is not the content's).
    const int kept = fitted == content.mid(from) ? fitted.size() : fitted.size() - 1;
    QString out = lead;
    // Position in content, not in fitted, up to which out is already written. It only moves
    // forward, so the highlights are expected in order of their start.
    int at = from;
    for (const KivEngine::ChatMsgHighlight& h : hit.highlights) {
        // Clipped at both sides: a highlight overlapping the one before starts where that one
        // ended, and one running past the cut ends with the kept text. With from 18 and kept 74
        // the text ends at 92, so a highlight from 90 to 95 is marked from 90 to 92, and one
        // starting at 92 or later is skipped.
        const int start = std::max(h.start, at);
        const int end = std::min(h.start + h.length, from + kept);
        if (end <= start) continue;
        out += content.mid(at, start - at);
        if (marked) out += QStringLiteral("\x1b[1;4m");
        out += content.mid(start, end - start);
        // Ends bold (22) and underline (24) alone, where a full reset would also drop other
        // attributes of the terminal.
        if (marked) out += QStringLiteral("\x1b[22;24m");
        at = end;
    }
    // The rest comes from fitted, not from content, because fitted ends at the cut and carries the
    // closing ellipsis.
    out += fitted.mid(at - from);
    return out;
}

// Says where the answer came from. With 900 of 1000 messages covered it reads "index covers 900 of
// 1000 messages (the rest read from the store)"; at 1000 of 1000 the part in brackets is left out.
QString coverageText(const KivEngine::ReadOnlySearch::Coverage& coverage) {
    if (!coverage.indexUsable)
        return QStringLiteral("%1: all %2 messages read from the store")
            .arg(coverage.indexProblem)
            .arg(coverage.messages);
    return QStringLiteral("index covers %1 of %2 messages%3")
        .arg(coverage.covered)
        .arg(coverage.messages)
        .arg(coverage.covered < coverage.messages ? QStringLiteral(" (the rest read from the store)")
                                                  : QString());
}

}  // namespace

// Describes the index for a store the caller already holds open. The index is opened for this call
// alone and closed on return, which also puts its side files back (StoreFile::close).
QString searchIndexCoverage(const Context& context, const StoreFile& store) {
    QString error;
    // An index that does not open is no failure here: a null connection is passed on, the text in
    // error is dropped, and the answer comes from the coverage's own indexProblem.
    const std::unique_ptr<StoreFile> index = StoreFile::openIndex(store, context.passphrase, error);
    const KivEngine::ReadOnlySearch::Coverage coverage =
        KivEngine::ReadOnlySearch::coverage(store.connection(), index ? index->connection() : nullptr);
    // Asked before indexUsable, because the counts in the other two answers mean something only
    // when the messages could be read.
    if (!coverage.readable) return QStringLiteral("unknown: the messages cannot be read");
    if (!coverage.indexUsable)
        return QStringLiteral("none of %1 messages (%2)").arg(coverage.messages).arg(coverage.indexProblem);
    return QStringLiteral("%1 of %2 messages").arg(coverage.covered).arg(coverage.messages);
}

// Checks every argument before the context is prepared and the store opened, so a usage error
// touches no file. The search then fills result and coverage, both files are closed, and printing
// works from those two alone.
int runSearch(Context& context) {
    const Arguments& args = context.args;
    const QString text = args.positional().front();
    quint64 limit = kDefaultHits;
    quint64 before = 0;
    quint64 clusterId = 0;
    quint64 sender = 0;
    quint64 from = 0;
    quint64 to = 0;
    QString error;
    // The checks stop at the first bad argument, and error holds the text for that one. The upper
    // bound of limit also keeps the later cast to int from overflowing.
    if (!args.number(QStringLiteral("limit"), kDefaultHits, 1, 100000, limit, error) ||
        !args.number(QStringLiteral("before"), 0, 0, kNewestPosition, before, error) ||
        !args.number(QStringLiteral("conversation"), 0, 0, kNewestPosition, clusterId, error) ||
        !args.number(QStringLiteral("sender"), 0, 0, kNewestPosition, sender, error) ||
        !args.number(QStringLiteral("from"), 0, 0, 0xffffffffu, from, error) ||
        !args.number(QStringLiteral("to"), 0, 0, 0xffffffffu, to, error)) {
        printError(error);
        return ExitUsage;
    }
    // Stays in force when --conversation comes without --type: the id then means a single
    // conversation.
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
    // A text without a term would match nothing, which is not the answer "no message matches".
    if (!KivEngine::ReadOnlySearch::hasTerms(text)) {
        printError(
            QStringLiteral("\"%1\" has no searchable term: spaces, punctuation and symbols are not searched")
                .arg(text));
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    int status = ExitOk;
    std::unique_ptr<StoreFile> store = openForReading(context, status);
    if (!store) return status;
    QString indexError;
    // The search goes on without an index, reading the store for all messages; indexError is not
    // printed, since the coverage line gives the reason.
    std::unique_ptr<StoreFile> index = StoreFile::openIndex(*store, context.passphrase, indexError);

    KivEngine::ChatMsgSearchQuery query;
    query.text = text;
    query.limit = static_cast<int>(limit);
    query.beforeLocalID = before;
    query.countAll = args.has(QStringLiteral("count"));
    // The filters are set by whether the option is present, not by its value, so --sender 0
    // filters by sender 0 while leaving it out sets no filter.
    const bool scoped = args.has(QStringLiteral("conversation"));
    if (scoped) query.conversation = KivEngine::ClusterID(clusterId, type);
    if (args.has(QStringLiteral("sender"))) query.talkerUID = sender;
    if (args.has(QStringLiteral("from"))) query.fromTime = static_cast<qint64>(from);
    if (args.has(QStringLiteral("to"))) query.toTime = static_cast<qint64>(to);
    KivEngine::ChatMsgSearchResult result;
    KivEngine::ReadOnlySearch::Coverage coverage;
    const bool ok = KivEngine::ReadOnlySearch::search(
        store->connection(), index ? index->connection() : nullptr, query, result, coverage);
    // Closed in the reverse of the opening order. Each StoreFile noted its folder's times when it
    // opened; where both share a folder, the store's are the older ones and must be written back
    // last.
    index.reset();
    store.reset();
    if (!ok) {
        printError(QStringLiteral("the messages of %1 cannot be read (kivdb check tells what is damaged)")
                       .arg(context.storePath()));
        return ExitFailed;
    }
    // More hits exist: the last local id is where the next page starts.
    const quint64 nextBefore = result.more ? result.hits.back().message->localID() : 0;
    if (context.json) {
        QVector<QByteArray> items;
        for (const auto& hit : result.hits) {
            QVector<QByteArray> marks;
            for (const auto& h : hit.highlights)
                marks.append(JsonObject().add("start", h.start).add("length", h.length).text());
            JsonObject o;
            o.addRaw("message", messageJson(StoredMessage{hit.message, false}))
                .addRaw("highlights", jsonArray(marks));
            items.append(o.text());
        }
        // The same messages in the same order as hits, but without highlights: a reader needing
        // only the messages can take this list.
        QVector<QByteArray> messages;
        for (const auto& hit : result.hits) messages.append(messageJson(StoredMessage{hit.message, false}));
        JsonObject o;
        o.add("text", text);
        if (scoped) o.add("clusterID", clusterId).add("clusterType", static_cast<int>(type));
        o.addRaw("messages", jsonArray(messages)).addRaw("hits", jsonArray(items));
        // The key is present either way, null on the last page, so a reader can loop until it is
        // null.
        if (nextBefore)
            o.add("nextBefore", nextBefore);
        else
            o.addNull("nextBefore");
        if (query.countAll) o.add("total", result.total);
        o.add("messagesInStore", coverage.messages)
            .add("indexCovers", coverage.indexUsable ? coverage.covered : 0)
            .add("searchedBy", coverageText(coverage));
        printLine(QString::fromUtf8(o.text()));
        return ExitOk;
    }
    if (result.hits.empty()) {
        printLine(QStringLiteral("no message matches"));
    } else {
        const int width = outputWidth();
        // The escape sequences are written to a terminal only; in a pipe or a file they would be
        // stray bytes in the text.
        const bool marked = isatty(STDOUT_FILENO) != 0;
        // Each hit on two lines: where it is, then the part of its text around the first match.
        for (const auto& hit : result.hits) {
            const KivEngine::ChatMsg& m = *hit.message;
            printLine(QStringLiteral("%1  %2  %3 %4  from %5")
                          .arg(m.localID(), 8)
                          .arg(formatTime(m.time()))
                          .arg(m.clusterID().id())
                          .arg(clusterTypeName(m.clusterID().type()))
                          .arg(m.talkerUID()));
            // The four spaces of indent are taken off the width, so that the line as a whole fits.
            printLine(QStringLiteral("    ") + snippet(hit, width - 4, marked));
        }
    }
    if (query.countAll) printLine(QStringLiteral("%1 messages match in all").arg(result.total));
    if (nextBefore) printLine(QStringLiteral("older: --before %1").arg(nextBefore));
    printLine(coverageText(coverage));
    return ExitOk;
}

}  // namespace Kivdb
