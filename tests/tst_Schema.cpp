// Schema creation, migrations and the table-version registry, checked from outside the engine.
#include <QProcess>
#include <QStringList>

#include "EngineFixture.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UserInfo.h"
#include "SqlcipherShell.h"

namespace {

using Schema = EngineTest;

QString keyLine() {
    return QStringLiteral("PRAGMA key='%1';\n").arg(EngineTest::kPassphrase);
}

TEST_F(Schema, FreshStoreSeenThroughTheShell) {
    const QString tables = sqlcipherShell(
        dbPath(), keyLine() +
                      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                      "ORDER BY name;\n");
    EXPECT_EQ(tables.split('\n'),
              QStringList({"AssistantEvaluateInfo", "BizChatMsg", "ChatMsg", "ClusterInfo", "ClusterMember",
                           "FriendRequest", "GroupNotice", "MsgCount", "MsgTopInfo", "Session", "SnapTime",
                           "TableVersion", "TimeTagInfo", "UnknownMsg", "UserInfo"}));
    const QString indexes = sqlcipherShell(
        dbPath(),
        keyLine() + "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name;\n");
    EXPECT_EQ(indexes.split('\n'), QStringList({"biz_clusterId_index", "clusterId_index", "svrid_index"}));
    EXPECT_EQ(sqlcipherShell(dbPath(), keyLine() + "SELECT group_concat(Time) FROM SnapTime;\n"),
              QString("0"));
    const QString versions =
        sqlcipherShell(dbPath(), keyLine() + "SELECT ID, Version, Desc FROM TableVersion ORDER BY ID;\n");
    EXPECT_EQ(versions.split('\n'),
              QStringList({"0|0|TableVersion", "1|0|SnapTime", "2|1|Session", "3|0|ChatMsg", "4|3|UserInfo",
                           "5|0|ClusterInfo", "6|0|FriendRequest", "7|0|GroupNotice", "8|0|Course",
                           "9|0|ClusterMember", "10|0|BizChatMsg", "11|0|TimeTagInfo", "12|0|MsgTopInfo",
                           "13|0|UnknownMsg", "14|0|AssistantEvaluateInfo"}));

    const QString withoutKey = sqlcipherShell(dbPath(), "SELECT count(*) FROM sqlite_master;\n");
    EXPECT_TRUE(withoutKey.contains("file is encrypted or is not a database")) << withoutKey.toStdString();
    const QString wrongKey =
        sqlcipherShell(dbPath(), "PRAGMA key='nope';\nSELECT count(*) FROM sqlite_master;\n");
    EXPECT_TRUE(wrongKey.contains("file is encrypted or is not a database")) << wrongKey.toStdString();
}

// Rebuilds Session and UserInfo in an older layout and stores the given versions for them.
void makeOldLayout(const StoreReader& store, int sessionVersion, int userInfoVersion,
                   bool userInfoHasColumns) {
    ASSERT_TRUE(store.exec("DROP TABLE Session"));
    ASSERT_TRUE(store.exec(
        "CREATE TABLE Session(clusterID INTEGER,clusterType INTEGER,talkerUID INTEGER,strTalker TEXT,msgType "
        "INTEGER default -1,msgSentStatus INTEGER default 0,msgLocalID INTEGER,msgID INTEGER,msgTime "
        "INTEGER,msgContent TEXT,msgIsUndone INTEGER,unreadCount INTEGER,isAtMe INTEGER,isVisible "
        "INTEGER,topMsgID INTEGER,svrIndex INTEGER,lastMsgID INTEGER,PRIMARY KEY (clusterID,clusterType))"));
    ASSERT_TRUE(store.exec("DROP TABLE UserInfo"));
    ASSERT_TRUE(store.exec(
        userInfoHasColumns
            ? "CREATE TABLE UserInfo(uid INTEGER PRIMARY KEY,nickname TEXT,sign TEXT,birthday "
              "TEXT,email TEXT,telephone TEXT,gender INTEGER,location TEXT,avatarURL TEXT,timeTag INTEGER)"
            : "CREATE TABLE UserInfo(uid INTEGER PRIMARY KEY,nickname TEXT,sign TEXT,birthday "
              "TEXT,telephone TEXT,gender INTEGER,location TEXT,avatarURL TEXT)"));
    ASSERT_TRUE(
        store.exec(QStringLiteral("UPDATE TableVersion SET Version=%1 WHERE ID=2").arg(sessionVersion)));
    ASSERT_TRUE(
        store.exec(QStringLiteral("UPDATE TableVersion SET Version=%1 WHERE ID=4").arg(userInfoVersion)));
}

QStringList columns(const StoreReader& store, const QString& table) {
    KivSQLite::KivSqlQuery q(store.connection());
    QStringList names;
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table))) return names;
    for (; q.hasRow(); q.getNextRow()) names << q.value("name").toString();
    return names;
}

