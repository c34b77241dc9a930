// The index's life (start, the worker, rebuild) and the searches: from the index when it is in use,
// from the store itself otherwise.
#include "MessageSearch.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDebug>
#include <algorithm>
#include <chrono>

#include "KivDataBaseEngine/MessageSearch.h"
#include "SearchStatements.h"
#include "SearchText.h"
#include "SearchZones.h"
#include "connection/StoreOperation.h"

namespace KivEngine {

namespace {

const char kFailure[] = "search index: ";

constexpr size_t kWorkerSlice = 500;     // reports the worker applies per hold of the index lock
constexpr size_t kSearchCatchUp = 2000;  // reports a search applies itself; past them it reads them
constexpr auto kGatherTime = std::chrono::milliseconds(20);  // lets a burst of writes gather
constexpr int kFirstRetryMs = 250;                           // the pause after the first failure of the index
constexpr int kLastRetryMs = 30000;                          // the longest pause between two tries
constexpr auto kStartWait = std::chrono::milliseconds(500);  // a search's wait for the start-up walk
constexpr auto kStartWaitWindow = std::chrono::seconds(2);   // after init, while it may wait
constexpr int kWorkerNice = 10;                              // the worker thread's nice value
constexpr qint64 kCompactAbove = 50000;  // stale entries past which the index may be made anew
constexpr int kCoverSlice = 2000;        // appended local ids the idle worker looks at per turn

int nextRetryMs(int lastMs) {
    return std::min(std::max(kFirstRetryMs, 2 * lastMs), kLastRetryMs);
}

std::mutex g_currentMutex;
std::weak_ptr<MessageSearch> g_current;  // guarded by g_currentMutex

}  // namespace

bool MessageSearch::enabled() {
    return qgetenv("KIV_SEARCH_INDEX") != "off";
}

void MessageSearch::watch(SQLite::Database& connection) {
    if (!enabled()) return;
    sqlite3* handle = connection.handle();
    ChangeCapture::watch(handle);
    StoreChanges::watch(handle);
    // The commit hook tells the log that the connection's write has committed (the hook the
    // connection has keeps its place: it keeps the log bounded). Without one, the connection keeps
    // SQLite's own automatic checkpoint, and its reports are taken under the engine mutex only.
    SQLite::Database::WalCommitHook previous = connection.walCommitHook();
    if (!previous) return;
    connection.setWalCommitHook([previous = std::move(previous)](SQLite::Database& db, int logFrames) {
        ChangeCapture::committed(db.handle());
        previous(db, logFrames);
    });
}

void MessageSearch::storeCleared() {
    if (enabled()) ChangeCapture::cleared();
}

std::shared_ptr<MessageSearch> MessageSearch::start(std::shared_ptr<Pool> pool, std::mutex* engineMutex,
                                                    SearchStore store) {
    if (!enabled()) {
        qInfo() << "message search index turned off (KIV_SEARCH_INDEX=off)";
        std::lock_guard<std::mutex> lock(g_currentMutex);
        g_current.reset();
        return nullptr;
    }
    // On init's connection, as the schema is made; it was opened before the tables were there.
    const Connection connection = pool->getConnection();
    const StoreChanges::Prepared counted = StoreChanges::prepare(connection);
    if (counted == StoreChanges::Prepared::Failed)
        qWarning() << "search index: the store does not count other programs' changes; every start walks it";
    if (connection) StoreChanges::watch(connection->handle());
    auto search = std::make_shared<MessageSearch>(std::move(pool), engineMutex, std::move(store));
    search->m_countKept = counted == StoreChanges::Prepared::Kept;
    search->m_worker = std::thread([raw = search.get()] { raw->run(); });
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_current = search;
    return search;
}

std::shared_ptr<MessageSearch> MessageSearch::current() {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    return g_current.lock();
}

MessageSearch::MessageSearch(std::shared_ptr<Pool> pool, std::mutex* engineMutex, SearchStore store)
    : m_pool(std::move(pool)),
      m_engineMutex(engineMutex),
      m_store(std::move(store)),
      m_indexPath(IndexFile::pathFor(m_store.storePath)) {}

MessageSearch::~MessageSearch() {
    stop();
}

void MessageSearch::stop() {
    // Background work stops at its next slice, a statement on the index at once (watchStop).
    m_stopping = true;
    {
        // A walk's statements end at the progress handler's next call; what it does not reach (the
        // merges FTS4 runs inside one insert, a checkpoint) ends here.
        std::lock_guard<std::mutex> lock(m_interruptMutex);
        if (m_walking) sqlite3_interrupt(m_walking);
    }
    // From now on an update of the engine counts as another program's: nothing applies it anymore.
    StoreChanges::setOwnChangesTaken(false);
    ChangeCapture::wakeAll();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_stateChanged.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
    // Closed now, not with the last holder of this object: the close of a connection that has just
    // written a large transaction must not copy and delete its log inside release.
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    IndexFile::close(m_index, m_indexPath, m_store);
}

// ---- The index's state ---------------------------------------------------------------------------

void MessageSearch::setUsable(bool usable) {
    std::unique_lock<std::shared_mutex> walkLock(m_walkMutex);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_usable = usable;
    if (usable) m_everUsable = true;
    m_stateChanged.notify_all();
}

bool MessageSearch::usable() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_usable;
}

