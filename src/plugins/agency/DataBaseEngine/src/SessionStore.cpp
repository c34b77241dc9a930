// Conversation list: one Session row per conversation.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::updateSession(const std::vector<std::shared_ptr<Session>>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateSession(const std::shared_ptr<Session>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateSessionUnreadCount(const ClusterID&, int) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateSessionLastMsg(const std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateSessionIsVisible(const ClusterID&, bool) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::deleteSession(const ClusterID&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::querySession(std::vector<std::shared_ptr<Session>>& out, bool) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::querySession(const ClusterID&, std::shared_ptr<Session>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::clearSession() {
    KIV_NOT_BUILT_YET();
    return false;
}
