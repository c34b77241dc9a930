// The statements of the chat message reads (pages, the range, the last message, navigation steps,
// counts, mentions and lookups by server id). Each walks a conversation through svrid_index
// (clusterID, clusterType, msgID); the reference statements below walk clusterId_index (clusterID,
// clusterType) instead, which makes SQLite read and sort the whole conversation. Each statement the
// engine runs must return exactly the rows of its reference (the first row only, where the
// operation reads only that), in their order, ties between the two tables included; a page must
// return the rows that its definition derives from them (see PageOracle); and no statement may sort
// a conversation's server messages.
//
// The engine's statements are file-local to the library, so the test takes them from the engine
// itself: a SQLite trace on every connection records the text of each statement an operation runs.
#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "TestRecords.h"

using KivEngine::ChatMsg;
using KivEngine::ChatMsgType;
using KivEngine::ClusterID;

namespace {

// ---- The statements as first written ----------------------------------------------------------
// Laid out one clause per line; the words are those of the first texts.
// clang-format off
const QString kOriginalPage = QStringLiteral(R"(SELECT *
FROM (
    SELECT *
    FROM (
        SELECT *
        FROM ChatMsg INDEXED by clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID
        ORDER BY msgID DESC
        LIMIT :limit
    )
    UNION ALL
    SELECT *
    FROM (
        SELECT *
        FROM BizChatMsg INDEXED by biz_clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:destMsgID
        ORDER BY localID ASC
    )
)
ORDER BY msgID ASC
LIMIT :limit)");
const QString kOriginalRange = QStringLiteral(R"(SELECT *
FROM (
    SELECT *
    FROM (
        SELECT *
        FROM ChatMsg INDEXED by clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:destMsgID AND msgID>=:srcMsgID
        ORDER BY msgID DESC
    )
    UNION ALL
    SELECT *
    FROM (
        SELECT *
        FROM BizChatMsg INDEXED by biz_clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:destMsgID AND msgID>=:srcMsgID
        ORDER BY localID ASC
    )
)
ORDER BY msgID ASC)");
const QString kOriginalLast = QStringLiteral(R"(SELECT *
FROM (
    SELECT *
    FROM (
        SELECT *
        FROM ChatMsg INDEXED by clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType
            AND isDeleted!=1 AND type!=:Undo AND type!=:Modify AND type!=:Hide AND type!=:SensitiveCmd
        ORDER BY msgID DESC
    )
    UNION ALL
    SELECT *
    FROM (
        SELECT *
        FROM BizChatMsg INDEXED by biz_clusterId_index
        WHERE clusterID=:clusterID AND clusterType=:clusterType
            AND isDeleted!=1 AND type!=:Undo AND type!=:Modify AND type!=:Hide AND type!=:SensitiveCmd
        ORDER BY localID ASC
    )
)
ORDER BY msgID DESC)");
const QString kOriginalStored = QStringLiteral(R"(SELECT *
FROM ChatMsg INDEXED by clusterId_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID IN (%1))");
const QString kOriginalLastMsgID = QStringLiteral(R"(SELECT msgID
FROM ChatMsg INDEXED by clusterId_index
WHERE clusterID=:clusterID AND clusterType=:clusterType
ORDER BY msgID DESC
LIMIT 1)");
// The candidates of the navigation steps as first written, each shared by its step's two statements.
const char kOriginalPreviousCandidates[] = R"((
    SELECT *
    FROM (
        SELECT *
        FROM (
            SELECT *
            FROM BizChatMsg INDEXED by biz_clusterId_index
            WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<=:msgID
            ORDER BY localID DESC
        )
        UNION ALL
        SELECT *
        FROM (
            SELECT *
            FROM ChatMsg INDEXED by clusterId_index
            WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID<:msgID
                AND isDeleted!=1 AND isUndone=0
            ORDER BY msgID DESC
        )
    )
    ORDER BY msgID DESC
))";
const char kOriginalNextCandidates[] = R"((
    SELECT *
    FROM (
        SELECT *
        FROM (
            SELECT *
            FROM ChatMsg INDEXED by clusterId_index
            WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>:msgID
                AND isDeleted!=1 AND isUndone=0
            ORDER BY msgID ASC
        )
        UNION ALL
        SELECT *
        FROM (
            SELECT *
            FROM BizChatMsg INDEXED by biz_clusterId_index
            WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>=:msgID
            ORDER BY localID ASC
        )
    )
    ORDER BY msgID ASC
))";
const QString kOriginalPreviousFromSent = QStringLiteral("SELECT *\nFROM ") + QLatin1String(kOriginalPreviousCandidates) + QStringLiteral(R"(
WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID<:msgID))
LIMIT 1)");
const QString kOriginalPreviousFromUnsent = QStringLiteral("SELECT *\nFROM ") + QLatin1String(kOriginalPreviousCandidates) + QStringLiteral(R"(
WHERE type=:type
    AND ((msgID<:msgID AND sentStatus!=:sentStatus) OR (msgID<:msgID AND sentStatus=:sentStatus))
LIMIT 1)");
const QString kOriginalNextFromSent = QStringLiteral("SELECT *\nFROM ") + QLatin1String(kOriginalNextCandidates) + QStringLiteral(R"(
WHERE type=:type AND ((msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID>:msgID))
LIMIT 1)");
// As first written but for one bound: its unsent part took msgID<=:msgID, which the outer msgID>
// branch can never meet, so it never found an unsent message at a later position; the engine's step
// takes the unsent messages at or above the position, and so does this reference.
const QString kOriginalNextFromUnsent = QStringLiteral("SELECT *\nFROM ") + QLatin1String(kOriginalNextCandidates) + QStringLiteral(R"(
WHERE type=:type AND ((localID>:localID AND msgID==:msgID AND sentStatus!=:sentStatus) OR (msgID>:msgID))
LIMIT 1)");
const QString kOriginalValidCount = QStringLiteral(R"(SELECT COUNT(*)
FROM ChatMsg INDEXED by clusterId_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID>:srcMsgID AND msgID<=:destMsgID
    AND talkerUID!=:myself
    AND type!=:undoType AND type!=:modifyType AND type!=:hideType AND type!=:SensitiveCmd
ORDER BY msgID DESC)");
const QString kOriginalMentions = QStringLiteral(R"(SELECT msgID
FROM ChatMsg INDEXED by clusterId_index
WHERE clusterID=:clusterID AND clusterType=:clusterType AND isAtMe=1 AND msgID>=:msgIDIndex
ORDER BY msgID DESC)");
// clang-format on