QString schemaText(const StoreReader& store) {
    return store.scalar("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)")
        .toString();
}

TEST_F(Schema, OldStoreIsMigratedOnceAndASecondStartChangesNothing) {
    stopEngine();
    makeOldLayout(reader(), 0, 0, false);
    LogCapture log;
    startEngine();
    stopEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail"), 0);
    const StoreReader store = reader();
    EXPECT_EQ(columns(store, "Session").last(), QString("msgExtra"));
    EXPECT_TRUE(columns(store, "UserInfo").contains("timeTag"));
    EXPECT_TRUE(columns(store, "UserInfo").contains("email"));
    EXPECT_EQ(store.scalar("SELECT Version FROM TableVersion WHERE ID=2").toInt(), 1);
    EXPECT_EQ(store.scalar("SELECT Version FROM TableVersion WHERE ID=4").toInt(), 3);

    const QString migrated = schemaText(store);
    log.clear();
    startEngine();
    stopEngine();
    EXPECT_EQ(schemaText(reader()), migrated);
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail"), 0) << "nothing is altered or created again";
}

// What each stored UserInfo version does to a table that lacks timeTag and email: the migration
// adds what its version calls for, and the repair that follows adds what this build's version says
// is there but is not (a stored version above this build's is a newer layout, left alone).
TEST_F(Schema, UserInfoMigrationFollowsTheStoredVersionAndRepairAddsTheRest) {
    struct Case {
        int storedVersion;
        bool hasColumns;
        bool timeTagRepaired;
    } cases[] = {{0, true, false}, {1, true, false}, {2, true, true}, {3, true, true}, {4, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedVersion);
        stopEngine();
        makeOldLayout(reader(), 1, c.storedVersion, false);
        LogCapture log;
        startEngine();
        const QStringList userInfo = columns(reader(), "UserInfo");
        EXPECT_EQ(userInfo.contains("timeTag"), c.hasColumns);
        EXPECT_EQ(userInfo.contains("email"), c.hasColumns);
        EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column UserInfo.timeTag was missing, added"),
                  c.timeTagRepaired ? 1 : 0);
        EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column UserInfo.email"), 0)
            << "the migration added email wherever it was due";
        EXPECT_TRUE(columns(reader(), "Session").contains("msgExtra"));
        EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column Session.msgExtra was missing, added"), 1)
            << "Session version 1 is not migrated, but its missing column is repaired";
    }
}

// A migration whose ALTER failed (an I/O error) while the background write still recorded the
// new version: every write of the table fails until a start adds the column.
TEST_F(Schema, MigratedColumnsMissingUnderACurrentVersionAreAdded) {
    stopEngine();
    makeOldLayout(reader(), 1, 3, false);
    LogCapture log;
    startEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column Session.msgExtra was missing, added"), 1);
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column UserInfo.timeTag was missing, added"), 1);
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column UserInfo.email"), 0)
        << "version 3 still runs the email migration";
    EXPECT_TRUE(columns(reader(), "UserInfo").contains("email"));

    auto session = std::make_shared<KivEngine::Session>();
    session->setClusterID(KivEngine::ClusterID(5, KivEngine::ClusterType_Group));
    session->setMsgExtra(QStringLiteral("{\"k\":1}"));
    EXPECT_TRUE(engine->updateSession(session));
    std::shared_ptr<KivEngine::Session> readBack;
    ASSERT_TRUE(engine->querySession(session->clusterID(), readBack));
    ASSERT_TRUE(readBack);
    EXPECT_EQ(readBack->msgExtra(), session->msgExtra());
    auto user = std::make_shared<KivEngine::UserInfo>();
    user->setUID(9);
    user->setEmail(QStringLiteral("a@b"));
    user->setTimeTag(77);
    EXPECT_TRUE(engine->updateUserInfo({user}));
    EXPECT_EQ(reader().scalar("SELECT timeTag || ' ' || email FROM UserInfo WHERE uid=9").toString(),
              QString("77 a@b"));

    stopEngine();
    log.clear();
    startEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair:"), 0) << "nothing is repaired twice";
}

