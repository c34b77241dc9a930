// StoreChanges: what other programs changed in the rows the index is made of, counted by the store
// itself, so that a start with a current index reads only what changed.
//
// The store holds ChatMsgChanges, one row: a generation (a random number, new whenever the count
// cannot be trusted: the table or one of its triggers was missing or of another text) and changes,
// raised by triggers that SQLite runs for every program writing the store (the sqlcipher shell, an
// older build of the host, the tool):
// - an insert into ChatMsg below the table's highest local id so far (an append, the only insert
//   the engine makes, is told by the local ids above the index's covered range instead);
// - an update of what an entry is made of (local id, conversation, type, deleted, undone, content).
// Deletes are not counted: they leave stale entries, which every search checks away.
// The engine's own updates are reported to the index by its change log; on its connections a
// temporary trigger takes each one off the count again, but only while the process's index has
// said it takes them (setOwnChangesTaken), so that a change no index will apply is always counted.
//
// The index keeps the generation and count it is current with (SearchMeta); a start that finds them
// equal to the store's reads only the rows appended since.
#pragma once

#include <QtGlobal>
#include <memory>

#include "KivSqlCipherCppEngine/Database.h"

struct sqlite3;

namespace KivEngine {
namespace StoreChanges {

// Makes the store count the changes (table, row and triggers), on init's connection; writes only
// when something is missing or differs, and then starts a new generation. False when it failed.
bool prepare(const std::shared_ptr<SQLite::Database>& connection);

// Installs the taking off of the engine's own updates on an engine connection (a no-op while the
// store has no ChatMsgChanges yet: that connection's updates are then counted).
void watch(sqlite3* handle);

// Whether this process's index applies the engine's own updates: set once the index has noted a
// user (SearchMeta.users), cleared as it stops.
void setOwnChangesTaken(bool taken);

struct Mark {
    bool valid = false;
    qint64 generation = 0;
    qint64 changes = 0;
    bool operator==(const Mark& o) const {
        return valid && o.valid && generation == o.generation && changes == o.changes;
    }
};
// The store's generation and count now; invalid when they cannot be read.
Mark read(const std::shared_ptr<SQLite::Database>& store);

}  // namespace StoreChanges
}  // namespace KivEngine
