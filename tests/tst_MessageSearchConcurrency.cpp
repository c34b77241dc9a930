// Message search beside writers on other threads: while messages are added, changed and deleted,
// every answer holds only messages that match and are shown as they are stored at that moment or
// later (never a row the rule rejects as it was written), and once the writers are done every
// answer equals the brute-force one.
#include <atomic>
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

}  // namespace
