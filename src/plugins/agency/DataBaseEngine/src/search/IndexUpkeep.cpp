// Keeping the index current: the catch-up with the change log, the merge walk over the whole store,
// and the one place that writes index entries.
#include <sqlite3.h>

#include <QDebug>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <system_error>

#include "ChangeCapture.h"
#include "MessageSearch.h"
#include "SearchStatements.h"
#include "SearchText.h"
#include "SearchZones.h"
#include "connection/StoreFiles.h"
#include "connection/StoreOperation.h"
#include "connection/WalCheckpointer.h"

namespace KivEngine {

namespace {

const char kFailure[] = "search index: ";

// Store rows per index transaction of a walk: fewer, larger commits (SQLite writes the pending
// lists of each as lists of their own). A stop interrupts the slice's statements at once; making the
// texts of one takes a few milliseconds.
constexpr int kWalkChunk = 2000;
constexpr int kCatchUpChunk = 5000;      // changed rows per index transaction
constexpr size_t kRowsPerRead = 1024;    // the longest range of rows read by one statement
constexpr int kOptimizeAbove = 20000;    // index changes of one walk after which it is merged
constexpr int kLeaveSlice = 2000;        // appended local ids looked at as the worker ends
constexpr qint64 kUnloggedFrom = 20000;  // store rows from which a build from nothing leaves the log
// Pages given back per transaction after a merge (16 MiB of 4 KiB pages).
constexpr int kFreePagesPerStep = 4096;
// A log file past its bound is cut back by at most this much at a time (below).
constexpr qint64 kLogCutStep = 16 * 1024 * 1024;

// Runs its function as it goes out of scope.
struct AtEnd {
    std::function<void()> run;
    ~AtEnd() {
        if (run) run();
    }
};

// A log file that a large transaction (a merge of FTS4's lists) left past its bound is cut back a step
// at a time, at the commits that start the log over: removing written blocks takes about a
// millisecond a megabyte, and a stop waits for a cut under way. Sets the bound of the next cut and
// gives the log file's size.
qint64 stepLogBound(StoreOperation& op, const QString& indexPath) {
    const qint64 size = QFileInfo(indexPath + QStringLiteral("-wal")).size();
    op.read(
        SearchSql::kLogBound.arg(std::max(WalCheckpointer::kBoundBytes, size - kLogCutStep)), [](auto&) {},
        [](auto&) {});
    return size;
}

}  // namespace

struct MessageSearch::IndexedRow {
    qint64 localID = 0;
    ClusterID conversation;
    bool shown = false;
    QString content;
    quint64 talkerUID = 0;
    qint64 time = 0;