// ---- Recording the statements the engine runs ---------------------------------------------------

std::mutex g_traceMutex;
bool g_recording = false;       // guarded by g_traceMutex
std::thread::id g_recordingOn;  // guarded by g_traceMutex: an operation runs on its caller's thread
QStringList g_recorded;         // guarded by g_traceMutex

int onStatement(unsigned type, void*, void* statement, void*) {
    if (type != SQLITE_TRACE_STMT) return 0;
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // Statements of the engine's background work (the search index keeping up) are not the call's.
    if (g_recording && std::this_thread::get_id() == g_recordingOn)
        g_recorded << QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
}

int traceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onStatement, nullptr);
    return SQLITE_OK;
}

// The SELECT statements that call() runs.
QStringList recordSelects(const std::function<void()>& call) {
    {
        std::lock_guard<std::mutex> lock(g_traceMutex);
        g_recorded.clear();
        g_recording = true;
        g_recordingOn = std::this_thread::get_id();
    }
    call();
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_recording = false;
    QStringList selects;
    for (const QString& sql : g_recorded)
        if (sql.startsWith(QLatin1String("SELECT"))) selects << sql;
    return selects;
}

// ---- Running a statement directly on StoreReader's connection ----------------------------------

struct Binding {
    ClusterID conversation;
    quint64 srcMsgID = 0;
    quint64 destMsgID = 0;
    int limit = 0;
    quint64 msgID = 0;  // the current message of a navigation step
    quint64 localID = 0;
    int type = 0;
    quint64 msgIDIndex = 0;
};

void bindAll(KivSQLite::KivSqlQuery& q, const Binding& b) {
    q.bindValue(QStringLiteral(":clusterID"), b.conversation.id());
    q.bindValue(QStringLiteral(":clusterType"), static_cast<int>(b.conversation.type()));
    q.bindValue(QStringLiteral(":srcMsgID"), b.srcMsgID);
    q.bindValue(QStringLiteral(":destMsgID"), b.destMsgID);
    q.bindValue(QStringLiteral(":limit"), b.limit);
    q.bindValue(QStringLiteral(":msgID"), b.msgID);
    q.bindValue(QStringLiteral(":localID"), b.localID);
    q.bindValue(QStringLiteral(":type"), b.type);
    q.bindValue(QStringLiteral(":sentStatus"), 1);
    q.bindValue(QStringLiteral(":msgIDIndex"), b.msgIDIndex);
    q.bindValue(QStringLiteral(":myself"), quint64(EngineTest::kUid));
    for (const char* name : {":Undo", ":undoType"}) q.bindValue(QLatin1String(name), 100);
    for (const char* name : {":Modify", ":modifyType"}) q.bindValue(QLatin1String(name), 102);
    for (const char* name : {":Hide", ":hideType"}) q.bindValue(QLatin1String(name), 104);
    q.bindValue(QStringLiteral(":SensitiveCmd"), 106);
}

QString cell(const QVariant& v) {
    switch (v.userType()) {
        case QMetaType::LongLong:
            return QStringLiteral("i:") + QString::number(v.toLongLong());
        case QMetaType::Double:
            return QStringLiteral("r:") + QString::number(v.toDouble(), 'g', 17);
        case QMetaType::QString:
            return QStringLiteral("t:") + v.toString();
        case QMetaType::QByteArray:
            return QStringLiteral("b:") + QString::fromLatin1(v.toByteArray().toHex());
        default:
            return v.isValid() ? QStringLiteral("?") : QStringLiteral("null");
    }
}

struct Row {
    QStringList cells;  // every column, in order
    qint64 msgID;
    qint64 localID;
    bool server;  // sentStatus 1: a ChatMsg row
    bool operator==(const Row& o) const { return cells == o.cells; }
};
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.cells.join(QLatin1Char('|')).toStdString();
}

