// The conversation list (table Session), checked through the engine interface and, where the stored
// form matters, by reading the file independently.
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <new>

#include "EngineFixture.h"

using KivEngine::ChatMsg;
using KivEngine::ChatMsgType;
using KivEngine::ClusterID;
using KivEngine::ClusterType;
using KivEngine::Session;

// ---- Allocation failure on demand ---------------------------------------------------------------
// The reads must survive an exception thrown while they fill records. The only thing that can
// throw there is an allocation, so this binary replaces operator new: once armed on a thread, the
// skip-th later allocation of exactly `size` bytes on that thread throws std::bad_alloc, once.
namespace {
// The switch and counters behind the replaced operator new. Recording mode notes the size of one
// allocation, armed mode makes one allocation of that size fail. The functions that start either
// mode first assign a fresh value to the whole struct, so nothing carries over from an earlier
// use.
struct AllocationFault {
    bool armed;
    bool fired;
    bool recording;
    std::size_t size;
    int skip;
    std::size_t recorded;
};
thread_local AllocationFault t_fault;  // zero-initialised, so usable before any constructor runs

// Throws where malloc returns null, as operator new must not return null. A request for 0 bytes
// asks malloc for 1, because malloc(0) may return null without having failed.
void* allocate(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
    AllocationFault& f = t_fault;
    // Only the first request since the reset is kept; a nonzero recorded value blocks later ones.
    // This way the allocations a Session's own members may make do not overwrite the size of the
    // block that holds it.
    if (f.recording && f.recorded == 0) f.recorded = size;
    // The order of the conditions matters: skip is decremented only when armed and the size
    // matches, so other allocations do not use it up. With skip 2, the first two matches see 2 and
    // 1 and pass, and the third sees 0 and throws.
    if (f.armed && size == f.size && f.skip-- == 0) {
        // Disarmed before the throw, so code that handles the exception, such as logging, can
        // allocate blocks of the same size again.
        f.armed = false;
        f.fired = true;
        throw std::bad_alloc();
    }
    return allocate(size);
}
// Goes through the replaced single-object form, so array allocations of the armed size are counted
// and can be struck too.
void* operator new[](std::size_t size) {
    return operator new(size);
}
// The nothrow forms report failure as null and go straight to malloc: they are neither recorded
// nor counted, and the fault does not strike them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
// Every form of delete has to be replaced along with new: the blocks come from malloc, so they
// must go back through free and not through the library's own deallocation.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The sized forms ignore the size, as free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// The size operator new is asked for when a Session record is created with make_shared, as the
// store creates the records it hands back.
std::size_t sessionRecordAllocationSize() {
    // The reset puts recorded back to 0, which is the condition for operator new to record
    // anything.
    t_fault = AllocationFault{};
    // make_shared requests its block before it constructs the Session in it, so the first size
    // seen is that of the record together with its reference counts. Measuring it spares the tests
    // from assuming how the library lays out that block.
    t_fault.recording = true;
    { auto probe = std::make_shared<Session>(); }
    t_fault.recording = false;
    return t_fault.recorded;
}

// Takes effect on the calling thread only, so the operation under test must allocate its records
// on that thread. The size has to be measured beforehand: sessionRecordAllocationSize resets the
// same state and would disarm a fault already set.
void armAllocationFault(std::size_t size, int skip) {
    t_fault = AllocationFault{};
    t_fault.size = size;
    t_fault.skip = skip;
    t_fault.armed = true;
}

// Disarms; true when the fault was thrown.
bool disarmAllocationFault() {
    // Read before the reset, which clears it.
    const bool fired = t_fault.fired;
    t_fault = AllocationFault{};
    return fired;
}

// ---- Records and stored rows ----------------------------------------------------------------------

const ClusterID kChat(7, KivEngine::ClusterType_Single);
const ClusterID kGroup(7, KivEngine::ClusterType_Group);  // same id, other type: another conversation

// An entry whose every field differs from the defaults and from any other seed's.
Session entry(const ClusterID& conversation, quint64 seed) {
    // Each numeric field has its own base, so a value that lands in the wrong column shows up.
    // Seed 1 gives talkerUID 1001, msgLocalID 2001, msgID 3001 and unreadCount 6. The values
    // within one entry stay distinct even for the seeds up to 10000 that manyEntries uses.
    Session s;
    s.setClusterID(conversation);
    s.setTalkerUID(1000 + seed);
    s.setStrTalker(QStringLiteral("talker %1").arg(seed));
    s.setMsgType(KivEngine::ChatMsgType_Image);
    s.setMsgSentStatus(ChatMsg::Failed);
    s.setMsgLocalID(2000 + seed);
    s.setMsgID(3000 + seed);
    s.setMsgTime(1700000000u + static_cast<unsigned int>(seed));
    s.setMsgContent(QStringLiteral("content %1").arg(seed));
    s.setMsgIsUndone(true);
    s.setUnreadCount(5 + static_cast<unsigned int>(seed));
    s.setIsMentionMe(true);
    s.setIsVisible(true);
    s.setTopMsgID(4000 + seed);
    s.setSvrIndex(5000 + seed);
    s.setLastMsgID(6000 + seed);
    s.setMsgExtra(QStringLiteral("{\"seed\":%1}").arg(seed));
    return s;
}

// Every value at the edge of its type: unsigned values with the top bit set, empty texts, false flags.
Session extremeEntry() {
    // The three texts are left unset and keep what the constructor gives them. The numbers tell
    // sign handling apart: 0xFFFFFFFFFFFFFFFE is -2 as a signed 64-bit value, while unreadCount
    // 0x80000000 must be stored as 2147483648 and not as -2147483648.
    Session s;
    s.setClusterID(ClusterID(0xFFFFFFFFFFFFFFFFull, KivEngine::ClusterType_Class));
    s.setTalkerUID(0x8000000000000000ull);
    s.setMsgType(static_cast<ChatMsgType>(-5));
    s.setMsgSentStatus(ChatMsg::Loading);
    s.setMsgLocalID(0xFFFFFFFFFFFFFFFEull);
    s.setMsgID(0x8000000000000001ull);
    s.setMsgTime(0xFFFFFFFFu);
    s.setUnreadCount(0x80000000u);
    s.setMsgIsUndone(false);
    s.setIsMentionMe(false);
    s.setIsVisible(false);
    s.setTopMsgID(0xFFFFFFFFFFFFFFFFull);
    s.setSvrIndex(1);
    s.setLastMsgID(0);
    return s;
}

// Texts that must arrive as written, not as SQL.
Session textEntry() {
    // The quotes, the closing parenthesis and the comment dashes would break a statement put
    // together from text, and ":msgExtra" looks like a named parameter. The emoji lies outside the
    // basic plane and takes two UTF-16 units.
    Session s = entry(ClusterID(42, KivEngine::ClusterType_System), 9);
    s.setStrTalker(QStringLiteral("O'Brien \"quoted\""));
    s.setMsgContent(QStringLiteral("'); DELETE FROM Session; -- \u4f60\u597d \U0001F600"));
    s.setMsgExtra(QStringLiteral("line1\nline2\t:msgExtra"));
    return s;
}

// Makes a copy, so the caller's Session stays as the reference to compare with, whatever the
// engine does with the pointer.
std::shared_ptr<Session> share(const Session& s) {
    return std::make_shared<Session>(s);
}

// storedRow reads exactly these names, and expectedRow has to hold the same set, as the two maps
// are compared whole. A column added to the table has to be added to both, or the comparison does
// not cover it.
const QStringList kColumns = {"clusterID",     "clusterType", "talkerUID", "strTalker", "msgType",
                              "msgSentStatus", "msgLocalID",  "msgID",     "msgTime",   "msgContent",
                              "msgIsUndone",   "unreadCount", "isAtMe",    "isVisible", "topMsgID",
                              "svrIndex",      "lastMsgID",   "msgExtra"};

QVariant integer(qint64 v) {
    return QVariant(static_cast<qlonglong>(v));
}
// SQLite integers are signed 64-bit, so an unsigned value is expected with its bits unchanged:
// 0xFFFFFFFFFFFFFFFF appears as -1.
QVariant bits(quint64 v) {
    return integer(static_cast<qint64>(v));
}

// What the file must hold for an entry: 64-bit values with their bits, the two unsigned 32-bit
// values zero-extended, flags as 0 or 1, texts as text (an empty one too, never NULL).
QVariantMap expectedRow(const Session& s) {
    // The two 32-bit values are widened while still unsigned, so a msgTime of 0xFFFFFFFF is
    // expected as 4294967295 and not as -1.
    return QVariantMap{
        {"clusterID", bits(s.clusterID().id())},
        {"clusterType", integer(s.clusterID().type())},
        {"talkerUID", bits(s.talkerUID())},
        {"strTalker", s.strTalker()},
        {"msgType", integer(s.msgType())},
        {"msgSentStatus", integer(s.msgSentStatus())},
        {"msgLocalID", bits(s.msgLocalID())},
        {"msgID", bits(s.msgID())},
        {"msgTime", integer(static_cast<qint64>(s.msgTime()))},
        {"msgContent", s.msgContent()},
        {"msgIsUndone", integer(s.msgIsUndone() ? 1 : 0)},
        {"unreadCount", integer(static_cast<qint64>(s.unreadCount()))},
        {"isAtMe", integer(s.isMentionMe() ? 1 : 0)},
        {"isVisible", integer(s.isVisible() ? 1 : 0)},
        {"topMsgID", bits(s.topMsgID())},
        {"svrIndex", bits(s.svrIndex())},
        {"lastMsgID", bits(s.lastMsgID())},
        {"msgExtra", s.msgExtra()},
    };
}

// The stored row of a conversation by column name (empty when there is none). An integer column
// reads as qlonglong, a text one as QString, NULL as an invalid QVariant.
QVariantMap storedRow(const StoreReader& store, const ClusterID& conversation) {
    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare("SELECT * FROM Session WHERE clusterID=:id AND clusterType=:type");
    q.bindValue(":id", conversation.id());
    q.bindValue(":type", static_cast<int>(conversation.type()));
    QVariantMap row;
    // A failed statement and an absent row both give the empty map. Tests that expect an absent
    // row therefore check the row count as well.
    if (!q.exec() || !q.hasRow()) return row;
    for (const QString& name : kColumns) row[name] = q.value(name);
    return row;
}

// Every row by position, in a fixed order: shows the column order as well as the values.
QList<QVariantList> positionalRows(const StoreReader& store) {
    KivSQLite::KivSqlQuery q(store.connection());
    QList<QVariantList> rows;
    if (!q.exec("SELECT * FROM Session ORDER BY clusterID, clusterType")) return rows;
    // exec already stands on the first row, so the loop reads before it advances. Calling
    // getNextRow first would lose that row.
    for (; q.hasRow(); q.getNextRow()) {
        QVariantList row;
        for (int i = 0; i < q.columnCount(); ++i) row << q.value(i);
        rows << row;
    }
    return rows;
}

QStringList columnNames(const StoreReader& store) {
    KivSQLite::KivSqlQuery q(store.connection());
    QStringList names;
    if (!q.exec("PRAGMA table_info(Session)")) return names;
    for (; q.hasRow(); q.getNextRow()) names << q.value("name").toString();
    return names;
}

// The id is written as a signed number, matching the stored form: the largest id becomes -1.
// Written unsigned it would be 18446744073709551615, which is beyond SQLite's integer range and
// would be taken as a floating-point value. The leading space lets the text be appended directly
// to a statement.
QString whereConversation(const ClusterID& c) {
    return QStringLiteral(" WHERE clusterID=%1 AND clusterType=%2")
        .arg(static_cast<qint64>(c.id()))
        .arg(static_cast<int>(c.type()));
}

// Content, talker, time and type are the values the entry should take over. The rest is set to
// differ from what entry() gives, for example msgID 1 against 3000 and up, so a column copied by
// mistake is noticed.
ChatMsg lastMessage(const ClusterID& conversation, int time) {
    ChatMsg m;
    m.setClusterID(conversation);
    m.setContent(QStringLiteral("new last message"));
    m.setTalkerUID(0x9000000000000009ull);
    m.setTime(time);
    m.setType(KivEngine::ChatMsgType_Voice);
    // Fields the entry must not take from the message.
    m.setStrTalker(QStringLiteral("not copied"));
    m.setMsgID(1);
    m.setLocalID(2);
    m.setSentStatus(ChatMsg::Success);
    m.setIsUndone(false);
    m.setIsMentionMe(false);
    m.setExtra(QStringLiteral("not copied"));
    return m;
}

// A trigger that makes the store refuse the write of one conversation (as a full disk or a
// constraint would), with an ABORT (the statement fails, the transaction goes on) or a ROLLBACK
// (the statement fails and takes the open transaction with it).
QString refuseWriteOf(quint64 clusterID, const char* how) {
    // The trigger compares clusterID alone, so it refuses that id under every cluster type. It
    // stays in the database until it is dropped, and its message is the text the tests look for in
    // the log.
    return QStringLiteral(
               "CREATE TRIGGER refuse_one BEFORE INSERT ON Session WHEN NEW.clusterID=%1 "
               "BEGIN SELECT RAISE(%2, 'refused by test trigger'); END")
        .arg(clusterID)
        .arg(QLatin1String(how));
}

// Ids and seeds run from 1 to n, so the entry with a given id is at index id - 1 of the batch.
std::vector<std::shared_ptr<Session>> manyEntries(int n) {
    std::vector<std::shared_ptr<Session>> batch;
    batch.reserve(n);
    for (int i = 1; i <= n; ++i)
        batch.push_back(share(entry(ClusterID(i, KivEngine::ClusterType_Single), static_cast<quint64>(i))));
    return batch;
}

}  // namespace