    // The current row of a statement that selects the columns of SearchSql::kIndexedRows.
    static IndexedRow read(const KivSQLite::KivSqlQuery& q) {
        IndexedRow row;
        row.localID = q.longLongValue(0);
        row.conversation =
            ClusterID(static_cast<quint64>(q.longLongValue(1)), static_cast<ClusterType>(q.intValue(2)));
        row.shown = SearchText::isShown(q.boolValue(4), q.boolValue(5), q.intValue(3));
        row.content = q.stringValue(6);
        // As the row mapping reads them (ChatMsgRow), as a search compares them.
        row.talkerUID = static_cast<quint64>(q.longLongValue(7));
        row.time = static_cast<int>(q.uIntValue(8));
        return row;
    }
    static SearchZones::Zones zonesOf(const std::vector<IndexedRow>& rows) {
        SearchZones::Zones zones;
        for (const IndexedRow& row : rows) SearchZones::add(zones, row.localID, row.talkerUID, row.time);
        return zones;
    }
    // Makes the fingerprint and the index text now (on the thread that reads the rows ahead).
    void make() {
        m_fingerprint = SearchText::fingerprint(conversation, shown, content);
        m_text = shown ? SearchText::indexText(content) : QString();
        m_made = true;
    }
    qint64 fingerprint() const {
        return m_made ? m_fingerprint : SearchText::fingerprint(conversation, shown, content);
    }
    QString indexText() const { return m_made ? m_text : shown ? SearchText::indexText(content) : QString(); }

private:
    bool m_made = false;
    qint64 m_fingerprint = 0;
    QString m_text;
};

bool MessageSearch::apply(StoreOperation& op, const std::vector<qint64>& localIDs,
                          const std::vector<IndexedRow>& rows, const std::vector<IndexState>* states) {
    // The states are read inside the write transaction (by the caller for the whole range, or here
    // one by one): another process that indexes the same rows meanwhile is seen, not written over
    // blindly. Every row read widens its block's entry, whether its own entry changes or not (a
    // change of its time or sender alone leaves that as it was).
    if (!SearchZones::widen(op, IndexedRow::zonesOf(rows))) return false;
    auto row = rows.begin();
    auto known = states ? states->begin() : std::vector<IndexState>::const_iterator();
    qint64 stale = 0;
    // Neighbouring rows are mostly of one conversation: its token is made once for them.
    ClusterID tokenOf;
    QString token;
    for (qint64 id : localIDs) {
        while (row != rows.end() && row->localID < id) ++row;
        const bool stored = row != rows.end() && row->localID == id;
        const auto bindId = [id](auto& q) { q.bindValue(QStringLiteral(":localID"), quint64(id)); };
        bool indexed = false;
        qint64 state = 0;
        if (states) {
            while (known != states->end() && known->first < id) ++known;
            indexed = known != states->end() && known->first == id;
            if (indexed) state = known->second;
        } else if (!op.read(SearchSql::kStateOf, bindId, [&](auto& q) {
                       indexed = true;
                       state = q.longLongValue(0);
                   })) {
            return false;
        }
        const qint64 fingerprint = stored ? row->fingerprint() : 0;
        if (stored && indexed && state == fingerprint) continue;
        // What the entry held stays in the lists (the table cannot remove it): stale from now on.
        if (indexed) ++stale;
        if (!stored) {
            if (indexed && !op.run(SearchSql::kDeleteState, bindId)) return false;
            continue;
        }
        const QString body = row->indexText();
        if (!body.isEmpty() && (token.isEmpty() || !(tokenOf == row->conversation))) {
            tokenOf = row->conversation;
            token = SearchText::conversationToken(tokenOf);
        }
        if (!body.isEmpty() && !op.run(SearchSql::kInsertText, [&](auto& q) {
                bindId(q);
                q.bindValue(QStringLiteral(":body"), body);
                q.bindValue(QStringLiteral(":conv"), token);
            }))
            return false;
        if (!op.run(SearchSql::kSetState, [&](auto& q) {
                bindId(q);
                q.bindValue(QStringLiteral(":fingerprint"), static_cast<quint64>(fingerprint));
            }))
            return false;
    }
    if (stale == 0) return true;
    if (!op.run(SearchSql::kAddStale,
                [&](auto& q) { q.bindValue(QStringLiteral(":count"), quint64(stale)); }))
        return false;
    m_stale += stale;
    return true;
}

MessageSearch::CaughtUp MessageSearch::catchUp(const Connection& store, size_t maxIds, Connection* prepared) {
    if (!m_index && !(prepared && *prepared)) return CaughtUp::Failed;
    ChangeCapture::Changes changes;
    {
        // Under the engine mutex no engine write is between its first change and its end, so every
        // row in the log has the state it will keep until its next report.
        std::unique_lock<std::mutex> engineLock(*m_engineMutex, std::try_to_lock);
        if (!engineLock.owns_lock()) {
            // A write in progress: what the writes before it committed is applied all the same (a
            // long write would otherwise leave it to every search to read from the store for as
            // long as it runs); the write's own rows wait for its end.
            changes = ChangeCapture::takeCommitted(maxIds);
            if (changes.empty()) return CaughtUp::Busy;
            const CaughtUp applied = applyChanges(store, changes);
            return applied == CaughtUp::Done ? CaughtUp::Partial : applied;
        }
        // A clear is taken up by the worker alone, which makes the new file beforehand; a search
        // reads around it meanwhile.
        if (!prepared && ChangeCapture::clearPending()) return CaughtUp::Busy;
        changes = ChangeCapture::take(maxIds);
    }
    if (changes.empty()) return CaughtUp::Done;
    if (changes.cleared) {
        // Every entry is gone at once: a new empty file instead of one removal per entry.
        if (prepared && *prepared) {
            m_index = std::move(*prepared);
            prepared->reset();
            m_stale = 0;
            m_counted = true;  // the worker counted this engine in the new file as it made it
        } else if (prepared && m_index && m_keepOnClear) {
            // The worker kept the file (another process uses it): its entries are left stale.
            m_keepOnClear = false;
        } else if (prepared) {
            // A clear that came after the worker looked: it makes the new file first.
            ChangeCapture::giveBack(changes);
            return CaughtUp::Busy;
        } else if (openIndex(true) != IndexFile::Opened::Usable) {
            ChangeCapture::giveBack(changes);
            return CaughtUp::Failed;
        }
    }
    return applyChanges(store, changes);
}

MessageSearch::CaughtUp MessageSearch::applyChanges(const Connection& store,
                                                    ChangeCapture::Changes& changes) {
    if (!m_index) {
        ChangeCapture::giveBack(changes);
        return CaughtUp::Failed;
    }
    std::vector<qint64>& localIDs = changes.localIDs;
    std::sort(localIDs.begin(), localIDs.end());
    localIDs.erase(std::unique(localIDs.begin(), localIDs.end()), localIDs.end());

    bool ok = true;
    size_t from = 0;
    for (; ok && from < localIDs.size(); from += kCatchUpChunk) {
        const size_t to = std::min(localIDs.size(), from + kCatchUpChunk);
        ok = applyRows(store, std::vector<qint64>(localIDs.begin() + from, localIDs.begin() + to));
    }
    if (!ok) {
        // Given back, so that they are applied once the index can be written again.
        ChangeCapture::Changes rest;
        rest.localIDs.assign(localIDs.begin() + std::min(from, localIDs.size()), localIDs.end());
        ChangeCapture::giveBack(rest);
    }
    return ok ? CaughtUp::Done : CaughtUp::Failed;
}

bool MessageSearch::applyRows(const Connection& store, const std::vector<qint64>& ids) {
    std::vector<IndexedRow> rows;
    StoreOperation storeRead(store, KIV_CALL_SITE);
    storeRead.setFailureLog(QtWarningMsg, kFailure);
    // Read as ranges of neighbouring ids, since a batch of messages takes consecutive local ids;
    // outside the engine mutex (every row named was written by a write that has ended; one that
    // changed since is in the log again).
    for (size_t at = 0; at < ids.size();) {
        size_t end = at + 1;
        while (end < ids.size() && ids[end] - ids[end - 1] <= kRangeGap &&
               ids[end] - ids[at] < static_cast<qint64>(kRowsPerRead))
            ++end;
        if (!storeRead.read(
                SearchSql::kIndexedRange,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":from"), quint64(ids[at]));
                    q.bindValue(QStringLiteral(":to"), quint64(ids[end - 1]));
                },
                [&](auto& q) { rows.push_back(IndexedRow::read(q)); }))
            return false;
        at = end;
    }
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    ++m_applied;
    const bool ok =
        op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] { return apply(op, ids, rows); });
    if (!ok) indexFailed(op);
    // A transaction that release interrupted was rolled back whole from the journal in memory: the
    // file is as sound as after a stopped slice of the walk, and the next start takes the build up.
    const bool stopped =
        m_stopping && (sqlite3_extended_errcode(m_index->handle()) & 0xff) == SQLITE_INTERRUPT;
    if (!ok && m_unlogged && !stopped) {
        m_damaged = true;
        ChangeCapture::wakeAll();
    }
    return ok;
}