std::vector<Row> runDirectly(const StoreReader& store, const QString& sql, const Binding& b) {
    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare(sql);
    bindAll(q, b);
    std::vector<Row> rows;
    EXPECT_TRUE(q.exec()) << q.lastError().toStdString() << "\n" << sql.toStdString();
    for (; q.hasRow(); q.getNextRow()) {
        Row r;
        for (int i = 0; i < q.columnCount(); ++i) r.cells << cell(q.value(i));
        r.msgID = q.value(QStringLiteral("msgID")).toLongLong();
        r.localID = q.value(QStringLiteral("localID")).toLongLong();
        r.server = q.value(QStringLiteral("sentStatus")).toInt() == 1;
        rows.push_back(r);
    }
    return rows;
}

// Whether two neighbouring rows share a position: the rows whose order the ties decide.
bool hasTie(const std::vector<Row>& rows, size_t upTo) {
    for (size_t i = 1; i < rows.size() && i <= upTo; ++i)
        if (rows[i].msgID == rows[i - 1].msgID) return true;
    return false;
}

// A page's definition, from the range as first written: of the rows below destMsgID (the range from
// the smallest position up to destMsgID - 1, in its order), the newest `limit` ones and every further
// row at the position of the oldest of them; all of them for a negative limit.
std::vector<Row> pageOracle(const std::vector<Row>& below, int limit) {
    if (limit == 0 || below.empty()) return {};
    if (limit < 0 || size_t(limit) >= below.size()) return below;
    size_t start = below.size() - size_t(limit);
    while (start > 0 && below[start - 1].msgID == below[start].msgID) --start;
    return std::vector<Row>(below.begin() + long(start), below.end());
}

// What the operations hand out, in the form of the rows they come from.
QStringList keys(const std::vector<MsgPtr>& msgs) {
    QStringList out;
    for (const MsgPtr& m : msgs) out << QStringLiteral("%1/%2").arg(m->localID()).arg(m->sentStatus() == 1);
    return out;
}
QStringList keys(const std::vector<Row>& rows, size_t upTo = size_t(-1)) {
    QStringList out;
    for (size_t i = 0; i < rows.size() && i < upTo; ++i)
        out << QStringLiteral("%1/%2").arg(rows[i].localID).arg(rows[i].server);
    return out;
}

// ---- Query plans (SQLite 3.15's EXPLAIN QUERY PLAN: selectid, order, from, detail) --------------

struct Plan {
    QStringList lines;                           // "selectid|detail", for messages
    std::map<int, QStringList> details;          // by select id
    std::map<int, std::vector<int>> rowSources;  // subqueries whose rows a select reads
};

Plan explain(const StoreReader& store, const QString& sql) {
    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
    bindAll(q, Binding{});
    Plan plan;
    EXPECT_TRUE(q.exec()) << q.lastError().toStdString();
    EXPECT_EQ(q.columnCount(), 4) << "the plan format of SQLite 3.15";
    static const QRegularExpression subquery(QStringLiteral("^(?:SCAN|SEARCH) SUBQUERY (\\d+)"));
    static const QRegularExpression compound(QStringLiteral("^COMPOUND SUBQUERIES (\\d+) AND (\\d+)"));
    for (; q.hasRow(); q.getNextRow()) {
        const int select = q.value(0).toInt();
        const QString detail = q.value(3).toString();
        plan.lines << QStringLiteral("%1|%2").arg(select).arg(detail);
        plan.details[select] << detail;
        QRegularExpressionMatch m = subquery.match(detail);
        if (m.hasMatch()) plan.rowSources[select].push_back(m.captured(1).toInt());
        m = compound.match(detail);
        if (m.hasMatch()) {
            plan.rowSources[select].push_back(m.captured(1).toInt());
            plan.rowSources[select].push_back(m.captured(2).toInt());
        }
    }
    return plan;
}

bool readsChatMsgTable(const QStringList& details) {
    static const QRegularExpression chatMsg(QStringLiteral("\\bTABLE ChatMsg\\b"));
    for (const QString& d : details)
        if (chatMsg.match(d).hasMatch()) return true;
    return false;
}

bool sorts(const QStringList& details) {
    for (const QString& d : details)
        if (d.startsWith(QLatin1String("USE TEMP B-TREE"))) return true;
    return false;
}

// Whether the rows a select reads come, directly or through its subqueries, from ChatMsg.
bool rowsFromChatMsg(const Plan& plan, int select) {
    const auto d = plan.details.find(select);
    if (d != plan.details.end() && readsChatMsgTable(d->second)) return true;
    const auto s = plan.rowSources.find(select);
    if (s == plan.rowSources.end()) return false;
    for (int child : s->second)
        if (rowsFromChatMsg(plan, child)) return true;
    return false;
}

struct PlanFindings {
    // ChatMsg read through another index, or scanned; a count from clusterId_index alone over a
    // msgID range (its five-column form) walks the conversation in msgID order like svrid_index.
    QStringList chatMsgAccessWithoutSvrid;
    int sortedChatMsgSelects = 0;  // selects that read the ChatMsg table and sort
    int sortedChatMsgParts = 0;    // sorts of a subquery's rows that come from ChatMsg
};

