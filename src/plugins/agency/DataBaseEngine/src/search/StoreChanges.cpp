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

}  // namespace

bool prepare(const std::shared_ptr<SQLite::Database>& connection) {
    if (!connection) return false;
    StoreOperation op(connection, KIV_CALL_SITE);
    op.setFailureLog(QtWarningMsg, kFailure);
    int matching = 0;
    int stored = 0;
    bool table = false;
    if (!op.read(
            SearchSql::kChangesSchema, [](auto&) {},
            [&](auto& q) {
                const QString name = q.stringValue(1);
                const QString sql = q.stringValue(2);
                if (q.stringValue(0) == QLatin1String("table")) {
                    table = true;
                    return;
                }
                ++stored;
                if ((name == SearchSql::kChangesInsertName && sql == SearchSql::kChangesInsert) ||
                    (name == SearchSql::kChangesUpdateName && sql == SearchSql::kChangesUpdate))
                    ++matching;
            }))
        return false;
    bool counted = false;
    if (table && !op.read(
                     SearchSql::kReadChanges, [](auto&) {}, [&](auto&) { counted = true; }))
        return false;
    if (stored == 2 && matching == 2 && counted) {
        watch(connection->handle());
        return true;
    }
    // Written again whole, under a new generation: while a trigger was missing or of another text
    // nothing counted the changes, so no index can be current with the store.
    const bool made = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        return op.run(SearchSql::kCreateChanges) &&
               op.run(QStringLiteral("DROP TRIGGER IF EXISTS ") + SearchSql::kChangesInsertName) &&
               op.run(QStringLiteral("DROP TRIGGER IF EXISTS ") + SearchSql::kChangesUpdateName) &&
               op.run(SearchSql::kChangesInsert) && op.run(SearchSql::kChangesUpdate) &&
               op.run(SearchSql::kNewGeneration);
    });
    if (made) watch(connection->handle());
    return made;
}

void watch(sqlite3* handle) {
    if (!handle) return;
    sqlite3_create_function(handle, "kiv_own_changes_taken", 0, SQLITE_UTF8, nullptr, ownChangesTaken,
                            nullptr, nullptr);
    // Fails while the store has no ChatMsg or ChatMsgChanges yet: this connection's updates are then
    // counted as another program's, which costs the next start a walk, never a missed row.
    sqlite3_exec(handle, SearchSql::kOwnUpdates, nullptr, nullptr, nullptr);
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
                mark.generation = q.longLongValue(0);
                mark.changes = q.longLongValue(1);
            }))
        mark.valid = false;
    return mark;
}

}  // namespace StoreChanges
}  // namespace KivEngine
