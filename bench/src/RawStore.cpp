/*
 * Runs the store operations directly on the SQLite C interface, as RawStore on top of
 * RawConnection. Each thread gets its own connection per store, opened and keyed on first use, and
 * each connection keeps its compiled statements together with the resolved parameter indexes. An
 * operation binds by position in the name list it passed to prepared(), then steps through
 * readRows, readFirst or stepDone, which reset the statement for the next use. Writers take the
 * store's mutex and an immediate transaction. Errors in opening and preparing throw; errors while
 * stepping are printed and returned as false.
 */
#include "RawStore.h"

#include <sqlite3.h>

#include <QDataStream>
#include <QIODevice>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BenchData.h"
#include "stores/StoreSql.h"

namespace Bench {

namespace StoreSql = KivEngine::StoreSql;

namespace {

using KivEngine::ClusterType;

// Without a handle there is no stored message, so the generic text for the code is used. The
// number in brackets keeps the exact code visible.
std::string errorOf(sqlite3* db, int rc) {
    return std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + " (" + std::to_string(rc) + ")";
}

// SQLITE_STATIC makes SQLite keep the pointer and copy nothing, so utf8 must stay alive and
// unchanged until the statement has been stepped. The insert functions hold such bytes in RowTexts
// for that reason.
inline void bindText(sqlite3_stmt* st, int index, const QByteArray& utf8) {
    // constData() of an empty array is "", so empty text stays text, as in the engine.
    sqlite3_bind_text(st, index, utf8.constData(), utf8.size(), SQLITE_STATIC);
}

// SQLite gives 0 for a NULL column, so callers cannot tell NULL from a stored zero.
inline qint64 integer(sqlite3_stmt* st, int column) {
    return sqlite3_column_int64(st, column);
}

// Copies the bytes into a QString, because SQLite's buffer is valid only until the statement moves
// on or is reset. The length comes from SQLite, so a zero character inside the text does not cut
// it short.
inline QString text(sqlite3_stmt* st, int column) {
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, column)),
                             sqlite3_column_bytes(st, column));
}

// Columns of "SELECT *" on ChatMsg or BizChatMsg, by position.
enum MsgColumn {
    // Starts at 0, the number of the first result column in SQLite. The order must stay in step
    // with kMsgColumnNames, against which checkColumns compares a real result.
    cLocalID,
    cMsgID,
    cReplyMsgID,
    cClusterID,
    cClusterType,
    cTalkerUID,
    cStrTalker,
    cType,
    cTime,
    cMentions,
    cIsAtMe,
    cContent,
    cPushContent,
    cIsUndone,
    cIsDeleted,
    cSentStatus,
    cTranslated,
    cExtra,
    // Not a column: it follows the last one and so equals their count, 18.
    cMsgColumns
};
// Entry n names the column that MsgColumn numbers n.
const char* const kMsgColumnNames[] = {"localID",    "msgID",      "replyMsgID",  "clusterID", "clusterType",
                                       "talkerUID",  "strTalker",  "type",        "time",      "mentions",
                                       "isAtMe",     "content",    "pushContent", "isUndone",  "isDeleted",
                                       "sentStatus", "translated", "extra"};

// Columns of "SELECT *" on Session, by position.
const char* const kSessionColumnNames[] = {
    "clusterID",  "clusterType", "talkerUID", "strTalker",  "msgType",     "msgSentStatus",
    "msgLocalID", "msgID",       "msgTime",   "msgContent", "msgIsUndone", "unreadCount",
    "isAtMe",     "isVisible",   "topMsgID",  "svrIndex",   "lastMsgID",   "msgExtra"};

// Positions are fixed by the table; check them once per statement rather than trust them.
void checkColumns(sqlite3_stmt* st, const char* const* names, int count) {
    // The count is compared first, so that the loop below cannot ask for a column the statement
    // lacks. This works on a statement that has only been prepared, before any row is read.
    if (sqlite3_column_count(st) != count)
        throw std::runtime_error("unexpected column count: " + std::string(sqlite3_sql(st)));
    // Compared without regard to case, as SQL treats column names.
    for (int i = 0; i < count; ++i)
        if (sqlite3_stricmp(sqlite3_column_name(st, i), names[i]) != 0)
            throw std::runtime_error(std::string("unexpected column ") + sqlite3_column_name(st, i));
}

