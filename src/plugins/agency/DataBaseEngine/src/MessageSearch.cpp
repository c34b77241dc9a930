#include "MessageSearch.h"

#include <sqlite3.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivUtils/KivUtils.h"
#include "MessageSearchText.h"
#include "Settings.h"
#include "StoreFiles.h"
#include "StoreOperation.h"

namespace KivEngine {

namespace {

// The index's own statements.
// The texts are kept compressed (kiv_search_pack): with every prefix of every word they repeat
// themselves a lot, and SQLite reads them back only to remove an entry.
const QString kCreateText = QStringLiteral(
    "CREATE VIRTUAL TABLE IF NOT EXISTS SearchText USING fts4(body, conv, order=DESC, tokenize=simple, "
    "compress=kiv_search_pack, uncompress=kiv_search_unpack)");
const QString kCreateState = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS SearchState(localID INTEGER PRIMARY KEY, fingerprint INTEGER NOT NULL)");
const QString kDropText = QStringLiteral("DROP TABLE IF EXISTS SearchText");
const QString kDropState = QStringLiteral("DROP TABLE IF EXISTS SearchState");
const QString kReadFormat = QStringLiteral("PRAGMA user_version");
// The layout of the index and of its text; a file of another one is built again.
constexpr int kFormat = 4;
const QString kWriteFormat = QStringLiteral("PRAGMA user_version=%1").arg(kFormat);
const QString kTruncateLog = QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)");
const QString kOptimize = QStringLiteral("INSERT INTO SearchText(SearchText) VALUES('optimize')");
const QString kStateOf = QStringLiteral(
    "SELECT fingerprint\n"
    "FROM SearchState\n"
    "WHERE localID=:localID");
const QString kStatesIn = QStringLiteral(
    "SELECT localID, fingerprint\n"
    "FROM SearchState\n"
    "WHERE localID>:after AND localID<=:upTo\n"
    "ORDER BY localID");
const QString kCountStates = QStringLiteral("SELECT count(*) FROM SearchState");
const QString kSetState =
    QStringLiteral("INSERT OR REPLACE INTO SearchState(localID, fingerprint) VALUES(:localID, :fingerprint)");
const QString kDeleteState = QStringLiteral("DELETE FROM SearchState WHERE localID=:localID");
// OR REPLACE: another process on the same store may have indexed the row since this one read the
// index's state (the two walk the same rows), and its entry gives way instead of failing the walk.
const QString kInsertText =
    QStringLiteral("INSERT OR REPLACE INTO SearchText(docid, body, conv) VALUES(:localID, :body, :conv)");
const QString kDeleteText = QStringLiteral("DELETE FROM SearchText WHERE docid=:localID");
// The newest candidates first: the table keeps its lists newest first (order=DESC), so the
// statement stops reading once it has its rows.
const QString kTokenList = QStringLiteral(
    "SELECT docid\n"
    "FROM SearchText\n"
    "WHERE SearchText MATCH :match AND docid<:before\n"
    "ORDER BY docid DESC");
const QString kCandidates = QStringLiteral(
    "SELECT docid\n"
    "FROM SearchText\n"
    "WHERE SearchText MATCH :match AND docid<:before\n"
    "ORDER BY docid DESC\n"
    "LIMIT :limit");

// The store's statements: what the index is built from, and the whole row a search hands back.
const QString kIndexedRows = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content\n"
    "FROM ChatMsg\n"
    "WHERE localID>:after\n"
    "ORDER BY localID\n"
    "LIMIT :limit");
const QString kIndexedRange = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content\n"
    "FROM ChatMsg\n"
    "WHERE localID>=:from AND localID<=:to\n"
    "ORDER BY localID");
const QString kCountRows = QStringLiteral("SELECT count(*) FROM ChatMsg");
const QString kMessage = QStringLiteral("SELECT * FROM ChatMsg WHERE localID=:localID");

