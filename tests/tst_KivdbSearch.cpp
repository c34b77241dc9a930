// kivdb search: a reading command like the others. Whatever state the search index is in (current,
// missing, behind the store, of another layout), its answer equals the brute-force search over the
// store, it says how much the index covered, and not one byte of the history folder changes; a
// wrong passphrase creates nothing. The text shows the part of a message around its first match.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "EngineFixture.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivdbFixture.h"
#include "KivdbRun.h"
#include "SearchOracle.h"
#include "SqlcipherShell.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

const ClusterID kClass(9001, KivEngine::ClusterType_Class);
const ClusterID kGroup(9002, KivEngine::ClusterType_Group);

using KivdbSuite::folderState;

class KivdbSearch : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (!kivdbBuilt()) GTEST_SKIP() << "kivdb is not built";
    }

    QString history() const { return dataDir() + "/history"; }
    QString indexPath() const { return QStringLiteral("%1/CH%2S_3.0_search.db").arg(history()).arg(m_uid); }

    KivdbRun kivdb(const QStringList& args, const QString& passphrase = QString::fromLatin1(kPassphrase)) {
        return runKivdb(QStringList{"--data-dir", dataDir(), "--uid", QString::number(m_uid)} + args,
                        passphrase);
    }

    // The history of the test: 300 messages of random texts in two conversations, three senders.
    void write() {
        std::mt19937 random(3);
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int i = 0; i < 300; ++i) {
            auto msg = std::make_shared<ChatMsg>();
            msg->setClusterID(i % 3 ? kClass : kGroup);
            msg->setMsgID(40000 + static_cast<quint64>(i));
            msg->setSentStatus(ChatMsg::Success);
            msg->setType(KivEngine::ChatMsgType_Text);
            msg->setContent(SearchOracle::randomText(random));
            msg->setTalkerUID(600 + static_cast<quint64>(i % 3));
            msg->setTime(1700000000 + i);
            batch.push_back(msg);
        }
        ASSERT_TRUE(engine->addChatMsg(batch));
        ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    }

    // kivdb search --json of a few queries agrees with the brute-force search,
    // says how much the index covered, and leaves the folder as it was.
    void expectExact(qint64 covered, int queries = 3) {
        const std::vector<SearchOracle::Row> rows = SearchOracle::readRows(reader());
        const QMap<QString, QString> before = folderState(history());
        // A prefix, a CJK run beside a word, and a common word (the rows the shell writes hold them).
        const QStringList texts = {QStringLiteral("世界 alp"), QStringLiteral("alp"), QStringLiteral("home")};
        for (const QString& query : texts.mid(0, queries)) {
            SCOPED_TRACE(query.toStdString());
            const KivdbRun run = kivdb({"--json", "search", "--limit", "7", "--count", "--", query});
            if (run.code == 64 && run.err.contains("no searchable term")) {
                EXPECT_TRUE(SearchOracle::search(rows, query, -1).empty());
                continue;
            }
            ASSERT_EQ(run.code, 0) << run.all().toStdString();
            const QJsonObject o = run.json();
            std::vector<quint64> ids;
            for (const QJsonValue& m : o.value("messages").toArray())
                ids.push_back(static_cast<quint64>(m.toObject().value("localID").toDouble()));
            EXPECT_EQ(ids, SearchOracle::search(rows, query, 7));
            EXPECT_EQ(o.value("total").toInt(),
                      static_cast<int>(SearchOracle::search(rows, query, -1).size()));
            EXPECT_EQ(o.value("messagesInStore").toInt(), static_cast<int>(rows.size()));
            EXPECT_EQ(o.value("indexCovers").toInt(), covered)
                << o.value("searchedBy").toString().toStdString();
            for (const QJsonValue& hit : o.value("hits").toArray()) {
                std::vector<std::pair<int, int>> ranges;
                for (const QJsonValue& h : hit.toObject().value("highlights").toArray())
                    ranges.emplace_back(h.toObject().value("start").toInt(),
                                        h.toObject().value("length").toInt());
                const QString content =
                    hit.toObject().value("message").toObject().value("content").toString();
                EXPECT_EQ(SearchOracle::highlightProblem(query, content, ranges), QString());
            }
        }
        EXPECT_EQ(folderState(history()), before);
    }
};

