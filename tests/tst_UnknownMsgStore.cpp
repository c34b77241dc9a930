// Unknown messages: raw messages kept in arrival order, read back in batches, deleted by id.
#include <climits>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "TestRecords.h"

using KivEngine::ClusterID;
using KivEngine::UnknownMsg;

using UnknownMsgStore = EngineTest;

namespace {

// The id is passed separately because the store numbers the rows itself; want.id is deliberately
// not compared.
void expectSameFields(const UnknownMsg& got, const UnknownMsg& want, quint64 id) {
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.msgID, want.msgID);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.conversation, want.conversation);
    EXPECT_EQ(got.saveFrom, want.saveFrom);
    EXPECT_EQ(got.msgCommand, want.msgCommand);
    EXPECT_EQ(got.dataLen, want.dataLen);
    EXPECT_EQ(got.msgData, want.msgData);
}

std::vector<quint64> idsOf(const std::vector<UnknownMsg>& msgs) {
    std::vector<quint64> ids;
    for (const UnknownMsg& m : msgs) ids.push_back(m.id);
    return ids;
}

}  // namespace

TEST_F(UnknownMsgStore, EveryFieldRoundTripsUnchanged) {
    UnknownMsg extreme;
    extreme.msgID = 0xFFFFFFFFFFFFFFFFull;
    extreme.type = UINT_MAX;
    extreme.conversation = ClusterID(0x8000000000000001ull, static_cast<KivEngine::ClusterType>(77));
    extreme.saveFrom = UINT_MAX;
    extreme.msgCommand = 0x80000000u;
    extreme.dataLen = 12345;  // need not match the data: the store does not interpret it
    // The length is given explicitly because the data starts with a zero byte: built from the bare
    // literal, the array would be empty.
    extreme.msgData = QByteArray("\0\x01\xff\0z", 5);
    // No data but a dataLen of 9: the length must come back as given, not recomputed from the
    // blob.
    UnknownMsg empty = makeUnknownMsg(5, QByteArray());
    empty.dataLen = 9;
    UnknownMsg ignoredId = makeUnknownMsg(6);
    ignoredId.id = 1000;  // the store assigns ids itself

    const std::vector<UnknownMsg> msgs{extreme, empty, ignoredId};
    ASSERT_TRUE(engine->addUnknownMsgs(msgs));

    std::vector<UnknownMsg> out;
    ASSERT_TRUE(engine->queryUnknownMsgs(out, 0, -1));
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        // Ids on a fresh table start at 1, so the record at index 0 has id 1 and the one given id
        // 1000 is stored as 3.
        expectSameFields(out[i], msgs[i], i + 1);
    }
    EXPECT_TRUE(out[1].msgData.isEmpty());
    // An empty array has to be stored as a zero-length blob. NULL would also read back as empty,
    // so the column type is checked directly.
    EXPECT_EQ(reader().scalar("SELECT typeof(msgData) FROM UnknownMsg WHERE id=2").toString(), "blob");
}

TEST_F(UnknownMsgStore, BatchesPageByIdAndLimit) {
    ASSERT_TRUE(engine->addUnknownMsgs({makeUnknownMsg(1), makeUnknownMsg(2), makeUnknownMsg(3)}));
    // srcId is an exclusive lower bound: with three rows, srcId 2 and limit 2 give only id 3. A
    // negative limit means no limit, so 1 with -5 gives 2 and 3, while limit 0 gives nothing. To
    // page on, a caller passes the last id it received.
    const struct {
        int srcId;
        int limit;
        std::vector<quint64> ids;
    } cases[] = {
        {0, 2, {1, 2}}, {2, 2, {3}},     {3, 2, {}},    {0, -1, {1, 2, 3}},
        {0, 0, {}},     {1, -5, {2, 3}}, {-10, 1, {1}}, {INT_MAX, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "srcId " << c.srcId << " limit " << c.limit);
        std::vector<UnknownMsg> out{makeUnknownMsg(99)};  // what the caller held is never kept
        ASSERT_TRUE(engine->queryUnknownMsgs(out, c.srcId, c.limit));
        EXPECT_EQ(idsOf(out), c.ids);
    }
}

TEST_F(UnknownMsgStore, SameRecordTwiceGivesTwoRowsAndEmptyBatchIsANoOp) {
    EXPECT_TRUE(engine->addUnknownMsgs({}));
    EXPECT_EQ(reader().rowCount("UnknownMsg"), 0);
    const UnknownMsg m = makeUnknownMsg(4);
    ASSERT_TRUE(engine->addUnknownMsgs({m}));
    ASSERT_TRUE(engine->addUnknownMsgs({m}));
    std::vector<UnknownMsg> out;
    ASSERT_TRUE(engine->queryUnknownMsgs(out, 0, -1));
    EXPECT_EQ(idsOf(out), (std::vector<quint64>{1, 2}));
}