using SessionStore = EngineTest;

TEST_F(SessionStore, EntryIsStoredColumnByColumnAndReadsBackEqual) {
    // Three different conversations, so the table must end with three rows.
    const Session cases[] = {entry(kChat, 1), extremeEntry(), textEntry()};
    const StoreReader store = reader();
    for (const Session& s : cases) {
        SCOPED_TRACE(s.clusterID().id());
        ASSERT_TRUE(engine->updateSession(share(s)));
        // The stored row is checked apart from the read through the engine: a mix-up of two
        // columns made in both writing and reading would cancel out in the round trip alone.
        EXPECT_EQ(storedRow(store, s.clusterID()), expectedRow(s));
        std::shared_ptr<Session> out;
        ASSERT_TRUE(engine->querySession(s.clusterID(), out));
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, s);
    }
    EXPECT_EQ(store.rowCount("Session"), 3);
    EXPECT_EQ(
        store.scalar("SELECT typeof(strTalker) FROM Session" + whereConversation(extremeEntry().clusterID()))
            .toString(),
        "text")
        << "an empty text is stored as text, not NULL";
}

TEST_F(SessionStore, WritingAnExistingEntryReplacesEveryColumn) {
    // The second entry turns values to 0, false and empty where the first has 40, true and text. A
    // write that left out such values would let the old ones show through.
    Session before = entry(kChat, 1);
    before.setUnreadCount(40);
    before.setIsVisible(false);
    before.setIsMentionMe(true);
    Session after = entry(kChat, 2);
    after.setUnreadCount(0);
    after.setIsVisible(true);
    after.setIsMentionMe(false);
    after.setMsgExtra(QString());
    ASSERT_TRUE(engine->updateSession(share(before)));
    // The first write uses the single-entry overload and this one the batch overload, so the
    // replacement is checked across both.
    ASSERT_TRUE(engine->updateSession(std::vector<std::shared_ptr<Session>>{share(after)}));

    const StoreReader store = reader();
    EXPECT_EQ(store.rowCount("Session"), 1);
    EXPECT_EQ(storedRow(store, kChat), expectedRow(after));
    std::shared_ptr<Session> out;
    ASSERT_TRUE(engine->querySession(kChat, out));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, after);
}