qint64 MessageSearch::enter(const Connection& store) {
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    if (!m_index) return 0;
    // A second walk of this run (a passing failure, a rebuild) reads every row: this engine is
    // counted already.
    if (m_counted) return 0;
    const StoreChanges::Mark mark = StoreChanges::read(store);
    bool current = mark == m_indexMark && m_indexUsers == 0 && m_indexCovered > 0;
    if (current) {
        // The newest covered row as its entry says: not so when the store file is another one.
        StoreOperation storeRead(store, KIV_CALL_SITE);
        storeRead.setFailureLog(QtWarningMsg, kFailure);
        std::vector<IndexedRow> newest;
        current = storeRead.read(
            SearchSql::kNewestRowUpTo,
            [&](auto& q) { q.bindValue(QStringLiteral(":upTo"), quint64(m_indexCovered)); },
            [&](auto& q) { newest.push_back(IndexedRow::read(q)); });
        if (current && !newest.empty()) {
            StoreOperation stateRead(m_index, KIV_CALL_SITE);
            stateRead.setFailureLog(QtWarningMsg, kFailure);
            bool indexed = false;
            qint64 state = 0;
            current =
                stateRead.read(
                    SearchSql::kStateOf,
                    [&](auto& q) { q.bindValue(QStringLiteral(":localID"), quint64(newest[0].localID)); },
                    [&](auto& q) {
                        indexed = true;
                        state = q.longLongValue(0);
                    }) &&
                indexed && state == newest[0].fingerprint();
        }
    }
    // Counted before the walk: a kill from now on leaves the file marked as used, and the next
    // start walks it. Another process's count stays; a count no process stands for any more (a
    // killed one's) is dropped (the probe only when there is a count: it reads every process's
    // descriptors). Read and written in one write transaction: another engine that counts itself
    // between openIndex() and now is not overwritten.
    //
    // The count's commit is synced with everything the log held before it: a power loss that takes
    // the last transactions of this session (its log is left unsynced at release) then leaves a
    // count, and the next start walks every row, instead of an index that looks current but lacks
    // this session's updates.
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    int synchronous = -1;
    if (!op.read(
            SearchSql::kReadSync, [](auto&) {}, [&](auto& q) { synchronous = q.intValue(0); }) ||
        !op.run(SearchSql::kFullSync)) {
        indexFailed(op);
        return 0;
    }
    const bool counted = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        qint64 users = 0;
        if (!op.read(
                SearchSql::kReadUsers, [](auto&) {}, [&](auto& q) { users = q.longLongValue(0); }))
            return false;
        if (users > 0) current = false;
        const qint64 now = users > 0 && StoreFiles::openInAnotherProcess(m_indexPath) ? users + 1 : 1;
        return op.run(SearchSql::kSetUsers,
                      [&](auto& q) { q.bindValue(QStringLiteral(":users"), quint64(now)); });
    });
    if (!counted) indexFailed(op);
    StoreOperation restore(m_index, KIV_CALL_SITE);
    restore.setFailureLog(QtWarningMsg, kFailure);
    if (!restore.run(SearchSql::kSetSync.arg(synchronous))) indexFailed(restore);
    if (!counted) return 0;
    m_counted = true;
    StoreChanges::setOwnChangesTaken(true);
    if (!m_countKept || !current) return 0;
    m_mark = mark;
    return m_indexCovered;
}

