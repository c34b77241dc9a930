// A record of a batch that fails. Under ABORT (a constraint, RAISE(ABORT)) SQLite keeps the
// transaction: the batch goes on and the records that succeeded are kept. Under ROLLBACK (an I/O
// error or a full disk while the batch spills, RAISE(ROLLBACK)) SQLite ends the whole transaction:
// the batch stops there and nothing of it is stored, neither the records before the failure nor
// those after it. Either way a record that was not stored keeps the local id (and, when unsent, the
// position) it had before the call.
#include "EngineFixture.h"
#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;
using Reliability::message;

namespace {

const ClusterID kConversation(31, ClusterType_Group);
const QString kBoom = QStringLiteral("boom");

// One store's batch: the trigger that fails its third record, the call with four records, and the
// rows of those records the table holds afterwards.
struct BatchCase {
    const char* name;
    const char* table;      // the trigger's table
    const char* condition;  // which new row the trigger fails
    std::function<bool(DataBaseEngine*)> call;
    const char* storedRows;  // counts the batch's rows
    int keptUnderAbort;      // rows kept when the failure is an ABORT
};

std::vector<BatchCase> cases() {
    return {
        {"addChatMsg", "ChatMsg", "NEW.content='boom'",
         [](DataBaseEngine* e) {
             return e->addChatMsg({message(kConversation, 101, ChatMsg::Success, "one"),
                                   message(kConversation, 0, ChatMsg::Loading, "two"),
                                   message(kConversation, 103, ChatMsg::Success, kBoom),
                                   message(kConversation, 104, ChatMsg::Success, "four")});
         },
         "SELECT (SELECT COUNT(*) FROM ChatMsg) + (SELECT COUNT(*) FROM BizChatMsg)", 3},
        {"updateSession", "Session", "NEW.msgContent='boom'",
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<Session>> sessions;
             for (int i = 0; i < 4; ++i) {
                 auto s = std::make_shared<Session>();
                 s->setClusterID(ClusterID(100 + i, ClusterType_Single));
                 s->setMsgContent(i == 2 ? kBoom : QStringLiteral("fine"));
                 sessions.push_back(s);
             }
             return e->updateSession(sessions);
         },
         "SELECT COUNT(*) FROM Session", 3},
        {"updateUserInfo", "UserInfo", "NEW.nickname='boom'",
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<UserInfo>> users;
             for (int i = 0; i < 4; ++i) {
                 auto u = std::make_shared<UserInfo>();
                 u->setUID(100 + i);
                 u->setNickname(i == 2 ? kBoom : QStringLiteral("fine"));
                 users.push_back(u);
             }
             return e->updateUserInfo(users);
         },
         "SELECT COUNT(*) FROM UserInfo", 0},
        {"updateClusterInfo", "ClusterMember", "NEW.nickname='boom'",
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<ClusterInfo>> groups;
             for (int i = 0; i < 4; ++i) {
                 auto g = std::make_shared<ClusterInfo>();
                 g->setId(ClusterID(100 + i, ClusterType_Group));
                 auto member = std::make_shared<ClusterMemberInfo>();
                 member->setId(1);
                 member->setNickname(i == 2 ? kBoom : QStringLiteral("fine"));
                 g->setMembers({member});
                 groups.push_back(g);
             }
             return e->updateClusterInfo(groups);
         },
         // Under ABORT the third group's profile is still written; its member is not.
         "SELECT (SELECT COUNT(*) FROM ClusterInfo) + (SELECT COUNT(*) FROM ClusterMember)", 7},
        {"addUnknownMsgs", "UnknownMsg", "NEW.msgID=666",
         [](DataBaseEngine* e) {
             std::vector<UnknownMsg> msgs(4);
             for (int i = 0; i < 4; ++i) msgs[static_cast<size_t>(i)].msgID = i == 2 ? 666 : 100 + i;
             return e->addUnknownMsgs(msgs);
         },
         "SELECT COUNT(*) FROM UnknownMsg", 3},
    };
}

class BatchFailures : public EngineTest, public ::testing::WithParamInterface<const char*> {
protected:
    void addTrigger(const BatchCase& c, const char* how) {
        const QString sql = QStringLiteral(
                                "CREATE TRIGGER failing BEFORE INSERT ON %1 WHEN %2 BEGIN SELECT "
                                "RAISE(%3, 'refused by the test'); END")
                                .arg(QString::fromLatin1(c.table), QString::fromLatin1(c.condition),
                                     QString::fromLatin1(how));
        ASSERT_TRUE(reader().exec(sql));
    }
};

using BatchRollback = EngineTest;

}  // namespace

