// Message search: the matching rule case by case, what a search leaves out, the index file, and the
// equivalence of every answer with a brute-force search over the store through random histories.
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "SearchOracle.h"
#include "SqlcipherShell.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

const ClusterID kClass(7001, KivEngine::ClusterType_Class);
const ClusterID kGroup(7002, KivEngine::ClusterType_Group);
const ClusterID kSingle(7003, KivEngine::ClusterType_Single);

std::shared_ptr<ChatMsg> message(const ClusterID& conversation, quint64 msgID, const QString& content,
                                 ChatMsg::SentStatus status = ChatMsg::Success) {
    auto msg = std::make_shared<ChatMsg>();
    msg->setClusterID(conversation);
    msg->setMsgID(msgID);
    msg->setSentStatus(status);
    msg->setType(KivEngine::ChatMsgType_Text);
    msg->setContent(content);
    msg->setTalkerUID(9);
    msg->setTime(1700000000 + static_cast<int>(msgID));
    return msg;
}

std::vector<quint64> localIDs(const std::vector<std::shared_ptr<ChatMsg>>& msgs) {
    std::vector<quint64> ids;
    for (const auto& m : msgs) ids.push_back(m->localID());
    return ids;
}

class MessageSearch : public EngineTest {
protected:
    QString indexPath() const {
        return QStringLiteral("%1/history/CH%2S_3.0_search.db").arg(dataDir()).arg(m_uid);
    }

    // The index file passes SQLite's quick check, read through a connection of its own.
    void expectIndexSound() {
        auto index = std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(),
                                                        SQLite::OPEN_READONLY, 5000, nullptr);
        index->exec(indexKey());
        index->exec("PRAGMA cipher_page_size = 4096;");
        KivSQLite::KivSqlQuery q(index);
        ASSERT_TRUE(q.exec("PRAGMA quick_check") && q.hasRow());
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("ok"));
    }

    quint64 add(const ClusterID& conversation, const QString& content) {
        auto msg = message(conversation, ++m_msgID, content);
        EXPECT_TRUE(engine->addChatMsg({msg}));
        return msg->localID();
    }

    std::vector<quint64> search(const QString& text, int limit = 100, const ClusterID* conversation = nullptr,
                                quint64 before = 0) {
        std::vector<std::shared_ptr<ChatMsg>> out;
        EXPECT_TRUE(KivEngine::searchChatMsgs(text, out, limit, conversation, before)) << text.toStdString();
        return localIDs(out);
    }

    // Every answer equals the brute-force one: all hits, pages of a few to the end, per conversation.
    void expectEquivalent(const QString& query, std::mt19937& random) {
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        const int limit = std::uniform_int_distribution<int>(1, 7)(random);
        for (const ClusterID* conversation : {static_cast<const ClusterID*>(nullptr), &kClass, &kGroup}) {
            const std::vector<quint64> all = SearchOracle::search(rows, query, -1, conversation);
            ASSERT_EQ(search(query, -1, conversation), all) << query.toStdString();
            // Paging on from the last local id of each page reaches the end without gap or repeat.
            std::vector<quint64> paged;
            quint64 before = 0;
            for (int page = 0; page < 1000; ++page) {
                std::vector<quint64> ids = search(query, limit, conversation, before);
                ASSERT_EQ(ids, SearchOracle::search(rows, query, limit, conversation, before));
                paged.insert(paged.end(), ids.begin(), ids.end());
                if (static_cast<int>(ids.size()) < limit) break;
                before = ids.back();
            }
            ASSERT_EQ(paged, all) << query.toStdString();
        }
    }

    // Stores every case's content, then searches its query: the engine's answer and the brute-force
    // search's both find the content exactly when the case says so.
    struct RuleCase {
        const char* content;
        const char* query;
        bool found;
    };
    template <size_t N>
    void expectRule(const RuleCase (&cases)[N]) {
        std::vector<std::pair<quint64, const RuleCase*>> stored;
        for (const RuleCase& c : cases) stored.emplace_back(add(kClass, QString::fromUtf8(c.content)), &c);
        for (const auto& [localID, c] : stored) {
            const QString query = QString::fromUtf8(c->query);
            const std::vector<quint64> ids = search(query);
            const bool found = std::find(ids.begin(), ids.end(), localID) != ids.end();
            EXPECT_EQ(found, c->found) << "content '" << c->content << "' query '" << c->query << "'";
            EXPECT_EQ(SearchOracle::matches(query, QString::fromUtf8(c->content)), c->found)
                << "brute force: content '" << c->content << "' query '" << c->query << "'";
        }
    }

    quint64 m_msgID = 20000;
};

// The rule, one content and one query at a time.
TEST_F(MessageSearch, MatchingRule) {
    const RuleCase cases[] = {
        {"Alpine lake", "alp", true},
        {"ALPHA team", "alp", true},
        {"the alpine", "ALPINE", true},
        {"Alpine", "lpine", false},
        {"Alpine", "alpines", false},
        {"你好世界", "好世", true},
        {"你好世界", "你", true},
        {"你好世界", "你好世界", true},
        {"你好世界", "界你", false},
        {"你好 世界", "好世", false},
        {"abc你好", "abc", true},
        {"abc你好", "你好 abc", true},
        {"abc你好", "bc", false},
        {"homework, course!", "course homework", true},
        {"homework", "homework course", false},
        {"x1y2", "x1", true},
        {"x1y2", "y2", false},
        {"Über café", "über CAFÉ", true},
        {"Москва", "моск", true},
        {"ひらがなカタカナ", "がなカ", true},
        {"한국어", "국", true},
        {"𠀀𠀁 wide", "𠀁", true},
        {"hello-world", "world", true},
        {"hello_world", "world", true},
        {"課堂", "课堂", false},
        {"", "a", false},
    };
    expectRule(cases);
    // No term at all: true and nothing.
    for (const char* query : {"", "  ", "!?。", "--"}) EXPECT_TRUE(search(QString::fromUtf8(query)).empty());
}

