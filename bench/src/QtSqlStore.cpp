/*
 * Runs the store operations through QtSql, with one connection per thread and store and a cache of
 * prepared queries inside each connection. An operation fetches its thread's connection, takes the
 * cached query for its SQL text, binds by name, executes, and turns rows into ChatMsg or Session
 * objects through column indexes resolved on first use. Writers also hold one process-wide mutex
 * and wrap their rows in a transaction. Cached queries are finished after reading, so the next
 * call can bind and run them again. Failures to open, configure or prepare throw, while a failed
 * execution is printed and reported through the return value.
 */
#include "QtSqlStore.h"

#include <QDataStream>
#include <QIODevice>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "BenchData.h"
#include "stores/StoreSql.h"

namespace Bench {

namespace StoreSql = KivEngine::StoreSql;

namespace {

using KivEngine::ClusterType;

// The order is a contract with readMessage, which reads c[0] to c[17] by these positions; moving a
// name here means moving the matching index there. The callers pass the count, 18, to resolve.
const char* const kMsgColumns[] = {"localID",    "msgID",      "replyMsgID",  "clusterID", "clusterType",
                                   "talkerUID",  "strTalker",  "type",        "time",      "mentions",
                                   "isAtMe",     "content",    "pushContent", "isUndone",  "isDeleted",
                                   "sentStatus", "translated", "extra"};
// Same contract with readSession: entry n here is what it reads as c[n].
const char* const kSessionColumns[] = {"clusterID",     "clusterType", "talkerUID", "strTalker", "msgType",
                                       "msgSentStatus", "msgLocalID",  "msgID",     "msgTime",   "msgContent",
                                       "msgIsUndone",   "unreadCount", "isAtMe",    "isVisible", "topMsgID",
                                       "svrIndex",      "lastMsgID",   "msgExtra"};

// Gives each store the key of its entries in t_connections. Serials are not reused, so a new store
// cannot pick up a connection that a destroyed one left behind in some thread.
std::atomic<int> g_nextSerial{0};
// Makes connection names unique. Qt's registry of connections is shared by the whole process, and
// adding a second one under a name in use would replace the first.
std::atomic<int> g_nextConnection{0};
std::mutex g_writeMutex;  // writers take it, as the engine's writes take the engine mutex

// A cached query with its column map. It is built on a given connection because a
// default-constructed QSqlQuery would go to Qt's default database.
struct Prepared {
    explicit Prepared(const QSqlDatabase& db) : query(db) {}
    QSqlQuery query;
    std::vector<int> columns;  // record index of each column name, resolved on the first row
};

// Returns nothing, so callers write "return fail(q), false" to print the error and give their
// result in one statement.
void fail(const QSqlQuery& q) {
    std::fprintf(stderr, "qtsql: %s\n", q.lastError().text().toUtf8().constData());
}

// Fills p.columns so that entry i is the result column called names[i]. It must run after exec(),
// since record() is empty for a query that is not active. Later calls return at once, which keeps
// the lookups by name out of repeated queries. A name the result lacks throws.
void resolve(Prepared& p, const char* const* names, int count) {
    if (!p.columns.empty()) return;
    const QSqlRecord record = p.query.record();
    for (int i = 0; i < count; ++i) {
        const int index = record.indexOf(QString::fromLatin1(names[i]));
        if (index < 0) throw std::runtime_error(std::string("qtsql: no column ") + names[i]);
        p.columns.push_back(index);
    }
}

// Builds a message from the row the query stands on; c is the map made from kMsgColumns. Ids come
// back as signed 64-bit integers and are cast to quint64, which restores the bits that id64
// stored.
MsgPtr readMessage(const QSqlQuery& q, const std::vector<int>& c) {
    auto msg = std::make_shared<ChatMsg>();
    msg->setLocalID(static_cast<quint64>(q.value(c[0]).toLongLong()));
    msg->setMsgID(q.value(c[1]).toULongLong());
    msg->setQuoteMsgID(q.value(c[2]).toULongLong());
    const auto type = static_cast<ClusterType>(q.value(c[4]).toInt());
    msg->setClusterID(ClusterID(static_cast<quint64>(q.value(c[3]).toLongLong()), type));
    msg->setTalkerUID(static_cast<quint64>(q.value(c[5]).toLongLong()));
    msg->setStrTalker(q.value(c[6]).toString());
    msg->setType(static_cast<ChatMsgType>(q.value(c[7]).toInt()));
    msg->setTime(static_cast<int>(q.value(c[8]).toUInt()));
    // The blob must be read with the same stream version that bindMessage writes with, or the
    // mentions would decode differently.
    const QByteArray mentions = q.value(c[9]).toByteArray();
    QDataStream stream(mentions);
    stream.setVersion(KivEngine::kStoreStreamVersion);
    msg->deserializeMentions(stream);
    msg->setIsMentionMe(q.value(c[10]).toBool());
    msg->setContent(q.value(c[11]).toString());
    msg->setPushContent(q.value(c[12]).toString());
    msg->setIsUndone(q.value(c[13]).toBool());
    msg->setIsDeleted(q.value(c[14]).toBool());
    msg->setSentStatus(static_cast<ChatMsg::SentStatus>(q.value(c[15]).toInt()));
    msg->setTranslated(q.value(c[16]).toString());
    msg->setExtra(q.value(c[17]).toString());
    return msg;
}

// Builds a session from the current row; c is the map made from kSessionColumns.
std::shared_ptr<Session> readSession(const QSqlQuery& q, const std::vector<int>& c) {
    auto s = std::make_shared<Session>();
    s->setClusterID(ClusterID(q.value(c[0]).toULongLong(), static_cast<ClusterType>(q.value(c[1]).toInt())));
    s->setTalkerUID(q.value(c[2]).toULongLong());
    s->setStrTalker(q.value(c[3]).toString());
    s->setMsgType(static_cast<ChatMsgType>(q.value(c[4]).toInt()));
    s->setMsgSentStatus(static_cast<ChatMsg::SentStatus>(q.value(c[5]).toInt()));
    s->setMsgLocalID(q.value(c[6]).toULongLong());
    s->setMsgID(q.value(c[7]).toULongLong());
    s->setMsgTime(q.value(c[8]).toUInt());
    s->setMsgContent(q.value(c[9]).toString());
    s->setMsgIsUndone(q.value(c[10]).toBool());
    s->setUnreadCount(static_cast<unsigned int>(q.value(c[11]).toInt()));
    s->setIsMentionMe(q.value(c[12]).toBool());
    s->setIsVisible(q.value(c[13]).toBool());
    s->setTopMsgID(q.value(c[14]).toULongLong());
    s->setSvrIndex(q.value(c[15]).toULongLong());
    s->setLastMsgID(q.value(c[16]).toULongLong());
    s->setMsgExtra(q.value(c[17]).toString());
    return s;
}

// 64-bit ids go in as qint64: the driver binds that as an INTEGER with the id's bits.
inline QVariant id64(quint64 v) {
    // The bits are kept and only the sign reading changes: 2^63 + 5 is stored as
    // -9223372036854775803, and casting back to quint64 gives the id again. SQL compares the
    // signed values, so ids from 2^63 up sort below zero.
    return QVariant(static_cast<qlonglong>(v));
}

// Binds the pair that identifies a conversation. The id alone is not enough, because ClusterID
// also carries a type. The SQL text has to use exactly these two parameter names.
void bindConversation(QSqlQuery& q, const ClusterID& conversation) {
    q.bindValue(QStringLiteral(":clusterID"), id64(conversation.id()));
    q.bindValue(QStringLiteral(":clusterType"), static_cast<int>(conversation.type()));
}

// Binds a message for either insert text, so both must use the same parameter names. localID is
// left out because addChatMsg takes it from the finished insert.
void bindMessage(QSqlQuery& q, const ChatMsg& msg) {
    QByteArray mentions;
    {
        // The scope ends the stream before the bytes are bound below.
        QDataStream stream(&mentions, QIODevice::WriteOnly);
        stream.setVersion(KivEngine::kStoreStreamVersion);
        msg.serializeMentions(stream);
    }
    q.bindValue(QStringLiteral(":msgID"), id64(msg.msgID()));
    q.bindValue(QStringLiteral(":replyMsgID"), id64(msg.quoteMsgID()));
    bindConversation(q, msg.clusterID());
    q.bindValue(QStringLiteral(":talkerUID"), id64(msg.talkerUID()));
    // An empty QString would bind as NULL in QtSql; the engine stores empty text.
    q.bindValue(QStringLiteral(":strTalker"), msg.strTalker().isNull() ? QString("") : msg.strTalker());
    q.bindValue(QStringLiteral(":type"), static_cast<int>(msg.type()));
    q.bindValue(QStringLiteral(":time"), msg.time());
    q.bindValue(QStringLiteral(":mentions"), mentions);
    q.bindValue(QStringLiteral(":isAtMe"), msg.isMentionMe() ? 1 : 0);
    q.bindValue(QStringLiteral(":content"), msg.content().isNull() ? QString("") : msg.content());
    q.bindValue(QStringLiteral(":isUndone"), msg.isUndone() ? 1 : 0);
    q.bindValue(QStringLiteral(":isDeleted"), msg.isDeleted() ? 1 : 0);
    q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(msg.sentStatus()));
    q.bindValue(QStringLiteral(":translated"), msg.translated().isNull() ? QString("") : msg.translated());
    q.bindValue(QStringLiteral(":extra"), msg.extra().isNull() ? QString("") : msg.extra());
}

// Binds a session for kUpdateSession. Null strings become empty ones for the same reason as in
// bindMessage: they would otherwise be stored as NULL.
void bindSession(QSqlQuery& q, const Session& s) {
    bindConversation(q, s.clusterID());
    q.bindValue(QStringLiteral(":talkerUID"), id64(s.talkerUID()));
    q.bindValue(QStringLiteral(":strTalker"), s.strTalker().isNull() ? QString("") : s.strTalker());
    q.bindValue(QStringLiteral(":msgType"), static_cast<int>(s.msgType()));
    q.bindValue(QStringLiteral(":msgSentStatus"), static_cast<int>(s.msgSentStatus()));
    q.bindValue(QStringLiteral(":msgLocalID"), id64(s.msgLocalID()));
    q.bindValue(QStringLiteral(":msgID"), id64(s.msgID()));
    q.bindValue(QStringLiteral(":msgTime"), static_cast<qlonglong>(s.msgTime()));
    q.bindValue(QStringLiteral(":msgContent"), s.msgContent().isNull() ? QString("") : s.msgContent());
    q.bindValue(QStringLiteral(":msgIsUndone"), s.msgIsUndone() ? 1 : 0);
    q.bindValue(QStringLiteral(":unreadCount"), s.unreadCount());
    q.bindValue(QStringLiteral(":isAtMe"), s.isMentionMe() ? 1 : 0);
    q.bindValue(QStringLiteral(":isVisible"), s.isVisible() ? 1 : 0);
    q.bindValue(QStringLiteral(":topMsgID"), id64(s.topMsgID()));
    q.bindValue(QStringLiteral(":svrIndex"), id64(s.svrIndex()));
    q.bindValue(QStringLiteral(":lastMsgID"), id64(s.lastMsgID()));
    q.bindValue(QStringLiteral(":msgExtra"), s.msgExtra().isNull() ? QString("") : s.msgExtra());
}

}  // namespace