// The next id continues after the highest ever given out, so the third message gets 3 although the
// table is empty. A caller that pages by the last id seen would otherwise miss new rows.
TEST_F(UnknownMsgStore, IdsAreNotReusedAfterDeletion) {
    ASSERT_TRUE(engine->addUnknownMsgs({makeUnknownMsg(1), makeUnknownMsg(2)}));
    ASSERT_TRUE(engine->deleteUnknownMsgs({1, 2}));
    ASSERT_TRUE(engine->addUnknownMsgs({makeUnknownMsg(3)}));
    std::vector<UnknownMsg> out;
    ASSERT_TRUE(engine->queryUnknownMsgs(out, 0, -1));
    EXPECT_EQ(idsOf(out), std::vector<quint64>{3});
}

TEST_F(UnknownMsgStore, DeleteRemovesExactlyTheNamedRows) {
    // Only the empty list returns false. Repeated ids and ids without a row, such as 1, 1, 99,
    // still count as success, so the result does not tell whether a row was removed.
    const struct {
        std::vector<int> ids;
        bool result;
        std::vector<quint64> left;
    } cases[] = {
        {{}, false, {1, 2, 3, 4}},
        {{1, 1, 99}, true, {2, 3, 4}},
        {{INT_MIN, -1, 0, INT_MAX}, true, {1, 2, 3, 4}},
        {{4, 2}, true, {1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case with " << c.ids.size() << " ids");
        ASSERT_TRUE(reader().exec("DELETE FROM UnknownMsg"));
        // The sequence row remembers the highest id used. Without removing it, the second case
        // would get ids 5 to 8 and the expected lists would not match.
        ASSERT_TRUE(reader().exec("DELETE FROM sqlite_sequence WHERE name='UnknownMsg'"));
        ASSERT_TRUE(engine->addUnknownMsgs(
            {makeUnknownMsg(1), makeUnknownMsg(2), makeUnknownMsg(3), makeUnknownMsg(4)}));
        EXPECT_EQ(engine->deleteUnknownMsgs(c.ids), c.result);
        std::vector<UnknownMsg> out;
        ASSERT_TRUE(engine->queryUnknownMsgs(out, 0, -1));
        EXPECT_EQ(idsOf(out), c.left);
    }
}

TEST_F(UnknownMsgStore, FailingRecordIsLoggedAndTheOthersAreKept) {
    // ABORT undoes just the refused insert, so this tests whether the engine goes on with the rest
    // of the batch.
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER refuse BEFORE INSERT ON UnknownMsg WHEN NEW.msgID=2 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    LogCapture log;
    // False means that at least one record failed, not that none was stored: records 1 and 3 are
    // in the table afterwards. Sending the whole batch again would store those two twice.
    EXPECT_FALSE(engine->addUnknownMsgs({makeUnknownMsg(1), makeUnknownMsg(2), makeUnknownMsg(3)}));
    EXPECT_EQ(log.count(QtInfoMsg, "addUnknownMsgs sql fail: refused"), 1);
    // These operations report failures at info level with their own prefix, so the warning used by
    // other stores must not appear as well.
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail"), 0);
    std::vector<UnknownMsg> out;
    ASSERT_TRUE(engine->queryUnknownMsgs(out, 0, -1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].msgID, 1u);
    EXPECT_EQ(out[1].msgID, 3u);
}

TEST_F(UnknownMsgStore, MissingTableFailsEveryOperationWithItsInfoLine) {
    ASSERT_TRUE(reader().exec("DROP TABLE UnknownMsg"));
    LogCapture log;
    std::vector<UnknownMsg> out{makeUnknownMsg(1)};
    EXPECT_FALSE(engine->queryUnknownMsgs(out, 0, 10));
    EXPECT_TRUE(out.empty()) << "the caller's vector is cleared even when the statement fails";
    EXPECT_FALSE(engine->addUnknownMsgs({makeUnknownMsg(1)}));
    // A delete that did not run is reported as a failure, not as success.
    EXPECT_FALSE(engine->deleteUnknownMsgs({1}));

    EXPECT_EQ(log.count(QtInfoMsg, "queryUnknownMsgs sql fail: no such table: UnknownMsg"), 1);
    EXPECT_EQ(log.count(QtInfoMsg, "addUnknownMsgs sql fail: no such table: UnknownMsg"), 1);
    EXPECT_EQ(log.count(QtInfoMsg, "delete unknownMsg exception:  no such table: UnknownMsg"), 1)
        << "prefix and error text are streamed as two items";
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail"), 0);
    // Each info line must carry the source file and function that logged it, which a shared
    // logging helper could lose.
    for (const LogEntry& e : log.entries()) {
        if (e.type != QtInfoMsg) continue;
        EXPECT_TRUE(e.file.endsWith("UnknownMsgStore.cpp")) << e.file.toStdString();
        EXPECT_TRUE(e.function.contains("UnknownMsgs")) << e.function.toStdString();
    }
}
