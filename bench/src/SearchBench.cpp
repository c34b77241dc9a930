// W8, message search, in a mode of its own (kiv_bench search): on a copy of the generated encrypted
// store without an index, the first searches right after init, the build of the index in the
// background, the newest 50 hits of one-term, two-term, CJK and no-hit queries (the engine beside a
// LIKE scan written against the C API, the way a store without an index would search), the W3
// figures while rebuildSearchIndex runs beside them, addChatMsg of W1 with the index and without it
// (KIV_SEARCH_INDEX=off), searches beside a batch of 150,000 messages being written, the start-up
// walk of a current index, clearChatMsg beside a DELETE through the C API, and the two files' sizes.
// Writes search.json and search.md into the results directory.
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
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

// When the engine last logged that its search index is in use (ms of g_since), or -1.
std::atomic<qint64> g_inUseAt{-1};
QElapsedTimer g_since;
QtMessageHandler g_previousHandler = nullptr;

void watchLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("search index in use"))) g_inUseAt = g_since.elapsed();
    if (g_previousHandler) g_previousHandler(type, context, message);
}

// Milliseconds from fromMs (of g_since) until the index was in use (polled), or -1 after timeoutS.
double waitForIndex(qint64 fromMs, int timeoutS) {
    while (g_inUseAt < fromMs && g_since.elapsed() - fromMs < timeoutS * 1000LL)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_inUseAt < fromMs ? -1 : static_cast<double>(g_inUseAt - fromMs);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<std::shared_ptr<ChatMsg>> largeBatch(qint64& seq, int n) {
    std::vector<std::shared_ptr<ChatMsg>> batch;
    batch.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        batch.push_back(std::make_shared<ChatMsg>(makeMessage(writeConversation(), seq++, ChatMsg::Success)));
    return batch;
}

// Searches of "friday" (50 hits) on the calling thread: n alone, then as many as fit beside one
// addChatMsg of size messages on another thread.
struct BesideBatch {
    std::vector<double> quiet;   // ms of each search alone
    std::vector<double> beside;  // ms of each search that ended while the batch was being written
    double batchMs = 0;
};

BesideBatch searchesBesideBatch(KivEngine::DataBaseEngine* engine, qint64& seq, int size, int n) {
    BesideBatch result;
    std::vector<std::shared_ptr<ChatMsg>> hits;
    const auto searchOnce = [&] { KivEngine::searchChatMsgs(QStringLiteral("friday"), hits, 50); };
    for (int i = 0; i < n; ++i) {
        Clock c;
        c.start();
        searchOnce();
        result.quiet.push_back(c.nsecsElapsed() / 1e6);
    }
    std::vector<std::shared_ptr<ChatMsg>> big = largeBatch(seq, size);
    std::atomic<bool> writing{true};
    std::thread bigWriter([&] {
        Clock c;
        c.start();
        engine->addChatMsg(big);
        result.batchMs = c.nsecsElapsed() / 1e6;
        writing = false;
    });
    while (writing) {
        Clock c;
        c.start();
        searchOnce();
        if (writing) result.beside.push_back(c.nsecsElapsed() / 1e6);
    }
    bigWriter.join();
    return result;
}

struct W3Figure {
    const char* name;
    std::function<void()> call;
};

using Row = std::function<void(const QString& workload, const QString& figure, const QString& unit,
                               double engine, double baseline, const QString& goal)>;

// The query beside the text: the newest 50 hits of one term with its highlights, alone and with
// each filter, the engine (its index, every candidate checked against the row and the filters)
// beside the C API's LIKE scan with the same filter in its WHERE, newest first, stopping at 50.
void filterFigures(const QString& store, const Row& row) {
    struct Filtered {
        const char* figure;
        std::function<void(KivEngine::ChatMsgSearchQuery&)> set;
        const char* where;  // the baseline's filter, ?2 bound to bind, ?3 to bind3 (or the conversation's id)
        qint64 bind;
        std::optional<qint64> bind3 = std::nullopt;
        const char* text = "friday";  // ASCII letters: the LIKE pattern is built from it
    };
    const ClusterID small = historyConversation(0);
    const quint64 sender = kOtherTalkerBase + 3;
    const quint64 nobody = kOtherTalkerBase + 1000003;  // a sender who never wrote
    qint64 dayBefore = 0;
    qint64 first = 0;
    {
        RawConnection c(store, QString::fromLatin1(kPassphrase));
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.handle(), "SELECT max(time), min(time) FROM ChatMsg", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) {
            dayBefore = sqlite3_column_int64(st, 0) - 86400;
            first = sqlite3_column_int64(st, 1);
        }
        sqlite3_finalize(st);
    }
    const qint64 middle = first + (dayBefore + 86400 - first) / 2;
    const std::vector<Filtered> filtered = {
        {"with highlights, no filter", [](auto&) {}, "1", 0},
        {"from one sender (1 message in 28)", [&](auto& q) { q.talkerUID = sender; }, "talkerUID=?2",
         static_cast<qint64>(sender)},
        {"of one type (1 message in 50)", [](auto& q) { q.types = {kEveryFiftyType}; }, "type=?2",
         static_cast<qint64>(kEveryFiftyType)},
        {"in the last day (of the newest message's time)", [&](auto& q) { q.fromTime = dayBefore; },
         "time>=?2", dayBefore},
        {"up to a day before the newest message's time", [&](auto& q) { q.toTime = dayBefore; }, "time<=?2",
         dayBefore},
        {"in the conversation of 10,000, from one sender",
         [&](auto& q) {
             q.conversation = small;
             q.talkerUID = sender;
         },
         "talkerUID=?2 AND clusterID=?3", static_cast<qint64>(sender)},
        {"in one day in the middle of the history",
         [&](auto& q) {
             q.fromTime = middle;
             q.toTime = middle + 86399;
         },
         "time>=?2 AND time<=?3", middle, middle + 86399},
        {"in a time range no hit passes (the day before the first message)",
         [&](auto& q) {
             q.fromTime = first - 86400;
             q.toTime = first - 1;
         },
         "time>=?2 AND time<=?3", first - 86400, first - 1},
        {"from a sender no hit passes (one who never wrote)", [&](auto& q) { q.talkerUID = nobody; },
         "talkerUID=?2", static_cast<qint64>(nobody)},
        {"in one day in the middle of the history",
         [&](auto& q) {
             q.fromTime = middle;
             q.toTime = middle + 86399;
         },
         "time>=?2 AND time<=?3", middle, middle + 86399, "shared"},
        {"below local id 2,000 (the oldest page)", [](auto& q) { q.beforeLocalID = 2000; }, "localID<?2",
         2000},
    };
    RawConnection raw(store, QString::fromLatin1(kPassphrase));
    for (const Filtered& f : filtered) {
        KivEngine::ChatMsgSearchQuery query;
        query.text = QString::fromLatin1(f.text);
        query.limit = 50;
        f.set(query);
        KivEngine::ChatMsgSearchResult result;
        const double engineMicros = medianMicros(100, [&] { KivEngine::searchChatMsgs(query, result); });
        sqlite3_stmt* st = nullptr;
        const QByteArray sql = QByteArray("SELECT * FROM ChatMsg WHERE content LIKE '%") + f.text +
                               "%' AND " + f.where +
                               " AND isDeleted!=1 AND isUndone=0 AND type NOT IN (100,102,104,106) ORDER BY "
                               "localID DESC LIMIT 50";
        sqlite3_prepare_v2(raw.handle(), sql.constData(), -1, &st, nullptr);
        const double baselineMicros = medianMicros(5, [&] {
            sqlite3_bind_int64(st, 2, f.bind);
            sqlite3_bind_int64(st, 3, f.bind3 ? *f.bind3 : static_cast<qint64>(small.id()));
            while (sqlite3_step(st) == SQLITE_ROW) {
            }
            sqlite3_reset(st);
        });
        sqlite3_finalize(st);
        size_t marked = 0;
        for (const auto& hit : result.hits) marked += hit.highlights.size();
        row("W8",
            QStringLiteral("newest 50 hits of \"%1\", %2 [%3 hits, %4 highlights%5]")
                .arg(QString::fromLatin1(f.text), QString::fromUtf8(f.figure))
                .arg(result.hits.size())
                .arg(marked)
                .arg(result.more ? ", more" : ""),
            "µs", engineMicros, baselineMicros,
            QStringLiteral("≤ 5 ms: %1").arg(engineMicros <= 5000 ? "met" : "**missed**"));
    }
    // The count of every hit, on request: each candidate is checked against its row.
    for (const char* text : {"77777", "class group"}) {
        KivEngine::ChatMsgSearchQuery query;
        query.text = QString::fromLatin1(text);
        query.countAll = true;
        KivEngine::ChatMsgSearchResult result;
        Clock c;
        c.start();
        KivEngine::searchChatMsgs(query, result);
        row("W8",
            QStringLiteral("newest 50 hits and the count of all hits of \"%1\" [%2 hits]")
                .arg(text)
                .arg(result.total),
            "ms", c.nsecsElapsed() / 1e6, 0, "-");
    }
}

}  // namespace