constexpr int kWalkChunk = 2000;       // store rows per index transaction of a walk
constexpr int kCatchUpChunk = 5000;    // changed rows per index transaction
constexpr size_t kRowsPerLock = 1024;  // the longest range of rows read per hold of the engine mutex
constexpr qint64 kRangeGap = 16;       // ids this close are read in one range
constexpr size_t kWalkAbove = 50000;   // a change log this long is taken by a walk instead
constexpr int kOptimizeAbove = 20000;  // index changes of one walk after which it is merged
constexpr auto kGatherTime = std::chrono::milliseconds(20);  // lets a burst of writes gather

// The ChatMsg rows that engine connections changed, in order of report, with repeats.
struct ChangeLog {
    std::mutex mutex;
    std::condition_variable wake;  // the log became non-empty, or a worker is asked to stop
    std::vector<qint64> localIDs;  // guarded by mutex
};

ChangeLog& changeLog() {
    static ChangeLog* log = new ChangeLog;  // used by connections until the process ends
    return *log;
}

void report(qint64 localID) {
    ChangeLog& log = changeLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.localIDs.push_back(localID);
    if (log.localIDs.size() == 1) log.wake.notify_all();
}

void onUpdate(void*, int, const char* database, const char* table, sqlite3_int64 rowid) {
    if (std::strcmp(table, "ChatMsg") == 0 && std::strcmp(database, "main") == 0) report(rowid);
}

// "DELETE FROM ChatMsg" without a condition would empty the table in one step that reports no rows;
// answering SQLITE_IGNORE for the delete makes SQLite delete (and report) row by row instead.
int onAuthorize(void*, int action, const char* table, const char*, const char* database, const char*) {
    if (action == SQLITE_DELETE && table && std::strcmp(table, "ChatMsg") == 0 &&
        (!database || std::strcmp(database, "main") == 0))
        return SQLITE_IGNORE;
    return SQLITE_OK;
}

// The search's statements log their failures as "search index: " + the error, apart from the
// "sql fail: " lines of the store operations, which the host counts per operation.
const char kFailure[] = "search index: ";

template <typename Bind>
bool exec(StoreOperation& op, const QString& sql, Bind&& bind) {
    KivSQLite::KivSqlQuery& q = op.query();
    q.prepare(sql);
    bind(q);
    if (q.exec()) return true;
    op.logFailure(QtWarningMsg, kFailure);
    return false;
}
bool exec(StoreOperation& op, const QString& sql) {
    return exec(op, sql, [](auto&) {});
}

// Every row, to the statement's end, so that no read of the store stays open while the index is
// written (an open read would keep the store's write-ahead log from starting over). A step that
// fails halfway is told apart from the end by the new error text it records.
template <typename Bind, typename Row>
bool read(StoreOperation& op, const QString& sql, Bind&& bind, Row&& row) {
    if (!exec(op, sql, std::forward<Bind>(bind))) return false;
    KivSQLite::KivSqlQuery& q = op.query();
    const QString before = q.lastError();
    for (; q.hasRow(); q.getNextRow()) row(q);
    if (q.lastError().constData() == before.constData()) return true;
    op.logFailure(QtWarningMsg, kFailure);
    return false;
}

// write() inside one transaction of the index, rolled back when it or the commit fails.
template <typename Write>
bool transaction(StoreOperation& op, Write&& write) {
    KivSQLite::KivSqlQuery& q = op.query();
    if (!q.transaction()) {
        op.logFailure(QtWarningMsg, kFailure);
        return false;
    }
    if (write() && q.commit()) return true;
    op.logFailure(QtWarningMsg, kFailure);
    q.rollback();
    return false;
}

// The compression of the index's stored texts (zlib through Qt), registered on its connection.
void pack(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    const QByteArray text(reinterpret_cast<const char*>(sqlite3_value_text(values[0])),
                          sqlite3_value_bytes(values[0]));
    const QByteArray packed = qCompress(text, 1);
    sqlite3_result_blob(context, packed.constData(), packed.size(), SQLITE_TRANSIENT);
}

void unpack(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    const QByteArray packed(reinterpret_cast<const char*>(sqlite3_value_blob(values[0])),
                            sqlite3_value_bytes(values[0]));
    const QByteArray text = qUncompress(packed);
    sqlite3_result_text(context, text.constData(), text.size(), SQLITE_TRANSIENT);
}

