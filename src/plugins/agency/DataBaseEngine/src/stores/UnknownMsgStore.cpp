// Unknown messages: raw messages the host cannot parse yet, kept in UnknownMsg in the order they
// arrive (the row id grows and is never reused) until the host deletes them by id. Failures here are
// logged at info level, each operation with its own prefix.
#include <QMessageLogger>
#include <QStringList>
#include <exception>

#include "DataBaseEngineImpl.h"

namespace {

const QString kQueryUnknownMsgs = QStringLiteral("SELECT * FROM UnknownMsg WHERE id>:srcId LIMIT :limit");
const QString kAddUnknownMsg = QStringLiteral(R"(INSERT OR REPLACE INTO UnknownMsg
VALUES(NULL, :msgID, :type, :clusterID, :clusterType, :saveFrom, :msgCommand, :dataLen, :msgData))");
const QString kDeleteUnknownMsgs = QStringLiteral("DELETE FROM UnknownMsg WHERE id IN (%1)");

const char kQueryFailure[] = "queryUnknownMsgs sql fail: ";
const char kAddFailure[] = "addUnknownMsgs sql fail: ";
const char kDeleteFailure[] = "delete unknownMsg exception: ";

void bindUnknownMsg(KivSQLite::KivSqlQuery& q, const KivEngine::UnknownMsg& msg) {
    q.bindValue(QStringLiteral(":msgID"), msg.msgID);
    q.bindValue(QStringLiteral(":type"), msg.type);
    KivEngine::bindClusterID(q, msg.conversation);
    q.bindValue(QStringLiteral(":saveFrom"), msg.saveFrom);
    q.bindValue(QStringLiteral(":msgCommand"), msg.msgCommand);
    q.bindValue(QStringLiteral(":dataLen"), msg.dataLen);
    q.bindValue(QStringLiteral(":msgData"), msg.msgData);
}

KivEngine::UnknownMsg readUnknownMsg(const KivSQLite::KivSqlQuery& q) {
    KivEngine::UnknownMsg msg;
    msg.id = q.value(QStringLiteral("id")).toULongLong();
    msg.msgID = q.value(QStringLiteral("msgID")).toULongLong();
    msg.type = q.value(QStringLiteral("type")).toUInt();
    msg.conversation = KivEngine::readClusterID(q);
    msg.saveFrom = q.value(QStringLiteral("saveFrom")).toUInt();
    msg.msgCommand = q.value(QStringLiteral("msgCommand")).toUInt();
    msg.dataLen = q.value(QStringLiteral("dataLen")).toUInt();
    msg.msgData = q.value(QStringLiteral("msgData")).toByteArray();
    return msg;
}

}  // namespace

// The condition on the row id makes SQLite return rows in id order, so the host pages through the
// table by starting each batch after the largest id of the one before.
bool DataBaseEngineImpl::queryUnknownMsgs(std::vector<UnknownMsg>& out, int srcId, int limit) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    op.setFailureLog(QtInfoMsg, kQueryFailure);
    const bool ok = op.read(
        kQueryUnknownMsgs,
        [&](auto& q) {
            q.bindValue(QStringLiteral(":srcId"), srcId);
            q.bindValue(QStringLiteral(":limit"), limit);
        },
        [&](const auto& q) { out.push_back(readUnknownMsg(q)); });
    if (!ok) out.clear();
    return ok;
}

bool DataBaseEngineImpl::addUnknownMsgs(const std::vector<UnknownMsg>& msgs) {
    if (msgs.empty()) return true;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    op.setFailureLog(QtInfoMsg, kAddFailure);
    return op.batch(msgs, StoreOperation::BatchEnd::CommitSucceeded, [&](const UnknownMsg& msg) {
        return op.run(kAddUnknownMsg, [&](auto& q) { bindUnknownMsg(q, msg); });
    });
}

// The ids are ints formatted by QString::number, so the statement text holds only digits and commas.
bool DataBaseEngineImpl::deleteUnknownMsgs(const std::vector<int>& ids) {
    if (ids.empty()) return false;
    QStringList list;
    list.reserve(static_cast<int>(ids.size()));
    for (int id : ids) list << QString::number(id);
    const std::string sql = kDeleteUnknownMsgs.arg(list.join(QLatin1Char(','))).toStdString();

    const CallSite site = KIV_CALL_SITE;
    StoreOperation op = lockedOperation(site);
    QMessageLogger logger(site.file, site.line, site.function);
    if (!op.connection()) {
        logger.info() << kDeleteFailure << "no database connection";
        return false;
    }
    try {
        op.connection()->exec(sql);
    } catch (const std::exception& e) {
        logger.info() << kDeleteFailure << e.what();
        return false;
    }
    return true;
}
