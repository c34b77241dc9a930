// Message search beside the text: filters (sender, time range, types, conversation, paging by
// local id), highlights, whether more hits exist and the count of all, each checked against the
// brute-force search over the store (SearchOracle.h), with the index in use and without it.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <functional>
#include <random>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "LogCapture.h"
#include "SearchOracle.h"
#include "SqlcipherShell.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ChatMsgSearchQuery;
using KivEngine::ChatMsgSearchResult;
using KivEngine::ClusterID;

const ClusterID kClass(8001, KivEngine::ClusterType_Class);
const ClusterID kGroup(8002, KivEngine::ClusterType_Group);

constexpr quint64 kAlice = 501;
constexpr quint64 kBob = 502;
constexpr quint64 kCarol = 503;

ChatMsgSearchQuery textQuery(const QString& text) {
    ChatMsgSearchQuery query;
    query.text = text;
    return query;
}

std::vector<quint64> idsOf(const ChatMsgSearchResult& result) {
    std::vector<quint64> ids;
    for (const auto& hit : result.hits) ids.push_back(hit.message->localID());
    return ids;
}

class MessageSearchQuery : public EngineTest {
protected:
    QString indexPath() const {
        return QStringLiteral("%1/history/CH%2S_3.0_search.db").arg(dataDir()).arg(m_uid);
    }

    // 2,200 messages over three blocks of local ids, time growing with the local id: two
    // conversations and two senders in turn, a "quiz" every 50th, a "lesson" otherwise.
    std::vector<std::shared_ptr<ChatMsg>> blocksOfHistory() {
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int i = 0; i < 2200; ++i)
            batch.push_back(
                message(i % 2 ? kClass : kGroup, i % 3 ? kAlice : kBob, 1000 + 10 * i,
                        i % 50 ? QStringLiteral("lesson %1").arg(i) : QStringLiteral("quiz %1").arg(i)));
        return batch;
    }

    std::shared_ptr<ChatMsg> message(const ClusterID& conversation, quint64 talker, int time,
                                     const QString& content,
                                     KivEngine::ChatMsgType type = KivEngine::ChatMsgType_Text) {
        auto msg = std::make_shared<ChatMsg>();
        msg->setClusterID(conversation);
        msg->setMsgID(++m_msgID);
        msg->setSentStatus(ChatMsg::Success);
        msg->setType(type);
        msg->setContent(content);
        msg->setTalkerUID(talker);
        msg->setTime(time);
        return msg;
    }

    quint64 add(const ClusterID& conversation, quint64 talker, int time, const QString& content,
                KivEngine::ChatMsgType type = KivEngine::ChatMsgType_Text) {
        auto msg = message(conversation, talker, time, content, type);
        EXPECT_TRUE(engine->addChatMsg({msg}));
        return msg->localID();
    }

    ChatMsgSearchResult search(const ChatMsgSearchQuery& query) {
        ChatMsgSearchResult result;
        EXPECT_TRUE(KivEngine::searchChatMsgs(query, result)) << query.text.toStdString();
        return result;
    }

    // Searches run from the store itself: a directory stands where the index file would be.
    void withoutIndex() {
        stopEngine();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
        ASSERT_TRUE(QDir().mkpath(indexPath()));
        startEngine();
    }

    // Every page of query equals the brute-force one, with its more flag and its highlights; the
    // pages together are every hit, and the count is theirs.
    void expectEquivalent(ChatMsgSearchQuery query, const SearchOracle::Filter& filter) {
        expectEquivalent(query, filter, SearchOracle::readRows(reader()),
                         SearchOracle::readSenders(reader()));
    }
    // The same against rows and senders read before.
    void expectEquivalent(ChatMsgSearchQuery query, const SearchOracle::Filter& filter,
                          const std::vector<SearchOracle::Row>& rows,
                          const std::map<quint64, SearchOracle::Sender>& senders) {
        const std::vector<quint64> all = SearchOracle::searchFiltered(rows, senders, query.text, filter, -1);
        std::vector<quint64> paged;
        query.beforeLocalID = 0;
        query.countAll = true;
        for (int page = 0; page < 1000; ++page) {
            const ChatMsgSearchResult result = search(query);
            const std::vector<quint64> want = SearchOracle::searchFiltered(rows, senders, query.text, filter,
                                                                           query.limit, query.beforeLocalID);
            ASSERT_EQ(idsOf(result), want) << query.text.toStdString() << " page " << page;
            const size_t before = paged.size();
            paged.insert(paged.end(), want.begin(), want.end());
            ASSERT_EQ(result.more, paged.size() < all.size()) << query.text.toStdString();
            ASSERT_EQ(result.total, static_cast<qint64>(all.size())) << query.text.toStdString();
            for (const auto& hit : result.hits) {
                std::vector<std::pair<int, int>> ranges;
                for (const auto& h : hit.highlights) ranges.emplace_back(h.start, h.length);
                const QString problem =
                    SearchOracle::highlightProblem(query.text, hit.message->content(), ranges);
                ASSERT_TRUE(problem.isEmpty())
                    << query.text.toStdString() << " in '" << hit.message->content().toStdString()
                    << "': " << problem.toStdString();
            }
            if (!result.more) break;
            ASSERT_GT(paged.size(), before);
            query.beforeLocalID = paged.back();
        }
        ASSERT_EQ(paged, all) << query.text.toStdString();
    }

    quint64 m_msgID = 30000;
};