// One form of each text and the words of each script, case by case: the engine's answer, and the
// brute-force search's, are both the expected one.
TEST_F(MessageSearch, MatchingRuleAcrossScriptsAndForms) {
    const RuleCase cases[] = {
        // Compatibility forms fold (NFKC).
        {"ﬁne print", "fine", true},
        {"ＡＢＣ１２３", "abc123", true},
        {"abc123", "ＡＢＣ１２３", true},
        {"ｶﾞｲﾄﾞ", "ガイド", true},
        // Full case folding.
        {"Straße", "strasse", true},
        {"STRASSE", "straße", true},
        {"İstanbul'a gidiyorum", "istanbul", true},
        {"ΟΔΟΣ", "οδος", true},
        // Diacritics are left out, composed or decomposed, in the content or the query.
        {"café", "cafe", true},
        {"cafe\xcc\x81", "cafe", true},
        {"cafe\xcc\x81", "café", true},
        {"cafe", "CAFÉ", true},
        {"οδός", "οδος", true},
        {"Việt Nam", "viet", true},
        {"ёлка", "елка", true},
        {"مَرْحَبًا", "مرحبا", true},
        {"שָׁלוֹם", "שלום", true},
        // ... but not the kana voicing marks, nor the vowel signs of Devanagari.
        {"がっこう", "かっこう", false},
        {"कुल", "कल", false},
        // Combining marks belong to their word.
        {"हिंदी भाषा", "हिंदी", true},
        {"हिंदी भाषा", "हिं", true},
        {"हिंदी", "दी", false},
        // The prolonged sound mark and iteration marks belong to their kana run.
        {"コーヒーを飲む", "コーヒー", true},
        {"コーラとヒーター", "コーヒー", false},
        {"いすゞ自動車", "すゞ", true},
        {"ときどき時々", "時々", true},
        // Zero-width characters and soft hyphens inside a word are not there.
        {"foo\xe2\x80\x8b"
         "bar",
         "foobar", true},
        {"foo\xe2\x80\x8b"
         "bar",
         "bar", false},
        {"foobar",
         "foo\xe2\x80\x8b"
         "bar",
         true},
        {"soft\xc2\xad"
         "ware",
         "software", true},
        {"ab\xe2\x80\x8c"
         "cd\xe2\x80\x8d"
         "ef",
         "abcdef", true},
        // Scripts written without spaces match as substrings.
        {"สวัสดีครับ", "ดีครับ", true},
        {"สวัสดีครับ", "ครับผม", false},
        {"ສະບາຍດີ", "ບາຍ", true},
        {"សួស្តី", "ស្តី", true},
        {"မင်္ဂလာပါ", "ဂလာ", true},
        // An emoji is a term of its own; a skin tone is left out.
        {"hello😀world", "😀", true},
        {"hello😀world", "world", true},
        {"hello world", "😀", false},
        {"👍🏽 agreed", "👍", true},
        {"👍 agreed", "👍🏽", true},
        {"🇩🇪 Berlin", "🇩🇪", true},
        // A JSON object's string values are read, not its member names.
        {R"({"text":"homework due","url":"https://example.org/a"})", "homework", true},
        {R"({"text":"homework due","url":"https://example.org/a"})", "example", true},
        {R"({"text":"homework due","url":"https://example.org/a"})", "text", false},
        {R"({"text":"homework due","url":"https://example.org/a"})", "url", false},
        {R"( {"text":"caf\u00e9 \u4f60\u597d"} )", "cafe 你好", true},
        {R"({"list":["nested",{"deep":"value"}],"n":42})", "value nested", true},
        {R"({"list":["nested",{"deep":"value"}],"n":42})", "deep", false},
        {R"({"list":["nested",{"deep":"value"}],"n":42})", "42", false},
        {R"({"note":"first","note":"second"})", "second", true},
        {R"({"note":"first","note":"second"})", "first", false},
        {R"({"a":"abc","b":"def"})", "abcdef", false},
        // Anything else is read as it stands.
        {R"({text: not json})", "text", true},
        {R"(["text"])", "text", true},
    };
    expectRule(cases);
}

// Only the messages a page shows as messages are found, newest first, each filled like a lookup.
TEST_F(MessageSearch, WhatIsSearchedAndWhatComesBack) {
    const quint64 kept = add(kClass, "course notes");
    const quint64 deleted = add(kClass, "course deleted");
    const quint64 undone = add(kClass, "course undone");
    const quint64 hidden = add(kClass, "course hidden");
    const quint64 newest = add(kGroup, "course newest");
    std::vector<quint64> commands;
    for (KivEngine::ChatMsgType type : {KivEngine::ChatMsgType_Undo, KivEngine::ChatMsgType_Modify,
                                        KivEngine::ChatMsgType_Hide, KivEngine::ChatMsgType_SensitiveCmd}) {
        auto msg = message(kClass, ++m_msgID, "course command");
        msg->setType(type);
        ASSERT_TRUE(engine->addChatMsg({msg}));
        commands.push_back(msg->localID());
    }
    auto unsent = message(kClass, 0, "course unsent", ChatMsg::Loading);
    ASSERT_TRUE(engine->addChatMsg({unsent}));

    std::shared_ptr<ChatMsg> row;
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kClass, deleted, row));
    ASSERT_TRUE(engine->deleteChatMsg(row, false));
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kClass, undone, row));
    row->setIsUndone(true);
    ASSERT_TRUE(engine->undoChatMsg(row));
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kClass, hidden, row));
    row->setType(KivEngine::ChatMsgType_Hide);
    ASSERT_TRUE(engine->shieldingChatMsg(row));

    EXPECT_EQ(search("course"), (std::vector<quint64>{newest, kept}));
    EXPECT_EQ(search("course", 100, &kClass), (std::vector<quint64>{kept}));
    EXPECT_EQ(search("course", 1), (std::vector<quint64>{newest}));
    EXPECT_EQ(search("course", 100, nullptr, newest), (std::vector<quint64>{kept}));
    EXPECT_TRUE(search("course", 0).empty());

    // Sent: it moves into ChatMsg and is found from then on.
    unsent->setSentStatus(ChatMsg::Success);
    unsent->setMsgID(++m_msgID);
    ASSERT_TRUE(engine->onChatMsgSentSuccess(unsent));
    EXPECT_EQ(search("unsent"), (std::vector<quint64>{unsent->localID()}));
    // Restored from hiding: found again.
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kClass, hidden, row));
    row->setType(KivEngine::ChatMsgType_Text);
    ASSERT_TRUE(engine->recoverChatMsg(row));
    EXPECT_EQ(search("hidden"), (std::vector<quint64>{hidden}));

    std::vector<std::shared_ptr<ChatMsg>> out;
    ASSERT_TRUE(KivEngine::searchChatMsgs("newest", out, 10));
    ASSERT_EQ(out.size(), 1u);
    std::shared_ptr<ChatMsg> lookedUp;
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kGroup, newest, lookedUp));
    EXPECT_TRUE(*out[0] == *lookedUp);
}

// Every write that changes what is found is reflected by the next search.
TEST_F(MessageSearch, WritesAreSeenByTheNextSearch) {
    const quint64 a = add(kClass, "first draft");
    auto b = message(kClass, ++m_msgID, "second draft");
    ASSERT_TRUE(engine->addChatMsg({b}));
    EXPECT_EQ(search("draft"), (std::vector<quint64>{b->localID(), a}));

    b->setContent("second version");
    ASSERT_TRUE(engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{b}));
    EXPECT_EQ(search("draft"), (std::vector<quint64>{a}));
    EXPECT_EQ(search("version"), (std::vector<quint64>{b->localID()}));

    b->setContent("translated 作业");
    ASSERT_TRUE(engine->updateChatMsgTranslatedAndExtra(b));
    EXPECT_EQ(search("作业"), (std::vector<quint64>{b->localID()}));

    ASSERT_TRUE(engine->updateChatMsgContent(kClass, a, "title", "json 课堂"));
    EXPECT_EQ(search("课堂 json"), (std::vector<quint64>{a}));

    // The same server id again: REPLACE removes the old row and the new one is found instead.
    auto again = message(kClass, b->msgID(), "replaced text");
    ASSERT_TRUE(engine->addChatMsg({again}));
    EXPECT_TRUE(search("作业").empty());
    EXPECT_EQ(search("replaced"), (std::vector<quint64>{again->localID()}));

    ASSERT_TRUE(engine->deleteChatMsg(again, true));
    EXPECT_TRUE(search("replaced").empty());

    ASSERT_TRUE(engine->clearChatMsg());
    EXPECT_TRUE(search("json").empty());
    const quint64 c = add(kGroup, "after clear");
    EXPECT_EQ(search("clear"), (std::vector<quint64>{c}));
}

// The index file: beside the store, with its modes, encrypted, derived (deleted: rebuilt at init),
// and rows that another program wrote are found after the next init.
TEST_F(MessageSearch, IndexFile) {
    const quint64 a = add(kClass, "persisted words");
    EXPECT_EQ(search("persisted"), (std::vector<quint64>{a}));
    struct stat storeStat {};
    struct stat indexStat {};
    ASSERT_EQ(::stat(dbPath().toUtf8().constData(), &storeStat), 0);
    ASSERT_EQ(::stat(indexPath().toUtf8().constData(), &indexStat), 0) << indexPath().toStdString();
    EXPECT_EQ(indexStat.st_mode & 07777, storeStat.st_mode & 07777);
    QFile file(indexPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.read(16).startsWith("SQLite format 3"));
    file.close();

    stopEngine();
    const QString key = QStringLiteral("PRAGMA key='%1';\n").arg(kPassphrase);
    ASSERT_EQ(
        sqlcipherShell(dbPath(), key +
                                     "INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, content, "
                                     "isUndone, isDeleted, sentStatus) VALUES(1, 7001, 3, 1, "
                                     "'shell wrote this 课堂', 0, 0, 1);\n"
                                     "UPDATE ChatMsg SET content='changed outside' WHERE localID=" +
                                     QString::number(a) + ";\n"),
        QString());
    startEngine();
    EXPECT_TRUE(search("persisted").empty());
    EXPECT_EQ(search("outside"), (std::vector<quint64>{a}));
    EXPECT_EQ(search("shell 课堂").size(), 1u);

    stopEngine();
    ASSERT_TRUE(QFile::remove(indexPath()));
    QFile::remove(indexPath() + "-wal");
    QFile::remove(indexPath() + "-shm");
    startEngine();
    EXPECT_EQ(search("outside"), (std::vector<quint64>{a}));
    EXPECT_TRUE(QFileInfo::exists(indexPath()));

    // A file that is not an index at all is replaced.
    stopEngine();
    QFile::remove(indexPath() + "-wal");
    QFile::remove(indexPath() + "-shm");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(8192, 'x'));
    file.close();
    startEngine();
    EXPECT_EQ(search("outside"), (std::vector<quint64>{a}));

    EXPECT_TRUE(KivEngine::rebuildSearchIndex());
    EXPECT_EQ(search("outside"), (std::vector<quint64>{a}));
}