bool MessageSearch::cover(const Connection& store, int maxRows) {
    std::vector<qint64> ids;
    StoreOperation storeRead(store, KIV_CALL_SITE);
    storeRead.setFailureLog(QtWarningMsg, kFailure);
    if (!storeRead.read(
            SearchSql::kLocalIdsAfter,
            [&](auto& q) {
                q.bindValue(QStringLiteral(":after"), quint64(m_covered));
                q.bindValue(QStringLiteral(":limit"), maxRows);
            },
            [&](auto& q) { ids.push_back(q.longLongValue(0)); }))
        return false;
    if (ids.empty()) return true;
    std::shared_lock<std::shared_mutex> walkLock(m_walkMutex);
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    if (!m_index) return false;
    if (!m_counted) return true;  // the range is not this engine's to vouch for
    std::vector<qint64> indexed;
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    if (!op.read(
            SearchSql::kStateIdsIn,
            [&](auto& q) {
                q.bindValue(QStringLiteral(":after"), quint64(m_covered));
                q.bindValue(QStringLiteral(":upTo"), quint64(ids.back()));
            },
            [&](auto& q) { indexed.push_back(q.longLongValue(0)); })) {
        indexFailed(op);
        return false;
    }
    // A row without an entry: another program's, or one of this engine's still in the log (read
    // now, and found unchanged when its report comes).
    std::vector<qint64> missing;
    std::set_difference(ids.begin(), ids.end(), indexed.begin(), indexed.end(), std::back_inserter(missing));
    if (!missing.empty() && !applyRows(store, missing)) return false;
    m_covered = ids.back();
    return true;
}