std::mutex g_currentMutex;
std::weak_ptr<MessageSearch> g_current;  // guarded by g_currentMutex

void removeIndexFiles(const QString& path) {
    StoreFiles::removeDatabaseFiles(path, true);
}

// Walks the lists of several tokens together, newest first, and gives the local ids that all of
// them hold. The list of an exact token is read a row at a time, so ids that every token holds near
// the newest end come at once, where SQLite's own AND first reads the whole list of one token.
// Past a number of steps (a rare token beside common ones) it stops, and SQLite's AND takes over
// below resumeBelow(): that reads the rare list whole and is quick for it.
class Intersection {
public:
    enum Result { Found, End, Stopped, Failed };

    Intersection(const MessageSearch::Connection& index, const QStringList& tokens, qint64 below) {
        for (const QString& token : tokens) {
            Cursor c;
            c.query = std::make_unique<KivSQLite::KivSqlQuery>(index);
            c.query->prepare(kTokenList);
            c.query->bindValue(QStringLiteral(":match"), token);
            c.query->bindValue(QStringLiteral(":before"), quint64(below));
            if (!c.query->exec()) {
                m_failed = c.query->lastError();
                return;
            }
            c.errorBefore = c.query->lastError();
            c.end = !c.query->hasRow();
            if (!c.end) c.id = c.query->longLongValue(0);
            m_cursors.push_back(std::move(c));
        }
    }

    QString error() const { return m_failed; }
    qint64 resumeBelow() const { return m_resumeBelow; }

    Result next(qint64& id) {
        if (!m_failed.isEmpty()) return Failed;
        const size_t k = m_cursors.size();
        if (m_cursors[0].end) return End;
        qint64 x = m_cursors[0].id;
        size_t agree = 1;
        for (size_t i = 1 % k; agree < k; i = (i + 1) % k) {
            Cursor& c = m_cursors[i];
            while (!c.end && c.id > x) {
                if (--m_budget < 0) {
                    m_resumeBelow = x + 1;
                    return Stopped;
                }
                if (!step(c)) return Failed;
            }
            if (c.end) return End;
            if (c.id == x) {
                ++agree;
            } else {
                x = c.id;
                agree = 1;
            }
        }
        id = x;
        m_resumeBelow = x;
        return step(m_cursors[0]) ? Found : Failed;
    }

private:
    struct Cursor {
        std::unique_ptr<KivSQLite::KivSqlQuery> query;
        QString errorBefore;
        qint64 id = 0;
        bool end = false;
    };

    bool step(Cursor& c) {
        c.query->getNextRow();
        if (c.query->lastError().constData() != c.errorBefore.constData()) {
            m_failed = c.query->lastError();
            return false;
        }
        c.end = !c.query->hasRow();
        if (!c.end) c.id = c.query->longLongValue(0);
        return true;
    }

    static constexpr int kSteps = 5000;
    std::vector<Cursor> m_cursors;
    int m_budget = kSteps;
    qint64 m_resumeBelow = 0;
    QString m_failed;
};

}  // namespace

struct MessageSearch::IndexedRow {
    qint64 localID = 0;
    ClusterID conversation;
    bool shown = false;
    QString content;
};

namespace {

// Reads the current row of kIndexedRows or kIndexedRange, converting each column as the row mapping does.
template <typename Row>
Row indexedRow(const KivSQLite::KivSqlQuery& q) {
    Row row;
    row.localID = q.longLongValue(0);
    row.conversation =
        ClusterID(static_cast<quint64>(q.longLongValue(1)), static_cast<ClusterType>(q.intValue(2)));
    row.shown = SearchText::isShown(q.boolValue(4), q.boolValue(5), q.intValue(3));
    row.content = q.stringValue(6);
    return row;
}

}  // namespace

bool MessageSearch::enabled() {
    return qgetenv("KIV_SEARCH_INDEX") != "off";
}