// Each filter alone and together, on a small history whose answers are written out.
TEST_F(MessageSearchQuery, Filters) {
    const quint64 a = add(kClass, kAlice, 1000, "lesson plan");
    const quint64 b = add(kClass, kBob, 2000, "lesson notes");
    const quint64 c = add(kGroup, kAlice, 3000, "lesson photo", KivEngine::ChatMsgType_Image);
    const quint64 d = add(kGroup, kCarol, 4000, "lesson time");
    const quint64 e = add(kClass, kAlice, 5000, "lesson end");
    add(kClass, kAlice, 6000, "lesson undone", KivEngine::ChatMsgType_Undo);  // a command: never found
    using Set = std::function<void(ChatMsgSearchQuery&)>;
    struct Case {
        const char* name;
        Set set;
        std::vector<quint64> hits;
    } cases[] = {
        {"text only", [](auto&) {}, {e, d, c, b, a}},
        {"sender", [](auto& q) { q.talkerUID = kAlice; }, {e, c, a}},
        {"no such sender", [](auto& q) { q.talkerUID = 999; }, {}},
        {"from", [](auto& q) { q.fromTime = 4000; }, {e, d}},
        {"to", [](auto& q) { q.toTime = 2000; }, {b, a}},
        {"from and to, both bounds kept",
         [](auto& q) {
             q.fromTime = 2000;
             q.toTime = 4000;
         },
         {d, c, b}},
        {"an empty range",
         [](auto& q) {
             q.fromTime = 4001;
             q.toTime = 4000;
         },
         {}},
        {"one type", [](auto& q) { q.types = {KivEngine::ChatMsgType_Image}; }, {c}},
        {"two types",
         [](auto& q) {
             q.types = {KivEngine::ChatMsgType_Text, KivEngine::ChatMsgType_Image};
         },
         {e, d, c, b, a}},
        {"a command type is still left out", [](auto& q) { q.types = {KivEngine::ChatMsgType_Undo}; }, {}},
        {"conversation and sender",
         [](auto& q) {
             q.conversation = kClass;
             q.talkerUID = kAlice;
         },
         {e, a}},
        {"everything",
         [](auto& q) {
             q.conversation = kGroup;
             q.talkerUID = kAlice;
             q.fromTime = 2000;
             q.toTime = 4000;
             q.types = {KivEngine::ChatMsgType_Image};
         },
         {c}},
        {"below a local id",
         [&](auto& q) {
             q.talkerUID = kAlice;
             q.beforeLocalID = e;
         },
         {c, a}},
        {"a second term",
         [](auto& q) {
             q.text = QStringLiteral("lesson notes");
             q.talkerUID = kBob;
         },
         {b}},
    };
    const auto run = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ChatMsgSearchQuery query;
            query.text = QStringLiteral("lesson");
            c.set(query);
            query.countAll = true;
            const ChatMsgSearchResult result = search(query);
            EXPECT_EQ(idsOf(result), c.hits);
            EXPECT_FALSE(result.more);
            ChatMsgSearchQuery unpaged = query;
            unpaged.beforeLocalID = 0;
            unpaged.countAll = true;
            // The count is of the whole store's hits, whatever page was asked for.
            EXPECT_EQ(result.total, static_cast<qint64>(search(unpaged).hits.size()));
            // One hit per page: more while hits are left.
            query.limit = 1;
            query.countAll = false;
            const ChatMsgSearchResult first = search(query);
            EXPECT_EQ(first.hits.size(), std::min<size_t>(1, c.hits.size()));
            EXPECT_EQ(first.more, c.hits.size() > 1);
            EXPECT_EQ(first.total, -1);
        }
    };
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    run();
    withoutIndex();
    run();
}

