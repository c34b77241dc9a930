#include "Workloads.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "EngineStore.h"
#include "QtSqlStore.h"
#include "RawStore.h"

namespace Bench {

namespace {

using Clock = std::chrono::steady_clock;

const Who kAll[] = {Who::EngineEncrypted, Who::RawEncrypted, Who::RawPlain, Who::QtSqlPlain,
                    Who::EnginePlain};
// W9: the encrypted contestants.
const Who kSnapshot[] = {Who::EngineEncrypted, Who::RawEncrypted};
// W6 on every contestant: the plain C API shows what SQLite itself loses to a writer on a plain store.
const Who kConcurrent[] = {Who::EngineEncrypted, Who::RawEncrypted, Who::RawPlain, Who::QtSqlPlain,
                           Who::EnginePlain};

constexpr int kReadRepetitions = 7;
constexpr int kWriteRepetitions = 5;
constexpr int kPendingRepetitions = 7;
constexpr int kConnectRepetitions = 5;
constexpr int kConcurrentRepetitions = 3;
// Seconds per repetition of a read: its call is repeated until they have passed (thousands of calls
// of a read of microseconds); KIV_BENCH_MIN_TIME overrides it (for profiling one figure).
double readMinTime() {
    static const double seconds = qEnvironmentVariableIsSet("KIV_BENCH_MIN_TIME")
                                      ? qEnvironmentVariable("KIV_BENCH_MIN_TIME").toDouble()
                                      : 0.15;
    return seconds;
}
// Seconds per repetition of a read that takes a tenth of a second or more at the largest size (a
// count over a whole conversation of a million): five calls or more rather than one or two.
constexpr double kLongReadMinTime = 1.0;
constexpr int kBatch = 10000;        // W1
constexpr int kSessionBatches = 5;   // W4, batches of every entry per repetition (~70 ms each)
constexpr int kPendingCalls = 1000;  // W2
// W3 pending add, calls (commits) per repetition. Each adds a row to the conversation's unsent
// messages, which every later history page of that conversation reads (the memory mode's paging
// and W6 among them), so the rows a run leaves stay few.
constexpr int kPendingIterations = 50;
constexpr int kLookups = 200;         // W5
constexpr int kStoredIdRounds = 200;  // W5 stored ids: lists per repetition, each asked twice
constexpr int kReaders = 8;           // W6
constexpr int kWriterBatch = 100;
constexpr double kConcurrentSeconds = 1.5;
constexpr int kConnectIterations = 6;  // W7, new threads per repetition
constexpr int kStartingTogether = 12;  // W7, threads that ask at the same moment
constexpr int kStartingTogetherIterations = 3;
constexpr int kConnectRestMs = 100;    // W7, between two rounds of new threads
constexpr int kSnapshotHoldMs = 2000;  // W9
constexpr int kSnapshotContentChars = 4000;

const char* const kLabels[] = {"engine-enc", "raw-enc", "raw-plain", "qtsql-plain", "engine-plain"};

// The threads of W7, kept until the run ends, asleep until then (a thread that woke now and then
// would load the machine under every later figure).
std::promise<void> g_releaseParked;
std::shared_future<void> parkedUntil() {
    static const std::shared_future<void> until = g_releaseParked.get_future().share();
    return until;
}
std::vector<std::thread>& parkedThreads() {
    static std::vector<std::thread> threads;
    return threads;
}

// CPU time of the calling thread, µs.
double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool sameMsgs(const Msgs& a, const Msgs& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i] || !b[i] || *a[i] != *b[i]) return false;
    return true;
}

bool sameMsg(const MsgPtr& a, const MsgPtr& b) {
    return (!a && !b) || (a && b && *a == *b);
}

void failed(benchmark::State& st) {
    st.SkipWithError("the operation failed (or is not available in this build)");
}

// The W3 parameters of one conversation.
struct Conversation {
    ClusterID id;
    int messages;
    quint64 last;
};

Conversation conversation(const RunConfig& config, int sizeIndex) {
    const int n = config.layout.historySizes[static_cast<size_t>(sizeIndex)];
    return {historyConversation(sizeIndex), n, lastMsgID(n)};
}

MsgPtr newestOf(const Conversation& c) {
    return std::make_shared<ChatMsg>(makeMessage(c.id, c.messages - 1, ChatMsg::Success));
}