TEST_F(SessionStore, EmptyPointerAndEmptyBatchRunNoStatement) {
    // Without the table any statement would fail and log: none may run.
    ASSERT_TRUE(reader().exec("DROP TABLE Session"));
    LogCapture log;
    EXPECT_TRUE(engine->updateSession(std::shared_ptr<Session>()));
    EXPECT_TRUE(engine->updateSession(std::vector<std::shared_ptr<Session>>()));
    EXPECT_FALSE(log.containsAnywhere("sql fail"));
}

TEST_F(SessionStore, BatchOf10000KeepsEveryRowButTheOneThatFails) {
    const int n = 10000;
    // The refused row is number 5000, in the middle, so rows written before the failure and rows
    // written after it must both be kept.
    const quint64 refused = n / 2;
    const StoreReader store = reader();
    ASSERT_TRUE(store.exec(refuseWriteOf(refused, "ABORT")));
    const std::vector<std::shared_ptr<Session>> batch = manyEntries(n);

    LogCapture log;
    // The result is false although 9999 rows were stored: it says that some row failed, not that
    // nothing was written.
    EXPECT_FALSE(engine->updateSession(batch));
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: refused by test trigger"), 1);

    EXPECT_EQ(store.rowCount("Session"), n - 1);
    EXPECT_TRUE(storedRow(store, ClusterID(refused, KivEngine::ClusterType_Single)).isEmpty());
    // The first and last rows and the two direct neighbours of the refused one, 4999 and 5001,
    // stand for the rest; comparing all the rows would be slow.
    for (const quint64 id : {quint64(1), refused - 1, refused + 1, quint64(n)})
        EXPECT_EQ(storedRow(store, ClusterID(id, KivEngine::ClusterType_Single)),
                  expectedRow(*batch[id - 1]));
}