PlanFindings examine(const Plan& plan) {
    PlanFindings f;
    static const QRegularExpression chatMsg(QStringLiteral("\\bTABLE ChatMsg\\b"));
    for (const QString& line : plan.lines)
        if (chatMsg.match(line).hasMatch() && !line.contains(QLatin1String("svrid_index")) &&
            !line.contains(QLatin1String("USING INTEGER PRIMARY KEY (rowid=?)")) &&
            !line.contains(QLatin1String("USING COVERING INDEX clusterId_index (clusterID=? AND "
                                         "clusterType=? AND msgID>? AND msgID<?)")))
            f.chatMsgAccessWithoutSvrid << line;
    for (const auto& [select, details] : plan.details) {
        if (!sorts(details)) continue;
        if (readsChatMsgTable(details)) {
            ++f.sortedChatMsgSelects;
        } else if (rowsFromChatMsg(plan, select)) {
            ++f.sortedChatMsgParts;
        }
    }
    return f;
}

}  // namespace

class ChatMsgReadStatements : public EngineTest {
protected:
    void SetUp() override {
        // Before the engine opens its first connection, so that every connection is traced.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
        EngineTest::SetUp();
    }
    void TearDown() override {
        EngineTest::TearDown();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
    }

    // The one statement an operation runs.
    QString statementOf(const std::function<void()>& call) {
        const QStringList selects = recordSelects(call);
        EXPECT_EQ(selects.size(), 1) << selects.join(QLatin1Char('\n')).toStdString();
        return selects.value(0);
    }
};

namespace {

// A randomised store: several conversations with overlapping server ids (some below 10001, gaps,
// commands, deleted and undone messages, messages of the user), and unsent messages added among
// them in the same batch, alone and in runs, so that they share positions with each other and with
// server messages.
struct RandomStore {
    std::vector<ClusterID> conversations;
    std::map<ClusterID, std::vector<MsgPtr>> messages;  // as added, with their local ids and positions
    std::map<ClusterID, std::vector<qint64>> positions;

    void build(KivEngine::DataBaseEngine* engine, quint32 seed) {
        QRandomGenerator random(seed);
        conversations = {ClusterID(11, KivEngine::ClusterType_Group),
                         ClusterID(11, KivEngine::ClusterType_Single),
                         ClusterID(12, KivEngine::ClusterType_Class)};
        const KivEngine::ChatMsgType types[] = {
            KivEngine::ChatMsgType_Text,   KivEngine::ChatMsgType_Text,        KivEngine::ChatMsgType_Image,
            KivEngine::ChatMsgType_Notice, KivEngine::ChatMsgType_Undo,        KivEngine::ChatMsgType_Modify,
            KivEngine::ChatMsgType_Hide,   KivEngine::ChatMsgType_SensitiveCmd};
        std::map<ClusterID, quint64> next;
        for (const ClusterID& c : conversations) next[c] = 9990 + random.bounded(20);
        std::vector<MsgPtr> batch;
        std::map<ClusterID, int> pendingRun;
        for (int i = 0; i < 1200; ++i) {
            const ClusterID& c = conversations[random.bounded(int(conversations.size()))];
            if (pendingRun[c] == 0 && random.bounded(100) < 12) pendingRun[c] = 1 + random.bounded(5);
            const bool pending = pendingRun[c] > 0;
            auto m = std::make_shared<ChatMsg>();
            m->setClusterID(c);
            if (pending) {
                --pendingRun[c];
                m->setSentStatus(random.bounded(2) ? ChatMsg::Loading : ChatMsg::Failed);
            } else {
                next[c] += 1 + random.bounded(3);
                m->setMsgID(next[c]);
                m->setSentStatus(ChatMsg::Success);
            }
            m->setType(types[random.bounded(8)]);
            m->setIsDeleted(random.bounded(6) == 0);
            m->setIsUndone(random.bounded(6) == 0);
            m->setIsMentionMe(random.bounded(4) == 0);
            m->setTalkerUID(random.bounded(3) == 0 ? EngineTest::kUid : 100 + random.bounded(3));
            m->setContent(QString::number(i));
            batch.push_back(m);
        }
        ASSERT_TRUE(engine->addChatMsg(batch));
        for (const MsgPtr& m : batch) {
            messages[m->clusterID()].push_back(m);
            positions[m->clusterID()].push_back(qint64(m->msgID()));
        }
    }

    // A position near the conversation's stored ones, or at its ends.
    quint64 position(QRandomGenerator& random, const ClusterID& c) const {
        const auto it = positions.find(c);
        if (it == positions.end() || random.bounded(10) == 0) return random.bounded(2) ? 10001 : 9000;
        const std::vector<qint64>& p = it->second;
        return quint64(p[random.bounded(int(p.size()))] + random.bounded(3) - 1);
    }
};

}  // namespace