// A filter that turns down nearly every candidate still fills each page while hits are left.
TEST_F(MessageSearchQuery, PagesAreFullWhileHitsAreLeft) {
    std::vector<quint64> bobs;
    std::vector<std::shared_ptr<ChatMsg>> batch;
    for (int i = 0; i < 3000; ++i)
        batch.push_back(message(kClass, i % 97 == 5 ? kBob : kAlice, i, "common word"));
    ASSERT_TRUE(engine->addChatMsg(batch));
    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
        if ((*it)->talkerUID() == kBob) bobs.push_back((*it)->localID());
    ASSERT_EQ(bobs.size(), 31u);
    const auto pageThrough = [&] {
        ChatMsgSearchQuery query = textQuery(QStringLiteral("common"));
        query.talkerUID = kBob;
        query.limit = 4;
        std::vector<quint64> got;
        for (int page = 0; page < 20; ++page) {
            const ChatMsgSearchResult result = search(query);
            const size_t left = bobs.size() - got.size();
            EXPECT_EQ(result.hits.size(), std::min<size_t>(4, left));
            EXPECT_EQ(result.more, left > 4);
            for (const auto& hit : result.hits) got.push_back(hit.message->localID());
            if (!result.more) break;
            query.beforeLocalID = got.back();
        }
        EXPECT_EQ(got, bobs);
    };
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    pageThrough();
    withoutIndex();
    pageThrough();
}