// An index that cannot be made leaves searches exact (they read the store; logged) and fails only
// the rebuild; once it can be made again, the next start builds it with every message written
// meanwhile.
TEST_F(MessageSearch, UnusableIndexLeavesSearchesExact) {
    const quint64 a = add(kClass, "before the trouble");
    stopEngine();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
    ASSERT_TRUE(QDir().mkpath(indexPath()));  // a directory where the file would go
    {
        LogCapture log;
        startEngine();
        const quint64 b = add(kClass, "during the trouble");
        EXPECT_EQ(search("trouble"), (std::vector<quint64>{b, a}));
        EXPECT_FALSE(KivEngine::rebuildSearchIndex());
        EXPECT_TRUE(log.contains(QtWarningMsg, "search index not available, searches read the store"));
        EXPECT_EQ(search("trouble", 1), (std::vector<quint64>{b}));
        EXPECT_EQ(search("trouble", 5, &kClass, b), (std::vector<quint64>{a}));
    }
    stopEngine();
    ASSERT_TRUE(QDir(indexPath()).removeRecursively());
    startEngine();
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    EXPECT_EQ(search("trouble").size(), 2u);
}

// A limit at the top of int's range gives every hit: the batch it asks the index for does not wrap.
TEST_F(MessageSearch, LimitNearIntMax) {
    const quint64 a = add(kClass, "edge alpha");
    const quint64 b = add(kGroup, "edge beta");
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());  // the index is in use
    const int max = std::numeric_limits<int>::max();
    for (int limit : {max, max - 1, max - 15, max - 16}) {
        SCOPED_TRACE(limit);
        EXPECT_TRUE(search("nothing", limit).empty());
        EXPECT_EQ(search("edge", limit), (std::vector<quint64>{b, a}));
        EXPECT_EQ(search("edge alpha", limit), (std::vector<quint64>{a}));
        EXPECT_EQ(search("edge", limit, &kGroup), (std::vector<quint64>{b}));
    }
}

// A query of thousands of CJK characters (a pasted paragraph) is answered exactly: the index is
// asked for a bounded part of its tokens, and each candidate is checked whole.
TEST_F(MessageSearch, QueryOfThousandsOfCjkTokens) {
    std::mt19937 random(7);
    QString paragraph;
    for (int i = 0; i < 5000; ++i)
        paragraph += QChar(static_cast<ushort>(0x4E00 + std::uniform_int_distribution<int>(0, 2000)(random)));
    const quint64 whole = add(kClass, QStringLiteral("引用 ") + paragraph + QStringLiteral(" 完"));
    add(kClass, paragraph.left(2500));                          // only the first half
    add(kClass, paragraph.mid(0, 2000) + paragraph.mid(2001));  // one character left out
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    EXPECT_EQ(search(paragraph), (std::vector<quint64>{whole}));
    EXPECT_EQ(search(paragraph + QStringLiteral(" 完"), 10, &kClass), (std::vector<quint64>{whole}));
    QString absent = paragraph;
    absent[4000] = QChar(0x9FA0);
    EXPECT_TRUE(search(absent).empty());
}

// Another program's hold on the index file: a connection of its own in a write transaction.
class IndexHold {
public:
    IndexHold(const QString& path, const std::string& key) {
        m_db =
            std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READWRITE, 0, nullptr);
        m_db->exec(key);
        m_db->exec("PRAGMA cipher_page_size = 4096;");
        m_db->exec("BEGIN IMMEDIATE;");
    }
    void release() {
        if (m_db) m_db->exec("ROLLBACK;");
        m_db.reset();
    }
    ~IndexHold() { release(); }

private:
    std::shared_ptr<SQLite::Database> m_db;
};

// The rows the index file at path says it holds (SearchState), or -1 when it cannot be read now.
qint64 indexedRows(const QString& path, const std::string& key) {
    try {
        auto index = std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READONLY,
                                                        1000, nullptr);
        index->exec(key);
        index->exec("PRAGMA cipher_page_size = 4096;");
        KivSQLite::KivSqlQuery q(index);
        if (q.exec(QStringLiteral("SELECT count(*) FROM SearchState")) && q.hasRow())
            return q.longLongValue(0);
    } catch (const std::exception&) {
    }
    return -1;
}

bool waitForLine(const LogCapture& log, QtMsgType type, const QString& text, int seconds) {
    for (int i = 0; i < seconds * 50 && !log.contains(type, text); ++i) QThread::msleep(20);
    return log.contains(type, text);
}