TEST_F(ChatMsgReadStatements, EveryStatementReturnsTheRowsOfTheStatementAsFirstWritten) {
    // The pending add reads the newest server id; a conversation of its own keeps it out of the way.
    const ClusterID scratch(999, KivEngine::ClusterType_System);
    MsgPtr pending = makeMsg(scratch, 0, ChatMsg::Loading);
    const QString lastMsgID = statementOf([&] { ASSERT_TRUE(engine->addChatMsg({pending})); });
    ASSERT_TRUE(engine->deleteChatMsg(pending, true));

    struct Tally {
        int compared = 0;
        int ties = 0;
        int pagesLikeTheOriginal = 0;  // pages with no unsent message below their end
    };
    std::map<QString, Tally> tally;
    const auto compare = [&](const char* name, const std::vector<Row>& expected,
                             const std::vector<Row>& actual, bool tie) {
        EXPECT_EQ(actual, expected) << name;
        ++tally[QLatin1String(name)].compared;
        if (tie) ++tally[QLatin1String(name)].ties;
    };

    for (quint32 seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        stopEngine();
        ASSERT_TRUE(QFile::remove(dbPath()));
        startEngine();
        RandomStore store;
        store.build(engine, seed);
        const StoreReader db = reader();
        QRandomGenerator random(seed * 7919u);
        std::vector<ClusterID> asked = store.conversations;
        asked.push_back(ClusterID(404, KivEngine::ClusterType_Group));  // holds nothing

        for (int trial = 0; trial < 80; ++trial) {
            Binding b;
            b.conversation = asked[random.bounded(int(asked.size()))];
            const ClusterID& c = b.conversation;
            b.srcMsgID = store.position(random, c);
            b.destMsgID = store.position(random, c) + random.bounded(2);
            const int limits[] = {0, 1, 2, 3, 5, 8, 50, -1};
            b.limit = limits[random.bounded(8)];
            b.msgIDIndex = store.position(random, c);
            const int navTypes[] = {KivEngine::ChatMsgType_Text, KivEngine::ChatMsgType_Image,
                                    KivEngine::ChatMsgType_Notice, KivEngine::ChatMsgType_Undo};
            b.type = navTypes[random.bounded(4)];
            // The current message of a navigation step: a stored one (often an unsent one, whose
            // position others share), or one that is not stored.
            MsgPtr current = std::make_shared<ChatMsg>();
            const auto stored = store.messages.find(c);
            const quint32 pick = random.bounded(10);
            if (stored != store.messages.end() && pick < 8) {
                const std::vector<MsgPtr>& msgs = stored->second;
                *current = *msgs[random.bounded(int(msgs.size()))];
                for (int tries = 0; pick < 4 && current->sentStatus() == ChatMsg::Success && tries < 20;
                     ++tries)
                    *current = *msgs[random.bounded(int(msgs.size()))];
            } else {
                current->setClusterID(c);
                current->setMsgID(store.position(random, c));
                current->setLocalID(random.bounded(50));
                current->setSentStatus(random.bounded(2) ? ChatMsg::Success : ChatMsg::Failed);
            }
            if (random.bounded(2)) b.type = int(current->type());  // nearer messages of its own type
            b.msgID = current->msgID();
            b.localID = current->localID();
            SCOPED_TRACE(testing::Message()
                         << "trial " << trial << ": " << c.id() << "/" << int(c.type()) << " src "
                         << b.srcMsgID << " dest " << b.destMsgID << " limit " << b.limit << " msgID "
                         << b.msgID << " localID " << b.localID << " type " << b.type);

            {  // The range.
                std::vector<MsgPtr> out;
                const QString sql =
                    statementOf([&] { EXPECT_TRUE(engine->queryChatMsgs(c, out, b.srcMsgID, b.destMsgID)); });
                const std::vector<Row> original = runDirectly(db, kOriginalRange, b);
                const std::vector<Row> enginesRows = runDirectly(db, sql, b);
                compare("range", original, enginesRows, hasTie(original, original.size()));
                EXPECT_EQ(keys(out), keys(enginesRows));
            }
            {  // A page.
                std::vector<MsgPtr> out;
                const QString sql =
                    statementOf([&] { EXPECT_TRUE(engine->queryChatMsgs(c, out, b.limit, b.destMsgID)); });
                Binding below = b;
                below.srcMsgID = 0;
                below.destMsgID = b.destMsgID - 1;
                const std::vector<Row> expected = pageOracle(runDirectly(db, kOriginalRange, below), b.limit);
                const std::vector<Row> enginesRows = runDirectly(db, sql, b);
                compare("page", expected, enginesRows, hasTie(expected, expected.size()));
                EXPECT_EQ(keys(out), keys(enginesRows));
                const QVariant unsentBelow = db.scalar(
                    QStringLiteral(
                        "SELECT COUNT(*) FROM BizChatMsg WHERE clusterID=%1 AND clusterType=%2 AND msgID<%3")
                        .arg(c.id())
                        .arg(int(c.type()))
                        .arg(b.destMsgID));
                if (unsentBelow.toInt() == 0) {
                    // Where no unsent message lies below the page, the page is the one first written.
                    EXPECT_EQ(enginesRows, runDirectly(db, kOriginalPage, b))
                        << "page without unsent messages";
                    ++tally[QStringLiteral("page")].pagesLikeTheOriginal;
                }
            }
            {  // The last message: the first row of the first statement.
                MsgPtr out;
                const QString sql = statementOf([&] { EXPECT_TRUE(engine->queryLastChatMsg(c, out)); });
                std::vector<Row> original = runDirectly(db, kOriginalLast, b);
                const bool tie = hasTie(original, 1);
                original.resize(std::min<size_t>(original.size(), 1));
                const std::vector<Row> enginesRows = runDirectly(db, sql, b);
                compare("last", original, enginesRows, tie);
                EXPECT_EQ(out ? keys({out}) : QStringList(), keys(enginesRows));
            }
            {  // Previous and next: the statement first written without its LIMIT shows the ties.
                const bool sent = current->sentStatus() == ChatMsg::Success;
                struct Step {
                    const char* name;
                    bool next;
                    const QString& original;
                };
                const Step steps[] = {
                    {sent ? "previous from sent" : "previous from unsent", false,
                     sent ? kOriginalPreviousFromSent : kOriginalPreviousFromUnsent},
                    {sent ? "next from sent" : "next from unsent", true,
                     sent ? kOriginalNextFromSent : kOriginalNextFromUnsent},
                };
                for (const Step& step : steps) {
                    MsgPtr out;
                    const QString sql = statementOf([&] {
                        EXPECT_TRUE(step.next
                                        ? engine->queryNextMsg(c, current, ChatMsgType(b.type), out)
                                        : engine->queryPreviousMsg(c, current, ChatMsgType(b.type), out));
                    });
                    QString unlimited = step.original;
                    unlimited.chop(int(strlen(" LIMIT 1")));
                    const bool tie = hasTie(runDirectly(db, unlimited, b), 1);
                    const std::vector<Row> enginesRows = runDirectly(db, sql, b);
                    compare(step.name, runDirectly(db, step.original, b), enginesRows, tie);
                    EXPECT_EQ(out ? keys({out}) : QStringList(), keys(enginesRows));
                }
            }
            {  // Stored ids, with repeats and ids that are not stored.
                std::vector<quint64> ids;
                for (quint32 i = 0, count = 1 + random.bounded(8); i < count; ++i)
                    ids.push_back(store.position(random, c));
                QStringList list;
                for (quint64 id : ids) list << QString::number(id);
                std::vector<quint64> out;
                const QString sql = statementOf([&] { EXPECT_TRUE(engine->queryStoredMsgId(c, ids, out)); });
                const std::vector<Row> enginesRows = runDirectly(db, sql, b);
                compare("stored ids", runDirectly(db, kOriginalStored.arg(list.join(QLatin1Char(','))), b),
                        enginesRows, false);
                std::vector<quint64> fromRows;
                for (const Row& r : enginesRows) fromRows.push_back(quint64(r.msgID));
                EXPECT_EQ(out, fromRows);
            }
            {  // Counting and mentions.
                int count = -1;
                const QString valid =
                    statementOf([&] { count = engine->calcValidMsgCount(c, b.srcMsgID, b.destMsgID); });
                const std::vector<Row> enginesRows = runDirectly(db, valid, b);
                compare("valid count", runDirectly(db, kOriginalValidCount, b), enginesRows, false);
                EXPECT_EQ(QStringLiteral("i:%1").arg(count), enginesRows.at(0).cells.value(0));

                std::vector<quint64> out;
                const QString mentions =
                    statementOf([&] { EXPECT_TRUE(engine->queryMentionMeChatMsgs(c, b.msgIDIndex, out)); });
                const std::vector<Row> mentioned = runDirectly(db, mentions, b);
                compare("mentions", runDirectly(db, kOriginalMentions, b), mentioned, false);
                EXPECT_EQ(out.size(), mentioned.size());
            }
            compare("newest server id", runDirectly(db, kOriginalLastMsgID, b), runDirectly(db, lastMsgID, b),
                    false);
        }
    }

    // The stores really exercised what the comparisons are about.
    for (const char* name : {"range", "page", "last", "previous from sent", "previous from unsent",
                             "next from sent", "next from unsent"}) {
        SCOPED_TRACE(name);
        EXPECT_GT(tally[QLatin1String(name)].compared, 20);
        EXPECT_GT(tally[QLatin1String(name)].ties, 0) << "no comparison met rows sharing a position";
    }
    EXPECT_GT(tally[QStringLiteral("page")].pagesLikeTheOriginal, 10);
    EXPECT_LT(tally[QStringLiteral("page")].pagesLikeTheOriginal, tally[QStringLiteral("page")].compared);
}