std::vector<quint64> storedIdsAsked(const Conversation& c, qint64 round, qint64 absentRound) {
    // 150 ids spread over the history (chosen by round), 50 it does not hold (by absentRound).
    std::vector<quint64> ids;
    ids.reserve(kLookups);
    for (int k = 0; k < kLookups; ++k) {
        if (k % 4 == 3) {
            ids.push_back(c.last + 1 + static_cast<quint64>(k) +
                          static_cast<quint64>(absentRound) * kLookups);
        } else {
            const qint64 seq = (static_cast<qint64>(k) * 4999 + round * 7) % c.messages;
            ids.push_back(kFirstMsgID + static_cast<quint64>(seq));
        }
    }
    return ids;
}

using Body = std::function<void(benchmark::State&, Store&)>;
using Shape = std::function<void(benchmark::internal::Benchmark*)>;

// The contestants of the phase being registered: first every figure of the encrypted ones, then
// every figure of the plain ones, so that the engine is started once on each store (as each baseline
// opens its store once) and never releases its connections between figures.
bool g_encryptedPhase = true;

void add(const RunConfig& config, const std::string& workload, const std::string& figure, long size, Who who,
         int repetition, const Body& body, const Shape& shape) {
    // workload.figure.size.contestant.repetition: the report splits the name on '.'.
    const std::string name = workload + "." + figure + "." + std::to_string(size) + "." + label(who) + ".r" +
                             std::to_string(repetition);
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [config, who, body](benchmark::State& st) {
        Store& s = store(config, who);
        // Untimed: the calling thread's connection (key derivation included) and whatever the
        // contestant still does in the background from the figure before.
        MsgPtr out;
        if (!s.queryLastChatMsg(historyConversation(0), out) || !out) return failed(st);
        s.settle();
        body(st, s);
        s.settle();
    });
    b->Unit(benchmark::kMicrosecond);
    shape(b);
}

// One figure at one conversation size; its own shape where it takes another time than the figure's.
struct Variant {
    long size;
    Body body;
    Shape shape;
};

// Registers the repetitions of one figure, at each of its sizes, for the given contestants of the
// current phase, interleaved so that whatever else the machine does at one moment falls on every
// contestant and every size alike: round after round, each in the opposite order of the last. The
// report takes the median of each contestant's repetitions.
template <size_t N>
void addInterleaved(const RunConfig& config, const Who (&whos)[N], const std::string& workload,
                    const std::string& figure, const std::vector<Variant>& variants, int repetitions,
                    const Shape& shape) {
    std::vector<Who> whoList;
    for (Who who : whos)
        if (isEncrypted(who) == g_encryptedPhase) whoList.push_back(who);
    for (int r = 0; r < repetitions; ++r) {
        for (size_t v = 0; v < variants.size(); ++v) {
            const Variant& variant = variants[r % 2 ? variants.size() - 1 - v : v];
            for (size_t i = 0; i < whoList.size(); ++i)
                add(config, workload, figure, variant.size, whoList[(r + v) % 2 ? whoList.size() - 1 - i : i],
                    r, variant.body, variant.shape ? variant.shape : shape);
        }
    }
}

template <size_t N>
void addAll(const RunConfig& config, const Who (&whos)[N], const std::string& workload,
            const std::string& figure, long size, int repetitions, const Body& body, const Shape& shape) {
    addInterleaved(config, whos, workload, figure, {{size, body, Shape()}}, repetitions, shape);
}

void readShape(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->MinTime(readMinTime());
}

void longReadShape(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->MinTime(std::max(readMinTime(), kLongReadMinTime));
}

// A read timed call by call, after one untimed call that opens the connection and warms its cache.
template <typename Op>
Body readBody(Op op) {
    return [op](benchmark::State& st, Store& s) {
        if (!op(s)) return failed(st);
        for (auto _ : st)
            if (!op(s)) return failed(st);
    };
}

}  // namespace

QString templateDir(const QString& workDir, bool encrypted) {
    return workDir + (encrypted ? "/templates/enc" : "/templates/plain");
}

QString contestantDir(const QString& workDir, Who who) {
    return workDir + "/run/" + label(who);
}

const char* label(Who who) {
    return kLabels[static_cast<int>(who)];
}