// The index as the engine left it, gone, behind rows another program wrote, of another layout:
// exact every time, and the folder untouched.
TEST_F(KivdbSearch, ExactWhateverTheIndexHolds) {
    write();
    stopEngine();
    const qint64 all = reader().rowCount("ChatMsg");
    {
        SCOPED_TRACE("current");
        expectExact(all);
    }
    {
        SCOPED_TRACE("behind the store");
        const QString key = QStringLiteral("PRAGMA key='%1';\n").arg(QString::fromLatin1(kPassphrase));
        ASSERT_EQ(sqlcipherShell(dbPath(),
                                 key + "INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, content, "
                                       "isUndone, isDeleted, sentStatus) VALUES(1, 9001, 3, 1, "
                                       "'alpine homework 你好世界', 0, 0, 1);\n"
                                       "UPDATE ChatMsg SET content='homework alp' WHERE localID IN "
                                       "(SELECT localID FROM ChatMsg ORDER BY localID LIMIT 2);\n"),
                  QString());
        expectExact(all - 2);
    }
    {
        SCOPED_TRACE("of another layout");
        SQLite::Database index(indexPath().toUtf8().constData(), SQLite::OPEN_READWRITE, 0, nullptr);
        index.exec(indexKey());
        index.exec("PRAGMA cipher_page_size = 4096;");
        index.exec("PRAGMA user_version=99;");
    }
    expectExact(0, 1);
    {
        SCOPED_TRACE("no index");
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
        expectExact(0, 1);
        EXPECT_FALSE(QFileInfo::exists(indexPath()));
    }
    startEngine();
}

// A wrong passphrase: exit 2, and no file appears (the engine's start made an empty index here).
TEST_F(KivdbSearch, WrongPassphraseCreatesNothing) {
    write();
    stopEngine();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
    const QMap<QString, QString> before = folderState(history());
    const KivdbRun run = kivdb({"search", "homework"}, QStringLiteral("not the passphrase"));
    EXPECT_EQ(run.code, 2) << run.all().toStdString();
    EXPECT_EQ(folderState(history()), before);
    startEngine();
}

// The text shown is the part around the first match, marked only on a terminal; filters, counts,
// texts without a term, a text after "--", and info's line on the index.
TEST_F(KivdbSearch, TextAroundTheMatchFiltersAndInfo) {
    auto msg = std::make_shared<ChatMsg>();
    msg->setClusterID(kClass);
    msg->setMsgID(50001);
    msg->setSentStatus(ChatMsg::Success);
    msg->setType(KivEngine::ChatMsgType_Text);
    msg->setTalkerUID(700);
    msg->setTime(1700000100);
    msg->setContent(
        QStringLiteral("a long opening that says nothing at all, then the word needle, and more"));
    auto other = std::make_shared<ChatMsg>(*msg);
    other->setMsgID(50002);
    other->setTalkerUID(701);
    other->setContent(QStringLiteral("-1 needle"));
    ASSERT_TRUE(engine->addChatMsg({msg, other}));
    ASSERT_TRUE(KivEngine::rebuildSearchIndex());
    stopEngine();

    const KivdbRun both = kivdb({"search", "needle", "--count"});
    ASSERT_EQ(both.code, 0) << both.all().toStdString();
    EXPECT_TRUE(
        both.out.contains(QRegularExpression(QStringLiteral("\n    …[^\n]*the word needle, and more\n"))))
        << both.out.toStdString();
    EXPECT_FALSE(both.out.contains(QStringLiteral("a long opening")));
    EXPECT_FALSE(both.out.contains(QStringLiteral("\x1b[")));
    EXPECT_TRUE(both.out.contains(QStringLiteral("2 messages match in all")));
    EXPECT_TRUE(both.out.contains(QStringLiteral("index covers 2 of 2 messages"))) << both.out.toStdString();

    const QJsonObject bySender = kivdb({"--json", "search", "needle", "--sender", "701"}).json();
    ASSERT_EQ(bySender.value("messages").toArray().size(), 1);
    EXPECT_EQ(bySender.value("messages").toArray().first().toObject().value("talkerUID").toInt(), 701);
    EXPECT_EQ(kivdb({"--json", "search", "needle", "--from", "1700000101"})
                  .json()
                  .value("messages")
                  .toArray()
                  .size(),
              0);
    EXPECT_EQ(kivdb({"--json", "search", "--", "-1"}).json().value("messages").toArray().size(), 1);

    for (const char* text : {"", "'", "  !?"}) {
        const KivdbRun none = kivdb({"search", "--", QString::fromUtf8(text)});
        EXPECT_EQ(none.code, 64) << text;
        EXPECT_TRUE(none.err.contains(QStringLiteral("no searchable term"))) << none.err.toStdString();
    }

    const KivdbRun info = kivdb({"info"});
    EXPECT_EQ(info.code, 0) << info.all().toStdString();
    EXPECT_TRUE(info.out.contains(QStringLiteral("search index    covers 2 of 2 messages")))
        << info.out.toStdString();
    startEngine();
}

}  // namespace
