// Concurrency stress: 16 threads, each a bounded number of operations mixing every kind of write
// that keeps what others wrote (messages of both tables, the move of a sent message, state updates,
// one-member merges into shared messages, conversations, users, groups, friend requests, notices,
// pins, evaluations, unknown messages, markers, and removals of a thread's own messages, users and
// requests; not the writes that empty whole tables) with paging, lookups, counts and listings on
// the same conversations. Afterwards every message whose write returned true is found exactly once, in the
// table its status selects; no operation failed (a locked database included); the counts of every table match
// what the threads wrote; and the write-ahead log stayed bounded while all of it ran. A sampler thread
// follows the log's size and reports its peak.
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "EngineFixture.h"
#include "KivCommonEngine/AssistantEvaluateInfo.h"
#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/ClusterMessageTopInfo.h"
#include "KivCommonEngine/FriendRequestInfo.h"
#include "KivCommonEngine/GroupNoticeInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"
#include "StartGate.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;
using Reliability::figure;

namespace {

constexpr int kThreads = 16;
constexpr int kReaders = 8;  // further threads that only read
constexpr int kConversations = 4;
constexpr int kMergeTargets = 4;
constexpr quint64 kNewest = (quint64(1) << 63) - 1;

// Once the log passes 4 MB the engine's checkpoint thread copies it outside any lock, holds new reads
// back (100 ms at first, longer after each time the readers outlast it, up to 1.6 s) so that the
// readers of the log finish, and lets the next write start the log over: readers that each take less
// than that are waited out within a few tries, so the log stays well below 4 MB and what the writers
// add meanwhile. No write waits for the readers.
constexpr qint64 kWalPeakBound = 17 * 1024 * 1024;

ClusterID conversationOf(int i) {
    return ClusterID(1000 + static_cast<quint64>(i), ClusterType_Group);
}

// Where a message written by a thread must be found at the end.
enum class Expected { ChatMsg, BizChatMsg, Gone };

// What one thread did and saw: failed calls by operation, and what it expects the store to hold.
struct ThreadRecord {
    std::map<std::string, int> failures;
    std::map<std::string, int> calls;
    std::vector<std::string> violations;                 // things a read saw that must never be
    std::unordered_map<std::string, Expected> messages;  // by content
    std::set<quint64> users;
    std::map<quint64, std::set<quint64>> groupMembers;  // group id -> member ids
    int friendRequests = 0;
    int unknownMsgs = 0;
    int notices = 0;
    std::vector<std::pair<int, QString>> merges;  // target, member name
    int operations = 0;
};

// Follows the size of the write-ahead log until stopped and keeps the largest seen.
class WalSampler {
public:
    explicit WalSampler(const QString& walPath) : m_path(QFile::encodeName(walPath)) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                struct stat st {};
                if (stat(m_path.constData(), &st) == 0)
                    m_peak.store(std::max<qint64>(m_peak.load(), static_cast<qint64>(st.st_size)));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~WalSampler() { stop(); }
    qint64 stop() {
        if (m_thread.joinable()) {
            m_stop.store(true);
            m_thread.join();
        }
        return m_peak.load();
    }

private:
    QByteArray m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_peak{0};
    std::thread m_thread;
};

class StressConcurrency : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        // The shared messages the merges of all threads go into, one conversation entry each, a pin
        // and the two markers, so that every read below has something to find.
        for (int i = 0; i < kMergeTargets; ++i) {
            auto target = Reliability::message(conversationOf(i), 10 + static_cast<quint64>(i),
                                               ChatMsg::Success, QStringLiteral("{}"));
            target->setExtra(QStringLiteral("{}"));
            ASSERT_TRUE(engine->addChatMsg({target}));
            m_targets.push_back(target);
        }
        for (int i = 0; i < kConversations; ++i) {
            auto s = std::make_shared<Session>();
            s->setClusterID(conversationOf(i));
            ASSERT_TRUE(engine->updateSession(s));
        }
        auto pin = std::make_shared<ClusterMessageTopInfo>(conversationOf(0));
        pin->insertTopMsgInfo(10, 1, 1);
        engine->updateMessageTopInfo(pin);
        ASSERT_TRUE(engine->updateFriendRequestSendTimeTag(1));
        ASSERT_TRUE(engine->updateFriendRequestRecvTimeTag(1));
    }

    void work(int t, int operations, const QElapsedTimer& clock, qint64 deadlineMs, ThreadRecord& r);

    std::vector<std::shared_ptr<ChatMsg>> m_targets;
};

