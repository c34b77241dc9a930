// The message count the store keeps (queryChatMsgCount) against the rows really there, counted by an
// independent connection: after every write path of the engine, after writes of another program
// (the sqlcipher shell, with and without recursive triggers), and at a start that finds the kept
// count missing or written by other triggers. And calcValidMsgCount, which counts from
// clusterId_index alone where the store has its five-column form, against the same count on a store
// of an older build (two columns) and against a count done by hand.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "EngineFixture.h"
#include "SqlcipherShell.h"
#include "TestRecords.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

class ChatMsgCount : public EngineTest {
protected:
    const ClusterID a{11, KivEngine::ClusterType_Group};
    const ClusterID b{12, KivEngine::ClusterType_Single};

    // The store the helpers below read: the fixture's, or the plain one a test switches to.
    QString storePath() const {
        return m_plain ? QStringLiteral("%1/history/CH%2_3.0.db").arg(dataDir()).arg(kUid) : dbPath();
    }
    StoreReader store() const {
        return StoreReader(storePath(), m_plain ? QString() : QString::fromLatin1(kPassphrase));
    }
    // Starts the engine again on a plain store of the same user.
    void switchToPlainStore() {
        stopEngine();
        KivEngine::setDataBasePassphrase(QString());
        m_plain = true;
        engine = KivEngine::DataBaseEngine::instance();
        engine->init(kUid);
    }
    bool m_plain = false;

    int rowsInStore() const {
        const StoreReader db = store();
        return db.rowCount(QStringLiteral("ChatMsg")) + db.rowCount(QStringLiteral("BizChatMsg"));
    }
    int engineCount() const {
        int count = -1;
        EXPECT_TRUE(engine->queryChatMsgCount(count));
        return count;
    }
    // The shell waits for the write lock as the engine does: the engine's own background writes (the
    // table versions after a start) may hold it for a moment.
    QString shell(const QString& sql) const {
        return sqlcipherShell(
            storePath(), QStringLiteral(".timeout 5000\n") +
                             (m_plain ? QString() : QStringLiteral("PRAGMA key='%1';\n").arg(kPassphrase)) +
                             sql);
    }
    // Ten sent messages in a (msgID 1..10), five in b, three unsent in a.
    void fill() {
        MsgList msgs;
        for (quint64 id = 1; id <= 10; ++id) msgs.push_back(makeMsg(a, id, ChatMsg::Success));
        for (quint64 id = 1; id <= 5; ++id) msgs.push_back(makeMsg(b, id, ChatMsg::Success));
        for (int i = 0; i < 3; ++i) msgs.push_back(makeMsg(a, 0, ChatMsg::Loading));
        ASSERT_TRUE(engine->addChatMsg(msgs));
        ASSERT_EQ(rowsInStore(), 18);
    }
    MsgPtr stored(const ClusterID& c, quint64 msgID) {
        MsgPtr out;
        EXPECT_TRUE(engine->queryChatMsgByMsgID(c, msgID, out));
        return out;
    }
};

TEST_F(ChatMsgCount, ExactAfterEveryWritePath) {
    struct Case {
        const char* name;
        std::function<bool()> write;
        int delta;  // rows the write adds (negative: removes)
    };
    MsgPtr unsent;
    const Case cases[] = {
        {"one sent", [&] { return engine->addChatMsg({makeMsg(a, 100, ChatMsg::Success)}); }, 1},
        {"one unsent",
         [&] {
             unsent = makeMsg(a, 0, ChatMsg::Loading);
             return engine->addChatMsg({unsent});
         },
         1},
        {"a sent message stored again (replaces its row)",
         [&] { return engine->addChatMsg({makeMsg(a, 3, ChatMsg::Success, QStringLiteral("again"))}); }, 0},
        {"a batch repeating one server id",
         [&] {
             return engine->addChatMsg({makeMsg(b, 200, ChatMsg::Success), makeMsg(b, 200, ChatMsg::Success),
                                        makeMsg(b, 201, ChatMsg::Failed)});
         },
         2},
        {"sent success moves the unsent one",
         [&] {
             unsent->setSentStatus(ChatMsg::Success);
             unsent->setMsgID(300);
             return engine->onChatMsgSentSuccess(unsent);
         },
         0},
        {"sent success onto a server id already stored",
         [&] {
             MsgPtr m = makeMsg(a, 0, ChatMsg::Loading);
             if (!engine->addChatMsg({m})) return false;
             m->setSentStatus(ChatMsg::Success);
             m->setMsgID(4);
             return engine->onChatMsgSentSuccess(m);
         },
         0},
        {"marked deleted (the row stays)", [&] { return engine->deleteChatMsg(stored(a, 5), false); }, 0},
        {"deleted for good", [&] { return engine->deleteChatMsg(stored(a, 6), true); }, -1},
        {"an unsent one deleted",
         [&] {
             MsgPtr m = makeMsg(b, 0, ChatMsg::Loading);
             return engine->addChatMsg({m}) && engine->deleteChatMsg(m, true);
         },
         0},
        {"updates that keep the rows",
         [&] {
             MsgPtr m = stored(a, 7);
             m->setContent(QStringLiteral("changed"));
             return engine->updateChatMsgContent({m}) && engine->undoChatMsg(m) &&
                    engine->resetChatMsgSentStatus();
         },
         0},
        {"cleared", [&] { return engine->clearChatMsg(); }, -1000},
        {"added after clearing", [&] { return engine->addChatMsg({makeMsg(a, 1, ChatMsg::Success)}); }, 1},
    };
    fill();
    int expected = 18;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.write());
        expected = c.delta == -1000 ? 0 : expected + c.delta;
        EXPECT_EQ(rowsInStore(), expected);
        EXPECT_EQ(engineCount(), expected);
    }
}