TEST_F(SessionStore, BatchOf10000IsWrittenInOneTransaction) {
    // The last row's write rolls back the open transaction. Had any earlier row of the batch been
    // committed (one commit per row, or in chunks), it would survive that; in one transaction none does.
    const int n = 10000;
    const StoreReader store = reader();
    // It has to be the last row that rolls back. After a rollback in the middle, the following
    // rows could still be written outside the transaction, and the empty table expected below
    // would no longer tell the cases apart.
    ASSERT_TRUE(store.exec(refuseWriteOf(n, "ROLLBACK")));

    LogCapture log;
    EXPECT_FALSE(engine->updateSession(manyEntries(n)));
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: refused by test trigger"), 1);
    EXPECT_EQ(store.rowCount("Session"), 0);

    // Without the trigger the same batch is stored whole.
    ASSERT_TRUE(store.exec("DROP TRIGGER refuse_one"));
    EXPECT_TRUE(engine->updateSession(manyEntries(n)));
    EXPECT_EQ(store.rowCount("Session"), n);
}

TEST_F(SessionStore, EmptyPointerInABatchIsSkippedAndReported) {
    const Session a = entry(kChat, 1);
    const Session b = entry(kGroup, 2);
    LogCapture log;
    // The null pointer stands between two valid entries, which shows that the batch goes on after
    // it. The call still returns false, unlike the single-entry overload, which takes a null
    // pointer as nothing to do and succeeds.
    EXPECT_FALSE(engine->updateSession(std::vector<std::shared_ptr<Session>>{share(a), nullptr, share(b)}));
    EXPECT_TRUE(log.contains(QtWarningMsg, "empty session pointer"));
    const StoreReader store = reader();
    EXPECT_EQ(store.rowCount("Session"), 2);
    EXPECT_EQ(storedRow(store, kChat), expectedRow(a));
    EXPECT_EQ(storedRow(store, kGroup), expectedRow(b));
}

