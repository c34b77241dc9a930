// Schema: every table and index of the user's database, the migrations, and the table-version
// registry that TableVersion records in the background after each start. One row of kSchema holds
// everything about a table: its id and version, its name, its CREATE statement, its indexes and the
// columns migrations add to it; the named creators the engine declares are one-liners over it.
#include <QMessageLogger>
#include <QSet>
#include <climits>

#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

using KivEngine::TableVersionItem;

namespace {

// The table ids of TableVersion (ID); Course has a row there but no table.
enum TableId {
    TableVersionId = 0,
    SnapTimeId,
    SessionId,
    ChatMsgId,
    UserInfoId,
    ClusterInfoId,
    FriendRequestId,
    GroupNoticeId,
    CourseId,
    ClusterMemberId,
    BizChatMsgId,
    TimeTagInfoId,
    MsgTopInfoId,
    UnknownMsgId,
    AssistantEvaluateInfoId,
    kTableCount
};

// The statements are stored in the file as they are written here (sqlite_master keeps the text of
// each CREATE), so a table's columns are split over lines only between string pieces.
// clang-format off
const char kCreateTableVersion[] =
    "CREATE TABLE TableVersion("
        "ID INTEGER PRIMARY KEY,"
        "Version INTEGER default 0,"
        "Desc VARCHAR(1024));";
const char kCreateSnapTime[] =
    "CREATE TABLE SnapTime("
        "Time INTEGER)";
const char kInsertSnapTime[] = "INSERT INTO SnapTime VALUES(0)";
const char kCreateSession[] =
    "CREATE TABLE Session("
        "clusterID INTEGER,"
        "clusterType INTEGER,"
        "talkerUID INTEGER,"
        "strTalker TEXT,"
        "msgType INTEGER default -1,"
        "msgSentStatus INTEGER default 0,"
        "msgLocalID INTEGER,"
        "msgID INTEGER,"
        "msgTime INTEGER,"
        "msgContent TEXT,"
        "msgIsUndone INTEGER,"
        "unreadCount INTEGER,"
        "isAtMe INTEGER,"
        "isVisible INTEGER,"
        "topMsgID INTEGER,"
        "svrIndex INTEGER,"
        "lastMsgID INTEGER,"
        "msgExtra TEXT,"
        "PRIMARY KEY (clusterID,clusterType))";
// The 18 columns of both message tables, in the order ChatMsgRow reads them.
#define KIV_MESSAGE_COLUMNS \
    "localID INTEGER PRIMARY KEY AUTOINCREMENT," \
    "msgID INTEGER," \
    "replyMsgID INTEGER," \
    "clusterID INTEGER," \
    "clusterType INTEGER," \
    "talkerUID INTEGER," \
    "strTalker TEXT," \
    "type INTEGER," \
    "time INTEGER," \
    "mentions BLOB," \
    "isAtMe INTEGER default 0," \
    "content TEXT," \
    "pushContent TEXT," \
    "isUndone INTEGER," \
    "isDeleted INTEGER," \
    "sentStatus INTEGER," \
    "translated TEXT," \
    "extra TEXT)"
const char kCreateChatMsg[] = "CREATE TABLE ChatMsg(" KIV_MESSAGE_COLUMNS;
// Beyond the conversation, the columns calcValidMsgCount reads: its count of a range comes from the
// index alone (ChatMsgCount.h).
const char kCreateChatMsgClusterIndex[] =
    "CREATE INDEX clusterId_index ON ChatMsg (clusterID,clusterType,msgID,talkerUID,type);";
const char kCreateChatMsgSvrIdIndex[] =
    "CREATE UNIQUE INDEX svrid_index ON ChatMsg (clusterID,clusterType,msgID);";
const char kCreateBizChatMsg[] = "CREATE TABLE BizChatMsg(" KIV_MESSAGE_COLUMNS;
#undef KIV_MESSAGE_COLUMNS
// msgID after the conversation, so that the history reads walk only the positions they ask for
// (ChatMsgPaging.cpp; an older store may keep the conversation alone).
const char* const kCreateBizChatMsgIndex = KivEngine::StoreSql::kCreateWideUnsentIndex;
const char kCreateUserInfo[] =
    "CREATE TABLE UserInfo("
        "uid INTEGER PRIMARY KEY,"
        "nickname TEXT,"
        "sign TEXT,"
        "birthday TEXT,"
        "email TEXT,"
        "telephone TEXT,"
        "gender INTEGER,"
        "location TEXT,"
        "avatarURL TEXT,"
        "timeTag INTEGER)";
const char kCreateClusterInfo[] =
    "CREATE TABLE ClusterInfo("
        "clusterID INTEGER,"
        "clusterType INTEGER,"
        "timeTag INTEGER,"
        "sid INTEGER,"
        "status INTEGER,"
        "ownerUID INTEGER,"
        "name TEXT,"
        "reserveField INTEGER,"
        "authType INTEGER,"
        "memberCardPermission INTEGER,"
        "globalMemberSettings INTEGER,"
        "notice TEXT,"
        "brief TEXT,"
        "avatarURL TEXT,"
        "information BLOB,"
        "members BLOB,"
        "PRIMARY KEY (clusterID,clusterType))";
const char kCreateFriendRequest[] =
    "CREATE TABLE FriendRequest("
        "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
        "TargetId UNSIGNED BIG INT,"
        "SourceId UNSIGNED BIG INT,"
        "Message VARCHAR(1024),"
        "Status INTEGER,"
        "Date UNSIGNED BIG INT,"
        "Unread TINYINT)";
const char kCreateGroupNotice[] =
    "CREATE TABLE GroupNotice("
        "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
        "GroupId UNSIGNED BIG INT,"
        "GroupName VARCHAR(1024),"
        "Date UNSIGNED BIG INT,"
        "Status VARCHAR(1024))";
const char kCreateClusterMember[] =
    "CREATE TABLE ClusterMember("
        "clusterID INTEGER,"
        "clusterType INTEGER,"
        "id INTEGER,"
        "timeTag INTEGER,"
        "status INTEGER,"
        "nickname TEXT,"
        "identity INTEGER,"
        "lessonIdentity INTEGER,"
        "memberSettings INTEGER,"
        "gender INTEGER,"
        "telephone TEXT,"
        "email TEXT,"
        "comment TEXT,"
        "allowSpeakTime INTEGER,"
        "PRIMARY KEY (clusterID,clusterType,id))";
const char kCreateTimeTagInfo[] =
    "CREATE TABLE TimeTagInfo("
        "TimeTagType TEXT PRIMARY KEY NOT NULL UNIQUE,"
        "TimeTag INTEGER default 0)";
const char kCreateMsgTopInfo[] =
    "CREATE TABLE MsgTopInfo("
        "clusterID INTEGER,"
        "clusterType INTEGER,"
        "msgID INTEGER,"
        "timeTag INTEGER,"
        "userId INTEGER,"
        "operator INTEGER,"
        "closeMsgID INTEGER,"
        "PRIMARY KEY (clusterID,clusterType))";
const char kCreateUnknownMsg[] =
    "CREATE TABLE UnknownMsg("
        "id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "msgID INTEGER,"
        "type INTEGER,"
        "clusterID INTEGER,"
        "clusterType INTEGER,"
        "saveFrom INTEGER,"
        "msgCommand INTEGER,"
        "dataLen INTEGER default 0,"
        "msgData BLOB)";
const char kCreateAssistantEvaluateInfo[] =
    "CREATE TABLE AssistantEvaluateInfo("
        "clusterID INTEGER,"
        "clusterType INTEGER,"
        "msgID INTEGER,"
        "conclusion TEXT,"
        "isUseful INTEGER,"
        "haveEvaluate INTEGER,"
        "PRIMARY KEY (clusterID,clusterType, msgID))";
// clang-format on

const char kAlterSession[] = "ALTER TABLE Session ADD COLUMN msgExtra TEXT";
const char kProbeUserInfoTimeTag[] =
    "select * from sqlite_master where name='UserInfo' and sql like '%timeTag%'";
const char kAlterUserInfoTimeTag[] = "ALTER TABLE UserInfo ADD COLUMN timeTag INTEGER default 0";
const char kProbeUserInfoEmail[] = "select * from sqlite_master where name='UserInfo' and sql like '%email%'";
const char kAlterUserInfoEmail[] = "ALTER TABLE UserInfo ADD COLUMN email TEXT";

const char kQueryTableVersion[] = "SELECT * FROM TableVersion WHERE ID=:id";
// The rows updateTableVersion writes: the first names the columns, each further one is a UNION.
const char kInsertFirstTableVersion[] =
    "INSERT OR REPLACE INTO TableVersion SELECT %1 AS 'ID', %2 AS 'Version', '%3' AS 'Desc' ";
const char kInsertFurtherTableVersion[] = "UNION SELECT %1,%2,'%3' ";
const char kQuerySchemaNames[] = "SELECT name FROM sqlite_master WHERE type IN ('table','index')";

// Duplicates that got into ChatMsg while svrid_index was missing: of each (conversation, msgID) the
// newest row (highest localID) stays, which is the row INSERT OR REPLACE would have kept. Rows with
// a NULL in the key are never duplicates for a unique index and are left alone.
const char kDeleteSvrIdDuplicates[] = R"(DELETE FROM ChatMsg
WHERE clusterID IS NOT NULL AND clusterType IS NOT NULL AND msgID IS NOT NULL
    AND localID NOT IN (
        SELECT MAX(localID)
        FROM ChatMsg
        WHERE clusterID IS NOT NULL AND clusterType IS NOT NULL AND msgID IS NOT NULL
        GROUP BY clusterID, clusterType, msgID
    ))";

}  // namespace