// One thread's share: `operations` calls, chosen at random with a seed of its own.
void StressConcurrency::work(int t, int operations, const QElapsedTimer& clock, qint64 deadlineMs,
                             ThreadRecord& r) {
    QRandomGenerator random(static_cast<quint32>(1000 + t));
    quint64 serial = 0;
    auto nextMsgID = [&] { return 20001 + static_cast<quint64>(t) * 10000000 + serial++; };
    auto tag = [&](const char* what) {
        return QStringLiteral("t%1-%2-%3").arg(t).arg(QLatin1String(what)).arg(serial++);
    };
    std::vector<std::shared_ptr<ChatMsg>> sent, unsent;
    auto check = [&](const char* op, bool ok) {
        ++r.calls[op];
        if (!ok) ++r.failures[op];
    };
    auto see = [&](bool holds, const std::string& what) {
        if (!holds) r.violations.push_back(what);
    };
    auto pick = [&](std::vector<std::shared_ptr<ChatMsg>>& v) -> std::shared_ptr<ChatMsg> {
        return v.empty() ? nullptr : v[random.bounded(static_cast<quint32>(v.size()))];
    };

    for (int n = 0; n < operations && clock.elapsed() < deadlineMs; ++n) {
        ++r.operations;
        const ClusterID conversation = conversationOf(static_cast<int>(random.bounded(kConversations)));
        switch (random.bounded(30)) {
            case 0:
            case 1:
            case 2: {  // sent messages, a small batch
                std::vector<std::shared_ptr<ChatMsg>> batch;
                const int size = 1 + static_cast<int>(random.bounded(3));
                for (int i = 0; i < size; ++i)
                    batch.push_back(
                        Reliability::message(conversation, nextMsgID(), ChatMsg::Success, tag("sent")));
                const bool ok = engine->addChatMsg(batch);
                check("addChatMsg", ok);
                if (ok)
                    for (auto& m : batch) {
                        r.messages[m->content().toStdString()] = Expected::ChatMsg;
                        sent.push_back(m);
                    }
                break;
            }
            case 3:
            case 4: {  // messages still being sent
                auto m = Reliability::message(conversation, 0, ChatMsg::Loading, tag("unsent"));
                const bool ok = engine->addChatMsg({m});
                check("addChatMsg unsent", ok);
                if (ok) {
                    r.messages[m->content().toStdString()] = Expected::BizChatMsg;
                    unsent.push_back(m);
                }
                break;
            }
            case 5: {  // the server accepted one
                if (unsent.empty()) break;
                auto m = unsent.back();
                unsent.pop_back();
                m->setSentStatus(ChatMsg::Success);
                m->setMsgID(nextMsgID());
                const bool ok = engine->onChatMsgSentSuccess(m);
                check("onChatMsgSentSuccess", ok);
                if (ok) {
                    r.messages[m->content().toStdString()] = Expected::ChatMsg;
                    sent.push_back(m);
                }
                break;
            }
            case 6: {  // or it failed, or the host restarted and marks every unsent message failed
                auto m = pick(unsent);
                if (!m) break;
                m->setSentStatus(ChatMsg::Failed);
                check("updateChatMsgSentStatus", engine->updateChatMsgSentStatus(m));
                if (random.bounded(8) == 0) check("resetChatMsgSentStatus", engine->resetChatMsgSentStatus());
                break;
            }
            case 7: {  // members merged into the shared messages, by every thread
                const int target = static_cast<int>(random.bounded(kMergeTargets));
                const QString name = tag("member");
                const bool ok = random.bounded(2) == 0
                                    ? engine->updateChatMsgExtra(m_targets[target]->clusterID(),
                                                                 m_targets[target]->localID(), name, n)
                                    : engine->updateChatMsgContent(m_targets[target]->clusterID(),
                                                                   m_targets[target]->localID(), name, n);
                check("one-member merge", ok);
                if (ok) r.merges.emplace_back(target, name);
                break;
            }
            case 8: {  // changes to a sent message: translation, undo, hide, restore, mark deleted
                auto m = pick(sent);
                if (!m) break;
                switch (random.bounded(6)) {
                    case 0:
                        m->setTranslated(QStringLiteral("translated"));
                        check("updateChatMsgTranslatedAndExtra", engine->updateChatMsgTranslatedAndExtra(m));
                        break;
                    case 5:  // the whole-text update, with the text the message has (it names it)
                        check("updateChatMsgContent",
                              engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{m}));
                        break;
                    case 1:
                        m->setIsUndone(true);
                        check("undoChatMsg", engine->undoChatMsg(m));
                        break;
                    case 2:
                        check("shieldingChatMsg", engine->shieldingChatMsg(m));
                        break;
                    case 3:
                        check("recoverChatMsg", engine->recoverChatMsg(m));
                        break;
                    default:
                        check("deleteChatMsg", engine->deleteChatMsg(m, false));
                        break;
                }
                break;
            }
            case 9: {  // a sent message removed for good
                if (sent.size() < 4) break;
                auto m = sent.front();
                sent.erase(sent.begin());
                const bool ok = engine->deleteChatMsg(m, true);
                check("deleteChatMsg physical", ok);
                if (ok) r.messages[m->content().toStdString()] = Expected::Gone;
                break;
            }
            case 10: {  // the conversation entry
                auto s = std::make_shared<Session>();
                s->setClusterID(conversation);
                s->setMsgContent(tag("session"));
                s->setUnreadCount(static_cast<unsigned int>(n));
                switch (random.bounded(4)) {
                    case 0:
                        check("updateSession", engine->updateSession(s));
                        break;
                    case 1:
                        check("updateSessionUnreadCount", engine->updateSessionUnreadCount(conversation, n));
                        break;
                    case 2:
                        check("updateSessionIsVisible", engine->updateSessionIsVisible(conversation, true));
                        break;
                    default: {
                        auto m = Reliability::message(conversation, 1, ChatMsg::Success, tag("last"));
                        check("updateSessionLastMsg", engine->updateSessionLastMsg(m));
                    }
                }
                break;
            }
            case 11: {  // user profiles
                std::vector<std::shared_ptr<UserInfo>> users;
                for (int i = 0; i < 1 + static_cast<int>(random.bounded(3)); ++i) {
                    auto u = std::make_shared<UserInfo>();
                    u->setUID(static_cast<quint64>(t) * 1000 + random.bounded(20));
                    u->setNickname(tag("user"));
                    users.push_back(u);
                }
                const bool ok = engine->updateUserInfo(users);
                check("updateUserInfo", ok);
                if (ok)
                    for (auto& u : users) r.users.insert(u->uid());
                if (!r.users.empty()) {
                    const quint64 uid = *r.users.begin();
                    if (random.bounded(3) == 0) {
                        const bool deleted = engine->deleteUserInfo(uid);
                        check("deleteUserInfo", deleted);
                        if (deleted) r.users.erase(uid);
                    } else {
                        check("clearUserAvatarUrl", engine->clearUserAvatarUrl(uid));
                    }
                }
                break;
            }
            case 12: {  // a group with members
                auto g = std::make_shared<ClusterInfo>();
                const quint64 id = static_cast<quint64>(t) * 100 + random.bounded(5);
                g->setId(ClusterID(id, ClusterType_Class));
                g->setName(tag("group"));
                std::vector<std::shared_ptr<ClusterMemberInfo>> members;
                for (int i = 0; i < 2 + static_cast<int>(random.bounded(3)); ++i) {
                    auto member = std::make_shared<ClusterMemberInfo>();
                    member->setId(random.bounded(10));
                    members.push_back(member);
                }
                g->setMembers(members);
                const bool ok = engine->updateClusterInfo({g});
                check("updateClusterInfo", ok);
                if (ok)
                    for (auto& m : members) r.groupMembers[id].insert(m->id());
                check("clearClusterAvatarUrl", engine->clearClusterAvatarUrl(g->id()));
                break;
            }
            case 13: {  // friend requests
                FriendRequestInfo request;
                request.setTargetId(static_cast<quint64>(t) * 1000000 + serial++);
                request.setSourceId(4242);
                request.setDate(static_cast<quint64>(n));
                request.setStatus(FriendVerifyPending);
                request.setUnread(true);
                const bool ok = engine->addFriendRequest(request);
                check("addFriendRequest", ok);
                if (ok) ++r.friendRequests;
                if (ok && random.bounded(3) == 0) {
                    request.setMessage(QStringLiteral("updated"));
                    check("updateFriendRequest", engine->updateFriendRequest(request.targetId(), request));
                } else if (ok && random.bounded(3) == 0) {
                    const bool deleted = engine->deleteOneFriendRequest(request.targetId());
                    check("deleteOneFriendRequest", deleted);
                    if (deleted) --r.friendRequests;
                }
                if (random.bounded(4) == 0)
                    check("handleOverdueFriendVerify", engine->handleOverdueFriendVerify(5));
                if (random.bounded(4) == 0)
                    check("clearUnreadFriendRequestStatus", engine->clearUnreadFriendRequestStatus());
                break;
            }
            case 14: {  // notices, unknown messages, pins, evaluations, markers
                GroupNoticeInfo notice;
                notice.setGroupId(conversation);
                notice.setDate(static_cast<quint64>(n));
                notice.setStatus({1, {tag("notice")}});
                const bool noticeOk = engine->addGroupNotice(notice);
                check("addGroupNotice", noticeOk);
                if (noticeOk) ++r.notices;
                UnknownMsg unknown;
                unknown.msgID = nextMsgID();
                unknown.conversation = conversation;
                unknown.msgData = QByteArray("raw");
                const bool unknownOk = engine->addUnknownMsgs({unknown});
                check("addUnknownMsgs", unknownOk);
                if (unknownOk) ++r.unknownMsgs;
                auto pin = std::make_shared<ClusterMessageTopInfo>(conversation);
                pin->insertTopMsgInfo(static_cast<quint64>(n), 1, 2);
                engine->updateMessageTopInfo(pin);
                auto evaluation = std::make_shared<AssistantEvaluateInfo>();
                evaluation->setClusterId(conversation);
                evaluation->setMsgId(static_cast<quint64>(t));
                evaluation->setUseful(n);
                engine->updateAssistantEvaluateInfo(evaluation);
                check("updateSnapTime", engine->updateSnapTime(static_cast<quint64>(n)));
                check("updateFriendRequestSendTimeTag",
                      engine->updateFriendRequestSendTimeTag(static_cast<quint64>(n)));
                break;
            }
            case 15:
            case 16:
            case 17: {  // history pages, oldest first, never out of order or of another conversation
                std::vector<std::shared_ptr<ChatMsg>> page;
                const bool ok = engine->queryChatMsgs(conversation, page, 20, kNewest);
                check("queryChatMsgs page", ok);
                for (size_t i = 0; i < page.size(); ++i) {
                    see(page[i]->clusterID() == conversation, "a page row of another conversation");
                    if (i > 0) see(page[i - 1]->msgID() <= page[i]->msgID(), "a page out of order");
                }
                // A page may hold more than its limit only where the rows share its oldest position.
                size_t newer = 0;
                for (const auto& m : page) newer += (m->msgID() > page.front()->msgID()) ? 1 : 0;
                see(newer < 20, "a page with more than its limit above its oldest position");
                break;
            }
            case 18: {
                std::vector<std::shared_ptr<ChatMsg>> range;
                check("queryChatMsgs range", engine->queryChatMsgs(conversation, range, quint64(0), kNewest));
                break;
            }
            case 19:
            case 20: {  // a message this thread stored is there, as stored
                auto m = pick(sent);
                if (!m) break;
                std::shared_ptr<ChatMsg> found;
                check("queryChatMsgByLocalID",
                      engine->queryChatMsgByLocalID(m->clusterID(), m->localID(), found));
                see(found && found->content() == m->content(), "a stored message not found by its local id");
                std::vector<quint64> stored;
                check("queryStoredMsgId", engine->queryStoredMsgId(m->clusterID(), {m->msgID()}, stored));
                see(stored.size() == 1, "a stored server id not reported stored");
                break;
            }
            case 21: {
                auto m = pick(unsent);
                if (!m) break;
                std::shared_ptr<ChatMsg> found;
                check("queryBizChatMsgByLocalID",
                      engine->queryBizChatMsgByLocalID(m->clusterID(), m->localID(), found));
                see(found && found->content() == m->content(), "an unsent message not found by its local id");
                break;
            }
            case 22: {
                std::vector<std::shared_ptr<Session>> sessions;
                check("querySession", engine->querySession(sessions, true));
                see(sessions.size() == kConversations, "a conversation list of the wrong length");
                std::shared_ptr<Session> one;
                check("querySession one", engine->querySession(conversation, one));
                see(one != nullptr, "a conversation entry missing");
                break;
            }
            case 23: {
                std::vector<std::shared_ptr<UserInfo>> users;
                check("queryUserInfo", engine->queryUserInfo(users));
                std::vector<std::shared_ptr<ClusterInfo>> groups;
                check("queryClusterInfo", engine->queryClusterInfo(groups));
                break;
            }
            case 24: {
                QVector<FriendRequestInfo> requests;
                check("queryAllFriendRequest", engine->queryAllFriendRequest(requests));
                check("queryFriendRequest", engine->queryFriendRequest(requests, 20, kNewest, 0));
                int unread = 0;
                check("queryUnreadFriendRequestCount", engine->queryUnreadFriendRequestCount(unread));
                quint64 tag64 = 0;
                check("queryFriendRequestSendTimeTag", engine->queryFriendRequestSendTimeTag(tag64));
                break;
            }
            case 25: {
                QVector<GroupNoticeInfo> notices;
                check("queryGroupNotice", engine->queryGroupNotice(notices, 20, kNewest, -1));
                std::vector<UnknownMsg> unknowns;
                check("queryUnknownMsgs", engine->queryUnknownMsgs(unknowns, 0, 20));
                break;
            }
            case 26: {
                int count = 0;
                check("queryChatMsgCount", engine->queryChatMsgCount(count));
                engine->calcValidMsgCount(conversation, 0, kNewest);
                std::vector<quint64> mentions;
                check("queryMentionMeChatMsgs", engine->queryMentionMeChatMsgs(conversation, 0, mentions));
                break;
            }
            case 27: {
                std::shared_ptr<ChatMsg> last;
                check("queryLastChatMsg", engine->queryLastChatMsg(conversation, last));
                auto m = pick(sent);
                if (m) {
                    std::shared_ptr<ChatMsg> neighbour;
                    check("queryPreviousMsg",
                          engine->queryPreviousMsg(m->clusterID(), m, ChatMsgType_Text, neighbour));
                    check("queryNextMsg",
                          engine->queryNextMsg(m->clusterID(), m, ChatMsgType_Text, neighbour));
                }
                break;
            }
            case 28: {
                QVector<std::shared_ptr<ClusterMessageTopInfo>> pins;
                check("queryMessageTopInfo", engine->queryMessageTopInfo(pins));
                QVector<std::shared_ptr<AssistantEvaluateInfo>> evaluations;
                engine->queryAssistantEvaluateInfo(conversation, evaluations);
                break;
            }
            default: {
                const auto& target = m_targets[random.bounded(kMergeTargets)];
                QString extra;
                check("queryExtraByLocalID",
                      engine->queryExtraByLocalID(target->clusterID(), target->localID(), extra));
                see(QJsonDocument::fromJson(extra.toUtf8()).isObject(),
                    "a merged text that is not one object");
                quint64 snap = 0;
                check("querySnapTime", engine->querySnapTime(snap));
            }
        }
    }
}

}  // namespace