TEST_F(SessionStore, UnreadCountChangesOnlyThatColumnOfThatConversation) {
    // None of these equals the count of 6 that the stored entry starts with, so an update that did
    // nothing would fail in each round.
    const int counts[] = {0, 9, -1, INT_MAX};
    const StoreReader store = reader();
    for (const int count : counts) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(engine->clearSession());
        const Session group = entry(kGroup, 1);
        const Session chat = entry(kChat, 2);
        ASSERT_TRUE(engine->updateSession(std::vector<std::shared_ptr<Session>>{share(group), share(chat)}));

        ASSERT_TRUE(engine->updateSessionUnreadCount(kGroup, count));
        QVariantMap want = expectedRow(group);
        // This update keeps the sign of the int: -1 is stored as -1, whereas a whole entry with
        // the same 32 bits would be stored as 4294967295.
        want["unreadCount"] = integer(count);
        EXPECT_EQ(storedRow(store, kGroup), want);
        // kChat has the same id as kGroup and differs only in type, so an update that matched on
        // the id alone would change this row too.
        EXPECT_EQ(storedRow(store, kChat), expectedRow(chat));

        std::shared_ptr<Session> out;
        ASSERT_TRUE(engine->querySession(kGroup, out));
        ASSERT_TRUE(out);
        // Both stored forms read back as the same unsigned value: -1 becomes 4294967295.
        EXPECT_EQ(out->unreadCount(), static_cast<unsigned int>(count));
    }
}

TEST_F(SessionStore, VisibilityChangeSetsTheFlagAndClearsTheUnreadCount) {
    const bool flags[] = {true, false};
    const StoreReader store = reader();
    for (const bool visible : flags) {
        SCOPED_TRACE(visible);
        Session group = entry(kGroup, 1);
        // The flag starts out opposite to the value to be set and the unread count above 0, so
        // both changes are visible in either round.
        group.setIsVisible(!visible);
        group.setUnreadCount(12);
        const Session chat = entry(kChat, 2);
        ASSERT_TRUE(engine->updateSession(std::vector<std::shared_ptr<Session>>{share(group), share(chat)}));

        ASSERT_TRUE(engine->updateSessionIsVisible(kGroup, visible));
        Session want = group;
        want.setIsVisible(visible);
        want.setUnreadCount(0);
        EXPECT_EQ(storedRow(store, kGroup), expectedRow(want));
        EXPECT_EQ(storedRow(store, kChat), expectedRow(chat));
    }
}

TEST_F(SessionStore, LastMessageReplacesContentTalkerTimeAndTypeOnly) {
    // The message time is signed and kept with its sign in the column; the entry reads it as
    // unsigned. 0 is older than the stored entry: it still replaces it.
    const int times[] = {0, 1800000000, -1, INT_MIN};
    const StoreReader store = reader();
    for (const int time : times) {
        SCOPED_TRACE(time);
        const Session group = entry(kGroup, 1);
        const Session chat = entry(kChat, 2);
        ASSERT_TRUE(engine->updateSession(std::vector<std::shared_ptr<Session>>{share(group), share(chat)}));

        const ChatMsg msg = lastMessage(kGroup, time);
        ASSERT_TRUE(engine->updateSessionLastMsg(std::make_shared<ChatMsg>(msg)));
        // Starts from the whole stored row and changes four columns, so the remaining fourteen are
        // required to be as they were.
        QVariantMap want = expectedRow(group);
        want["msgContent"] = msg.content();
        want["talkerUID"] = bits(msg.talkerUID());
        want["msgTime"] = integer(time);
        want["msgType"] = integer(msg.type());
        EXPECT_EQ(storedRow(store, kGroup), want);
        EXPECT_EQ(storedRow(store, kChat), expectedRow(chat));

        std::shared_ptr<Session> out;
        ASSERT_TRUE(engine->querySession(kGroup, out));
        ASSERT_TRUE(out);
        // The column holds the signed value, the record the same bits as unsigned: INT_MIN reads
        // as 2147483648.
        EXPECT_EQ(out->msgTime(), static_cast<unsigned int>(time));
        EXPECT_EQ(out->msgContent(), msg.content());
    }
}

TEST_F(SessionStore, LastMessageFromAnEmptyPointerFailsAndChangesNothing) {
    const Session chat = entry(kChat, 1);
    ASSERT_TRUE(engine->updateSession(share(chat)));
    LogCapture log;
    // A null message is a failure here, while a null entry given to updateSession is accepted as
    // nothing to write.
    EXPECT_FALSE(engine->updateSessionLastMsg(std::shared_ptr<ChatMsg>()));
    EXPECT_TRUE(log.contains(QtWarningMsg, "empty message pointer"));
    EXPECT_EQ(storedRow(reader(), kChat), expectedRow(chat));
}