// Builds a message from the row the statement stands on. Everything is copied into the message, so
// it stays valid after the next step or reset. Ids are stored signed and cast back to quint64 with
// their bits unchanged.
MsgPtr readMessage(sqlite3_stmt* st) {
    auto msg = std::make_shared<ChatMsg>();
    msg->setLocalID(static_cast<quint64>(integer(st, cLocalID)));
    msg->setMsgID(static_cast<quint64>(integer(st, cMsgID)));
    msg->setQuoteMsgID(static_cast<quint64>(integer(st, cReplyMsgID)));
    msg->setClusterID(ClusterID(static_cast<quint64>(integer(st, cClusterID)),
                                static_cast<ClusterType>(static_cast<int>(integer(st, cClusterType)))));
    msg->setTalkerUID(static_cast<quint64>(integer(st, cTalkerUID)));
    msg->setStrTalker(text(st, cStrTalker));
    msg->setType(static_cast<ChatMsgType>(static_cast<int>(integer(st, cType))));
    msg->setTime(static_cast<int>(static_cast<uint>(integer(st, cTime))));
    {
        // fromRawData wraps SQLite's memory without copying it. That memory lasts only until the
        // next step or reset, so the array and its stream are confined to this block.
        const QByteArray mentions =
            QByteArray::fromRawData(static_cast<const char*>(sqlite3_column_blob(st, cMentions)),
                                    sqlite3_column_bytes(st, cMentions));
        QDataStream stream(mentions);
        stream.setVersion(KivEngine::kStoreStreamVersion);
        msg->deserializeMentions(stream);
    }
    msg->setIsMentionMe(integer(st, cIsAtMe) != 0);
    msg->setContent(text(st, cContent));
    msg->setPushContent(text(st, cPushContent));
    msg->setIsUndone(integer(st, cIsUndone) != 0);
    msg->setIsDeleted(integer(st, cIsDeleted) != 0);
    msg->setSentStatus(static_cast<ChatMsg::SentStatus>(static_cast<int>(integer(st, cSentStatus))));
    msg->setTranslated(text(st, cTranslated));
    msg->setExtra(text(st, cExtra));
    return msg;
}

// The literal positions 0 to 17 follow kSessionColumnNames; a change in one needs the same change
// in the other.
std::shared_ptr<Session> readSession(sqlite3_stmt* st) {
    auto s = std::make_shared<Session>();
    s->setClusterID(ClusterID(static_cast<quint64>(integer(st, 0)),
                              static_cast<ClusterType>(static_cast<int>(integer(st, 1)))));
    s->setTalkerUID(static_cast<quint64>(integer(st, 2)));
    s->setStrTalker(text(st, 3));
    s->setMsgType(static_cast<ChatMsgType>(static_cast<int>(integer(st, 4))));
    s->setMsgSentStatus(static_cast<ChatMsg::SentStatus>(static_cast<int>(integer(st, 5))));
    s->setMsgLocalID(static_cast<quint64>(integer(st, 6)));
    s->setMsgID(static_cast<quint64>(integer(st, 7)));
    s->setMsgTime(static_cast<uint>(integer(st, 8)));
    s->setMsgContent(text(st, 9));
    s->setMsgIsUndone(integer(st, 10) != 0);
    s->setUnreadCount(static_cast<unsigned int>(static_cast<int>(integer(st, 11))));
    s->setIsMentionMe(integer(st, 12) != 0);
    s->setIsVisible(integer(st, 13) != 0);
    s->setTopMsgID(static_cast<quint64>(integer(st, 14)));
    s->setSvrIndex(static_cast<quint64>(integer(st, 15)));
    s->setLastMsgID(static_cast<quint64>(integer(st, 16)));
    s->setMsgExtra(text(st, 17));
    return s;
}

// Relies on the caller having named :clusterID first and :clusterType second in its prepared()
// list. The order of the parameters in the SQL text does not matter, since index holds their
// resolved numbers.
void bindConversation(RawConnection::Prepared& p, const ClusterID& conversation) {
    sqlite3_bind_int64(p.statement, p.index[0], static_cast<sqlite3_int64>(conversation.id()));
    sqlite3_bind_int64(p.statement, p.index[1], static_cast<int>(conversation.type()));
}

// Reports failure as false where RawConnection::exec throws, so a writer can still roll back after
// a failed COMMIT.
bool runOn(sqlite3* db, const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    std::fprintf(stderr, "raw: %s: %s\n", sql, errorOf(db, rc).c_str());
    return false;
}

// Steps through every row, handing each to row(); resets. False on a failed step.
template <typename Row>
bool readRows(sqlite3_stmt* st, Row&& row) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    // Resets before looking at rc, so the statement is released on failure as well and stops
    // holding its read lock. The bindings survive a reset.
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) return true;
    std::fprintf(stderr, "raw: %s\n", sqlite3_errstr(rc));
    return false;
}