TEST_F(StressConcurrency, SixteenThreadsMixingEveryWriteWithReads) {
    const int operations = Reliability::sized("KIV_STRESS_OPS", 150);
    const qint64 deadlineMs = 1000LL * Reliability::sized("KIV_STRESS_SECONDS", 300);
    std::vector<ThreadRecord> records(kThreads);
    QElapsedTimer clock;
    qint64 walPeak = 0;
    qint64 readsByReaders = 0;
    std::atomic<int> readerFailures{0};
    LogCapture log;
    {
        WalSampler sampler(dbPath() + QStringLiteral("-wal"));
        StartGate gate(kThreads);
        std::vector<std::thread> threads;
        clock.start();
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                gate.arriveAndWait();
                work(t, operations, clock, deadlineMs, records[t]);
            });
        // Readers besides, reading whole conversations back to back until the writers are done, so
        // that some read is open at almost every moment: the condition in which a write-ahead log
        // that is never reset grows without end.
        std::atomic<bool> writersDone{false};
        std::atomic<qint64> fullReads{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; ++t)
            readers.emplace_back([&, t] {
                int i = t;
                while (!writersDone.load()) {
                    std::vector<std::shared_ptr<ChatMsg>> all;
                    if (!engine->queryChatMsgs(conversationOf(i++ % kConversations), all, quint64(0),
                                               kNewest))
                        readerFailures.fetch_add(1);
                    fullReads.fetch_add(1);
                }
            });
        for (auto& th : threads) th.join();
        writersDone.store(true);
        for (auto& th : readers) th.join();
        walPeak = sampler.stop();
        readsByReaders = fullReads.load();
    }
    const qint64 elapsed = clock.elapsed();

    // No call failed, and no read saw what must never be.
    std::map<std::string, int> failures, calls;
    int totalOperations = 0;
    for (const ThreadRecord& r : records) {
        for (const auto& f : r.failures) failures[f.first] += f.second;
        for (const auto& c : r.calls) calls[c.first] += c.second;
        for (const std::string& v : r.violations) ADD_FAILURE() << v;
        totalOperations += r.operations;
    }
    for (const auto& f : failures) ADD_FAILURE() << f.first << " failed " << f.second << " times";
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: ")) +
                  log.count(QtInfoMsg, QStringLiteral("sql fail: ")),
              0);
    EXPECT_FALSE(log.containsAnywhere(QStringLiteral("database is locked")));
    EXPECT_EQ(totalOperations, kThreads * operations) << "the run hit its time limit";
    EXPECT_EQ(readerFailures.load(), 0);

    // Every message is where its status puts it, exactly once.
    const StoreReader store = reader();
    std::unordered_map<std::string, int> inChatMsg, inBizChatMsg;
    for (auto* table : {&inChatMsg, &inBizChatMsg}) {
        KivSQLite::KivSqlQuery q(store.connection());
        ASSERT_TRUE(q.exec(table == &inChatMsg ? QStringLiteral("SELECT content FROM ChatMsg")
                                               : QStringLiteral("SELECT content FROM BizChatMsg")));
        for (; q.hasRow(); q.getNextRow()) ++(*table)[q.value(0).toString().toStdString()];
    }
    int lost = 0, misplaced = 0, expectedChatMsg = kMergeTargets, expectedBizChatMsg = 0, messagesWritten = 0;
    for (const ThreadRecord& r : records)
        for (const auto& m : r.messages) {
            ++messagesWritten;
            const int a = inChatMsg.count(m.first) ? inChatMsg[m.first] : 0;
            const int b = inBizChatMsg.count(m.first) ? inBizChatMsg[m.first] : 0;
            switch (m.second) {
                case Expected::ChatMsg:
                    ++expectedChatMsg;
                    if (a == 0 && b == 0)
                        ++lost;
                    else if (a != 1 || b != 0)
                        ++misplaced;
                    break;
                case Expected::BizChatMsg:
                    ++expectedBizChatMsg;
                    if (a == 0 && b == 0)
                        ++lost;
                    else if (a != 0 || b != 1)
                        ++misplaced;
                    break;
                case Expected::Gone:
                    if (a + b != 0) ++misplaced;
                    break;
            }
        }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(store.rowCount(QStringLiteral("ChatMsg")), expectedChatMsg);
    EXPECT_EQ(store.rowCount(QStringLiteral("BizChatMsg")), expectedBizChatMsg);

    // Every member merged into a shared message by any thread is in it: no merge lost another's.
    int mergesLost = 0, merges = 0;
    for (int i = 0; i < kMergeTargets; ++i) {
        QString extra, content;
        ASSERT_TRUE(engine->queryExtraByLocalID(m_targets[i]->clusterID(), m_targets[i]->localID(), extra));
        ASSERT_TRUE(
            engine->queryContentByLocalID(m_targets[i]->clusterID(), m_targets[i]->localID(), content));
        const QJsonObject e = QJsonDocument::fromJson(extra.toUtf8()).object();
        const QJsonObject c = QJsonDocument::fromJson(content.toUtf8()).object();
        for (const ThreadRecord& r : records)
            for (const auto& merge : r.merges)
                if (merge.first == i) {
                    ++merges;
                    if (!e.contains(merge.second) && !c.contains(merge.second)) ++mergesLost;
                }
    }
    EXPECT_EQ(mergesLost, 0);

    // The other tables hold what was written.
    int users = 0, groups = 0, members = 0, requests = 0, unknowns = 0, notices = 0;
    for (const ThreadRecord& r : records) {
        users += static_cast<int>(r.users.size());
        groups += static_cast<int>(r.groupMembers.size());
        for (const auto& g : r.groupMembers) members += static_cast<int>(g.second.size());
        requests += r.friendRequests;
        unknowns += r.unknownMsgs;
        notices += r.notices;
    }
    EXPECT_EQ(store.rowCount(QStringLiteral("Session")), kConversations);
    EXPECT_EQ(store.rowCount(QStringLiteral("UserInfo")), users);
    EXPECT_EQ(store.rowCount(QStringLiteral("ClusterInfo")), groups);
    EXPECT_EQ(store.rowCount(QStringLiteral("ClusterMember")), members);
    EXPECT_EQ(store.rowCount(QStringLiteral("FriendRequest")), requests);
    EXPECT_EQ(store.rowCount(QStringLiteral("UnknownMsg")), unknowns);
    EXPECT_EQ(store.rowCount(QStringLiteral("GroupNotice")), notices);
    EXPECT_EQ(store.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));

    EXPECT_LT(walPeak, kWalPeakBound);

    int callCount = 0;
    for (const auto& c : calls) callCount += c.second;
    figure("threads", kThreads);
    figure("reader threads besides", kReaders);
    figure("whole-conversation reads by them", readsByReaders);
    figure("operations", totalOperations);
    figure("engine calls checked", callCount);
    figure("messages written", messagesWritten);
    figure("one-member merges into shared messages", merges);
    figure("messages lost", lost);
    figure("messages misplaced or repeated", misplaced);
    figure("merges lost", mergesLost);
    figure("peak write-ahead log bytes", walPeak);
    figure("store bytes at the end", Reliability::fileSize(dbPath()));
    figure("milliseconds", elapsed);
}

