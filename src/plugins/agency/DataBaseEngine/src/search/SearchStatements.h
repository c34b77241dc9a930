// SearchStatements: every SQL text of message search, the index's and the store's, in one place.
//
// The index file holds SearchText, a contentless FTS4 table (docid = the ChatMsg localID; body = the
// message's index text from SearchText.h, conv = its conversation's token), SearchState, a
// fingerprint per ChatMsg localID of what SearchText holds for it, SearchZone, the times and senders
// of each block of local ids (SearchZones.h), and SearchMeta: the count of stale entries, the store's
// change mark the index is current with (StoreChanges.h) and the number of engines that use it now.
// Its user_version names the layout.
#pragma once

#include <QString>

namespace KivEngine {
namespace SearchSql {

// The layout of the index and of its text; a file of another one is replaced (7: files of 6 were
// made both without incremental vacuum and under two different rules of the text; 8: SearchZone;
// 9: its gaps in time).
constexpr int kFormat = 9;

// Contentless: the table keeps only the token lists, not the texts (every candidate is read from
// ChatMsg anyway). Such a table refuses DELETE and takes a second insert of a docid, so an entry
// that changes or goes leaves its old tokens behind: a stale entry, which costs a re-check and never
// a wrong answer. SearchMeta counts them, and the index is made anew once they are many.
const QString kCreateText = QStringLiteral(
    "CREATE VIRTUAL TABLE IF NOT EXISTS SearchText USING fts4(content=\"\", body, conv, order=DESC, "
    "tokenize=simple)");
const QString kCreateState = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS SearchState(localID INTEGER PRIMARY KEY, fingerprint INTEGER NOT NULL)");
// changes: the store's count (StoreChanges.h) the entries are current with, for every row up to the
// local id covered; NULL until an engine that used the index has ended cleanly.
// users: the engines that use the index now and may hold changes not yet in it (one that was
// killed stays counted until a start finds no other process on the file).
const QString kCreateMeta = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS SearchMeta(id INTEGER PRIMARY KEY CHECK(id=1), stale INTEGER NOT NULL, "
    "changes INTEGER, covered INTEGER, users INTEGER NOT NULL DEFAULT 0)");
// s0..s3: the 256 bits of the senders' set, 64 in each. g0..g2 (each a pair, from and to): the
// widest stretches of time between minTime and maxTime that no row read there has (from and to are
// the times of rows either side; an unused one is 0, 0).
const QString kCreateZone = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS SearchZone(block INTEGER PRIMARY KEY, minTime INTEGER NOT NULL, "
    "maxTime INTEGER NOT NULL, s0 INTEGER NOT NULL, s1 INTEGER NOT NULL, s2 INTEGER NOT NULL, "
    "s3 INTEGER NOT NULL, g0from INTEGER NOT NULL, g0to INTEGER NOT NULL, g1from INTEGER NOT NULL, "
    "g1to INTEGER NOT NULL, g2from INTEGER NOT NULL, g2to INTEGER NOT NULL)");
// An entry only widens: read, joined with the new values and written back, all in one write
// transaction, so that two processes widening the same block both keep their values.
const QString kPutZone = QStringLiteral(
    "INSERT OR REPLACE INTO SearchZone(block, minTime, maxTime, s0, s1, s2, s3, g0from, g0to, g1from, "
    "g1to, g2from, g2to)\n"
    "VALUES(:block, :minTime, :maxTime, :s0, :s1, :s2, :s3, :g0from, :g0to, :g1from, :g1to, :g2from, "
    ":g2to)");
const QString kZonesIn = QStringLiteral(
    "SELECT block, minTime, maxTime, s0, s1, s2, s3, g0from, g0to, g1from, g1to, g2from, g2to\n"
    "FROM SearchZone\n"
    "WHERE block>=:first AND block<=:last\n"
    "ORDER BY block");
// None while another engine uses the index (users counts this one too): what that engine changed of
// a row's time or sender is in the entries only once its worker has applied it, and the store's
// change count does not show it (it takes its own changes off again). One statement, so one snapshot
// of both tables.
const QString kZones = QStringLiteral(
    "SELECT block, minTime, maxTime, s0, s1, s2, s3, g0from, g0to, g1from, g1to, g2from, g2to\n"
    "FROM SearchZone\n"
    "WHERE (SELECT users FROM SearchMeta WHERE id=1)<=1\n"
    "ORDER BY block");
// Merges of the token lists are done a little at each insert, not all at once by the insert that
// completes a level (which at a million messages would hold the index for seconds).
const QString kAutoMerge = QStringLiteral("INSERT INTO SearchText(SearchText) VALUES('automerge=8')");
// A walk that brings in many entries at once (a build from nothing, a rebuild) leaves the merges to
// SQLite's own rule meanwhile (sixteen lists of a level merged into one, all at once, as the level
// fills): each entry is then written about three times before the final merge, instead of once per
// small incremental step at every commit. The walk sets automerge back as it ends; one that did not
// end is walked again from the start (the file still counts its engine), which sets it back then.
const QString kWalkMerges = QStringLiteral("INSERT INTO SearchText(SearchText) VALUES('automerge=0')");
const QString kInitMeta = QStringLiteral(
    "INSERT OR IGNORE INTO SearchMeta(id, stale)\n"
    "VALUES(1, 0)");
const QString kReadMeta = QStringLiteral(
    "SELECT stale, changes, covered, users\n"
    "FROM SearchMeta\n"
    "WHERE id=1");
const QString kReadUsers = QStringLiteral(
    "SELECT users\n"
    "FROM SearchMeta\n"
    "WHERE id=1");
const QString kSetUsers = QStringLiteral(
    "UPDATE SearchMeta\n"
    "SET users=:users\n"
    "WHERE id=1");
// Around the count's commit, which syncs the log (in the log's mode) as it commits.
const QString kReadSync = QStringLiteral("PRAGMA synchronous");
const QString kFullSync = QStringLiteral("PRAGMA synchronous=FULL");
const QString kSetSync = QStringLiteral("PRAGMA synchronous=%1");
// An engine that ends with every change of its own in the index.
const QString kLeave = QStringLiteral(
    "UPDATE SearchMeta\n"
    "SET changes=:changes, covered=:covered, users=max(users-:out, 0)\n"
    "WHERE id=1");
const QString kAddStale = QStringLiteral(
    "UPDATE SearchMeta\n"
    "SET stale=stale+:count\n"
    "WHERE id=1");
// Pages that a merge of the lists frees go back to the file system (set before the first table).
// The file is in WAL mode by then, which has written its first page: the setting takes effect
// only through a VACUUM of the file (empty, so cheap).
const QString kAutoVacuum = QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL");
const QString kVacuum = QStringLiteral("VACUUM");
const QString kDropText = QStringLiteral("DROP TABLE IF EXISTS SearchText");
const QString kDropState = QStringLiteral("DROP TABLE IF EXISTS SearchState");
const QString kReadFormat = QStringLiteral("PRAGMA user_version");
const QString kWriteFormat = QStringLiteral("PRAGMA user_version=%1").arg(kFormat);
// A build from nothing writes each page once, straight into the file: no log (the undo of its
// transactions is kept in memory, so an interrupted one still rolls back) and no sync. A crash or a
// kill meanwhile can leave the file torn, so it carries this number instead of kFormat from before
// its first such write until the build has ended and the file is synced and logged again: an open
// finds another layout's number and replaces the file, never an index that lacks entries.
constexpr int kBuildingFormat = -kFormat;
const QString kMarkBuilding = QStringLiteral("PRAGMA user_version=%1").arg(kBuildingFormat);
// Such a build stopped by release at the end of a transaction: every write of it has reached the
// operating system whole, so the file is sound for as long as the machine has not restarted. The
// application id holds a hash of the boot's id then; a start of the same boot takes the build up
// where it stopped, any other replaces the file.
constexpr int kStoppedFormat = -1000 - kFormat;
const QString kMarkStopped = QStringLiteral("PRAGMA user_version=%1").arg(kStoppedFormat);
const QString kReadBoot = QStringLiteral("PRAGMA application_id");
const QString kWriteBoot = QStringLiteral("PRAGMA application_id=%1");
// Another process that opens the file meanwhile may switch it back to the log (its connection
// is configured so): the build then goes on in the log, as exact, and ends the same way.
const QString kUnloggedWrites = QStringLiteral("PRAGMA journal_mode=MEMORY");
const QString kNoSync = QStringLiteral("PRAGMA synchronous=OFF");
// Back as every index connection is configured (StoreFiles.cpp). The mark is written once more to
// the log and copied into the file by a full checkpoint, which syncs the file with every page of
// the build, before the layout's number is written again.
const QString kSync = QStringLiteral("PRAGMA synchronous=NORMAL");
const QString kLoggedWrites = QStringLiteral("PRAGMA journal_mode=WAL");
const QString kSyncedCheckpoint = QStringLiteral("PRAGMA wal_checkpoint(FULL)");
// Anything but the index's own tables (and FTS4's shadow tables of SearchText).
const QString kForeignTables = QStringLiteral(
    "SELECT count(*)\n"
    "FROM sqlite_master\n"
    "WHERE name NOT LIKE 'SearchText%' AND name NOT LIKE 'SearchState%' AND name NOT LIKE 'SearchMeta%'\n"
    "AND name NOT LIKE 'SearchZone%' AND name NOT LIKE 'sqlite_%'");
const QString kOptimize = QStringLiteral("INSERT INTO SearchText(SearchText) VALUES('optimize')");
// The pages the merge freed go back to the file system (the file keeps them listed as free under
// auto_vacuum=INCREMENTAL until this runs). One page per step: it is stepped to the end. At most
// :pages of them per run (its own transaction, so that the log and the cut of the file stay small).
const QString kGiveBackFreePages = QStringLiteral("PRAGMA incremental_vacuum(%1)");
const QString kFreePages = QStringLiteral("PRAGMA freelist_count");
// The bound of the index's log file, cut back to it as the log starts over (StoreFiles.cpp).
const QString kLogBound = QStringLiteral("PRAGMA journal_size_limit=%1");
const QString kCopyLog = QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)");

const QString kStateOf = QStringLiteral(
    "SELECT fingerprint\n"
    "FROM SearchState\n"
    "WHERE localID=:localID");
const QString kStatesIn = QStringLiteral(
    "SELECT localID, fingerprint\n"
    "FROM SearchState\n"
    "WHERE localID>:after AND localID<=:upTo\n"
    "ORDER BY localID");
const QString kStateIdsIn = QStringLiteral(
    "SELECT localID\n"
    "FROM SearchState\n"
    "WHERE localID>:after AND localID<=:upTo\n"
    "ORDER BY localID");
const QString kCountStates = QStringLiteral(
    "SELECT count(*)\n"
    "FROM SearchState");
const QString kSetState = QStringLiteral(
    "INSERT OR REPLACE INTO SearchState(localID, fingerprint)\n"
    "VALUES(:localID, :fingerprint)");
const QString kDeleteState = QStringLiteral(
    "DELETE FROM SearchState\n"
    "WHERE localID=:localID");
const QString kInsertText = QStringLiteral(
    "INSERT INTO SearchText(docid, body, conv)\n"
    "VALUES(:localID, :body, :conv)");

// The newest candidates first: the table keeps its lists newest first (order=DESC), so the
// statement stops reading once it has its rows (or passes :from).
const QString kTokenList = QStringLiteral(
    "SELECT docid\n"
    "FROM SearchText\n"
    "WHERE SearchText MATCH :match AND docid<:before AND docid>=:from\n"
    "ORDER BY docid DESC");
const QString kCandidates = QStringLiteral(
    "SELECT docid\n"
    "FROM SearchText\n"
    "WHERE SearchText MATCH :match AND docid<:before AND docid>=:from\n"
    "ORDER BY docid DESC\n"
    "LIMIT :limit");

// The store's statements: what the index is built from (the entry, then the block's values), and the
// whole row a search hands back.
const QString kIndexedRows = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg\n"
    "WHERE localID>:after\n"
    "ORDER BY localID\n"
    "LIMIT :limit");
