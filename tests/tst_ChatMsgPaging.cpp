// History pages, the range read, the last message and the stored-id check.
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "TestRecords.h"

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

namespace {

const ClusterID kGroup(0x8000000000000005ull, KivEngine::ClusterType_Group);
const ClusterID kOther(0x8000000000000005ull, KivEngine::ClusterType_Class);  // same id, another conversation
constexpr quint64 n = 10001;                                                  // server message sK has id n+K

// The labels (contents) of a list of messages, in order.
QStringList labels(const MsgList& msgs) {
    QStringList out;
    for (const MsgPtr& m : msgs) out << m->content();
    return out;
}

QStringList split(const char* text) {
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

}  // namespace

class ChatMsgPaging : public EngineTest {
protected:
    // Stores a conversation written as a script of labels, in one batch and in this order: "sK" is a
    // server message with id n+K, "uK" an unsent one (it takes the position of the newest server
    // message before it). A suffix names a flag: ":deleted", ":undone", ":undo", ":modify", ":hide",
    // ":sensitive", or ":gone" (removed again after the batch). Every script is also stored, with
    // other labels, in a second conversation that shares the ids.
    void store(const char* script) {
        MsgList batch;
        MsgList gone;
        for (const QString& token : split(script)) {
            const QStringList parts = token.split(QLatin1Char(':'));
            const QString& label = parts[0];
            const bool sent = label.startsWith(QLatin1Char('s'));
            const quint64 id = sent ? n + label.mid(1).toULongLong() : 0;
            MsgPtr m = makeMsg(kGroup, id, sent ? ChatMsg::Success : ChatMsg::Loading, label);
            const QString flag = parts.value(1);
            if (flag == QLatin1String("deleted")) m->setIsDeleted(true);
            if (flag == QLatin1String("undone")) m->setIsUndone(true);
            if (flag == QLatin1String("undo")) m->setType(KivEngine::ChatMsgType_Undo);
            if (flag == QLatin1String("modify")) m->setType(KivEngine::ChatMsgType_Modify);
            if (flag == QLatin1String("hide")) m->setType(KivEngine::ChatMsgType_Hide);
            if (flag == QLatin1String("sensitive")) m->setType(KivEngine::ChatMsgType_SensitiveCmd);
            if (flag == QLatin1String("gone")) gone.push_back(m);
            batch.push_back(m);
            batch.push_back(makeMsg(kOther, id, m->sentStatus(), QStringLiteral("other")));
        }
        ASSERT_TRUE(engine->addChatMsg(batch));
        for (const MsgPtr& m : gone) ASSERT_TRUE(engine->deleteChatMsg(m, true));
    }
    void restart() {
        stopEngine();
        ASSERT_TRUE(QFile::remove(dbPath()));
        startEngine();
    }
};

TEST_F(ChatMsgPaging, APageHoldsTheNewestMessagesBelowItsEndOldestFirst) {
    struct Case {
        const char* script;
        int limit;
        quint64 destMsgID;
        const char* page;
    };
    const Case cases[] = {
        // Marked and command messages are part of the page; the host decides how to show them.
        {"s1 s2 s3 s4 s5:undone s6:deleted s7:undo s8 s9 s10", 3, n + 8, "s5 s6 s7"},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 s10", 0, n + 8, ""},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 s10", -1, n + 8, "s1 s2 s3 s4 s5 s6 s7"},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 s10", 5, n + 3, "s1 s2"},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 s10", 3, n + 1, ""},
        // An unsent message shares the position of the server message it followed and comes after it.
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 u1", 3, n + 11, "s9 s10 u1"},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 u1", 2, n + 11, "s10 u1"},
        // The page takes in every message at the position of its oldest one, so that the next page
        // (asked below that position) loses none of them.
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 u1 u2 s10", 3, n + 11, "s9 u1 u2 s10"},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 u1 u2 s10", 1, n + 10, "s9 u1 u2"},
        {"s1 s2 s3 s4 s5 s6 s7 s8 s9 u1 u2 s10", 3, n + 9, "s6 s7 s8"},
        // Unsent messages of a conversation that had no server message yet sit at 10001.
        {"u1 u2 s1 s2 s3", 2, n + 4, "s2 s3"},
        {"u1 u2 s1 s2 s3", 4, n + 4, "u1 u2 s1 s2 s3"},
        {"u1 u2 s1 s2 s3", -1, n + 1, "u1 u2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.script << " / limit " << c.limit << " / dest n+" << c.destMsgID - n);
        restart();
        store(c.script);
        MsgList out{makeMsg(kGroup, 1, ChatMsg::Success, QStringLiteral("stale"))};
        ASSERT_TRUE(engine->queryChatMsgs(kGroup, out, c.limit, c.destMsgID));
        EXPECT_EQ(labels(out), split(c.page));
    }
}