IndexFile::Opened MessageSearch::openIndex(bool fresh) {
    if (m_index && !fresh) return IndexFile::Opened::Usable;
    m_index.reset();
    m_unlogged = false;
    IndexFile::Opened opened = fresh ? IndexFile::replace(m_indexPath, m_store, m_index)
                                     : IndexFile::open(m_indexPath, m_store, m_index);
    bool replaced = fresh && opened != IndexFile::Opened::Shared;
    // Another process uses the file: kept, and the walk brings it up to date entry by entry.
    if (opened == IndexFile::Opened::Shared) opened = IndexFile::open(m_indexPath, m_store, m_index);
    // Derived data: a file that is damaged, foreign or of another layout is made anew.
    if (opened == IndexFile::Opened::Bad) {
        opened = IndexFile::replace(m_indexPath, m_store, m_index);
        replaced = opened != IndexFile::Opened::Shared;
    }
    if (opened == IndexFile::Opened::Shared) opened = IndexFile::Opened::Failed;
    // A new file counts no user yet.
    if (replaced) m_counted = false;
    if (opened != IndexFile::Opened::Usable) {
        m_index.reset();
        return opened;
    }
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    qint64 stale = 0;
    m_indexMark = StoreChanges::Mark();
    if (!op.read(
            SearchSql::kReadMeta, [](auto&) {},
            [&](auto& q) {
                stale = q.longLongValue(0);
                m_indexMark.valid = q.value(1).isValid() && q.value(2).isValid();
                m_indexMark.changes = q.longLongValue(1);
                m_indexCovered = q.longLongValue(2);
                m_indexUsers = q.longLongValue(3);
            })) {
        indexFailed(op);
        m_index.reset();
        return IndexFile::Opened::Failed;
    }
    m_stale = stale;
    watchStop(m_index);
    return opened;
}

void MessageSearch::indexFailed(const KivSQLite::KivSqlQuery& query) {
    indexFailed(query.lastErrorCode());
}

void MessageSearch::indexFailed(int errorCode) {
    if (!IndexFile::isDamage(errorCode)) return;
    m_damaged = true;
    ChangeCapture::wakeAll();
}

void MessageSearch::indexFailed(StoreOperation& op) {
    indexFailed(op.query());
}

void MessageSearch::watchStop(const Connection& index) {
    if (!index) return;
    sqlite3_progress_handler(
        index->handle(), 1000,
        [](void* self) {
            const MessageSearch* search = static_cast<MessageSearch*>(self);
            return search->m_stopping.load() && !search->m_flushing.load() ? 1 : 0;
        },
        this);
}

