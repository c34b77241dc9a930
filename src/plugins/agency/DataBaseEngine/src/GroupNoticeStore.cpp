// Group notices: one GroupNotice row per notice.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::queryGroupNotice(QVector<GroupNoticeInfo>& out, int, quint64, int) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::addGroupNotice(GroupNoticeInfo&) {
    KIV_NOT_BUILT_YET();
    return false;
}