void MessageSearch::leave(const Connection& store) {
    // The rows appended since the last look first, as far as one slice goes (the rest is read by
    // the next start).
    if (!cover(store, kLeaveSlice)) return;
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    if (!m_index) return;
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    if (!op.run(SearchSql::kLeave, [&](auto& q) {
            if (m_mark.valid) q.bindValue(QStringLiteral(":changes"), quint64(m_mark.changes));
            q.bindValue(QStringLiteral(":covered"), quint64(m_covered));
            q.bindValue(QStringLiteral(":out"), m_counted ? 1 : 0);
        }))
        indexFailed(op);
    m_counted = false;
}

MessageSearch::Walked MessageSearch::walk(const Connection& store, qint64 from) {
    const quint64 clears = ChangeCapture::clearCount();
    bool unlogged = false;  // this walk writes without the index's log
    if (from == 0) {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return Walked::Failed;
        {
            // The walk reads every row after this point, so what the log holds now is covered, and
            // so is every change the store has counted.
            std::lock_guard<std::mutex> engineLock(*m_engineMutex);
            ChangeCapture::drop();
            m_mark = StoreChanges::read(store);
        }
        // An index that holds far more than the store (a history cleared by another program) is
        // quicker made anew than emptied entry by entry.
        qint64 states = 0;
        qint64 rows = 0;
        StoreOperation stateCount(m_index, KIV_CALL_SITE);
        stateCount.setFailureLog(QtWarningMsg, kFailure);
        StoreOperation rowCount(store, KIV_CALL_SITE);
        rowCount.setFailureLog(QtWarningMsg, kFailure);
        if (!stateCount.read(
                SearchSql::kCountStates, [](auto&) {}, [&](auto& q) { states = q.longLongValue(0); })) {
            indexFailed(stateCount);
            return Walked::Failed;
        }
        if (!rowCount.read(
                SearchSql::kCountRows, [](auto&) {}, [&](auto& q) { rows = q.longLongValue(0); }))
            return Walked::Failed;
        if (states > 1000 && rows < states / 2) {
            if (openIndex(true) != IndexFile::Opened::Usable) return Walked::Failed;
            states = 0;
        }
        // A build from nothing of a large store writes each page once, without the log
        // (IndexFile.h); one that was under way on this connection, or stopped and taken up, goes
        // on so.
        if (!IndexFile::unlogged(m_index, unlogged) ||
            ((unlogged || (states == 0 && rows >= kUnloggedFrom)) &&
             (!IndexFile::beginUnlogged(m_index) || !IndexFile::unlogged(m_index, unlogged)))) {
            indexFailed(sqlite3_extended_errcode(m_index->handle()));
            return Walked::Failed;
        }
        m_unlogged = unlogged;
    }
    // A walk without the log that fails (not stopped) leaves a file that is replaced.
    bool walked = false;
    const AtEnd failedUnlogged{[&] {
        if (!unlogged || walked || m_stopping) return;
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (m_unlogged) m_damaged = true;
    }};
    // A walk over the whole store may bring in every entry: merged by SQLite's own rule meanwhile
    // (SearchStatements.h), set back as it ends.
    if (from == 0) {
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return Walked::Failed;
        StoreOperation op(m_index, KIV_CALL_SITE);
        op.setFailureLog(QtWarningMsg, kFailure);
        if (!op.run(SearchSql::kWalkMerges)) {
            indexFailed(op);
            return Walked::Failed;
        }
    }
    {
        // What no progress handler reaches, stop() interrupts through this handle: FTS4's merges of
        // the lists (many short statements inside one insert or commit) and the log's checkpoints.
        std::lock_guard<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return Walked::Failed;
        std::lock_guard<std::mutex> lock(m_interruptMutex);
        m_walking = m_index->handle();
    }
    const AtEnd notWalking{[this] {
        std::lock_guard<std::mutex> lock(m_interruptMutex);
        m_walking = nullptr;
    }};
    // From a current index's covered range on (the log then stays: it holds this engine's changes
    // of the rows before it).
    qint64 after = from;
    qint64 last = from;
    qint64 read = 0;
    int changed = 0;
    // The rows of a slice after a local id, with their texts made. Outside the index lock: the next
    // slice is read and its texts made on a thread of its own while the index takes this one (the
    // store connection is the reader's alone meanwhile).
    struct Slice {
        std::vector<IndexedRow> rows;
        bool read = false;
        quint64 applied = 0;  // m_applied as the read began
    };
    const auto readSlice = [this, &store](qint64 afterID, Slice& slice) {
        slice.rows.clear();
        slice.rows.reserve(kWalkChunk);
        slice.applied = m_applied.load();
        StoreOperation storeRead(store, KIV_CALL_SITE);
        storeRead.setFailureLog(QtWarningMsg, kFailure);
        slice.read = storeRead.read(
            SearchSql::kIndexedRows,
            [&](auto& q) {
                q.bindValue(QStringLiteral(":after"), quint64(afterID));
                q.bindValue(QStringLiteral(":limit"), kWalkChunk);
            },
            [&](auto& q) { slice.rows.push_back(IndexedRow::read(q)); });
        if (slice.read)
            for (IndexedRow& row : slice.rows) row.make();
    };
    Slice next;
    readSlice(after, next);
    for (bool more = true; more;) {
        if (m_stopping) return Walked::Failed;
        if (ChangeCapture::clearCount() != clears) return Walked::Cleared;
        Slice slice = std::move(next);
        next = Slice();
        std::unique_lock<std::mutex> indexLock(m_indexMutex);
        if (!m_index) return Walked::Failed;
        // Rows read before a catch-up applied other changes may be older than the entries it
        // wrote: read again, under the lock, as a walk without the reader reads them.
        if (slice.read && slice.applied != m_applied.load()) readSlice(after, slice);
        if (!slice.read) return Walked::Failed;
        std::vector<IndexedRow>& rows = slice.rows;
        more = static_cast<int>(rows.size()) == kWalkChunk;
        std::future<void> ahead;
        if (more) {
            try {
                ahead = std::async(std::launch::async,
                                   [&readSlice, &next, id = rows.back().localID] { readSlice(id, next); });
            } catch (const std::system_error&) {
                readSlice(rows.back().localID, next);  // no thread for the reader: read in turn
            }
        }
        // Whatever ends this slice waits for the reader (it uses the store connection), after the
        // index lock is let go.
        const AtEnd readerDone{[&] {
            if (indexLock.owns_lock()) indexLock.unlock();
            if (ahead.valid()) ahead.wait();
        }};
        read += static_cast<qint64>(rows.size());
        if (!rows.empty()) last = rows.back().localID;
        const qint64 upTo = more ? rows.back().localID : std::numeric_limits<qint64>::max();
        std::vector<IndexState> states;
        StoreOperation op(m_index, KIV_CALL_SITE);
        op.setFailureLog(QtWarningMsg, kFailure);
        const auto readStates = [&] {
            states.clear();
            return op.read(
                SearchSql::kStatesIn,
                [&](auto& q) {
                    q.bindValue(QStringLiteral(":after"), quint64(after));
                    q.bindValue(QStringLiteral(":upTo"), quint64(upTo));
                },
                [&](auto& q) { states.emplace_back(q.longLongValue(0), q.longLongValue(1)); });
        };
        if (!readStates()) {
            indexFailed(op);
            return Walked::Failed;
        }
        // The merge: every local id either side holds whose entry differs from its row.
        std::vector<qint64> localIDs;
        auto row = rows.begin();
        auto state = states.begin();
        while (row != rows.end() || state != states.end()) {
            if (state == states.end() || (row != rows.end() && row->localID < state->first)) {
                localIDs.push_back((row++)->localID);
            } else if (row == rows.end() || state->first < row->localID) {
                localIDs.push_back((state++)->first);
            } else {
                if (state->second != row->fingerprint()) localIDs.push_back(row->localID);
                ++row;
                ++state;
            }
        }
        bool held = true;
        if (localIDs.empty() && !SearchZones::heldAlready(op, IndexedRow::zonesOf(rows), held)) {
            indexFailed(op);
            return Walked::Failed;
        }
        stepLogBound(op, m_indexPath);
        // The states of the range read again inside the write transaction, for apply().
        if ((!localIDs.empty() || !held) && !op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
                return readStates() && apply(op, localIDs, rows, &states);
            })) {
            indexFailed(op);
            return Walked::Failed;
        }
        changed += static_cast<int>(localIDs.size());
        after = upTo;
    }
    m_covered = last;
    // Every block's entry holds its rows as the store's count of other programs' changes now says,
    // provided the count takes in a change of a row's time or sender alone (an older build beside
    // this one may have written back triggers that do not).
    m_zonesWith = m_mark.valid && StoreChanges::countsEveryChange(store) ? m_mark.changes : -1;
    if (from > 0)
        qInfo() << "search index current with the store; rows read since its last use:" << read;
    else
        qInfo() << "search index walked over the store; rows read:" << read << "entries changed:" << changed;
    std::lock_guard<std::mutex> indexLock(m_indexMutex);
    if (!m_index) return Walked::Failed;
    StoreOperation op(m_index, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    if (from == 0 && !op.run(SearchSql::kAutoMerge)) {
        indexFailed(op);
        return Walked::Failed;
    }
    if (changed > kOptimizeAbove && !m_stopping) {
        // One merged list per token reads quickest; the pages it frees are given back at once, in
        // steps that a stop ends at the next one. The merge of a large index takes seconds: a stop
        // interrupts it (watchStop; the lists stay as they were). A build from nothing is left as
        // SQLite's rule merged it: a few lists per level of sixteen, read as quickly as a search
        // needs (the merge of all of them would write the whole index once more); the merges of
        // later writes go on from there (automerge). A failure here leaves lists that answer
        // exactly, except in a file written without the log, which then counts as damage
        // (failedUnlogged above).
        const Walked failed = unlogged ? Walked::Failed : Walked::Done;
        if (!unlogged && !op.run(SearchSql::kOptimize)) {
            indexFailed(op);
            return failed;
        }
        // (The loop ends too when a step changes nothing: a file without incremental vacuum.)
        for (qint64 free = -1; !m_stopping;) {
            const qint64 before = free;
            stepLogBound(op, m_indexPath);
            if (!op.read(
                    SearchSql::kGiveBackFreePages.arg(kFreePagesPerStep), [](auto&) {}, [](auto&) {}) ||
                !op.read(
                    SearchSql::kFreePages, [](auto&) {}, [&](auto& q) { free = q.longLongValue(0); })) {
                indexFailed(op);
                return failed;
            }
            if (free == 0 || (before >= 0 && free >= before)) break;
        }
    }
    // A build without the log ends synced and logged; one that a stop cut short is marked stopped
    // as the worker ends (the sync of a large file would hold up release) and taken up by the next
    // start of this boot.
    if (unlogged && (m_stopping || !IndexFile::endUnlogged(m_index))) {
        indexFailed(op);
        return Walked::Failed;
    }
    m_unlogged = false;
    walked = true;
    if (changed > kOptimizeAbove) {
        // The log is copied, then cut back at the small writes that start it over. (The loop ends
        // too when a step changes nothing: a log another process keeps reading.)
        for (qint64 size = stepLogBound(op, m_indexPath), before = std::numeric_limits<qint64>::max();
             !m_stopping && size > WalCheckpointer::kBoundBytes && size < before;
             before = size, size = stepLogBound(op, m_indexPath)) {
            if (!op.read(
                    SearchSql::kCopyLog, [](auto&) {}, [](auto&) {}) ||
                !op.run(SearchSql::kAutoMerge)) {
                indexFailed(op);
                break;
            }
        }
    }
    return Walked::Done;
}

}  // namespace KivEngine