void MessageSearch::run() {
    // The index is kept up behind the writers: on a busy machine the writers come first.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice) != 0)
        qInfo() << "search index worker keeps its priority";
    const Connection store = m_pool->getConnection();
    // The walk's reads of the store end at once too when release comes (the handler goes as the
    // worker ends: the connection stays with the pool).
    watchStop(store);
    bool walkNeeded = true;
    bool fresh = false;  // the next walk starts from a new empty file
    int retryMs = 0;
    quint64 rebuildsServed = 0;
    qint64 compactCheckAt = kCompactAbove;
    bool backlog = false;  // the last slice left reports in the log: no pause before the next
    Connection prepared;   // a new empty index, made for the clear in the log
    const auto tooStale = [&] {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return false;
        StoreOperation op(m_index, KIV_CALL_SITE);
        op.setFailureLog(QtWarningMsg, kFailure);
        qint64 live = 0;
        if (!op.read(
                SearchSql::kCountStates, [](auto&) {}, [&](auto& q) { live = q.longLongValue(0); })) {
            indexFailed(op);
            return false;
        }
        return m_stale > live;
    };
    // Many stale entries: made anew from the store once they are as many as the live ones. Looked at
    // after the worker's slices and when idle (a search may have applied the last changes itself).
    const auto compactIfStale = [&] {
        if (m_stale <= compactCheckAt) return;
        if (tooStale()) {
            walkNeeded = true;
            fresh = true;
            compactCheckAt = kCompactAbove;
        } else {
            compactCheckAt = 2 * m_stale;
        }
    };
    const auto pause = [&] {
        retryMs = nextRetryMs(retryMs);
        std::unique_lock<std::mutex> lock(m_stateMutex);
        m_stateChanged.wait_for(lock, std::chrono::milliseconds(retryMs),
                                [&] { return m_stopping.load() || m_rebuildsAsked.load() > rebuildsServed; });
    };
    while (!m_stopping) {
        const quint64 asked = m_rebuildsAsked.load();
        if (asked > rebuildsServed || m_damaged) {
            walkNeeded = true;
            fresh = true;
        }
        if (walkNeeded) {
            setUsable(false);
            // The walk takes up any clear itself; a file made for one is closed before the index
            // is opened again, so that its closing cannot touch the file in use.
            prepared.reset();
            // A file a killed process set aside, then the one the open replaced: removed outside the
            // index lock, so that a search never waits for the unlink of a large file.
            IndexFile::removeSetAside(m_indexPath);
            bool opened = false;
            {
                std::lock_guard<std::mutex> indexLock(m_indexMutex);
                m_damaged = false;
                opened = openIndex(fresh) == IndexFile::Opened::Usable;
            }
            IndexFile::removeSetAside(m_indexPath);
            const Walked walked = opened && !m_stopping ? walk(store, enter(store)) : Walked::Failed;
            IndexFile::removeSetAside(m_indexPath);  // a compaction during the walk replaced the file
            if (walked == Walked::Cleared) {
                fresh = true;  // the rows it walked are gone: made anew at once, not entry by entry
                continue;
            }
            const bool done = walked == Walked::Done && !m_damaged;
            if (done) {
                walkNeeded = false;
                fresh = false;
                retryMs = 0;
                setUsable(true);
                qInfo() << "search index in use:" << m_indexPath;
            }
            if (asked > rebuildsServed) {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                rebuildsServed = asked;
                m_rebuildsDone = asked;
                m_lastRebuilt = done;
                m_stateChanged.notify_all();
            }
            if (!done) {
                if (m_stopping) break;
                // A passing failure (a busy or failing file) is tried again after a growing pause;
                // searches read the store meanwhile.
                qWarning() << "search index not available, searches read the store; next try in"
                           << nextRetryMs(retryMs) << "ms:" << m_indexPath;
                pause();
                continue;
            }
        }
        ChangeCapture::wait(std::chrono::seconds(1), [&] {
            return m_stopping.load() || m_damaged.load() || m_rebuildsAsked.load() > rebuildsServed;
        });
        if (m_stopping) break;
        if (m_damaged || m_rebuildsAsked.load() > rebuildsServed) continue;
        if (ChangeCapture::pending() == 0) {
            // Idle: the rows appended since the last look, by this engine or another program.
            if (!prepared && !cover(store, kCoverSlice)) pause();
            compactIfStale();
            continue;
        }
        if (!backlog) std::this_thread::sleep_for(kGatherTime);
        if (ChangeCapture::clearPending() && !prepared) {
            // The empty index that replaces this one is made now, outside the index lock (searches
            // meanwhile read the store, which the clear has emptied); the old file is closed first,
            // so that its closing cannot touch the new file's log.
            {
                std::lock_guard<std::mutex> indexLock(m_indexMutex);
                m_index.reset();
                m_unlogged = false;
            }
            IndexFile::Opened made = IndexFile::replace(m_indexPath, m_store, prepared);
            IndexFile::removeSetAside(m_indexPath);
            if (made == IndexFile::Opened::Usable) {
                // This engine uses the new file from the clear on: counted in it at once.
                StoreOperation op(prepared, KIV_CALL_SITE);
                op.setFailureLog(QtWarningMsg, kFailure);
                if (!op.run(SearchSql::kSetUsers, [](auto& q) { q.bindValue(QStringLiteral(":users"), 1); }))
                    made = IndexFile::Opened::Failed;
            }
            if (made == IndexFile::Opened::Shared) {
                // Another process uses the file: kept, and its entries are left stale (checked
                // away by every search, dropped by the next walk).
                std::lock_guard<std::mutex> indexLock(m_indexMutex);
                if (openIndex(false) != IndexFile::Opened::Usable) walkNeeded = true;
                m_keepOnClear = true;
            } else if (made != IndexFile::Opened::Usable) {
                prepared.reset();
                walkNeeded = true;
                fresh = true;
                continue;
            }
            watchStop(prepared);
        }
        CaughtUp caught = CaughtUp::Failed;
        {
            // In slices, so that a search waits for the index at most one slice.
            std::shared_lock<std::shared_mutex> walkLock(m_walkMutex);
            std::lock_guard<std::mutex> indexLock(m_indexMutex);
            caught = catchUp(store, kWorkerSlice, &prepared);
        }
        IndexFile::removeSetAside(m_indexPath);  // the catch-up of a clear may have replaced the file
        // Partial: the writes before the one in progress are in; the worker goes on as after Done.
        const bool applied = caught == CaughtUp::Done || caught == CaughtUp::Partial;
        backlog = applied && ChangeCapture::pending() > 0;
        if (applied) {
            retryMs = 0;
            compactIfStale();
        } else if (caught == CaughtUp::Failed && !m_damaged) {
            // The changes stay in the log, and a search meanwhile tries them itself.
            pause();
        }
    }
    if (!prepared && ChangeCapture::pending() <= kWorkerSlice) {
        // The engine's own last writes go into the index before it closes, so that another
        // process using the same index finds them (its own log never names them).
        m_flushing = true;
        bool caught = false;
        {
            std::lock_guard<std::mutex> indexLock(m_indexMutex);
            // These last writes neither copy the log into the file nor cut it back (the close copies
            // a small log, and leaves a large one to the next start: IndexFile::close).
            if (m_index) {
                sqlite3_wal_autocheckpoint(m_index->handle(), 0);
                sqlite3_exec(m_index->handle(), "PRAGMA journal_size_limit=-1;", nullptr, nullptr, nullptr);
            }
            caught = catchUp(store, kWorkerSlice, &prepared) == CaughtUp::Done;
        }
        if (caught && !walkNeeded && ChangeCapture::pending() == 0) leave(store);
    }
    {
        // A build without the log that the stop cut short: marked stopped after its last write, and
        // the connection closed at once, so that nothing writes after the mark (IndexFile.h).
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (m_unlogged) {
            if (m_index && !m_damaged) IndexFile::stopUnlogged(m_index);
            IndexFile::close(m_index, m_indexPath, m_store);
            m_unlogged = false;
        }
    }
    if (store) sqlite3_progress_handler(store->handle(), 0, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stateChanged.notify_all();
}

bool MessageSearch::rebuild() {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    const quint64 ticket = ++m_rebuildsAsked;
    m_stateChanged.notify_all();
    lock.unlock();
    ChangeCapture::wakeAll();
    lock.lock();
    m_stateChanged.wait(lock, [&] { return m_rebuildsDone >= ticket || m_stopping; });
    return m_rebuildsDone >= ticket && m_lastRebuilt;
}

// ---- Searching -----------------------------------------------------------------------------------

bool MessageSearch::searchIndex(const SearchQuery::Query& query, const Connection& store,
                                std::vector<SearchQuery::Found>& out) {
    std::vector<qint64> gone;
    StoreOperation storeRead(store, KIV_CALL_SITE);
    storeRead.setFailureLog(QtWarningMsg, kFailure);
    {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return false;
        // A write in progress, a clear the worker takes up, or more than a search should apply
        // itself: what the log names is read from the store below, and the index answers for every
        // other row (for none after a clear).
        bool readPending = ChangeCapture::clearPending() || ChangeCapture::pending() > kSearchCatchUp;
        if (!readPending) {
            switch (catchUp(store)) {
                case CaughtUp::Done:
                    break;
                case CaughtUp::Failed:
                    return false;
                case CaughtUp::Partial:
                case CaughtUp::Busy:
                    readPending = true;
                    break;
            }
        }
        ChangeCapture::Ranges pending;
        if (readPending) pending = ChangeCapture::ranges(kRangeGap);
        if (!pending.cleared) {
            const auto skip = [&](qint64 id) { return SearchQuery::inRanges(pending.ranges, id); };
            SearchQuery::IndexFailure failed;
            if (!SearchQuery::fromIndex(m_index, query, storeRead, skip, passOver(query, store), out, &gone,
                                        failed)) {
                if (failed.failed) {
                    qWarning() << (QLatin1String(kFailure) + failed.error);
                    indexFailed(failed.code);
                }
                return false;
            }
        }
        if (!pending.ranges.empty() && !SearchQuery::fromRanges(query, pending.ranges, storeRead, out))
            return false;
    }
    // Removed by a REPLACE: the catch-up drops their entries.
    for (qint64 id : gone) ChangeCapture::report(id);
    return true;
}

SearchQuery::IdRanges MessageSearch::passOver(const SearchQuery::Query& query, const Connection& store) {
    if (!SearchZones::narrows(query)) return {};
    const qint64 with = m_zonesWith.load();
    if (with < 0) return {};
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    SearchZones::Zones zones;
    // Without the entries every candidate is read: slower, and as exact.
    if (!SearchZones::read(op, zones) || zones.empty()) return {};
    // The store's count after the entries: a change another program made while they were read
    // makes it differ.
    const StoreChanges::Mark mark = StoreChanges::read(store);
    if (!mark.valid || mark.changes != with) return {};
    return SearchZones::passOver(zones, query);
}

bool MessageSearch::search(const SearchQuery::Query& query, std::vector<SearchQuery::Found>& out) {
    out.clear();
    if (query.empty()) return true;
    const Connection store = m_pool->getConnection();
    if (!store) {
        qWarning() << "searchChatMsgs: no connection to the store";
        return false;
    }
    {
        // Just after init, a search gives the start-up walk a moment (a small store's is done by
        // then) before it reads the store instead.
        std::unique_lock<std::mutex> lock(m_stateMutex);
        if (!m_everUsable && std::chrono::steady_clock::now() - m_started < kStartWaitWindow)
            m_stateChanged.wait_for(lock, kStartWait, [&] { return m_usable || m_stopping.load(); });
    }
    {
        std::shared_lock<std::shared_mutex> walkLock(m_walkMutex);
        if (usable()) {
            if (searchIndex(query, store, out)) return true;
            out.clear();
        }
    }
    {
        // The index is being built, or failed just now. The engine's own changes still go into it
        // (between two slices of a walk that is correct too), so that another process using the
        // same index finds them, when the worker is not at the index this moment (a walk's slice or
        // its final merge, seconds on a large store: the worker applies them itself next); then the
        // store itself answers, exactly.
        std::unique_lock<std::mutex> indexLock(m_indexMutex, std::try_to_lock);
        if (indexLock.owns_lock() && m_index && ChangeCapture::pending() <= kSearchCatchUp) catchUp(store);
    }
    if (SearchQuery::fromStore(query, store, out)) return true;
    out.clear();
    qWarning() << "searchChatMsgs: the store cannot be read";
    return false;
}

// ---- The public functions ------------------------------------------------------------------------

bool searchChatMsgs(const QString& text, std::vector<std::shared_ptr<ChatMsg>>& out, int limit,
                    const ClusterID* conversation, quint64 beforeLocalID) {
    out.clear();
    const std::shared_ptr<MessageSearch> search = MessageSearch::current();
    if (!search) {
        qWarning() << "searchChatMsgs: the engine is not initialised";
        return false;
    }
    std::vector<SearchQuery::Found> found;
    if (!search->search(SearchQuery::Query::textOnly(text, limit, conversation, beforeLocalID), found))
        return false;
    out.reserve(found.size());
    for (SearchQuery::Found& f : found) out.push_back(std::move(f.message));
    return true;
}

bool searchChatMsgs(const ChatMsgSearchQuery& query, ChatMsgSearchResult& result) {
    result = ChatMsgSearchResult();
    const std::shared_ptr<MessageSearch> search = MessageSearch::current();
    if (!search) {
        qWarning() << "searchChatMsgs: the engine is not initialised";
        return false;
    }
    const SearchQuery::Query page = SearchQuery::Query::pageOf(query);
    std::vector<SearchQuery::Found> found;
    if (!search->search(page, found)) return false;
    qint64 total = -1;
    if (query.countAll) {
        std::vector<SearchQuery::Found> all;
        if (!search->search(page.counting(), all)) return false;
        total = static_cast<qint64>(all.size());
    }
    SearchQuery::fillPage(page, found, result);
    result.total = total;
    return true;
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
