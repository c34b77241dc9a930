// Adding, deleting and clearing whole messages, and the position an unsent message takes.
#include <QFile>
#include <functional>
#include <memory>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "TestRecords.h"

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

namespace {

// Both conversations use id 9001 and differ only in type, so a query that matched on the id alone
// would mix their messages and break the counts below.
const ClusterID kGroup(9001, KivEngine::ClusterType_Group);
const ClusterID kOther(9001, KivEngine::ClusterType_Single);  // same id, another conversation

}  // namespace

// Tests write through engine and check through reader(), which runs SQL on the tables directly, so
// a result doesn't rest on the engine's own reading. Success records land in ChatMsg, Loading and
// Failed ones in BizChatMsg. addChatMsg writes the new local id, and for unsent messages the
// position too, back into the record behind the pointer, which is why the tests inspect the same
// pointers after the call.
class ChatMsgStore : public EngineTest {
protected:
    // Reads one cell of the row with this local id. Local ids are numbered per table, so the table
    // must be the one the message was stored in. The names are pasted into the SQL as text, so
    // pass only literals.
    QVariant column(const QString& table, quint64 localID, const QString& name) const {
        return reader().scalar(
            QStringLiteral("SELECT %1 FROM %2 WHERE localID=%3").arg(name, table).arg(localID));
    }
    // Every message of a conversation, both tables, as the history reads them.
    std::vector<MsgPtr> history(const ClusterID& conversation) {
        std::vector<MsgPtr> out;
        // The upper bound is the largest signed 64-bit value, the widest integer SQLite can store,
        // so the range cuts off nothing from zero up. A failed query is recorded but doesn't stop
        // the test; the caller then gets whatever was read.
        EXPECT_TRUE(engine->queryChatMsgs(conversation, out, quint64(0), quint64(0x7FFFFFFFFFFFFFFFull)));
        return out;
    }
};

TEST_F(ChatMsgStore, AddedMessagesReadBackWithTheirLocalIDsAndWithoutPushText) {
    MsgPtr sent = makeMsg(kGroup, 20000, ChatMsg::Success, QStringLiteral("héllo"));
    sent->setQuoteMsgID(19999);
    // All 64 bits set: a signed reading would turn this into -1, so it shows that the full
    // unsigned range survives the trip through SQLite's signed integers. The mentions below carry
    // the same value.
    sent->setTalkerUID(0xFFFFFFFFFFFFFFFFull);
    sent->setStrTalker(QStringLiteral("Ann"));
    sent->setType(KivEngine::ChatMsgType_Image);
    sent->setTime(1700000000);
    sent->setMentions({1, 2, 0xFFFFFFFFFFFFFFFFull});
    sent->setIsMentionMe(true);
    sent->setIsUndone(true);
    sent->setTranslated(QStringLiteral("hello"));
    sent->setExtra(QStringLiteral("{\"a\":1}"));
    sent->setPushContent(QStringLiteral("push text is never stored"));
    // The 5 given here is discarded: on insert the engine overwrites it with 20000, the id of the
    // message stored just before it in the batch.
    MsgPtr pending = makeMsg(kGroup, 5, ChatMsg::Failed, QStringLiteral("pending"));
    pending->setMentions({42});

    ASSERT_TRUE(engine->addChatMsg({sent, pending}));
    EXPECT_EQ(sent->localID(), 1u);
    EXPECT_EQ(pending->localID(), 1u) << "each table numbers its own rows";
    EXPECT_EQ(pending->msgID(), 20000u) << "an unsent message takes the newest server id as its position";
    EXPECT_TRUE(reader().scalar("SELECT pushContent FROM ChatMsg").isNull());

    const std::vector<MsgPtr> stored = history(kGroup);
    ASSERT_EQ(stored.size(), 2u);
    // The copy is taken after the add, so it already holds the assigned local id. Clearing the
    // push text, the one value expected to be lost, lets a single comparison cover the rest.
    ChatMsg expected = *sent;
    expected.setPushContent(QString());
    EXPECT_EQ(*stored[0], expected);
    EXPECT_EQ(*stored[1], *pending);
}