const QString kIndexedRange = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg\n"
    "WHERE localID>=:from AND localID<=:to\n"
    "ORDER BY localID");
// The searches' reads of the store select the columns a candidate is checked on (SearchQuery.h):
// those of the index's rows, then talkerUID and time. A range of rows newest first, a slice at a time.
const QString kRangeNewestFirst = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg\n"
    "WHERE localID>=:from AND localID<=:to\n"
    "ORDER BY localID DESC\n"
    "LIMIT :limit");
// The store read newest first without the index, all conversations or one (clusterId_index ends
// with the local id, so it gives one conversation's rows in that order without a sort).
const QString kRowsBelow = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg\n"
    "WHERE localID<:before\n"
    "ORDER BY localID DESC\n"
    "LIMIT :limit");
const QString kConversationRowsBelow = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg INDEXED BY clusterId_index\n"
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND localID<:before\n"
    "ORDER BY localID DESC\n"
    "LIMIT :limit");
// The local ids appended after a point, without their rows.
const QString kLocalIdsAfter = QStringLiteral(
    "SELECT localID\n"
    "FROM ChatMsg\n"
    "WHERE localID>:after\n"
    "ORDER BY localID\n"
    "LIMIT :limit");
// The newest row up to a local id: a current index holds its entry as it is (a store file that is
// not the one the index was made from shows here).
const QString kNewestRowUpTo = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg\n"
    "WHERE localID<=:upTo\n"
    "ORDER BY localID DESC\n"
    "LIMIT 1");
