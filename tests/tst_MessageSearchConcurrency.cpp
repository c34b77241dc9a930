// Message search beside writers on other threads: while messages are added, changed and deleted,
// every answer holds only messages that match and are shown as they are stored at that moment or
// later (never a row the rule rejects as it was written), and once the writers are done every
// answer equals the brute-force one.
#include <sqlite3.h>

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "SearchOracle.h"
#include "StartGate.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

using MessageSearchConcurrency = EngineTest;

TEST_F(MessageSearchConcurrency, SearchesBesideWriters) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(seed);
    constexpr int kWriters = 2;
    constexpr int kSearchers = 2;
    constexpr int kSteps = 60;
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> failures{0};
    StartGate gate(kWriters + kSearchers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 random(seed + static_cast<unsigned>(w));
            std::vector<std::shared_ptr<ChatMsg>> mine;
            gate.arriveAndWait();
            for (int step = 0; step < kSteps; ++step) {
                const int op = std::uniform_int_distribution<int>(0, 5)(random);
                if (op < 3 || mine.empty()) {
                    auto msg = std::make_shared<ChatMsg>();
                    msg->setClusterID(
                        ClusterID(7001 + static_cast<quint64>(w), KivEngine::ClusterType_Class));
                    msg->setMsgID(100000 * static_cast<quint64>(w + 1) + static_cast<quint64>(step));
                    msg->setSentStatus(ChatMsg::Success);
                    msg->setType(KivEngine::ChatMsgType_Text);
                    msg->setContent(SearchOracle::randomText(random));
                    if (!engine->addChatMsg({msg})) ++failures;
                    mine.push_back(msg);
                } else if (op == 3) {
                    auto msg = mine[static_cast<size_t>(step) % mine.size()];
                    msg->setContent(SearchOracle::randomText(random));
                    if (!engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{msg})) ++failures;
                } else if (op == 4) {
                    if (!engine->deleteChatMsg(mine[static_cast<size_t>(step) % mine.size()], step % 2 == 0))
                        ++failures;
                } else {
                    auto msg = mine[static_cast<size_t>(step) % mine.size()];
                    msg->setIsUndone(true);
                    if (!engine->undoChatMsg(msg)) ++failures;
                }
            }
            --writersLeft;
        });
    }
    for (int s = 0; s < kSearchers; ++s) {
        threads.emplace_back([&, s] {
            std::mt19937 random(seed + 100 + static_cast<unsigned>(s));
            gate.arriveAndWait();
            while (writersLeft > 0) {
                const QString query = SearchOracle::randomQuery(random);
                std::vector<std::shared_ptr<ChatMsg>> out;
                if (!KivEngine::searchChatMsgs(query, out, 10)) ++failures;
                for (const auto& msg : out) {
                    SearchOracle::Row row;
                    row.type = msg->type();
                    row.deleted = msg->isDeleted();
                    row.undone = msg->isUndone();
                    if (!SearchOracle::shown(row) || !SearchOracle::matches(query, msg->content()))
                        ++failures;
                }
                for (size_t i = 1; i < out.size(); ++i)
                    if (out[i - 1]->localID() <= out[i]->localID()) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    std::mt19937 random(seed);
    for (int q = 0; q < 20; ++q) {
        const QString query = SearchOracle::randomQuery(random);
        std::vector<std::shared_ptr<ChatMsg>> out;
        ASSERT_TRUE(KivEngine::searchChatMsgs(query, out, -1));
        std::vector<quint64> ids;
        for (const auto& msg : out) ids.push_back(msg->localID());
        EXPECT_EQ(ids, SearchOracle::search(rows, query, -1)) << query.toStdString();
    }
}

// A search beside a large write in progress does not wait for it: searches return while the batch
// runs, each answering exactly for the writes that had ended (the rows before the batch, and the
// rows changed since the index last caught up), and the batch's rows once it has returned.
TEST_F(MessageSearchConcurrency, SearchesDoNotWaitForAWriteInProgress) {
    const auto message = [](quint64 msgID, const QString& content) {
        auto msg = std::make_shared<ChatMsg>();
        msg->setClusterID(ClusterID(7001, KivEngine::ClusterType_Class));
        msg->setMsgID(msgID);
        msg->setSentStatus(ChatMsg::Success);
        msg->setType(KivEngine::ChatMsgType_Text);
        msg->setContent(content);
        return msg;
    };
    std::vector<std::shared_ptr<ChatMsg>> before;
    for (quint64 i = 0; i < 200; ++i) before.push_back(message(1000 + i, "before words"));
    ASSERT_TRUE(engine->addChatMsg(before));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    // Changed after the index caught up: in the log when the batch begins.
    auto changed = before.front();
    changed->setContent("before words changed");
    ASSERT_TRUE(engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{changed}));
    std::vector<quint64> beforeIDs;
    for (auto it = before.rbegin(); it != before.rend(); ++it) beforeIDs.push_back((*it)->localID());

    std::vector<std::shared_ptr<ChatMsg>> batch;
    for (quint64 i = 0; i < 30000; ++i)
        batch.push_back(message(100000 + i, "batch words " + QString::number(i)));
    std::atomic<bool> writing{true};
    std::atomic<int> answeredDuring{0};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        if (!engine->addChatMsg(batch)) ++failures;
        writing = false;
    });
    std::thread searcher([&] {
        while (writing) {
            std::vector<std::shared_ptr<ChatMsg>> out;
            if (!KivEngine::searchChatMsgs("before", out, -1)) ++failures;
            std::vector<quint64> ids;
            for (const auto& msg : out) ids.push_back(msg->localID());
            if (ids != beforeIDs) ++failures;
            if (!KivEngine::searchChatMsgs("changed", out, 10) || out.size() != 1) ++failures;
            if (!KivEngine::searchChatMsgs("batch", out, 10) || !(out.empty() || out.size() == 10))
                ++failures;
            if (writing) ++answeredDuring;
        }
    });
    writer.join();
    searcher.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(answeredDuring.load(), 3);
    // At once after the batch (the index still catching up with it): the newest, and all of them.
    std::vector<std::shared_ptr<ChatMsg>> out;
    ASSERT_TRUE(KivEngine::searchChatMsgs("batch", out, 10));
    std::vector<quint64> newest, expected;
    for (const auto& msg : out) newest.push_back(msg->localID());
    for (size_t i = 0; i < 10; ++i) expected.push_back(batch[batch.size() - 1 - i]->localID());
    EXPECT_EQ(newest, expected);
    ASSERT_TRUE(KivEngine::searchChatMsgs("29999", out, 5));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->localID(), batch.back()->localID());
    ASSERT_TRUE(KivEngine::searchChatMsgs("batch", out, -1));
    EXPECT_EQ(out.size(), batch.size());
}