// Steps to the first row only, handing it to row() if there is one; resets.
template <typename Row>
bool readFirst(sqlite3_stmt* st, Row&& row) {
    // A missing row also returns true without calling row(). Callers therefore set their result to
    // a default first, or leave the caller's out as it was.
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) row(st);
    // Drops any remaining rows. The pointers row() got from SQLite end here, so row() has to copy
    // what it keeps.
    sqlite3_reset(st);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
    std::fprintf(stderr, "raw: %s\n", sqlite3_errstr(rc));
    return false;
}

// A thread's connections, by the serial of their store (never reused, unlike an address).
thread_local std::unordered_map<int, std::unique_ptr<RawConnection>> t_connections;

}  // namespace

// Opens and configures the connection, throwing if any step fails. The handle is opened without
// SQLite's own mutex, so it must never be used by two threads at once; RawStore ensures that by
// keeping it in a thread_local map.
RawConnection::RawConnection(const QString& file, const QString& passphrase, int busyTimeoutMs) {
    const QByteArray path = file.toUtf8();
    // Opened as the engine opens its connections: one thread at a time, so without SQLite's mutex.
    const int rc = sqlite3_open_v2(path.constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The text belongs to the handle, so it is copied before the handle is closed. SQLite
        // usually hands out a handle even when opening fails, and it has to be closed all the
        // same.
        const std::string message = errorOf(m_db, rc);
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error("raw open: " + message);
    }
    // Failures then carry the detailed code, for example 517 (a busy snapshot) and not just 5
    // (busy).
    sqlite3_extended_result_codes(m_db, 1);
    // With a timeout of 0 or less no wait is set, and a locked database fails at once.
    if (busyTimeoutMs > 0) sqlite3_busy_timeout(m_db, busyTimeoutMs);
    QString quoted = passphrase;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    exec(QStringLiteral("PRAGMA key='%1';").arg(quoted).toUtf8().constData());
    exec("PRAGMA cipher_compatibility = 3;");
    exec("PRAGMA journal_mode=WAL;");
    exec("PRAGMA synchronous=FULL;");
    exec("PRAGMA foreign_keys=ON;");
    // The engine's connections cut the write-ahead log back to 4 MB when it starts over.
    exec("PRAGMA journal_size_limit=4194304;");
}

// The statements are finalized first: sqlite3_close refuses to close a connection that still has
// live ones.
RawConnection::~RawConnection() {
    for (auto& entry : m_statements) sqlite3_finalize(entry.second.statement);
    sqlite3_close(m_db);
}

void RawConnection::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied into a std::string, since SQLite's message is freed on the next line, before the
        // throw.
        const std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw std::runtime_error("raw exec: " + text);
    }
}

