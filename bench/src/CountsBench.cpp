// W10 at the sizes of whole stores: queryChatMsgCount and calcValidMsgCount over the last million
// server ids (or the whole conversation when it is smaller) on stores of one conversation of 10,000,
// 1,000,000 and 10,000,000 messages, the engine beside the C API running the same statements and
// beside the C API running what the engine ran before (a count of both tables' rows; the range
// walked through svrid_index, each row read for its talker and type); and the memory 64 threads'
// connections take after both counts. The stores are built once in <work>/counts/<size> and kept
// for later runs. The search index is off (KIV_SEARCH_INDEX=off) in this mode: neither count
// touches it, and its walk of ten million messages would run beside every figure.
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

constexpr int kRepetitions = 3;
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

// The store of one size, built unless a run before kept it.
bool prepareStore(const QString& work, int size) {
    const QString dir = countsDir(work, size);
    Layout layout;
    layout.historySizes = {size};
    layout.otherConversations = 0;
    layout.otherSize = 0;
    layout.writeSize = 0;
    layout.sessions = 10;
    Layout kept;
    if (QFile::exists(storeFile(dir, true)) && Layout::load(dir + "/layout.json", &kept) &&
        kept.describe() == layout.describe())
        return true;
    std::printf("counts: building the store of %d messages in %s\n", size, dir.toUtf8().constData());
    std::fflush(stdout);
    if (!buildStore(dir, QString::fromLatin1(kPassphrase), layout)) return false;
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
        // the engine's): let it pass before anything is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        active = dir;
    }
    return engine;
}

void shape(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.2);
}

template <typename Op>
void timed(benchmark::State& st, Op op) {
    if (!op()) return st.SkipWithError("the operation failed");  // untimed: connection and cache
    for (auto _ : st)
        if (!op()) return st.SkipWithError("the operation failed");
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
        // The engine first in even rounds, the C API first in odd ones.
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
        auto reg = [&](const std::string& name, auto body) {
            shape(benchmark::RegisterBenchmark(name.c_str(), body));
        };
        if (rep % 2 == 0) {
            reg("W10.store_count." + n + ".engine-enc" + suffix, engineCount);
            reg("W10.store_count." + n + ".raw-enc" + suffix, rawCount);
        } else {
            reg("W10.store_count." + n + ".raw-enc" + suffix, rawCount);
            reg("W10.store_count." + n + ".engine-enc" + suffix, engineCount);
        }
        reg("W10.store_count_rows." + n + ".raw-enc" + suffix, rawRows);
        if (rep % 2 == 0) {
            reg("W10.store_valid." + n + ".engine-enc" + suffix, engineValid);
            reg("W10.store_valid." + n + ".raw-enc" + suffix, rawValid);
        } else {
            reg("W10.store_valid." + n + ".raw-enc" + suffix, rawValid);
            reg("W10.store_valid." + n + ".engine-enc" + suffix, engineValid);
        }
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

}  // namespace

int countsBench(const QString& work, const QString& sizesText, int argc, char** argv) {
    qputenv("KIV_SEARCH_INDEX", "off");
    benchmark::Initialize(&argc, argv);
    std::vector<int> sizes;
    for (const QString& s : (sizesText.isEmpty() ? QStringLiteral("10000,1000000,10000000") : sizesText)
                                .split(QLatin1Char(','), Qt::SkipEmptyParts))
        sizes.push_back(s.toInt());
    std::map<int, Contestants> contestants;
    for (int size : sizes) {
        if (size <= 0 || !prepareStore(work, size)) return 1;
        Contestants& c = contestants[size];
        c.dir = countsDir(work, size);
        c.raw = std::make_unique<RawStore>(storeFile(c.dir, true), QString::fromLatin1(kPassphrase));
        registerSize(work, size, c);
    }
    QJsonObject meta;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        meta["load_before"] = QStringLiteral("%1 %2 %3").arg(load[0]).arg(load[1]).arg(load[2]);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (getloadavg(load, 3) == 3)
        meta["load_after"] = QStringLiteral("%1 %2 %3").arg(load[0]).arg(load[1]).arg(load[2]);
    QJsonObject bytes;
    for (int size : sizes)
        bytes[QString::number(size)] =
            static_cast<double>(QFile(storeFile(countsDir(work, size), true)).size());
    meta["store_bytes"] = bytes;
    QFile f(work + "/counts-meta.json");
    if (f.open(QIODevice::WriteOnly)) f.write(QJsonDocument(meta).toJson());
    for (auto& e : contestants) e.second.raw->closeThreadConnection();
    EngineStore::shutDown();
    return 0;
}

}  // namespace Bench