// The page as first written keeps the oldest rows of its union, so that unsent messages below the
// server part push newer messages out of the page, and a walk back through the history (each page
// asked below the oldest position of the one before) loses them. The engine's page does not.
TEST_F(ChatMsgReadStatements, APageWalkLosesNothingWhereTheFirstPageStatementDid) {
    const ClusterID c(5, KivEngine::ClusterType_Group);
    std::vector<MsgPtr> batch;
    for (quint64 k = 1; k <= 10; ++k) {
        batch.push_back(makeMsg(c, 20000 + k, k == 4 || k == 9 ? ChatMsg::Loading : ChatMsg::Success));
    }
    ASSERT_TRUE(engine->addChatMsg(batch));
    const StoreReader db = reader();
    std::vector<MsgPtr> page;
    const QString sql = statementOf([&] { EXPECT_TRUE(engine->queryChatMsgs(c, page, 3, quint64(20011))); });

    const auto walk = [&](const QString& statement) {
        std::set<qint64> seen;  // local ids, unsent ones negated
        Binding b;
        b.conversation = c;
        b.limit = 3;
        b.destMsgID = 20011;
        for (int pages = 0; pages < 20; ++pages) {
            const std::vector<Row> rows = runDirectly(db, statement, b);
            if (rows.empty()) break;
            for (const Row& r : rows) seen.insert(r.server ? r.localID : -r.localID);
            b.destMsgID = quint64(rows.front().msgID);
        }
        return seen.size();
    };
    EXPECT_EQ(walk(sql), batch.size());
    EXPECT_LT(walk(kOriginalPage), batch.size());
}