const QString kNewestLocalID = QStringLiteral(
    "SELECT max(localID)\n"
    "FROM ChatMsg");
const QString kCountRows = QStringLiteral(
    "SELECT count(*)\n"
    "FROM ChatMsg");
// A candidate's columns, to check it before its whole row is read.
const QString kCandidateRow = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content, talkerUID, time\n"
    "FROM ChatMsg\n"
    "WHERE localID=:localID");
const QString kMessage = QStringLiteral(
    "SELECT *\n"
    "FROM ChatMsg\n"
    "WHERE localID=:localID");

// The store's count of other programs' changes (StoreChanges.h): a row of MsgCount (the table that
// keeps the message counts, ChatMsgCount.h) of its own. The insert trigger counts an insert below
// the highest local id the table has given so far: SQLite writes the new highest id into
// sqlite_sequence as the statement ends, after the row's triggers have run (an SQLite that did it
// earlier would count the engine's own appends too, which only makes starts walk more often).
const QString kMsgCountTable = QStringLiteral(
    "SELECT count(*)\n"
    "FROM sqlite_master\n"
    "WHERE type='table' AND name='MsgCount'");
// A row made anew starts from the number of ids the table has given: an index's mark of a row that
// went (taken from how many changes other programs made) is hardly ever as large.
const QString kInitChanges = QStringLiteral(
    "INSERT OR IGNORE INTO MsgCount(tableID, total, replaced)\n"
    "VALUES(-3, coalesce((SELECT seq FROM sqlite_sequence WHERE name='ChatMsg'), 0), 0)");