namespace KivEngine {

// The rows of the schema, a friend of the engine so that each row names the engine's own creator.
struct SchemaTable {
    using Step = void (DataBaseEngineImpl::*)(DataBaseEngineImpl::Connection);
    struct Index {
        const char* name;
        const char* create;
        const char* failureLog;    // the text createTables logs before the error
        const char* beforeRepair;  // run with the CREATE in one transaction when a start repairs it
    };
    // A column added to an older table. Its migrator runs at a start whose stored version v is
    // storedFrom <= v < storedBelow; probe (when set) first asks whether the column is there.
    struct Migration {
        const char* column;
        const char* probe;
        const char* alter;
        int storedFrom;
        int storedBelow;
        Step migrator;
    };
    int id;
    int version;  // this build's version, recorded in TableVersion
    const char* name;
    const char* create;       // null: a registry row without a table (Course)
    const char* afterCreate;  // run after the CREATE whatever it did (null: nothing)
    Step creator;             // what createTables runs when TableVersion has no row for the table
    Step indexCreator;        // then this (null: no indexes)
    Index indexes[2];
    Migration migrations[2];

    // Every row, in the order createTables creates them (BizChatMsg beside ChatMsg).
    static const SchemaTable kRows[kTableCount];
    static const SchemaTable& row(int id);
};

using Engine = DataBaseEngineImpl;
// A version below every stored one: the email probe runs at every start below version 4, as it
// did before the column had a version of its own.
constexpr int kAnyVersion = INT_MIN;

// clang-format off
const SchemaTable SchemaTable::kRows[kTableCount] = {
    // id, version, name, CREATE, after it, creator, index creator, indexes, migrations
    {TableVersionId, 0, "TableVersion", kCreateTableVersion, nullptr, &Engine::createTableVersionTable, nullptr, {}, {}},
    {SnapTimeId, 0, "SnapTime", kCreateSnapTime, kInsertSnapTime, &Engine::createSnapTimeTable, nullptr, {}, {}},
    {SessionId, 1, "Session", kCreateSession, nullptr, &Engine::createSessionTable, nullptr, {},
     {{"msgExtra", nullptr, kAlterSession, 0, 1, &Engine::alterSessionColumn}, {}}},
    {ChatMsgId, 0, "ChatMsg", kCreateChatMsg, nullptr, &Engine::createChatMsgTable, &Engine::createChatMsgIndex,
     // "id_unread_index" is the log text hosts and stored logs know; kept on purpose, do not correct it.
     {{"clusterId_index", kCreateChatMsgClusterIndex, "create id_unread_index fail:", nullptr},
      {"svrid_index", kCreateChatMsgSvrIdIndex, "create svrid_index fail:", kDeleteSvrIdDuplicates}}, {}},
    {BizChatMsgId, 0, "BizChatMsg", kCreateBizChatMsg, nullptr, &Engine::createBizChatMsgTable, &Engine::createBizChatMsgIndex,
     // The same log text, kept on purpose as hosts and stored logs know it.
     {{"biz_clusterId_index", kCreateBizChatMsgIndex, "create id_unread_index fail:", nullptr}, {}}, {}},
    {UserInfoId, 3, "UserInfo", kCreateUserInfo, nullptr, &Engine::createUserInfoTable, nullptr, {},
     {{"timeTag", kProbeUserInfoTimeTag, kAlterUserInfoTimeTag, 0, 2, &Engine::alterUserInfoColumn},
      {"email", kProbeUserInfoEmail, kAlterUserInfoEmail, kAnyVersion, 4, &Engine::alterUserInfoColumn2}}},
    {ClusterInfoId, 0, "ClusterInfo", kCreateClusterInfo, nullptr, &Engine::createClusterInfoTable, nullptr, {}, {}},
    {FriendRequestId, 0, "FriendRequest", kCreateFriendRequest, nullptr, &Engine::createFriendRequestTable, nullptr, {}, {}},
    {GroupNoticeId, 0, "GroupNotice", kCreateGroupNotice, nullptr, &Engine::createGroupNoticeTable, nullptr, {}, {}},
    {CourseId, 0, "Course", nullptr, nullptr, nullptr, nullptr, {}, {}},
    {ClusterMemberId, 0, "ClusterMember", kCreateClusterMember, nullptr, &Engine::createClusterMemberTable, nullptr, {}, {}},
    {TimeTagInfoId, 0, "TimeTagInfo", kCreateTimeTagInfo, nullptr, &Engine::createTimeTagInfoTable, nullptr, {}, {}},
    {MsgTopInfoId, 0, "MsgTopInfo", kCreateMsgTopInfo, nullptr, &Engine::createMsgTopInfoTable, nullptr, {}, {}},
    {UnknownMsgId, 0, "UnknownMsg", kCreateUnknownMsg, nullptr, &Engine::createUnknownMsgTable, nullptr, {}, {}},
    {AssistantEvaluateInfoId, 0, "AssistantEvaluateInfo", kCreateAssistantEvaluateInfo, nullptr,
     &Engine::createAssistantEvaluateInfoTable, nullptr, {}, {}},
};
// clang-format on

const SchemaTable& SchemaTable::row(int id) {
    for (const SchemaTable& t : kRows)
        if (t.id == id) return t;
    return kRows[0];  // not reached: every id has a row
}

}  // namespace KivEngine