void MessageSearch::watch(sqlite3* handle) {
    if (!handle || !enabled()) return;
    sqlite3_update_hook(handle, onUpdate, nullptr);
    sqlite3_set_authorizer(handle, onAuthorize, nullptr);
}

QString MessageSearch::indexPathFor(const QString& storePath) {
    return StoreFiles::searchIndexPath(storePath);
}

std::shared_ptr<MessageSearch> MessageSearch::start(std::shared_ptr<Pool> pool, std::mutex* engineMutex) {
    if (!enabled()) {
        qInfo() << "message search index turned off (KIV_SEARCH_INDEX=off)";
        std::lock_guard<std::mutex> lock(g_currentMutex);
        g_current.reset();
        return nullptr;
    }
    const QString storePath =
        StoreFiles::storePath(KivUtils::getServer2path(), g_uid.load(), !dataBasePassphrase().isEmpty());
    auto search = std::make_shared<MessageSearch>(std::move(pool), engineMutex, storePath);
    search->m_worker = std::thread([raw = search.get()] { raw->run(); });
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_current = search;
    return search;
}

std::shared_ptr<MessageSearch> MessageSearch::current() {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    return g_current.lock();
}

MessageSearch::MessageSearch(std::shared_ptr<Pool> pool, std::mutex* engineMutex, QString storePath)
    : m_pool(std::move(pool)),
      m_engineMutex(engineMutex),
      m_storePath(std::move(storePath)),
      m_indexPath(indexPathFor(m_storePath)) {}

MessageSearch::~MessageSearch() {
    stop();
}

