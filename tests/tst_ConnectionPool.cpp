// CP::ConnectionPool: one connection per calling thread, opened by the factory on first request.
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
    int serial;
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
        return std::make_shared<FakeConnection>(FakeConnection{++created});
    }
    void destroy(std::shared_ptr<FakeConnection>) override { ++destroyed; }

    std::mutex mutex;
    std::vector<int> indexes;
    int created = 0;
    int failuresLeft = 0;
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
        std::shared_ptr<FakeConnection> other;
        std::thread([&] { other = pool.getConnection(); }).join();
        EXPECT_NE(other.get(), first.get());
        EXPECT_EQ(factory->created, 2);
        EXPECT_EQ(factory->indexes, (std::vector<int>{0, 1})) << "index is the number already held";
        EXPECT_EQ(factory->destroyed, 0);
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
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            auto c = pool.getConnection();
            EXPECT_EQ(pool.getConnection().get(), c.get());
            got[i] = c.get();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<FakeConnection*>(got.begin(), got.end()).size(), size_t(kThreads));
    EXPECT_EQ(pool.size(), size_t(kThreads));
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
        return std::make_shared<FakeConnection>(FakeConnection{++created});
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
    std::shared_ptr<FakeConnection> got[2];
    std::shared_ptr<FakeConnection> again[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            got[t] = pool.getConnection();
            again[t] = pool.getConnection();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(factory->most, 2) << "the second open waited for the first";
    EXPECT_EQ(factory->created, 2);
    EXPECT_NE(got[0].get(), got[1].get());
    for (int t = 0; t < 2; ++t) EXPECT_EQ(got[t].get(), again[t].get());
    EXPECT_EQ(pool.size(), 2u);
}

}  // namespace
