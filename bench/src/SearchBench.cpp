// W8, message search, in a mode of its own (kiv_bench search): on a copy of the generated encrypted
// store, the build of the index from nothing, the newest 50 hits of one-term, two-term, CJK and
// no-hit queries (the engine beside a LIKE scan written against the C API, the way a store without
// an index would search), addChatMsg of W1 with the index and without it (KIV_SEARCH_INDEX=off),
// the W3 figures while rebuildSearchIndex runs beside them, and the two files' sizes. Writes
// search.json and search.md into the results directory.
#include <sqlite3.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "BenchData.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivUtils/KivUtils.h"
#include "RawStore.h"
#include "Workloads.h"

namespace Bench {

namespace {

using Clock = QElapsedTimer;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds of one call of f, median of n after a few unmeasured ones.
double medianMicros(int n, const std::function<void()>& f) {
    for (int i = 0; i < 3; ++i) f();
    std::vector<double> samples;
    for (int i = 0; i < n; ++i) {
        Clock c;
        c.start();
        f();
        samples.push_back(c.nsecsElapsed() / 1000.0);
    }
    return median(samples);
}

KivEngine::DataBaseEngine* startEngine(const QString& dir) {
    KivUtils::setServer2path(dir);
    KivEngine::setDataBasePassphrase(QString::fromLatin1(kPassphrase));
    KivEngine::DataBaseEngine* engine = KivEngine::DataBaseEngine::instance();
    engine->init(kUid);
    QThreadPool::globalInstance()->waitForDone();  // the table versions, written in the background
    return engine;
}

bool copyStore(const RunConfig& config, const QString& dir) {
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir + "/history")) return false;
    return QFile::copy(storeFile(templateDir(config.workDir, true), true), storeFile(dir, true));
}

struct Query {
    const char* figure;
    QString text;
    const ClusterID* conversation;
    const char* likeTerm;  // the C API's LIKE pattern of the same query, or null
};

// The W1 call: 10,000 sent messages into the write conversation.
double w1Millis(KivEngine::DataBaseEngine* engine, qint64& seq, int calls) {
    std::vector<double> samples;
    for (int c = 0; c < calls; ++c) {
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int i = 0; i < 10000; ++i)
            batch.push_back(
                std::make_shared<ChatMsg>(makeMessage(writeConversation(), seq++, ChatMsg::Success)));
        Clock clock;
        clock.start();
        if (!engine->addChatMsg(batch)) std::fprintf(stderr, "search bench: addChatMsg failed\n");
        samples.push_back(clock.nsecsElapsed() / 1e6);
    }
    return median(samples);
}

struct W3Figure {
    const char* name;
    std::function<void()> call;
};

}  // namespace

