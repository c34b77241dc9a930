// Pinned messages: one MsgTopInfo row per conversation.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

void DataBaseEngineImpl::updateMessageTopInfo(std::shared_ptr<ClusterMessageTopInfo>) {
    KIV_NOT_BUILT_YET();
}

bool DataBaseEngineImpl::queryMessageTopInfo(QVector<std::shared_ptr<ClusterMessageTopInfo>>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryMessageTopInfo(const ClusterID&, std::shared_ptr<ClusterMessageTopInfo>&) {
    KIV_NOT_BUILT_YET();
    return false;
}