TEST_F(ChatMsgPaging, TheRangeIncludesBothBoundsInBothTables) {
    struct Case {
        quint64 src;
        quint64 dest;
        const char* messages;
    };
    const Case cases[] = {
        {n + 5, n + 7, "s5 s6 s7"},
        {n + 9, n + 9, "s9 u1 u2"},
        {n + 8, n + 10, "s8 s9 u1 u2 s10"},
        {n + 10, n + 5, ""},
        {0, 0x7FFFFFFFFFFFFFFFull, "s1 s2 s3 s4:deleted s5 s6 s7 s8 s9 u1 u2 s10"},
    };
    store("s1 s2 s3 s4:deleted s5 s6 s7 s8 s9 u1 u2 s10");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << ".." << c.dest);
        MsgList out{makeMsg(kGroup, 1, ChatMsg::Success, QStringLiteral("stale"))};
        ASSERT_TRUE(engine->queryChatMsgs(kGroup, out, c.src, c.dest));
        QStringList expected;
        for (const QString& token : split(c.messages)) expected << token.section(QLatin1Char(':'), 0, 0);
        EXPECT_EQ(labels(out), expected);
    }
}

TEST_F(ChatMsgPaging, TheLastMessageIsTheNewestOneWorthShowing) {
    struct Case {
        const char* script;
        const char* last;  // "" when there is none: out stays as it was
    };
    const Case cases[] = {
        {"s1 s2 s3:undo", "s2"},
        {"s1 s2:deleted s3:modify s4:hide s5:sensitive", "s1"},
        {"s1 s2:undone", "s2"},
        {"s1:deleted s2:undo u1:deleted", ""},
        {"u1", "u1"},
        {"s1 u1 u2", "s1"},       // equal positions: the server message comes first
        {"s1 s2:gone u1", "u1"},  // its server message was removed after it was placed
        {"s1 u1:undo", "s1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        restart();
        store(c.script);
        const MsgPtr before = makeMsg(kGroup, 1, ChatMsg::Success, QStringLiteral("before"));
        MsgPtr out = before;
        ASSERT_TRUE(engine->queryLastChatMsg(kGroup, out));
        ASSERT_TRUE(out);
        if (*c.last) {
            EXPECT_NE(out, before);
            EXPECT_EQ(out->content(), QLatin1String(c.last));
            EXPECT_EQ(out->clusterID(), kGroup);
        } else {
            EXPECT_EQ(out, before);
        }
    }
}

TEST_F(ChatMsgPaging, StoredIDsAreTheAskedOnesThatChatMsgHolds) {
    const quint64 high = 0x8000000000000000ull;
    const quint64 highest = 0xFFFFFFFFFFFFFFFFull;
    MsgPtr deleted = makeMsg(kGroup, 7, ChatMsg::Success, "deleted");
    deleted->setIsDeleted(true);
    // Added in this order, so the local ids run 30, 20, 5, 7, ...
    ASSERT_TRUE(engine->addChatMsg(
        {makeMsg(kGroup, 30, ChatMsg::Success, "a"), makeMsg(kGroup, 20, ChatMsg::Success, "b"),
         makeMsg(kGroup, 5, ChatMsg::Success, "c"), deleted, makeMsg(kGroup, high, ChatMsg::Success, "d"),
         makeMsg(kGroup, highest, ChatMsg::Success, "e"), makeMsg(kOther, 6, ChatMsg::Success, "elsewhere"),
         makeMsg(kGroup, 0, ChatMsg::Loading, "pending")}));
    struct Case {
        std::vector<quint64> asked;
        std::vector<quint64> stored;
    };
    const Case cases[] = {
        {{5, 6, 5}, {5}},
        {{20, 30}, {30, 20}},  // in the order of the rows, not of the question
        {{7}, {7}},            // marked deleted still counts as stored
        {{6}, {}},             // only another conversation holds it
        {{high, highest, 1}, {high, highest}},
        {{10001}, {}},  // only the unsent message carries it, as its position
    };
    for (const Case& c : cases) {
        std::vector<quint64> out{99};
        ASSERT_TRUE(engine->queryStoredMsgId(kGroup, c.asked, out));
        EXPECT_EQ(out, c.stored);
    }
    LogCapture log;
    std::vector<quint64> out{99};
    EXPECT_FALSE(engine->queryStoredMsgId(kGroup, {}, out));
    EXPECT_EQ(out, std::vector<quint64>{99}) << "an empty question leaves the answer as it was";
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ChatMsgPaging, FailedReadsAreLoggedAndLeaveNothingBehind) {
    struct Case {
        const char* drop;
        const char* name;
        std::function<bool(KivEngine::DataBaseEngine*, MsgList&, MsgPtr&, std::vector<quint64>&)> call;
        bool listCleared;
    };
    const Case cases[] = {
        {"ChatMsg", "page",
         [](KivEngine::DataBaseEngine* e, MsgList& l, MsgPtr&, std::vector<quint64>&) {
             return e->queryChatMsgs(kGroup, l, 20, quint64(n + 100));
         },
         true},
        {"BizChatMsg", "page",
         [](KivEngine::DataBaseEngine* e, MsgList& l, MsgPtr&, std::vector<quint64>&) {
             return e->queryChatMsgs(kGroup, l, 20, quint64(n + 100));
         },
         true},
        {"ChatMsg", "range",
         [](KivEngine::DataBaseEngine* e, MsgList& l, MsgPtr&, std::vector<quint64>&) {
             return e->queryChatMsgs(kGroup, l, quint64(0), quint64(n + 100));
         },
         true},
        {"BizChatMsg", "range",
         [](KivEngine::DataBaseEngine* e, MsgList& l, MsgPtr&, std::vector<quint64>&) {
             return e->queryChatMsgs(kGroup, l, quint64(0), quint64(n + 100));
         },
         true},
        {"ChatMsg", "last",
         [](KivEngine::DataBaseEngine* e, MsgList&, MsgPtr& m, std::vector<quint64>&) {
             return e->queryLastChatMsg(kGroup, m);
         },
         false},
        {"BizChatMsg", "last",
         [](KivEngine::DataBaseEngine* e, MsgList&, MsgPtr& m, std::vector<quint64>&) {
             return e->queryLastChatMsg(kGroup, m);
         },
         false},
        {"ChatMsg", "stored",
         [](KivEngine::DataBaseEngine* e, MsgList&, MsgPtr&, std::vector<quint64>& ids) {
             return e->queryStoredMsgId(kGroup, {n + 1}, ids);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " without " << c.drop);
        restart();
        store("s1 s2 u1");
        ASSERT_TRUE(reader().exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(c.drop))));
        MsgList list{makeMsg(kGroup, 1, ChatMsg::Success, "stale")};
        const MsgPtr before = makeMsg(kGroup, 1, ChatMsg::Success, "before");
        MsgPtr one = before;
        std::vector<quint64> ids{99};
        LogCapture log;
        EXPECT_FALSE(c.call(engine, list, one, ids));
        EXPECT_EQ(
            log.count(QtWarningMsg, QStringLiteral("sql fail: no such table: %1").arg(QLatin1String(c.drop))),
            1);
        if (c.listCleared) {
            EXPECT_TRUE(list.empty());
        }
        EXPECT_EQ(one, before);
        if (QLatin1String(c.name) == QLatin1String("stored")) {
            EXPECT_TRUE(ids.empty());
        }
    }
}

