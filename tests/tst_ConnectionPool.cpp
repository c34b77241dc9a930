// CP::ConnectionPool: one connection per calling thread, opened by the factory on first request or
// ahead of it, given back when the thread ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ConnectionPool/ConnectionPool.h"
#include "StartGate.h"

namespace {

struct FakeConnection {
    int serial = 0;
    std::atomic<bool> prepared{false};  // by the factory's prepareAhead
    std::thread::id preparedOn;
    std::thread::id openedOn;
};

// Counts what the pool asks of it; can be told to fail the next opens.
class FakeFactory : public CP::ConnectionFactory<FakeConnection> {
public:
    std::shared_ptr<FakeConnection> create(int index) override {
        std::lock_guard<std::mutex> lock(mutex);
        indexes.push_back(index);
        if (failuresLeft > 0) {
            --failuresLeft;
            return nullptr;
        }
        auto connection = std::make_shared<FakeConnection>();
        connection->serial = ++created;
        return connection;
    }
    void destroy(std::shared_ptr<FakeConnection>) override { ++destroyed; }
    void prepareAhead(FakeConnection& connection) override {
        if (prepareMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(prepareMs));
        connection.preparedOn = std::this_thread::get_id();
        connection.prepared = true;
    }

    std::mutex mutex;
    std::vector<int> indexes;
    int created = 0;
    int failuresLeft = 0;
    int prepareMs = 0;
    std::atomic<int> destroyed{0};
};

TEST(ConnectionPool, SameThreadSameConnectionUntilThePoolGoes) {
    auto factory = std::make_shared<FakeFactory>();
    {
        CP::ConnectionPool<FakeConnection> pool(10, factory);
        auto first = pool.getConnection();
        pool.releaseConnection(first);
        auto again = pool.getConnection();
        EXPECT_EQ(first.get(), again.get());
        FakeConnection* other = nullptr;
        std::thread([&] { other = pool.getConnection().get(); }).join();
        EXPECT_NE(other, first.get());
        EXPECT_EQ(factory->created, 2);
        EXPECT_EQ(factory->indexes, (std::vector<int>{0, 1})) << "index is the number already held";
        EXPECT_EQ(factory->destroyed, 0);
        EXPECT_EQ(pool.size(), 1u) << "the thread that ended gave its connection back";
        EXPECT_EQ(pool.spares(), 1u);
    }
    EXPECT_EQ(factory->destroyed, 2) << "the destructor hands every connection to destroy";
}

TEST(ConnectionPool, FailedOpenIsNotKept) {
    auto factory = std::make_shared<FakeFactory>();
    factory->failuresLeft = 1;
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    EXPECT_EQ(pool.getConnection(), nullptr);
    EXPECT_EQ(pool.size(), 0u);
    auto retried = pool.getConnection();
    ASSERT_NE(retried, nullptr) << "the next request opens again";
    EXPECT_EQ(pool.getConnection().get(), retried.get());
    EXPECT_EQ(factory->indexes, (std::vector<int>{0, 0}));
}

TEST(ConnectionPoolConcurrency, EveryThreadGetsItsOwnConnectionBeyondTheCapacity) {
    constexpr int kThreads = 12;
    auto factory = std::make_shared<FakeFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    std::vector<FakeConnection*> got(kThreads);
    StartGate start(kThreads);
    std::atomic<int> served{0};
    std::atomic<bool> end{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            auto c = pool.getConnection();
            EXPECT_EQ(pool.getConnection().get(), c.get());
            got[i] = c.get();
            c.reset();
            ++served;
            while (!end) std::this_thread::yield();  // every thread alive until all are served
        });
    }
    while (served < kThreads) std::this_thread::yield();
    EXPECT_EQ(pool.size(), size_t(kThreads));
    end = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<FakeConnection*>(got.begin(), got.end()).size(), size_t(kThreads));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.spares(), size_t(kThreads)) << "every ended thread gave its connection back";
}

}  // namespace

namespace {

// Opens a connection only once another open has started beside it (or after a time-out), and
// records how many opens were under way at once.
class SideBySideFactory : public CP::ConnectionFactory<FakeConnection> {
public:
    std::shared_ptr<FakeConnection> create(int) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++opening;
        most = std::max(most, opening);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [this] { return most >= 2; });
        --opening;
        auto connection = std::make_shared<FakeConnection>();
        connection->serial = ++created;
        return connection;
    }
    void destroy(std::shared_ptr<FakeConnection>) override {}

    std::mutex mutex;
    std::condition_variable changed;
    int opening = 0;
    int most = 0;
    int created = 0;
};