// Another program writes the store while the engine is open: the triggers in the store count its
// rows too, whatever conflict clause it uses and whether it has recursive triggers on; on an
// encrypted and on a plain store.
TEST_F(ChatMsgCount, ExactAfterWritesOfTheShell) {
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain store" : "encrypted store");
        if (plain) switchToPlainStore();
        const char* const insertColumns =
            "INSERT %1 INTO %2(localID, msgID, clusterID, clusterType, sentStatus) ";
        struct Case {
            const char* name;
            QString sql;
        };
        auto insert = [&](const char* conflict, const char* table, const QString& values) {
            return QString::fromLatin1(insertColumns).arg(QLatin1String(conflict), QLatin1String(table)) +
                   values + QLatin1Char(';');
        };
        for (const char* recursive : {"OFF", "ON"}) {
            const QString pragma =
                QStringLiteral("PRAGMA recursive_triggers=%1;\n").arg(QLatin1String(recursive));
            const Case cases[] = {
                {"plain insert", insert("", "ChatMsg", QStringLiteral("VALUES(NULL, 50, 11, 2, 1)"))},
                {"replace by server id",
                 insert("OR REPLACE", "ChatMsg", QStringLiteral("VALUES(NULL, 2, 11, 2, 1)"))},
                {"replace by local id and server id at once",
                 insert("OR REPLACE", "ChatMsg",
                        QStringLiteral(
                            "VALUES((SELECT localID FROM ChatMsg WHERE clusterID=11 AND msgID=3), 4, 11, 2, "
                            "1)"))},
                {"ignored duplicate",
                 insert("OR IGNORE", "ChatMsg", QStringLiteral("VALUES(NULL, 5, 11, 2, 1)"))},
                {"failing duplicate", insert("", "ChatMsg", QStringLiteral("VALUES(NULL, 5, 11, 2, 1)"))},
                {"unsent replaced by local id",
                 insert("OR REPLACE", "BizChatMsg",
                        QStringLiteral("VALUES((SELECT MIN(localID) FROM BizChatMsg), 7, 11, 2, 0)"))},
                {"key moved onto another row",
                 QStringLiteral("UPDATE OR REPLACE ChatMsg SET msgID=7 WHERE clusterID=11 AND msgID=8;")},
                {"rows of one conversation deleted",
                 QStringLiteral("DELETE FROM ChatMsg WHERE clusterID=12;")},
                {"unsent deleted",
                 QStringLiteral("DELETE FROM BizChatMsg WHERE localID=(SELECT MAX(localID) FROM "
                                "BizChatMsg);")},
                {"insert after the deletes",
                 insert("", "BizChatMsg", QStringLiteral("VALUES(NULL, 9, 12, 1, 2)"))},
                {"numbers of another store copied over",
                 QStringLiteral("INSERT OR REPLACE INTO MsgCount VALUES(3, 999, 0);")},
            };
            SCOPED_TRACE(recursive);
            ASSERT_TRUE(engine->clearChatMsg());
            fill();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                const QString out = shell(pragma + c.sql + QLatin1Char('\n'));
                if (QLatin1String(c.name) != QLatin1String("failing duplicate")) {
                    EXPECT_EQ(out, QString());
                }
                EXPECT_EQ(engineCount(), rowsInStore());
            }
        }
    }
}

// clearChatMsg sets the delete trigger aside for its one-step emptying: afterwards every trigger is
// stored with the text it had and counts the writes that follow; writes of another thread and of
// another program beside the clear wait for it and none fails; a delete trigger of another text is
// left as it is (the clear then deletes with it).
class ChatMsgCountConcurrency : public ChatMsgCount {};

