// Assistant reply evaluations: at most one AssistantEvaluateInfo row per message (primary key
// clusterID, clusterType, msgID), so a second write for a message replaces the first.
//
// The readers hold the engine lock like the writer, so an evaluation is never read half written by
// another thread of this engine; they log their failures at info level with their own prefix.
#include "DataBaseEngineImpl.h"

namespace {

using Query = KivSQLite::KivSqlQuery;
using KivEngine::AssistantEvaluateInfo;
using KivEngine::ClusterID;

const QString kReplace = QStringLiteral(
    "INSERT OR REPLACE INTO AssistantEvaluateInfo "
    "VALUES(:clusterID, :clusterType, :msgID, :conclusion, :isUseful, :haveEvaluate)");
const QString kQueryOne = QStringLiteral(
    "SELECT * FROM AssistantEvaluateInfo "
    "WHERE clusterID=:clusterID AND clusterType=:clusterType AND msgID=:msgId");
const QString kQueryConversation = QStringLiteral(
    "SELECT * FROM AssistantEvaluateInfo WHERE clusterID=:clusterID AND clusterType=:clusterType");

const char* const kReadFailure = "queryAssistantEvaluateInfo sql fail: ";

void bindEvaluation(Query& q, const AssistantEvaluateInfo& info) {
    KivEngine::bindClusterID(q, info.getClusterId());
    q.bindValue(QStringLiteral(":msgID"), info.getMsgId());
    q.bindValue(QStringLiteral(":conclusion"), info.getConclusion());
    q.bindValue(QStringLiteral(":isUseful"), info.getUseful());
    q.bindValue(QStringLiteral(":haveEvaluate"), info.hasEvaluated() ? 1 : 0);
}

// Only a stored 1 counts as evaluated; any other value the column may hold does not.
void readEvaluation(const Query& q, AssistantEvaluateInfo& info) {
    info.setClusterId(KivEngine::readClusterID(q));
    info.setMsgId(q.value(QStringLiteral("msgID")).toULongLong());
    info.setConclusion(q.value(QStringLiteral("conclusion")).toString());
    info.setUseful(q.value(QStringLiteral("isUseful")).toInt());
    info.setHaveEvaluated(q.value(QStringLiteral("haveEvaluate")).toInt() == 1);
}

}  // namespace

void DataBaseEngineImpl::updateAssistantEvaluateInfo(std::shared_ptr<AssistantEvaluateInfo> info) {
    if (refuseEmpty(info, KIV_CALL_SITE, "updateAssistantEvaluateInfo: empty record pointer, nothing stored"))
        return;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    op.run(kReplace, [&](auto& q) { bindEvaluation(q, *info); });
}

bool DataBaseEngineImpl::queryAssistantEvaluateInfo(const ClusterID& conversation,
                                                    QVector<std::shared_ptr<AssistantEvaluateInfo>>& out) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    op.setFailureLog(QtInfoMsg, kReadFailure);
    // Handed over only once every row is read: a failed read leaves the caller's list as it was.
    QVector<std::shared_ptr<AssistantEvaluateInfo>> read;
    const bool ok = op.read(
        kQueryConversation, [&](auto& q) { KivEngine::bindClusterID(q, conversation); },
        [&](const Query& q) {
            auto info = std::make_shared<AssistantEvaluateInfo>();
            readEvaluation(q, *info);
            read.append(std::move(info));
        });
    if (!ok) return false;
    out = std::move(read);
    return true;
}

bool DataBaseEngineImpl::queryAssistantEvaluateInfo(const ClusterID& conversation, quint64 msgID,
                                                    std::shared_ptr<AssistantEvaluateInfo>& info) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    op.setFailureLog(QtInfoMsg, kReadFailure);
    return op.readFirst(
        kQueryOne,
        [&](auto& q) {
            KivEngine::bindClusterID(q, conversation);
            q.bindValue(QStringLiteral(":msgId"), msgID);
        },
        [&](const Query& q) {
            // The caller's record is filled in place, so every holder of that pointer sees the
            // values; a caller without a record gets a new one rather than a crash.
            if (!info) info = std::make_shared<AssistantEvaluateInfo>();
            readEvaluation(q, *info);
        });
}
