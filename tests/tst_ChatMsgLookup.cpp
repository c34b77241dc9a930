// Lookups of one stored message, and of its extra or content text.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "TestRecords.h"

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

namespace {

// Exercises the engine's reads of a single stored message, by local id, server id or notice
// content id, and the two reads that fetch only a text column. Each test stores records through
// the engine, which fills in their local ids, and then compares what a lookup hands back with the
// records the test still holds. Direct SQL through reader() sets up states such as NULL columns, a
// differently built index or dropped tables. Two outcomes are kept apart throughout: a lookup that
// finds nothing returns true and leaves its output alone, while a statement that fails returns
// false.
const ClusterID kGroup(0x8000000000000005ull, KivEngine::ClusterType_Group);
const ClusterID kOther(77, KivEngine::ClusterType_Single);

// The status is fixed to Success, so a test that wants an unsent notice has to change it before
// storing the record.
MsgPtr makeNotice(const ClusterID& conversation, quint64 msgID, const QString& extra) {
    MsgPtr m = makeMsg(conversation, msgID, ChatMsg::Success);
    m->setType(KivEngine::ChatMsgType_Notice);
    m->setExtra(extra);
    return m;
}

}  // namespace

// The ASSERT_TRUE inside store() ends only that helper, not the calling test, so a failed store
// can be followed by further failures that merely result from it.
class ChatMsgLookup : public EngineTest {
protected:
    // Stores the messages through the engine; they get their local ids.
    void store(const std::vector<MsgPtr>& msgs) { ASSERT_TRUE(engine->addChatMsg(msgs)); }
};

TEST_F(ChatMsgLookup, ByLocalIDReadsEveryColumnIntoANewRecord) {
    // This id has its top bit set, as do the quoted id, the talker and one mention below. As
    // signed 64-bit integers they would be negative, so they show that the full unsigned range
    // survives storage.
    MsgPtr full = makeMsg(kGroup, 0xFFFFFFFFFFFFFFF0ull, ChatMsg::Success, QStringLiteral("héllo \"x\""));
    full->setQuoteMsgID(0x8000000000000000ull);
    full->setTalkerUID(0xFFFFFFFFFFFFFFFFull);
    full->setStrTalker(QStringLiteral("Ann"));
    full->setType(KivEngine::ChatMsgType_File);
    full->setTime(-5);
    full->setMentions({1, 0xFFFFFFFFFFFFFFFFull});
    full->setIsMentionMe(true);
    full->setIsUndone(true);
    full->setIsDeleted(true);
    full->setTranslated(QStringLiteral("hello"));
    full->setExtra(QStringLiteral("{\"a\":1}"));
    full->setPushContent(QStringLiteral("never stored"));
    store({full});

    // Copied after store(), so the expected record already carries the local id it was given. The
    // push content is then emptied because it has no stored counterpart.
    ChatMsg expected = *full;
    expected.setPushContent(QString());

    // Keeping a second pointer to the initial record lets the test tell a replaced pointer from a
    // record that was overwritten in place.
    const MsgPtr before = std::make_shared<ChatMsg>();
    MsgPtr out = before;
    // The conversation argument selects nothing: the local id alone finds the row.
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kOther, full->localID(), out));
    ASSERT_TRUE(out);
    EXPECT_NE(out, before) << "a new record is handed out";
    EXPECT_EQ(*before, ChatMsg()) << "the record held before is released, not changed";
    EXPECT_EQ(*out, expected);
}

TEST_F(ChatMsgLookup, EachTableIsLookedUpByItsOwnLocalIDs) {
    MsgPtr sent = makeMsg(kGroup, 20000, ChatMsg::Success, QStringLiteral("sent"));
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Failed, QStringLiteral("pending"));
    store({sent, pending});
    // The equal ids are a precondition: with different numbers, a lookup in the wrong table could
    // simply miss instead of returning the wrong message.
    ASSERT_EQ(sent->localID(), pending->localID()) << "both tables number their rows from 1";

    MsgPtr out;
    ASSERT_TRUE(engine->queryBizChatMsgByLocalID(kGroup, pending->localID(), out));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *pending);
    // The record was built with id 0; storing it assigned 20000, the id of the server message
    // before it.
    EXPECT_EQ(out->msgID(), 20000u) << "its position after the newest server message";
    // The output still holds the pending message here, so this also shows that a hit replaces an
    // earlier result.
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kGroup, sent->localID(), out));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->content(), "sent");
}