// A passing failure of the index (its file held by another program while the start-up walk writes)
// leaves searches exact meanwhile, and the index is tried again, after a pause, until it is in use.
TEST_F(MessageSearch, PassingIndexFailureIsRetried) {
    const quint64 a = add(kClass, "walked here");
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    stopEngine();
    // A row another program wrote: the next start's walk has to write it into the index.
    ASSERT_TRUE(reader().exec(
        "INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, content, isUndone, isDeleted, sentStatus) "
        "VALUES(1, 7001, 3, 1, 'walked outside', 0, 0, 1)"));
    const quint64 b = reader().scalar("SELECT max(localID) FROM ChatMsg").toULongLong();
    struct stat before {};
    ASSERT_EQ(::stat(indexPath().toUtf8().constData(), &before), 0);
    auto hold = std::make_unique<IndexHold>(indexPath(), indexKey());
    KivEngine::setDataBaseBusyTimeout(100);
    LogCapture log;
    startEngine();
    ASSERT_TRUE(waitForLine(log, QtWarningMsg, "search index", 20));  // the walk has met the hold
    EXPECT_EQ(search("walked"), (std::vector<quint64>{b, a}));
    EXPECT_EQ(search("outside"), (std::vector<quint64>{b}));
    hold.reset();
    // Tried again: the same file (never replaced for a passing failure) comes to hold the row.
    bool indexed = false;
    const std::string key = indexKey();
    for (int i = 0; i < 1000 && !indexed; ++i) {
        QThread::msleep(20);
        auto index = std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(),
                                                        SQLite::OPEN_READONLY, 0, nullptr);
        index->exec(key);
        index->exec("PRAGMA cipher_page_size = 4096;");
        KivSQLite::KivSqlQuery q(index);
        indexed = q.exec(QStringLiteral("SELECT count(*) FROM SearchState WHERE localID=%1").arg(b)) &&
                  q.hasRow() && q.longLongValue(0) == 1;
    }
    EXPECT_TRUE(indexed);
    struct stat after {};
    ASSERT_EQ(::stat(indexPath().toUtf8().constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(search("walked"), (std::vector<quint64>{b, a}));
    EXPECT_EQ(search("outside"), (std::vector<quint64>{b}));
    KivEngine::setDataBaseBusyTimeout(5000);
}

// Damaged pages inside the index, or a file that is no index of this engine: every search answers
// exactly at every start, the file is replaced, and rebuildSearchIndex works on it.
TEST_F(MessageSearch, DamagedOrForeignIndexFile) {
    std::mt19937 random(11);
    for (int batch = 0; batch < 40; ++batch) {
        std::vector<std::shared_ptr<ChatMsg>> msgs;
        for (int i = 0; i < 50; ++i)
            msgs.push_back(
                message(i % 3 ? kClass : kGroup, ++m_msgID,
                        SearchOracle::randomText(random) + " " + SearchOracle::randomText(random)));
        ASSERT_TRUE(engine->addChatMsg(msgs));
    }
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    const auto expectExact = [&] {
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        std::mt19937 queries(5);
        for (int q = 0; q < 25; ++q) {
            const QString query = SearchOracle::randomQuery(queries);
            std::vector<std::shared_ptr<ChatMsg>> out;
            ASSERT_TRUE(KivEngine::searchChatMsgs(query, out, 50)) << query.toStdString();
            EXPECT_EQ(localIDs(out), SearchOracle::search(rows, query, 50, nullptr)) << query.toStdString();
        }
    };
    enum Kind { DamagedPages, ForeignTables, OtherLayout };
    for (Kind kind : {DamagedPages, ForeignTables, OtherLayout}) {
        SCOPED_TRACE(kind);
        stopEngine();
        if (kind == DamagedPages) {
            QFile file(indexPath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            const qint64 pages = file.size() / 4096;
            ASSERT_GT(pages, 20);
            for (double depth : {0.3, 0.55, 0.8}) {
                ASSERT_TRUE(file.seek(static_cast<qint64>(pages * depth) * 4096 + 1000));
                file.write(QByteArray(24, '\x5a'));
            }
        } else {
            for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
            SQLite::Database foreign(indexPath().toUtf8().constData(),
                                     SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE, 0, nullptr);
            foreign.exec(indexKey());
            foreign.exec("PRAGMA cipher_page_size = 4096;");
            if (kind == ForeignTables) {
                foreign.exec("CREATE TABLE SearchText(body TEXT, conv TEXT); CREATE TABLE Notes(x);");
            } else {
                foreign.exec(
                    "CREATE TABLE SearchState(localID INTEGER PRIMARY KEY, fingerprint INTEGER);"
                    "PRAGMA user_version=99;");
            }
        }
        startEngine();
        expectExact();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(KivEngine::rebuildSearchIndex());
        expectExact();
        if (HasFatalFailure()) return;
    }
}

// The index is keyed from the store's own key: an index file keyed another way (with the passphrase,
// as older versions did) or made beside another store is never trusted. It is replaced and walked
// anew, every search answering exactly meanwhile and after, and the file a replacement set aside is
// removed, as is one a process killed before removing it left there.
TEST_F(MessageSearch, IndexOpensOnlyWithTheKeyOfItsStore) {
    for (int i = 0; i < 200; ++i) add(i % 2 ? kClass : kGroup, QStringLiteral("keyed homework %1").arg(i));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    const std::string ownKey = indexKey();
    ASSERT_FALSE(ownKey.empty());
    const std::string passphraseKey = QStringLiteral("PRAGMA key='%1';").arg(kPassphrase).toStdString();
    const QString ownIndex = indexPath();
    const QString aside = ownIndex + QStringLiteral(".old");
    const auto removeIndex = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(ownIndex + suffix);
    };
    const auto opensWith = [&](const std::string& key) {
        try {
            SQLite::Database index(ownIndex.toUtf8().constData(), SQLite::OPEN_READONLY, 1000, nullptr);
            index.exec(key);
            index.exec("PRAGMA cipher_page_size = 4096;");
            index.exec("SELECT count(*) FROM SearchState;");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto expectExact = [&] {
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        for (const char* query : {"keyed homework", "homework 17", "keyed", "nothing like it"}) {
            EXPECT_EQ(search(QString::fromLatin1(query), 50),
                      SearchOracle::search(rows, QString::fromLatin1(query), 50, nullptr))
                << query;
        }
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;  // with the engine stopped
        bool replaced;
    };
    const Case cases[] = {
        {"the same index keyed with the passphrase",
         [&] {
             const QString copy = ownIndex + QStringLiteral(".copy");
             {
                 auto index = std::make_shared<SQLite::Database>(ownIndex.toUtf8().constData(),
                                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                                 1000, nullptr);
                 index->exec(ownKey);
                 index->exec("PRAGMA cipher_page_size = 4096;");
                 int format = 0;
                 {
                     KivSQLite::KivSqlQuery version(index);
                     ASSERT_TRUE(version.exec("PRAGMA user_version") && version.hasRow());
                     format = version.intValue(0);
                 }
                 ASSERT_GT(format, 0);
                 // The default is the process's: the attached copy alone gets the index's page size.
                 int pageSize = 1024;
                 {
                     KivSQLite::KivSqlQuery size(index);
                     if (size.exec("PRAGMA cipher_default_page_size") && size.hasRow())
                         pageSize = size.intValue(0);
                 }
                 index->exec("PRAGMA cipher_default_page_size = 4096;");
                 index->exec(QStringLiteral("ATTACH DATABASE '%1' AS old KEY '%2';")
                                 .arg(copy, QString::fromLatin1(kPassphrase))
                                 .toStdString());
                 index->exec(
                     QStringLiteral("PRAGMA cipher_default_page_size = %1;").arg(pageSize).toStdString());
                 index->exec("SELECT sqlcipher_export('old');");
                 index->exec(QStringLiteral("PRAGMA old.user_version=%1;").arg(format).toStdString());
                 index->exec("DETACH DATABASE old;");
             }
             removeIndex();
             ASSERT_TRUE(QFile::rename(copy, ownIndex));
         },
         true},
        {"the index of another store with the same passphrase",
         [&] {
             startEngine(kUid + 1);
             add(kClass, "keyed homework of another store");
             ASSERT_TRUE(KivEngine::rebuildSearchIndex());
             const QString other = indexPath();
             stopEngine();
             removeIndex();
             ASSERT_TRUE(QFile::copy(other, ownIndex));
         },
         true},
        {"a file set aside by a process killed before removing it",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) {
                 QFile file(aside + suffix);
                 ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                 file.write(QByteArray(8192, 'x'));
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopEngine();
        c.prepare();
        if (HasFatalFailure()) return;
        LogCapture log;
        startEngine();
        expectExact();
        ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 60));
        EXPECT_EQ(log.contains(QtWarningMsg, "search index replaced"), c.replaced);
        EXPECT_EQ(log.contains(QtWarningMsg, "does not open with this store's key"), c.replaced);
        expectExact();
        stopEngine();
        EXPECT_TRUE(opensWith(ownKey));
        EXPECT_FALSE(opensWith(passphraseKey));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_FALSE(QFileInfo::exists(aside + suffix)) << suffix;
        startEngine();
    }
}

// clearChatMsg beside a writer: the writer waits for the clear as for any write (none fails, even
// with a busy time-out far shorter than the clear), the index is emptied with the table, and the
// searches right after answer from it exactly.
TEST_F(MessageSearch, ClearBesideAWriter) {
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<std::shared_ptr<ChatMsg>> msgs;
        for (int i = 0; i < 1000; ++i) msgs.push_back(message(kClass, ++m_msgID, "cleared words"));
        ASSERT_TRUE(engine->addChatMsg(msgs));
    }
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    KivEngine::setDataBaseBusyTimeout(20);
    std::atomic<bool> cleared{false};
    std::atomic<int> failures{0};
    std::atomic<quint64> nextID{m_msgID + 1000};
    std::thread writer([&] {
        for (int after = 0; after < 20;) {
            if (!engine->addChatMsg({message(kGroup, ++nextID, "written beside")})) ++failures;
            if (cleared) ++after;
        }
    });
    QThread::msleep(5);
    EXPECT_TRUE(engine->clearChatMsg());
    cleared = true;
    writer.join();
    KivEngine::setDataBaseBusyTimeout(5000);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(search("cleared", -1).empty());
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    EXPECT_GE(rows.size(), 20u);
    EXPECT_EQ(search("written beside", -1), SearchOracle::search(rows, "written beside", -1));
    // The index comes to hold the rows written after the clear, and nothing of what was cleared
    // (the worker makes the new file in the background).
    qint64 entries = -1;
    const std::string key = indexKey();
    for (int i = 0; i < 500 && entries != static_cast<qint64>(rows.size()); ++i) {
        QThread::msleep(20);
        entries = indexedRows(indexPath(), key);
    }
    EXPECT_EQ(entries, static_cast<qint64>(rows.size()));
}

// Two engine processes building the index of one store at once (this one and kivdb): both end with
// a working search, and this one's index comes into use.
TEST_F(MessageSearch, TwoProcessesBuildTheIndexAtOnce) {
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<std::shared_ptr<ChatMsg>> msgs;
        for (int i = 0; i < 1000; ++i)
            msgs.push_back(
                message(i % 2 ? kClass : kGroup, ++m_msgID, i % 7 ? "shared build" : "shared rare"));
        ASSERT_TRUE(engine->addChatMsg(msgs));
    }
    stopEngine();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
    QProcess kivdb;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KIV_DATA_DIR"));
    env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), kPassphrase);
    kivdb.setProcessEnvironment(env);
    kivdb.start(QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb"),
                QStringList{"--data-dir", dataDir(), "--uid", QString::number(m_uid), "--json", "search",
                            "shared rare", "--limit", "100000"});
    kivdb.closeWriteChannel();
    LogCapture log;
    startEngine();
    ASSERT_TRUE(kivdb.waitForFinished(120000));
    EXPECT_EQ(kivdb.exitCode(), 0) << kivdb.readAllStandardError().toStdString();
    const QJsonObject o = QJsonDocument::fromJson(kivdb.readAllStandardOutput()).object();
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    EXPECT_EQ(o.value("messages").toArray().size(),
              static_cast<int>(SearchOracle::search(rows, "shared rare", -1).size()));
    // (A file the other process is still creating is tried again after a pause, never replaced.)
    ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 120));
    EXPECT_EQ(search("shared rare", -1), SearchOracle::search(rows, "shared rare", -1));
    EXPECT_EQ(search("build", 50, &kGroup), SearchOracle::search(rows, "build", 50, &kGroup));
}