bool whoOf(const QString& text, Who* who) {
    for (Who w : kAll)
        if (text == QLatin1String(label(w))) return *who = w, true;
    return false;
}

bool isEncrypted(Who who) {
    return who == Who::EngineEncrypted || who == Who::RawEncrypted;
}

bool prepareContestants(const RunConfig& config) {
    for (Who who : kAll) {
        const QString dir = contestantDir(config.workDir, who);
        QDir(dir).removeRecursively();
        if (!QDir().mkpath(dir + "/history")) return false;
        const QString from = storeFile(templateDir(config.workDir, isEncrypted(who)), isEncrypted(who));
        const QString to = storeFile(dir, isEncrypted(who));
        if (!QFile::copy(from, to)) {
            std::fprintf(stderr, "cannot copy %s to %s\n", from.toUtf8().constData(),
                         to.toUtf8().constData());
            return false;
        }
    }
    return true;
}

Store& store(const RunConfig& config, Who who) {
    static RawStore rawEncrypted(storeFile(contestantDir(config.workDir, Who::RawEncrypted), true),
                                 kPassphrase);
    static RawStore rawPlain(storeFile(contestantDir(config.workDir, Who::RawPlain), false), QString());
    static QtSqlStore qtsql(storeFile(contestantDir(config.workDir, Who::QtSqlPlain), false));
    switch (who) {
        case Who::EngineEncrypted:
        case Who::EnginePlain: {
            const bool encrypted = who == Who::EngineEncrypted;
            const QString dir = contestantDir(config.workDir, who);
            static QString active;
            Store& engine =
                EngineStore::activate(dir, encrypted ? QString::fromLatin1(kPassphrase) : QString());
            if (active != dir) {
                // init rewrites the table versions (one short transaction on a thread of the
                // engine's) and walks the store for the search index in the background; activate()
                // waits for the walk, the settle for the changes after it. The settle took this
                // thread's connection from those the engine opens ahead, and the engine opens
                // another in the background: let that pass too.
                engine.settle();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                active = dir;
            }
            return engine;
        }
        case Who::RawEncrypted:
            return rawEncrypted;
        case Who::RawPlain:
            return rawPlain;
        case Who::QtSqlPlain:
            return qtsql;
    }
    return rawEncrypted;
}

void closeContestants() {
    static bool released = false;
    parkedUntil();
    if (!released) g_releaseParked.set_value();
    released = true;
    for (std::thread& t : parkedThreads()) t.join();
    parkedThreads().clear();
    for (Who who : {Who::RawEncrypted, Who::RawPlain, Who::QtSqlPlain})
        store(RunConfig(), who).closeThreadConnection();
    EngineStore::shutDown();
}