// Looks for validcount_index once and remembers the answer: below 0 means not looked up yet, 0
// absent, 1 present. An index created later is not noticed by this connection.
bool RawConnection::hasValidCountIndex() {
    if (m_validCountIndex < 0) {
        sqlite3_stmt* st = nullptr;
        // Set to absent beforehand, so a lookup that fails or finds no row leaves that answer;
        // only a row changes it to 1.
        m_validCountIndex = 0;
        if (sqlite3_prepare_v2(m_db,
                               "SELECT 1 FROM sqlite_master WHERE type='index' AND name='validcount_index'",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            m_validCountIndex = 1;
        // Also correct if preparing failed, as finalizing a null statement does nothing.
        sqlite3_finalize(st);
    }
    return m_validCountIndex == 1;
}

// Returns the compiled statement for sql, compiling it on first use. index[k] is the SQLite number
// of the k-th name given, so callers bind by their own list order and not by the order in the
// text. The names are read only on the first call, so every call with the same text has to pass
// the same list.
RawConnection::Prepared& RawConnection::prepared(const char* sql, std::initializer_list<const char*> names) {
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    Prepared p;
    const int rc = sqlite3_prepare_v2(m_db, sql, -1, &p.statement, nullptr);
    if (rc != SQLITE_OK) throw std::runtime_error("raw prepare: " + errorOf(m_db, rc) + ": " + sql);
    for (const char* name : names) {
        const int index = sqlite3_bind_parameter_index(p.statement, name);
        // SQLite numbers parameters from 1 and answers 0 for an unknown name, so a misspelled one
        // stops here and is not silently left unbound as NULL.
        if (index == 0) throw std::runtime_error(std::string("raw: no parameter ") + name + " in " + sql);
        p.index.push_back(index);
    }
    return m_statements.emplace(sql, std::move(p)).first->second;
}

// The order of the 16 names is what bindMessageRow binds as i[0] to i[15]. The conversation stands
// at 2 and 3 here, so bindConversation, which uses 0 and 1, does not fit this statement.
RawConnection::Prepared& messageInsert(RawConnection& c, bool intoChatMsg) {
    return c.prepared(intoChatMsg ? StoreSql::kInsertChatMsg : StoreSql::kInsertBizChatMsg,
                      {":msgID", ":replyMsgID", ":clusterID", ":clusterType", ":talkerUID", ":strTalker",
                       ":type", ":time", ":mentions", ":isAtMe", ":content", ":isUndone", ":isDeleted",
                       ":sentStatus", ":translated", ":extra"});
}

// Binds one message to a statement from messageInsert. The encoded texts and the mentions live in
// keep, and SQLite holds only pointers to them, so keep must not be changed or destroyed until the
// statement has been stepped. One RowTexts can serve many rows, provided each row is stepped
// before the next is bound.
void bindMessageRow(RawConnection::Prepared& p, const ChatMsg& msg, RowTexts& keep) {
    sqlite3_stmt* st = p.statement;
    const int* i = p.index.data();
    keep.mentions.resize(0);
    {
        // The stream version has to match the one readMessage uses, or the stored mentions would
        // decode differently.
        QDataStream stream(&keep.mentions, QIODevice::WriteOnly);
        stream.setVersion(KivEngine::kStoreStreamVersion);
        msg.serializeMentions(stream);
    }
    keep.strTalker = msg.strTalker().toUtf8();
    keep.content = msg.content().toUtf8();
    keep.translated = msg.translated().toUtf8();
    keep.extra = msg.extra().toUtf8();
    sqlite3_bind_int64(st, i[0], static_cast<sqlite3_int64>(msg.msgID()));
    sqlite3_bind_int64(st, i[1], static_cast<sqlite3_int64>(msg.quoteMsgID()));
    sqlite3_bind_int64(st, i[2], static_cast<sqlite3_int64>(msg.clusterID().id()));
    sqlite3_bind_int64(st, i[3], static_cast<int>(msg.clusterID().type()));
    sqlite3_bind_int64(st, i[4], static_cast<sqlite3_int64>(msg.talkerUID()));
    bindText(st, i[5], keep.strTalker);
    sqlite3_bind_int64(st, i[6], static_cast<int>(msg.type()));
    sqlite3_bind_int64(st, i[7], msg.time());
    // constData() is not null even for an empty array, so having no bytes is stored as an empty
    // blob and not as NULL.
    sqlite3_bind_blob(st, i[8], keep.mentions.constData(), keep.mentions.size(), SQLITE_STATIC);
    sqlite3_bind_int64(st, i[9], msg.isMentionMe() ? 1 : 0);
    bindText(st, i[10], keep.content);
    sqlite3_bind_int64(st, i[11], msg.isUndone() ? 1 : 0);
    sqlite3_bind_int64(st, i[12], msg.isDeleted() ? 1 : 0);
    sqlite3_bind_int64(st, i[13], static_cast<int>(msg.sentStatus()));
    bindText(st, i[14], keep.translated);
    bindText(st, i[15], keep.extra);
}

// The order of the 18 names is what bindSessionRow binds as i[0] to i[17].
RawConnection::Prepared& sessionInsert(RawConnection& c) {
    return c.prepared(StoreSql::kUpdateSession,
                      {":clusterID", ":clusterType", ":talkerUID", ":strTalker", ":msgType", ":msgSentStatus",
                       ":msgLocalID", ":msgID", ":msgTime", ":msgContent", ":msgIsUndone", ":unreadCount",
                       ":isAtMe", ":isVisible", ":topMsgID", ":svrIndex", ":lastMsgID", ":msgExtra"});
}

// Follows the same lifetime rule as bindMessageRow: keep must hold still until the step. The
// session's message text goes into keep.content.
void bindSessionRow(RawConnection::Prepared& p, const Session& s, RowTexts& keep) {
    sqlite3_stmt* st = p.statement;
    const int* i = p.index.data();
    keep.strTalker = s.strTalker().toUtf8();
    keep.content = s.msgContent().toUtf8();
    keep.extra = s.msgExtra().toUtf8();
    sqlite3_bind_int64(st, i[0], static_cast<sqlite3_int64>(s.clusterID().id()));
    sqlite3_bind_int64(st, i[1], static_cast<int>(s.clusterID().type()));
    sqlite3_bind_int64(st, i[2], static_cast<sqlite3_int64>(s.talkerUID()));
    bindText(st, i[3], keep.strTalker);
    sqlite3_bind_int64(st, i[4], static_cast<int>(s.msgType()));
    sqlite3_bind_int64(st, i[5], static_cast<int>(s.msgSentStatus()));
    sqlite3_bind_int64(st, i[6], static_cast<sqlite3_int64>(s.msgLocalID()));
    sqlite3_bind_int64(st, i[7], static_cast<sqlite3_int64>(s.msgID()));
    sqlite3_bind_int64(st, i[8], static_cast<sqlite3_int64>(s.msgTime()));
    bindText(st, i[9], keep.content);
    sqlite3_bind_int64(st, i[10], s.msgIsUndone() ? 1 : 0);
    sqlite3_bind_int64(st, i[11], static_cast<sqlite3_int64>(s.unreadCount()));
    sqlite3_bind_int64(st, i[12], s.isMentionMe() ? 1 : 0);
    sqlite3_bind_int64(st, i[13], s.isVisible() ? 1 : 0);
    sqlite3_bind_int64(st, i[14], static_cast<sqlite3_int64>(s.topMsgID()));
    sqlite3_bind_int64(st, i[15], static_cast<sqlite3_int64>(s.svrIndex()));
    sqlite3_bind_int64(st, i[16], static_cast<sqlite3_int64>(s.lastMsgID()));
    bindText(st, i[17], keep.extra);
}

// Runs a statement whose rows, if any, are of no interest. The reset follows on failure too, so
// the statement can be bound again for the next row.
bool stepDone(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    std::fprintf(stderr, "raw: %s\n", sqlite3_errstr(rc));
    return false;
}

namespace {
// The source of store serials, counted across all threads.
std::atomic<int> g_nextSerial{0};
}  // namespace

// Only records the settings; each thread opens its connection when it first needs one.
RawStore::RawStore(QString file, QString passphrase)
    : m_file(std::move(file)), m_passphrase(std::move(passphrase)), m_serial(g_nextSerial++) {}

// Closes the connection of the destroying thread only; the others stay with their threads until
// those close them or end.
RawStore::~RawStore() {
    closeThreadConnection();
}

// operator[] makes an empty slot on the first call in a thread. If opening then throws, the slot
// stays empty and the next call tries again.
RawConnection& RawStore::connection() {
    std::unique_ptr<RawConnection>& slot = t_connections[m_serial];
    if (!slot) slot = std::make_unique<RawConnection>(m_file, m_passphrase);
    return *slot;
}

// Has no effect if this thread has no connection. Statements obtained from it must not be used
// afterwards.
void RawStore::closeThreadConnection() {
    t_connections.erase(m_serial);
}

// Gives the position for an unsent message: the conversation's last message id, but at least
// 10001. A result of 20500 gives 20500, while 0, no row or a failed read gives 10001.
quint64 RawStore::lastMsgID(RawConnection& c, const ClusterID& conversation) {
    auto& p = c.prepared(StoreSql::kQueryLastMsgID, {":clusterID", ":clusterType"});
    bindConversation(p, conversation);
    quint64 last = 0;
    if (!readFirst(p.statement, [&](sqlite3_stmt* st) { last = static_cast<quint64>(integer(st, 0)); }))
        return 10001;
    return std::max<quint64>(last, 10001);
}

// Stores the messages in one transaction and writes the new ids into the caller's objects. A
// failing row is skipped and the rest are still committed, so false can mean that part of the list
// was stored.
bool RawStore::addChatMsg(const Msgs& msgs) {
    if (msgs.empty()) return true;
    std::lock_guard<std::mutex> lock(m_writeMutex);
    RawConnection& c = connection();
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would begin as a reader at the
    // lastMsgID query and could then fail as busy when the insert tried to become a writer.
    if (!runOn(c.handle(), "BEGIN IMMEDIATE")) return false;
    bool result = true;
    // Declared outside the loop so that it outlives the step of each row that points into it.
    RowTexts keep;
    for (const MsgPtr& msg : msgs) {
        const bool intoChatMsg = msg->sentStatus() == ChatMsg::Success;
        auto& insert = messageInsert(c, intoChatMsg);
        // Must come before bindMessageRow, which takes the msgID from the message. Sent messages
        // keep the id they arrived with.
        if (!intoChatMsg) msg->setMsgID(lastMsgID(c, msg->clusterID()));
        bindMessageRow(insert, *msg, keep);
        if (!stepDone(insert.statement)) {
            result = false;
            continue;
        }
        // The value belongs to this connection, so inserts made through other connections cannot
        // disturb it. It is read at once, before the next row's insert replaces it.
        msg->setLocalID(static_cast<quint64>(sqlite3_last_insert_rowid(c.handle())));
    }
    if (!runOn(c.handle(), "COMMIT")) {
        // Ends the transaction after a failed COMMIT; otherwise the next BEGIN on this connection
        // would fail.
        runOn(c.handle(), "ROLLBACK");
        return false;
    }
    return result;
}

// Fills out in the order the SQL returns the rows; an empty out with true means there was nothing
// in range.
bool RawStore::queryChatMsgs(const ClusterID& conversation, Msgs& out, int limit, quint64 destMsgID) {
    out.clear();
    auto& p = connection().prepared(StoreSql::kQueryChatMsgsPageByPosition,
                                    {":clusterID", ":clusterType", ":limit", ":destMsgID"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], limit);
    sqlite3_bind_int64(p.statement, p.index[3], static_cast<sqlite3_int64>(destMsgID));
    // One flag per thread, so the comparison of names costs nothing on later pages. The check
    // works before the first step, and a mismatch throws before any row is read by position.
    static thread_local bool checked = false;
    if (!checked) {
        checkColumns(p.statement, kMsgColumnNames, cMsgColumns);
        checked = true;
    }
    return readRows(p.statement, [&](sqlite3_stmt* st) { out.push_back(readMessage(st)); });
}

// Returns true even when no message matches, leaving out as it was, so the caller has to test the
// pointer.
bool RawStore::queryLastChatMsg(const ClusterID& conversation, MsgPtr& out) {
    auto& p =
        connection().prepared(StoreSql::kQueryLastChatMsgByPosition,
                              {":clusterID", ":clusterType", ":Undo", ":Modify", ":Hide", ":SensitiveCmd"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], KivEngine::ChatMsgType_Undo);
    sqlite3_bind_int64(p.statement, p.index[3], KivEngine::ChatMsgType_Modify);
    sqlite3_bind_int64(p.statement, p.index[4], KivEngine::ChatMsgType_Hide);
    sqlite3_bind_int64(p.statement, p.index[5], KivEngine::ChatMsgType_SensitiveCmd);
    return readFirst(p.statement, [&](sqlite3_stmt* st) { out = readMessage(st); });
}

bool RawStore::queryChatMsgCount(int& count) {
    count = 0;
    auto& p = connection().prepared(StoreSql::kQueryKeptCount, {});
    return readFirst(p.statement, [&](sqlite3_stmt* st) { count = sqlite3_column_int(st, 0); });
}

// Adds up the rows of the two tables that addChatMsg fills, with no filter. If a read fails, false
// is returned and count holds only what was added before it.
bool RawStore::countRowsOfBothTables(int& count) {
    // Static arrays keep the same address for the whole run, so the texts stay valid for as long
    // as a statement cache may refer to them.
    static const char chatMsg[] = "SELECT COUNT(*) FROM ChatMsg";
    static const char bizChatMsg[] = "SELECT COUNT(*) FROM BizChatMsg";
    count = 0;
    for (const char* sql : {chatMsg, bizChatMsg}) {
        auto& p = connection().prepared(sql, {});
        if (!readFirst(p.statement, [&](sqlite3_stmt* st) { count += sqlite3_column_int(st, 0); }))
            return false;
    }
    return true;
}

// The deletes run as two separate autocommitted statements, not as one transaction; true means
// both succeeded.
bool RawStore::clearChatMsg() {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    static const char chatMsg[] = "DELETE FROM ChatMsg";
    static const char bizChatMsg[] = "DELETE FROM BizChatMsg";
    for (const char* sql : {chatMsg, bizChatMsg})
        if (!stepDone(connection().prepared(sql, {}).statement)) return false;
    return true;
}

namespace {

// The engine's count through validcount_index, on a store that has the index: the expression of
// the counted messages (another user's, none of the four command types) is written into the text
// as the index has it, with the user's uid, so that SQLite reads the index alone.
const std::string& indexedValidCountText() {
    // Built once and kept, so its c_str() stays valid for prepared(). The inner text is filled
    // first: %1 is the uid and %2 to %5 the four types; the result then replaces the outer %1. The
    // values are written out because SQLite matches an indexed expression only by its form, which
    // a bound parameter would break. The range excludes its start and includes its end: with 100
    // and 105 it covers ids 101 to 105.
    static const std::string text =
        QStringLiteral(
            "SELECT COUNT(*)\n"
            "FROM ChatMsg INDEXED by validcount_index\n"
            "WHERE clusterID=:clusterID AND clusterType=:clusterType AND (%1)=1\n"
            "    AND msgID>:srcMsgID AND msgID<=:destMsgID")
            .arg(QStringLiteral("CASE WHEN talkerUID!=%1 AND (type<%2 OR type>%5 OR (type!=%2 AND type!=%3 "
                                "AND type!=%4 AND type!=%5)) THEN 1 END")
                     .arg(static_cast<qint64>(kUid))
                     .arg(static_cast<int>(KivEngine::ChatMsgType_Undo))
                     .arg(static_cast<int>(KivEngine::ChatMsgType_Modify))
                     .arg(static_cast<int>(KivEngine::ChatMsgType_Hide))
                     .arg(static_cast<int>(KivEngine::ChatMsgType_SensitiveCmd)))
            .toStdString();
    return text;
}

}  // namespace

int RawStore::calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) {
    // The engine counts through validcount_index where the store has it, else through clusterId_index.
    RawConnection& c = connection();
    // The lookup has to come first: INDEXED BY makes preparing fail, and prepared() throw, when
    // the named index does not exist.
    if (!c.hasValidCountIndex())
        return validCount(StoreSql::kCalcValidMsgCountCovered, conversation, srcMsgID, destMsgID);
    auto& p = c.prepared(indexedValidCountText().c_str(),
                         {":clusterID", ":clusterType", ":srcMsgID", ":destMsgID"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], static_cast<sqlite3_int64>(srcMsgID));
    sqlite3_bind_int64(p.statement, p.index[3], static_cast<sqlite3_int64>(destMsgID));
    // The outcome of readFirst is not passed on, so a failed read returns 0, the same as an empty
    // range.
    int count = 0;
    readFirst(p.statement, [&](sqlite3_stmt* st) { count = sqlite3_column_int(st, 0); });
    return count;
}

// Counts with the other text, kCalcValidMsgCount, whether or not the store has validcount_index,
// so the two ways can be compared on the same range.
int RawStore::calcValidMsgCountThroughRows(const ClusterID& conversation, quint64 srcMsgID,
                                           quint64 destMsgID) {
    return validCount(StoreSql::kCalcValidMsgCount, conversation, srcMsgID, destMsgID);
}

// Shared by the texts that take the uid and the four types as parameters. sql must contain all
// nine names, or prepared() throws.
int RawStore::validCount(const char* sql, const ClusterID& conversation, quint64 srcMsgID,
                         quint64 destMsgID) {
    auto& p = connection().prepared(sql, {":clusterID", ":clusterType", ":srcMsgID", ":destMsgID", ":myself",
                                          ":Undo", ":Modify", ":Hide", ":SensitiveCmd"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], static_cast<sqlite3_int64>(srcMsgID));
    sqlite3_bind_int64(p.statement, p.index[3], static_cast<sqlite3_int64>(destMsgID));
    sqlite3_bind_int64(p.statement, p.index[4], static_cast<sqlite3_int64>(kUid));
    sqlite3_bind_int64(p.statement, p.index[5], KivEngine::ChatMsgType_Undo);
    sqlite3_bind_int64(p.statement, p.index[6], KivEngine::ChatMsgType_Modify);
    sqlite3_bind_int64(p.statement, p.index[7], KivEngine::ChatMsgType_Hide);
    sqlite3_bind_int64(p.statement, p.index[8], KivEngine::ChatMsgType_SensitiveCmd);
    int count = 0;
    readFirst(p.statement, [&](sqlite3_stmt* st) { count += sqlite3_column_int(st, 0); });
    return count;
}

// Collects the first result column as ids, in the order the SQL gives them. Nothing found is true
// with an empty out.
bool RawStore::queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                      std::vector<quint64>& out) {
    out.clear();
    auto& p = connection().prepared(StoreSql::kQueryMentionMeChatMsgs,
                                    {":clusterID", ":clusterType", ":msgIDIndex"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], static_cast<sqlite3_int64>(msgIDIndex));
    return readRows(p.statement,
                    [&](sqlite3_stmt* st) { out.push_back(static_cast<quint64>(integer(st, 0))); });
}