TEST_F(ChatMsgPaging, MentionsRoundTripAndGarbageMentionsReadBackSafely) {
    MsgPtr sent = makeMsg(kGroup, n + 1, ChatMsg::Success, "s1");
    sent->setMentions({1, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull});
    MsgPtr pending = makeMsg(kGroup, 0, ChatMsg::Loading, "u1");
    pending->setMentions({kUid});
    ASSERT_TRUE(engine->addChatMsg({sent, pending}));

    // Every read that builds whole records hands back what was written.
    const auto readAll = [&](const char* what) {
        SCOPED_TRACE(what);
        MsgList page, range;
        MsgPtr last;
        EXPECT_TRUE(engine->queryChatMsgs(kGroup, page, 10, quint64(n + 2)));
        EXPECT_TRUE(engine->queryChatMsgs(kGroup, range, quint64(0), quint64(n + 2)));
        EXPECT_TRUE(engine->queryLastChatMsg(kGroup, last));
        EXPECT_EQ(labels(page), split("s1 u1"));
        EXPECT_EQ(labels(range), split("s1 u1"));
        EXPECT_TRUE(last && last->content() == QLatin1String("s1"));
        return page;
    };
    MsgList page = readAll("as written");
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->mentions(), sent->mentions());
    EXPECT_EQ(page[1]->mentions(), pending->mentions());

    struct Case {
        const char* blob;  // SQL expression
        bool known;        // whether the mentions it holds are known (else only the other columns are)
        QVector<quint64> mentions;
    };
    const Case cases[] = {
        {"X''", true, {}},
        {"NULL", true, {}},
        {"X'00'", true, {}},
        {"X'FFFFFFFF'", true, {}},  // a count of four billion with nothing behind it
        {"X'00000003' || X'0000000000000001' || X'0000000000000002'", true, {1, 2}},
        {"X'00000001000000000000'", true, {}},  // a truncated id
        {"randomblob(4096)", false, {}},
        {"'text, not a blob'", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blob);
        ASSERT_TRUE(
            reader().exec(QStringLiteral("UPDATE ChatMsg SET mentions=%1").arg(QLatin1String(c.blob))));
        ASSERT_TRUE(
            reader().exec(QStringLiteral("UPDATE BizChatMsg SET mentions=%1").arg(QLatin1String(c.blob))));
        page = readAll(c.blob);
        ASSERT_EQ(page.size(), 2u);
        if (c.known) {
            EXPECT_EQ(page[0]->mentions(), c.mentions);
            EXPECT_EQ(page[1]->mentions(), c.mentions);
        }
        EXPECT_EQ(page[0]->msgID(), n + 1);
        EXPECT_EQ(page[1]->localID(), pending->localID());
    }
}

