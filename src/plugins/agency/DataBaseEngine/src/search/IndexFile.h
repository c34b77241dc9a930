// IndexFile: the search index's own SQLite file beside the store, opened, checked and replaced.
//
// The index is derived data: a file that is damaged, of another layout or not an index at all is
// removed and made again empty, and the walk fills it. Only an error that says the file itself is
// bad (SQLITE_CORRUPT, SQLITE_NOTADB) leads there; any other (a busy lock, a failed write) is
// passing, and the caller tries again later. The functions here run under the owner's lock of the
// index connection.
#pragma once

#include <QString>
#include <memory>

#include "KivSqlCipherCppEngine/Database.h"
#include "connection/StoreFiles.h"

namespace KivSQLite {
class KivSqlQuery;
}

namespace KivEngine {

// Whose index it is: the store file it is derived from and how the index file is opened. The key
// statement is the store's (StoreKeys::searchIndexKey), shared by every copy and wiped with the
// last; null when the store did not read with its passphrase, and then no index is opened or made.
struct SearchStore {
    QString storePath;
    std::shared_ptr<const KeyStatement> indexKey;
    int busyTimeoutMs = 5000;
};

namespace IndexFile {

using Connection = std::shared_ptr<SQLite::Database>;

enum class Opened {
    Usable,  // the connection is open on an index of this layout (made empty when it was new)
    Bad,     // the file is damaged, foreign or of another layout: replace() it
    Failed,  // a passing failure (or the file cannot be made): try again later
    Shared,  // replace() only: another process has the file open, so it is left as it is
};

// The file of the index for a store file path (…_3.0.db → …_3.0_search.db).
QString pathFor(const QString& storePath);

// Opens the index at path, creating it (0600) when it is missing. A file that cannot be read while
// another process has it open is one that process is creating (keyed with a salt of its own): Failed,
// to be tried again, never Bad. A file that does not open with the store's key (made for another
// store or passphrase, keyed the way of an older build, or no index at all) is Bad. Without the
// store's key nothing is made: Failed.
Opened open(const QString& path, const SearchStore& store, Connection& out);
// Moves the file and its log files aside (StoreFiles::setAsidePath: a rename, at once whatever the
// file's size), then opens it anew; Shared (nothing moved) while another process has the file open:
// its connection would go on in the moved file, and its closing would remove the new file's log.
// The files set aside are removed by removeSetAside(), which the caller runs outside its locks.
Opened replace(const QString& path, const SearchStore& store, Connection& out);
// Closes the index connection (null afterwards) without copying, syncing or deleting a large log: a
// log file past the bound of its connection (journal_size_limit) holds what a large transaction left
// (a merge of the lists, interrupted or just committed, and not yet copied or cut back), and copying
// it into the file, syncing both and deleting it takes ~1 ms a megabyte. That log is left where it
// is, as a killed process leaves it; the next open takes up what it holds and the next write cuts it
// back. A small log is copied and removed as SQLite's close does. Nothing may use the connection
// meanwhile. The store's index key opens a read-only connection that holds the file across the close.
void close(Connection& index, const QString& path, const SearchStore& store);
// Removes what replace() set aside, or what a process killed before removing it left there (the
// unlink of a large index takes its time: nothing may wait for it). This process holds no
// connection to those files.
void removeSetAside(const QString& path);

// A build from nothing without the index's log (SearchSql::kBuildingFormat). beginUnlogged marks
// the file (committed and synced first) and leaves the log; where the connection cannot leave it
// (another process has the file open), the mark is taken off again and the build goes on logged.
// endUnlogged goes back to the log, syncs the file and writes the layout's number again. A build
// that is killed or fails in between leaves the mark: the next open replaces the file. False on a
// failure of a statement (or a checkpoint that another process's reader held back).
// beginUnlogged also takes up a build that was stopped (stopUnlogged) and opened again.
bool beginUnlogged(const Connection& index);
bool endUnlogged(const Connection& index);
// Marks a build without the log stopped at the end of a transaction, the last write of the
// connection, which the caller closes at once; false (the mark stays: the file is replaced) where
// the boot's id cannot be read.
bool stopUnlogged(const Connection& index);
// Whether the file carries the mark (only this connection's own build can have set it: an open
// replaces a file that has it, or takes up one stopped in this boot).
bool unlogged(const Connection& index, bool& out);

// Whether the failure the query reports says the index file is bad.
bool isDamage(const KivSQLite::KivSqlQuery& query);
bool isDamage(int errorCode);  // from the extended result code of a failed statement

}  // namespace IndexFile
}  // namespace KivEngine
