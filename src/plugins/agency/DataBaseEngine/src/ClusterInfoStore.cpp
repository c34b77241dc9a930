// Groups: profiles in ClusterInfo, members in ClusterMember.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::updateClusterInfo(std::vector<std::shared_ptr<ClusterInfo>>) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::deleteClusterInfo(const ClusterID&) {
    KIV_NOT_BUILT_YET();
    return false;
}

// The list is emptied before the failure is returned, so a caller that reuses a vector finds no
// groups from an earlier call in it.
bool DataBaseEngineImpl::queryClusterInfo(std::vector<std::shared_ptr<ClusterInfo>>& out) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

// Unlike the list overload, this leaves the caller's pointer as it was, so only the result tells
// that no group was read.
bool DataBaseEngineImpl::queryClusterInfo(const ClusterID&, std::shared_ptr<ClusterInfo>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::clearClusterAvatarUrl(const ClusterID&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateClusterMembers(Connection, const ClusterID&, const std::vector<std::shared_ptr<ClusterMemberInfo>>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

// Empties members but leaves the ClusterInfo untouched, so a null pointer for it does no harm
// here.
bool DataBaseEngineImpl::queryClusterMembers(Connection, const ClusterID&, ClusterInfo*, std::vector<std::shared_ptr<ClusterMemberInfo>>& members) {
    members.clear();
    KIV_NOT_BUILT_YET();
    return false;
}