// One thread's connection to one store file, with its cached queries. Qt allows a connection to be
// used only in the thread that created it, which is why instances live in a thread_local map.
struct QtSqlStore::Connection {
    Connection(const QString& file) : name(QStringLiteral("kiv-bench-%1").arg(g_nextConnection++)) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        // A statement that meets a lock waits up to 5,000 ms before failing as busy. The option
        // takes effect when the database opens, so it is set before open().
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) throw std::runtime_error("qtsql open: " + db.lastError().text().toStdString());
        QSqlQuery pragma(db);
        // WAL lets readers go on while one connection writes, and FULL syncs the log at each
        // commit. WAL mode stays with the file, but the other settings belong to the connection
        // and so are repeated for each one. 4194304 bytes is 4 MiB.
        for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;",
                                "PRAGMA foreign_keys=ON;", "PRAGMA journal_size_limit=4194304;"})
            if (!pragma.exec(QString::fromLatin1(sql)))
                throw std::runtime_error("qtsql pragma: " + pragma.lastError().text().toStdString());
    }
    ~Connection() {
        // The order matters: the queries go first because they use the connection, and the
        // QSqlDatabase copy is reset before removeDatabase, which would otherwise warn that the
        // connection is still in use.
        statements.clear();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    // Returns the query for sql, preparing it on first use. The map compares the pointer and not
    // the characters, so callers must pass constants that keep their address; a temporary string
    // could match an old entry by chance. A returned reference holds until the connection is
    // closed, since each query sits in its own heap object.
    Prepared& prepared(const char* sql) {
        auto it = statements.find(sql);
        if (it != statements.end()) return *it->second;
        auto p = std::make_unique<Prepared>(db);
        // Spares the driver from caching rows it has passed; it has to be set before the query is
        // prepared. Results can then only be walked with next().
        p->query.setForwardOnly(true);
        if (!p->query.prepare(QString::fromUtf8(sql)))
            throw std::runtime_error("qtsql prepare: " + p->query.lastError().text().toStdString());
        return *statements.emplace(sql, std::move(p)).first->second;
    }

    QString name;
    QSqlDatabase db;
    std::unordered_map<const char*, std::unique_ptr<Prepared>> statements;
};

