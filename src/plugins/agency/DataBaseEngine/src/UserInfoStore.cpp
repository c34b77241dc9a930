// Users: one UserInfo row per user id.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::updateUserInfo(const std::vector<std::shared_ptr<UserInfo>>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::deleteUserInfo(quint64) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryUserInfo(std::vector<std::shared_ptr<UserInfo>>& out) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryUserInfo(quint64, std::shared_ptr<UserInfo>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::clearUserAvatarUrl(quint64) {
    KIV_NOT_BUILT_YET();
    return false;
}
