#include "StoreChanges.h"

#include <sqlite3.h>

#include <atomic>

#include "SearchStatements.h"
#include "connection/StoreOperation.h"

namespace KivEngine {
namespace StoreChanges {

namespace {

const char kFailure[] = "search index: ";

std::atomic<bool> g_ownChangesTaken{false};

void ownChangesTaken(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_int(context, g_ownChangesTaken.load() ? 1 : 0);
}

// Whether the store's two triggers are there with this build's texts, by one read of sqlite_master.
bool triggersAreOurs(StoreOperation& op, bool& ours) {
    int matching = 0;
    int stored = 0;
    const bool ok = op.read(
        SearchSql::kChangesTriggers, [](auto&) {},
        [&](auto& q) {
            ++stored;
            const QString name = q.stringValue(0);
            const QString sql = q.stringValue(1);
            if ((name == SearchSql::kChangesInsertName && sql == SearchSql::kChangesInsert) ||
                (name == SearchSql::kChangesUpdateName && sql == SearchSql::kChangesUpdate))
                ++matching;
        });
    ours = ok && stored == 2 && matching == 2;
    return ok;
}

}  // namespace

Prepared prepare(const std::shared_ptr<SQLite::Database>& connection) {
    if (!connection) return Prepared::Failed;
    StoreOperation op(connection, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    qint64 tables = 0;
    if (!op.read(
            SearchSql::kMsgCountTable, [](auto&) {}, [&](auto& q) { tables = q.longLongValue(0); }) ||
        tables != 1)
        return Prepared::Failed;  // the store keeps no counts (ChatMsgCount.h): nothing to keep it in
    bool ours = false;
    if (!triggersAreOurs(op, ours)) return Prepared::Failed;
    if (ours && read(connection).valid) return Prepared::Kept;
    // Written again whole, one change more: while a trigger or the row was missing or of another
    // text nothing counted the changes, so no index can be current with the store.
    const bool made = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        return op.run(QStringLiteral("DROP TRIGGER IF EXISTS ") + SearchSql::kChangesInsertName) &&
               op.run(QStringLiteral("DROP TRIGGER IF EXISTS ") + SearchSql::kChangesUpdateName) &&
               op.run(SearchSql::kChangesInsert) && op.run(SearchSql::kChangesUpdate) &&
               op.run(SearchSql::kInitChanges) && op.run(SearchSql::kBumpChanges);
    });
    return made ? Prepared::Remade : Prepared::Failed;
}

bool countsEveryChange(const std::shared_ptr<SQLite::Database>& store) {
    if (!store) return false;
    StoreOperation op(store, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    bool ours = false;
    return triggersAreOurs(op, ours) && ours;
}

void watch(sqlite3* handle) {
    if (!handle) return;
    sqlite3_create_function(handle, "kiv_own_changes_taken", 0, SQLITE_UTF8, nullptr, ownChangesTaken,
                            nullptr, nullptr);
    // Only on a store that keeps MsgCount (a trigger on a table that is not there would fail the
    // engine's updates). Without it, this connection's updates are counted as another program's,
    // which costs the next start a walk, never a missed row.
    bool hasTable = false;
    sqlite3_exec(
        handle, SearchSql::kHasMsgCount,
        [](void* found, int, char**, char**) {
            *static_cast<bool*>(found) = true;
            return 0;
        },
        &hasTable, nullptr);
    if (hasTable) sqlite3_exec(handle, SearchSql::kOwnUpdates, nullptr, nullptr, nullptr);
}

void setOwnChangesTaken(bool taken) {
    g_ownChangesTaken = taken;
}

Mark read(const std::shared_ptr<SQLite::Database>& store) {
    Mark mark;
    if (!store) return mark;
    StoreOperation op(store, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    if (!op.read(
            SearchSql::kReadChanges, [](auto&) {},
            [&](auto& q) {
                mark.valid = true;
                mark.changes = q.longLongValue(0);
            }))
        mark.valid = false;
    return mark;
}

}  // namespace StoreChanges
}  // namespace KivEngine