namespace {
using WriteAheadLogConcurrency = EngineTest;

class WriteAheadLog : public EngineTest {
protected:
    // Two messages "a" and "b" in conversation; then, behind a reader of an old snapshot, five 1 MB
    // messages, so that the log passes its bound; then *read, on store, begins on the newest frames and
    // the old reader ends: the whole log can now be copied, but it cannot start over while *read lives.
    void holdTheNewestFrames(const ClusterID& conversation, const StoreReader& store,
                             std::unique_ptr<KivSQLite::KivSqlQuery>& read) {
        ASSERT_TRUE(engine->addChatMsg(
            {Reliability::message(conversation, 20001, ChatMsg::Success, QStringLiteral("a")),
             Reliability::message(conversation, 20002, ChatMsg::Success, QStringLiteral("b"))}));
        const StoreReader oldStore = reader();
        KivSQLite::KivSqlQuery oldRead(oldStore.connection());
        ASSERT_TRUE(oldRead.exec(QStringLiteral("SELECT * FROM ChatMsg")));
        ASSERT_TRUE(oldRead.hasRow());  // an old snapshot: the log is not copied past it
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(engine->addChatMsg({Reliability::message(conversation, 30000 + i, ChatMsg::Success,
                                                                 QString(1024 * 1024, QLatin1Char('x')))}));
        ASSERT_GT(Reliability::fileSize(dbPath() + QStringLiteral("-wal")), 4 * 1024 * 1024);
        read = std::make_unique<KivSQLite::KivSqlQuery>(store.connection());
        ASSERT_TRUE(read->exec(QStringLiteral("SELECT * FROM ChatMsg")));
        ASSERT_TRUE(read->hasRow());  // the snapshot of the newest frames
    }
};
}  // namespace