namespace {
// This thread's connections, keyed by store serial. An entry lasts until closeThreadConnection()
// runs in the same thread or the thread ends.
thread_local std::unordered_map<int, std::unique_ptr<QtSqlStore::Connection>> t_connections;
}  // namespace

// Opens nothing; the file is first opened when a thread makes its first call.
QtSqlStore::QtSqlStore(QString file) : m_file(std::move(file)), m_serial(g_nextSerial++) {}

// Reaches only the connection of the destroying thread; other threads close theirs themselves or
// by ending.
QtSqlStore::~QtSqlStore() {
    closeThreadConnection();
}

// Opens this thread's connection on first use. If opening throws, the slot stays empty and the
// next call tries again.
QtSqlStore::Connection& QtSqlStore::connection() {
    std::unique_ptr<Connection>& slot = t_connections[m_serial];
    if (!slot) slot = std::make_unique<Connection>(m_file);
    return *slot;
}

// Does nothing if this thread has no connection. References obtained from connection() or
// prepared() are invalid afterwards.
void QtSqlStore::closeThreadConnection() {
    t_connections.erase(m_serial);
}

QString QtSqlStore::libraryVersion() {
    QSqlQuery q(connection().db);
    QString version;
    if (q.exec(QStringLiteral("SELECT sqlite_version()")) && q.next()) version = q.value(0).toString();
    if (q.exec(QStringLiteral("PRAGMA cipher_version")) && q.next())
        version += QStringLiteral(" (SQLCipher %1)").arg(q.value(0).toString());
    return version;
}

