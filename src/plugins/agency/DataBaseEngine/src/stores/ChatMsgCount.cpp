// The message count kept in the store: its table, its triggers and the check at every start
// (ChatMsgCount.h says why and how).
#include "ChatMsgCount.h"

#include <QStringList>
#include <vector>

#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

namespace KivEngine {
namespace ChatMsgCount {

namespace {

const char kCreateMsgCount[] =
    "CREATE TABLE IF NOT EXISTS MsgCount(tableID INTEGER PRIMARY KEY,total INTEGER NOT NULL,"
    "replaced INTEGER NOT NULL DEFAULT 0)";

// Both rows at once, counted inside the transaction that also writes the triggers (after the
// rows before them are gone: the guard below ignores an insert over a row).
const char kForgetCount[] = "DELETE FROM MsgCount";
const char kCountAgain[] = R"(INSERT INTO MsgCount(tableID, total, replaced)
SELECT 3, (SELECT COUNT(*) FROM ChatMsg), 0
UNION ALL
SELECT 10, (SELECT COUNT(*) FROM BizChatMsg), 0)";

// A program that copies the rows of every table into a store the engine made (a salvage, an
// import) would put the numbers of another store over the ones its triggers keep: an insert over a
// row that is there is ignored.
const char kGuardName[] = "msgcount_guard";
const char kGuard[] =
    "CREATE TRIGGER msgcount_guard BEFORE INSERT ON MsgCount\n"
    "WHEN EXISTS (SELECT 1 FROM MsgCount WHERE tableID=NEW.tableID)\n"
    "BEGIN\n"
    "    SELECT RAISE(IGNORE);\n"
    "END";

// One message table: its TableVersion id, and which rows an insert or a key update would replace.
struct Counted {
    const char* table;
    const char* prefix;  // of its trigger names
    int id;
    const char* keyColumns;
    const char* holdsNewKey;  // a row that holds one of NEW's unique keys
};
const Counted kCounted[] = {
    {"ChatMsg", "msgcount_chatmsg", 3, "localID, clusterID, clusterType, msgID",
     "localID=NEW.localID OR (clusterID=NEW.clusterID AND clusterType=NEW.clusterType AND msgID=NEW.msgID)"},
    {"BizChatMsg", "msgcount_bizchatmsg", 10, "localID", "localID=NEW.localID"},
};

struct Trigger {
    QString name;
    QString sql;
};

// The five triggers of one table, as sqlite_master holds them. A delete counts one row out and one
// out of the rows noted as replaced (the REPLACE of a connection with recursive triggers on deletes
// them through this trigger, so they must not be counted out twice).
std::vector<Trigger> triggersOf(const Counted& c) {
    const QString table = QString::fromLatin1(c.table);
    const QString prefix = QString::fromLatin1(c.prefix);
    const QString id = QString::number(c.id);
    const QString keys = QString::fromLatin1(c.keyColumns);
    const QString holds = QString::fromLatin1(c.holdsNewKey);
    // "CREATE TRIGGER <prefix>_<suffix> <event>\nBEGIN\n    <statement>;\nEND", the text stored.
    const auto trigger = [&](const char* suffix, const QString& event, const QString& statement) {
        const QString name = prefix + QLatin1Char('_') + QLatin1String(suffix);
        return Trigger{name, QStringLiteral("CREATE TRIGGER ") + name + QLatin1Char(' ') + event +
                                 QStringLiteral("\nBEGIN\n    ") + statement + QStringLiteral(";\nEND")};
    };
    const QString onTable = QStringLiteral(" ON ") + table;
    const QString ofKeysOnTable = QStringLiteral(" OF ") + keys + onTable;
    return {
        trigger(
            "before_insert", QStringLiteral("BEFORE INSERT") + onTable,
            QStringLiteral("UPDATE MsgCount SET replaced=(SELECT COUNT(*) FROM %1 WHERE %2) WHERE tableID=%3")
                .arg(table, holds, id)),
        trigger("insert", QStringLiteral("AFTER INSERT") + onTable,
                QStringLiteral("UPDATE MsgCount SET total=total+1-replaced, replaced=0 WHERE tableID=%1")
                    .arg(id)),
        trigger(
            "delete", QStringLiteral("AFTER DELETE") + onTable,
            QStringLiteral("UPDATE MsgCount SET total=total-1, replaced=MAX(replaced-1, 0) WHERE tableID=%1")
                .arg(id)),
        trigger(
            "before_update", QStringLiteral("BEFORE UPDATE") + ofKeysOnTable,
            QStringLiteral(
                "UPDATE MsgCount SET replaced=(SELECT COUNT(*) FROM %1 WHERE localID!=OLD.localID AND (%2)) "
                "WHERE tableID=%3")
                .arg(table, holds, id)),
        trigger(
            "update", QStringLiteral("AFTER UPDATE") + ofKeysOnTable,
            QStringLiteral("UPDATE MsgCount SET total=total-replaced, replaced=0 WHERE tableID=%1").arg(id)),
    };
}

std::vector<Trigger> allTriggers() {
    std::vector<Trigger> all{{QString::fromLatin1(kGuardName), QString::fromLatin1(kGuard)}};
    for (const Counted& c : kCounted) {
        const std::vector<Trigger> some = triggersOf(c);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// Whether every trigger is stored with this build's text and both rows are there.
bool keptAsWritten(StoreOperation& op, const std::vector<Trigger>& triggers) {
    QStringList names;
    for (const Trigger& t : triggers) names << QLatin1Char('\'') + t.name + QLatin1Char('\'');
    int matching = 0;
    int stored = 0;
    const bool read = op.read(
        QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type='trigger' AND name LIKE 'msgcount_%'"),
        [](auto&) {},
        [&](auto& q) {
            ++stored;
            const QString name = q.value(0).toString();
            const QString sql = q.value(1).toString();
            for (const Trigger& t : triggers)
                if (t.name == name && t.sql == sql) ++matching;
        });
    if (!read || stored != static_cast<int>(triggers.size()) || matching != stored) return false;
    bool rows = false;
    return op.readFirst(
               QString::fromLatin1(StoreSql::kQueryKeptCount), [](auto&) {},
               [&](auto& q) { rows = q.value(0).isValid(); }) &&
           rows;
}

}  // namespace

bool prepare(const std::shared_ptr<SQLite::Database>& connection, const QSet<QString>& names,
             const CallSite& site) {
    if (!names.contains(QStringLiteral("ChatMsg")) || !names.contains(QStringLiteral("BizChatMsg")))
        return false;
    const std::vector<Trigger> triggers = allTriggers();
    StoreOperation op(connection, site);
    if (!names.contains(QStringLiteral("svrid_index"))) {
        // Without the unique key the ChatMsg triggers would count a REPLACE wrongly: they go, so
        // that the start that has the index back counts again.
        for (const Trigger& t : triggers) op.run(QStringLiteral("DROP TRIGGER IF EXISTS ") + t.name);
        return false;
    }
    if (names.contains(QStringLiteral("MsgCount")) && keptAsWritten(op, triggers)) return true;
    // Written again whole: a trigger of another text (another build's), one missing, or a table
    // without its rows all mean the numbers cannot be trusted.
    return op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        if (!op.run(QString::fromLatin1(kCreateMsgCount))) return false;
        for (const Trigger& t : triggers) {
            if (!op.run(QStringLiteral("DROP TRIGGER IF EXISTS ") + t.name) || !op.run(t.sql)) return false;
        }
        return op.run(QString::fromLatin1(kForgetCount)) && op.run(QString::fromLatin1(kCountAgain));
    });
}

bool clearChatMsg(StoreOperation& op, bool kept) {
    const QString clear = QStringLiteral("DELETE FROM ChatMsg");
    if (!kept) return op.run(clear);
    const Trigger deleted = triggersOf(kCounted[0])[2];
    return op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        bool ours = false;
        if (!op.readFirst(
                QStringLiteral("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=:name"),
                [&](auto& q) { q.bindValue(QStringLiteral(":name"), deleted.name); },
                [&](auto& q) { ours = q.value(0).toString() == deleted.sql; }))
            return false;
        if (!ours) return op.run(clear);
        return op.run(QStringLiteral("DROP TRIGGER ") + deleted.name) && op.run(clear) &&
               op.run(QStringLiteral("UPDATE MsgCount SET total=0, replaced=0 WHERE tableID=%1")
                          .arg(kCounted[0].id)) &&
               op.run(deleted.sql);
    });
}

bool validCountCovered(const std::shared_ptr<SQLite::Database>& connection, const CallSite& site) {
    StoreOperation op(connection, site);
    QStringList columns;
    const bool read = op.read(
        QStringLiteral("PRAGMA index_info(clusterId_index)"), [](auto&) {},
        [&](auto& q) { columns << q.value(QStringLiteral("name")).toString(); });
    return read && columns == QStringList({QStringLiteral("clusterID"), QStringLiteral("clusterType"),
                                           QStringLiteral("msgID"), QStringLiteral("talkerUID"),
                                           QStringLiteral("type")});
}

}  // namespace ChatMsgCount
}  // namespace KivEngine

void DataBaseEngineImpl::prepareCounts(Connection connection) {
    const CallSite site = KIV_CALL_SITE;
    QSet<QString> names;
    KivSQLite::KivSqlQuery query(connection);
    if (query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','index')")))
        for (; query.hasRow(); query.getNextRow()) names.insert(query.value(0).toString());
    m_countKept = KivEngine::ChatMsgCount::prepare(connection, names, site);
    m_validCountCovered = KivEngine::ChatMsgCount::validCountCovered(connection, site);
}