bool RawStore::queryPreviousMsg(const ClusterID& conversation, const MsgPtr& current, ChatMsgType type,
                                MsgPtr& out) {
    if (!current) return false;
    // A message's status tells which table it came from in addChatMsg, and so which text looks
    // backwards from it. Only the text for sent messages has a fifth parameter, bound
    // conditionally below.
    const bool sent = current->sentStatus() == ChatMsg::Success;
    RawConnection& c = connection();
    // The texts name their parameters in different orders; resolve by name, bind by index.
    auto& p = sent ? c.prepared(StoreSql::kQueryPreviousFromSentByPosition,
                                {":clusterID", ":clusterType", ":type", ":msgID", ":sentStatus"})
                   : c.prepared(StoreSql::kQueryPreviousFromUnsentByPosition,
                                {":clusterID", ":clusterType", ":type", ":msgID"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], static_cast<int>(type));
    sqlite3_bind_int64(p.statement, p.index[3], static_cast<sqlite3_int64>(current->msgID()));
    if (sent) sqlite3_bind_int64(p.statement, p.index[4], ChatMsg::Success);
    return readFirst(p.statement, [&](sqlite3_stmt* st) { out = readMessage(st); });
}

// A missing message gives true with out unchanged; false means the read itself failed.
bool RawStore::queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID, MsgPtr& out) {
    auto& p = connection().prepared(StoreSql::kQueryChatMsgByMsgID, {":clusterID", ":clusterType", ":msgID"});
    bindConversation(p, conversation);
    sqlite3_bind_int64(p.statement, p.index[2], static_cast<sqlite3_int64>(msgID));
    return readFirst(p.statement, [&](sqlite3_stmt* st) { out = readMessage(st); });
}

