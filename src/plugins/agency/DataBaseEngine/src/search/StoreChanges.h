// StoreChanges: what other programs changed in the rows the index is made of, counted by the store
// itself, so that a start with a current index reads only what changed.
//
// The store holds the count in a row of MsgCount (tableID -3; the table of the message counts,
// ChatMsgCount.h, made before the search starts), raised by triggers that SQLite runs for every
// program writing the store (the sqlcipher shell, an older build of the host, the tool):
// - an insert into ChatMsg below the table's highest local id so far (an append, the only insert
//   the engine makes, is told by the local ids above the index's covered range instead);
// - an update of what an entry is made of (local id, conversation, type, deleted, undone, content).
// Deletes are not counted: they leave stale entries, which every search checks away.
// The engine's own updates are reported to the index by its change log; on its connections a
// temporary trigger takes each one off the count again, but only while the process's index has
// said it takes them (setOwnChangesTaken), so that a change no index will apply is always counted.
//
// When a trigger was missing or of another text the count goes up by one as they are written again
// (it never goes down), and a start that made the count anew walks the store. The index keeps the count
// it is current with (SearchMeta); a start that finds it equal to the store's, and the newest row it
// covers as its entry says, reads only the rows appended since.
#pragma once

#include <QtGlobal>
#include <memory>

#include "KivSqlCipherCppEngine/Database.h"

struct sqlite3;

namespace KivEngine {
namespace StoreChanges {

// Makes the store count the changes (row and triggers); writes only when something is missing or
// differs: Remade, and the count cannot vouch for anything before. Failed: nothing is counted.
enum class Prepared { Kept, Remade, Failed };
Prepared prepare(const std::shared_ptr<SQLite::Database>& connection);

// Whether the store's triggers are this build's, so that the count takes in every change of what
// the index holds, a row's time and sender too. An older build that runs beside this one writes its
// own texts back (bumping the count once); from then on it counts less, until a start here writes
// them again. False when they cannot be read.
bool countsEveryChange(const std::shared_ptr<SQLite::Database>& store);

// Installs the taking off of the engine's own updates on an engine connection (a no-op while the
// store has no ChatMsg or MsgCount yet: that connection's updates are then counted).
void watch(sqlite3* handle);

// Whether this process's index applies the engine's own updates: set once the index has noted a
// user (SearchMeta.users), cleared as it stops.
void setOwnChangesTaken(bool taken);

struct Mark {
    bool valid = false;
    qint64 changes = 0;
    bool operator==(const Mark& o) const { return valid && o.valid && changes == o.changes; }
};
// The store's count now; invalid when it cannot be read.
Mark read(const std::shared_ptr<SQLite::Database>& store);

}  // namespace StoreChanges
}  // namespace KivEngine