// kivdb search: the same hits, newest first, paged by local id, scoped to a conversation.
TEST_F(MessageSearch, KivdbSearch) {
    const quint64 a = add(kClass, "homework 课堂 one");
    const quint64 b = add(kGroup, "HOMEWORK two");
    const quint64 c = add(kClass, "homework three");
    stopEngine();
    const auto kivdb = [&](const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KIV_DATA_DIR"));
        env.insert(QStringLiteral("KIV_DB_PASSPHRASE"), kPassphrase);
        process.setProcessEnvironment(env);
        process.start(
            QStringLiteral(KIV_BINARY_DIR "/tools/kivdb/kivdb"),
            QStringList{"--data-dir", dataDir(), "--uid", QString::number(m_uid), "--json", "search"} + args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        const QJsonObject o = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        std::vector<quint64> ids;
        for (const QJsonValue& m : o.value("messages").toArray())
            ids.push_back(static_cast<quint64>(m.toObject().value("localID").toDouble()));
        return std::make_pair(ids, o.value("nextBefore"));
    };
    auto [all, allNext] = kivdb({"homework"});
    EXPECT_EQ(all, (std::vector<quint64>{c, b, a}));
    EXPECT_TRUE(allNext.isNull());
    auto [first, next] = kivdb({"homework", "--limit", "2"});
    EXPECT_EQ(first, (std::vector<quint64>{c, b}));
    EXPECT_EQ(static_cast<quint64>(next.toDouble()), b);
    EXPECT_EQ(kivdb({"homework", "--limit", "2", "--before", QString::number(b)}).first,
              (std::vector<quint64>{a}));
    EXPECT_EQ(kivdb({"课堂 home", "--conversation", "7001", "--type", "class"}).first,
              (std::vector<quint64>{a}));
    EXPECT_TRUE(kivdb({"homework", "--conversation", "7001", "--type", "group"}).first.empty());
    startEngine();
}

TEST_F(MessageSearch, BeforeInitFails) {
    stopEngine();
    LogCapture log;
    std::vector<std::shared_ptr<ChatMsg>> out{message(kClass, 1, "x")};
    EXPECT_FALSE(KivEngine::searchChatMsgs("word", out, 10));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(KivEngine::rebuildSearchIndex());
    EXPECT_TRUE(log.contains(QtWarningMsg, "not initialised"));
    startEngine();
}

// A start with an index that is current reads only the rows appended since; a change any other
// program made to a row the index holds (the shell here), or an engine that did not end cleanly,
// makes it walk the store. Either way every answer equals the brute-force one.
TEST_F(MessageSearch, StartWithACurrentIndexReadsOnlyWhatChanged) {
    const QString key = QStringLiteral("PRAGMA key='%1';\n").arg(kPassphrase);
    const QString shellRow = QStringLiteral(
        "INSERT INTO ChatMsg(%1msgID, clusterID, clusterType, type, content, isUndone, isDeleted, "
        "sentStatus) "
        "VALUES(%2%3, 7001, 3, 1, 'shell homework %3', 0, 0, 1);\n");
    const auto shell = [&](const QString& sql) { return sqlcipherShell(dbPath(), key + sql); };
    const auto oldest = [&] { return reader().scalar("SELECT min(localID) FROM ChatMsg").toString(); };
    std::vector<std::shared_ptr<ChatMsg>> first;
    for (int i = 0; i < 300; ++i)
        first.push_back(
            message(i % 2 ? kClass : kGroup, ++m_msgID, QStringLiteral("homework friday %1").arg(i)));
    ASSERT_TRUE(engine->addChatMsg(first));
    struct Case {
        const char* name;
        std::function<void()> between;  // with the engine stopped
        std::function<void()> running;  // in the run before, beside the engine
        bool walked;
        int rowsRead;  // appended since the last run, when not walked
    };
    const Case cases[] = {
        {"nothing changed", [] {}, [] {}, false, 0},
        {"the engine's own writes", [] {},
         [&] {
             add(kClass, "homework own");
             std::shared_ptr<ChatMsg> msg;
             ASSERT_TRUE(engine->queryLastChatMsg(kGroup, msg) && msg);
             msg->setContent("homework changed by the engine");
             ASSERT_TRUE(engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{msg}));
             msg->setIsUndone(true);
             ASSERT_TRUE(engine->undoChatMsg(msg));
             ASSERT_TRUE(engine->deleteChatMsg(msg, true));
         },
         false, 0},
        {"the shell appended rows",
         [&] { EXPECT_EQ(shell(shellRow.arg("", "", "1") + shellRow.arg("", "", "2")), QString()); }, [] {},
         false, 2},
        {"the shell appended a row beside the engine", [] {},
         [&] { EXPECT_EQ(shell(shellRow.arg("", "", "3")), QString()); }, false, 0},
        {"the shell deleted rows",
         [&] { EXPECT_EQ(shell("DELETE FROM ChatMsg WHERE localID%7=0;\n"), QString()); }, [] {}, false, 0},
        {"the shell changed a row's text",
         [&] {
             EXPECT_EQ(
                 shell("UPDATE ChatMsg SET content='homework monday' WHERE localID=" + oldest() + ";\n"),
                 QString());
         },
         [] {}, true, 0},
        {"the shell hid a row",
         [&] {
             EXPECT_EQ(shell("UPDATE ChatMsg SET isDeleted=1 WHERE localID=" + oldest() + ";\n"), QString());
         },
         [] {}, true, 0},
        {"the shell changed a row beside the engine", [] {},
         [&] {
             EXPECT_EQ(
                 shell("UPDATE ChatMsg SET content='homework tuesday' WHERE localID=" + oldest() + ";\n"),
                 QString());
         },
         true, 0},
        {"the shell put a row under a local id given before",
         [&] { EXPECT_EQ(shell(shellRow.arg("localID, ", "7, ", "4")), QString()); }, [] {}, true, 0},
        {"the shell dropped the count's triggers and changed a row",
         [&] {
             EXPECT_EQ(shell("DROP TRIGGER chatmsgchanges_update;\nUPDATE ChatMsg SET content='homework "
                             "sunday' WHERE localID=" +
                             oldest() + ";\n"),
                       QString());
         },
         [] {}, true, 0},
        {"an engine that did not end cleanly",
         [&] {
             auto index = std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(),
                                                             SQLite::OPEN_READWRITE, 5000, nullptr);
             index->exec(indexKey());
             index->exec("PRAGMA cipher_page_size = 4096;");
             KivSQLite::KivSqlQuery q(index);
             EXPECT_TRUE(q.exec("UPDATE SearchMeta SET users=1"));
         },
         [] {}, true, 0},
    };
    LogCapture log;
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.running();
        stopEngine();
        c.between();
        log.clear();
        startEngine();
        ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 30));
        EXPECT_EQ(log.contains(QtInfoMsg, "search index walked over the store"), c.walked);
        if (!c.walked) {
            EXPECT_TRUE(
                log.contains(QtInfoMsg, QStringLiteral("rows read since its last use: %1").arg(c.rowsRead)));
        }
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        for (const QString& query :
             {QStringLiteral("homework"), QStringLiteral("shell"), QStringLiteral("monday"),
              QStringLiteral("tuesday"), QStringLiteral("sunday")}) {
            EXPECT_EQ(search(query, -1), SearchOracle::search(rows, query, -1, nullptr))
                << query.toStdString();
            EXPECT_EQ(search(query, -1, &kClass), SearchOracle::search(rows, query, -1, &kClass))
                << query.toStdString();
        }
    }
}