// The position is the larger of 10001 and the newest server id in the same conversation. Ids 17
// and 300 give 10001, while 10005, 25000 and 12000 give 25000 whatever their order. It is worked
// out as each message is inserted, so a server message earlier in the same batch counts: 20000
// stored before and 30000 in the batch give 30000.
TEST_F(ChatMsgStore, AnUnsentMessageTakesThePositionOfTheNewestServerMessage) {
    struct Case {
        const char* name;
        std::vector<quint64> serverIDs;  // stored first, in another batch
        std::vector<quint64> sameBatch;  // server messages in the unsent message's batch, before it
        quint64 position;
    };
    const Case cases[] = {
        {"no server message", {}, {}, 10001},
        {"newest server id below 10001", {17, 300}, {}, 10001},
        {"newest server id above 10001", {10005, 25000, 12000}, {}, 25000},
        {"a server message earlier in the same batch", {20000}, {30000}, 30000},
        {"server id exactly 10001", {10001}, {}, 10001},
    };
    // The tables aren't cleared between cases; a fresh id for each case, starting at 101, keeps
    // earlier rows from affecting the position.
    quint64 conversationId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClusterID conversation(++conversationId, KivEngine::ClusterType_Group);
        std::vector<MsgPtr> first;
        for (quint64 id : c.serverIDs) first.push_back(makeMsg(conversation, id, ChatMsg::Success));
        // Another conversation's newer messages play no part.
        first.push_back(
            makeMsg(ClusterID(conversationId, KivEngine::ClusterType_Single), 99999, ChatMsg::Success));
        ASSERT_TRUE(engine->addChatMsg(first));
        std::vector<MsgPtr> batch;
        for (quint64 id : c.sameBatch) batch.push_back(makeMsg(conversation, id, ChatMsg::Success));
        // The id 1 must not survive, as every expected position is at least 10001.
        MsgPtr loading = makeMsg(conversation, 1, ChatMsg::Loading);
        batch.push_back(loading);
        ASSERT_TRUE(engine->addChatMsg(batch));
        EXPECT_EQ(loading->msgID(), c.position);
        // The record and the stored row are checked separately, since updating one without the
        // other would leave the caller with a position the database doesn't have.
        EXPECT_EQ(column("BizChatMsg", loading->localID(), "msgID").toULongLong(), c.position);
    }
}

// The row is marked deleted before the second add, so the case with false shows that the flag
// comes from the new record and isn't carried over from the old row. The replacement gets a higher
// local id, so one remembered from before the second add no longer finds the message.
TEST_F(ChatMsgStore, AddingAStoredServerMessageAgainReplacesItsRow) {
    struct Case {
        bool recordDeleted;
        int storedDeleted;
    };
    for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.recordDeleted);
        ASSERT_TRUE(engine->clearChatMsg());
        MsgPtr msg = makeMsg(kGroup, 20001, ChatMsg::Success, QStringLiteral("first"));
        ASSERT_TRUE(engine->addChatMsg({msg}));
        ASSERT_TRUE(engine->deleteChatMsg(msg, false));
        const quint64 oldLocalID = msg->localID();

        msg->setContent(QStringLiteral("second"));
        msg->setIsDeleted(c.recordDeleted);
        ASSERT_TRUE(engine->addChatMsg({msg}));
        EXPECT_GT(msg->localID(), oldLocalID);
        EXPECT_EQ(reader().rowCount("ChatMsg"), 1);
        EXPECT_EQ(column("ChatMsg", msg->localID(), "isDeleted").toInt(), c.storedDeleted);
        EXPECT_EQ(column("ChatMsg", msg->localID(), "content").toString(), QStringLiteral("second"));
    }
}

// Unsent messages aren't matched against stored ones, so adding one again makes a second row. The
// record then holds only the newer local id, which is why the first is saved before the second
// call.
TEST_F(ChatMsgStore, TheSameUnsentRecordAddedTwiceIsStoredTwice) {
    MsgPtr msg = makeMsg(kGroup, 0, ChatMsg::Loading);
    ASSERT_TRUE(engine->addChatMsg({msg}));
    const quint64 first = msg->localID();
    ASSERT_TRUE(engine->addChatMsg({msg}));
    EXPECT_NE(msg->localID(), first);
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 2);
}

