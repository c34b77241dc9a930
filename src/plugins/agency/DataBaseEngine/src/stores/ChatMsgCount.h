// ChatMsgCount: the number of rows of ChatMsg and BizChatMsg, kept in the store itself.
//
// Counting a table of a million messages reads every page of it (or of its smallest index), and
// that no longer fits a connection's page cache: each count would read and decrypt it again. So the
// store holds the two numbers in a table of its own, MsgCount (one row per message table, keyed by
// the table's id in TableVersion), and triggers on both message tables keep them in the same
// transaction as every insert and delete. Triggers live in the store's schema: SQLite runs them for
// every program that writes the store (an older build of the host, the sqlcipher shell, the tool),
// and a crash rolls a count back with the rows it counts.
//
// Rows that a REPLACE removes to make room do not fire the delete trigger unless the writing
// connection has turned recursive triggers on; so the insert trigger learns, just before the row
// goes in, how many rows hold its keys (the rowid and, in ChatMsg, svrid_index's unique key) and
// counts those out when the row is in. An insert that is ignored or fails never reaches the after
// trigger, and the number noted before it is overwritten by the next insert. The same holds for an
// UPDATE OR REPLACE of a key column. A last trigger guards the rows themselves: an insert over a row
// that is there (a program copying every table of another store into this one) is ignored.
//
// prepare() runs at every start, on init's connection. It trusts the kept numbers only when the
// table, both of its rows and every trigger are there exactly as this build writes them (and
// svrid_index, whose uniqueness the ChatMsg triggers rely on); otherwise it writes them again and
// counts both tables once, in one transaction, so no write of another connection falls between
// the count and the triggers. A store that cannot be made to keep its count is counted table by
// table, as before.
#pragma once

#include <QSet>
#include <QString>
#include <memory>

#include "KivSqlCipherCppEngine/Database.h"
#include "connection/StoreOperation.h"

namespace KivEngine {
namespace ChatMsgCount {

// Makes the store keep its message count (see above); true when the kept count can be read.
// names: the tables and indexes the store holds now. Logs a failed statement.
bool prepare(const std::shared_ptr<SQLite::Database>& connection, const QSet<QString>& names,
             const CallSite& site);

// The sum of both kept numbers: StoreSql::kQueryKeptCount.

// Empties ChatMsg in one step on op's connection (the caller holds the engine mutex). The
// per-row delete trigger would make SQLite delete a million rows one by one; so, inside one write
// transaction, the trigger is set aside, the table emptied (SQLite's truncation), its kept number
// set to 0 and the trigger written back with the same text. The write lock is held from the
// transaction's start, so no other connection's write falls between; a failure or a crash undoes
// it all. When the store does not keep its count as this build writes it (kept false, or the
// trigger is not this build's), it is the plain DELETE with the triggers as they are. True when
// the table was emptied.
bool clearChatMsg(StoreOperation& op, bool kept);

// Whether clusterId_index holds the columns calcValidMsgCount reads (conversation, server id,
// talker, type), so that the count of a range comes from the index alone. A store made by an older
// build has the two-column form, which is kept (rebuilding it would hold the write lock for
// seconds on a large store); its counts then walk svrid_index and read each row, as they did.
bool validCountCovered(const std::shared_ptr<SQLite::Database>& connection, const CallSite& site);

}  // namespace ChatMsgCount
}  // namespace KivEngine
