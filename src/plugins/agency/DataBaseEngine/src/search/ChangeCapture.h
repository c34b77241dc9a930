// ChangeCapture: the ChatMsg rows that the engine's own connections change, gathered for the search
// index in one change log of the process.
//
// Every engine connection gets an update hook (watch()) that reports the local id of each ChatMsg
// row its statements insert, update or delete. Rows that REPLACE removes are not reported; they
// leave entries that the check of every candidate skips and the next walk drops. clearChatMsg
// empties the table in one step, which reports no row: it calls cleared() instead, under the engine
// mutex, and the log then says that every entry the index holds is gone.
//
// The reports of a connection's write stay apart, as that connection's write in progress, until the
// connection commits (committed(), from its commit hook, which SQLite calls once the commit has
// taken place): from then on another connection reads what the write left. take(), under the engine
// mutex, takes every report (no engine write is then between its first change and its end);
// takeCommitted() takes only those of committed writes and needs no engine mutex, so that the
// index keeps up with what earlier writes left while a long write holds the engine mutex. ranges()
// reads every report without the engine mutex, for a search beside a write in progress. Its own
// mutex guards its content; wait() sleeps until it is not empty or wakeAll() is called.
#pragma once

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

struct sqlite3;

namespace KivEngine {
namespace ChangeCapture {

struct Changes {
    bool cleared = false;          // the table was emptied before the rows below were changed
    std::vector<qint64> localIDs;  // in order of report, with repeats
    bool empty() const { return !cleared && localIDs.empty(); }
};

// Installs the reporting on a newly opened engine connection.
void watch(sqlite3* handle);
// The write of the connection has committed: its reports join those of ended writes.
void committed(sqlite3* handle);

// Called by clearChatMsg, under the engine mutex, once "DELETE FROM ChatMsg" has run.
void cleared();
// How many clears the process has reported: a walk that sees it change stops (the rows it walks
// are gone, and the clear is taken up in one step).
quint64 clearCount();

// The clear, if one is pending, and the first max row reports the log holds (all of them when max
// is 0), leaving the rest. Call under the engine mutex.
Changes take(size_t max = 0);
// The first max reports of committed writes (all of them when max is 0), leaving the rest; nothing
// while a clear is pending (the clear is taken under the engine mutex). Needs no engine mutex.
Changes takeCommitted(size_t max = 0);
// Whether a clear is in the log, not yet taken.
bool clearPending();
// What the log holds now, as ranges of local ids (neighbours within gap joined, ascending, not
// overlapping), leaving it as it is: for a search that cannot take the log while a write runs.
struct Ranges {
    bool cleared = false;
    std::vector<std::pair<qint64, qint64>> ranges;  // [first, last]
};
Ranges ranges(qint64 gap);
// Puts changes taken earlier back in front of what came since (they could not be applied).
void giveBack(const Changes& changes);
// Empties the log (a walk about to read every row covers what it holds).
void drop();
// The number of row reports the log holds, a clear counting as one.
size_t pending();
// Waits at most timeout until the log holds something or until wakeAll(); stop() is tested under
// the log's mutex, so a wakeAll() after the condition it tests became true is never missed.
void wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop);
void wakeAll();

// A row the search found gone (a REPLACE removed it): reported like a change, so that its entry
// is dropped.
void report(qint64 localID);

}  // namespace ChangeCapture
}  // namespace KivEngine
