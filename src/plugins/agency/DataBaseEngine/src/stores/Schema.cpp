// Schema: every table and index of the user's database, the two migrations, and the table-version
// registry that TableVersion records in the background after each start.
#include <QDebug>
#include <QMessageLogger>
#include <QSet>
#include <tuple>
#include <vector>

#include "DataBaseEngineImpl.h"

using KivEngine::TableVersionItem;

namespace {

// (table id, current version, table name); the vector index is the id. Course has a row here and
// in TableVersion but no table.
const std::vector<std::tuple<int, int, QString>> g_tableVersions = {
    {0, 0, QStringLiteral("TableVersion")},
    {1, 0, QStringLiteral("SnapTime")},
    {2, 1, QStringLiteral("Session")},
    {3, 0, QStringLiteral("ChatMsg")},
    {4, 3, QStringLiteral("UserInfo")},
    {5, 0, QStringLiteral("ClusterInfo")},
    {6, 0, QStringLiteral("FriendRequest")},
    {7, 0, QStringLiteral("GroupNotice")},
    {8, 0, QStringLiteral("Course")},
    {9, 0, QStringLiteral("ClusterMember")},
    {10, 0, QStringLiteral("BizChatMsg")},
    {11, 0, QStringLiteral("TimeTagInfo")},
    {12, 0, QStringLiteral("MsgTopInfo")},
    {13, 0, QStringLiteral("UnknownMsg")},
    {14, 0, QStringLiteral("AssistantEvaluateInfo")},
};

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
};

int registryVersion(int id) {
    return std::get<1>(g_tableVersions[id]);
}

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
const char kCreateBizChatMsgIndex[] =
    "CREATE INDEX biz_clusterId_index ON BizChatMsg (clusterID,clusterType);";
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

QString tableName(int id) {
    return std::get<2>(g_tableVersions[id]);
}

// The tables of the store (every registry row but Course) and the three indexes.
const int kStoreTables[] = {TableVersionId, SnapTimeId,
                            SessionId,      ChatMsgId,
                            BizChatMsgId,   UserInfoId,
                            ClusterInfoId,  FriendRequestId,
                            GroupNoticeId,  ClusterMemberId,
                            TimeTagInfoId,  MsgTopInfoId,
                            UnknownMsgId,   AssistantEvaluateInfoId};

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

// The CREATE TABLE statement of a store table.
const char* createTableStatement(int id) {
    switch (id) {
        case TableVersionId:
            return kCreateTableVersion;
        case SnapTimeId:
            return kCreateSnapTime;
        case SessionId:
            return kCreateSession;
        case ChatMsgId:
            return kCreateChatMsg;
        case BizChatMsgId:
            return kCreateBizChatMsg;
        case UserInfoId:
            return kCreateUserInfo;
        case ClusterInfoId:
            return kCreateClusterInfo;
        case FriendRequestId:
            return kCreateFriendRequest;
        case GroupNoticeId:
            return kCreateGroupNotice;
        case ClusterMemberId:
            return kCreateClusterMember;
        case TimeTagInfoId:
            return kCreateTimeTagInfo;
        case MsgTopInfoId:
            return kCreateMsgTopInfo;
        case UnknownMsgId:
            return kCreateUnknownMsg;
        case AssistantEvaluateInfoId:
            return kCreateAssistantEvaluateInfo;
        default:
            return nullptr;
    }
}

// The columns that migrations add to older tables. Every write of Session and UserInfo names them,
// so a table without one of them takes no write at all.
struct MigratedColumn {
    int table;
    const char* column;
    const char* alter;
};
const MigratedColumn kMigratedColumns[] = {
    {SessionId, "msgExtra", kAlterSession},
    {UserInfoId, "timeTag", kAlterUserInfoTimeTag},
    {UserInfoId, "email", kAlterUserInfoEmail},
};

// The column names of a table, lower-cased; false when they cannot be read.
bool columnNames(const std::shared_ptr<SQLite::Database>& connection, int table, QSet<QString>& names,
                 const KivEngine::CallSite& site) {
    KivEngine::StoreOperation op(connection, site);
    return op.read(
        QStringLiteral("PRAGMA table_info(") + tableName(table) + QLatin1Char(')'), [](auto&) {},
        [&](const auto& q) { names.insert(q.value(QStringLiteral("name")).toString().toLower()); });
}