// Changed rows leave their old tokens behind (the table keeps no texts to remove them by): once such
// stale entries are past 50,000 and more than the live ones, the worker makes the index anew from
// the store, and the answers stay exact throughout.
TEST_F(MessageSearch, StaleEntriesPastTheLiveOnesAreCompacted) {
    constexpr int kRows = 26000;  // two changes of each: 52,000 stale entries beside 26,000 live
    stopEngine();
    ASSERT_TRUE(reader().exec(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1)\n"
                       "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, "
                       "content, isUndone, "
                       "isDeleted, sentStatus)\n"
                       "SELECT 30000+i, 7001, 3, 9, 1, 1700000000+i, 0, 'compact first '||i, 0, 0, 1\n"
                       "FROM n")
            .arg(kRows)));
    LogCapture log;
    startEngine();
    ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 60));
    const auto stale = [&] {
        auto index = std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(),
                                                        SQLite::OPEN_READONLY, 5000, nullptr);
        index->exec(indexKey());
        index->exec("PRAGMA cipher_page_size = 4096;");
        KivSQLite::KivSqlQuery q(index);
        return q.exec("SELECT stale FROM SearchMeta") && q.hasRow() ? q.longLongValue(0) : -1;
    };
    EXPECT_EQ(stale(), 0);
    const int replaced = log.count(QtWarningMsg, "search index replaced");
    const int inUse = log.count(QtInfoMsg, "search index in use");
    const auto exact = [&](const QString& query) {
        EXPECT_EQ(search(query, -1),
                  SearchOracle::search(SearchOracle::readRows(reader()), query, -1, nullptr))
            << query.toStdString();
    };
    for (const char* word : {"second", "third"}) {
        std::vector<std::shared_ptr<ChatMsg>> changed;
        for (int id = 1; id <= kRows; ++id) {
            auto msg = message(kClass, 30000 + id, QStringLiteral("compact %1 %2").arg(word).arg(id));
            msg->setLocalID(id);
            changed.push_back(msg);
        }
        ASSERT_TRUE(engine->updateChatMsgContent(changed));
        exact(QStringLiteral("compact"));
        exact(QString::fromLatin1(word));
        // The first change of every row in the index before the second (a row changed twice before
        // the worker reads it leaves one stale entry, not two).
        for (int i = 0; i < 1000 && word == std::string("second") && stale() < kRows; ++i)
            QThread::msleep(10);
    }
    // Made anew: replaced, walked, in use again, and no stale entry left.
    for (int i = 0; i < 3000 && log.count(QtInfoMsg, "search index in use") < inUse + 1; ++i)
        QThread::msleep(20);
    EXPECT_EQ(log.count(QtWarningMsg, "search index replaced"), replaced + 1);
    ASSERT_EQ(log.count(QtInfoMsg, "search index in use"), inUse + 1);
    EXPECT_EQ(stale(), 0);
    // The replaced file (the user's words) is not kept aside until the next start.
    EXPECT_FALSE(QFileInfo::exists(indexPath() + QStringLiteral(".old")));
    for (const char* query : {"compact", "first", "second", "third", "compact third 25999"})
        exact(QString::fromLatin1(query));
}

// A walk large enough to be merged gives the pages the merge freed back to the file system: the
// index file is in incremental vacuum mode, and the give-back runs to the end.
TEST_F(MessageSearch, MergedIndexGivesItsFreePagesBack) {
    constexpr int kRows = 21000;  // past the changes of one walk after which the index is merged
    stopEngine();
    ASSERT_TRUE(reader().exec(
        QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1)\n"
            "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, "
            "content, isUndone, isDeleted, sentStatus)\n"
            "SELECT 30000+i, 7001, 3, 9, 1, 1700000000+i, 0, 'merge '||(i%97)||' word '||i, 0, 0, 1\n"
            "FROM n")
            .arg(kRows)));
    LogCapture log;
    startEngine();
    ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 60));
    stopEngine();
    auto index = std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(), SQLite::OPEN_READONLY,
                                                    5000, nullptr);
    index->exec(indexKey());
    index->exec("PRAGMA cipher_page_size = 4096;");
    const auto pragma = [&](const char* name) {
        KivSQLite::KivSqlQuery q(index);
        return q.exec(QStringLiteral("PRAGMA %1").arg(QString::fromLatin1(name))) && q.hasRow()
                   ? q.longLongValue(0)
                   : -1;
    };
    EXPECT_EQ(pragma("auto_vacuum"), 2);  // incremental
    EXPECT_GT(pragma("page_count"), 100);
    EXPECT_EQ(pragma("freelist_count"), 0);
}

// A walk over the whole store leaves the merges of the token lists to SQLite's own rule while it
// runs and sets the incremental merges (automerge=8, FTS4's setting in SearchText_stat) back as it
// ends; an index left by a walk that did not end (still counting the engine that walked it) is
// walked again at the next start, which sets them back too.
TEST_F(MessageSearch, WholeStoreWalkSetsTheIncrementalMergesBack) {
    stopEngine();
    ASSERT_TRUE(reader().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)\n"
        "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, content, "
        "isUndone, isDeleted, sentStatus)\n"
        "SELECT 30000+i, 7001, 3, 9, 1, 1700000000+i, 0, 'merges '||(i%31)||' row '||i, 0, 0, 1\n"
        "FROM n"));
    const auto openIndex = [&](int flags) {
        auto index =
            std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(), flags, 5000, nullptr);
        index->exec(indexKey());
        index->exec("PRAGMA cipher_page_size = 4096;");
        return index;
    };
    const auto automerge = [&] {
        KivSQLite::KivSqlQuery q(openIndex(SQLite::OPEN_READONLY));
        return q.exec("SELECT value FROM SearchText_stat WHERE id=2") && q.hasRow() ? q.longLongValue(0) : -1;
    };
    const auto walk = [&] {
        LogCapture log;
        startEngine();
        EXPECT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 60));
        EXPECT_EQ(log.count(QtInfoMsg, "search index walked over the store"), 1);
        stopEngine();
    };
    walk();
    EXPECT_EQ(automerge(), 8);
    {
        // As a walk that was stopped before its end leaves the file.
        KivSQLite::KivSqlQuery q(openIndex(SQLite::OPEN_READWRITE));
        ASSERT_TRUE(q.exec("INSERT INTO SearchText(SearchText) VALUES('automerge=0')"));
        ASSERT_TRUE(q.exec("UPDATE SearchMeta SET users=1"));
    }
    ASSERT_EQ(automerge(), 0);
    walk();
    EXPECT_EQ(automerge(), 8);
    startEngine();
    for (const char* query : {"merges 7", "row 2999", "merges"})
        EXPECT_EQ(
            search(QString::fromLatin1(query), -1),
            SearchOracle::search(SearchOracle::readRows(reader()), QString::fromLatin1(query), -1, nullptr))
            << query;
}

// A build from nothing of a large store (written without the index's log) that release stops goes
// on where it was at the next start of the same boot: the file is taken up, not replaced, the walk
// writes only the entries still missing, and in the end every answer is the brute-force one and the
// file is whole, in the log's mode and of the usual layout.
TEST_F(MessageSearch, BuildFromNothingStoppedByReleaseGoesOnAtTheNextStart) {
    constexpr int kRows = 30000;
    stopEngine();
    ASSERT_TRUE(reader().exec(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1)\n"
                       "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, "
                       "content, isUndone, isDeleted, sentStatus)\n"
                       "SELECT 30000+i, 7001, 3, 9, 1, 1700000000+i, 0, 'resumed '||(i%23)||' build '||i, 0, "
                       "0, 1\n"
                       "FROM n")
            .arg(kRows)));
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
    const auto open = [&] {
        auto index = std::make_shared<SQLite::Database>(indexPath().toUtf8().constData(),
                                                        SQLite::OPEN_READONLY, 5000, nullptr);
        index->exec(indexKey());
        index->exec("PRAGMA cipher_page_size = 4096;");
        return index;
    };
    const auto pragma = [&](const char* sql) {
        KivSQLite::KivSqlQuery q(open());
        return q.exec(QString::fromLatin1(sql)) && q.hasRow() ? q.value(0).toString() : QStringLiteral("?");
    };
    {
        // Stopped once the file grows without a log beside it: entries written, the build not done.
        LogCapture log;
        startEngine();
        qint64 first = -1;
        bool building = false;
        for (int i = 0; i < 20000 && !building && !log.contains(QtInfoMsg, "search index in use"); ++i) {
            const qint64 size = QFileInfo(indexPath()).size();
            if (QFileInfo::exists(indexPath() + "-wal") || size < 256 * 1024)
                first = -1;
            else if (first < 0)
                first = size;
            building = first >= 0 && size > first;
            if (!building) QThread::usleep(500);
        }
        stopEngine();
        ASSERT_TRUE(building) << "the build never left the log";
        ASSERT_FALSE(log.contains(QtInfoMsg, "search index in use"));
    }
    EXPECT_EQ(pragma("PRAGMA journal_mode"), QStringLiteral("delete"));
    EXPECT_LT(pragma("PRAGMA user_version").toInt(), 0);
    LogCapture log;
    startEngine();
    ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 60));
    EXPECT_TRUE(
        log.contains(QtInfoMsg, "search index: the build from nothing that a release stopped is taken up"));
    EXPECT_FALSE(log.contains(QtWarningMsg, "search index replaced"));
    // Only what the first run had not written.
    int changed = -1;
    for (const LogEntry& e : log.entries())
        if (e.message.contains("search index walked over the store"))
            changed = e.message.section(QLatin1Char(' '), -1).toInt();
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, kRows);
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    for (const char* query : {"resumed 7 build", "build 29999", "build 1", "resumed"})
        EXPECT_EQ(search(QString::fromLatin1(query), -1),
                  SearchOracle::search(rows, QString::fromLatin1(query), -1, nullptr))
            << query;
    EXPECT_EQ(pragma("PRAGMA quick_check"), QStringLiteral("ok"));
    EXPECT_EQ(pragma("PRAGMA journal_mode"), QStringLiteral("wal"));
    EXPECT_GT(pragma("PRAGMA user_version").toInt(), 0);
}

