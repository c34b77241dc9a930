// Pinned messages: one MsgTopInfo row per conversation, holding the pinned message (id, time tag,
// who pinned it) and the id of a pin the user closed. A row has room for one of each, so a record
// with several keeps only its first pin and its first closed id.
#include <QDebug>

#include "DataBaseEngineImpl.h"

namespace {

using KivEngine::ClusterID;
using KivEngine::ClusterMessageTopInfo;
using Query = KivSQLite::KivSqlQuery;

const QString kUpdateTopInfo = QStringLiteral(R"(INSERT OR REPLACE INTO MsgTopInfo
VALUES(:clusterID, :clusterType, :msgID, :timeTag, :userId, :operator, :closeMsgID))");
const QString kQueryTopInfo = QStringLiteral(R"(SELECT *
FROM MsgTopInfo
WHERE clusterID = :clusterID AND clusterType = :clusterType)");
const QString kQueryAllTopInfo = QStringLiteral("SELECT * FROM MsgTopInfo");

// The whole row. What the record does not have stays unbound and is stored as NULL, so writing a
// record without a pin or closed id removes the stored one.
void bindTopInfo(Query& q, const ClusterMessageTopInfo& info) {
    KivEngine::bindClusterID(q, info.getClusterId());
    const QVector<ClusterMessageTopInfo::MessageTopInfo> pins = info.getTopMsgInfoVec();
    if (pins.isEmpty()) {
        q.bindValue(QStringLiteral(":operator"), 0);
    } else {
        q.bindValue(QStringLiteral(":msgID"), pins.first().msgID);
        q.bindValue(QStringLiteral(":timeTag"), pins.first().timeTag);
        q.bindValue(QStringLiteral(":userId"), pins.first().userId);
        q.bindValue(QStringLiteral(":operator"), 1);
    }
    const QVector<quint64> closed = info.getCannelMsgInfoVec();
    if (!closed.isEmpty()) q.bindValue(QStringLiteral(":closeMsgID"), closed.first());
}

// Appends the current row's pin and closed id to the record's lists. operator 1 marks a pin (its
// message id may be 0); a closed id of 0 or NULL means none.
void readPins(const Query& q, ClusterMessageTopInfo& info) {
    if (q.value(QStringLiteral("operator")).toInt() == 1)
        info.insertTopMsgInfo(q.value(QStringLiteral("msgID")).toULongLong(),
                              q.value(QStringLiteral("timeTag")).toULongLong(),
                              q.value(QStringLiteral("userId")).toULongLong());
    const quint64 closed = q.value(QStringLiteral("closeMsgID")).toULongLong();
    if (closed != 0) info.insertCannelTopMsgInfo(closed);
}

}  // namespace

void DataBaseEngineImpl::updateMessageTopInfo(std::shared_ptr<ClusterMessageTopInfo> info) {
    if (refuseEmpty(info, KIV_CALL_SITE, "updateMessageTopInfo: empty record pointer")) return;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    op.run(kUpdateTopInfo, [&](Query& q) { bindTopInfo(q, *info); });
}

bool DataBaseEngineImpl::queryMessageTopInfo(QVector<std::shared_ptr<ClusterMessageTopInfo>>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    // Appended only once every row is read, so a failed read leaves the caller's list as it was.
    QVector<std::shared_ptr<ClusterMessageTopInfo>> read;
    const bool ok = op.read(
        kQueryAllTopInfo, [](Query&) {},
        [&](const Query& q) {
            auto info = std::make_shared<ClusterMessageTopInfo>(KivEngine::readClusterID(q));
            readPins(q, *info);
            read.append(info);
        });
    if (!ok) return false;
    out += read;
    return !read.isEmpty();
}

bool DataBaseEngineImpl::queryMessageTopInfo(const ClusterID& conversation,
                                             std::shared_ptr<ClusterMessageTopInfo>& info) {
    if (refuseEmpty(info, KIV_CALL_SITE, "queryMessageTopInfo: empty record pointer")) return false;
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    bool found = false;
    const bool ok = op.readFirst(
        kQueryTopInfo, [&](Query& q) { KivEngine::bindClusterID(q, conversation); },
        [&](const Query& q) {
            info->setClusterId(conversation);
            readPins(q, *info);
            found = true;
        });
    return ok && found;
}