TEST_F(SessionStore, ChangesToAnAbsentConversationSucceedAndTouchNothing) {
    struct Case {
        const char* name;
        std::function<bool(KivEngine::DataBaseEngine*)> change;
    };
    // Each change is aimed at kGroup, which is not stored. The stored kChat shares its id, so it
    // would be hit by a statement that left the type out of its condition.
    const Case cases[] = {
        {"unread count", [](KivEngine::DataBaseEngine* e) { return e->updateSessionUnreadCount(kGroup, 3); }},
        {"visibility", [](KivEngine::DataBaseEngine* e) { return e->updateSessionIsVisible(kGroup, false); }},
        {"last message",
         [](KivEngine::DataBaseEngine* e) {
             return e->updateSessionLastMsg(std::make_shared<ChatMsg>(lastMessage(kGroup, 5)));
         }},
        {"delete", [](KivEngine::DataBaseEngine* e) { return e->deleteSession(kGroup); }},
    };
    const Session chat = entry(kChat, 1);
    ASSERT_TRUE(engine->updateSession(share(chat)));
    const StoreReader store = reader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A statement that matches no row counts as success, so callers cannot learn from the
        // result whether the conversation exists.
        EXPECT_TRUE(c.change(engine));
        EXPECT_EQ(store.rowCount("Session"), 1);
        EXPECT_EQ(storedRow(store, kChat), expectedRow(chat));
    }
}

TEST_F(SessionStore, DeleteRemovesOnlyThatConversation) {
    ASSERT_TRUE(engine->updateSession(
        std::vector<std::shared_ptr<Session>>{share(entry(kChat, 1)), share(entry(kGroup, 2))}));
    ASSERT_TRUE(engine->deleteSession(kGroup));
    const StoreReader store = reader();
    EXPECT_EQ(store.rowCount("Session"), 1);
    EXPECT_TRUE(storedRow(store, kGroup).isEmpty());
    EXPECT_EQ(storedRow(store, kChat), expectedRow(entry(kChat, 1)));
}

TEST_F(SessionStore, OneEntryQueryLeavesThePointerAloneWhenAbsentAndReplacesItWhenPresent) {
    const auto previous = share(entry(kGroup, 5));
    std::shared_ptr<Session> out = previous;
    // An absent entry is not an error: the call returns true and leaves the pointer as it was. A
    // caller that wants to detect absence has to pass in a null pointer and look at it afterwards.
    EXPECT_TRUE(engine->querySession(kChat, out));
    EXPECT_EQ(out, previous);

    ASSERT_TRUE(engine->updateSession(share(entry(kChat, 1))));
    EXPECT_TRUE(engine->querySession(kChat, out));
    ASSERT_TRUE(out);
    EXPECT_NE(out, previous) << "a new record, not the caller's old one refilled";
    EXPECT_EQ(*out, entry(kChat, 1));
    // The old record may still be held elsewhere, so its contents must not change when the pointer
    // is replaced.
    EXPECT_EQ(*previous, entry(kGroup, 5));
}

TEST_F(SessionStore, MentionFlagIsReadFromIsAtMe) {
    struct Case {
        const char* stored;
        bool mentioned;
    };
    // Any nonzero number reads as true and NULL as false, so the reading is not a comparison with
    // 1.
    const Case cases[] = {{"1", true}, {"0", false}, {"NULL", false}, {"2", true}};
    const StoreReader store = reader();
    Session s = entry(kChat, 1);
    s.setIsMentionMe(false);
    ASSERT_TRUE(engine->updateSession(share(s)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // No condition is needed, as the table holds this one row.
        ASSERT_TRUE(store.exec(QStringLiteral("UPDATE Session SET isAtMe=%1").arg(c.stored)));
        std::shared_ptr<Session> out;
        ASSERT_TRUE(engine->querySession(kChat, out));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->isMentionMe(), c.mentioned);
    }
}