void MessageSearch::stop() {
    m_stopping = true;
    {
        ChangeLog& log = changeLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.wake.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_readyChanged.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
}

// ---- The index file ----------------------------------------------------------------------------

bool MessageSearch::openIndex() {
    std::lock_guard<std::mutex> lock(m_indexMutex);
    // A file that another process has open is that process's to write: one that cannot be read yet
    // is one it is creating (this open found it empty and keyed it with a salt of its own), so it is
    // opened again, never deleted under the other process's connection.
    for (int attempt = 0; !openIndexOnce(); ++attempt) {
        m_index.reset();
        if (!StoreFiles::lockedByAnotherProcess(m_indexPath)) break;
        if (attempt == 50 || m_stopping) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (m_index) return true;
    // Derived data: a file that cannot be read (damaged, another key) is replaced.
    qWarning() << "search index unusable, rebuilding:" << m_indexPath;
    m_index.reset();
    removeIndexFiles(m_indexPath);
    return openIndexOnce();
}

bool MessageSearch::openIndexOnce() {
    // Holds the texts of the user's messages: made 0600 before SQLite opens it, so that the log
    // files SQLite derives from it get the same mode.
    StoreFiles::createPrivateFile(m_indexPath);
    try {
        m_index = StoreFiles::openFile(m_indexPath, StoreRole::SearchIndex, dataBaseBusyTimeout());
        StoreFiles::configure(*m_index, StoreRole::SearchIndex,
                              KeyStatement::passphrase(dataBasePassphrase()));
        sqlite3_create_function(m_index->handle(), "kiv_search_pack", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, pack, nullptr, nullptr);
        sqlite3_create_function(m_index->handle(), "kiv_search_unpack", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, unpack, nullptr, nullptr);
    } catch (const std::exception& e) {
        qWarning() << "search index open failed:" << e.what();
        m_index.reset();
        return false;
    }
    StoreOperation op(m_index, KIV_CALL_SITE);
    int format = -1;
    if (!read(
            op, kReadFormat, [](auto&) {}, [&](auto& q) { format = q.intValue(0); }))
        return false;
    if (format != 0 && format != kFormat) {
        // A layout this build does not know: built again.
        if (!dropIndexTables()) return false;
    }
    return createIndexTables();
}

bool MessageSearch::createIndexTables() {
    StoreOperation op(m_index, KIV_CALL_SITE);
    return exec(op, kCreateText) && exec(op, kCreateState) && exec(op, kWriteFormat);
}

bool MessageSearch::dropIndexTables() {
    StoreOperation op(m_index, KIV_CALL_SITE);
    return exec(op, kDropText) && exec(op, kDropState);
}

// ---- Keeping up with the store -------------------------------------------------------------------

void MessageSearch::setState(bool ready, bool failed) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_ready = ready;
    m_failed = failed;
    m_readyChanged.notify_all();
}

bool MessageSearch::waitUntilReady() {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_readyChanged.wait(lock, [this] { return m_ready || m_failed || m_stopping; });
    return m_ready && !m_failed && !m_stopping;
}

void MessageSearch::run() {
    ChangeLog& log = changeLog();
    const bool opened = openIndex();
    if (!opened) {
        qWarning() << "search index cannot be opened:" << m_indexPath;
        setState(false, true);
        // Searches fail until a rebuild, whose walk covers every change, so the log is not kept
        // meanwhile; the walk lock keeps this from dropping changes of a rebuild's own walk.
        while (!m_stopping) {
            {
                std::unique_lock<std::mutex> lock(log.mutex);
                log.wake.wait_for(lock, std::chrono::seconds(1),
                                  [&] { return m_stopping || !log.localIDs.empty(); });
            }
            std::shared_lock<std::shared_mutex> walkLock(m_walkMutex);
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                if (!m_failed) break;
            }
            std::lock_guard<std::mutex> lock(log.mutex);
            log.localIDs.clear();
        }
    }
    const Connection store = m_pool->getConnection();
    if (opened) walk(store, false);
    int retryMs = 0;
    while (!m_stopping) {
        size_t pending = 0;
        {
            std::unique_lock<std::mutex> lock(log.mutex);
            log.wake.wait_for(lock, std::chrono::seconds(1),
                              [&] { return m_stopping || !log.localIDs.empty(); });
            pending = log.localIDs.size();
        }
        if (m_stopping) break;
        if (pending == 0) continue;
        std::this_thread::sleep_for(kGatherTime);
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            pending = log.localIDs.size();
        }
        if (pending > kWalkAbove) {
            done = walk(store, false);
        } else {
            std::shared_lock<std::shared_mutex> walkLock(m_walkMutex);
            done = catchUp(store);
        }
        // A failing index (or store) is tried again after a growing pause, not in a tight loop;
        // the changes stay in the log, and a search meanwhile tries them itself.
        retryMs = done ? 0 : std::min(std::max(1000, 2 * retryMs), 60000);
        if (retryMs > 0) {
            std::unique_lock<std::mutex> lock(m_stateMutex);
            m_readyChanged.wait_for(lock, std::chrono::milliseconds(retryMs),
                                    [this] { return m_stopping.load(); });
        }
    }
}

bool MessageSearch::catchUp(const Connection& store) {
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    if (!m_index) return false;
    std::vector<qint64> localIDs;
    {
        // Under the engine mutex no engine write is between its first change and its end, so every
        // row in the log has the state it will keep until its next report.
        std::lock_guard<std::mutex> engineLock(*m_engineMutex);
        ChangeLog& log = changeLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        localIDs.swap(log.localIDs);
    }
    if (localIDs.empty()) return true;
    std::sort(localIDs.begin(), localIDs.end());
    localIDs.erase(std::unique(localIDs.begin(), localIDs.end()), localIDs.end());

    bool ok = true;
    size_t from = 0;
    for (; ok && from < localIDs.size(); from += kCatchUpChunk) {
        const size_t to = std::min(localIDs.size(), from + kCatchUpChunk);
        std::vector<qint64> ids(localIDs.begin() + from, localIDs.begin() + to);
        std::vector<IndexedRow> rows;
        std::vector<std::pair<qint64, qint64>> states;
        StoreOperation storeRead(store, KIV_CALL_SITE);
        StoreOperation stateRead(m_index, KIV_CALL_SITE);
        // The rows are read under the engine mutex, between the engine's writes (a read beside a
        // write would keep that write from starting the store's log over, and from the checkpoint
        // that bounds it), as ranges of neighbouring ids, since a batch of messages takes
        // consecutive local ids, a range at most kRowsPerLock long per hold.
        for (size_t at = 0; ok && at < ids.size();) {
            size_t end = at + 1;
            while (end < ids.size() && ids[end] - ids[end - 1] <= kRangeGap &&
                   ids[end] - ids[at] < static_cast<qint64>(kRowsPerLock))
                ++end;
            std::lock_guard<std::mutex> engineLock(*m_engineMutex);
            ok = read(
                storeRead, kIndexedRange,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":from"), quint64(ids[at]));
                    q.bindValue(QStringLiteral(":to"), quint64(ids[end - 1]));
                },
                [&](auto& q) { rows.push_back(indexedRow<IndexedRow>(q)); });
            at = end;
        }
        for (qint64 id : ids)
            ok = ok && read(
                           stateRead, kStateOf,
                           [&](auto& q) { q.bindValue(QStringLiteral(":localID"), quint64(id)); },
                           [&](auto& q) { states.emplace_back(id, q.longLongValue(0)); });
        ok = ok && apply(ids, rows, states);
        if (!ok) break;
    }
    if (!ok) {
        // Given back, so that they are applied once the index can be written again.
        ChangeLog& log = changeLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.localIDs.insert(log.localIDs.end(), localIDs.begin() + std::min(from, localIDs.size()),
                            localIDs.end());
    }
    return ok;
}

