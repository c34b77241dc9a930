// W10 at the sizes of whole stores: queryChatMsgCount and calcValidMsgCount over the last million
// server ids (or the whole conversation when it is smaller) on stores of one conversation of 10,000,
// 1,000,000 and 10,000,000 messages, the engine beside the C API running the same statements and
// beside the C API running what the engine ran before (a count of both tables' rows; the range
// walked through svrid_index, each row read for its talker and type); and the memory 64 threads'
// connections take after both counts. The stores are built once in <work>/counts/<size> and kept
// for later runs. The search index is off (KIV_SEARCH_INDEX=off) in this mode: neither count
// touches it, and its walk of ten million messages would run beside every figure. W11 times
// clearChatMsg on copies of the 1M store beside a plain DELETE through the C API.
//
//   kiv_bench counts --work=DIR [--sizes=10000,1000000,10000000] [benchmark flags]
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchData.h"
#include "EngineStore.h"
#include "RawStore.h"

namespace Bench {

namespace {

constexpr int kRepetitions = 5;       // W10: each figure's ratio is the median of five pairs
constexpr int kClearRepetitions = 3;  // W11: a copy of the 1M store per repetition and contestant
constexpr int kThreads = 64;
constexpr int kLongestRange = 1000000;

QString countsDir(const QString& work, int size) {
    return QStringLiteral("%1/counts/%2").arg(work).arg(size);
}

// The resident size of this process, KiB.
long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

// The store of one size, built unless a run before kept one made by this generator with the
// schema the engine creates now (its layout.json says what made it, and its own schema is read
// back, so that a store of an older build is never measured as if this one had made it).
bool prepareStore(const QString& work, int size) {
    const QString dir = countsDir(work, size);
    const QString passphrase = QString::fromLatin1(kPassphrase);
    static const QString schema = engineSchema(passphrase);
    if (schema.isEmpty()) {
        std::fprintf(stderr, "counts: cannot read the schema of a store the engine creates\n");
        return false;
    }
    Layout layout;
    layout.historySizes = {size};
    layout.otherConversations = 0;
    layout.otherSize = 0;
    layout.writeSize = 0;
    layout.sessions = 10;
    layout.builtBy = storeFingerprint(schema);
    const QString file = storeFile(dir, true);
    Layout kept;
    const bool exists = QFile::exists(file);
    if (exists && Layout::load(dir + "/layout.json", &kept) && kept.describe() == layout.describe() &&
        kept.builtBy == layout.builtBy && schemaOf(file, passphrase) == schema)
        return true;
    if (exists)
        std::printf("counts: the kept store of %d messages was not made by this build: building it again\n",
                    size);
    std::printf("counts: building the store of %d messages in %s\n", size, dir.toUtf8().constData());
    std::fflush(stdout);
    if (!buildStore(dir, passphrase, layout)) return false;
    if (schemaOf(file, passphrase) != schema) {
        std::fprintf(stderr, "counts: the store built in %s has not the engine's schema\n",
                     dir.toUtf8().constData());
        return false;
    }
    return layout.save(dir + "/layout.json");
}

struct Contestants {
    QString dir;
    std::unique_ptr<RawStore> raw;
};

Store& engineOn(const QString& dir) {
    static QString active;
    Store& engine = EngineStore::activate(dir, QString::fromLatin1(kPassphrase));
    if (active != dir) {
        // The table versions are rewritten in the background (one short transaction on a thread of
        // the engine's), and the calling thread's first request takes a connection the engine then
        // opens again in the background: let both pass before anything is timed.
        int count = 0;
        engine.queryChatMsgCount(count);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        active = dir;
    }
    return engine;
}

void shape(benchmark::internal::Benchmark* b, double minTime = 0.2) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(minTime);
}

// The range count takes 0.15-0.25 s a call at a million ids: in 0.2 s a figure was one or two calls,
// and the median of three such figures moved by a fifth from one run to the next on the same build.
// A second of calls per figure (five or more) is what makes its ratio to the C API mean something.
constexpr double kRangeCountMinTime = 1.0;

template <typename Op>
void timed(benchmark::State& st, Op op) {
    if (!op()) return st.SkipWithError("the operation failed");  // untimed: connection and cache
    for (auto _ : st)
        if (!op()) return st.SkipWithError("the operation failed");
}

// The engine's figure and the C API's under one name, the engine first in even repetitions and the
// C API first in odd ones.
template <typename Engine, typename Raw, typename Reg>
void registerPair(int rep, const std::string& name, const std::string& suffix, Engine engine, Raw raw,
                  const Reg& reg) {
    if (rep % 2 == 0) {
        reg(name + ".engine-enc" + suffix, engine);
        reg(name + ".raw-enc" + suffix, raw);
    } else {
        reg(name + ".raw-enc" + suffix, raw);
        reg(name + ".engine-enc" + suffix, engine);
    }
}

void registerSize(const QString& work, int size, Contestants& c) {
    const std::string n = std::to_string(size);
    const ClusterID conversation = historyConversation(0);
    const quint64 last = lastMsgID(size);
    const int range = std::min(size, kLongestRange);
    const quint64 from = last - static_cast<quint64>(range);
    const std::string r = std::to_string(range);
    QString dir = countsDir(work, size);
    RawStore* raw = c.raw.get();
    for (int rep = 0; rep < kRepetitions; ++rep) {
        const std::string suffix = ".r" + std::to_string(rep);
        auto engineCount = [dir, size](benchmark::State& st) {
            Store& s = engineOn(dir);
            timed(st, [&] {
                int count = 0;
                return s.queryChatMsgCount(count) && count == size;
            });
        };
        auto rawCount = [raw, size](benchmark::State& st) {
            timed(st, [&] {
                int count = 0;
                return raw->queryChatMsgCount(count) && count == size;
            });
        };
        auto rawRows = [raw, size](benchmark::State& st) {
            timed(st, [&] {
                int count = 0;
                return raw->countRowsOfBothTables(count) && count == size;
            });
        };
        auto engineValid = [dir, conversation, from, last](benchmark::State& st) {
            Store& s = engineOn(dir);
            timed(st, [&] { return s.calcValidMsgCount(conversation, from, last) > 0; });
        };
        auto rawValid = [raw, conversation, from, last](benchmark::State& st) {
            timed(st, [&] { return raw->calcValidMsgCount(conversation, from, last) > 0; });
        };
        auto rawValidRows = [raw, conversation, from, last](benchmark::State& st) {
            timed(st, [&] { return raw->calcValidMsgCountThroughRows(conversation, from, last) > 0; });
        };
        const auto reg = [](const std::string& name, auto body) {
            shape(benchmark::RegisterBenchmark(name.c_str(), body));
        };
        const auto regRange = [](const std::string& name, auto body) {
            shape(benchmark::RegisterBenchmark(name.c_str(), body), kRangeCountMinTime);
        };
        registerPair(rep, "W10.store_count." + n, suffix, engineCount, rawCount, reg);
        reg("W10.store_count_rows." + n + ".raw-enc" + suffix, rawRows);
        registerPair(rep, "W10.store_valid." + n, suffix, engineValid, rawValid, regRange);
        reg("W10.store_valid_rows." + n + ".raw-enc" + suffix, rawValidRows);
    }
    // The memory of 64 threads' connections, each after both counts (its cache as they leave it).
    benchmark::RegisterBenchmark(
        ("W10.memory_64." + n + ".engine-enc.r0").c_str(),
        [dir, conversation, from, last](benchmark::State& st) {
            Store& s = engineOn(dir);
            for (auto _ : st) {
                const long before = residentKib();
                std::atomic<bool> ok{true};
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([&] {
                        int count = 0;
                        if (!s.queryChatMsgCount(count) || s.calcValidMsgCount(conversation, from, last) <= 0)
                            ok = false;
                    });
                for (std::thread& t : threads) t.join();
                const long after = residentKib();
                st.counters["total_kib"] = static_cast<double>(after - before);
                st.counters["per_connection_kib"] = static_cast<double>(after - before) / kThreads;
                if (!ok) st.SkipWithError("a count failed");
            }
        })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// W11: clearChatMsg on a copy of the 1M store beside a plain DELETE of the same rows through the C
// API on another copy (the per-row count triggers fire for both). The copies are made before any
// connection of this process opens the store, one pair per repetition (a clear empties its copy).
constexpr int kClearSize = 1000000;

QString clearDir(const QString& work, int rep, const char* who) {
    return QStringLiteral("%1/clear/r%2/%3").arg(work).arg(rep).arg(QLatin1String(who));
}

bool copyForClear(const QString& work, int size) {
    const QDir from(countsDir(work, size) + "/history");
    for (int rep = 0; rep < kClearRepetitions; ++rep)
        for (const char* who : {"engine-enc", "raw-enc"}) {
            const QString dir = clearDir(work, rep, who);
            QDir(dir).removeRecursively();
            if (!QDir().mkpath(dir + "/history")) return false;
            for (const QString& name : from.entryList(QDir::Files))
                if (!QFile::copy(from.filePath(name), dir + "/history/" + name)) return false;
        }
    return true;
}

void registerClear(const QString& work, std::vector<std::unique_ptr<RawStore>>& raws) {
    const std::string n = std::to_string(kClearSize);
    for (int rep = 0; rep < kClearRepetitions; ++rep) {
        const std::string suffix = ".r" + std::to_string(rep);
        const QString engineDir = clearDir(work, rep, "engine-enc");
        raws.push_back(std::make_unique<RawStore>(storeFile(clearDir(work, rep, "raw-enc"), true),
                                                  QString::fromLatin1(kPassphrase)));
        RawStore* raw = raws.back().get();
        auto engineClear = [engineDir](benchmark::State& st) {
            EngineStore& s = EngineStore::activate(engineDir, QString::fromLatin1(kPassphrase));
            int count = 0;
            if (!s.queryChatMsgCount(count) || count != kClearSize)  // untimed: the connection
                return st.SkipWithError("the copy is not the store");
            // The table versions' write, and the connection opened again for the one taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (auto _ : st) {
                const auto start = std::chrono::steady_clock::now();
                const bool ok = s.clearChatMsg();
                st.SetIterationTime(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                if (!ok || !s.queryChatMsgCount(count) || count != 0)
                    return st.SkipWithError("the clear failed");
            }
        };
        auto rawClear = [raw](benchmark::State& st) {
            int count = 0;
            if (!raw->queryChatMsgCount(count) || count != kClearSize)
                return st.SkipWithError("the copy is not the store");
            for (auto _ : st) {
                const auto start = std::chrono::steady_clock::now();
                const bool ok = raw->clearChatMsg();
                st.SetIterationTime(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                if (!ok || !raw->queryChatMsgCount(count) || count != 0)
                    return st.SkipWithError("the clear failed");
            }
        };
        const auto reg = [](const std::string& name, auto body) {
            benchmark::RegisterBenchmark(name.c_str(), body)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        registerPair(rep, "W11.clear." + n, suffix, engineClear, rawClear, reg);
    }
}

}  // namespace

int countsBench(const QString& work, const QString& sizesText, int argc, char** argv) {
    qputenv("KIV_SEARCH_INDEX", "off");
    benchmark::Initialize(&argc, argv);
    std::vector<int> sizes;
    for (const QString& s : (sizesText.isEmpty() ? QStringLiteral("10000,1000000,10000000") : sizesText)
                                .split(QLatin1Char(','), Qt::SkipEmptyParts))
        sizes.push_back(s.toInt());
    std::map<int, Contestants> contestants;
    std::vector<std::unique_ptr<RawStore>> clearRaws;
    for (int size : sizes) {
        if (size <= 0 || !prepareStore(work, size)) return 1;
        if (size == kClearSize) {
            if (!copyForClear(work, size)) {
                std::fprintf(stderr, "counts: cannot copy the store for the clear\n");
                return 1;
            }
            registerClear(work, clearRaws);
        }
        Contestants& c = contestants[size];
        c.dir = countsDir(work, size);
        c.raw = std::make_unique<RawStore>(storeFile(c.dir, true), QString::fromLatin1(kPassphrase));
        registerSize(work, size, c);
    }
    QJsonObject meta;
    recordCores(meta);
    meta["load_before"] = loadAverage();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    meta["load_after"] = loadAverage();
    QJsonObject bytes;
    for (int size : sizes)
        bytes[QString::number(size)] =
            static_cast<double>(QFile(storeFile(countsDir(work, size), true)).size());
    meta["store_bytes"] = bytes;
    QFile f(work + "/counts-meta.json");
    if (f.open(QIODevice::WriteOnly)) f.write(QJsonDocument(meta).toJson());
    for (auto& e : contestants) e.second.raw->closeThreadConnection();
    for (auto& raw : clearRaws) raw->closeThreadConnection();
    EngineStore::shutDown();
    QDir(work + "/clear").removeRecursively();
    return 0;
}

}  // namespace Bench