// Holds the engine's writes that insert a row of kHoldText inside their transaction (a trigger calls
// kiv_test_hold), one at a time: the nth hold returns once release(n) is called.
constexpr const char* kHoldText = "hold the write here";
struct WriteHold {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;   // guarded by mutex
    int released = 0;  // guarded by mutex

    static WriteHold& instance() {
        static WriteHold hold;
        return hold;
    }
    static void call(sqlite3_context* context, int, sqlite3_value**) {
        WriteHold& h = instance();
        std::unique_lock<std::mutex> lock(h.mutex);
        const int ticket = ++h.entered;
        h.changed.notify_all();
        // Bounded, so that a test that fails cannot hang.
        h.changed.wait_for(lock, std::chrono::seconds(60), [&] { return h.released >= ticket; });
        sqlite3_result_null(context);
    }
    // Installed on every connection opened from now on (the engine's included).
    static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
        return sqlite3_create_function(db, "kiv_test_hold", 0, SQLITE_UTF8, nullptr, &WriteHold::call,
                                       nullptr, nullptr);
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
    }
    void release(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        released = n;
        changed.notify_all();
    }
};

// While one write is in progress, the index takes up what the writes before it committed: a search
// beside a long write then reads from the store only that write's own rows, not every row written
// since the index last caught up. The second write here waits for the engine lock while the first
// one holds it, and is itself held once it has the lock, so the index worker never finds the lock
// free between the two.
TEST_F(MessageSearchConcurrency, IndexTakesUpCommittedWritesBesideAWriteInProgress) {
    const auto message = [](quint64 msgID, const QString& content) {
        auto msg = std::make_shared<ChatMsg>();
        msg->setClusterID(ClusterID(7002, KivEngine::ClusterType_Group));
        msg->setMsgID(msgID);
        msg->setSentStatus(ChatMsg::Success);
        msg->setType(KivEngine::ChatMsgType_Text);
        msg->setContent(content);
        return msg;
    };
    const auto indexed = [this]() -> qint64 {
        try {
            const QString path = QStringLiteral("%1/history/CH%2S_3.0_search.db").arg(dataDir()).arg(m_uid);
            auto index =
                std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READONLY, 1000);
            index->exec(indexKey());
            index->exec("PRAGMA cipher_page_size = 4096;");
            KivSQLite::KivSqlQuery q(index);
            if (q.exec(QStringLiteral("SELECT count(*) FROM SearchState")) && q.hasRow())
                return q.longLongValue(0);
        } catch (const std::exception&) {
        }
        return -1;
    };
    // The engine's connections are opened after the hold is installed.
    stopEngine();
    WriteHold& hold = WriteHold::instance();
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&WriteHold::install)), SQLITE_OK);
    startEngine();
    ASSERT_TRUE(engine->addChatMsg({message(1, "before the writes")}));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    ASSERT_TRUE(reader().exec(
        QStringLiteral("CREATE TRIGGER holdWrite AFTER INSERT ON ChatMsg WHEN NEW.content = '") + kHoldText +
        "' BEGIN SELECT kiv_test_hold(); END"));
    const qint64 before = indexed();
    ASSERT_EQ(before, 1);

    // The first write: held at its first row, then 2,500 rows (more than a search applies itself).
    constexpr int kEarlier = 2500;
    std::vector<std::shared_ptr<ChatMsg>> earlier{message(100, kHoldText)};
    for (int i = 0; i < kEarlier; ++i) earlier.push_back(message(1000 + i, "earlier words"));
    std::atomic<int> failures{0};
    std::thread first([&] {
        if (!engine->addChatMsg(earlier)) ++failures;
    });
    ASSERT_TRUE(hold.waitEntered(1));
    std::thread second([&] {
        if (!engine->addChatMsg({message(200, kHoldText), message(201, "later words")})) ++failures;
    });
    QThread::msleep(100);  // the second write is waiting for the engine lock
    hold.release(1);
    // The first write has committed; the second one holds the engine lock inside its transaction.
    const bool secondHeld = hold.waitEntered(2);
    EXPECT_TRUE(secondHeld);
    // Generous: the worker applies them within a second here, and never without the change.
    QElapsedTimer waited;
    waited.start();
    qint64 entries = indexed();
    while (entries != before + 1 + kEarlier && waited.elapsed() < 15000) {
        QThread::msleep(20);
        entries = indexed();
    }
    EXPECT_EQ(entries, before + 1 + kEarlier);
    // Searches answer for the committed write, and nothing of the one in progress.
    std::vector<std::shared_ptr<ChatMsg>> out;
    EXPECT_TRUE(KivEngine::searchChatMsgs("earlier", out, -1));
    EXPECT_EQ(out.size(), static_cast<size_t>(kEarlier));
    EXPECT_TRUE(KivEngine::searchChatMsgs("later", out, -1));
    EXPECT_TRUE(out.empty());
    hold.release(2);
    first.join();
    second.join();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&WriteHold::install));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(KivEngine::searchChatMsgs("later", out, -1));
    EXPECT_EQ(out.size(), 1u);
}

}  // namespace