// The size of the log once the engine's checkpoint thread has had time to bring it within bound
// (it runs beside the writers, so a write returns before the log is emptied): the first size seen at
// or below bound, or the last one seen within the time-out.
qint64 settledLogSize(const QString& wal, qint64 bound) {
    QElapsedTimer clock;
    clock.start();
    qint64 size = Reliability::fileSize(wal);
    while (size > bound && clock.elapsed() < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        size = Reliability::fileSize(wal);
    }
    return size;
}

// One large write does not leave a log of its size behind: the log is emptied right after the write
// ends (by the checkpoint thread, not by the writer).
TEST_F(WriteAheadLog, OneLargeWriteLeavesNoLargeLog) {
    const QString wal = dbPath() + QStringLiteral("-wal");
    const ClusterID conversation(1, ClusterType_Single);
    ASSERT_TRUE(engine->addChatMsg({Reliability::message(conversation, 20001, ChatMsg::Success,
                                                         QString(6 * 1024 * 1024, QLatin1Char('w')))}));
    const qint64 after = settledLogSize(wal, 4 * 1024 * 1024);
    EXPECT_LE(after, 4 * 1024 * 1024);
    std::shared_ptr<ChatMsg> found;
    ASSERT_TRUE(engine->queryChatMsgByMsgID(conversation, 20001, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->content().size(), 6 * 1024 * 1024);
    figure("log bytes after a 6 MB write", after);
}

// A reader that keeps an old snapshot open (a long export) while the log passes its bound: the log
// cannot start over while it reads, and no write waits for it (nor does every write try again to start
// the log over); once it is done the log shrinks back.
TEST_F(WriteAheadLog, LongReaderDoesNotHoldUpWrites) {
    const QString wal = dbPath() + QStringLiteral("-wal");
    const ClusterID conversation(1, ClusterType_Single);
    ASSERT_TRUE(engine->addChatMsg(
        {Reliability::message(conversation, 20001, ChatMsg::Success, QStringLiteral("a")),
         Reliability::message(conversation, 20002, ChatMsg::Success, QStringLiteral("b"))}));
    qint64 smallWritesMs = 0;
    {
        const StoreReader store = reader();
        KivSQLite::KivSqlQuery longRead(store.connection());
        ASSERT_TRUE(longRead.exec(QStringLiteral("SELECT * FROM ChatMsg")));
        ASSERT_TRUE(longRead.hasRow());  // the statement is left open, and with it its snapshot
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(engine->addChatMsg({Reliability::message(conversation, 30000 + i, ChatMsg::Success,
                                                                 QString(1024 * 1024, QLatin1Char('x')))}));
        EXPECT_GT(Reliability::fileSize(wal), 4 * 1024 * 1024) << "the reader let the log be emptied";
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(engine->addChatMsg(
                {Reliability::message(conversation, 40000 + i, ChatMsg::Success, QStringLiteral("small"))}));
        smallWritesMs = clock.elapsed();
        // Writes that waited for the reader, even 250 ms each, would take far longer than this.
        EXPECT_LT(smallWritesMs, 20 * 250 / 2);
        ASSERT_TRUE(longRead.getNextRow());
        EXPECT_EQ(longRead.value(QStringLiteral("content")).toString(), QStringLiteral("b"))
            << "the old snapshot";
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(engine->addChatMsg(
            {Reliability::message(conversation, 50000 + i, ChatMsg::Success, QStringLiteral("after"))}));
    EXPECT_LE(settledLogSize(wal, 4 * 1024 * 1024 + 64 * 1024), 4 * 1024 * 1024 + 64 * 1024);
    figure("milliseconds for 20 writes beside a long reader", smallWritesMs);
    figure("log bytes once the reader is done", Reliability::fileSize(wal));
}

// A log that a reader kept from starting over until it passed its bound starts over inside the file
// it has once the reader is done: the file is cut back to the bound (journal_size_limit) and the
// writes after it go into that space, instead of a file cut to nothing that every small commit then
// grows again.
TEST_F(WriteAheadLog, LogStartsOverInsideItsAllocation) {
    constexpr qint64 kBound = 4 * 1024 * 1024;  // the engine's bound and journal_size_limit
    const QString wal = dbPath() + QStringLiteral("-wal");
    const ClusterID conversation(1, ClusterType_Single);
    ASSERT_TRUE(engine->addChatMsg(
        {Reliability::message(conversation, 20001, ChatMsg::Success, QStringLiteral("a"))}));
    {
        const StoreReader store = reader();
        KivSQLite::KivSqlQuery longRead(store.connection());
        ASSERT_TRUE(longRead.exec(QStringLiteral("SELECT * FROM ChatMsg")));
        ASSERT_TRUE(longRead.hasRow());  // keeps the log from starting over
        for (int i = 0; Reliability::fileSize(wal) <= kBound + 256 * 1024; ++i)
            ASSERT_TRUE(engine->addChatMsg({Reliability::message(conversation, 30000 + i, ChatMsg::Success,
                                                                 QString(50 * 1024, QLatin1Char('x')))}));
    }
    const qint64 grown = Reliability::fileSize(wal);
    ASSERT_LT(grown, 5 * 1024 * 1024) << "a log that outgrew its allocation is cut to nothing instead";
    // Small writes until the log has started over (the checkpoint thread lets the next write do it).
    QElapsedTimer clock;
    clock.start();
    int writes = 0;
    while (Reliability::fileSize(wal) != kBound && clock.elapsed() < 5000) {
        ASSERT_TRUE(engine->addChatMsg({Reliability::message(conversation, 40000 + writes++, ChatMsg::Success,
                                                             QStringLiteral("small"))}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Reliability::fileSize(wal), kBound);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(engine->addChatMsg(
            {Reliability::message(conversation, 50000 + i, ChatMsg::Success, QStringLiteral("inside"))}));
    EXPECT_EQ(Reliability::fileSize(wal), kBound)
        << "the writes after the restart went into the file's space";
    figure("log bytes when the reader was done", grown);
    figure("writes until the log started over", writes);
}

// A reader that begins on the newest frames of a log past its bound, once the copying has caught up,
// and keeps that snapshot (a slow export): the log cannot start over until it is done, and the
// writes beside it do not wait for it, neither the first after a quiet moment (by then a checkpoint
// that waited for readers under the engine mutex would be waiting long) nor those that follow. No
// write waits for more than the copying of a short tail; the bound here is far above that (the
// figures are the bench's) and far below the reader's hold. Once the reader is done the log starts
// over inside its allocation.
TEST_F(WriteAheadLog, ReaderOfTheNewestFramesDoesNotHoldUpWrites) {
    constexpr int kQuietMs = 1800;  // no write: the checkpoint thread is left alone with the reader
    constexpr int kHoldMs = 3000;   // from the moment the whole log could be copied
    constexpr qint64 kLongestWriteMs = 400;
    const QString wal = dbPath() + QStringLiteral("-wal");
    const ClusterID conversation(1, ClusterType_Single);
    const StoreReader newestStore = reader();
    std::unique_ptr<KivSQLite::KivSqlQuery> newestRead;
    ASSERT_NO_FATAL_FAILURE(holdTheNewestFrames(conversation, newestStore, newestRead));

    QElapsedTimer held;
    held.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    qint64 longestMs = 0;
    int writes = 0;
    while (held.elapsed() < kHoldMs) {
        QElapsedTimer one;
        one.start();
        ASSERT_TRUE(engine->addChatMsg(
            {Reliability::message(conversation, 40000 + writes, ChatMsg::Success, QStringLiteral("small"))}));
        longestMs = std::max(longestMs, one.elapsed());
        ++writes;
    }
    EXPECT_LT(longestMs, kLongestWriteMs) << "a write waited for the reader";
    EXPECT_EQ(newestRead->value(QStringLiteral("content")).toString(), QStringLiteral("a"));
    newestRead.reset();

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(engine->addChatMsg(
            {Reliability::message(conversation, 50000 + i, ChatMsg::Success, QStringLiteral("after"))}));
    EXPECT_LE(settledLogSize(wal, 4 * 1024 * 1024), 4 * 1024 * 1024);
    figure("writes beside the reader", writes);
    figure("longest write beside the reader, ms", longestMs);
    figure("log bytes once the reader is done", Reliability::fileSize(wal));
}

// A reader outside the engine (another program, here a connection of the test's own) begins on the
// newest frames of a log past its bound and keeps that snapshot: the log cannot start over until it
// is done, and the engine's read gate cannot hold that reader back. The engine's reads beside it do
// not wait at the gate for it (at most for one try of the restart), nor do the writes, those that
// take no engine mutex included. The bounds are far above what a read or a write takes here and far
// below a closing of the gate that waits for such a reader (which holds its snapshot kHoldMs). A read
// may wait for one try of the restart, and with it for one sync of the store: on a loaded disk that
// alone has taken 190 ms, so the reads have the writes' bound.
TEST_F(WriteAheadLog, ReaderOutsideTheEngineDoesNotHoldUpItsReads) {
    constexpr int kHoldMs = 2500;
    constexpr int kReadThreads = 4;
    constexpr qint64 kLongestReadMs = 400;
    constexpr qint64 kLongestWriteMs = 400;  // as beside the reader of the newest frames above
    const QString wal = dbPath() + QStringLiteral("-wal");
    const ClusterID conversation(1, ClusterType_Single);
    const StoreReader outsideStore = reader();  // a connection that is not the engine's
    std::unique_ptr<KivSQLite::KivSqlQuery> outsideRead;
    ASSERT_NO_FATAL_FAILURE(holdTheNewestFrames(conversation, outsideStore, outsideRead));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<qint64> longestReadMs{0};
    std::atomic<qint64> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReadThreads; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                QElapsedTimer one;
                one.start();
                std::vector<std::shared_ptr<ChatMsg>> page;
                if (!engine->queryChatMsgs(conversation, page, 1, kNewest) || page.size() != 1)
                    failures.fetch_add(1);
                const qint64 ms = one.elapsed();
                qint64 longest = longestReadMs.load();
                while (ms > longest && !longestReadMs.compare_exchange_weak(longest, ms)) {
                }
                reads.fetch_add(1);
            }
        });
    QElapsedTimer held;
    held.start();
    qint64 longestWriteMs = 0, longestUnlockedWriteMs = 0;
    int writes = 0;
    while (held.elapsed() < kHoldMs) {
        QElapsedTimer one;
        one.start();
        if (!engine->addChatMsg({Reliability::message(conversation, 40000 + writes, ChatMsg::Success,
                                                      QStringLiteral("small"))}))
            failures.fetch_add(1);
        longestWriteMs = std::max(longestWriteMs, one.elapsed());
        if (writes % 5 == 0) {
            one.restart();
            if (!engine->clearSnapTime()) failures.fetch_add(1);  // a write without the engine mutex
            longestUnlockedWriteMs = std::max(longestUnlockedWriteMs, one.elapsed());
        }
        ++writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done.store(true);
    for (auto& th : readers) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(longestReadMs.load(), kLongestReadMs) << "an engine read waited for the reader outside it";
    EXPECT_LT(longestWriteMs, kLongestWriteMs);
    EXPECT_LT(longestUnlockedWriteMs, kLongestWriteMs)
        << "a write without the engine mutex waited at the gate";
    EXPECT_EQ(outsideRead->value(QStringLiteral("content")).toString(), QStringLiteral("a"));
    outsideRead.reset();

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(engine->addChatMsg(
            {Reliability::message(conversation, 50000 + i, ChatMsg::Success, QStringLiteral("after"))}));
    EXPECT_LE(settledLogSize(wal, 4 * 1024 * 1024), 4 * 1024 * 1024);
    figure("engine reads beside the reader", reads.load());
    figure("longest engine read beside the reader, ms", longestReadMs.load());
    figure("longest write beside the reader, ms", longestWriteMs);
    figure("longest write without the engine mutex, ms", longestUnlockedWriteMs);
}

// Writers adding messages one at a time while readers on eight further threads read whole
// conversations back to back, so that almost always some read is open: the log stays bounded
// although the writers put many times the bound through it.
TEST_F(WriteAheadLogConcurrency, StaysBoundedUnderConstantReaders) {
    const int perWriter = Reliability::sized("KIV_WAL_WRITES", 800);
    constexpr int kWriters = 4;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::atomic<qint64> reads{0};
    qint64 peak = 0;
    {
        WalSampler sampler(dbPath() + QStringLiteral("-wal"));
        std::vector<std::thread> readers, writers;
        for (int t = 0; t < kReaders; ++t)
            readers.emplace_back([&, t] {
                while (!done.load()) {
                    std::vector<std::shared_ptr<ChatMsg>> all;
                    if (!engine->queryChatMsgs(conversationOf(t % kConversations), all, quint64(0), kNewest))
                        failures.fetch_add(1);
                    reads.fetch_add(1);
                }
            });
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < perWriter; ++i) {
                    auto m = Reliability::message(conversationOf(i % kConversations),
                                                  20001 + static_cast<quint64>(w) * 1000000 + i,
                                                  ChatMsg::Success, QString(3000, QLatin1Char('a' + w)));
                    if (!engine->addChatMsg({m})) failures.fetch_add(1);
                }
            });
        for (auto& th : writers) th.join();
        done.store(true);
        for (auto& th : readers) th.join();
        peak = sampler.stop();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reader().rowCount(QStringLiteral("ChatMsg")), kWriters * perWriter);
    EXPECT_LT(peak, kWalPeakBound);
    figure("messages written", kWriters * perWriter);
    figure("reads beside them", reads.load());
    figure("peak write-ahead log bytes", peak);
}