// Highlights whose place does not depend on how a prefix is marked: whole words, CJK runs,
// characters beyond 16 bits (two UTF-16 units), every occurrence.
TEST_F(MessageSearchQuery, Highlights) {
    struct Case {
        const char* content;
        const char* query;
        std::vector<std::pair<int, int>> ranges;
    } cases[] = {
        {"homework due", "homework", {{0, 8}}}, {"home and Home", "home", {{0, 4}, {9, 4}}},
        {"你好世界", "好世", {{1, 2}}},         {"a 课堂 b 课堂", "课堂", {{2, 2}, {7, 2}}},
        {"𠀀𠀁 wide", "𠀁", {{2, 2}}},          {"due homework", "homework due", {{0, 3}, {4, 8}}},
    };
    for (const Case& c : cases) add(kClass, kAlice, 1, QString::fromUtf8(c.content));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ChatMsgSearchQuery query = textQuery(QString::fromUtf8(c.query));
        query.limit = -1;
        const ChatMsgSearchResult result = search(query);
        bool seen = false;
        for (const auto& hit : result.hits) {
            if (hit.message->content() != QString::fromUtf8(c.content)) continue;
            seen = true;
            std::vector<std::pair<int, int>> ranges;
            for (const auto& h : hit.highlights) ranges.emplace_back(h.start, h.length);
            EXPECT_EQ(ranges, c.ranges);
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(MessageSearchQuery, NoTermAndBeforeInit) {
    add(kClass, kAlice, 1, "words");
    for (const char* text : {"", "  ", "!?"}) {
        ChatMsgSearchQuery query = textQuery(QString::fromUtf8(text));
        query.countAll = true;
        const ChatMsgSearchResult result = search(query);
        EXPECT_TRUE(result.hits.empty());
        EXPECT_FALSE(result.more);
        EXPECT_EQ(result.total, 0);
    }
    ChatMsgSearchQuery limitZero = textQuery(QStringLiteral("words"));
    limitZero.limit = 0;
    limitZero.countAll = true;
    const ChatMsgSearchResult zero = search(limitZero);
    EXPECT_TRUE(zero.hits.empty());
    EXPECT_TRUE(zero.more);
    EXPECT_EQ(zero.total, 1);
    stopEngine();
    LogCapture log;
    ChatMsgSearchResult result;
    result.total = 5;
    result.more = true;
    EXPECT_FALSE(KivEngine::searchChatMsgs(textQuery(QStringLiteral("words")), result));
    EXPECT_TRUE(result.hits.empty());
    EXPECT_EQ(result.total, -1);
    EXPECT_FALSE(result.more);
    EXPECT_TRUE(log.contains(QtWarningMsg, "not initialised"));
    startEngine();
}

// Random histories with random senders, times and types: every page, its more flag, the count and
// the highlights agree with the brute-force search, from the index and from the store.
TEST_F(MessageSearchQuery, EquivalentToBruteForce) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const ClusterID conversations[] = {kClass, kGroup};
    const quint64 talkers[] = {kAlice, kBob, kCarol};
    const KivEngine::ChatMsgType types[] = {KivEngine::ChatMsgType_Text, KivEngine::ChatMsgType_Image,
                                            KivEngine::ChatMsgType_Undo};
    for (int b = 0; b < 10; ++b) {
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int i = 0; i < 60; ++i)
            batch.push_back(message(conversations[pick(2)], talkers[pick(3)], pick(1000),
                                    SearchOracle::randomText(random), types[pick(5) == 0 ? 1 + pick(2) : 0]));
        ASSERT_TRUE(engine->addChatMsg(batch));
    }
    const auto queries = [&] {
        for (int q = 0; q < 12; ++q) {
            ChatMsgSearchQuery query = textQuery(SearchOracle::randomQuery(random));
            SearchOracle::Filter filter;
            const quint64 talker = talkers[pick(3)];
            const qint64 from = pick(1000);
            const qint64 to = from + pick(600);
            if (pick(2)) {
                query.conversation = conversations[pick(2)];
                filter.conversation = &*query.conversation;
            }
            if (pick(2)) {
                query.talkerUID = talker;
                filter.talkerUID = &talker;
            }
            if (pick(3) == 0) {
                query.fromTime = from;
                filter.fromTime = &from;
            }
            if (pick(3) == 0) {
                query.toTime = to;
                filter.toTime = &to;
            }
            if (pick(4) == 0) {
                query.types = {KivEngine::ChatMsgType_Image};
                filter.types = {KivEngine::ChatMsgType_Image};
            }
            query.limit = 1 + pick(6);
            expectEquivalent(query, filter);
            if (HasFatalFailure()) return;
        }
    };
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    queries();
    if (HasFatalFailure()) return;
    withoutIndex();
    queries();
}