// Stores the messages in one transaction and writes the assigned ids back into the caller's
// objects. A row that fails is printed and skipped while the others are still committed, so false
// can mean that only part of the list was stored.
bool QtSqlStore::addChatMsg(const Msgs& msgs) {
    if (msgs.empty()) return true;
    // Taken before the transaction begins and held past the commit, so writers in this process
    // queue here and do not run into each other's database lock.
    std::lock_guard<std::mutex> lock(g_writeMutex);
    Connection& c = connection();
    if (!c.db.transaction()) return false;
    bool result = true;
    for (const MsgPtr& msg : msgs) {
        // The status picks the table: successfully sent messages go in through kInsertChatMsg, all
        // others through kInsertBizChatMsg.
        const bool intoChatMsg = msg->sentStatus() == ChatMsg::Success;
        QSqlQuery& insert =
            c.prepared(intoChatMsg ? StoreSql::kInsertChatMsg : StoreSql::kInsertBizChatMsg).query;
        if (!intoChatMsg) {
            QSqlQuery& last = c.prepared(StoreSql::kQueryLastMsgID).query;
            bindConversation(last, msg->clusterID());
            // An unsent message takes the conversation's last message id as its position, but at
            // least 10001. A result of 20500 gives 20500; a result of 0, no row or a failed query
            // gives 10001.
            quint64 position = 10001;
            if (last.exec() && last.next()) position = std::max<quint64>(last.value(0).toULongLong(), 10001);
            // Ends the read so the cached query can be bound again for the next unsent message.
            last.finish();
            msg->setMsgID(position);
        }
        // Comes after the position is set, because the msgID is bound from the message itself.
        bindMessage(insert, *msg);
        if (!insert.exec()) {
            fail(insert);
            result = false;
            continue;
        }
        // Reached only after a successful insert; a message that failed keeps the localID it came
        // with.
        msg->setLocalID(static_cast<quint64>(insert.lastInsertId().toLongLong()));
    }
    if (!c.db.commit()) {
        c.db.rollback();
        return false;
    }
    return result;
}

