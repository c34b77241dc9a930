// Message search: the matching rule case by case, what a search leaves out, the index file, and the
// equivalence of every answer with a brute-force search over the store through random histories.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <random>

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

    quint64 m_msgID = 20000;
};

// The rule, one content and one query at a time.
TEST_F(MessageSearch, MatchingRule) {
    struct Case {
        const char* content;
        const char* query;
        bool found;
    } cases[] = {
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
    std::vector<std::pair<quint64, const Case*>> stored;
    for (const Case& c : cases) stored.emplace_back(add(kClass, QString::fromUtf8(c.content)), &c);
    for (const auto& [localID, c] : stored) {
        const std::vector<quint64> ids = search(QString::fromUtf8(c->query));
        const bool found = std::find(ids.begin(), ids.end(), localID) != ids.end();
        EXPECT_EQ(found, c->found) << "content '" << c->content << "' query '" << c->query << "'";
    }
    // No term at all: true and nothing.
    for (const char* query : {"", "  ", "!?。", "--"}) EXPECT_TRUE(search(QString::fromUtf8(query)).empty());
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

// An index that cannot be made fails the searches (logged) and nothing else; once it can be made
// again, the next start builds it with every message written meanwhile.
TEST_F(MessageSearch, UnusableIndexFailsSearchesOnly) {
    const quint64 a = add(kClass, "before the trouble");
    stopEngine();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath() + suffix);
    ASSERT_TRUE(QDir().mkpath(indexPath()));  // a directory where the file would go
    startEngine();
    {
        LogCapture log;
        std::vector<std::shared_ptr<ChatMsg>> out;
        EXPECT_FALSE(KivEngine::searchChatMsgs("trouble", out, 10));
        EXPECT_TRUE(log.contains(QtWarningMsg, "search index is not available"));
        EXPECT_FALSE(KivEngine::rebuildSearchIndex());
    }
    const quint64 b = add(kClass, "during the trouble");
    std::shared_ptr<ChatMsg> row;
    ASSERT_TRUE(engine->queryChatMsgByLocalID(kClass, b, row));
    ASSERT_TRUE(row);
    stopEngine();
    ASSERT_TRUE(QDir(indexPath()).removeRecursively());
    startEngine();
    EXPECT_EQ(search("trouble"), (std::vector<quint64>{b, a}));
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