// Whether the table holds every column a migration adds to it.
bool hasMigratedColumns(const std::shared_ptr<SQLite::Database>& connection, int table,
                        const KivEngine::CallSite& site) {
    QSet<QString> names;
    if (!columnNames(connection, table, names, site)) return false;
    for (const MigratedColumn& c : kMigratedColumns)
        if (c.table == table && !names.contains(QString::fromLatin1(c.column).toLower())) return false;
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
    for (int id : {TableVersionId, SnapTimeId, SessionId, ChatMsgId, BizChatMsgId, UserInfoId, ClusterInfoId,
                   FriendRequestId, GroupNoticeId, ClusterMemberId, TimeTagInfoId, MsgTopInfoId, UnknownMsgId,
                   AssistantEvaluateInfoId}) {
        if (!queryTableVersion(connection, id, item)) {
            switch (id) {
                case TableVersionId:
                    createTableVersionTable(connection);
                    break;
                case SnapTimeId:
                    createSnapTimeTable(connection);
                    break;
                case SessionId:
                    createSessionTable(connection);
                    break;
                case ChatMsgId:
                    createChatMsgTable(connection);
                    createChatMsgIndex(connection);
                    break;
                case BizChatMsgId:
                    createBizChatMsgTable(connection);
                    createBizChatMsgIndex(connection);
                    break;
                case UserInfoId:
                    createUserInfoTable(connection);
                    break;
                case ClusterInfoId:
                    createClusterInfoTable(connection);
                    break;
                case FriendRequestId:
                    createFriendRequestTable(connection);
                    break;
                case GroupNoticeId:
                    createGroupNoticeTable(connection);
                    break;
                case ClusterMemberId:
                    createClusterMemberTable(connection);
                    break;
                case TimeTagInfoId:
                    createTimeTagInfoTable(connection);
                    break;
                case MsgTopInfoId:
                    createMsgTopInfoTable(connection);
                    break;
                case UnknownMsgId:
                    createUnknownMsgTable(connection);
                    break;
                case AssistantEvaluateInfoId:
                    createAssistantEvaluateInfoTable(connection);
                    break;
                default:
                    break;
            }
        } else if (id == SessionId) {
            if (item.version == 0 && registryVersion(SessionId) >= 1) alterSessionColumn(connection);
        } else if (id == UserInfoId) {
            if ((item.version == 0 || item.version == 1) && registryVersion(UserInfoId) >= 1) {
                alterUserInfoColumn(connection);
                alterUserInfoColumn2(connection);
            } else if (item.version <= 3) {
                alterUserInfoColumn2(connection);
            }
        }
    }
    repairSchema(connection);
    prepareCounts(connection);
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
    for (int id : kStoreTables) {
        if (names.contains(tableName(id))) continue;
        const bool made = execSchema(connection, createTableStatement(id), site);
        if (made && id == SnapTimeId) execSchema(connection, kInsertSnapTime, site);
        logRepair(site, QStringLiteral("table ") + tableName(id) +
                            (made ? QStringLiteral(" was missing, created")
                                  : QStringLiteral(" is missing and could not be created")));
        if (made) names.insert(tableName(id));
    }
    for (const char* index : {"clusterId_index", "biz_clusterId_index"}) {
        const QString name = QString::fromLatin1(index);
        if (names.contains(name)) continue;
        const bool made = execSchema(
            connection,
            name == QLatin1String("clusterId_index") ? kCreateChatMsgClusterIndex : kCreateBizChatMsgIndex,
            site);
        logRepair(site, QStringLiteral("index ") + name +
                            (made ? QStringLiteral(" was missing, created")
                                  : QStringLiteral(" is missing and could not be created")));
    }
    // A migration whose ALTER failed leaves its column out; a stored version above this build's
    // is a newer layout and is left as it is.
    for (const MigratedColumn& c : kMigratedColumns) {
        if (!names.contains(tableName(c.table))) continue;
        TableVersionItem item;
        if (queryTableVersion(connection, c.table, item) && item.version > registryVersion(c.table)) continue;
        QSet<QString> columns;
        if (!columnNames(connection, c.table, columns, site)) continue;
        const QString column = QString::fromLatin1(c.column);
        if (columns.contains(column.toLower())) continue;
        const bool added = execSchema(connection, c.alter, site);
        logRepair(site, QStringLiteral("column ") + tableName(c.table) + QLatin1Char('.') + column +
                            (added ? QStringLiteral(" was missing, added")
                                   : QStringLiteral(" is missing and could not be added")));
    }
    if (!names.contains(QStringLiteral("svrid_index"))) {
        // Both steps or neither: the duplicates go only together with the index that keeps them out.
        StoreOperation op(connection, site);
        int removed = 0;
        const bool made = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
            if (!op.run(QString::fromLatin1(kDeleteSvrIdDuplicates))) return false;
            removed = op.query().numRowsAffected();
            return op.run(QString::fromLatin1(kCreateChatMsgSvrIdIndex));
        });
        if (!made) {
            logRepair(site, QStringLiteral("index svrid_index is missing and could not be created"));
        } else if (removed > 0) {
            logRepair(site, QStringLiteral("index svrid_index was missing, created after removing ") +
                                QString::number(removed) + QStringLiteral(" older duplicate messages"));
        } else {
            logRepair(site, QStringLiteral("index svrid_index was missing, created"));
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

void DataBaseEngineImpl::createTableVersionTable(Connection c) {
    execSchema(c, kCreateTableVersion, KIV_CALL_SITE);
}

void DataBaseEngineImpl::createSnapTimeTable(Connection c) {
    // The row is inserted whatever the CREATE did: a start that finds no TableVersion rows (the
    // process ended before they were written) adds a further row, which the markers tolerate.
    execSchema(c, kCreateSnapTime, KIV_CALL_SITE);
    execSchema(c, kInsertSnapTime, KIV_CALL_SITE);
}

void DataBaseEngineImpl::createSessionTable(Connection c) {
    execSchema(c, kCreateSession, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createChatMsgTable(Connection c) {
    execSchema(c, kCreateChatMsg, KIV_CALL_SITE);
}

void DataBaseEngineImpl::createChatMsgIndex(Connection connection) {
    KivSQLite::KivSqlQuery query(connection);
    if (!query.exec(QString::fromLatin1(kCreateChatMsgClusterIndex)))
        qWarning() << "create id_unread_index fail:" << query.lastError();
    if (!query.exec(QString::fromLatin1(kCreateChatMsgSvrIdIndex)))
        qWarning() << "create svrid_index fail:" << query.lastError();
}

void DataBaseEngineImpl::createBizChatMsgTable(Connection c) {
    execSchema(c, kCreateBizChatMsg, KIV_CALL_SITE);
}

void DataBaseEngineImpl::createBizChatMsgIndex(Connection connection) {
    KivSQLite::KivSqlQuery query(connection);
    if (!query.exec(QString::fromLatin1(kCreateBizChatMsgIndex)))
        qWarning() << "create id_unread_index fail:" << query.lastError();
}

void DataBaseEngineImpl::createUserInfoTable(Connection c) {
    execSchema(c, kCreateUserInfo, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createClusterInfoTable(Connection c) {
    execSchema(c, kCreateClusterInfo, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createFriendRequestTable(Connection c) {
    execSchema(c, kCreateFriendRequest, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createGroupNoticeTable(Connection c) {
    execSchema(c, kCreateGroupNotice, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createClusterMemberTable(Connection c) {
    execSchema(c, kCreateClusterMember, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createTimeTagInfoTable(Connection c) {
    execSchema(c, kCreateTimeTagInfo, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createMsgTopInfoTable(Connection c) {
    execSchema(c, kCreateMsgTopInfo, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createUnknownMsgTable(Connection c) {
    execSchema(c, kCreateUnknownMsg, KIV_CALL_SITE);
}
void DataBaseEngineImpl::createAssistantEvaluateInfoTable(Connection c) {
    execSchema(c, kCreateAssistantEvaluateInfo, KIV_CALL_SITE);
}

void DataBaseEngineImpl::alterSessionColumn(Connection c) {
    execSchema(c, kAlterSession, KIV_CALL_SITE);
}

namespace {

// Adds a column to UserInfo unless its stored CREATE text already mentions it. A failing probe
// stops silently.
void alterUserInfo(std::shared_ptr<SQLite::Database> connection, const char* probe, const char* alter,
                   const KivEngine::CallSite& site) {
    KivEngine::StoreOperation op(std::move(connection), site);
    if (!op.query().exec(QString::fromLatin1(probe)) || op.query().hasRow()) return;
    op.run(QString::fromLatin1(alter));
}

}  // namespace

void DataBaseEngineImpl::alterUserInfoColumn(Connection c) {
    alterUserInfo(c, kProbeUserInfoTimeTag, kAlterUserInfoTimeTag, KIV_CALL_SITE);
}

void DataBaseEngineImpl::alterUserInfoColumn2(Connection c) {
    alterUserInfo(c, kProbeUserInfoEmail, kAlterUserInfoEmail, KIV_CALL_SITE);
}

// Records the version of every table the store holds now (and Course's row, which has no table):
// a table whose CREATE failed gets no row, so the next start still creates it, and a table whose
// migration failed keeps its older row. Each row is written
// from the registry in one pass of arg(), so a name is never read again as a place marker.
bool DataBaseEngineImpl::updateTableVersion() {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    QSet<QString> names;
    if (!schemaNames(op.connection(), names, KIV_CALL_SITE)) return false;
    QString sql;
    for (const auto& row : g_tableVersions) {
        const int id = std::get<0>(row);
        if (id != CourseId && !names.contains(std::get<2>(row))) continue;
        // A table still short of a migrated column keeps the version it had, so the next start
        // migrates it again.
        if ((id == SessionId || id == UserInfoId) && !hasMigratedColumns(op.connection(), id, KIV_CALL_SITE))
            continue;
        const QString number = QString::number(id);
        const QString version = QString::number(std::get<1>(row));
        sql += QString::fromLatin1(sql.isEmpty() ? kInsertFirstTableVersion : kInsertFurtherTableVersion)
                   .arg(number, version, std::get<2>(row));
    }
    sql += QLatin1Char(';');
    return op.run(sql);
}