TEST_F(SessionStore, VisibleListingTakesOnlyRowsWithIsVisibleOne) {
    struct Case {
        ClusterID conversation;
        const char* stored;  // isVisible as the file holds it
        bool listedWhenVisibleOnly;
        bool readAsVisible;
    };
    // The value 2 separates the two rules: the listing of visible entries asks for exactly 1 and
    // leaves the row out, while the flag in the record is true for any nonzero value. NULL fails
    // both.
    const Case cases[] = {
        {ClusterID(1, KivEngine::ClusterType_Single), "1", true, true},
        {ClusterID(2, KivEngine::ClusterType_Single), "0", false, false},
        {ClusterID(3, KivEngine::ClusterType_Single), "NULL", false, false},
        {ClusterID(4, KivEngine::ClusterType_Single), "2", false, true},
    };
    const StoreReader store = reader();
    for (const Case& c : cases) {
        ASSERT_TRUE(engine->updateSession(share(entry(c.conversation, c.conversation.id()))));
        ASSERT_TRUE(store.exec(QStringLiteral("UPDATE Session SET isVisible=%1").arg(c.stored) +
                               whereConversation(c.conversation)));
    }
    for (const bool includeHidden : {false, true}) {
        SCOPED_TRACE(includeHidden);
        std::vector<std::shared_ptr<Session>> out{share(entry(kGroup, 99))};  // must be cleared
        ASSERT_TRUE(engine->querySession(out, includeHidden));
        std::vector<ClusterID> listed;
        for (const auto& s : out) listed.push_back(s->clusterID());
        std::vector<ClusterID> want;
        for (const Case& c : cases)
            if (includeHidden || c.listedWhenVisibleOnly) want.push_back(c.conversation);
        // The order of the listing is not part of what is checked. The expected ids are already
        // ascending, so sorting this side is enough.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, want);
        for (const auto& s : out) {
            // The ids are 1 to 4 in the order of the cases, so id - 1 is the index of the case.
            const Case& c = cases[s->clusterID().id() - 1];
            Session expected = entry(c.conversation, c.conversation.id());
            expected.setIsVisible(c.readAsVisible);
            EXPECT_EQ(*s, expected);
        }
    }
}

TEST_F(SessionStore, ListingsOfAnEmptyTableAreEmptyAndClearEmptiesTheTable) {
    for (const bool includeHidden : {false, true}) {
        std::vector<std::shared_ptr<Session>> out{share(entry(kChat, 1))};
        EXPECT_TRUE(engine->querySession(out, includeHidden));
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(engine->clearSession()) << "on an empty table";
    ASSERT_TRUE(engine->updateSession(manyEntries(3)));
    EXPECT_TRUE(engine->clearSession());
    EXPECT_EQ(reader().rowCount("Session"), 0);
}

TEST_F(SessionStore, FailingStatementsAreLoggedAndReported) {
    ASSERT_TRUE(reader().exec("DROP TABLE Session"));
    LogCapture log;
    EXPECT_FALSE(engine->updateSession(share(entry(kChat, 1))));
    EXPECT_FALSE(engine->updateSession(manyEntries(2)));
    EXPECT_FALSE(engine->updateSessionUnreadCount(kChat, 1));
    EXPECT_FALSE(engine->updateSessionLastMsg(std::make_shared<ChatMsg>(lastMessage(kChat, 1))));
    EXPECT_FALSE(engine->updateSessionIsVisible(kChat, true));
    EXPECT_FALSE(engine->deleteSession(kChat));
    std::vector<std::shared_ptr<Session>> list{share(entry(kChat, 1))};
    EXPECT_FALSE(engine->querySession(list, true));
    // A failed listing still drops what the caller's vector held, whereas the one-entry query
    // further down leaves its pointer alone on failure.
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(engine->querySession(list, false));
    const auto previous = share(entry(kGroup, 2));
    std::shared_ptr<Session> one = previous;
    EXPECT_FALSE(engine->querySession(kChat, one));
    EXPECT_EQ(one, previous);
    EXPECT_FALSE(engine->clearSession());
    // One line per failed statement; the batch fails once per row.
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: Session"), 11);
}

TEST_F(SessionStore, ExceptionWhileListingIsAFailureAndLeavesTheListEmpty) {
    ASSERT_TRUE(engine->updateSession(manyEntries(3)));
    std::vector<std::shared_ptr<Session>> full;
    ASSERT_TRUE(engine->querySession(full, true));
    ASSERT_EQ(full.size(), 3u);

    const std::size_t recordSize = sessionRecordAllocationSize();
    // The block holds the record plus its reference counts, so a smaller size would mean that some
    // other allocation was recorded.
    ASSERT_GE(recordSize, sizeof(Session));
    bool struckLater = false;
    // Each round lets one more matching allocation through before the fault. If only the three
    // records match, skip 0, 1 and 2 strike and skip 3 finds nothing left, which ends the loop.
    // Other allocations of the same size merely add rounds, hence a loose limit instead of an
    // exact count.
    for (int skip = 0;; ++skip) {
        ASSERT_LT(skip, 20) << "the fault never stopped firing";
        SCOPED_TRACE(skip);
        std::vector<std::shared_ptr<Session>> out;
        LogCapture log;
        // Armed after the log capture and the vector are set up and disarmed right after the call,
        // so that the fault falls within the query and not in the test's own code.
        armAllocationFault(recordSize, skip);
        const bool ok = engine->querySession(out, true);
        if (!disarmAllocationFault()) {  // every record was created: the read is complete
            EXPECT_TRUE(ok);
            EXPECT_EQ(out.size(), full.size());
            break;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.count(QtInfoMsg, "exception: std::bad_alloc"), 1);
        EXPECT_TRUE(out.empty()) << "a part of the list is not handed over";
        // A fault at skip 0 may come before any record exists, when an empty list proves little. A
        // later one can strike with records already read, which then have to be discarded.
        struckLater = struckLater || skip > 0;
    }
    EXPECT_TRUE(struckLater) << "no fault struck after the first row";
}

TEST_F(SessionStore, ExceptionWhileReadingOneEntryIsAFailureAndLeavesThePointer) {
    ASSERT_TRUE(engine->updateSession(share(entry(kChat, 1))));
    const auto previous = share(entry(kGroup, 2));
    std::shared_ptr<Session> out = previous;
    LogCapture log;
    armAllocationFault(sessionRecordAllocationSize(), 0);
    const bool ok = engine->querySession(kChat, out);
    // Has to be true, or the query ran without the exception and the checks below would mean
    // nothing.
    ASSERT_TRUE(disarmAllocationFault());
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.count(QtInfoMsg, "exception: std::bad_alloc"), 1);
    const std::vector<LogEntry> lines = log.entries();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogEntry& e) {
        return e.type == QtInfoMsg && e.function.contains("querySession");
    })) << "logged from the operation";
    EXPECT_EQ(out, previous);

    // The fault strikes once, so this read runs normally. It would show a statement or lock left
    // behind by the read that was cut short.
    EXPECT_TRUE(engine->querySession(kChat, out)) << "the next read is not affected";
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, entry(kChat, 1));
}