// A table whose migration cannot add its column (here a virtual table, which ALTER refuses) keeps
// the version it had, so the next start migrates it again rather than trusting a newer row.
TEST_F(Schema, AVersionIsRecordedOnlyWhenItsColumnsExist) {
    stopEngine();
    {
        const StoreReader store = reader();
        ASSERT_TRUE(store.exec("DROP TABLE Session"));
        ASSERT_TRUE(store.exec("CREATE VIRTUAL TABLE Session USING fts4(clusterID, clusterType)"));
        ASSERT_TRUE(store.exec("UPDATE TableVersion SET Version=0 WHERE ID=2"));
    }
    LogCapture log;
    startEngine();
    stopEngine();  // waits for the background write
    EXPECT_EQ(
        log.count(QtWarningMsg, "schema repair: column Session.msgExtra is missing and could not be added"),
        1);
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: column Session.msgExtra was missing, added"), 0);
    const StoreReader store = reader();
    EXPECT_EQ(store.scalar("SELECT Version FROM TableVersion WHERE ID=2").toInt(), 0);
    EXPECT_EQ(store.scalar("SELECT Version FROM TableVersion WHERE ID=4").toInt(), 3);
    EXPECT_EQ(store.rowCount("TableVersion"), 15);
}

// A repair whose statement fails says so instead of reporting the table or index created.
TEST_F(Schema, ARepairThatFailsSaysSo) {
    stopEngine();
    {
        const StoreReader store = reader();
        ASSERT_TRUE(store.exec("DROP TABLE MsgTopInfo"));
        ASSERT_TRUE(store.exec("CREATE VIEW MsgTopInfo AS SELECT 1"));
        ASSERT_TRUE(store.exec("DROP INDEX clusterId_index"));
        ASSERT_TRUE(store.exec("CREATE VIEW clusterId_index AS SELECT 1"));
        ASSERT_TRUE(store.exec("DROP INDEX biz_clusterId_index"));
    }
    LogCapture log;
    startEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: table MsgTopInfo is missing and could not be created"),
              1);
    EXPECT_EQ(
        log.count(QtWarningMsg, "schema repair: index clusterId_index is missing and could not be created"),
        1);
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: index biz_clusterId_index was missing, created"), 1);
    EXPECT_EQ(log.count(QtWarningMsg, "was missing, created"), 1) << "only the index that was made";
}

TEST_F(Schema, UserInfoThatHasTheColumnsIsLeftAlone) {
    stopEngine();
    makeOldLayout(reader(), 1, 0, true);
    LogCapture log;
    startEngine();
    EXPECT_EQ(columns(reader(), "UserInfo").size(), 10);
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail"), 0);
}

TEST_F(Schema, StartWithoutTableVersionRowsCreatesAgainAndLogs) {
    // As when the process ended before the background write: every creator runs again.
    stopEngine();
    ASSERT_TRUE(reader().exec("DELETE FROM TableVersion"));
    ASSERT_TRUE(reader().exec("DROP TABLE MsgTopInfo"));
    LogCapture log;
    startEngine();
    EXPECT_TRUE(log.contains(QtWarningMsg, "sql fail: table TableVersion already exists"));
    EXPECT_TRUE(log.contains(QtWarningMsg, "create svrid_index fail:"));
    EXPECT_EQ(reader().rowCount("SnapTime"), 2) << "the SnapTime creator inserts its row anyway";
    EXPECT_EQ(reader().rowCount("MsgTopInfo"), 0) << "a table without its version row is created";
    quint64 time = 1;
    ASSERT_TRUE(engine->updateSnapTime(6));
    ASSERT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 6u);

    // A table whose version row exists but whose table is gone is made again, and the start says so.
    stopEngine();
    ASSERT_TRUE(reader().exec("DROP TABLE SnapTime"));
    log.clear();
    startEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: table SnapTime was missing, created"), 1);
    EXPECT_EQ(reader().rowCount("SnapTime"), 1);
    EXPECT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 0u);
}