TEST_F(ChatMsgLookup, LookupsThatFindNothingLeaveTheOutputAlone) {
    MsgPtr a = makeMsg(kGroup, 500, ChatMsg::Success, QStringLiteral("group"));
    // Storing it puts a position in its msgID. The case that asks by this position relies on it
    // not being 500, or the lookup would find the server message.
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading);
    store({a, pending});
    const ClusterID sameIdOtherType(kGroup.id(), KivEngine::ClusterType_Class);
    using Lookup = std::function<bool(MsgPtr&)>;
    // The lambdas capture by reference and run only in the loop below, after store() has filled in
    // the ids they use.
    const struct {
        const char* name;
        Lookup lookup;
    } cases[] = {
        {"missing ChatMsg local id",
         [&](MsgPtr& o) { return engine->queryChatMsgByLocalID(kGroup, 999, o); }},
        {"missing BizChatMsg local id",
         [&](MsgPtr& o) { return engine->queryBizChatMsgByLocalID(kGroup, pending->localID() + 1, o); }},
        {"server id of another conversation",
         [&](MsgPtr& o) { return engine->queryChatMsgByMsgID(kOther, 500, o); }},
        {"same conversation id, other type",
         [&](MsgPtr& o) { return engine->queryChatMsgByMsgID(sameIdOtherType, 500, o); }},
        {"position of an unsent message",
         [&](MsgPtr& o) { return engine->queryChatMsgByMsgID(kGroup, pending->msgID(), o); }},
        {"notice content id in a conversation without notices",
         [&](MsgPtr& o) { return engine->queryChatMsgByNoticeContentID(kGroup, 1, o); }},
    };
    // Each lookup runs twice, from an empty pointer and from one that holds a record. The first
    // shows that no blank record is handed out on a miss, the second that an earlier result
    // survives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MsgPtr none;
        EXPECT_TRUE(c.lookup(none));
        EXPECT_FALSE(none);
        const MsgPtr held = makeMsg(kOther, 1, ChatMsg::Success, QStringLiteral("held"));
        MsgPtr out = held;
        EXPECT_TRUE(c.lookup(out));
        EXPECT_EQ(out, held);
        // The pointer check above would not notice a record changed in place, so the content is
        // compared too.
        EXPECT_EQ(out->content(), "held");
    }
}

TEST_F(ChatMsgLookup, ByServerIDFindsOnlyThatConversationsServerMessage) {
    const ClusterID sameIdOtherType(kGroup.id(), KivEngine::ClusterType_Class);
    MsgPtr a = makeMsg(kGroup, 500, ChatMsg::Success, QStringLiteral("group"));
    MsgPtr b = makeMsg(kOther, 500, ChatMsg::Success, QStringLiteral("other"));
    MsgPtr c = makeMsg(sameIdOtherType, 500, ChatMsg::Success, QStringLiteral("class"));
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading, QStringLiteral("pending"));
    store({a, b, c, pending});
    // The flag is set before the loop, so its first case already has to find a row marked deleted.
    ASSERT_TRUE(
        reader().exec(QStringLiteral("UPDATE ChatMsg SET isDeleted=1 WHERE localID=%1").arg(a->localID())));

    const struct {
        ClusterID conversation;
        const char* content;
    } cases[] = {{kGroup, "group"}, {kOther, "other"}, {sameIdOtherType, "class"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.content);
        // Declared anew for each case, so a hit from the case before cannot pass for this one.
        MsgPtr out;
        ASSERT_TRUE(engine->queryChatMsgByMsgID(k.conversation, 500, out));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->content(), k.content);
        EXPECT_EQ(out->clusterID(), k.conversation);
    }
    MsgPtr out;
    ASSERT_TRUE(engine->queryChatMsgByMsgID(kGroup, 500, out));
    EXPECT_TRUE(out->isDeleted()) << "a message marked deleted is still found";
}