using KivEngine::SchemaTable;

namespace {

QString tableName(const SchemaTable& table) {
    return QString::fromLatin1(table.name);
}

// The names of the tables and indexes the store holds now; false when they cannot be read.
bool schemaNames(const std::shared_ptr<SQLite::Database>& connection, QSet<QString>& names,
                 const KivEngine::CallSite& site) {
    KivEngine::StoreOperation op(connection, site);
    return op.read(
        QString::fromLatin1(kQuerySchemaNames), [](auto&) {},
        [&](const auto& q) { names.insert(q.value(QStringLiteral("name")).toString()); });
}

// Runs one schema statement on the caller's connection; logs a failure.
bool execSchema(std::shared_ptr<SQLite::Database> connection, const char* sql,
                const KivEngine::CallSite& site) {
    KivEngine::StoreOperation op(std::move(connection), site);
    return op.run(QString::fromLatin1(sql));
}

// The CREATE of a table, then what follows it; each failure logged.
void createTable(const std::shared_ptr<SQLite::Database>& connection, int id,
                 const KivEngine::CallSite& site) {
    const SchemaTable& table = SchemaTable::row(id);
    execSchema(connection, table.create, site);
    // SnapTime's row is inserted whatever the CREATE did: a start that finds no TableVersion rows
    // (the process ended before they were written) adds a further row, which the markers tolerate.
    if (table.afterCreate) execSchema(connection, table.afterCreate, site);
}

// The indexes of a table, each on its own; a failure is logged with the index's own text.
void createIndexes(const std::shared_ptr<SQLite::Database>& connection, int id,
                   const KivEngine::CallSite& site) {
    KivSQLite::KivSqlQuery query(connection);
    for (const SchemaTable::Index& index : SchemaTable::row(id).indexes) {
        if (!index.name) continue;
        if (!query.exec(QString::fromLatin1(index.create)))
            QMessageLogger(site.file, site.line, site.function).warning()
                << index.failureLog << query.lastError();
    }
}

// A migration: adds its column unless the probe finds the table's stored CREATE text mentions it
// already. A failing probe stops silently.
void migrate(std::shared_ptr<SQLite::Database> connection, int id, int migration,
             const KivEngine::CallSite& site) {
    const SchemaTable::Migration& m = SchemaTable::row(id).migrations[migration];
    KivEngine::StoreOperation op(std::move(connection), site);
    if (m.probe && (!op.query().exec(QString::fromLatin1(m.probe)) || op.query().hasRow())) return;
    op.run(QString::fromLatin1(m.alter));
}

// The column names of a table, lower-cased; false when they cannot be read.
bool columnNames(const std::shared_ptr<SQLite::Database>& connection, const SchemaTable& table,
                 QSet<QString>& names, const KivEngine::CallSite& site) {
    KivEngine::StoreOperation op(connection, site);
    return op.read(
        QStringLiteral("PRAGMA table_info(") + tableName(table) + QLatin1Char(')'), [](auto&) {},
        [&](const auto& q) { names.insert(q.value(QStringLiteral("name")).toString().toLower()); });
}

bool hasMigrations(const SchemaTable& table) {
    return table.migrations[0].column != nullptr;
}

// Whether the table holds every column a migration adds to it. Every write of a migrated table
// names its migrated columns, so a table without one of them takes no write at all.
bool hasMigratedColumns(const std::shared_ptr<SQLite::Database>& connection, const SchemaTable& table,
                        const KivEngine::CallSite& site) {
    QSet<QString> names;
    if (!columnNames(connection, table, names, site)) return false;
    for (const SchemaTable::Migration& m : table.migrations)
        if (m.column && !names.contains(QString::fromLatin1(m.column).toLower())) return false;
    return true;
}

void logRepair(const KivEngine::CallSite& site, const QString& what) {
    QMessageLogger(site.file, site.line, site.function).warning() << QStringLiteral("schema repair: ") + what;
}

}  // namespace