// kiv_bench searchstart: the start of an engine beside its index alone, on a copy of the store kept in
// <work>/search/start (made when missing), in one of five phases: "build" (a fresh copy, init, until
// the index built from nothing is in use), "start" (rounds starts with the index current: from init
// until the index is in use, and init itself), "first" (init, then the first searches, each timed
// from init; with --wait, until the index is in use), "filters" (the filtered rows of W8 alone, on
// the index the build phase left) and "beside" (rounds times, on a fresh copy of that store and its
// index: the W1 calls of the search mode, then at once searches beside one addChatMsg of 150,000
// messages). The index file is the caller's to lay out between phases (an older layout for an
// upgrade, say).
int searchStartBench(const RunConfig& config, const QString& phase, int rounds, bool wait) {
    const QString dir = config.workDir + "/search/start";
    if ((phase == QLatin1String("build") || !QFileInfo::exists(storeFile(dir, true))) &&
        !copyStore(config, dir)) {
        std::fprintf(stderr, "search bench: cannot copy the store\n");
        return 1;
    }
    qunsetenv("KIV_SEARCH_INDEX");
    g_since.start();
    g_previousHandler = qInstallMessageHandler(watchLog);
    int status = 0;
    if (phase == QLatin1String("build")) {
        const qint64 from = g_since.elapsed();
        startEngine(dir);
        const double ms = waitForIndex(from, 1200);
        std::printf("index built from nothing and in use: %.0f ms\n", ms);
        KivEngine::DataBaseEngine::release();
        status = ms < 0 ? 1 : 0;
    } else if (phase == QLatin1String("start")) {
        std::vector<double> inUse, initMs, afterInit;
        for (int r = 0; r < rounds; ++r) {
            Clock c;
            c.start();
            const qint64 from = g_since.elapsed();
            startEngine(dir);
            const double init = c.nsecsElapsed() / 1e6;
            const double ms = waitForIndex(from, 600);
            KivEngine::DataBaseEngine::release();
            std::printf(
                "start %d: init %.1f ms, from init until the index is in use %.1f ms, from init's "
                "return %.1f ms\n",
                r + 1, init, ms, ms - init);
            inUse.push_back(ms);
            initMs.push_back(init);
            afterInit.push_back(ms - init);
        }
        std::printf("median of %d: init %.1f ms, until in use %.1f ms, from init's return %.1f ms\n", rounds,
                    median(initMs), median(inUse), median(afterInit));
    } else if (phase == QLatin1String("first")) {
        Clock c;
        c.start();
        const qint64 from = g_since.elapsed();
        startEngine(dir);
        const double init = c.nsecsElapsed() / 1e6;
        std::vector<std::shared_ptr<ChatMsg>> hits;
        for (const char* text : {"friday", "class group", "练习"}) {
            Clock one;
            one.start();
            const bool ok = KivEngine::searchChatMsgs(QString::fromUtf8(text), hits, 50);
            std::printf(
                "first search \"%s\" [%zu hits%s]: %.1f ms, ended %.1f ms after init began (init %.1f ms)\n",
                text, hits.size(), ok ? "" : ", failed", one.nsecsElapsed() / 1e6, c.nsecsElapsed() / 1e6,
                init);
        }
        if (wait) std::printf("index in use after %.0f ms\n", waitForIndex(from, 1200));
        KivEngine::DataBaseEngine::release();
    } else if (phase == QLatin1String("filters")) {
        // The filtered rows of W8 alone, on the index the build phase left (quicker than the whole W8
        // when only a filter changed).
        const qint64 from = g_since.elapsed();
        startEngine(dir);
        if (waitForIndex(from, 1200) < 0) {
            std::fprintf(stderr, "search bench: the index did not come into use\n");
            status = 1;
        } else {
            filterFigures(
                storeFile(dir, true), [](const QString& workload, const QString& figure, const QString& unit,
                                         double engine, double baseline, const QString& goal) {
                    std::printf("%s  %s  %.1f %s (baseline %.1f)  %s\n", qPrintable(workload),
                                qPrintable(figure), engine, qPrintable(unit), baseline, qPrintable(goal));
                });
        }
        KivEngine::DataBaseEngine::release();
    } else if (phase == QLatin1String("beside")) {
        // On a copy of the store and its current index: searches beside one large batch, rounds
        // times, each time on a fresh copy.
        const QString beside = config.workDir + "/search/beside";
        for (int r = 0; r < rounds && status == 0; ++r) {
            QDir(beside).removeRecursively();
            QDir().mkpath(beside + "/history");
            const QDir from(dir + "/history");
            for (const QString& name : from.entryList(QDir::Files))
                if (!QFile::copy(from.filePath(name), beside + "/history/" + name)) status = 1;
            if (status != 0) {
                std::fprintf(stderr, "search bench: cannot copy %s\n", from.path().toUtf8().constData());
                break;
            }
            const qint64 at = g_since.elapsed();
            KivEngine::DataBaseEngine* engine = startEngine(beside);
            if (waitForIndex(at, 600) < 0) status = 1;
            // The W1 calls of the search mode, then the batch at once: the index is still taking up
            // the 70,000 messages of W1 (none holds "friday") when the batch begins.
            qint64 seq = config.layout.writeSize;
            w1Millis(engine, seq, 7);
            const BesideBatch batch = searchesBesideBatch(engine, seq, 150000, 0);
            KivEngine::DataBaseEngine::release();
            std::printf(
                "round %d: %zu searches beside a batch of 150,000 (%.0f ms): p50 %.2f ms, p99 %.2f ms, max "
                "%.2f ms\n",
                r + 1, batch.beside.size(), batch.batchMs, percentile(batch.beside, 0.5),
                percentile(batch.beside, 0.99), percentile(batch.beside, 1.0));
            std::fflush(stdout);
        }
        QDir(beside).removeRecursively();
    } else {
        std::fprintf(stderr, "search bench: --phase=build|start|first|filters|beside\n");
        status = 1;
    }
    qInstallMessageHandler(g_previousHandler);
    return status;
}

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

    g_since.start();
    g_previousHandler = qInstallMessageHandler(watchLog);
    qint64 messages = 0;
    {
        RawConnection c(store, QString::fromLatin1(kPassphrase));
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.handle(), "SELECT count(*) FROM ChatMsg", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) messages = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    result["messages"] = static_cast<double>(messages);

    // A store without an index (an upgrade, a deleted index): init starts the build in the
    // background, and the first searches answer at once from the store itself.
    qunsetenv("KIV_SEARCH_INDEX");
    Clock build;
    build.start();
    const qint64 buildFrom = g_since.elapsed();
    KivEngine::DataBaseEngine* engine = startEngine(indexed);
    const double initMs = build.nsecsElapsed() / 1e6;
    std::vector<std::shared_ptr<ChatMsg>> hits;
    const struct {
        const char* figure;
        QString text;
    } first[] = {{"\"friday\"", QStringLiteral("friday")},
                 {"\"class group\"", QStringLiteral("class group")},
                 {"\"练习\"", QString::fromUtf8("练习")}};
    for (const auto& f : first) {
        Clock c;
        c.start();
        if (!KivEngine::searchChatMsgs(f.text, hits, 50)) {
            std::fprintf(stderr, "search bench: a first search failed\n");
            return 1;
        }
        const double ms = c.nsecsElapsed() / 1e6;
        row("W8",
            QStringLiteral(
                "first search after init on a store without an index, newest 50 hits of %1 [%2 hits; "
                "init took %3 ms]")
                .arg(QString::fromUtf8(f.figure))
                .arg(hits.size())
                .arg(initMs, 0, 'f', 0),
            "ms", initMs + ms, 0,
            QStringLiteral("≤ 1 s after init: %1").arg(initMs + ms <= 1000 ? "met" : "**missed**"));
    }
    const double buildMs = waitForIndex(buildFrom, 1200);
    row("W8", QStringLiteral("index built from nothing in the background (%1 messages)").arg(messages), "s",
        buildMs / 1000.0, 0,
        QStringLiteral("≤ 30 s: %1").arg(buildMs >= 0 && buildMs <= 30000 ? "met" : "**missed**"));
    const double storeMB = QFileInfo(store).size() / 1e6;
    const double indexMB = QFileInfo(index).size() / 1e6;
    row("W8", "store file", "MB", storeMB, 0, "-");
    row("W8", "index file beside it (its log: in the next figure)", "MB", indexMB, storeMB,
        QStringLiteral("%1x ≤ 1.0x: %2")
            .arg(indexMB / storeMB, 0, 'f', 2)
            .arg(indexMB <= storeMB ? "met" : "**missed**"));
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

    filterFigures(store, row);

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
    // The reads take turns in one loop, the same loop with the rebuild and without it (a read
    // repeated alone finds more of its work in the processor's caches than one between others). The
    // reads without it are those of the second before the rebuild: the second after it is shown,
    // not compared with, since what the worker still does for the rebuild would fall into it.
    const auto inTurn = [&w3](std::vector<std::vector<double>>& samples, const std::function<bool()>& more) {
        while (more()) {
            for (size_t i = 0; i < w3.size() && more(); ++i) {
                Clock c;
                c.start();
                w3[i].call();
                samples[i].push_back(c.nsecsElapsed() / 1000.0);
            }
        }
    };
    const auto forOneSecond = [] {
        auto until = std::make_shared<Clock>();
        until->start();
        return [until] { return until->elapsed() < 1000; };
    };
    std::vector<std::vector<double>> before(w3.size()), during(w3.size()), after(w3.size());
    for (const W3Figure& f : w3)
        for (int i = 0; i < 3; ++i) f.call();  // untimed
    inTurn(before, forOneSecond());
    std::atomic<bool> rebuilding{true};
    Clock rebuildClock;
    rebuildClock.start();
    double rebuildSeconds = 0;
    std::thread rebuild([&] {
        KivEngine::rebuildSearchIndex();
        rebuildSeconds = rebuildClock.elapsed() / 1000.0;
        rebuilding = false;
    });
    inTurn(during, [&rebuilding] { return rebuilding.load(); });
    rebuild.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what the worker does after the walk
    inTurn(after, forOneSecond());
    row("W8", QStringLiteral("rebuildSearchIndex of %1 messages, beside the W3 reads").arg(messages), "s",
        rebuildSeconds, 0, "-");
    for (size_t i = 0; i < w3.size(); ++i) {
        const double ratio = median(during[i]) / median(before[i]);
        row("W8",
            QStringLiteral("W3 %1 (1,000,000) during the rebuild [%2 calls; without it (the second before) "
                           "%3 µs; the second after it %4 µs]")
                .arg(QString::fromUtf8(w3[i].name))
                .arg(during[i].size())
                .arg(median(before[i]), 0, 'f', 2)
                .arg(median(after[i]), 0, 'f', 2),
            "µs", median(during[i]), median(before[i]),
            QStringLiteral("%1 ≤ 1.10: %2").arg(ratio, 0, 'f', 2).arg(ratio <= 1.10 ? "met" : "**missed**"));
    }

    // W1 with the index (kept up in the background while the calls run) and without it.
    qint64 seq = config.layout.writeSize;
    const double withIndex = w1Millis(engine, seq, 7);
    Clock catchUp;
    catchUp.start();
    KivEngine::searchChatMsgs(QStringLiteral("friday"), hits, 50);
    const double catchUpMs = catchUp.elapsed();

    // Searches beside one addChatMsg of 150,000 messages, and the same searches without it.
    const auto searchOnce = [&] { KivEngine::searchChatMsgs(QStringLiteral("friday"), hits, 50); };
    const BesideBatch batch = searchesBesideBatch(engine, seq, 150000, 500);
    const double p99 = percentile(batch.beside, 0.99);
    row("W8",
        QStringLiteral("p99 of a search (\"friday\", 50 hits) beside one addChatMsg of 150,000 messages [%1 "
                       "searches during its %2 ms; without it: baseline]")
            .arg(batch.beside.size())
            .arg(batch.batchMs, 0, 'f', 0),
        "ms", p99, percentile(batch.quiet, 0.99),
        QStringLiteral("≤ 10 ms: %1").arg(p99 <= 10 ? "met" : "**missed**"));
    {
        Clock c;
        c.start();
        searchOnce();
        row("W8", "first search after that batch (the index catching up with 150,000 messages)", "ms",
            c.nsecsElapsed() / 1e6, 0, "-");
    }

    // A start with a current index: the walk at init until the index is in use again. The first
    // start after the batch also applies what the worker had not yet; the second finds it current.
    KivEngine::DataBaseEngine::release();
    const qint64 firstRestart = g_since.elapsed();
    engine = startEngine(indexed);
    waitForIndex(firstRestart, 600);
    KivEngine::DataBaseEngine::release();
    Clock restart;
    restart.start();
    const qint64 secondRestart = g_since.elapsed();
    engine = startEngine(indexed);
    const double restartInitMs = restart.nsecsElapsed() / 1e6;
    const double walkMs = waitForIndex(secondRestart, 600);
    row("W8",
        QStringLiteral("start with a current index: from init until the index is in use [init took %1 ms]")
            .arg(restartInitMs, 0, 'f', 0),
        "ms", walkMs, 0,
        QStringLiteral("≤ 50 ms: %1").arg(walkMs >= 0 && walkMs <= 50 ? "met" : "**missed**"));

    // clearChatMsg with the index, beside the same DELETE through the C API on the other copy (which
    // gets the same rows first).
    const qint64 rowsBeforeClear = [&] {
        RawConnection c(store, QString::fromLatin1(kPassphrase));
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.handle(), "SELECT count(*) FROM ChatMsg", -1, &st, nullptr);
        qint64 n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        return n;
    }();
    Clock clear;
    clear.start();
    if (!engine->clearChatMsg()) std::fprintf(stderr, "search bench: clearChatMsg failed\n");
    const double clearMs = clear.nsecsElapsed() / 1e6;
    Clock afterClear;
    afterClear.start();
    searchOnce();
    const double afterClearMs = afterClear.nsecsElapsed() / 1e6;
    KivEngine::DataBaseEngine::release();

    qputenv("KIV_SEARCH_INDEX", "off");
    engine = startEngine(unindexed);
    qint64 seqWithout = config.layout.writeSize;
    const double withoutIndex = w1Millis(engine, seqWithout, 7);
    std::vector<std::shared_ptr<ChatMsg>> bigWithout = largeBatch(seqWithout, 150000);
    engine->addChatMsg(bigWithout);
    KivEngine::DataBaseEngine::release();
    qunsetenv("KIV_SEARCH_INDEX");
    const double ratio = withIndex / withoutIndex;
    row("W8", "W1 addChatMsg, one call of 10,000 sent messages, with the index (without it: baseline)", "ms",
        withIndex, withoutIndex,
        QStringLiteral("%1 ≤ 1.15: %2").arg(ratio, 0, 'f', 2).arg(ratio <= 1.15 ? "met" : "**missed**"));
    row("W8", "first search after the 7 W1 calls (the index catching up with 70,000 messages)", "ms",
        catchUpMs, 0, "-");
    // release while the index is being built from nothing (on the other copy, which has none).
    engine = startEngine(unindexed);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Clock releasing;
    releasing.start();
    KivEngine::DataBaseEngine::release();
    const double releaseMs = releasing.nsecsElapsed() / 1e6;
    row("W8", "release() 3 s into the build of the index from nothing", "ms", releaseMs, 0,
        QStringLiteral("≤ 100 ms: %1").arg(releaseMs <= 100 ? "met" : "**missed**"));
    double rawClearMs = 0;
    {
        RawConnection c(storeFile(unindexed, true), QString::fromLatin1(kPassphrase));
        Clock raw;
        raw.start();
        sqlite3_exec(c.handle(), "DELETE FROM ChatMsg; DELETE FROM BizChatMsg;", nullptr, nullptr, nullptr);
        rawClearMs = raw.nsecsElapsed() / 1e6;
    }
    const double clearRatio = clearMs / rawClearMs;
    row("W8",
        QStringLiteral(
            "clearChatMsg of %1 messages with the index (baseline: the same DELETEs through the C API)")
            .arg(rowsBeforeClear),
        "ms", clearMs, rawClearMs,
        QStringLiteral("%1 ≤ 1.10: %2")
            .arg(clearRatio, 0, 'f', 2)
            .arg(clearRatio <= 1.10 ? "met" : "**missed**"));
    row("W8", "first search after the clear", "ms", afterClearMs, 0, "-");

    qInstallMessageHandler(g_previousHandler);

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
        << " messages). Medians unless a figure says otherwise; *baseline* is, for the queries, the same "
           "search written as a LIKE scan against the SQLCipher C API (newest first, stopping at 50), for W1 "
           "the engine without its index (KIV_SEARCH_INDEX=off), for W3 the same read without a rebuild "
           "running, for the clear the same DELETEs through the C API.\n\n"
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