// The pool's mutex is not held while a connection opens: two threads asking for the first time open
// theirs side by side, and each still gets exactly one connection of its own.
TEST(ConnectionPool, FirstRequestsOfTwoThreadsOpenSideBySide) {
    auto factory = std::make_shared<SideBySideFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    FakeConnection* got[2] = {};
    FakeConnection* again[2] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            got[t] = pool.getConnection().get();
            again[t] = pool.getConnection().get();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(factory->most, 2) << "the second open waited for the first";
    EXPECT_EQ(factory->created, 2);
    EXPECT_NE(got[0], got[1]);
    for (int t = 0; t < 2; ++t) EXPECT_EQ(got[t], again[t]);
    EXPECT_EQ(pool.spares(), 2u);
}

}  // namespace

namespace {

// Waits up to 5 s for a condition the pool's own thread brings about.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Opened ahead: a new thread takes a spare without waiting for an open, and the pool's thread
// opens another; more spares than asked for (threads that ended) are closed by the pool's thread.
TEST(ConnectionPool, NewThreadsAreServedFromConnectionsOpenedAhead) {
    auto factory = std::make_shared<FakeFactory>();
    {
        CP::ConnectionPool<FakeConnection> pool(10, factory);
        pool.openAhead(2);
        ASSERT_TRUE(eventually([&] { return pool.spares() == 2; }));
        EXPECT_EQ(factory->created, 2);
        int serial = 0;
        std::thread([&] { serial = pool.getConnection()->serial; }).join();
        EXPECT_LE(serial, 2) << "the thread got a spare";
        EXPECT_TRUE(eventually([&] {
            return pool.spares() == 2 && factory->created - factory->destroyed == 2;
        })) << "back to two spares: opened again, or the ended thread's, with what is beyond closed";
        // Three threads alive at once (two spares, then opens); all three end.
        StartGate allServed(3);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                EXPECT_NE(pool.getConnection(), nullptr);
                allServed.arriveAndWait();
            });
        for (auto& t : threads) t.join();
        // The pool's thread may still be opening a spare when the threads end: what is beyond two
        // is closed once it settles.
        const auto open = [&] {
            std::lock_guard<std::mutex> lock(factory->mutex);
            return factory->created - factory->destroyed;
        };
        EXPECT_TRUE(eventually([&] { return pool.spares() == 2 && pool.size() == 0 && open() == 2; }))
            << "what is beyond the two asked for is closed (open: " << open() << ")";
    }
    EXPECT_EQ(factory->created, factory->destroyed.load());
}

// A spare taken while the pool's thread sleeps with every spare in place wakes it: the spare is
// replaced while the thread that took it is still running.
TEST(ConnectionPool, SpareTakenIsReplacedWhileItsThreadStillRuns) {
    auto factory = std::make_shared<FakeFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    pool.openAhead(2);
    ASSERT_TRUE(eventually([&] { return pool.spares() == 2; }));
    std::mutex mutex;
    std::condition_variable done;
    bool release = false;
    std::thread taker([&] {
        EXPECT_NE(pool.getConnection(), nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return release; });
    });
    EXPECT_TRUE(eventually([&] { return pool.spares() == 2 && pool.size() == 1; }))
        << "spares " << pool.spares() << ", held " << pool.size();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    done.notify_all();
    taker.join();
}

// A connection opened ahead is prepared by the factory on the pool's thread before any thread can
// take it; one a thread opens for itself is not (its statements compile as it runs them).
TEST(ConnectionPool, SparesArePreparedOnThePoolsThreadBeforeAThreadTakesOne) {
    auto factory = std::make_shared<FakeFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    bool ownPrepared = true;
    std::thread([&] { ownPrepared = pool.getConnection()->prepared; }).join();
    EXPECT_FALSE(ownPrepared) << "opened by the thread itself, before openAhead";
    pool.openAhead(2);
    ASSERT_TRUE(eventually([&] { return pool.spares() == 2; }));
    bool prepared = false, byTheTaker = true;
    std::thread t([&] {
        const std::shared_ptr<FakeConnection> c = pool.getConnection();
        prepared = c->prepared;
        byTheTaker = c->preparedOn == std::this_thread::get_id();
    });
    const std::thread::id taker = t.get_id();
    t.join();
    EXPECT_TRUE(prepared);
    EXPECT_FALSE(byTheTaker) << "prepared on the pool's thread";
    EXPECT_NE(taker, std::this_thread::get_id());
}

// Threads that ask while the pool's thread is still preparing its spares: each gets a prepared
// spare or opens its own, never a spare not yet prepared.
TEST(ConnectionPoolConcurrency, ThreadsAskingWhileSparesArePreparedNeverGetOneHalfPrepared) {
    struct Recording : FakeFactory {
        std::shared_ptr<FakeConnection> create(int index) override {
            auto connection = FakeFactory::create(index);
            if (connection) connection->openedOn = std::this_thread::get_id();
            return connection;
        }
    };
    int unpreparedSpares = 0, fromSpares = 0;
    for (int rep = 0; rep < 6; ++rep) {
        auto factory = std::make_shared<Recording>();
        factory->prepareMs = 3;
        CP::ConnectionPool<FakeConnection> pool(10, factory);
        pool.openAhead(3);
        StartGate allServed(4);
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * i + rep));
                const std::shared_ptr<FakeConnection> c = pool.getConnection();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (c->openedOn != std::this_thread::get_id()) {
                        ++fromSpares;
                        if (!c->prepared) ++unpreparedSpares;
                    }
                }
                allServed.arriveAndWait();
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(unpreparedSpares, 0);
    EXPECT_GT(fromSpares, 0) << "some threads were served from spares";
}

