// Assistant reply evaluations: one AssistantEvaluateInfo row per message.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

void DataBaseEngineImpl::updateAssistantEvaluateInfo(std::shared_ptr<AssistantEvaluateInfo>) {
    KIV_NOT_BUILT_YET();
}

bool DataBaseEngineImpl::queryAssistantEvaluateInfo(const ClusterID&, QVector<std::shared_ptr<AssistantEvaluateInfo>>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryAssistantEvaluateInfo(const ClusterID&, quint64, std::shared_ptr<AssistantEvaluateInfo>&) {
    KIV_NOT_BUILT_YET();
    return false;
}