TEST_F(SessionStore, TableThatReceivedMsgExtraByMigrationReadsAndWritesLikeAFreshOne) {
    // The first entry is written by the single-entry overload and the other three as a batch, so
    // both ways of writing are used on the fresh table and on the migrated one.
    const std::vector<Session> entries = {entry(kChat, 1), extremeEntry(), textEntry(), entry(kGroup, 4)};
    std::vector<std::shared_ptr<Session>> batch;
    for (size_t i = 1; i < entries.size(); ++i) batch.push_back(share(entries[i]));
    // A fatal assertion inside the lambda leaves only the lambda, not the test. That is why
    // HasFatalFailure is checked after the calls.
    auto writeAll = [&] {
        ASSERT_TRUE(engine->updateSession(share(entries[0])));
        ASSERT_TRUE(engine->updateSession(batch));
    };

    QStringList freshColumns;
    QList<QVariantList> freshRows;
    {
        const StoreReader store = reader();
        freshColumns = columnNames(store);
        writeAll();
        // Values are taken by position and not by name, so the later comparison also notices a
        // column that the migration puts in a different place.
        freshRows = positionalRows(store);
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(freshColumns.size(), 18);
    ASSERT_EQ(freshRows.size(), 4);

    // The store as an older release left it: Session without msgExtra, recorded as version 0.
    stopEngine();
    {
        const StoreReader store = reader();
        ASSERT_TRUE(store.exec("DROP TABLE Session"));
        // The same columns in the same order as in a fresh table, less msgExtra, which comes last
        // there. A column added to an existing SQLite table goes to the end, so the migrated order
        // can match the fresh one.
        ASSERT_TRUE(store.exec(
            "CREATE TABLE Session(clusterID INTEGER,clusterType INTEGER,talkerUID INTEGER,strTalker "
            "TEXT,msgType "
            "INTEGER default -1,msgSentStatus INTEGER default 0,msgLocalID INTEGER,msgID INTEGER,msgTime "
            "INTEGER,msgContent TEXT,msgIsUndone INTEGER,unreadCount INTEGER,isAtMe INTEGER,isVisible "
            "INTEGER,topMsgID INTEGER,svrIndex INTEGER,lastMsgID INTEGER,PRIMARY KEY "
            "(clusterID,clusterType))"));
        ASSERT_TRUE(store.exec("UPDATE TableVersion SET Version=0 WHERE ID=2"));
        ASSERT_EQ(columnNames(store).size(), 17);
    }
    startEngine();

    const StoreReader store = reader();
    // The version is polled because the migration may still be running when startEngine returns.
    // The wait ends as soon as it reads 1, or after about 5 seconds (500 rounds of 10 ms), and the
    // check that follows reports a timeout.
    for (int i = 0; i < 500 && store.scalar("SELECT Version FROM TableVersion WHERE ID=2").toInt() != 1; ++i)
        QThread::msleep(10);
    EXPECT_EQ(store.scalar("SELECT Version FROM TableVersion WHERE ID=2").toInt(), 1);
    EXPECT_EQ(columnNames(store), freshColumns);

    writeAll();
    if (HasFatalFailure()) return;
    EXPECT_EQ(positionalRows(store), freshRows);
    for (const Session& s : entries) {
        std::shared_ptr<Session> out;
        ASSERT_TRUE(engine->querySession(s.clusterID(), out));
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, s);
    }
    std::vector<std::shared_ptr<Session>> listed;
    // Hidden entries have to be included, as extremeEntry is not visible and would otherwise be
    // left out of the count of 4.
    ASSERT_TRUE(engine->querySession(listed, true));
    EXPECT_EQ(listed.size(), entries.size());
}