TEST_F(ChatMsgStore, AFailingRecordIsSkippedAndTheOthersAreCommitted) {
    // A record the database refuses, in either table.
    ASSERT_TRUE(reader().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON ChatMsg WHEN NEW.content='refused' BEGIN SELECT RAISE(ABORT, "
        "'refused by test'); END"));
    ASSERT_TRUE(reader().exec(
        "CREATE TRIGGER refuseBiz BEFORE INSERT ON BizChatMsg WHEN NEW.content='refused' BEGIN SELECT "
        "RAISE(ABORT, 'refused by test'); END"));
    // The status picks the table, so each pass exercises one of the two triggers.
    for (ChatMsg::SentStatus status : {ChatMsg::Success, ChatMsg::Failed}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(engine->clearChatMsg());
        MsgPtr a = makeMsg(kGroup, 20001, status, QStringLiteral("a"));
        MsgPtr refused = makeMsg(kGroup, 20002, status, QStringLiteral("refused"));
        // A recognisable value that no insert here would assign, so any write to the id of a
        // failed record shows up.
        refused->setLocalID(777);
        MsgPtr c = makeMsg(kGroup, 20003, status, QStringLiteral("c"));
        LogCapture log;
        EXPECT_FALSE(engine->addChatMsg({a, refused, c}));
        EXPECT_EQ(log.count(QtWarningMsg, "sql fail: refused by test"), 1);
        EXPECT_EQ(refused->localID(), 777u) << "a record that failed keeps its local id";
        // In the Failed pass no server message is stored, so both survivors share position 10001
        // and the history must still return them in the order they were added.
        const std::vector<MsgPtr> stored = history(kGroup);
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0]->localID(), a->localID());
        EXPECT_EQ(stored[0]->content(), QStringLiteral("a"));
        EXPECT_EQ(stored[1]->localID(), c->localID());
        EXPECT_EQ(stored[1]->content(), QStringLiteral("c"));
    }
}

TEST_F(ChatMsgStore, EmptyBatchesAndEmptyPointers) {
    // With both tables gone, any statement that touched them would fail and be logged, so a quiet
    // log shows that none ran.
    ASSERT_TRUE(reader().exec("DROP TABLE ChatMsg"));
    ASSERT_TRUE(reader().exec("DROP TABLE BizChatMsg"));
    LogCapture log;
    EXPECT_TRUE(engine->addChatMsg({})) << "an empty batch runs no statement at all";
    EXPECT_TRUE(log.entriesOutsideSearch().empty());

    EXPECT_FALSE(engine->deleteChatMsg(nullptr, true));
    EXPECT_TRUE(log.contains(QtWarningMsg, "deleteChatMsg: empty message pointer"));
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: "), 0);
}

TEST_F(ChatMsgStore, AnEmptyPointerInABatchFailsTheBatchButNotTheOthers) {
    MsgPtr a = makeMsg(kGroup, 20001, ChatMsg::Success);
    MsgPtr b = makeMsg(kGroup, 0, ChatMsg::Loading);
    LogCapture log;
    // The empty pointer sits in the middle to show that the loop goes on to b. A false result
    // therefore doesn't mean that nothing was written: both real messages are stored.
    EXPECT_FALSE(engine->addChatMsg({a, nullptr, b}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "addChatMsg: empty message pointer skipped"));
    EXPECT_EQ(history(kGroup).size(), 2u);
}

TEST_F(ChatMsgStore, LocalIDsPast32BitsComeBackWhole) {
    for (const char* table : {"ChatMsg", "BizChatMsg"}) {
        SCOPED_TRACE(table);
        // The seeded id is 2^32 + 4, so the next row gets 4294967301. Cut to 32 bits that would
        // come back as 5.
        ASSERT_TRUE(reader().exec(QStringLiteral("INSERT INTO %1(localID, msgID, clusterID, clusterType) "
                                                 "VALUES(4294967300, 1, 1, 1)")
                                      .arg(QLatin1String(table))));
        const bool sent = QLatin1String(table) == QLatin1String("ChatMsg");
        MsgPtr msg = makeMsg(kGroup, 20001, sent ? ChatMsg::Success : ChatMsg::Loading);
        ASSERT_TRUE(engine->addChatMsg({msg}));
        EXPECT_EQ(msg->localID(), 4294967301ull);
    }
}