void DataBaseEngineImpl::createTables() {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const Connection connection = op.connection();
    TableVersionItem item;
    for (const SchemaTable& table : SchemaTable::kRows) {
        if (!table.create) continue;
        if (!queryTableVersion(connection, table.id, item)) {
            (this->*table.creator)(connection);
            if (table.indexCreator) (this->*table.indexCreator)(connection);
            continue;
        }
        for (const SchemaTable::Migration& m : table.migrations)
            if (m.column && item.version >= m.storedFrom && item.version < m.storedBelow)
                (this->*m.migrator)(connection);
    }
    repairSchema(connection);
    prepareCounts(connection);
    prepareUnsentIndex(connection);
    // A second init waits for the first one's write before it starts its own.
    if (m_tableVersionThread.joinable()) m_tableVersionThread.join();
    m_tableVersionThread = std::thread([this] { updateTableVersion(); });
}

// A start that met a failed write (an I/O error, a full disk) may have left a table or index
// uncreated while TableVersion, written later, says it exists; a version row never brings it back.
// So every start makes what is still missing, whatever TableVersion says, and says so once.
void DataBaseEngineImpl::repairSchema(Connection connection) {
    const CallSite site = KIV_CALL_SITE;
    QSet<QString> names;
    if (!schemaNames(connection, names, site)) return;  // a store that cannot be read is left alone
    for (const SchemaTable& table : SchemaTable::kRows) {
        if (!table.create || names.contains(tableName(table))) continue;
        const bool made = execSchema(connection, table.create, site);
        if (made && table.afterCreate) execSchema(connection, table.afterCreate, site);
        logRepair(site, QStringLiteral("table ") + tableName(table) +
                            (made ? QStringLiteral(" was missing, created")
                                  : QStringLiteral(" is missing and could not be created")));
        if (made) names.insert(tableName(table));
    }
    for (const SchemaTable& table : SchemaTable::kRows) {
        for (const SchemaTable::Index& index : table.indexes) {
            if (!index.name || index.beforeRepair) continue;
            const QString name = QString::fromLatin1(index.name);
            if (names.contains(name)) continue;
            const bool made = execSchema(connection, index.create, site);
            logRepair(site, QStringLiteral("index ") + name +
                                (made ? QStringLiteral(" was missing, created")
                                      : QStringLiteral(" is missing and could not be created")));
        }
    }
    // A migration whose ALTER failed leaves its column out; a stored version above this build's
    // is a newer layout and is left as it is.
    for (const SchemaTable& table : SchemaTable::kRows) {
        for (const SchemaTable::Migration& m : table.migrations) {
            if (!m.column || !names.contains(tableName(table))) continue;
            TableVersionItem item;
            if (queryTableVersion(connection, table.id, item) && item.version > table.version) continue;
            QSet<QString> columns;
            if (!columnNames(connection, table, columns, site)) continue;
            const QString column = QString::fromLatin1(m.column);
            if (columns.contains(column.toLower())) continue;
            const bool added = execSchema(connection, m.alter, site);
            logRepair(site, QStringLiteral("column ") + tableName(table) + QLatin1Char('.') + column +
                                (added ? QStringLiteral(" was missing, added")
                                       : QStringLiteral(" is missing and could not be added")));
        }
    }
    // An index that keeps rows out (svrid_index): the rows that got in meanwhile go first, both
    // steps or neither, so the duplicates go only together with the index that keeps them out.
    for (const SchemaTable& table : SchemaTable::kRows) {
        for (const SchemaTable::Index& index : table.indexes) {
            if (!index.name || !index.beforeRepair) continue;
            const QString name = QString::fromLatin1(index.name);
            if (names.contains(name)) continue;
            StoreOperation op(connection, site);
            int removed = 0;
            const bool made = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
                if (!op.run(QString::fromLatin1(index.beforeRepair))) return false;
                removed = op.query().numRowsAffected();
                return op.run(QString::fromLatin1(index.create));
            });
            if (!made) {
                logRepair(site, QStringLiteral("index ") + name +
                                    QStringLiteral(" is missing and could not be created"));
            } else if (removed > 0) {
                logRepair(site, QStringLiteral("index ") + name +
                                    QStringLiteral(" was missing, created after removing ") +
                                    QString::number(removed) + QStringLiteral(" older duplicate messages"));
            } else {
                logRepair(site, QStringLiteral("index ") + name + QStringLiteral(" was missing, created"));
            }
        }
    }
}