// No statement sorts a conversation's ChatMsg rows in a temporary b-tree, and every ChatMsg access
// goes through svrid_index. What is still sorted is named per statement: a subquery's output of at
// most one row (the last message's server part; the candidates of a navigation step, which are the
// BizChatMsg rows and at most one ChatMsg row), and BizChatMsg rows, which no index orders.
TEST_F(ChatMsgReadStatements, NoStatementSortsAConversationsServerMessages) {
    const ClusterID c(5, KivEngine::ClusterType_Group);
    MsgPtr sent = makeMsg(c, 20001, ChatMsg::Success);
    MsgPtr unsent = makeMsg(c, 0, ChatMsg::Loading);
    std::vector<MsgPtr> out;
    MsgPtr one;
    std::vector<quint64> ids;
    struct Case {
        const char* name;
        QString original;
        std::function<void()> call;
        int sortedChatMsgParts;
    };
    const Case cases[] = {
        {"newest server id", kOriginalLastMsgID,
         [&] {
             engine->addChatMsg({sent, unsent});
         },
         0},
        {"range", kOriginalRange, [&] { engine->queryChatMsgs(c, out, quint64(1), quint64(2)); }, 0},
        {"page", kOriginalPage, [&] { engine->queryChatMsgs(c, out, 20, quint64(2)); }, 0},
        {"last", kOriginalLast, [&] { engine->queryLastChatMsg(c, one); }, 1},
        {"stored ids", kOriginalStored.arg(QStringLiteral("1,2,3")),
         [&] {
             engine->queryStoredMsgId(c, {1, 2, 3}, ids);
         },
         0},
        {"previous from sent", kOriginalPreviousFromSent,
         [&] { engine->queryPreviousMsg(c, sent, KivEngine::ChatMsgType_Text, one); }, 1},
        {"previous from unsent", kOriginalPreviousFromUnsent,
         [&] { engine->queryPreviousMsg(c, unsent, KivEngine::ChatMsgType_Text, one); }, 1},
        {"next from sent", kOriginalNextFromSent,
         [&] { engine->queryNextMsg(c, sent, KivEngine::ChatMsgType_Text, one); }, 1},
        {"next from unsent", kOriginalNextFromUnsent,
         [&] { engine->queryNextMsg(c, unsent, KivEngine::ChatMsgType_Text, one); }, 1},
        {"valid count", kOriginalValidCount, [&] { engine->calcValidMsgCount(c, 1, 2); }, 0},
        {"mentions", kOriginalMentions, [&] { engine->queryMentionMeChatMsgs(c, 1, ids); }, 0},
    };
    const StoreReader db = reader();
    for (const Case& statement : cases) {
        QStringList selects = recordSelects(statement.call);
        ASSERT_EQ(selects.size(), 1) << statement.name;
        const Plan plan = explain(db, selects[0]);
        SCOPED_TRACE(testing::Message() << statement.name << ":\n"
                                        << plan.lines.join(QLatin1Char('\n')).toStdString());
        const PlanFindings found = examine(plan);
        EXPECT_TRUE(found.chatMsgAccessWithoutSvrid.isEmpty());
        EXPECT_EQ(found.sortedChatMsgSelects, 0);
        EXPECT_EQ(found.sortedChatMsgParts, statement.sortedChatMsgParts);
    }
    // The same examination finds the statements as first written at fault, on the two-column
    // clusterId_index they were written for (a store of an older build).
    ASSERT_TRUE(db.exec("DROP INDEX clusterId_index"));
    ASSERT_TRUE(db.exec("CREATE INDEX clusterId_index ON ChatMsg (clusterID,clusterType)"));
    for (const Case& statement : cases) {
        SCOPED_TRACE(statement.name);
        const PlanFindings before = examine(explain(db, statement.original));
        EXPECT_FALSE(before.chatMsgAccessWithoutSvrid.isEmpty());
        const bool ordersServerMessages = !statement.original.startsWith(QLatin1String("SELECT COUNT")) &&
                                          !statement.original.contains(QLatin1String("msgID IN"));
        EXPECT_EQ(before.sortedChatMsgSelects > 0, ordersServerMessages);
    }
}