TEST_P(BatchFailures, EveryStoresBatch) {
    const bool rollback = QByteArray(GetParam()) == "ROLLBACK";
    for (const BatchCase& c : cases()) {
        SCOPED_TRACE(c.name);
        addTrigger(c, GetParam());
        LogCapture log;
        EXPECT_FALSE(c.call(engine));
        EXPECT_TRUE(log.containsAnywhere(QStringLiteral("refused by the test")));
        EXPECT_FALSE(log.containsAnywhere(QStringLiteral("no transaction is active")));
        EXPECT_EQ(reader().scalar(QString::fromLatin1(c.storedRows)).toInt(),
                  rollback ? 0 : c.keptUnderAbort);
        ASSERT_TRUE(reader().exec("DROP TRIGGER failing"));
        // The connection is left outside any transaction, ready for the next write.
        EXPECT_TRUE(c.call(engine));
        ASSERT_TRUE(reader().exec("DELETE FROM ChatMsg; DELETE FROM BizChatMsg; DELETE FROM Session;"));
        ASSERT_TRUE(
            reader().exec("DELETE FROM UserInfo; DELETE FROM ClusterInfo; DELETE FROM ClusterMember;"));
        ASSERT_TRUE(reader().exec("DELETE FROM UnknownMsg"));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BatchFailures, ::testing::Values("ROLLBACK", "ABORT"));

// A batch that ends rolled back gives every record back the local id and position it had.
TEST_F(BatchRollback, MessageBatchGivesBackLocalIdsAndPositions) {
    ASSERT_TRUE(engine->addChatMsg({message(kConversation, 20000, ChatMsg::Success, "before")}));
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER failing BEFORE INSERT ON ChatMsg WHEN NEW.content='boom' "
                      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
    std::vector<std::shared_ptr<ChatMsg>> batch = {message(kConversation, 20001, ChatMsg::Success, "one"),
                                                   message(kConversation, 0, ChatMsg::Loading, "two"),
                                                   message(kConversation, 20003, ChatMsg::Success, kBoom),
                                                   message(kConversation, 20004, ChatMsg::Success, "four")};
    batch[0]->setLocalID(555);
    batch[1]->setMsgID(7);
    EXPECT_FALSE(engine->addChatMsg(batch));
    EXPECT_EQ(batch[0]->localID(), 555u);
    EXPECT_EQ(batch[1]->localID(), 0u);
    EXPECT_EQ(batch[1]->msgID(), 7u) << "the unsent message's position is given back";
    EXPECT_EQ(batch[2]->localID(), 0u);
    EXPECT_EQ(batch[3]->localID(), 0u);
    EXPECT_EQ(reader().rowCount("ChatMsg"), 1);

    // Under ABORT the batch commits the others: they keep their new ids, the refused one its old.
    ASSERT_TRUE(reader().exec("DROP TRIGGER failing"));
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER failing BEFORE INSERT ON ChatMsg WHEN NEW.content='boom' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    batch[2]->setLocalID(9);
    EXPECT_FALSE(engine->addChatMsg(batch));
    EXPECT_EQ(batch[2]->localID(), 9u);
    for (size_t i : {0u, 1u, 3u}) {
        std::shared_ptr<ChatMsg> stored;
        const bool found = batch[i]->sentStatus() == ChatMsg::Success
                               ? engine->queryChatMsgByLocalID(kConversation, batch[i]->localID(), stored)
                               : engine->queryBizChatMsgByLocalID(kConversation, batch[i]->localID(), stored);
        ASSERT_TRUE(found && stored) << i;
        EXPECT_EQ(stored->content(), batch[i]->content());
    }
    EXPECT_EQ(batch[1]->msgID(), 20001u) << "placed at the newest server message before it";
}

// A batch of content updates that SQLite rolls back changes no message.
TEST_F(BatchRollback, ContentBatchChangesNothing) {
    std::vector<std::shared_ptr<ChatMsg>> msgs;
    for (int i = 0; i < 4; ++i) msgs.push_back(message(kConversation, 30000 + i, ChatMsg::Success, "old"));
    ASSERT_TRUE(engine->addChatMsg(msgs));
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER failing BEFORE UPDATE ON ChatMsg WHEN NEW.content='boom' "
                      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
    for (int i = 0; i < 4; ++i)
        msgs[static_cast<size_t>(i)]->setContent(i == 2 ? kBoom : QStringLiteral("new"));
    EXPECT_FALSE(engine->updateChatMsgContent(msgs));
    EXPECT_EQ(reader().scalar("SELECT COUNT(*) FROM ChatMsg WHERE content='old'").toInt(), 4);
}
