// SearchStatements: every SQL text of message search, the index's and the store's, in one place.
//
// The index file holds SearchText, an FTS4 table (docid = the ChatMsg localID; body = the message's
// index text from SearchText.h, conv = its conversation's token), and SearchState, a fingerprint per
// ChatMsg localID of what SearchText holds for it. Its user_version names the layout.
#pragma once

#include <QString>

namespace KivEngine {
namespace SearchSql {

// The layout of the index and of its text; a file of another one is replaced.
constexpr int kFormat = 4;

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
const QString kWriteFormat = QStringLiteral("PRAGMA user_version=%1").arg(kFormat);
// Anything but the index's own two tables (and FTS4's shadow tables of SearchText).
const QString kForeignTables = QStringLiteral(
    "SELECT count(*)\n"
    "FROM sqlite_master\n"
    "WHERE name NOT LIKE 'SearchText%' AND name NOT LIKE 'SearchState%' AND name NOT LIKE 'sqlite_%'");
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
// OR REPLACE: an entry that its state does not name (another process wrote it meanwhile, or a file
// left half written) is replaced, never a reason to fail.
const QString kInsertText = QStringLiteral(
    "INSERT OR REPLACE INTO SearchText(docid, body, conv)\n"
    "VALUES(:localID, :body, :conv)");
const QString kDeleteText = QStringLiteral(
    "DELETE FROM SearchText\n"
    "WHERE docid=:localID");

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
// The store read newest first without the index, all conversations or one (clusterId_index ends
// with the local id, so it gives one conversation's rows in that order without a sort).
const QString kRowsBelow = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content\n"
    "FROM ChatMsg\n"
    "WHERE localID<:before\n"
    "ORDER BY localID DESC\n"
    "LIMIT :limit");
const QString kConversationRowsBelow = QStringLiteral(
    "SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content\n"
    "FROM ChatMsg INDEXED BY clusterId_index\n"
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND localID<:before\n"
    "ORDER BY localID DESC\n"
    "LIMIT :limit");
const QString kCountRows = QStringLiteral(
    "SELECT count(*)\n"
    "FROM ChatMsg");
const QString kMessage = QStringLiteral(
    "SELECT *\n"
    "FROM ChatMsg\n"
    "WHERE localID=:localID");

}  // namespace SearchSql
}  // namespace KivEngine