TEST_F(ChatMsgLookup, NoticeIsFoundOnlyByTheContentIDItsExtraNames) {
    // Several cases without a match ask for the number a loose conversion would produce, such as 1
    // for true and 0 for null or for the text x. A search that converted carelessly would find a
    // notice there.
    const struct {
        const char* name;
        std::vector<QString> extras;  // notices of one conversation, in server id order
        quint64 asked;
        int found;  // index into extras, or -1 for none
    } cases[] = {
        {"second of two", {"{\"contentID\":7}", "{\"contentID\":9}"}, 9, 1},
        {"first of two", {"{\"contentID\":7}", "{\"contentID\":9}"}, 7, 0},
        {"no such content id", {"{\"contentID\":7}", "{\"contentID\":9}"}, 8, -1},
        {"text of digits", {"{\"contentID\":\"9\"}"}, 9, 0},
        {"other members kept apart", {"{\"a\":1,\"contentID\":12,\"z\":\"x\"}"}, 12, 0},
        {"full 64 bits as text", {"{\"contentID\":\"18446744073709551615\"}"}, 0xFFFFFFFFFFFFFFFFull, 0},
        {"empty and not-JSON extras are skipped", {"", "abc", "{\"contentID\":9}"}, 9, 2},
        {"not JSON is never a match", {"abc"}, 5, -1},
        {"array, other member, null", {"[9]", "{\"other\":9}", "{\"contentID\":null}"}, 0, -1},
        {"non-number content ids",
         {"{\"contentID\":true}", "{\"contentID\":\"x1\"}", "{\"contentID\":{}}"},
         1,
         -1},
        {"text that does not convert is not zero", {"{\"contentID\":\"x\"}"}, 0, -1},
        {"first of two equal ones wins", {"{\"contentID\":3}", "{\"contentID\":3}"}, 3, 0},
    };
    // Each case gets a conversation of its own because the rows of earlier cases stay in the
    // store. The twelve cases use 1001 to 1012 in the first pass and 1013 to 1024 in the second.
    quint64 conversationId = 1000;
    // On this build's store (clusterId_index holds the type) and on an older build's (the
    // conversation only): the same notice either way.
    for (bool olderIndex : {false, true}) {
        SCOPED_TRACE(olderIndex ? "two-column clusterId_index" : "five-column clusterId_index");
        if (olderIndex) {
            // The index is swapped while the engine is stopped, so the restarted engine opens a
            // store that already has the two-column form.
            stopEngine();
            ASSERT_TRUE(reader().exec("DROP INDEX clusterId_index"));
            ASSERT_TRUE(reader().exec("CREATE INDEX clusterId_index ON ChatMsg (clusterID,clusterType)"));
            startEngine();
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const ClusterID conversation(++conversationId, KivEngine::ClusterType_Group);
            std::vector<MsgPtr> notices;
            // Server ids rise with the position in extras (100, 101, 102), which makes the found
            // index also the rank by server id.
            for (size_t i = 0; i < c.extras.size(); ++i)
                notices.push_back(makeNotice(conversation, 100 + i, c.extras[i]));
            store(notices);
            MsgPtr out;
            ASSERT_TRUE(engine->queryChatMsgByNoticeContentID(conversation, c.asked, out));
            if (c.found < 0) {
                EXPECT_FALSE(out);
            } else {
                ASSERT_TRUE(out);
                // Comparing whole records includes the local id, the part that tells two notices
                // with equal extras apart: of the two holding 3, only the one at index 0 passes.
                EXPECT_EQ(*out, *notices[static_cast<size_t>(c.found)]);
            }
        }
    }
}

TEST_F(ChatMsgLookup, NoticeSearchStaysInItsConversationAndType) {
    // Each of these three misses in one respect only: the type, the conversation, or being unsent.
    // All of them name content id 9, so a search that dropped one condition would return a
    // message.
    MsgPtr text = makeNotice(kGroup, 1, QStringLiteral("{\"contentID\":9}"));
    text->setType(KivEngine::ChatMsgType_Text);
    MsgPtr elsewhere = makeNotice(kOther, 2, QStringLiteral("{\"contentID\":9}"));
    MsgPtr pending = makeNotice(kGroup, 0, QStringLiteral("{\"contentID\":9}"));
    pending->setSentStatus(ChatMsg::Loading);
    store({text, elsewhere, pending});
    MsgPtr out;
    ASSERT_TRUE(engine->queryChatMsgByNoticeContentID(kGroup, 9, out));
    EXPECT_FALSE(out);

    // Stored only after the empty result has been checked, since from here on the same question
    // has an answer.
    MsgPtr deleted = makeNotice(kGroup, 3, QStringLiteral("{\"contentID\":9}"));
    deleted->setIsDeleted(true);
    store({deleted});
    ASSERT_TRUE(engine->queryChatMsgByNoticeContentID(kGroup, 9, out));
    ASSERT_TRUE(out) << "a notice marked deleted takes part";
    // All four notices carry the same extra, so the local id is what shows which row was found.
    EXPECT_EQ(out->localID(), deleted->localID());
}