bool MessageSearch::apply(const std::vector<qint64>& localIDs, const std::vector<IndexedRow>& rows,
                          const std::vector<std::pair<qint64, qint64>>& states) {
    StoreOperation op(m_index, KIV_CALL_SITE);
    auto row = rows.begin();
    auto state = states.begin();
    return transaction(op, [&] {
        for (qint64 id : localIDs) {
            while (row != rows.end() && row->localID < id) ++row;
            while (state != states.end() && state->first < id) ++state;
            const bool stored = row != rows.end() && row->localID == id;
            const bool indexed = state != states.end() && state->first == id;
            const qint64 fingerprint =
                stored ? SearchText::fingerprint(row->conversation, row->shown, row->content) : 0;
            if (stored && indexed && state->second == fingerprint) continue;
            const auto bindId = [id](auto& q) { q.bindValue(QStringLiteral(":localID"), quint64(id)); };
            if (indexed && !exec(op, kDeleteText, bindId)) return false;
            if (!stored) {
                if (indexed && !exec(op, kDeleteState, bindId)) return false;
                continue;
            }
            const QString body = row->shown ? SearchText::indexText(row->content) : QString();
            if (!body.isEmpty() && !exec(op, kInsertText, [&](auto& q) {
                    bindId(q);
                    q.bindValue(QStringLiteral(":body"), body);
                    q.bindValue(QStringLiteral(":conv"), SearchText::conversationToken(row->conversation));
                }))
                return false;
            if (!exec(op, kSetState, [&](auto& q) {
                    bindId(q);
                    q.bindValue(QStringLiteral(":fingerprint"), static_cast<quint64>(fingerprint));
                }))
                return false;
        }
        return true;
    });
}

bool MessageSearch::walk(const Connection& store, bool fromScratch) {
    std::unique_lock<std::shared_mutex> walkLock(m_walkMutex);
    if (walkAll(store, fromScratch)) {
        setState(true, false);
        return true;
    }
    // A walk that stopped halfway leaves entries missing: no search may use the index until a
    // walk completes (the next start's, or a rebuild).
    if (!m_stopping) qWarning() << "search index walk failed:" << m_indexPath;
    setState(false, true);
    return false;
}