// A thread whose first opens failed gives its connection back when it ends, and a pool it never
// got one from gets nothing back.
TEST(ConnectionPool, ThreadWhoseFirstOpensFailedGivesItsConnectionBack) {
    auto factory = std::make_shared<FakeFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    CP::ConnectionPool<FakeConnection> other(10, factory);
    factory->failuresLeft = 3;
    FakeConnection* got = nullptr;
    std::thread([&] {
        EXPECT_EQ(pool.getConnection(), nullptr);
        EXPECT_EQ(other.getConnection(), nullptr);
        EXPECT_EQ(pool.getConnection(), nullptr);
        got = pool.getConnection().get();
    }).join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.spares(), 1u) << "given back once";
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(other.spares(), 0u) << "never got one";
    FakeConnection* next = nullptr;
    std::thread([&] { next = pool.getConnection().get(); }).join();
    EXPECT_EQ(next, got);
    EXPECT_EQ(factory->created, 1);
}

// A thread_local made before the thread's first request is destroyed after the thread has told
// the pool of its end; its destructor asks again.
struct AsksAtThreadEnd {
    CP::ConnectionPool<FakeConnection>* pool = nullptr;
    std::shared_ptr<FakeConnection>* got = nullptr;
    ~AsksAtThreadEnd() {
        if (pool) *got = pool->getConnection();
    }
};

// Such a request is served with a connection of its own that the pool does not keep: nothing would
// give it back, and the thread's end has been told already.
TEST(ConnectionPool, RequestMadeInTheThreadsTeardownIsServedButNotKept) {
    auto factory = std::make_shared<FakeFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    FakeConnection* first = nullptr;
    std::shared_ptr<FakeConnection> late;
    std::thread([&] {
        thread_local AsksAtThreadEnd asker;
        asker.pool = &pool;
        asker.got = &late;
        first = pool.getConnection().get();
    }).join();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(late, nullptr);
    EXPECT_NE(late.get(), first);
    EXPECT_EQ(pool.size(), 0u) << "no entry kept for the ended thread";
    EXPECT_EQ(pool.spares(), 1u) << "its first connection was given back";
    EXPECT_EQ(factory->created, 2);
}

// A thread that ended gives its connection to the next new thread; one whose copy is still held
// elsewhere is let go instead, so no connection ever serves two threads.
TEST(ConnectionPool, EndedThreadsConnectionServesTheNextThreadUnlessStillHeld) {
    auto factory = std::make_shared<FakeFactory>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    FakeConnection* first = nullptr;
    std::thread([&] { first = pool.getConnection().get(); }).join();
    FakeConnection* second = nullptr;
    std::thread([&] { second = pool.getConnection().get(); }).join();
    EXPECT_EQ(second, first);
    EXPECT_EQ(factory->created, 1);

    std::shared_ptr<FakeConnection> kept;
    std::thread([&] { kept = pool.getConnection(); }).join();
    EXPECT_EQ(kept.get(), first);
    EXPECT_EQ(pool.spares(), 0u) << "a connection still held is not handed out again";
    FakeConnection* third = nullptr;
    std::thread([&] { third = pool.getConnection().get(); }).join();
    EXPECT_NE(third, first);
    EXPECT_EQ(factory->created, 2);
}

// Threads that start and end all the time beside the pool's own thread: each live thread has a
// connection no other live thread has.
TEST(ConnectionPoolConcurrency, ThreadsComingAndGoingNeverShareAConnection) {
    struct Tracked : CP::ConnectionFactory<FakeConnection> {
        std::shared_ptr<FakeConnection> create(int) override {
            auto connection = std::make_shared<FakeConnection>();
            connection->serial = ++created;
            return connection;
        }
        void destroy(std::shared_ptr<FakeConnection>) override {}
        std::atomic<int> created{0};
    };
    auto factory = std::make_shared<Tracked>();
    CP::ConnectionPool<FakeConnection> pool(10, factory);
    pool.openAhead(4);
    std::mutex mutex;
    std::set<FakeConnection*> inUse;
    std::atomic<int> shared{0};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                FakeConnection* c = pool.getConnection().get();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!inUse.insert(c).second) ++shared;
                }
                std::this_thread::yield();
                std::lock_guard<std::mutex> lock(mutex);
                inUse.erase(c);
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(shared, 0);
    EXPECT_LT(factory->created, 8 * 20) << "ended threads' connections were used again";
}

}  // namespace