TEST_F(ChatMsgCountConcurrency, ClearKeepsTheTriggersAndTheCountExactBesideWriters) {
    const QString triggers = QStringLiteral(
        "SELECT group_concat(name || ':' || sql, '|') FROM (SELECT name, sql FROM sqlite_master "
        "WHERE type='trigger' ORDER BY name)");
    MsgList many;
    for (quint64 id = 1; id <= 3000; ++id) many.push_back(makeMsg(a, id, ChatMsg::Success));
    ASSERT_TRUE(engine->addChatMsg(many));
    const QVariant before = reader().scalar(triggers);
    std::atomic<bool> clearing{true};
    std::atomic<int> failed{0}, otherFailed{0}, written{0};
    // The engine's writer leaves the store free between its writes (a writer that never pauses would
    // starve the shell's busy wait, clear or no clear).
    std::thread writer([&] {
        for (quint64 id = 1; clearing || id < 20; ++id) {
            if (engine->addChatMsg({makeMsg(b, id, ChatMsg::Success)})) {
                ++written;
            } else {
                ++failed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread other([&] {
        for (int i = 0; i < 5; ++i)
            if (!shell(QStringLiteral("INSERT INTO BizChatMsg(msgID, clusterID, clusterType, sentStatus) "
                                      "VALUES(%1, 12, 1, 2);\n")
                           .arg(900 + i))
                     .isEmpty())
                ++otherFailed;
    });
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(engine->addChatMsg(many));
        EXPECT_TRUE(engine->clearChatMsg());
    }
    clearing = false;
    writer.join();
    other.join();
    EXPECT_EQ(failed, 0) << "no write of the engine fails beside a clear";
    EXPECT_EQ(otherFailed, 0) << "no write of another program fails beside a clear";
    EXPECT_GT(written, 0);
    EXPECT_EQ(reader().scalar(triggers), before) << "every trigger as it was";
    EXPECT_EQ(engineCount(), rowsInStore());
    EXPECT_EQ(shell(QStringLiteral("INSERT INTO ChatMsg(msgID, clusterID, clusterType) VALUES(77, 11, 2);\n"
                                   "DELETE FROM ChatMsg WHERE clusterID=12 AND msgID<10;\n")),
              QString());
    EXPECT_EQ(engineCount(), rowsInStore()) << "the triggers count what follows the clear";

    const QString otherText =
        QStringLiteral("CREATE TRIGGER msgcount_chatmsg_delete AFTER DELETE ON ChatMsg BEGIN SELECT 1; END");
    EXPECT_EQ(shell(QStringLiteral("DROP TRIGGER msgcount_chatmsg_delete; %1;\n").arg(otherText)), QString());
    ASSERT_TRUE(engine->addChatMsg(many));
    EXPECT_TRUE(engine->clearChatMsg());
    EXPECT_EQ(reader().rowCount(QStringLiteral("ChatMsg")), 0);
    EXPECT_EQ(
        reader().scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name='msgcount_chatmsg_delete'")),
        QVariant(otherText))
        << "a trigger the engine did not write is not rewritten";
}

// A start that cannot trust the kept count writes its table and triggers again and counts the
// tables, whatever another program did to them while they were not kept.
TEST_F(ChatMsgCount, StartCountsAgainWhenTheKeptCountCannotBeTrusted) {
    const char* const dropAll =
        "DROP TRIGGER msgcount_chatmsg_before_insert; DROP TRIGGER msgcount_chatmsg_insert; "
        "DROP TRIGGER msgcount_chatmsg_delete; DROP TRIGGER msgcount_chatmsg_before_update; "
        "DROP TRIGGER msgcount_chatmsg_update; DROP TRIGGER msgcount_bizchatmsg_before_insert; "
        "DROP TRIGGER msgcount_bizchatmsg_insert; DROP TRIGGER msgcount_bizchatmsg_delete; "
        "DROP TRIGGER msgcount_bizchatmsg_before_update; DROP TRIGGER msgcount_bizchatmsg_update; ";
    struct Case {
        const char* name;
        QString sql;  // run by the shell with the engine released
    };
    const Case cases[] = {
        {"a store of an older build", QString::fromLatin1(dropAll) + "DROP TABLE MsgCount;"},
        {"the triggers gone, rows added meanwhile",
         QString::fromLatin1(dropAll) +
             "INSERT INTO ChatMsg(msgID, clusterID, clusterType) VALUES(70, 11, 2);"},
        {"one trigger gone, rows deleted meanwhile",
         "DROP TRIGGER msgcount_chatmsg_delete; DELETE FROM ChatMsg WHERE msgID<4;"},
        {"a trigger of another text",
         "DROP TRIGGER msgcount_chatmsg_insert; CREATE TRIGGER msgcount_chatmsg_insert AFTER INSERT ON "
         "ChatMsg "
         "BEGIN SELECT 1; END; INSERT INTO ChatMsg(msgID, clusterID, clusterType) VALUES(71, 11, 2);"},
        {"a row of the count gone", "DELETE FROM MsgCount WHERE tableID=10;"},
        {"svrid_index gone for one start", "DROP INDEX svrid_index;"},
    };
    fill();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopEngine();
        EXPECT_EQ(shell(c.sql + QLatin1Char('\n')), QString());
        startEngine();
        EXPECT_EQ(engineCount(), rowsInStore());
        ASSERT_TRUE(engine->addChatMsg({makeMsg(b, 500 + rowsInStore(), ChatMsg::Success)}));
        EXPECT_EQ(engineCount(), rowsInStore());
        EXPECT_EQ(
            reader().scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND "
                                           "name LIKE 'msgcount_%'")),
            QVariant(11));
    }
}