// The count only grows (the engine takes off no more than its own updates added), so one more makes
// it differ from the marks taken since the row was made.
const QString kBumpChanges = QStringLiteral(
    "UPDATE MsgCount\n"
    "SET total=total+1\n"
    "WHERE tableID=-3");
const QString kChangesInsertName = QStringLiteral("chatmsgchanges_insert");
const QString kChangesInsert = QStringLiteral(
    "CREATE TRIGGER chatmsgchanges_insert AFTER INSERT ON ChatMsg\n"
    "WHEN NEW.localID<=(SELECT seq FROM sqlite_sequence WHERE name='ChatMsg')\n"
    "BEGIN\n"
    "    UPDATE MsgCount SET total=total+1 WHERE tableID=-3;\n"
    "END");
const QString kChangesUpdateName = QStringLiteral("chatmsgchanges_update");
const QString kChangesUpdate = QStringLiteral(
    "CREATE TRIGGER chatmsgchanges_update AFTER UPDATE OF localID, clusterID, clusterType, type, isDeleted, "
    "isUndone, content, talkerUID, time ON ChatMsg\n"
    "BEGIN\n"
    "    UPDATE MsgCount SET total=total+1 WHERE tableID=-3;\n"
    "END");
const QString kChangesTriggers = QStringLiteral(
    "SELECT name, sql\n"
    "FROM sqlite_master\n"
    "WHERE type='trigger' AND name LIKE 'chatmsgchanges%'");
// On an engine connection only, and only while MsgCount is there: its own updates, which its change
// log reports to the index.
const char kOwnUpdates[] =
    "CREATE TEMP TRIGGER IF NOT EXISTS chatmsgchanges_own AFTER UPDATE OF localID, clusterID, clusterType, "
    "type, isDeleted, isUndone, content, talkerUID, time ON main.ChatMsg\n"
    "WHEN kiv_own_changes_taken()\n"
    "BEGIN\n"
    "    UPDATE MsgCount SET total=total-1 WHERE tableID=-3;\n"
    "END";
const char kHasMsgCount[] = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='MsgCount'";
const QString kReadChanges = QStringLiteral(
    "SELECT total\n"
    "FROM MsgCount\n"
    "WHERE tableID=-3");

}  // namespace SearchSql
}  // namespace KivEngine