// The walk the host makes when the user scrolls back: each page is asked below the oldest position
// of the page before. Unsent messages are spread through the history as one batch places them
// (each at the newest server id before it), two of them in runs longer than a page.
TEST_F(ChatMsgPaging, AHundredThousandMessagesPageBackWithoutGapsOrRepeats) {
    constexpr int kMessages = 100000;
    constexpr int kPage = 50;
    QRandomGenerator random(20240611);
    MsgList batch;
    batch.reserve(kMessages + kMessages / 50);
    quint64 serverID = 20000;
    int pendingRun = 0;
    for (int i = 0; i < kMessages; ++i) {
        if (i == kMessages / 3) pendingRun = 120;
        if (i == 2 * kMessages / 3) pendingRun = 60;
        if (pendingRun == 0) {
            const quint32 roll = random.bounded(10000);
            pendingRun = i < 3 || roll < 20 ? 1 : roll < 25 ? int(random.bounded(2, 8)) : 0;
        }
        const bool pending = pendingRun > 0 || i >= kMessages - 5;
        if (pendingRun > 0) --pendingRun;
        if (!pending) serverID += 1 + random.bounded(3);
        MsgPtr m = makeMsg(kGroup, serverID,
                           pending ? (i % 2 ? ChatMsg::Failed : ChatMsg::Loading) : ChatMsg::Success,
                           QString::number(i));
        m->setIsDeleted(random.bounded(20) == 0);
        m->setIsUndone(random.bounded(20) == 0);
        batch.push_back(m);
        if (i % 50 == 0)
            batch.push_back(makeMsg(kOther, serverID, ChatMsg::Success, QStringLiteral("other")));
    }
    ASSERT_TRUE(engine->addChatMsg(batch));

    MsgList all;
    ASSERT_TRUE(engine->queryChatMsgs(kGroup, all, quint64(0), quint64(0x7FFFFFFFFFFFFFFFull)));
    ASSERT_EQ(all.size(), size_t(kMessages));

    std::vector<MsgList> pages;
    quint64 dest = serverID + 1;
    size_t walked = 0;
    while (walked <= size_t(kMessages)) {
        MsgList page;
        ASSERT_TRUE(engine->queryChatMsgs(kGroup, page, kPage, dest));
        if (page.empty()) break;
        walked += page.size();
        if (walked < size_t(kMessages)) {
            EXPECT_GE(page.size(), size_t(kPage)) << "only the last page is short";
        }
        dest = page.front()->msgID();
        pages.push_back(std::move(page));
    }
    // Read back to front, the pages are the whole history in its order: nothing missing, nothing twice.
    MsgList walkedInOrder;
    for (auto it = pages.rbegin(); it != pages.rend(); ++it)
        walkedInOrder.insert(walkedInOrder.end(), it->begin(), it->end());
    ASSERT_EQ(walkedInOrder.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(walkedInOrder[i]->content(), all[i]->content()) << "at " << i;
        ASSERT_EQ(walkedInOrder[i]->localID(), all[i]->localID()) << "at " << i;
    }
    std::set<QString> contents;
    for (const MsgPtr& m : all) contents.insert(m->content());
    EXPECT_EQ(contents.size(), size_t(kMessages));
}