TEST_F(ChatMsgLookup, TextLookupsAssignOnlyWhatIsStoredAndAlwaysLog) {
    MsgPtr m = makeMsg(kGroup, 600, ChatMsg::Success, QStringLiteral("body"));
    m->setExtra(QStringLiteral("ext"));
    MsgPtr nulls = makeMsg(kGroup, 601, ChatMsg::Success);
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading, QStringLiteral("pending body"));
    pending->setExtra(QStringLiteral("pending ext"));
    // These two take local ids 1 and 2 in ChatMsg. The next call stores three unsent messages, so
    // that the last one gets 3, an id without a ChatMsg row. The expected log lines below spell
    // out these numbers.
    store({m, nulls});
    store({makeMsg(kGroup, 0, ChatMsg::Loading), makeMsg(kGroup, 0, ChatMsg::Loading), pending});
    ASSERT_GT(pending->localID(), nulls->localID()) << "the pending row's id names no ChatMsg row";
    ASSERT_TRUE(reader().exec(QStringLiteral("UPDATE ChatMsg SET extra=NULL, content=NULL WHERE localID=%1")
                                  .arg(nulls->localID())));

    using TextLookup = bool (KivEngine::DataBaseEngine::*)(const ClusterID&, quint64, QString&);
    // The conversation id in the log lines is kGroup's 0x8000000000000005 written as an unsigned
    // decimal; a signed conversion would print a negative number.
    const struct {
        const char* name;
        TextLookup lookup;
        quint64 localID;
        QString result;
        const char* logLine;
    } cases[] = {
        {"extra", &KivEngine::DataBaseEngine::queryExtraByLocalID, m->localID(), "ext",
         "Query Extra By LocalID, Extra: \"ext\"  ClusterId: 9223372036854775813  LocalId: 1"},
        {"content", &KivEngine::DataBaseEngine::queryContentByLocalID, m->localID(), "body",
         "Query Content By LocalID, Content: \"body\"  ClusterId: 9223372036854775813  LocalId: 1"},
        {"NULL extra", &KivEngine::DataBaseEngine::queryExtraByLocalID, nulls->localID(), "",
         "Query Extra By LocalID, Extra: \"\"  ClusterId: 9223372036854775813  LocalId: 2"},
        {"NULL content", &KivEngine::DataBaseEngine::queryContentByLocalID, nulls->localID(), "",
         "Query Content By LocalID, Content: \"\"  ClusterId: 9223372036854775813  LocalId: 2"},
        {"missing extra", &KivEngine::DataBaseEngine::queryExtraByLocalID, pending->localID(), "kept",
         "Query Extra By LocalID, Extra: \"kept\"  ClusterId: 9223372036854775813  LocalId: 3"},
        {"missing content", &KivEngine::DataBaseEngine::queryContentByLocalID, pending->localID(), "kept",
         "Query Content By LocalID, Content: \"kept\"  ClusterId: 9223372036854775813  LocalId: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The starting text separates two outcomes that both return true: a NULL column turns it
        // into empty text, while a missing row leaves it as it is.
        QString text = QStringLiteral("kept");
        EXPECT_TRUE((engine->*c.lookup)(kGroup, c.localID, text));
        EXPECT_EQ(text, c.result);
        // The search worker starts beside the first lookups and logs from its own thread; only the
        // lookup's own lines count here.
        const std::vector<LogEntry> entries = log.entriesOutsideSearch();
        // Asserted rather than expected, because the checks below index the first entry.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].type, QtInfoMsg);
        EXPECT_EQ(entries[0].message, QString::fromUtf8(c.logLine));
        EXPECT_TRUE(entries[0].file.endsWith("ChatMsgLookup.cpp"));
        EXPECT_TRUE(entries[0].function.contains("ByLocalID")) << entries[0].function.toStdString();
    }
}

TEST_F(ChatMsgLookup, FailingStatementsAreLoggedAndLeaveTheOutputs) {
    MsgPtr m = makeMsg(kGroup, 700, ChatMsg::Success);
    store({m});
    ASSERT_TRUE(reader().exec("DROP TABLE ChatMsg"));
    ASSERT_TRUE(reader().exec("DROP TABLE BizChatMsg"));
    // Capturing starts after the tables are dropped, so the counts below cover the lookups alone.
    LogCapture log;
    const MsgPtr held = std::make_shared<ChatMsg>();
    MsgPtr out = held;
    EXPECT_FALSE(engine->queryChatMsgByLocalID(kGroup, 1, out));
    EXPECT_FALSE(engine->queryBizChatMsgByLocalID(kGroup, 1, out));
    EXPECT_FALSE(engine->queryChatMsgByMsgID(kGroup, 700, out));
    EXPECT_FALSE(engine->queryChatMsgByNoticeContentID(kGroup, 1, out));
    // One check covers the four calls above, as each was given the same pointer.
    EXPECT_EQ(out, held);
    QString extra = QStringLiteral("e"), content = QStringLiteral("c");
    EXPECT_FALSE(engine->queryExtraByLocalID(kGroup, 1, extra));
    EXPECT_FALSE(engine->queryContentByLocalID(kGroup, 1, content));
    EXPECT_EQ(extra, "e");
    EXPECT_EQ(content, "c");
    // The five are the lookups by local id, server id and notice content id plus the two text
    // reads. The BizChatMsg lookup accounts for the single warning below.
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: ChatMsg"), 5);
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: BizChatMsg"), 1);
    EXPECT_EQ(log.count(QtInfoMsg, "By LocalID"), 0) << "no info line when the read did not run";
    for (const LogEntry& e : log.entriesOutsideSearch())
        EXPECT_TRUE(e.file.endsWith("ChatMsgLookup.cpp")) << e.file.toStdString();
}