TEST_F(ChatMsgStore, AFailedPositionReadPlacesTheMessageAt10001) {
    ASSERT_TRUE(engine->addChatMsg({makeMsg(kGroup, 50000, ChatMsg::Success)}));
    // The position query names this index, so dropping it makes that query fail while the insert
    // still works. The position falls back to 10001 although 50000 is stored, which places the
    // message before the newer server message.
    ASSERT_TRUE(reader().exec("DROP INDEX svrid_index"));
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading);
    LogCapture log;
    EXPECT_TRUE(engine->addChatMsg({pending})) << "the insert goes on";
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such index: svrid_index"), 1);
    EXPECT_EQ(pending->msgID(), 10001u);
    EXPECT_EQ(column("BizChatMsg", pending->localID(), "msgID").toULongLong(), 10001u);
}

// Marking applies to sent messages only; an unsent one is removed from its table even when
// physicalDelete is false. Each case starts with three rows in ChatMsg and two in BizChatMsg, so
// "sent, removed" leaves 2 and 2, and "loading, marked means removed" leaves 3 and 1.
TEST_F(ChatMsgStore, DeleteRemovesOrMarksOnlyTheMessagesOwnRow) {
    struct Case {
        const char* name;
        ChatMsg::SentStatus status;
        bool physicalDelete;
        int chatRows;  // of the three stored in ChatMsg
        int bizRows;   // of the two stored in BizChatMsg
        int markedDeleted;
    };
    const Case cases[] = {
        {"sent, marked", ChatMsg::Success, false, 3, 2, 1},
        {"sent, removed", ChatMsg::Success, true, 2, 2, 0},
        {"loading, marked means removed", ChatMsg::Loading, false, 3, 1, 0},
        {"failed, removed", ChatMsg::Failed, true, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine->clearChatMsg());
        // The target, a message of another conversation with the same server id, and one more.
        MsgPtr sent = makeMsg(kGroup, 20001, ChatMsg::Success);
        MsgPtr sameIdElsewhere = makeMsg(kOther, 20001, ChatMsg::Success);
        MsgPtr older = makeMsg(kGroup, 20000, ChatMsg::Success);
        MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading);
        MsgPtr otherPending = makeMsg(kOther, 0, ChatMsg::Loading);
        ASSERT_TRUE(engine->addChatMsg({older, sent, sameIdElsewhere, pending, otherPending}));
        MsgPtr target = c.status == ChatMsg::Success ? sent : pending;
        // The pending message was stored as Loading; the last case turns it into Failed before the
        // delete, which must still look in BizChatMsg, since the table follows from the record's
        // present status.
        target->setSentStatus(c.status);

        ASSERT_TRUE(engine->deleteChatMsg(target, c.physicalDelete));
        EXPECT_EQ(reader().rowCount("ChatMsg"), c.chatRows);
        EXPECT_EQ(reader().rowCount("BizChatMsg"), c.bizRows);
        EXPECT_EQ(reader().scalar("SELECT COUNT(*) FROM ChatMsg WHERE isDeleted=1").toInt(), c.markedDeleted);
        EXPECT_EQ(column("ChatMsg", sameIdElsewhere->localID(), "isDeleted").toInt(), 0);
        EXPECT_TRUE(column("BizChatMsg", otherPending->localID(), "localID").isValid());
    }
}

TEST_F(ChatMsgStore, DeletingAMessageThatIsNotStoredSucceeds) {
    ASSERT_TRUE(
        engine->addChatMsg({makeMsg(kGroup, 20001, ChatMsg::Success), makeMsg(kGroup, 0, ChatMsg::Failed)}));
    for (bool physicalDelete : {false, true}) {
        for (ChatMsg::SentStatus status : {ChatMsg::Success, ChatMsg::Failed}) {
            MsgPtr stranger = makeMsg(kGroup, 30000, status);
            // Neither the server id 30000 nor the local id 500 matches a stored row, so the delete
            // affects nothing whichever key it uses. Zero affected rows count as success; only a
            // failing statement gives false.
            stranger->setLocalID(500);
            EXPECT_TRUE(engine->deleteChatMsg(stranger, physicalDelete));
        }
    }
    EXPECT_EQ(reader().rowCount("ChatMsg"), 1);
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 1);
    EXPECT_EQ(reader().scalar("SELECT isDeleted FROM ChatMsg").toInt(), 0);
}