// An empty list returns false before out is cleared, so the caller's old contents remain.
bool RawStore::queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                std::vector<quint64>& out) {
    if (msgIDs.empty()) return false;
    // The ids are part of the text, so every list is its own statement, compiled for this call.
    static const std::string kText = StoreSql::kQueryStoredMsgId;
    // The place where the id list goes. The text resumes at kHole + 2 because the marker is two
    // characters long; ids 7 and 9 put "7,9" in its place.
    static const size_t kHole = kText.find("%1");
    std::string sql = kText.substr(0, kHole);
    for (size_t i = 0; i < msgIDs.size(); ++i) {
        if (i > 0) sql += ',';
        // Signed, to match the stored values: the largest quint64 is written as -1. Only numbers
        // and commas are added to the text.
        sql += std::to_string(static_cast<qint64>(msgIDs[i]));
    }
    sql += kText.substr(kHole + 2);
    out.clear();
    RawConnection& c = connection();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.handle(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    // The parameter numbers are looked up on each call, since this statement bypasses prepared()
    // and its stored indexes.
    sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":clusterID"),
                       static_cast<sqlite3_int64>(conversation.id()));
    sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, ":clusterType"),
                       static_cast<int>(conversation.type()));
    // Takes the id from position cMsgID, so the query must return its columns in table order.
    const bool ok =
        readRows(st, [&](sqlite3_stmt* row) { out.push_back(static_cast<quint64>(integer(row, cMsgID))); });
    // This statement is not in the connection's cache, so it is released here whether or not the
    // read succeeded.
    sqlite3_finalize(st);
    return ok;
}