// A first start whose writes failed part way leaves tables and indexes out while TableVersion, written
// later, lists them. Every later start makes what is missing, says so once, and svrid_index, missing
// while duplicates got in, is made after the older rows of each (conversation, msgID) go.
TEST_F(Schema, EveryStartMakesWhatIsMissingWhateverTableVersionSays) {
    stopEngine();
    {
        const StoreReader store = reader();
        ASSERT_TRUE(store.exec("DROP TABLE UnknownMsg"));
        ASSERT_TRUE(store.exec("DROP INDEX svrid_index"));
        ASSERT_TRUE(store.exec("DROP INDEX biz_clusterId_index"));
        // Three copies of one message and two of another; the newest of each must stay.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(
                store.exec(QStringLiteral("INSERT INTO ChatMsg (msgID, clusterID, clusterType, content) "
                                          "VALUES (7, 1, 2, 'copy %1')")
                               .arg(i)));
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(
                store.exec(QStringLiteral("INSERT INTO ChatMsg (msgID, clusterID, clusterType, content) "
                                          "VALUES (8, 1, 2, 'other %1')")
                               .arg(i)));
        ASSERT_TRUE(store.exec(
            "INSERT INTO ChatMsg (msgID, clusterID, clusterType, content) VALUES (7, 1, 3, 'kept')"));
        ASSERT_TRUE(store.exec(
            "INSERT INTO ChatMsg (msgID, clusterID, clusterType, content) VALUES (NULL, 1, 2, 'n1')"));
        ASSERT_TRUE(store.exec(
            "INSERT INTO ChatMsg (msgID, clusterID, clusterType, content) VALUES (NULL, 1, 2, 'n2')"));
        EXPECT_EQ(store.rowCount("TableVersion"), 15);
    }
    LogCapture log;
    startEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: table UnknownMsg was missing, created"), 1);
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair: index biz_clusterId_index was missing, created"), 1);
    EXPECT_EQ(log.count(QtWarningMsg,
                        "schema repair: index svrid_index was missing, created after removing 3 older "
                        "duplicate messages"),
              1);
    const StoreReader store = reader();
    EXPECT_EQ(
        store.scalar("SELECT group_concat(content, ',') FROM (SELECT content FROM ChatMsg ORDER BY localID)")
            .toString(),
        QString("copy 2,other 1,kept,n1,n2"));
    EXPECT_EQ(store
                  .scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('UnknownMsg','svrid_index',"
                          "'biz_clusterId_index')")
                  .toInt(),
              3);
    std::shared_ptr<KivEngine::ChatMsg> found;
    EXPECT_TRUE(engine->queryChatMsgByMsgID(KivEngine::ClusterID(1, static_cast<KivEngine::ClusterType>(2)),
                                            7, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->content(), QString("copy 2"));

    // Nothing is missing now: the next start repairs nothing and says nothing.
    stopEngine();
    log.clear();
    startEngine();
    EXPECT_EQ(log.count(QtWarningMsg, "schema repair:"), 0);
}

// The background write records only the tables that exist (and Course, which never has one), so a
// table whose CREATE failed keeps no version row and the next start's creators make it.
TEST_F(Schema, TableVersionListsOnlyTablesThatExist) {
    stopEngine();
    {
        const StoreReader store = reader();
        ASSERT_TRUE(store.exec("DELETE FROM TableVersion"));
        ASSERT_TRUE(store.exec("DROP TABLE MsgTopInfo"));
        // A view in the table's place makes its CREATE fail, as a failed write would.
        ASSERT_TRUE(store.exec("CREATE VIEW MsgTopInfo AS SELECT 1"));
    }
    engine = KivEngine::DataBaseEngine::instance();
    engine->init(kUid);
    stopEngine();  // waits for the background write
    {
        const StoreReader store = reader();
        EXPECT_EQ(store.rowCount("TableVersion"), 14);
        EXPECT_FALSE(store.scalar("SELECT Desc FROM TableVersion WHERE ID=12").isValid());
        EXPECT_EQ(store.scalar("SELECT Desc FROM TableVersion WHERE ID=8").toString(), QString("Course"));
        ASSERT_TRUE(store.exec("DROP VIEW MsgTopInfo"));
    }
    startEngine();
    EXPECT_EQ(reader().rowCount("MsgTopInfo"), 0);
    EXPECT_EQ(reader().rowCount("TableVersion"), 15);
}

}  // namespace
