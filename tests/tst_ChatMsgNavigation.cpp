// The previous and next message of a type, the message counts and the list of mentions.
#include <QFile>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "TestRecords.h"

using KivEngine::ChatMsg;
using KivEngine::ChatMsgType;
using KivEngine::ClusterID;

namespace {

// Exercises stepping from a message to the previous or next one of a type, the two message counts
// and the list of messages that mention the user. A history is written as short labelled entries,
// stored in one batch and kept by label, so that expectations can name messages. Sent and unsent
// messages lie in separate tables and can share a position, and many cases turn on how such ties
// are ordered. Each entry is also stored in a second conversation with the same numeric id, so a
// read that ignores the conversation type picks up foreign messages or counts too many.
const ClusterID kGroup(31, KivEngine::ClusterType_Group);
const ClusterID kOther(31, KivEngine::ClusterType_Single);  // same id, another conversation
constexpr quint64 n = 10001;                                // server message sK has id n+K
constexpr ChatMsgType kText = KivEngine::ChatMsgType_Text;
constexpr ChatMsgType kImage = KivEngine::ChatMsgType_Image;
constexpr ChatMsgType kUndo = KivEngine::ChatMsgType_Undo;

// Entries are filled in by position, so swapping two of the bool fields would still compile and
// silently change what each history means.
struct Entry {
    const char* label;  // "sK": server message n+K; "uK": unsent, placed after the message before it
    ChatMsgType type;
    bool deleted;
    bool undone;
    quint64 talker;
    bool mentionsMe;
};

MsgPtr entryMsg(const ClusterID& conversation, const Entry& s) {
    const QString label = QLatin1String(s.label);
    const bool sent = label.startsWith(QLatin1Char('s'));
    // For example, s5 becomes a sent message with id 10001 + 5 = 10006. For a u label the id is 0
    // and the digits serve only to keep labels distinct. The second conversation's copies have the
    // content "other", which matches no label.
    MsgPtr m = makeMsg(conversation, sent ? n + label.mid(1).toULongLong() : 0,
                       sent ? ChatMsg::Success : ChatMsg::Loading,
                       conversation == kGroup ? label : QStringLiteral("other"));
    m->setType(s.type);
    m->setIsDeleted(s.deleted);
    m->setIsUndone(s.undone);
    m->setTalkerUID(s.talker);
    m->setIsMentionMe(s.mentionsMe);
    return m;
}

}  // namespace

class ChatMsgNavigation : public EngineTest {
protected:
    // Stores the messages in one batch, and the same messages in a second conversation.
    void store(const std::vector<Entry>& entries) {
        std::vector<MsgPtr> batch;
        for (const Entry& s : entries) {
            MsgPtr m = entryMsg(kGroup, s);
            // The map shares the record with the batch, so the local id and position assigned
            // during the store can be read here afterwards.
            stored[QLatin1String(s.label)] = m;
            batch.push_back(m);
            batch.push_back(entryMsg(kOther, s));
        }
        ASSERT_TRUE(engine->addChatMsg(batch));
    }
    std::map<QString, MsgPtr> stored;  // by label, with their local ids and positions
};

namespace {
// Has to differ from kUid, since the valid-message count leaves out the user's own messages.
const quint64 kSomeone = 7;
// u1 and u2 follow s5 and so share position n+5, while u3 shares n+7 with s7. These ties are what
// the navigation cases below are built on.
const std::vector<Entry> kHistory = {
    {"s1", kText, false, false, kSomeone, false}, {"s2", kImage, false, false, kSomeone, false},
    {"s3", kText, true, false, kSomeone, false},  {"s4", kText, false, true, kSomeone, false},
    {"s5", kText, false, false, kSomeone, false}, {"u1", kText, false, false, kSomeone, false},
    {"u2", kText, false, false, kSomeone, false}, {"s6", kImage, false, false, kSomeone, false},
    {"s7", kText, false, false, kSomeone, false}, {"u3", kImage, true, true, kSomeone, false},
    {"s8", kUndo, false, false, kSomeone, false},
};
}  // namespace