bool verifyContestants(const RunConfig& config) {
    bool same = true;
    struct Result {
        bool ok = false;
        Msgs page, middle;
        MsgPtr last, previous, byMsgID;
        int valid = 0, validAll = 0, count = 0;
        std::vector<quint64> mentions, stored;
        std::vector<std::shared_ptr<Session>> sessions;
    };
    auto run = [&](Store& s, const Conversation& c) {
        Result r;
        r.ok =
            s.queryChatMsgs(c.id, r.page, kPageSize, c.last + 1) &&
            s.queryChatMsgs(c.id, r.middle, kPageSize, kFirstMsgID + static_cast<quint64>(c.messages / 2)) &&
            s.queryLastChatMsg(c.id, r.last) &&
            s.queryPreviousMsg(c.id, newestOf(c), kEveryFiftyType, r.previous) &&
            s.queryChatMsgByMsgID(c.id, kFirstMsgID + static_cast<quint64>(c.messages / 3), r.byMsgID) &&
            s.queryMentionMeChatMsgs(c.id, c.last - 999, r.mentions) &&
            s.queryStoredMsgId(c.id, storedIdsAsked(c, 0, 0), r.stored) && s.querySession(r.sessions, true) &&
            s.queryChatMsgCount(r.count);
        r.valid = s.calcValidMsgCount(c.id, c.last - 1000, c.last);
        r.validAll = s.calcValidMsgCount(c.id, kFirstMsgID - 1, c.last);
        return r;
    };
    for (size_t si = 0; si < config.layout.historySizes.size(); ++si) {
        const Conversation c = conversation(config, static_cast<int>(si));
        const Result reference = run(store(config, Who::EngineEncrypted), c);
        if (!reference.ok) {
            std::fprintf(stderr, "verify: an engine read failed on the conversation of %d messages\n",
                         c.messages);
            return false;
        }
        if (reference.page.size() != static_cast<size_t>(kPageSize) || !reference.last ||
            reference.count != config.layout.totalMessages() || !reference.previous || !reference.byMsgID ||
            reference.sessions.size() != static_cast<size_t>(config.layout.sessions)) {
            std::fprintf(stderr, "verify: the engine's results do not fit the generated data (%d messages)\n",
                         c.messages);
            same = false;
        }
        for (Who who : kAll) {
            if (who == Who::EngineEncrypted) continue;
            const Result r = run(store(config, who), c);
            const char* what = nullptr;
            if (!r.ok)
                what = "a read failed";
            else if (!sameMsgs(r.page, reference.page))
                what = "newest page";
            else if (!sameMsgs(r.middle, reference.middle))
                what = "middle page";
            else if (!sameMsg(r.last, reference.last))
                what = "last message";
            else if (!sameMsg(r.previous, reference.previous))
                what = "previous message";
            else if (!sameMsg(r.byMsgID, reference.byMsgID))
                what = "message by server id";
            else if (r.mentions != reference.mentions)
                what = "mentions";
            else if (r.stored != reference.stored)
                what = "stored ids";
            else if (r.valid != reference.valid || r.validAll != reference.validAll)
                what = "valid count";
            else if (r.count != reference.count)
                what = "message count";
            else if (r.sessions.size() != reference.sessions.size() ||
                     *r.sessions.front() != *reference.sessions.front() ||
                     *r.sessions.back() != *reference.sessions.back())
                what = "conversation list";
            if (what) {
                std::fprintf(stderr, "verify: %s differs from the engine on %s (%d messages)\n", label(who),
                             what, c.messages);
                same = false;
            }
        }
    }
    return same;
}

namespace {
void registerPhase(const RunConfig& config);
}

void registerWorkloads(const RunConfig& config) {
    for (bool encrypted : {true, false}) {
        g_encryptedPhase = encrypted;
        registerPhase(config);
    }
}