bool MessageSearch::walkAll(const Connection& store, bool fromScratch) {
    {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return false;
        {
            // The walk reads every row after this point, so what the log holds now is covered.
            std::lock_guard<std::mutex> engineLock(*m_engineMutex);
            ChangeLog& log = changeLog();
            std::lock_guard<std::mutex> lock(log.mutex);
            log.localIDs.clear();
        }
        if (!fromScratch) {
            // An index that holds far more than the store (a cleared history) is quicker built anew
            // than emptied entry by entry.
            qint64 states = 0;
            qint64 rows = 0;
            StoreOperation stateCount(m_index, KIV_CALL_SITE);
            StoreOperation rowCount(store, KIV_CALL_SITE);
            if (!read(
                    stateCount, kCountStates, [](auto&) {}, [&](auto& q) { states = q.longLongValue(0); }) ||
                !read(
                    rowCount, kCountRows, [](auto&) {}, [&](auto& q) { rows = q.longLongValue(0); }))
                return false;
            fromScratch = states > 1000 && rows < states / 2;
        }
        if (fromScratch && !(dropIndexTables() && createIndexTables())) return false;
    }
    qint64 after = 0;
    int changed = 0;
    for (bool more = true; more;) {
        if (m_stopping) return false;
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        std::vector<IndexedRow> rows;
        rows.reserve(kWalkChunk);
        StoreOperation storeRead(store, KIV_CALL_SITE);
        if (!read(
                storeRead, kIndexedRows,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":after"), quint64(after));
                    q.bindValue(QStringLiteral(":limit"), kWalkChunk);
                },
                [&](auto& q) { rows.push_back(indexedRow<IndexedRow>(q)); }))
            return false;
        more = static_cast<int>(rows.size()) == kWalkChunk;
        const qint64 upTo = more ? rows.back().localID : std::numeric_limits<qint64>::max();
        std::vector<std::pair<qint64, qint64>> states;
        StoreOperation stateRead(m_index, KIV_CALL_SITE);
        if (!read(
                stateRead, kStatesIn,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":after"), quint64(after));
                    q.bindValue(QStringLiteral(":upTo"), quint64(upTo));
                },
                [&](auto& q) { states.emplace_back(q.longLongValue(0), q.longLongValue(1)); }))
            return false;
        // The merge: every local id either side holds.
        std::vector<qint64> localIDs;
        localIDs.reserve(rows.size() + states.size());
        auto row = rows.begin();
        auto state = states.begin();
        while (row != rows.end() || state != states.end()) {
            const bool takeRow = state == states.end() || (row != rows.end() && row->localID <= state->first);
            const qint64 id = takeRow ? row->localID : state->first;
            if (takeRow && state != states.end() && state->first == id) {
                if (state->second == SearchText::fingerprint(row->conversation, row->shown, row->content)) {
                    ++row;
                    ++state;
                    continue;  // indexed as it is stored
                }
                ++state;
            }
            localIDs.push_back(id);
            if (takeRow)
                ++row;
            else
                ++state;
        }
        if (!localIDs.empty() && !apply(localIDs, rows, states)) return false;
        changed += static_cast<int>(localIDs.size());
        after = upTo;
    }
    if (changed > kOptimizeAbove) {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        StoreOperation op(m_index, KIV_CALL_SITE);
        // One merged list per token reads quickest; the log it leaves is folded back at once.
        exec(op, kOptimize);
        exec(op, kTruncateLog);
    }
    return true;
}

bool MessageSearch::rebuild() {
    {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index && !openIndexOnce()) {
            removeIndexFiles(m_indexPath);
            if (!openIndexOnce()) return false;
        }
    }
    const Connection store = m_pool->getConnection();
    if (!store) return false;
    return walk(store, true);
}

// ---- Searching -----------------------------------------------------------------------------------

bool MessageSearch::candidates(const QString& match, qint64 below, int limit, std::vector<qint64>& out) {
    out.clear();
    if (!m_index) return false;
    StoreOperation op(m_index, KIV_CALL_SITE);
    return read(
        op, kCandidates,
        [&](auto& q) {
            q.bindValue(QStringLiteral(":match"), match);
            q.bindValue(QStringLiteral(":before"), quint64(below));
            q.bindValue(QStringLiteral(":limit"), limit);
        },
        [&](auto& q) { out.push_back(q.longLongValue(0)); });
}