// release() returns at once at any moment of the index's background work (a build from nothing,
// the start-up walk, a rebuild, the checkpoint and catch-up after a large batch), on a store of
// 200,000 messages, and the next start takes the work up: in the end every answer is the brute-force
// one, from the index. The bound asserted is five times the goal of 100 ms (a loaded two-core
// machine, a walk's chunk that is not interrupted at once), and four times that under a sanitizer;
// KIV_RELEASE_ROUNDS gives the rounds of each kind (scripts/soak runs more).
TEST_F(MessageSearch, ReleaseReturnsAtOnceAtAnyMomentOfTheBackgroundWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr qint64 kBoundMs = 4 * 500;
#else
    constexpr qint64 kBoundMs = 500;
#endif
    const int rounds = std::max(1, qEnvironmentVariableIntValue("KIV_RELEASE_ROUNDS"));
    constexpr int kMessages = 200000;
    stopEngine();
    // Raw rows in one statement (a second or two): every 1,000th holds "rare".
    ASSERT_TRUE(reader().exec(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1)\n"
                       "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, "
                       "content, isUndone, "
                       "isDeleted, sentStatus)\n"
                       "SELECT 30000+i, CASE i%2 WHEN 0 THEN 7001 ELSE 7002 END, CASE i%2 WHEN 0 THEN 3 ELSE "
                       "2 END, 9, 1, "
                       "1700000000+i, 0, 'lesson '||(i%13)||' homework '||(i%997)||CASE WHEN i%1000=0 THEN ' "
                       "rare' ELSE '' "
                       "END, 0, 0, 1\n"
                       "FROM n")
            .arg(kMessages)));
    std::mt19937 random(std::random_device{}());
    const auto pause = [&](int maxMs) {
        QThread::msleep(static_cast<unsigned long>(std::uniform_int_distribution<int>(0, maxMs)(random)));
    };
    const auto release = [&](const char* during) {
        QElapsedTimer clock;
        clock.start();
        stopEngine();
        const qint64 ms = clock.elapsed();
        std::printf("[ figures  ] release during %s: %lld ms\n", during, static_cast<long long>(ms));
        EXPECT_LE(ms, kBoundMs) << during;
    };
    for (int round = 0; round < rounds; ++round) {
        // A build from nothing.
        QFile::remove(indexPath());
        startEngine();
        pause(250);
        release("a build from nothing");
        // The start-up walk: a change of another program makes the next start read every row.
        ASSERT_TRUE(reader().exec("UPDATE ChatMsg SET content='lesson 1 homework changed' WHERE localID=5"));
        startEngine();
        pause(250);
        release("the start-up walk");
        // A rebuild, asked for on another thread.
        startEngine();
        std::thread rebuilding([] { KivEngine::rebuildSearchIndex(); });
        pause(250);
        release("a rebuild");
        rebuilding.join();
        // A large batch: its log is past the checkpointer's bound, and the worker has 20,000
        // reports to catch up with.
        startEngine();
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int i = 0; i < 20000; ++i)
            batch.push_back(
                message(i % 2 ? kClass : kGroup, ++m_msgID, QStringLiteral("homework batch %1").arg(i)));
        ASSERT_TRUE(engine->addChatMsg(batch));
        pause(40);
        release("the checkpoint and catch-up after a batch");
    }
    // The next start takes the work up. The short form asks the answers at once (from the store
    // where the index is not complete yet) and finds the index file sound; the long form waits until
    // the index is complete, so that the answers come from it.
    LogCapture log;
    startEngine();
    if (qEnvironmentVariableIsSet("KIV_RELEASE_ROUNDS")) {
        ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 600));
    }
    expectIndexSound();
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    for (const QString& query : {QStringLiteral("rare"), QStringLiteral("homework changed"),
                                 QStringLiteral("lesson 7 homework 500"), QStringLiteral("batch 1999")}) {
        std::vector<std::shared_ptr<ChatMsg>> out;
        ASSERT_TRUE(KivEngine::searchChatMsgs(query, out, 50, nullptr, 0));
        EXPECT_EQ(localIDs(out), SearchOracle::search(rows, query, 50, nullptr)) << query.toStdString();
    }
}

// The long form (scripts/soak; KIV_RELEASE_LARGE gives the messages, skipped without it): release at
// random moments of a build from nothing of a large index (a million messages give FTS4 merges of
// hundreds of megabytes in one commit, a final merge of the whole index and the return of its freed
// pages), each bounded as above; then the next start completes the index, and its answers are the
// brute-force ones.
TEST_F(MessageSearch, ReleaseReturnsAtOnceDuringABuildOfALargeIndex) {
    const int messages = qEnvironmentVariableIntValue("KIV_RELEASE_LARGE");
    if (messages <= 0) GTEST_SKIP() << "the long form: KIV_RELEASE_LARGE=<messages>";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr qint64 kBoundMs = 4 * 500;
#else
    constexpr qint64 kBoundMs = 500;
#endif
    const int rounds = std::max(1, qEnvironmentVariableIntValue("KIV_RELEASE_ROUNDS"));
    stopEngine();
    // Words of random letters: many distinct prefixes, so that the lists are large.
    ASSERT_TRUE(reader().exec(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1)\n"
                       "INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, type, time, isAtMe, "
                       "content, isUndone, isDeleted, sentStatus)\n"
                       "SELECT 30000+i, 7001+i%50, 3, 9, 1, 1700000000+i, 0, lower(hex(randomblob(6)))||' '||"
                       "lower(hex(randomblob(5)))||' lesson '||(i%997)||CASE WHEN i%10000=0 THEN ' rare' "
                       "ELSE '' END, 0, 0, 1\n"
                       "FROM n")
            .arg(messages)));
    // The length of one whole build, so that the moments fall anywhere in it.
    QFile::remove(indexPath());
    QElapsedTimer built;
    built.start();
    {
        LogCapture log;
        startEngine();
        ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 1200));
    }
    const int buildMs = static_cast<int>(built.elapsed());
    std::printf("[ figures  ] build of %d messages: %d ms\n", messages, buildMs);
    stopEngine();
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < rounds; ++round) {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
        startEngine();
        const int atMs = std::uniform_int_distribution<int>(0, buildMs)(random);
        QThread::msleep(static_cast<unsigned long>(atMs));
        QElapsedTimer clock;
        clock.start();
        stopEngine();
        const qint64 ms = clock.elapsed();
        std::printf("[ figures  ] release %d ms into the build: %lld ms\n", atMs, static_cast<long long>(ms));
        EXPECT_LE(ms, kBoundMs) << atMs << " ms into the build";
    }
    LogCapture log;
    startEngine();
    ASSERT_TRUE(waitForLine(log, QtInfoMsg, "search index in use", 1200));
    const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
    for (const char* query : {"rare", "lesson 996", "lesson 7 rare"}) {
        std::vector<std::shared_ptr<ChatMsg>> out;
        ASSERT_TRUE(KivEngine::searchChatMsgs(QString::fromLatin1(query), out, 50, nullptr, 0));
        EXPECT_EQ(localIDs(out), SearchOracle::search(rows, QString::fromLatin1(query), 50, nullptr))
            << query;
    }
}