TEST_F(ChatMsgNavigation, PreviousAndNextMessageOfAType) {
    store(kHistory);
    // The expected neighbours hold only for these positions, so they are confirmed first.
    ASSERT_EQ(stored["u1"]->msgID(), n + 5);
    ASSERT_EQ(stored["u3"]->msgID(), n + 7);
    struct Case {
        bool next;
        const char* current;
        ChatMsgType type;
        const char* found;  // "" when there is none: out stays as it was
    };
    // Going back from u2 for a text shows the rules together: s5 and u1 share its position and do
    // not count, s4 is undone, s3 is deleted and s2 is an image, which leaves s1.
    const Case cases[] = {
        // Deleted and undone server messages are skipped, and so are other types.
        {false, "s2", kText, "s1"},
        {true, "s2", kText, "s5"},
        {false, "s5", kImage, "s2"},
        {false, "s1", kText, ""},
        {true, "s6", kUndo, "s8"},
        // From a sent message, an unsent one at the same position counts as before and as after
        // it; unsent messages are not filtered on their flags.
        {false, "s5", kText, "u2"},
        {true, "s5", kText, "u1"},
        {false, "s7", kImage, "u3"},
        {true, "s7", kImage, "u3"},
        {true, "s7", kText, ""},
        // Among equal positions the unsent messages come first going back, the server one first
        // going forward.
        {false, "s7", kText, "u2"},
        {false, "s8", kImage, "u3"},
        // From an unsent message: back, nothing at its own position; forward, only later-added
        // unsent messages at its position.
        {false, "u2", kText, "s1"},
        {false, "u1", kText, "s1"},
        {true, "u1", kText, "u2"},
        {true, "u2", kText, "s7"},
        {true, "u3", kText, ""},
        {true, "u3", kUndo, "s8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.next ? "next from " : "previous from ") << c.current
                                        << " of type " << int(c.type));
        const MsgPtr before = std::make_shared<ChatMsg>();
        MsgPtr out = before;
        // A label missing from the history would make operator[] insert an empty pointer, which
        // the engine refuses, so a mistyped label fails at the next check.
        const MsgPtr& current = stored[QLatin1String(c.current)];
        ASSERT_TRUE(c.next ? engine->queryNextMsg(kGroup, current, c.type, out)
                           : engine->queryPreviousMsg(kGroup, current, c.type, out));
        ASSERT_TRUE(out);
        if (*c.found) {
            EXPECT_EQ(out->content(), QLatin1String(c.found));
            // Comparing the whole record also covers the local id and position, not just the label
            // in its content.
            EXPECT_EQ(*out, *stored[QLatin1String(c.found)]);
        } else {
            EXPECT_EQ(out, before);
        }
    }
}

// Forward from an unsent message, the unsent messages at later positions are candidates too: the
// next text after u1 is u2, one position on, before the sent text after it.
TEST_F(ChatMsgNavigation, NextFromAnUnsentMessageReachesUnsentMessagesAtLaterPositions) {
    // The sent image between the two unsent texts moves u2 to the next position; without it both
    // would sit at n+1 and the case would be an ordinary tie.
    store({
        {"s1", kText, false, false, kSomeone, false},
        {"u1", kText, false, false, kSomeone, false},
        {"s2", kImage, false, false, kSomeone, false},
        {"u2", kText, false, false, kSomeone, false},
        {"s3", kText, false, false, kSomeone, false},
    });
    ASSERT_EQ(stored["u1"]->msgID(), n + 1);
    ASSERT_EQ(stored["u2"]->msgID(), n + 2);
    // From u2 no image is found, because s2 shares position n+2 and counts as lying before the
    // unsent message. From u1 at n+1 the same image is ahead and is found.
    const struct {
        const char* current;
        ChatMsgType type;
        const char* found;  // "" when there is none
    } cases[] = {
        {"u1", kText, "u2"},
        {"u1", kImage, "s2"},
        {"u2", kText, "s3"},
        {"u2", kImage, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "next from " << c.current << " of type " << int(c.type));
        MsgPtr out;
        ASSERT_TRUE(engine->queryNextMsg(kGroup, stored[QLatin1String(c.current)], c.type, out));
        if (*c.found) {
            ASSERT_TRUE(out);
            EXPECT_EQ(out->content(), QLatin1String(c.found));
            EXPECT_EQ(*out, *stored[QLatin1String(c.found)]);
        } else {
            EXPECT_FALSE(out);
        }
    }
}