bool MessageSearch::search(const QString& text, std::vector<std::shared_ptr<ChatMsg>>& out, int limit,
                           const ClusterID* conversation, quint64 beforeLocalID) {
    out.clear();
    const std::vector<SearchText::Term> terms = SearchText::terms(text);
    if (terms.empty() || limit == 0) return true;
    if (!waitUntilReady()) {
        qWarning() << "searchChatMsgs: the search index is not available";
        return false;
    }
    std::shared_lock<std::shared_mutex> walkLock(m_walkMutex);
    const Connection store = m_pool->getConnection();
    if (!store || !catchUp(store)) {
        qWarning() << "searchChatMsgs: the search index cannot catch up with the store";
        return false;
    }
    QStringList tokens = SearchText::matchTokens(terms, QStringLiteral("body"));
    if (conversation) tokens << QStringLiteral("conv:") + SearchText::conversationToken(*conversation);
    const QString match = tokens.join(QLatin1Char(' '));
    qint64 below = beforeLocalID == 0 || beforeLocalID > quint64(std::numeric_limits<qint64>::max())
                       ? std::numeric_limits<qint64>::max()
                       : static_cast<qint64>(beforeLocalID);
    const size_t wanted = limit < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
    std::vector<qint64> gone;
    StoreOperation storeRead(store, KIV_CALL_SITE);
    // Each candidate is read from the store and kept only when the rule accepts the row as it is.
    const auto check = [&](qint64 id) {
        std::shared_ptr<ChatMsg> msg;
        if (!read(
                storeRead, kMessage, [&](auto& q) { q.bindValue(QStringLiteral(":localID"), quint64(id)); },
                [&](auto& q) { msg = ChatMsgRow::read(q); }))
            return false;
        if (!msg) {
            gone.push_back(id);  // removed by a REPLACE: the worker drops its entry
            return true;
        }
        if (!SearchText::isShown(msg->isDeleted(), msg->isUndone(), static_cast<int>(msg->type())))
            return true;
        if (conversation && msg->clusterID() != *conversation) return true;
        if (SearchText::matches(terms, msg->content())) out.push_back(std::move(msg));
        return true;
    };
    const auto fail = [&](const QString& error) {
        if (!error.isEmpty()) qWarning() << (QLatin1String(kFailure) + error);
        out.clear();
        return false;
    };
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    if (!m_index) return fail(QString());
    bool whole = false;  // every candidate has been looked at
    if (tokens.size() > 1) {
        Intersection intersection(m_index, tokens, below);
        for (bool more = true; more && out.size() < wanted;) {
            qint64 id = 0;
            switch (intersection.next(id)) {
                case Intersection::Found:
                    if (!check(id)) return fail(QString());
                    break;
                case Intersection::End:
                    whole = true;
                    more = false;
                    break;
                case Intersection::Stopped:
                    below = intersection.resumeBelow();
                    more = false;
                    break;
                case Intersection::Failed:
                    return fail(intersection.error());
            }
        }
    }
    int batch = limit < 0 ? 1024 : std::min(limit + 16, 1024);
    std::vector<qint64> ids;
    while (!whole && out.size() < wanted) {
        if (!candidates(match, below, batch, ids)) return fail(QString());
        for (qint64 id : ids) {
            if (!check(id)) return fail(QString());
            if (out.size() >= wanted) break;
        }
        if (static_cast<int>(ids.size()) < batch) break;
        below = ids.back();
        batch = std::min(batch * 2, 4096);
    }
    if (out.size() > wanted) out.resize(wanted);
    for (qint64 id : gone) report(id);
    return true;
}

// ---- The public functions ------------------------------------------------------------------------

bool searchChatMsgs(const QString& text, std::vector<std::shared_ptr<ChatMsg>>& out, int limit,
                    const ClusterID* conversation, quint64 beforeLocalID) {
    const std::shared_ptr<MessageSearch> search = MessageSearch::current();
    if (!search) {
        out.clear();
        qWarning() << "searchChatMsgs: the engine is not initialised";
        return false;
    }
    return search->search(text, out, limit, conversation, beforeLocalID);
}

bool rebuildSearchIndex() {
    const std::shared_ptr<MessageSearch> search = MessageSearch::current();
    if (!search) {
        qWarning() << "rebuildSearchIndex: the engine is not initialised";
        return false;
    }
    return search->rebuild();
}

}  // namespace KivEngine