// The range count from clusterId_index alone gives what the count of the rows gives, and a store
// whose clusterId_index has the older two-column form gives the same through svrid_index.
TEST_F(ChatMsgCount, ValidCountTheSameFromEitherIndex) {
    MsgList msgs;
    for (quint64 id = 1; id <= 300; ++id) {
        MsgPtr m = makeMsg(a, id, ChatMsg::Success);
        m->setTalkerUID(id % 4 == 0 ? kUid : 900 + id % 3);
        const int types[] = {KivEngine::ChatMsgType_Text,         KivEngine::ChatMsgType_Undo,
                             KivEngine::ChatMsgType_Modify,       KivEngine::ChatMsgType_Hide,
                             KivEngine::ChatMsgType_SensitiveCmd, KivEngine::ChatMsgType_Image};
        m->setType(static_cast<KivEngine::ChatMsgType>(types[id % 7 % 6]));
        m->setIsDeleted(id % 11 == 0);
        msgs.push_back(m);
    }
    msgs.push_back(makeMsg(b, 150, ChatMsg::Success));
    msgs.push_back(makeMsg(a, 0, ChatMsg::Loading));
    ASSERT_TRUE(engine->addChatMsg(msgs));
    // Types around and between the four left out, and types another program may write (none, a
    // fraction, a text), at server ids 301.. of the same conversation.
    const char* const otherTypes[] = {"99", "101", "103", "105", "107", "NULL", "102.5", "100.0", "'text'"};
    quint64 next = 301;
    for (const char* type : otherTypes)
        ASSERT_TRUE(
            reader().exec(QStringLiteral("INSERT INTO ChatMsg(msgID, clusterID, clusterType, talkerUID, "
                                         "type) VALUES(%1, 11, 2, 901, %2)")
                              .arg(next++)
                              .arg(QLatin1String(type))));
    const std::pair<quint64, quint64> ranges[] = {{0, 300},  {0, 1},      {10, 10},  {1, 2},
                                                  {99, 250}, {300, 1000}, {250, 99}, {0, 1000}};
    auto byHand = [&](quint64 src, quint64 dest) {
        return reader()
            .scalar(QStringLiteral(
                        "SELECT COUNT(*) FROM ChatMsg NOT INDEXED WHERE clusterID=11 AND clusterType=2 "
                        "AND msgID>%1 AND msgID<=%2 AND talkerUID!=%3 AND type NOT IN (100,102,104,106)")
                        .arg(src)
                        .arg(dest)
                        .arg(kUid))
            .toInt();
    };
    std::vector<int> covered;
    for (const auto& r : ranges) {
        covered.push_back(engine->calcValidMsgCount(a, r.first, r.second));
        EXPECT_EQ(covered.back(), byHand(r.first, r.second)) << r.first << ".." << r.second;
    }
    EXPECT_GT(covered.front(), 50);  // the data leaves a fair share out and counts the rest
    stopEngine();
    ASSERT_TRUE(reader().exec("DROP INDEX clusterId_index"));
    ASSERT_TRUE(reader().exec("CREATE INDEX clusterId_index ON ChatMsg (clusterID,clusterType)"));
    startEngine();
    for (size_t i = 0; i < std::size(ranges); ++i)
        EXPECT_EQ(engine->calcValidMsgCount(a, ranges[i].first, ranges[i].second), covered[i]);
    // The older form is left as it is.
    EXPECT_EQ(reader().scalar("SELECT sql FROM sqlite_master WHERE name='clusterId_index'").toString(),
              QStringLiteral("CREATE INDEX clusterId_index ON ChatMsg (clusterID,clusterType)"));
}

}  // namespace