// Without a current message there is no position to step from. The call returns false, which keeps
// this apart from a search that ran and found nothing, where the result is true.
TEST_F(ChatMsgNavigation, AnEmptyCurrentMessageIsRefused) {
    LogCapture log;
    MsgPtr out;
    EXPECT_FALSE(engine->queryPreviousMsg(kGroup, nullptr, kText, out));
    EXPECT_FALSE(engine->queryNextMsg(kGroup, nullptr, kText, out));
    EXPECT_TRUE(log.contains(QtWarningMsg, "queryPreviousMsg: empty current message"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "queryNextMsg: empty current message"));
}

TEST_F(ChatMsgNavigation, TheMessageCountCoversBothTablesAndEveryConversation) {
    // A nonzero start shows that an empty store writes 0 instead of leaving the variable alone.
    int count = 77;
    ASSERT_TRUE(engine->queryChatMsgCount(count));
    EXPECT_EQ(count, 0);
    store(kHistory);
    ASSERT_TRUE(engine->queryChatMsgCount(count));
    // The history has 11 entries and is stored twice, so 22 are expected: 16 sent and 6 unsent.
    // Deleted and undone messages are included.
    EXPECT_EQ(count, 2 * int(kHistory.size()));
    EXPECT_EQ(count, reader().rowCount("ChatMsg") + reader().rowCount("BizChatMsg"));
}

TEST_F(ChatMsgNavigation, ValidMessagesAreOtherUsersMessagesThatAreNotCommands) {
    store({
        {"s1", kText, false, false, kSomeone, false},
        {"s2", kText, false, false, kUid, false},  // the user's own
        {"s3", kUndo, false, false, kSomeone, false},
        {"s4", KivEngine::ChatMsgType_Modify, false, false, kSomeone, false},
        {"s5", KivEngine::ChatMsgType_Hide, false, false, kSomeone, false},
        {"s6", KivEngine::ChatMsgType_SensitiveCmd, false, false, kSomeone, false},
        {"s7", kImage, true, false, kSomeone, false},  // flags play no part
        {"u1", kText, false, false, kSomeone, false},  // unsent: not counted
        {"s8", kText, false, true, kSomeone, false},
    });
    struct Case {
        quint64 src;
        quint64 dest;
        int count;
    };
    // The range leaves out src and includes dest. Only s1, s7 and s8 are valid, so n+1 to n+8
    // gives 2 without s1, and n to n+1 gives 1. Equal or reversed bounds give 0.
    const Case cases[] = {
        {n, n + 8, 3},
        {n + 1, n + 8, 2},
        {n, n + 1, 1},
        {n + 3, n + 3, 0},
        {n + 8, n + 1, 0},
        {n + 1, n + 6, 0},
        {0, 0x7FFFFFFFFFFFFFFFull, 3},
    };
    for (const Case& c : cases) {
        // For a src of 0 the unsigned subtraction wraps to a huge number; this affects only the
        // text of the trace.
        SCOPED_TRACE(testing::Message() << "n+" << c.src - n << " .. n+" << c.dest - n);
        EXPECT_EQ(engine->calcValidMsgCount(kGroup, c.src, c.dest), c.count);
    }
}