// A large transaction on the index leaves its log far past its bound until it is copied and cut back
// (one merge of FTS4's lists writes hundreds of megabytes in one commit, and one that a stop
// interrupts leaves what it wrote): release closes the index without copying, syncing or deleting
// such a log, which would take about a millisecond a megabyte, and the next start takes it up and finds
// the index sound and exact. Each kind: a transaction committed and not yet copied, one committed and
// copied, and one rolled back after it wrote (each about 12 MB, three times the bound).
TEST_F(MessageSearch, ReleaseLeavesALargeIndexLogToTheNextStart) {
    for (int i = 0; i < 50; ++i) add(i % 2 ? kClass : kGroup, QStringLiteral("ballast %1 lesson").arg(i));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    const QString log = indexPath() + QStringLiteral("-wal");
    // The second kind is copied into the file too: the engine's next write starts the log over, and
    // the cut SQLite makes then would take as long as the deletion.
    for (const char* end : {"COMMIT", "COMMIT; PRAGMA wal_checkpoint(PASSIVE)", "ROLLBACK"}) {
        SCOPED_TRACE(end);
        {
            // Another connection writes it (its close leaves the log: the engine still has the file
            // open) and copies nothing itself.
            SQLite::Database other(indexPath().toUtf8().constData(), SQLite::OPEN_READWRITE, 5000, nullptr);
            other.exec(indexKey());
            other.exec("PRAGMA cipher_page_size = 4096;");
            other.exec("PRAGMA wal_autocheckpoint = 0;");
            other.exec("PRAGMA cache_size = 50;");
            other.exec(
                "BEGIN IMMEDIATE; CREATE TABLE Ballast(b BLOB);\n"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)\n"
                "INSERT INTO Ballast SELECT randomblob(4000) FROM n; DROP TABLE Ballast;");
            other.exec(end);
        }
        ASSERT_GT(QFileInfo(log).size(), 2 * 4 * 1024 * 1024);  // the bound: 4 MiB
        // Told by its size and time of change (a stat): opening the file beside the engine's
        // connection and closing it would drop the process's locks on it.
        const auto stateOf = [](const QString& path) {
            const QFileInfo info(path);
            return std::make_pair(info.size(), info.lastModified().toMSecsSinceEpoch());
        };
        const auto fileBefore = stateOf(indexPath());
        const qint64 logBefore = QFileInfo(log).size();
        QElapsedTimer clock;
        clock.start();
        stopEngine();
        std::printf("[ figures  ] release beside a 12 MB index log (%s): %lld ms\n", end,
                    static_cast<long long>(clock.elapsed()));
        EXPECT_TRUE(QFileInfo::exists(log)) << "the log was copied and deleted inside release";
        // The release's own small writes go to the log's end; nothing of the log is copied into
        // the file (the committed transaction is still only in the log), nor is the log cut.
        EXPECT_GE(QFileInfo(log).size(), logBefore) << "the log was cut inside release";
        if (std::strcmp(end, "COMMIT") == 0) {
            EXPECT_EQ(stateOf(indexPath()), fileBefore) << "the log was copied into the file inside release";
        }
        LogCapture lines;
        startEngine();
        ASSERT_TRUE(waitForLine(lines, QtInfoMsg, "search index in use", 60));
        expectIndexSound();
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        for (const char* query : {"ballast", "lesson 7", "ballast 49"})
            EXPECT_EQ(search(QString::fromLatin1(query), -1),
                      SearchOracle::search(rows, QString::fromLatin1(query), -1, nullptr))
                << query;
        add(kClass, QStringLiteral("ballast after %1").arg(QString::fromLatin1(end)));
    }
}

// Random histories: every answer equals the brute-force one, through adds, updates, deletes, undos,
// moves, replaced rows, a cleared history, a deleted index file and rows written by the shell.
TEST_F(MessageSearch, EquivalentToBruteForce) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const ClusterID conversations[] = {kClass, kGroup, kSingle};
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::vector<std::shared_ptr<ChatMsg>> unsent;
    const QString key = QStringLiteral("PRAGMA key='%1';\n").arg(kPassphrase);

    for (int round = 0; round < 24; ++round) {
        // A batch of writes.
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        const auto someRow = [&]() -> std::shared_ptr<ChatMsg> {
            if (rows.empty()) return nullptr;
            std::shared_ptr<ChatMsg> msg;
            const SearchOracle::Row& row = rows[pick(static_cast<int>(rows.size()))];
            EXPECT_TRUE(engine->queryChatMsgByLocalID(row.conversation, row.localID, msg));
            return msg;
        };
        for (int w = 0; w < 12; ++w) {
            const int op = pick(12);
            if (op < 4) {
                std::vector<std::shared_ptr<ChatMsg>> batch;
                for (int i = pick(8); i >= 0; --i)
                    batch.push_back(
                        message(conversations[pick(3)], ++m_msgID, SearchOracle::randomText(random)));
                ASSERT_TRUE(engine->addChatMsg(batch));
            } else if (op == 4) {
                auto msg =
                    message(conversations[pick(3)], 0, SearchOracle::randomText(random), ChatMsg::Loading);
                ASSERT_TRUE(engine->addChatMsg({msg}));
                unsent.push_back(msg);
            } else if (op == 5 && !unsent.empty()) {
                auto msg = unsent.back();
                unsent.pop_back();
                msg->setSentStatus(ChatMsg::Success);
                msg->setMsgID(++m_msgID);
                ASSERT_TRUE(engine->onChatMsgSentSuccess(msg));
            } else if (auto msg = someRow()) {
                switch (op) {
                    case 6:
                        msg->setContent(SearchOracle::randomText(random));
                        ASSERT_TRUE(engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{msg}));
                        break;
                    case 7:
                        msg->setIsUndone(pick(2) == 0);
                        msg->setType(pick(2) == 0 ? KivEngine::ChatMsgType_Undo
                                                  : KivEngine::ChatMsgType_Text);
                        ASSERT_TRUE(engine->undoChatMsg(msg));
                        break;
                    case 8:
                        ASSERT_TRUE(engine->deleteChatMsg(msg, pick(2) == 0));
                        break;
                    case 9:
                        msg->setType(pick(2) == 0 ? KivEngine::ChatMsgType_Hide
                                                  : KivEngine::ChatMsgType_Text);
                        ASSERT_TRUE(engine->shieldingChatMsg(msg));
                        break;
                    case 10: {
                        auto replacement =
                            message(msg->clusterID(), msg->msgID(), SearchOracle::randomText(random));
                        ASSERT_TRUE(engine->addChatMsg({replacement}));
                        break;
                    }
                    default:
                        msg->setContent(SearchOracle::randomText(random));
                        ASSERT_TRUE(engine->updateChatMsgTranslatedAndExtra(msg));
                        break;
                }
            }
        }
        if (round == 8) {
            ASSERT_TRUE(engine->clearChatMsg());
        }
        if (round % 6 == 5) {
            // Between two runs of the engine: rows another program wrote, or no index file at all.
            stopEngine();
            if (round % 12 == 5) {
                ASSERT_EQ(
                    sqlcipherShell(
                        dbPath(),
                        key +
                            "INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, content, isUndone, "
                            "isDeleted, sentStatus) VALUES(" +
                            QString::number(++m_msgID) +
                            ", 7001, 3, 1, 'shell Alpine 你好世界', 0, 0, 1);\n"
                            "UPDATE ChatMsg SET content='shell homework' WHERE localID IN (SELECT localID "
                            "FROM ChatMsg ORDER BY random() LIMIT 3);\n"
                            "DELETE FROM ChatMsg WHERE localID IN (SELECT localID FROM ChatMsg ORDER BY "
                            "random() LIMIT 2);\n"),
                    QString());
            } else {
                ASSERT_TRUE(QFile::remove(indexPath()));
            }
            startEngine();
        }
        if (round == 14) {
            ASSERT_TRUE(KivEngine::rebuildSearchIndex());
        }
        for (int q = 0; q < 4; ++q) {
            expectEquivalent(SearchOracle::randomQuery(random), random);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