// Fills out in the order the SQL returns the rows. Having no rows is a success with an empty out,
// which is how a caller paging back recognizes the end.
bool QtSqlStore::queryChatMsgs(const ClusterID& conversation, Msgs& out, int limit, quint64 destMsgID) {
    out.clear();
    Prepared& p = connection().prepared(StoreSql::kQueryChatMsgsPageByPosition);
    QSqlQuery& q = p.query;
    bindConversation(q, conversation);
    q.bindValue(QStringLiteral(":limit"), limit);
    q.bindValue(QStringLiteral(":destMsgID"), id64(destMsgID));
    if (!q.exec()) return fail(q), false;
    resolve(p, kMsgColumns, 18);
    while (q.next()) out.push_back(readMessage(q, p.columns));
    q.finish();
    return true;
}

// With no matching row it still returns true and leaves out as it was, so the caller should pass
// an empty pointer and test it. The four bound types are the command kinds the query is given by
// value.
bool QtSqlStore::queryLastChatMsg(const ClusterID& conversation, MsgPtr& out) {
    Prepared& p = connection().prepared(StoreSql::kQueryLastChatMsgByPosition);
    QSqlQuery& q = p.query;
    bindConversation(q, conversation);
    q.bindValue(QStringLiteral(":Undo"), static_cast<int>(KivEngine::ChatMsgType_Undo));
    q.bindValue(QStringLiteral(":Modify"), static_cast<int>(KivEngine::ChatMsgType_Modify));
    q.bindValue(QStringLiteral(":Hide"), static_cast<int>(KivEngine::ChatMsgType_Hide));
    q.bindValue(QStringLiteral(":SensitiveCmd"), static_cast<int>(KivEngine::ChatMsgType_SensitiveCmd));
    if (!q.exec()) return fail(q), false;
    resolve(p, kMsgColumns, 18);
    if (q.next()) out = readMessage(q, p.columns);
    q.finish();
    return true;
}

bool QtSqlStore::queryChatMsgCount(int& count) {
    count = 0;
    QSqlQuery& q = connection().prepared(StoreSql::kQueryKeptCount).query;
    if (!q.exec()) return fail(q), false;
    if (q.next()) count = q.value(0).toInt();
    q.finish();
    return true;
}

// Returns the count directly, so a failed query gives 0 and looks the same as an empty range. kUid
// is bound as the user's own id.
int QtSqlStore::calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) {
    QSqlQuery& q = connection().prepared(StoreSql::kCalcValidMsgCountCovered).query;
    bindConversation(q, conversation);
    q.bindValue(QStringLiteral(":srcMsgID"), id64(srcMsgID));
    q.bindValue(QStringLiteral(":destMsgID"), id64(destMsgID));
    q.bindValue(QStringLiteral(":myself"), id64(kUid));
    q.bindValue(QStringLiteral(":Undo"), static_cast<int>(KivEngine::ChatMsgType_Undo));
    q.bindValue(QStringLiteral(":Modify"), static_cast<int>(KivEngine::ChatMsgType_Modify));
    q.bindValue(QStringLiteral(":Hide"), static_cast<int>(KivEngine::ChatMsgType_Hide));
    q.bindValue(QStringLiteral(":SensitiveCmd"), static_cast<int>(KivEngine::ChatMsgType_SensitiveCmd));
    int count = 0;
    if (!q.exec()) return fail(q), 0;
    if (q.next()) count += q.value(0).toInt();
    q.finish();
    return count;
}

bool QtSqlStore::queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                        std::vector<quint64>& out) {
    out.clear();
    QSqlQuery& q = connection().prepared(StoreSql::kQueryMentionMeChatMsgs).query;
    bindConversation(q, conversation);
    q.bindValue(QStringLiteral(":msgIDIndex"), id64(msgIDIndex));
    if (!q.exec()) return fail(q), false;
    while (q.next()) out.push_back(q.value(0).toULongLong());
    q.finish();
    return true;
}