TEST_F(ChatMsgNavigation, MentionsOfTheUserNewestFirst) {
    store({
        {"s1", kText, false, false, kSomeone, true},
        {"s2", kText, false, false, kSomeone, false},
        {"s3", kText, true, false, kSomeone, true},
        {"s4", kText, false, true, kSomeone, true},
        {"u1", kText, false, false, kSomeone, true},  // unsent: never listed
        {"s5", kText, false, false, kSomeone, true},
    });
    struct Case {
        quint64 from;
        std::vector<quint64> ids;
    };
    // The lower bound is included: from n+3 the list still ends with s3. Deleted and undone
    // messages are listed too, and only s2, which does not mention the user, is left out from 0.
    const Case cases[] = {
        {n + 3, {n + 5, n + 4, n + 3}},
        {0, {n + 5, n + 4, n + 3, n + 1}},
        {n + 6, {}},
    };
    for (const Case& c : cases) {
        // Leftover values would show up in the comparison, so the call has to replace the list,
        // and empty it when nothing matches.
        std::vector<quint64> ids{1, 2, 3};
        ASSERT_TRUE(engine->queryMentionMeChatMsgs(kGroup, c.from, ids));
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(ChatMsgNavigation, FailingStatementsAreLoggedAndReported) {
    struct Case {
        const char* drop;
        const char* name;
        // Returns the operation's result; the outputs are checked below.
        std::function<bool(KivEngine::DataBaseEngine*, std::map<QString, MsgPtr>&, MsgPtr&, int&,
                           std::vector<quint64>&)>
            call;
    };
    using Stored = std::map<QString, MsgPtr>;
    // The label is resolved when the returned function runs, not when the table of cases is built,
    // because each case refills the map with new records.
    const auto previous = [](const char* label) {
        return [label](KivEngine::DataBaseEngine* e, Stored& s, MsgPtr& out, int&, std::vector<quint64>&) {
            return e->queryPreviousMsg(kGroup, s[QLatin1String(label)], kText, out);
        };
    };
    const auto next = [](const char* label) {
        return [label](KivEngine::DataBaseEngine* e, Stored& s, MsgPtr& out, int&, std::vector<quint64>&) {
            return e->queryNextMsg(kGroup, s[QLatin1String(label)], kText, out);
        };
    };
    const auto count = [](KivEngine::DataBaseEngine* e, Stored&, MsgPtr&, int& c, std::vector<quint64>&) {
        return e->queryChatMsgCount(c);
    };
    // This count has no separate success result, so 0 is taken as failure. That works because the
    // history holds valid messages, and an intact table would give more than 0.
    const auto valid = [](KivEngine::DataBaseEngine* e, Stored&, MsgPtr&, int& c, std::vector<quint64>&) {
        c = e->calcValidMsgCount(kGroup, 0, n + 100);
        return c != 0;
    };
    const auto mentions = [](KivEngine::DataBaseEngine* e, Stored&, MsgPtr&, int&,
                             std::vector<quint64>& ids) { return e->queryMentionMeChatMsgs(kGroup, 0, ids); };
    // Stepping in either direction is tried without each table in turn, from both sent and unsent
    // messages, as each of these searches needs both. The valid count and the mentions leave out
    // unsent messages, so only ChatMsg is dropped for them.
    const Case cases[] = {
        {"ChatMsg", "previous from sent", previous("s7")},
        {"BizChatMsg", "previous from sent", previous("s7")},
        {"ChatMsg", "previous from unsent", previous("u2")},
        {"BizChatMsg", "previous from unsent", previous("u2")},
        {"ChatMsg", "next from sent", next("s5")},
        {"BizChatMsg", "next from sent", next("s5")},
        {"ChatMsg", "next from unsent", next("u1")},
        {"BizChatMsg", "next from unsent", next("u1")},
        {"ChatMsg", "count", count},
        {"BizChatMsg", "count", count},
        {"ChatMsg", "valid count", valid},
        {"ChatMsg", "mentions", mentions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " without " << c.drop);
        // The case before has dropped a table, so each one starts from a new database. The engine
        // is stopped first so that it does not hold the file while it is removed.
        stopEngine();
        ASSERT_TRUE(QFile::remove(dbPath()));
        startEngine();
        stored.clear();
        std::vector<Entry> history = kHistory;
        // The shared history mentions nobody; this local copy gives the mentions query a row it
        // would list if its table were there.
        history[0].mentionsMe = true;
        store(history);
        ASSERT_TRUE(reader().exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(c.drop))));
        const MsgPtr before = std::make_shared<ChatMsg>();
        MsgPtr out = before;
        int number = 77;
        std::vector<quint64> ids{1};
        // Created after the store and the drop, so that the exact count of one warning refers to
        // the tested call alone.
        LogCapture log;
        EXPECT_FALSE(c.call(engine, stored, out, number, ids));
        EXPECT_EQ(
            log.count(QtWarningMsg, QStringLiteral("sql fail: no such table: %1").arg(QLatin1String(c.drop))),
            1);
        EXPECT_EQ(out, before);
        // Accepts either outcome because most operations never touch the list. The mentions case
        // is held to an emptied list just below.
        EXPECT_TRUE(ids.empty() || ids == std::vector<quint64>{1});
        if (QLatin1String(c.name) == QLatin1String("mentions")) {
            EXPECT_TRUE(ids.empty());
        }
        if (QLatin1String(c.name) == QLatin1String("count")) {
            // Nothing counted, also when only the second count fails: one table's figure is a part.
            EXPECT_EQ(number, 0);
        }
        if (QLatin1String(c.name) == QLatin1String("valid count")) {
            EXPECT_EQ(number, 0);
        }
    }
}