// A history over several blocks of local ids whose times and senders stop following the local id:
// older history added later, and rows whose time or sender another program changed, beside the
// engine and while it was stopped. Every time and sender filter still finds every hit.
TEST_F(MessageSearchQuery, TimeAndSenderFiltersWhereTimeDoesNotFollowTheLocalID) {
    const std::vector<std::shared_ptr<ChatMsg>> batch = blocksOfHistory();
    ASSERT_TRUE(engine->addChatMsg(batch));
    const QString key = QStringLiteral("PRAGMA key='%1';\n").arg(kPassphrase);
    const auto shell = [&](const QString& sql) { EXPECT_EQ(sqlcipherShell(dbPath(), key + sql), QString()); };
    const auto idAt = [&](int i) { return QString::number(batch[size_t(i)]->localID()); };
    const auto expectFound = [&](const char* situation) {
        SCOPED_TRACE(situation);
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        const std::map<quint64, SearchOracle::Sender> senders = SearchOracle::readSenders(reader());
        struct Filtered {
            const char* text;
            std::optional<qint64> from, to;
            std::optional<quint64> talker;
        };
        const Filtered cases[] = {
            {"lesson", 1, 999, std::nullopt},  // before the first message's time
            {"lesson", 1, 999, kCarol},        //  and from a sender who wrote little
            {"quiz", std::nullopt, 1999, std::nullopt},
            {"lesson", 20000, 20100, std::nullopt},         // a day inside the history
            {"lesson", 30000, std::nullopt, std::nullopt},  // after the last message's time
            {"lesson", std::nullopt, std::nullopt, kCarol},
            {"quiz", 1000, 40000, kBob},
        };
        for (const Filtered& c : cases) {
            ChatMsgSearchQuery query = textQuery(QString::fromLatin1(c.text));
            SearchOracle::Filter filter;
            query.fromTime = c.from;
            query.toTime = c.to;
            query.talkerUID = c.talker;
            if (c.from) filter.fromTime = &*query.fromTime;
            if (c.to) filter.toTime = &*query.toTime;
            if (c.talker) filter.talkerUID = &*query.talkerUID;
            query.limit = 4;
            expectEquivalent(query, filter, rows, senders);
            if (HasFatalFailure()) return;
        }
    };
    const auto restart = [&] {
        stopEngine();
        LogCapture log;
        startEngine();
        QElapsedTimer waited;
        waited.start();
        while (!log.contains(QtInfoMsg, "search index in use") && waited.elapsed() < 30000)
            QThread::msleep(20);
        ASSERT_TRUE(log.contains(QtInfoMsg, "search index in use"));
    };
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    expectFound("time follows the local id");
    if (HasFatalFailure()) return;

    // Older history loaded later: old times under the newest local ids.
    std::vector<std::shared_ptr<ChatMsg>> older;
    for (int i = 0; i < 30; ++i)
        older.push_back(
            message(kClass, i % 2 ? kCarol : kBob, 100 + i, QStringLiteral("lesson old %1").arg(i)));
    ASSERT_TRUE(engine->addChatMsg(older));
    expectFound("older history added later");
    if (HasFatalFailure()) return;

    // Another program changes rows the index holds while the engine runs.
    shell("UPDATE ChatMsg SET time=500 WHERE localID=" + idAt(1500) + ";\n" +
          "UPDATE ChatMsg SET talkerUID=" + QString::number(kCarol) + " WHERE localID=" + idAt(2100) + ";\n");
    expectFound("rows changed beside the engine");
    if (HasFatalFailure()) return;

    // And while it is stopped: the next start finds them.
    restart();
    stopEngine();
    shell("UPDATE ChatMsg SET time=600 WHERE localID=" + idAt(1900) + ";\n" +
          "UPDATE ChatMsg SET talkerUID=" + QString::number(kCarol) +
          ", time=45000 WHERE localID=" + idAt(700) + ";\n" +
          "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, content, isUndone, "
          "isDeleted, "
          "sentStatus) VALUES(90001, 8001, 3, " +
          QString::number(kCarol) + ", 1, 700, 'lesson from the shell', 0, 0, 1);\n");
    restart();
    expectFound("rows changed and added while the engine was stopped");
    if (HasFatalFailure()) return;

    // Another engine on the same index changes a row's time: its own change, which its temporary
    // trigger takes off the store's count again, and which is in the index only once its worker has
    // applied it. While another engine uses the index, no block is passed over.
    EXPECT_EQ(sqlcipherShell(indexPath(), ".timeout 5000\n" + QString::fromStdString(indexKey()) +
                                              "\nPRAGMA cipher_page_size = 4096;\n"
                                              "UPDATE SearchMeta SET users=users+1;\n"),
              QString());
    shell(".timeout 5000\nBEGIN;\nUPDATE ChatMsg SET time=800 WHERE localID=" + idAt(301) + ";\n" +
          "UPDATE MsgCount SET total=total-1 WHERE tableID=-3;\nCOMMIT;\n");
    expectFound("a time another engine on the index changed");
}