bool RawStore::querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) {
    out.clear();
    auto& p = connection().prepared(
        includeHidden ? StoreSql::kQueryAllSessions : StoreSql::kQueryVisibleSessions, {});
    // Checked on the thread's first call only, before any row is read by position.
    static thread_local bool checked = false;
    if (!checked) {
        checkColumns(p.statement, kSessionColumnNames, 18);
        checked = true;
    }
    return readRows(p.statement, [&](sqlite3_stmt* st) { out.push_back(readSession(st)); });
}

// Writes all sessions in one transaction under the same mutex as addChatMsg. A failed row turns
// the result false, but the loop goes on and the others are committed.
bool RawStore::updateSession(const std::vector<std::shared_ptr<Session>>& sessions) {
    if (sessions.empty()) return true;
    std::lock_guard<std::mutex> lock(m_writeMutex);
    RawConnection& c = connection();
    if (!runOn(c.handle(), "BEGIN IMMEDIATE")) return false;
    bool result = true;
    RowTexts keep;
    // Fetched once for the whole list; stepDone resets it after each row, which makes it ready for
    // the next binding.
    auto& insert = sessionInsert(c);
    for (const auto& s : sessions) {
        bindSessionRow(insert, *s, keep);
        if (!stepDone(insert.statement)) result = false;
    }
    if (!runOn(c.handle(), "COMMIT")) {
        runOn(c.handle(), "ROLLBACK");
        return false;
    }
    return result;
}

}  // namespace Bench