int searchBench(const RunConfig& config, const QString& outDir) {
    const QString indexed = config.workDir + "/search/indexed";
    const QString unindexed = config.workDir + "/search/unindexed";
    if (!copyStore(config, indexed) || !copyStore(config, unindexed)) {
        std::fprintf(stderr, "search bench: cannot copy the store\n");
        return 1;
    }
    const QString store = storeFile(indexed, true);
    QString index = store;
    index.replace(QLatin1String("_3.0.db"), QLatin1String("_3.0_search.db"));
    QJsonObject result;
    QJsonArray rows;
    const auto row = [&rows](const QString& workload, const QString& figure, const QString& unit,
                             double engine, double baseline, const QString& goal) {
        QJsonObject r;
        r["workload"] = workload;
        r["figure"] = figure;
        r["unit"] = unit;
        r["engine"] = engine;
        if (baseline > 0) r["baseline"] = baseline;
        r["goal"] = goal;
        rows.append(r);
        std::printf("%s  %-64s %10.3f %s%s\n", workload.toUtf8().constData(), figure.toUtf8().constData(),
                    engine, unit.toUtf8().constData(),
                    baseline > 0 ? QStringLiteral("  (baseline %1)").arg(baseline).toUtf8().constData() : "");
        std::fflush(stdout);
    };

    // The index built from nothing: init starts it in the background, the first search waits for it.
    qunsetenv("KIV_SEARCH_INDEX");
    Clock build;
    build.start();
    KivEngine::DataBaseEngine* engine = startEngine(indexed);
    std::vector<std::shared_ptr<ChatMsg>> hits;
    if (!KivEngine::searchChatMsgs(QStringLiteral("friday"), hits, 50)) {
        std::fprintf(stderr, "search bench: the first search failed\n");
        return 1;
    }
    qint64 messages = 0;
    {
        RawConnection c(store, QString::fromLatin1(kPassphrase));
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.handle(), "SELECT count(*) FROM ChatMsg", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) messages = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    result["messages"] = static_cast<double>(messages);
    row("W8", QStringLiteral("index built from nothing in the background (%1 messages)").arg(messages), "s",
        build.elapsed() / 1000.0, 0, "-");
    row("W8", "store file", "MB", QFileInfo(store).size() / 1e6, 0, "-");
    row("W8", "index file beside it (its log: in the next figure)", "MB", QFileInfo(index).size() / 1e6, 0,
        "-");
    row("W8", "index log file", "MB", QFileInfo(index + "-wal").size() / 1e6, 0, "-");

    // The queries, the engine beside the C API's LIKE scan, newest first, 50 hits.
    const ClusterID small = historyConversation(0);
    const std::vector<Query> queries = {
        {"newest 50 hits, one term (\"friday\", in most messages)", "friday", nullptr, "%friday%"},
        {"newest 50 hits, one rare term (\"77777\", 13 messages)", "77777", nullptr, "%77777%"},
        {"newest 50 hits, two terms (\"class group\")", "class group", nullptr, nullptr},
        {"newest 50 hits, two CJK characters (\"练习\")", QString::fromUtf8("练习"), nullptr, "%练习%"},
        {"newest 50 hits, one term, in the conversation of 10,000", "friday", &small, nullptr},
        {"a term no message holds (\"zyxwvut\")", "zyxwvut", nullptr, "%zyxwvut%"},
    };
    RawConnection raw(store, QString::fromLatin1(kPassphrase));
    for (const Query& q : queries) {
        size_t found = 0;
        const double engineMicros = medianMicros(200, [&] {
            KivEngine::searchChatMsgs(q.text, hits, 50, q.conversation);
            found = hits.size();
        });
        double baselineMicros = 0;
        if (q.likeTerm) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(
                raw.handle(),
                "SELECT * FROM ChatMsg WHERE content LIKE ?1 AND isDeleted!=1 AND isUndone=0 AND "
                "type NOT IN (100,102,104,106) ORDER BY localID DESC LIMIT 50",
                -1, &st, nullptr);
            const QByteArray pattern = QByteArray(q.likeTerm);
            const bool scan = QByteArray(q.likeTerm) == "%zyxwvut%" || QByteArray(q.likeTerm) == "%77777%";
            baselineMicros = medianMicros(scan ? 3 : 50, [&] {
                sqlite3_bind_text(st, 1, pattern.constData(), pattern.size(), SQLITE_STATIC);
                while (sqlite3_step(st) == SQLITE_ROW) {
                }
                sqlite3_reset(st);
            });
            sqlite3_finalize(st);
        }
        const bool noHit = q.text == QLatin1String("zyxwvut");
        const double goal = noHit ? 1000 : 5000;
        row("W8", QStringLiteral("%1 [%2 hits]").arg(QString::fromUtf8(q.figure)).arg(found), "µs",
            engineMicros, baselineMicros,
            QStringLiteral("≤ %1 ms: %2").arg(goal / 1000).arg(engineMicros <= goal ? "met" : "**missed**"));
    }

    // W3 beside a rebuild: the same reads without it, and while rebuildSearchIndex runs.
    const ClusterID large = historyConversation(2);
    const quint64 newest = lastMsgID(config.layout.historySizes[2]) + 1;
    const quint64 middle = kFirstMsgID + static_cast<quint64>(config.layout.historySizes[2] / 2);
    std::vector<std::shared_ptr<ChatMsg>> page;
    std::shared_ptr<ChatMsg> last;
    const std::vector<W3Figure> w3 = {
        {"queryChatMsgs by count, 20 messages at the newest end",
         [&] { engine->queryChatMsgs(large, page, kPageSize, newest); }},
        {"queryChatMsgs by count, 20 messages in the middle",
         [&] { engine->queryChatMsgs(large, page, kPageSize, middle); }},
        {"queryLastChatMsg", [&] { engine->queryLastChatMsg(large, last); }},
    };
    std::vector<double> quiet;
    for (const W3Figure& f : w3) quiet.push_back(medianMicros(2000, f.call));
    std::atomic<bool> rebuilding{true};
    Clock rebuildClock;
    rebuildClock.start();
    double rebuildSeconds = 0;
    std::thread rebuild([&] {
        KivEngine::rebuildSearchIndex();
        rebuildSeconds = rebuildClock.elapsed() / 1000.0;
        rebuilding = false;
    });
    std::vector<std::vector<double>> during(w3.size());
    while (rebuilding) {
        for (size_t i = 0; i < w3.size() && rebuilding; ++i) {
            Clock c;
            c.start();
            w3[i].call();
            during[i].push_back(c.nsecsElapsed() / 1000.0);
        }
    }
    rebuild.join();
    row("W8", QStringLiteral("rebuildSearchIndex of %1 messages, beside the W3 reads").arg(messages), "s",
        rebuildSeconds, 0, "-");
    for (size_t i = 0; i < w3.size(); ++i) {
        const double ratio = median(during[i]) / quiet[i];
        row("W8",
            QStringLiteral("W3 %1 (1,000,000) during the rebuild [%2 calls; without it %3 µs]")
                .arg(QString::fromUtf8(w3[i].name))
                .arg(during[i].size())
                .arg(quiet[i], 0, 'f', 2),
            "µs", median(during[i]), quiet[i],
            QStringLiteral("%1 ≤ 1.10: %2").arg(ratio, 0, 'f', 2).arg(ratio <= 1.10 ? "met" : "**missed**"));
    }

    // W1 with the index (kept up in the background while the calls run) and without it.
    qint64 seq = config.layout.writeSize;
    const double withIndex = w1Millis(engine, seq, 7);
    Clock catchUp;
    catchUp.start();
    KivEngine::searchChatMsgs(QStringLiteral("friday"), hits, 50);
    const double catchUpMs = catchUp.elapsed();
    KivEngine::DataBaseEngine::release();
    qputenv("KIV_SEARCH_INDEX", "off");
    engine = startEngine(unindexed);
    qint64 seqWithout = config.layout.writeSize;
    const double withoutIndex = w1Millis(engine, seqWithout, 7);
    KivEngine::DataBaseEngine::release();
    qunsetenv("KIV_SEARCH_INDEX");
    const double ratio = withIndex / withoutIndex;
    row("W8", "W1 addChatMsg, one call of 10,000 sent messages, with the index (without it: baseline)", "ms",
        withIndex, withoutIndex,
        QStringLiteral("%1 ≤ 1.30: %2").arg(ratio, 0, 'f', 2).arg(ratio <= 1.30 ? "met" : "**missed**"));
    row("W8", "first search after the 7 W1 calls (the index catching up with 70,000 messages)", "ms",
        catchUpMs, 0, "-");

    result["rows"] = rows;
    QDir().mkpath(outDir);
    QFile json(outDir + "/search.json");
    if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(result).toJson()) <= 0) return 1;
    QFile md(outDir + "/search.md");
    if (!md.open(QIODevice::WriteOnly)) return 1;
    QTextStream out(&md);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    out.setCodec("UTF-8");  // Qt 6 writes UTF-8 by default
#endif
    out << "# W8: message search\n\n"
        << "On a copy of the encrypted bench store (" << messages
        << " messages). Medians; *baseline* is, for the queries, the same search written as a LIKE scan "
           "against the SQLCipher C API (newest first, stopping at 50), for W1 the engine without its "
           "index (KIV_SEARCH_INDEX=off), for W3 the same read without a rebuild running.\n\n"
        << "| workload | figure | unit | engine | baseline | goal |\n|---|---|---|---:|---:|---|\n";
    for (const auto& v : rows) {
        const QJsonObject r = v.toObject();
        out << "| " << r["workload"].toString() << " | " << r["figure"].toString() << " | "
            << r["unit"].toString() << " | " << QString::number(r["engine"].toDouble(), 'f', 2) << " | "
            << (r.contains("baseline") ? QString::number(r["baseline"].toDouble(), 'f', 2) : QString("-"))
            << " | " << r["goal"].toString() << " |\n";
    }
    out.flush();
    if (!qEnvironmentVariableIsSet("KIV_BENCH_KEEP")) QDir(config.workDir + "/search").removeRecursively();
    return 0;
}

}  // namespace Bench
