// SearchStatements: every SQL text of message search, the index's and the store's, in one place.
//
// The index file holds SearchText, a contentless FTS4 table (docid = the ChatMsg localID; body = the
// message's index text from SearchText.h, conv = its conversation's token), SearchState, a
// fingerprint per ChatMsg localID of what SearchText holds for it, and SearchMeta, the count of stale
// entries. Its user_version names the layout.
#pragma once

#include <QString>

namespace KivEngine {
namespace SearchSql {

// The layout of the index and of its text; a file of another one is replaced.
constexpr int kFormat = 6;

// Contentless: the table keeps only the token lists, not the texts (every candidate is read from
// ChatMsg anyway). Such a table refuses DELETE and takes a second insert of a docid, so an entry
// that changes or goes leaves its old tokens behind: a stale entry, which costs a re-check and never
// a wrong answer. SearchMeta counts them, and the index is made anew once they are many.
const QString kCreateText = QStringLiteral(
    "CREATE VIRTUAL TABLE IF NOT EXISTS SearchText USING fts4(content=\"\", body, conv, order=DESC, "
    "tokenize=simple)");
const QString kCreateState = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS SearchState(localID INTEGER PRIMARY KEY, fingerprint INTEGER NOT NULL)");
const QString kCreateMeta = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS SearchMeta(id INTEGER PRIMARY KEY CHECK(id=1), stale INTEGER NOT NULL)");
// Merges of the token lists are done a little at each insert, not all at once by the insert that
// completes a level (which at a million messages would hold the index for seconds).
const QString kAutoMerge = QStringLiteral("INSERT INTO SearchText(SearchText) VALUES('automerge=8')");
const QString kInitMeta = QStringLiteral(
    "INSERT OR IGNORE INTO SearchMeta(id, stale)\n"
    "VALUES(1, 0)");
const QString kReadStale = QStringLiteral(
    "SELECT stale\n"
    "FROM SearchMeta\n"
    "WHERE id=1");
const QString kAddStale = QStringLiteral(
    "UPDATE SearchMeta\n"
    "SET stale=stale+:count\n"
    "WHERE id=1");
// Pages that a merge of the lists frees go back to the file system (set before the first table).
const QString kAutoVacuum = QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL");
const QString kDropText = QStringLiteral("DROP TABLE IF EXISTS SearchText");
const QString kDropState = QStringLiteral("DROP TABLE IF EXISTS SearchState");
const QString kReadFormat = QStringLiteral("PRAGMA user_version");
const QString kWriteFormat = QStringLiteral("PRAGMA user_version=%1").arg(kFormat);
// Anything but the index's own tables (and FTS4's shadow tables of SearchText).
const QString kForeignTables = QStringLiteral(
    "SELECT count(*)\n"
    "FROM sqlite_master\n"
    "WHERE name NOT LIKE 'SearchText%' AND name NOT LIKE 'SearchState%' AND name NOT LIKE 'SearchMeta%'\n"
    "AND name NOT LIKE 'sqlite_%'");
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

}  // namespace SearchSql
}  // namespace KivEngine