// A short time range far below the newest local id is answered from the store's rows of the blocks
// it may touch, each checked as every candidate is; the oracle compares every page where times do
// not follow the local id (older history under the newest ids) and where the engine itself, then
// the shell, gives an old row a new time. The local ids jump past a gap (the store's sequence moved
// on by the shell), so that a few thousand rows lie far below the newest id.
TEST_F(MessageSearchQuery, NarrowRangesFarBelowTheNewestComeFromTheRows) {
    const std::vector<std::shared_ptr<ChatMsg>> batch = blocksOfHistory();
    ASSERT_TRUE(engine->addChatMsg(batch));
    // Then a day far later, to the end of the fourth block: that block holds no earlier time.
    std::vector<std::shared_ptr<ChatMsg>> far;
    for (int i = 0; i < 1000; ++i)
        far.push_back(message(kGroup, kAlice, 50000 + i, QStringLiteral("lesson far %1").arg(i)));
    ASSERT_TRUE(engine->addChatMsg(far));
    const QString key = QStringLiteral("PRAGMA key='%1';\n.timeout 5000\n").arg(kPassphrase);
    const auto shell = [&](const QString& sql) { EXPECT_EQ(sqlcipherShell(dbPath(), key + sql), QString()); };
    shell("UPDATE sqlite_sequence SET seq=100000 WHERE name='ChatMsg';\n");
    std::vector<std::shared_ptr<ChatMsg>> later;
    for (int i = 0; i < 100; ++i)
        later.push_back(message(kClass, kAlice, 40000 + i, QStringLiteral("lesson later %1").arg(i)));
    // Older history loaded later: old times under the newest local ids.
    for (int i = 0; i < 20; ++i)
        later.push_back(message(kGroup, kCarol, 20040 + i, QStringLiteral("lesson old %1").arg(i)));
    ASSERT_TRUE(engine->addChatMsg(later));
    ASSERT_GT(later.front()->localID(), 100000u);
    const auto expectFound = [&](const char* situation) {
        SCOPED_TRACE(situation);
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        const std::map<quint64, SearchOracle::Sender> senders = SearchOracle::readSenders(reader());
        struct Filtered {
            const char* text;
            qint64 from, to;
        };
        const Filtered cases[] = {
            {"lesson", 20000, 20100},  // inside the second block, and the old history
            {"quiz", 1000, 1999},      // the first block
            {"quiz", 1500, 21000},     // both
            // The first three blocks: their newest rows are read first, then the index for the rest.
            {"quiz 0", 1000, 23000},  // only below those rows
            {"quiz 2", 1000, 23000},  // some among them, the others below
        };
        for (const Filtered& c : cases) {
            ChatMsgSearchQuery query = textQuery(QString::fromLatin1(c.text));
            query.fromTime = c.from;
            query.toTime = c.to;
            SearchOracle::Filter filter;
            filter.fromTime = &*query.fromTime;
            filter.toTime = &*query.toTime;
            query.limit = 4;
            expectEquivalent(query, filter, rows, senders);
            if (HasFatalFailure()) return;
        }
        // Deep pages of the text alone, below a local id of the first block.
        ChatMsgSearchQuery query = textQuery(QStringLiteral("lesson"));
        query.limit = 200;
        query.beforeLocalID = batch[900]->localID();
        const ChatMsgSearchResult result = search(query);
        EXPECT_EQ(idsOf(result),
                  SearchOracle::searchFiltered(rows, senders, query.text, SearchOracle::Filter(), query.limit,
                                               query.beforeLocalID));
        EXPECT_TRUE(result.more);
    };
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    expectFound("time follows the local id below the gap");
    if (HasFatalFailure()) return;

    // The engine's own undo gives a row of the first block a time inside the second's.
    std::shared_ptr<ChatMsg> undone = batch[60];
    undone->setTime(20050);
    ASSERT_TRUE(engine->undoChatMsg(undone));
    expectFound("a time the engine changed");
    if (HasFatalFailure()) return;

    // The shell does the same beside the engine (no entry is used until the next walk), then the
    // walk of the next start takes it in.
    shell("UPDATE ChatMsg SET time=20060 WHERE localID=" + QString::number(batch[70]->localID()) + ";\n");
    expectFound("a time the shell changed");
    if (HasFatalFailure()) return;
    stopEngine();
    LogCapture log;
    startEngine();
    QElapsedTimer waited;
    waited.start();
    while (!log.contains(QtInfoMsg, "search index in use") && waited.elapsed() < 30000) QThread::msleep(20);
    ASSERT_TRUE(log.contains(QtInfoMsg, "search index in use"));
    expectFound("after the next start");
}