// A plain SQLite rowid would start at 1 again once the table is empty. Here numbering goes on, so
// a local id kept from before the clear can't point at a newer message.
TEST_F(ChatMsgStore, ClearedTablesNeverReuseLocalIDs) {
    MsgPtr sent = makeMsg(kGroup, 20001, ChatMsg::Success);
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading);
    ASSERT_TRUE(engine->addChatMsg({makeMsg(kGroup, 20000, ChatMsg::Success), sent, pending}));
    ASSERT_TRUE(engine->clearChatMsg());
    EXPECT_EQ(reader().rowCount("ChatMsg"), 0);
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 0);

    MsgPtr sentAgain = makeMsg(kGroup, 20001, ChatMsg::Success);
    MsgPtr pendingAgain = makeMsg(kGroup, 0, ChatMsg::Loading);
    ASSERT_TRUE(engine->addChatMsg({sentAgain, pendingAgain}));
    EXPECT_GT(sentAgain->localID(), sent->localID());
    EXPECT_GT(pendingAgain->localID(), pending->localID());
}

// Each case drops one table and makes a call that needs it; the row counts then show how far the
// call got. In clearChatMsg, a failure on ChatMsg stops before BizChatMsg, which keeps its row. A
// failure on BizChatMsg comes after ChatMsg was emptied, and that isn't rolled back, so a failed
// clear can leave half the work done.
TEST_F(ChatMsgStore, FailingStatementsAreLoggedAndReported) {
    struct Case {
        const char* name;
        const char* drop;
        const char* error;
        // The engine is passed in at call time because it is restarted before each case.
        std::function<bool(KivEngine::DataBaseEngine*)> call;
        int chatRowsAfter;  // -1: the table is gone
        int bizRowsAfter;
    };
    const Case cases[] = {
        {"add sent", "ChatMsg", "no such table: ChatMsg",
         [](KivEngine::DataBaseEngine* e) {
             return e->addChatMsg({makeMsg(kGroup, 20009, ChatMsg::Success)});
         },
         -1, 1},
        {"mark deleted", "ChatMsg", "no such table: ChatMsg",
         [](KivEngine::DataBaseEngine* e) {
             return e->deleteChatMsg(makeMsg(kGroup, 20001, ChatMsg::Success), false);
         },
         -1, 1},
        {"remove sent", "ChatMsg", "no such table: ChatMsg",
         [](KivEngine::DataBaseEngine* e) {
             return e->deleteChatMsg(makeMsg(kGroup, 20001, ChatMsg::Success), true);
         },
         -1, 1},
        {"remove unsent", "BizChatMsg", "no such table: BizChatMsg",
         [](KivEngine::DataBaseEngine* e) {
             return e->deleteChatMsg(makeMsg(kGroup, 1, ChatMsg::Loading), true);
         },
         1, -1},
        {"clear, first statement", "ChatMsg", "no such table: ChatMsg",
         [](KivEngine::DataBaseEngine* e) { return e->clearChatMsg(); }, -1, 1},
        {"clear, second statement", "BizChatMsg", "no such table: BizChatMsg",
         [](KivEngine::DataBaseEngine* e) { return e->clearChatMsg(); }, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a table missing, so the database file is deleted and created
        // anew. The engine has to stop first, so that it doesn't hold the file while it is
        // removed.
        stopEngine();
        ASSERT_TRUE(QFile::remove(dbPath()));
        startEngine();
        ASSERT_TRUE(engine->addChatMsg(
            {makeMsg(kGroup, 20001, ChatMsg::Success), makeMsg(kGroup, 0, ChatMsg::Loading)}));
        ASSERT_TRUE(reader().exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(c.drop))));
        // Declared after the setup, so the single expected warning can come only from the call
        // under test.
        LogCapture log;
        EXPECT_FALSE(c.call(engine));
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: %1").arg(QLatin1String(c.error))), 1);
        EXPECT_EQ(reader().rowCount("ChatMsg"), c.chatRowsAfter);
        EXPECT_EQ(reader().rowCount("BizChatMsg"), c.bizRowsAfter);
    }
}