namespace {

void registerPhase(const RunConfig& config) {
    const Layout& layout = config.layout;
    const int sizes = static_cast<int>(layout.historySizes.size());
    const Conversation largest = conversation(config, sizes - 1);

    // W7: a new thread's first request: open, key derivation, pragmas, then one read. Every thread
    // stays alive until the end of the run, so that each one is a thread the store has never seen
    // (the system hands a finished thread's id to the next one, and the engine's pool keeps the
    // connection of an id).
    addAll(
        config, kAll, "W7", "first_request", 0, kConnectRepetitions,
        [config](benchmark::State& st, Store& s) {
            const Conversation c = conversation(config, 0);
            bool ok = true;
            double cpu = 0;  // written by each timed thread before it answers
            // Untimed: one new thread served before the timed ones.
            parkedThreads().emplace_back([&s, c, &ok] {
                MsgPtr out;
                if (!(s.queryLastChatMsg(c.id, out) && out)) ok = false;
                parkedUntil().wait();
                s.closeThreadConnection();
            });
            for (auto _ : st) {
                // Untimed: what the contestant does after new threads came (the engine opens its
                // spare connections again) is over before the next one comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRestMs));
                auto done = std::make_shared<std::promise<bool>>();
                std::future<bool> result = done->get_future();
                const auto start = Clock::now();
                parkedThreads().emplace_back([&s, c, done, &cpu] {
                    MsgPtr out;
                    const double from = threadCpuMicros();
                    const bool found = s.queryLastChatMsg(c.id, out) && out;
                    cpu += threadCpuMicros() - from;
                    done->set_value(found);
                    parkedUntil().wait();
                    s.closeThreadConnection();
                });
                ok = result.get() && ok;
                st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            }
            // The processor time of the request on its thread (the rest of the wait is starting the
            // thread and the scheduler).
            st.counters["thread_cpu_us"] = cpu / static_cast<double>(st.iterations());
            if (!ok) failed(st);
        },
        [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(kConnectIterations); });

    // W7, twelve at once: twelve new threads ask at the same moment; the figure is the wait of the
    // last one served (from the moment they are let go to its answer). Parked like the others.
    addAll(
        config, kAll, "W7", "first_request_x12", kStartingTogether, kConnectRepetitions,
        [config](benchmark::State& st, Store& s) {
            const Conversation c = conversation(config, 0);
            bool ok = true;
            std::mutex cpuMutex;
            double cpu = 0;  // guarded by cpuMutex
            for (auto _ : st) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRestMs));  // as above
                std::atomic<int> ready{0};
                std::atomic<bool> go{false};
                std::vector<std::future<Clock::time_point>> answered;
                for (int t = 0; t < kStartingTogether; ++t) {
                    auto done = std::make_shared<std::promise<Clock::time_point>>();
                    answered.push_back(done->get_future());
                    parkedThreads().emplace_back([&s, c, done, &ready, &go, &ok, &cpuMutex, &cpu] {
                        ++ready;
                        while (!go) std::this_thread::yield();
                        MsgPtr out;
                        const double from = threadCpuMicros();
                        if (!(s.queryLastChatMsg(c.id, out) && out)) ok = false;
                        {
                            std::lock_guard<std::mutex> lock(cpuMutex);
                            cpu += threadCpuMicros() - from;
                        }
                        done->set_value(Clock::now());
                        parkedUntil().wait();
                        s.closeThreadConnection();
                    });
                }
                while (ready < kStartingTogether) std::this_thread::yield();
                const auto start = Clock::now();
                go = true;
                Clock::time_point last = start;
                for (auto& a : answered) last = std::max(last, a.get());
                st.SetIterationTime(std::chrono::duration<double>(last - start).count());
            }
            // Processor time of one thread's request, on average.
            st.counters["thread_cpu_us"] = cpu / static_cast<double>(st.iterations() * kStartingTogether);
            if (!ok) failed(st);
        },
        [](benchmark::internal::Benchmark* b) {
            b->UseManualTime()->Iterations(kStartingTogetherIterations);
        });

    // W4: the conversation list.
    addAll(config, kAll, "W4", "session_list", layout.sessions, kReadRepetitions, readBody([](Store& s) {
               std::vector<std::shared_ptr<Session>> out;
               return s.querySession(out, true) && !out.empty();
           }),
           readShape);
    addAll(
        config, kAll, "W4", "session_batch", layout.sessions, kWriteRepetitions,
        [layout](benchmark::State& st, Store& s) {
            if (!s.updateSession({makeSession(0, 0)})) return failed(st);  // untimed: the write compiled
            for (auto _ : st) {
                st.PauseTiming();
                static std::map<Store*, int> rounds;
                const int round = ++rounds[&s];
                std::vector<std::shared_ptr<Session>> sessions;
                sessions.reserve(static_cast<size_t>(layout.sessions));
                for (int i = 0; i < layout.sessions; ++i) sessions.push_back(makeSession(i, round));
                st.ResumeTiming();
                if (!s.updateSession(sessions)) return failed(st);
            }
        },
        [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Iterations(kSessionBatches); });

    // W5: lookups in the largest conversation.
    addAll(
        config, kAll, "W5", "by_msgid_x200", largest.messages, kReadRepetitions,
        [largest](benchmark::State& st, Store& s) {
            qint64 round = 0;
            MsgPtr out;
            if (!s.queryChatMsgByMsgID(largest.id, largest.last, out) || !out) return failed(st);
            for (auto _ : st) {
                ++round;
                for (int k = 0; k < kLookups; ++k) {
                    const qint64 seq = (static_cast<qint64>(k) * 4999 + round * 7) % largest.messages;
                    if (!s.queryChatMsgByMsgID(largest.id, kFirstMsgID + static_cast<quint64>(seq), out))
                        return failed(st);
                }
            }
        },
        readShape);
    addAll(
        config, kAll, "W5", "stored_ids_200", largest.messages, kReadRepetitions,
        [largest](benchmark::State& st, Store& s) {
            // The lists of every round, made before anything is timed. Untimed first: every round
            // once, so that the pages the timed rounds read are in the system's cache for every
            // contestant alike (the lists spread over the whole conversation, and a contestant
            // that met them first would pay the disk for all). The untimed list of a round holds
            // the same stored ids as its timed one and other absent ids, and no list is ever asked
            // twice (in this repetition or a later one): every text is compiled once, at its only
            // call, as the C API compiles it, and none fills the engine's statement cache (which
            // keeps a text from its second compile on).
            static qint64 nextAbsent = 1;
            std::vector<std::vector<quint64>> rounds;
            std::vector<quint64> out;
            for (qint64 round = 1; round <= kStoredIdRounds; ++round) {
                if (!s.queryStoredMsgId(largest.id, storedIdsAsked(largest, round, nextAbsent++), out))
                    return failed(st);
                rounds.push_back(storedIdsAsked(largest, round, nextAbsent++));
            }
            size_t next = 0;
            for (auto _ : st)
                if (!s.queryStoredMsgId(largest.id, rounds[next++ % rounds.size()], out)) return failed(st);
        },
        [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Iterations(kStoredIdRounds); });

    // W3: conversation-scoped reads at each conversation size; the sizes interleaved too, so that
    // the figures against the size are taken at the same moments.
    std::vector<Conversation> convs;
    for (int si = 0; si < sizes; ++si) convs.push_back(conversation(config, si));
    auto bySize = [&convs](const std::function<Body(const Conversation&)>& make) {
        std::vector<Variant> variants;
        for (const Conversation& c : convs) variants.push_back({c.messages, make(c), Shape()});
        return variants;
    };
    addInterleaved(config, kAll, "W3", "page_newest", bySize([](const Conversation& c) {
                       return readBody([c](Store& s) {
                           Msgs out;
                           return s.queryChatMsgs(c.id, out, kPageSize, c.last + 1) &&
                                  out.size() == kPageSize;
                       });
                   }),
                   kReadRepetitions, readShape);
    addInterleaved(config, kAll, "W3", "page_middle", bySize([](const Conversation& c) {
                       return readBody([c](Store& s) {
                           Msgs out;
                           return s.queryChatMsgs(c.id, out, kPageSize,
                                                  kFirstMsgID + static_cast<quint64>(c.messages / 2)) &&
                                  out.size() == kPageSize;
                       });
                   }),
                   kReadRepetitions, readShape);
    addInterleaved(config, kAll, "W3", "last_msg", bySize([](const Conversation& c) {
                       return readBody([c](Store& s) {
                           MsgPtr out;
                           return s.queryLastChatMsg(c.id, out) && out;
                       });
                   }),
                   kReadRepetitions, readShape);
    addInterleaved(
        config, kAll, "W3", "valid_count_1000", bySize([](const Conversation& c) {
            return readBody([c](Store& s) { return s.calcValidMsgCount(c.id, c.last - 1000, c.last) > 0; });
        }),
        kReadRepetitions, readShape);
    std::vector<Variant> wholeCounts = bySize([](const Conversation& c) {
        return readBody(
            [c](Store& s) { return s.calcValidMsgCount(c.id, kFirstMsgID - 1, c.last) > c.messages / 2; });
    });
    for (Variant& v : wholeCounts)
        if (v.size >= 1000000) v.shape = longReadShape;
    addInterleaved(config, kAll, "W3", "valid_count_all", wholeCounts, kReadRepetitions, readShape);
    addAll(config, kAll, "W10", "msg_count", layout.totalMessages(), kReadRepetitions,
           readBody([layout](Store& s) {
               int count = 0;
               return s.queryChatMsgCount(count) && count >= layout.totalMessages();
           }),
           readShape);
    addInterleaved(config, kAll, "W3", "mention_me_1000", bySize([](const Conversation& c) {
                       return readBody([c](Store& s) {
                           std::vector<quint64> out;
                           return s.queryMentionMeChatMsgs(c.id, c.last - 999, out) && !out.empty();
                       });
                   }),
                   kReadRepetitions, readShape);
    addInterleaved(config, kAll, "W3", "previous_of_type", bySize([](const Conversation& c) {
                       const MsgPtr newest = newestOf(c);
                       return readBody([c, newest](Store& s) {
                           MsgPtr out;
                           return s.queryPreviousMsg(c.id, newest, kEveryFiftyType, out) && out;
                       });
                   }),
                   kReadRepetitions, readShape);
    // The pending adds write, so they come after every read of the same conversations.
    addInterleaved(
        config, kAll, "W3", "pending_add", bySize([](const Conversation& c) -> Body {
            return [c](benchmark::State& st, Store& s) {
                std::vector<Msgs> calls;
                for (int i = 0; i < kPendingIterations; ++i)
                    calls.push_back(
                        {std::make_shared<ChatMsg>(makeMessage(c.id, c.messages + i, ChatMsg::Loading))});
                // Untimed: the statements of the write compiled on this connection.
                if (!s.addChatMsg({std::make_shared<ChatMsg>(
                        makeMessage(c.id, c.messages + kPendingIterations, ChatMsg::Loading))}))
                    return failed(st);
                size_t i = 0;
                for (auto _ : st)
                    if (!s.addChatMsg(calls[i++ % calls.size()])) return failed(st);
            };
        }),
        kPendingRepetitions,
        [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Iterations(kPendingIterations); });

    // W1: one batch of 10,000 sent messages into a conversation of 100,000.
    addAll(
        config, kAll, "W1", "batch_10000", layout.writeSize, kWriteRepetitions,
        [layout](benchmark::State& st, Store& s) {
            static std::map<Store*, qint64> seqs;
            auto it = seqs.emplace(&s, layout.writeSize).first;
            if (!s.addChatMsg({std::make_shared<ChatMsg>(
                    makeMessage(writeConversation(), it->second++, ChatMsg::Success))}))
                return failed(st);  // untimed: the insert compiled on this connection
            for (auto _ : st) {
                st.PauseTiming();
                Msgs batch;
                batch.reserve(kBatch);
                for (int i = 0; i < kBatch; ++i)
                    batch.push_back(std::make_shared<ChatMsg>(
                        makeMessage(writeConversation(), it->second++, ChatMsg::Success)));
                st.ResumeTiming();
                if (!s.addChatMsg(batch)) return failed(st);
            }
        },
        [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Iterations(1); });

    // W2: 1,000 pending messages, one call each.
    addAll(
        config, kAll, "W2", "pending_x1000", layout.writeSize, kPendingRepetitions,
        [](benchmark::State& st, Store& s) {
            if (!s.addChatMsg(
                    {std::make_shared<ChatMsg>(makeMessage(writeConversation(), 0, ChatMsg::Loading))}))
                return failed(st);  // untimed: the insert and the position read compiled
            for (auto _ : st) {
                st.PauseTiming();
                std::vector<Msgs> calls;
                calls.reserve(kPendingCalls);
                for (int i = 0; i < kPendingCalls; ++i)
                    calls.push_back(
                        {std::make_shared<ChatMsg>(makeMessage(writeConversation(), i, ChatMsg::Loading))});
                st.ResumeTiming();
                for (const Msgs& call : calls)
                    if (!s.addChatMsg(call)) return failed(st);
            }
        },
        [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Iterations(1); });

    // W6: eight threads paging a conversation of 100,000, alone and while one thread writes
    // batches of 100 into it.
    const int middleIndex = sizes > 1 ? 1 : 0;
    const Conversation paged = conversation(config, middleIndex);
    for (bool withWriter : {false, true}) {
        addAll(
            config, kConcurrent, "W6", withWriter ? "readers_with_writer" : "readers_alone", paged.messages,
            kConcurrentRepetitions,
            [paged, withWriter](benchmark::State& st, Store& s) {
                static std::map<Store*, qint64> seqs;
                qint64& seq = seqs.emplace(&s, static_cast<qint64>(paged.messages) + 1000000).first->second;
                for (auto _ : st) {
                    std::atomic<bool> go{false}, stop{false}, bad{false};
                    std::atomic<int> ready{0};
                    std::atomic<long> pages{0}, batches{0};
                    std::vector<std::thread> threads;
                    const quint64 newest = paged.last + 1;
                    for (int r = 0; r < kReaders; ++r) {
                        threads.emplace_back([&, r] {
                            Msgs out;
                            quint64 dest = newest - static_cast<quint64>(r) *
                                                        static_cast<quint64>(paged.messages / kReaders);
                            if (!s.queryChatMsgs(paged.id, out, kPageSize, dest)) bad = true;
                            ++ready;
                            while (!go) std::this_thread::yield();
                            long n = 0;
                            while (!stop) {
                                if (!s.queryChatMsgs(paged.id, out, kPageSize, dest)) {
                                    bad = true;
                                    break;
                                }
                                ++n;
                                dest = out.empty() ? newest : out.front()->msgID();
                            }
                            pages += n;
                            s.closeThreadConnection();
                        });
                    }
                    if (withWriter) {
                        threads.emplace_back([&] {
                            MsgPtr last;
                            if (!s.queryLastChatMsg(paged.id, last)) bad = true;
                            ++ready;
                            while (!go) std::this_thread::yield();
                            long n = 0;
                            while (!stop) {
                                Msgs batch;
                                for (int i = 0; i < kWriterBatch; ++i)
                                    batch.push_back(std::make_shared<ChatMsg>(
                                        makeMessage(paged.id, seq++, ChatMsg::Success)));
                                if (!s.addChatMsg(batch)) {
                                    bad = true;
                                    break;
                                }
                                ++n;
                            }
                            batches += n;
                            s.closeThreadConnection();
                        });
                    }
                    while (ready < static_cast<int>(threads.size())) std::this_thread::yield();
                    const auto start = Clock::now();
                    go = true;
                    std::this_thread::sleep_for(std::chrono::duration<double>(kConcurrentSeconds));
                    stop = true;
                    for (auto& t : threads) t.join();
                    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                    st.SetIterationTime(seconds);
                    st.counters["pages_per_s"] = static_cast<double>(pages) / seconds;
                    if (withWriter)
                        st.counters["writer_batches_per_s"] = static_cast<double>(batches) / seconds;
                    if (bad) return failed(st);
                }
            },
            [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1); });
    }

    // W9: one thread adds pending messages one call at a time while a reader on a connection of its
    // own keeps one snapshot for 2 s, so the log passes its bound and cannot be emptied until the
    // reader is done; the figure is the longest single call, from the reader's start to 0.5 s after
    // its end (the checkpoint that empties the log falls in there).
    const auto snapshotBody = [config](Who who) -> Body {
        return [config, who](benchmark::State& st, Store& s) {
            static std::map<Store*, qint64> seqs;
            qint64& seq = seqs.emplace(&s, 5000000).first->second;
            const bool encrypted = isEncrypted(who);
            const QString file = storeFile(contestantDir(config.workDir, who), encrypted);
            const QString content(kSnapshotContentChars, QLatin1Char('w'));
            for (auto _ : st) {
                std::atomic<bool> holding{false}, released{false}, bad{false};
                double longest = 0;
                long writes = 0;
                std::thread writer([&] {
                    auto addOne = [&] {
                        ChatMsg m = makeMessage(writeConversation(), seq++, ChatMsg::Loading);
                        m.setContent(content);
                        const auto t0 = Clock::now();
                        if (!s.addChatMsg({std::make_shared<ChatMsg>(m)})) bad = true;
                        return std::chrono::duration<double>(Clock::now() - t0).count();
                    };
                    addOne();  // opens this thread's connection, untimed
                    while (!holding) std::this_thread::yield();
                    Clock::time_point until = Clock::time_point::max();
                    while (Clock::now() < until && !bad) {
                        longest = std::max(longest, addOne());
                        ++writes;
                        if (released && until == Clock::time_point::max())
                            until = Clock::now() + std::chrono::milliseconds(500);
                    }
                    s.closeThreadConnection();
                });
                try {
                    RawConnection reader(file, encrypted ? QString::fromLatin1(kPassphrase) : QString());
                    reader.exec("BEGIN");
                    reader.exec("SELECT count(*) FROM Session");  // the snapshot starts here
                    holding = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(kSnapshotHoldMs));
                    reader.exec("COMMIT");
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "W9 reader: %s\n", e.what());
                    bad = true;
                    holding = true;
                }
                released = true;
                writer.join();
                st.SetIterationTime(longest);
                st.counters["writes"] = static_cast<double>(writes);
                if (bad) return failed(st);
            }
        };
    };
    if (!g_encryptedPhase) return;
    for (int r = 0; r < kConcurrentRepetitions; ++r)
        for (Who who : kSnapshot)
            add(config, "W9", "writer_wait_snapshot", kSnapshotHoldMs, who, r, snapshotBody(who),
                [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1); });
}

}  // namespace

}  // namespace Bench