bool DataBaseEngineImpl::queryTableVersion(Connection connection, int id, TableVersionItem& item) {
    StoreOperation op(std::move(connection), KIV_CALL_SITE);
    bool found = false;
    const bool ok = op.readFirst(
        QString::fromLatin1(kQueryTableVersion), [&](auto& q) { q.bindValue(QStringLiteral(":id"), id); },
        [&](auto& q) {
            item.id = id;
            item.version = q.value(QStringLiteral("Version")).toInt();
            item.desc = q.value(QStringLiteral("Desc")).toString();
            found = true;
        });
    return ok && found;
}

// The creators and migrators the engine declares, each over its row.
void DataBaseEngineImpl::createTableVersionTable(Connection c) {
    createTable(c, TableVersionId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createSnapTimeTable(Connection c) {
    createTable(c, SnapTimeId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createSessionTable(Connection c) {
    createTable(c, SessionId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createChatMsgTable(Connection c) {
    createTable(c, ChatMsgId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createChatMsgIndex(Connection c) {
    createIndexes(c, ChatMsgId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createBizChatMsgTable(Connection c) {
    createTable(c, BizChatMsgId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createBizChatMsgIndex(Connection c) {
    createIndexes(c, BizChatMsgId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createUserInfoTable(Connection c) {
    createTable(c, UserInfoId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createClusterInfoTable(Connection c) {
    createTable(c, ClusterInfoId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createFriendRequestTable(Connection c) {
    createTable(c, FriendRequestId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createGroupNoticeTable(Connection c) {
    createTable(c, GroupNoticeId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createClusterMemberTable(Connection c) {
    createTable(c, ClusterMemberId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createTimeTagInfoTable(Connection c) {
    createTable(c, TimeTagInfoId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createMsgTopInfoTable(Connection c) {
    createTable(c, MsgTopInfoId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createUnknownMsgTable(Connection c) {
    createTable(c, UnknownMsgId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createAssistantEvaluateInfoTable(Connection c) {
    createTable(c, AssistantEvaluateInfoId, KIV_CALL_SITE);
}
void DataBaseEngineImpl::alterSessionColumn(Connection c) {
    migrate(c, SessionId, 0, KIV_CALL_SITE);
}
void DataBaseEngineImpl::alterUserInfoColumn(Connection c) {
    migrate(c, UserInfoId, 0, KIV_CALL_SITE);
}
void DataBaseEngineImpl::alterUserInfoColumn2(Connection c) {
    migrate(c, UserInfoId, 1, KIV_CALL_SITE);
}

// Records the version of every table the store holds now (and Course's row, which has no table):
// a table whose CREATE failed gets no row, so the next start still creates it, and a table whose
// migration failed keeps its older row. Rows go in id order, each written from its row in one pass
// of arg(), so a name is never read again as a place marker.
bool DataBaseEngineImpl::updateTableVersion() {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    QSet<QString> names;
    if (!schemaNames(op.connection(), names, KIV_CALL_SITE)) return false;
    QString sql;
    for (int id = 0; id < kTableCount; ++id) {
        const SchemaTable& table = SchemaTable::row(id);
        if (table.create && !names.contains(tableName(table))) continue;
        // A table still short of a migrated column keeps the version it had, so the next start
        // migrates it again.
        if (hasMigrations(table) && !hasMigratedColumns(op.connection(), table, KIV_CALL_SITE)) continue;
        sql += QString::fromLatin1(sql.isEmpty() ? kInsertFirstTableVersion : kInsertFurtherTableVersion)
                   .arg(QString::number(id), QString::number(table.version), tableName(table));
    }
    sql += QLatin1Char(';');
    return op.run(sql);
}
