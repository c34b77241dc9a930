// Damaged pages in the middle of the tables: every table is filled past many pages, then bytes are
// overwritten inside pages at several depths of the file, and every list read and lookup of the
// engine runs on the damaged store. A read that returns true must hand over exactly what it would on
// the sound store; one that returns false must leave its output as a failed read leaves it (empty,
// the caller's previous contents, or the caller's value unchanged), never with a part in it.
#include <QFile>
#include <functional>

#include "EngineFixture.h"
#include "KivCommonEngine/AssistantEvaluateInfo.h"
#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/ClusterMessageTopInfo.h"
#include "KivCommonEngine/FriendRequestInfo.h"
#include "KivCommonEngine/GroupNoticeInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;
using Reliability::figure;
using Reliability::message;

namespace {

// The one conversation that holds all messages, unsent messages and assistant evaluations of
// fill(). Its id 900 lies outside 0 to 239, the ids fill() gives to groups.
const ClusterID kConversation(900, ClusterType_Group);
constexpr int kRows = 240;  // rows of every table; messages three times as many
// fill() numbers its 720 messages upwards from here without a gap, so their ids run from 20001 to
// 20720 and a probe can work out the id of a given message.
constexpr quint64 kFirstMsgID = 20001;

// What one read gave: its result, its output written out, and what the output must be after a
// failure (the sentinel the output held before the call, or nothing for reads that clear it).
struct Outcome {
    bool ok = false;
    // Compared as plain text with the sound run, so it has to show order, repeats and missing
    // items.
    QString out;
    // Stays empty for a read that clears its output, because texts() and numbers() give an empty
    // string for an empty list.
    QString failedOut;
};

// Content is cut to 24 characters, which still covers the row number that fill() puts in front
// ("m719 ") and keeps a failure message readable. A null pointer gets a text of its own, so it
// can't pass for an empty list.
QString text(const std::shared_ptr<ChatMsg>& m) {
    return m ? QStringLiteral("%1/%2/%3;")
                   .arg(QString::number(m->localID()), QString::number(m->msgID()), m->content().left(24))
             : QStringLiteral("null;");
}
// The comma after each number keeps values apart: {1, 2} gives "1,2," and {12} gives "12,".
template <typename T>
QString numbers(const T& v) {
    QString s;
    for (const auto& n : v) s += QString::number(n) + QLatin1Char(',');
    return s;
}
QString text(const std::shared_ptr<Session>& s) {
    return s ? QString::number(s->clusterID().id()) + s->msgContent() + QLatin1Char(';')
             : QStringLiteral("null;");
}
QString text(const std::shared_ptr<UserInfo>& u) {
    return u ? QString::number(u->uid()) + u->nickname() + QLatin1Char(';') : QStringLiteral("null;");
}
// The member count is part of the text, so a group handed over with two of its three members
// differs from the sound one even though its id and name are right.
QString text(const std::shared_ptr<ClusterInfo>& g) {
    return g ? QString::number(g->id().id()) + g->name() + QString::number(g->members().size()) +
                   QLatin1Char(';')
             : QStringLiteral("null;");
}
QString text(const FriendRequestInfo& r) {
    return QStringLiteral("%1/%2/%3;")
        .arg(QString::number(r.sequenceId()), QString::number(r.sourceId()), QString::number(r.date()));
}
QString text(const GroupNoticeInfo& n) {
    return QString::number(n.sequenceId()) + n.groupName() + QLatin1Char(';');
}
// Lists the pinned message ids in order, so a missing pin changes the text as much as a missing
// cluster does.
QString text(const std::shared_ptr<ClusterMessageTopInfo>& t) {
    if (!t) return QStringLiteral("null;");
    QString s = QString::number(t->getClusterId().id()) + QLatin1Char(':');
    for (const auto& pin : t->getTopMsgInfoVec()) s += QString::number(pin.msgID) + QLatin1Char(',');
    return s + QLatin1Char(';');
}
QString text(const UnknownMsg& m) {
    return QString::number(m.id) + QLatin1Char('/') + QString::number(m.msgID) + ';';
}
QString text(const std::shared_ptr<AssistantEvaluateInfo>& e) {
    return e ? QString::number(e->getMsgId()) + e->getConclusion() + QLatin1Char(';')
             : QStringLiteral("null;");
}
// Joins the items in list order, so a dropped, repeated or moved row changes the result. The
// text() overloads have to stand above this template: they live in the unnamed namespace, where
// argument-dependent lookup for KivEngine and std types does not find them later.
template <typename List>
QString texts(const List& list) {
    QString s;
    for (const auto& item : list) s += text(item);
    return s;
}

// Belongs to cluster 1 and has msgID 1, neither of which fill() uses for a message, so what it
// prints can't be mistaken for a stored row. Each call makes a new object.
std::shared_ptr<ChatMsg> sentinelMsg() {
    return message(ClusterID(1, ClusterType_Single), 1, ChatMsg::Success, QStringLiteral("sentinel"));
}

// One read to try. The engine is an argument and not captured, because the test takes and
// initialises it again for each damaged store. The name only labels failures.
struct Probe {
    const char* name;
    std::function<Outcome(DataBaseEngine*)> call;
};

// A lookup into a shared pointer: out starts as the sentinel, which a failure must leave.
template <typename Call>
Outcome lookupMsg(Call&& call) {
    std::shared_ptr<ChatMsg> out = sentinelMsg();
    // A second pointer to the same object, kept so that the check below can tell whether the call
    // replaced the caller's pointer.
    const std::shared_ptr<ChatMsg> before = out;
    Outcome o;
    o.ok = call(out);
    // "same" is added only while out still points to the sentinel object. A failed read that swaps
    // in another message, even one with equal text, therefore doesn't match failedOut.
    o.out = text(out) + (out == before ? QStringLiteral("same") : QString());
    o.failedOut = text(before) + QStringLiteral("same");
    return o;
}

// A list read that clears its output: a failure leaves it empty.
template <typename List, typename Call>
Outcome clearingList(List prefilled, Call&& call) {
    // The list comes by value and already holds one item. A read that fails without clearing
    // leaves that item in the text, which then differs from the empty failedOut.
    Outcome o;
    o.ok = call(prefilled);
    o.out = texts(prefilled);
    return o;
}

std::vector<Probe> probes() {
    // 20001 + 720 - 1 = 20720, the id of the last message fill() stores with an id.
    const quint64 last = kFirstMsgID + 3 * kRows - 1;
    // 20001 + 360 = 20361, halfway through the messages, away from both ends of the id range.
    const quint64 middle = kFirstMsgID + 3 * kRows / 2;
    return {
        {"queryChatMsgs range",
         [=](DataBaseEngine* e) {
             return clearingList(std::vector<std::shared_ptr<ChatMsg>>{sentinelMsg()}, [&](auto& out) {
                 return e->queryChatMsgs(kConversation, out, kFirstMsgID, last);
             });
         }},
        {"queryChatMsgs page",
         [=](DataBaseEngine* e) {
             return clearingList(std::vector<std::shared_ptr<ChatMsg>>{sentinelMsg()}, [&](auto& out) {
                 // 2^62 is above every id in the store and still fits the signed 64-bit integers
                 // SQLite works with. 720 is the number of messages that fill() stores with an id.
                 return e->queryChatMsgs(kConversation, out, 3 * kRows, quint64(1) << 62);
             });
         }},
        {"queryStoredMsgId",
         [=](DataBaseEngine* e) {
             std::vector<quint64> ids;
             // Steps of 7 give 103 ids, 20001, 20008 and so on to 20715. All of them are stored,
             // and they are spread over the whole range, so the lookup isn't confined to one part
             // of the table.
             for (quint64 id = kFirstMsgID; id <= last; id += 7) ids.push_back(id);
             // A stale value the read has to drop: failedOut stays empty here, so a failure that
             // leaves the 1 behind shows.
             std::vector<quint64> out = {1};
             Outcome o;
             o.ok = e->queryStoredMsgId(kConversation, ids, out);
             o.out = numbers(out);
             return o;
         }},
        {"queryMentionMeChatMsgs",
         [=](DataBaseEngine* e) {
             // Starts with a stale value as above. On the sound store fill() has marked each fifth
             // message, 144 of the 720.
             std::vector<quint64> out = {1};
             Outcome o;
             o.ok = e->queryMentionMeChatMsgs(kConversation, 0, out);
             o.out = numbers(out);
             return o;
         }},
        {"querySession all",
         [](DataBaseEngine* e) {
             return clearingList(std::vector<std::shared_ptr<Session>>{std::make_shared<Session>()},
                                 [&](auto& out) { return e->querySession(out, true); });
         }},
        {"querySession visible",
         [](DataBaseEngine* e) {
             // fill() makes sessions with an even id visible, so 120 of the 240 qualify, mixed
             // with rows that do not.
             return clearingList(std::vector<std::shared_ptr<Session>>{std::make_shared<Session>()},
                                 [&](auto& out) { return e->querySession(out, false); });
         }},
        {"queryUserInfo all",
         [](DataBaseEngine* e) {
             return clearingList(std::vector<std::shared_ptr<UserInfo>>{std::make_shared<UserInfo>()},
                                 [&](auto& out) { return e->queryUserInfo(out); });
         }},
        {"queryClusterInfo all",
         [](DataBaseEngine* e) {
             return clearingList(std::vector<std::shared_ptr<ClusterInfo>>{std::make_shared<ClusterInfo>()},
                                 [&](auto& out) { return e->queryClusterInfo(out); });
         }},
        {"queryAllUnreadFriendRequest",
         [](DataBaseEngine* e) {
             return clearingList(QVector<FriendRequestInfo>{FriendRequestInfo()},
                                 [&](auto& out) { return e->queryAllUnreadFriendRequest(out); });
         }},
        {"queryAllFriendRequest",
         [](DataBaseEngine* e) {
             return clearingList(QVector<FriendRequestInfo>{FriendRequestInfo()},
                                 [&](auto& out) { return e->queryAllFriendRequest(out); });
         }},
        {"queryFriendRequest page",
         [](DataBaseEngine* e) {
             // 1u << 30 is far above the dates fill() writes, 1000 to 1239, and kRows is the
             // number of requests it adds.
             return clearingList(QVector<FriendRequestInfo>{FriendRequestInfo()},
                                 [&](auto& out) { return e->queryFriendRequest(out, kRows, 1u << 30, 0); });
         }},
        {"querySomeoneFriendRequest",
         [](DataBaseEngine* e) {
             // In fill() each odd i gives a request from source 5, and an even i never equals 5,
             // so 120 requests match, interleaved with others through the table.
             return clearingList(QVector<FriendRequestInfo>{FriendRequestInfo()},
                                 [&](auto& out) { return e->querySomeoneFriendRequest(5, out); });
         }},
        {"queryGroupNotice",
         [](DataBaseEngine* e) {
             return clearingList(QVector<GroupNoticeInfo>{GroupNoticeInfo()},
                                 [&](auto& out) { return e->queryGroupNotice(out, kRows, 1u << 30, -1); });
         }},
        {"queryUnknownMsgs",
         [](DataBaseEngine* e) {
             return clearingList(std::vector<UnknownMsg>{UnknownMsg()},
                                 [&](auto& out) { return e->queryUnknownMsgs(out, 0, kRows); });
         }},
        {"queryMessageTopInfo all",
         [](DataBaseEngine* e) {
             // Appends to what the caller holds: a failure leaves exactly that.
             QVector<std::shared_ptr<ClusterMessageTopInfo>> out = {
                 std::make_shared<ClusterMessageTopInfo>(ClusterID(1, ClusterType_Single))};
             Outcome o;
             // Taken before the call, since the call may append to this same list; taken
             // afterwards it would contain whatever a failed read had added.
             o.failedOut = texts(out);
             o.ok = e->queryMessageTopInfo(out);
             o.out = texts(out);
             return o;
         }},
        {"queryAssistantEvaluateInfo list",
         [](DataBaseEngine* e) {
             // A failure keeps the caller's previous contents.
             auto previous = std::make_shared<AssistantEvaluateInfo>();
             previous->setConclusion(QStringLiteral("previous"));
             QVector<std::shared_ptr<AssistantEvaluateInfo>> out = {previous};
             Outcome o;
             // Written out before the call for the same reason: afterwards the list may no longer
             // hold the previous item.
             o.failedOut = texts(out);
             o.ok = e->queryAssistantEvaluateInfo(kConversation, out);
             o.out = texts(out);
             return o;
         }},
        {"queryChatMsgByLocalID",
         [=](DataBaseEngine* e) {
             // Local id 360, so that the lookup aims at the middle of the messages and not at an
             // end.
             return lookupMsg(
                 [&](auto& out) { return e->queryChatMsgByLocalID(kConversation, 3 * kRows / 2, out); });
         }},
        {"queryBizChatMsgByLocalID",
         [](DataBaseEngine* e) {
             return lookupMsg(
                 [&](auto& out) { return e->queryBizChatMsgByLocalID(kConversation, kRows / 2, out); });
         }},
        {"queryChatMsgByMsgID",
         [=](DataBaseEngine* e) {
             return lookupMsg([&](auto& out) { return e->queryChatMsgByMsgID(kConversation, middle, out); });
         }},
        {"queryChatMsgByNoticeContentID",
         [=](DataBaseEngine* e) {
             // The notice asked for is the last one of the conversation: the walk crosses every page.
             return lookupMsg(
                 [&](auto& out) { return e->queryChatMsgByNoticeContentID(kConversation, last - 1, out); });
         }},
        {"queryLastChatMsg",
         [](DataBaseEngine* e) {
             return lookupMsg([&](auto& out) { return e->queryLastChatMsg(kConversation, out); });
         }},
        {"queryPreviousMsg",
         [=](DataBaseEngine* e) {
             // The starting message is built here from its conversation and id instead of being
             // read, so this probe doesn't depend on another read of the damaged store succeeding.
             const auto current = message(kConversation, last, ChatMsg::Success, QString());
             return lookupMsg([&](auto& out) {
                 return e->queryPreviousMsg(kConversation, current, ChatMsgType_Notice, out);
             });
         }},
        {"queryNextMsg",
         [=](DataBaseEngine* e) {
             // Starts from the first id, the opposite end from the queryPreviousMsg probe.
             const auto current = message(kConversation, kFirstMsgID, ChatMsg::Success, QString());
             return lookupMsg(
                 [&](auto& out) { return e->queryNextMsg(kConversation, current, ChatMsgType_Notice, out); });
         }},
        {"queryExtraByLocalID",
         [](DataBaseEngine* e) {
             QString out = QStringLiteral("sentinel");
             // The order inside the braces matters: a braced list is evaluated from left to right,
             // so the query has already run when out is copied into the second field.
             Outcome o{e->queryExtraByLocalID(kConversation, 2 * kRows, out), out,
                       QStringLiteral("sentinel")};
             return o;
         }},
        {"queryContentByLocalID",
         [](DataBaseEngine* e) {
             QString out = QStringLiteral("sentinel");
             // Relies on the same left-to-right order. The cut to 24 characters leaves "sentinel",
             // which has 8, whole, so the comparison after a failure still works.
             Outcome o{e->queryContentByLocalID(kConversation, kRows, out), out.left(24),
                       QStringLiteral("sentinel")};
             return o;
         }},
        {"querySession one",
         [](DataBaseEngine* e) {
             auto out = std::make_shared<Session>();
             out->setMsgContent(QStringLiteral("sentinel"));
             // Shares the object with out, so "same" below records whether the caller's pointer
             // survived the call.
             const auto before = out;
             Outcome o;
             // fill() stores single sessions with ids 0 to 239, so 120 is one of them.
             o.ok = e->querySession(ClusterID(kRows / 2, ClusterType_Single), out);
             o.out = text(out) + (out == before ? "same" : "");
             o.failedOut = text(before) + "same";
             return o;
         }},
        {"queryUserInfo one",
         [](DataBaseEngine* e) {
             auto out = std::make_shared<UserInfo>();
             const auto before = out;
             Outcome o;
             o.ok = e->queryUserInfo(kRows / 2, out);
             o.out = text(out) + (out == before ? "same" : "");
             o.failedOut = text(before) + "same";
             return o;
         }},
        {"queryClusterInfo one",
         [](DataBaseEngine* e) {
             auto out = std::make_shared<ClusterInfo>();
             const auto before = out;
             Outcome o;
             // Group 120 was stored with three members, and text() includes their number, so this
             // lookup also shows whether the members came along.
             o.ok = e->queryClusterInfo(ClusterID(kRows / 2, ClusterType_Group), out);
             o.out = text(out) + (out == before ? "same" : "");
             o.failedOut = text(before) + "same";
             return o;
         }},
        {"queryMessageTopInfo one",
         [](DataBaseEngine* e) {
             auto out = std::make_shared<ClusterMessageTopInfo>(ClusterID(1, ClusterType_Single));
             Outcome o;
             // Captured before the call, so a failed read that changes the caller's object in
             // place shows up as well as one that replaces it.
             o.failedOut = text(out);
             o.ok = e->queryMessageTopInfo(ClusterID(kRows / 2, ClusterType_Group), out);
             o.out = text(out);
             return o;
         }},
        {"queryAssistantEvaluateInfo one",
         [](DataBaseEngine* e) {
             auto out = std::make_shared<AssistantEvaluateInfo>();
             out->setConclusion(QStringLiteral("sentinel"));
             Outcome o;
             // Also taken before the call, so a change made inside the sentinel object is noticed.
             o.failedOut = text(out);
             o.ok = e->queryAssistantEvaluateInfo(kConversation, kRows / 2, out);
             o.out = text(out);
             return o;
         }},
        {"queryChatMsgCount",
         [](DataBaseEngine* e) {
             // Starts at -1 while a failure has to give 0, so a read that fails without touching
             // the count is caught too.
             int count = -1;
             Outcome o;
             o.ok = e->queryChatMsgCount(count);
             o.out = QString::number(count);
             o.failedOut = QStringLiteral("0");  // nothing counted, not one table's count
             return o;
         }},
        {"queryUnreadFriendRequestCount",
         [](DataBaseEngine* e) {
             int count = -1;
             Outcome o;
             o.ok = e->queryUnreadFriendRequestCount(count);
             o.out = QString::number(count);
             // Unlike queryChatMsgCount, a failure here has to leave the caller's starting value
             // alone.
             o.failedOut = QStringLiteral("-1");
             return o;
         }},
    };
}

// Keeps a byte copy of one filled, sound store. The test builds each damaged file from that copy,
// so damage from one case never carries over into the next.
class DamagedPages : public EngineTest {
protected:
    // The order is fixed: the base sets up the engine that fill() writes through, and the file is
    // read only after that engine has stopped. The engine is therefore down when the test body
    // begins.
    void SetUp() override {
        EngineTest::SetUp();
        fill();
        stopEngine();  // the last connection's close moves the log into the file
        QFile file(dbPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        m_sound = file.readAll();
        // More than 204800 bytes, that is over 200 blocks of 1024, so the chosen depths fall on
        // clearly separate places.
        ASSERT_GT(m_sound.size(), 200 * 1024) << "the tables span many pages";
        // The copy covers the main file only. Content still sitting in a log would be missing from
        // it, and SQLite could replay that log over the damaged bytes later.
        ASSERT_FALSE(QFile::exists(dbPath() + QStringLiteral("-wal")) &&
                     QFileInfo(dbPath() + QStringLiteral("-wal")).size() > 0);
    }

    // Gives each row a value that depends on its index, so that rows can be told apart in the
    // written-out results, and pads them with long text to make the tables span many pages.
    void fill() {
        std::vector<std::shared_ptr<ChatMsg>> msgs;
        for (int i = 0; i < 3 * kRows; ++i) {
            const quint64 msgID = kFirstMsgID + static_cast<quint64>(i);
            // Message 27, for example, gets id 20028 and the content "m27 " followed by 300 times
            // the letter b.
            auto m = message(kConversation, msgID, ChatMsg::Success,
                             QStringLiteral("m%1 ").arg(i) + QString(300, QLatin1Char('a' + i % 26)));
            m->setIsMentionMe(i % 5 == 0);
            // Odd positions become notices whose extra JSON names their own message id, so notices
            // and ordinary messages alternate: message 1 carries contentID 20002.
            if (i % 2 == 1) {
                m->setType(ChatMsgType_Notice);
                m->setExtra(QStringLiteral("{\"contentID\": %1}").arg(msgID));
            }
            msgs.push_back(m);
        }
        ASSERT_TRUE(engine->addChatMsg(msgs));
        std::vector<std::shared_ptr<ChatMsg>> unsent;
        std::vector<std::shared_ptr<Session>> sessions;
        std::vector<std::shared_ptr<UserInfo>> users;
        std::vector<std::shared_ptr<ClusterInfo>> groups;
        std::vector<UnknownMsg> unknown;
        for (int i = 0; i < kRows; ++i) {
            const QString pad = QString(120, QLatin1Char('p'));
            // These 240 messages have msgID 0 and the state Loading, so only their content and
            // local id tell them apart.
            unsent.push_back(
                message(kConversation, 0, ChatMsg::Loading, QStringLiteral("u%1 ").arg(i) + pad));
            auto s = std::make_shared<Session>();
            // Sessions use the Single type and groups below the Group type, so equal numbers in
            // the two are still different clusters.
            s->setClusterID(ClusterID(i, ClusterType_Single));
            s->setMsgContent(QStringLiteral("s%1 ").arg(i) + pad);
            s->setIsVisible(i % 2 == 0);
            sessions.push_back(s);
            auto u = std::make_shared<UserInfo>();
            u->setUID(i);
            u->setNickname(QStringLiteral("n%1 ").arg(i) + pad);
            users.push_back(u);
            auto g = std::make_shared<ClusterInfo>();
            g->setId(ClusterID(i, ClusterType_Group));
            g->setName(QStringLiteral("g%1 ").arg(i) + pad);
            std::vector<std::shared_ptr<ClusterMemberInfo>> members;
            // Member ids 1 to 3 repeat in each group, so a member row is distinct only together
            // with its group. This makes 720 members in all.
            for (int k = 0; k < 3; ++k) {
                auto member = std::make_shared<ClusterMemberInfo>();
                member->setId(k + 1);
                member->setNickname(pad);
                members.push_back(member);
            }
            g->setMembers(members);
            groups.push_back(g);
            UnknownMsg m;
            m.msgID = i;
            m.msgData = pad.toUtf8();
            unknown.push_back(m);
            FriendRequestInfo r;
            // For example, i = 3 gives source 5 and i = 4 gives source 4. That leaves one source
            // with many requests among sources with a single one.
            r.setSourceId(i % 2 ? 5 : i);
            r.setTargetId(1);
            // Dates rise by one per request, from 1000 to 1239, so ordering by date has no ties
            // and the sound result is repeatable.
            r.setDate(1000 + i);
            r.setUnread(true);
            r.setMessage(pad);
            ASSERT_TRUE(engine->addFriendRequest(r));
            GroupNoticeInfo n;
            n.setGroupId(ClusterID(i, ClusterType_Group));
            n.setGroupName(pad);
            n.setDate(1000 + i);
            ASSERT_TRUE(engine->addGroupNotice(n));
            auto top = std::make_shared<ClusterMessageTopInfo>(ClusterID(i, ClusterType_Group));
            top->insertTopMsgInfo(i + 1, i, 7);
            engine->updateMessageTopInfo(top);
            auto evaluation = std::make_shared<AssistantEvaluateInfo>();
            // All evaluations share one conversation and differ in message id, so the list read
            // for it has 240 rows to gather.
            evaluation->setClusterId(kConversation);
            evaluation->setMsgId(i);
            evaluation->setConclusion(pad);
            engine->updateAssistantEvaluateInfo(evaluation);
        }
        // The lists built in the loop are stored with one call each, while requests, notices, pins
        // and evaluations went in one by one above.
        ASSERT_TRUE(engine->addChatMsg(unsent));
        ASSERT_TRUE(engine->updateSession(sessions));
        ASSERT_TRUE(engine->updateUserInfo(users));
        ASSERT_TRUE(engine->updateClusterInfo(groups));
        ASSERT_TRUE(engine->addUnknownMsgs(unknown));
    }

    // Replaces the whole file, so the engine has to be stopped first: an open connection could go
    // on using pages it has cached from the old content.
    void writeStore(const QByteArray& bytes) {
        QFile file(dbPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Outcomes come back in the order of probes(), which lets the test match outcome i with name i
    // and with sound outcome i.
    std::vector<Outcome> runAll() {
        std::vector<Outcome> outcomes;
        for (const Probe& p : probes()) outcomes.push_back(p.call(engine));
        return outcomes;
    }

    // Set once in SetUp and not changed afterwards; the test alters copies of it.
    QByteArray m_sound;
};

}  // namespace

TEST_F(DamagedPages, NoReadPassesAPartOffAsTheWhole) {
    engine = DataBaseEngine::instance();
    engine->init(kUid);
    // The reference for the comparisons below, taken through the same probes on the untouched
    // file.
    const std::vector<Outcome> sound = runAll();
    const std::vector<Probe> names = probes();
    for (size_t i = 0; i < sound.size(); ++i)
        ASSERT_TRUE(sound[i].ok) << names[i].name << " on the sound store";
    // The file is about to be overwritten, so the engine must let go of it first.
    stopEngine();

    int failures = 0, cases = 0;
    // Depths in the file, and where inside its page the damage lies.
    for (const double depth : {0.12, 0.25, 0.37, 0.5, 0.62, 0.75, 0.87, 0.97}) {
        // The 24 bytes end at offset 64 or 724, so they stay inside one 1024-byte block.
        for (const int inPage : {40, 700}) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " offset in page " << inPage);
            ++cases;
            QByteArray damaged = m_sound;
            // Rounds down to a multiple of 1024: in a file of 1000000 bytes, depth 0.12 gives
            // 120000, and the block starts at 119808. Even at depth 0.97 the write stays inside
            // the file, since SetUp demands more than 204800 bytes.
            const int page = static_cast<int>(damaged.size() * depth) / 1024 * 1024;
            // The XOR with k makes 24 different bytes (0x5A, 0x5B, 0x58 and so on), so the damage
            // isn't a run of one value that might match padding already there.
            for (int k = 0; k < 24; ++k) damaged[page + inPage + k] = static_cast<char>(0x5A ^ k);
            // Written before the engine starts, so that its reads meet the damaged bytes and not
            // pages cached from the sound file.
            writeStore(damaged);
            engine = DataBaseEngine::instance();
            engine->init(kUid);
            const std::vector<Outcome> got = runAll();
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(names[i].name);
                // Either result is acceptable, as a read may not touch the damaged place at all.
                // What is checked is that the output fits the result the read reported.
                if (got[i].ok) {
                    EXPECT_EQ(got[i].out, sound[i].out) << "returned true with other than the whole";
                } else {
                    ++failures;
                    EXPECT_EQ(got[i].out, got[i].failedOut)
                        << "returned false with a part left in its output";
                }
            }
            // Closes the store before the next round overwrites the file.
            stopEngine();
        }
    }
    // There are 8 depths times 2 offsets, 16 cases, so at least 17 reads must have failed. Without
    // this the test could pass with damage that no read ever came across.
    EXPECT_GT(failures, cases) << "the damage met the reads";
    figure("damaged-page cases", cases);
    figure("reads that met damage and failed", failures);
}