// An older build beside this one writes back its own change trigger, one that does not count a
// change of a row's time or sender alone. A walk after that (here a rebuild) must not take the block
// entries up again: a time the shell then changes is not counted, and its block would be passed over.
TEST_F(MessageSearchQuery, BlockEntriesStayOffUnderAnOlderBuildsTrigger) {
    std::vector<std::shared_ptr<ChatMsg>> batch;
    for (int i = 0; i < 2100; ++i)
        batch.push_back(message(kClass, kAlice, 1000 + 10 * i, QStringLiteral("lesson %1").arg(i)));
    ASSERT_TRUE(engine->addChatMsg(batch));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    const QString key = QStringLiteral("PRAGMA key='%1';\n.timeout 5000\n").arg(kPassphrase);
    EXPECT_EQ(
        sqlcipherShell(dbPath(), key + "BEGIN;\nDROP TRIGGER chatmsgchanges_update;\n"
                                       "CREATE TRIGGER chatmsgchanges_update AFTER UPDATE OF localID, "
                                       "clusterID, clusterType, type, isDeleted, isUndone, content ON "
                                       "ChatMsg\nBEGIN\n    UPDATE MsgCount SET total=total+1 WHERE "
                                       "tableID=-3;\nEND;\n"
                                       "UPDATE MsgCount SET total=total+1 WHERE tableID=-3;\nCOMMIT;\n"),
        QString());
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    EXPECT_EQ(sqlcipherShell(dbPath(), key + "UPDATE ChatMsg SET time=500 WHERE localID=" +
                                           QString::number(batch[1500]->localID()) + ";\n"),
              QString());
    ChatMsgSearchQuery query = textQuery(QStringLiteral("lesson"));
    query.fromTime = 1;
    query.toTime = 999;
    SearchOracle::Filter filter;
    filter.fromTime = &*query.fromTime;
    filter.toTime = &*query.toTime;
    query.limit = 4;
    expectEquivalent(query, filter);
    EXPECT_EQ(idsOf(search(query)), std::vector<quint64>{batch[1500]->localID()});
}

}  // namespace