// The current message's status decides which of two texts runs. Only the text for sent messages
// has a :sentStatus parameter, hence the conditional bind below. A null current gives false;
// finding nothing gives true with out untouched.
bool QtSqlStore::queryPreviousMsg(const ClusterID& conversation, const MsgPtr& current, ChatMsgType type,
                                  MsgPtr& out) {
    if (!current) return false;
    const bool sent = current->sentStatus() == ChatMsg::Success;
    Prepared& p = connection().prepared(sent ? StoreSql::kQueryPreviousFromSentByPosition
                                             : StoreSql::kQueryPreviousFromUnsentByPosition);
    QSqlQuery& q = p.query;
    bindConversation(q, conversation);
    q.bindValue(QStringLiteral(":type"), static_cast<int>(type));
    q.bindValue(QStringLiteral(":msgID"), id64(current->msgID()));
    if (sent) q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(ChatMsg::Success));
    if (!q.exec()) return fail(q), false;
    resolve(p, kMsgColumns, 18);
    if (q.next()) out = readMessage(q, p.columns);
    q.finish();
    return true;
}

// A missing message is not an error: the result is true and out keeps its value.
bool QtSqlStore::queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID, MsgPtr& out) {
    Prepared& p = connection().prepared(StoreSql::kQueryChatMsgByMsgID);
    QSqlQuery& q = p.query;
    bindConversation(q, conversation);
    q.bindValue(QStringLiteral(":msgID"), id64(msgID));
    if (!q.exec()) return fail(q), false;
    resolve(p, kMsgColumns, 18);
    if (q.next()) out = readMessage(q, p.columns);
    q.finish();
    return true;
}

// An empty list returns false before out is cleared, so out then still holds what the caller had
// in it.
bool QtSqlStore::queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                  std::vector<quint64>& out) {
    if (msgIDs.empty()) return false;
    QString list;
    for (size_t i = 0; i < msgIDs.size(); ++i) {
        if (i > 0) list += QLatin1Char(',');
        // Written signed because the column holds signed values: ids 7 and 9 give "7,9", and the
        // largest quint64 gives "-1". Only digits, signs and commas can enter the SQL text this
        // way.
        list += QString::number(static_cast<qint64>(msgIDs[i]));
    }
    out.clear();
    // The ids are part of the text: a query of its own, prepared for this call.
    QSqlQuery q(connection().db);
    q.setForwardOnly(true);
    // Bypasses the cache of prepared(), which is keyed by the address of a constant and could not
    // tell one list from another.
    if (!q.prepare(QString::fromUtf8(StoreSql::kQueryStoredMsgId).arg(list))) return fail(q), false;
    bindConversation(q, conversation);
    if (!q.exec()) return fail(q), false;
    const int msgID = q.record().indexOf(QStringLiteral("msgID"));
    while (q.next()) out.push_back(q.value(msgID).toULongLong());
    return true;
}

bool QtSqlStore::querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) {
    out.clear();
    // The two texts are cached separately, so each resolves its own column map.
    Prepared& p =
        connection().prepared(includeHidden ? StoreSql::kQueryAllSessions : StoreSql::kQueryVisibleSessions);
    QSqlQuery& q = p.query;
    if (!q.exec()) return fail(q), false;
    resolve(p, kSessionColumns, 18);
    while (q.next()) out.push_back(readSession(q, p.columns));
    q.finish();
    return true;
}

// Writes all sessions in one transaction under the same mutex as addChatMsg. A failed row makes
// the result false but does not stop the rest from being committed.
bool QtSqlStore::updateSession(const std::vector<std::shared_ptr<Session>>& sessions) {
    if (sessions.empty()) return true;
    std::lock_guard<std::mutex> lock(g_writeMutex);
    Connection& c = connection();
    if (!c.db.transaction()) return false;
    bool result = true;
    QSqlQuery& insert = c.prepared(StoreSql::kUpdateSession).query;
    for (const auto& s : sessions) {
        bindSession(insert, *s);
        if (!insert.exec()) {
            fail(insert);
            result = false;
        }
    }
    // A failed commit is rolled back, so the connection is not left inside a transaction when the
    // next write begins.
    if (!c.db.commit()) {
        c.db.rollback();
        return false;
    }
    return result;
}

}  // namespace Bench