// Where biz_clusterId_index holds msgID after the conversation (a store of this build), the unsent
// part of every history read walks only the positions it asks for: no part reads all of the
// conversation's unsent messages (a search on the conversation alone), and none sorts them. The
// last message finds the newest position that qualifies with one such search, bounded by its LIMIT 1.
TEST_F(ChatMsgReadStatements, UnsentPartsReadOnlyThePositionsTheyAskFor) {
    const ClusterID c(5, KivEngine::ClusterType_Group);
    MsgPtr sent = makeMsg(c, 20001, ChatMsg::Success);
    MsgPtr unsent = makeMsg(c, 0, ChatMsg::Loading);
    ASSERT_TRUE(engine->addChatMsg({sent, unsent}));
    std::vector<MsgPtr> out;
    MsgPtr one;
    struct Case {
        const char* name;
        std::function<void()> call;
        int conversationSearches;
    };
    const Case cases[] = {
        {"range", [&] { engine->queryChatMsgs(c, out, quint64(1), quint64(2)); }, 0},
        {"page", [&] { engine->queryChatMsgs(c, out, 20, quint64(2)); }, 0},
        {"last", [&] { engine->queryLastChatMsg(c, one); }, 1},
        {"previous from sent", [&] { engine->queryPreviousMsg(c, sent, KivEngine::ChatMsgType_Text, one); },
         0},
        {"previous from unsent",
         [&] { engine->queryPreviousMsg(c, unsent, KivEngine::ChatMsgType_Text, one); }, 0},
        {"next from sent", [&] { engine->queryNextMsg(c, sent, KivEngine::ChatMsgType_Text, one); }, 0},
        {"next from unsent", [&] { engine->queryNextMsg(c, unsent, KivEngine::ChatMsgType_Text, one); }, 0},
    };
    const StoreReader db = reader();
    for (const Case& statement : cases) {
        const QStringList selects = recordSelects(statement.call);
        ASSERT_EQ(selects.size(), 1) << statement.name;
        const Plan plan = explain(db, selects[0]);
        SCOPED_TRACE(testing::Message() << statement.name << ":\n"
                                        << plan.lines.join(QLatin1Char('\n')).toStdString());
        int unsentReads = 0;
        int conversationSearches = 0;
        for (const QString& line : plan.lines) {
            if (!line.contains(QLatin1String("TABLE BizChatMsg"))) continue;
            ++unsentReads;
            if (!line.contains(QLatin1String("msgID"))) ++conversationSearches;
        }
        int unsentSorts = 0;
        for (const auto& entry : plan.details) {
            const QStringList& details = entry.second;
            if (sorts(details) && !details.filter(QStringLiteral("TABLE BizChatMsg")).isEmpty())
                ++unsentSorts;
        }
        EXPECT_GT(unsentReads, 0);
        EXPECT_EQ(conversationSearches, statement.conversationSearches);
        EXPECT_EQ(unsentSorts, 0);
    }
}

// A store of an older build has biz_clusterId_index on the conversation alone. A start widens it
// where BizChatMsg is small (a rebuild of milliseconds) and reads by position from then on; with
// more unsent messages than that it keeps the index and the statements written for it. Either way
// a page holds the same rows: the server message first, then the unsent ones in the order added.
TEST_F(ChatMsgReadStatements, AnOlderStoresUnsentIndexIsWidenedOnlyWhenSmall) {
    const ClusterID c(5, KivEngine::ClusterType_Group);
    struct Case {
        int unsent;
        int indexColumns;
    };
    for (const Case& t : {Case{3, 3}, Case{20001, 2}}) {
        SCOPED_TRACE(testing::Message() << t.unsent << " unsent messages");
        stopEngine();
        ASSERT_TRUE(QFile::remove(dbPath()));
        startEngine();
        ASSERT_TRUE(engine->addChatMsg({makeMsg(c, 20001, ChatMsg::Success)}));
        stopEngine();
        {
            const StoreReader db = reader();
            ASSERT_TRUE(db.exec("DROP INDEX biz_clusterId_index"));
            ASSERT_TRUE(db.exec("CREATE INDEX biz_clusterId_index ON BizChatMsg (clusterID,clusterType)"));
            ASSERT_TRUE(db.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                                               "WHERE i<%1) INSERT INTO BizChatMsg (msgID, clusterID, "
                                               "clusterType, talkerUID, type, content, isUndone, isDeleted, "
                                               "sentStatus) SELECT 20001, %2, %3, %4, %5, i, 0, 0, %6 FROM n")
                                    .arg(t.unsent)
                                    .arg(c.id())
                                    .arg(int(c.type()))
                                    .arg(kUid)
                                    .arg(int(KivEngine::ChatMsgType_Text))
                                    .arg(int(ChatMsg::Failed))));
        }
        startEngine();
        const StoreReader db = reader();
        KivSQLite::KivSqlQuery q(db.connection());
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA index_info(biz_clusterId_index)")));
        int columns = 0;
        for (; q.hasRow(); q.getNextRow()) ++columns;
        EXPECT_EQ(columns, t.indexColumns);
        std::vector<MsgPtr> page;
        const QStringList selects =
            recordSelects([&] { ASSERT_TRUE(engine->queryChatMsgs(c, page, 20, quint64(30000))); });
        ASSERT_EQ(selects.size(), 1);
        EXPECT_EQ(selects[0].contains(QLatin1String("msgID ASC, localID ASC")), t.indexColumns == 3);
        ASSERT_EQ(int(page.size()), t.unsent + 1);
        EXPECT_EQ(page[0]->sentStatus(), ChatMsg::Success);
        for (int i = 1; i <= t.unsent; ++i) {
            ASSERT_EQ(page[i]->content(), QString::number(i)) << i;
            ASSERT_EQ(page[i]->msgID(), 20001u);
        }
    }
}
