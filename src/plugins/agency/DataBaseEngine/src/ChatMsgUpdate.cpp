// Chat messages: send status, the move of a sent message, and changes to stored messages.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::resetChatMsgSentStatus() {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateChatMsgSentStatus(const std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::onChatMsgSentSuccess(std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateChatMsgTranslatedAndExtra(const std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateChatMsgExtra(const ClusterID&, quint64, const QString&, const QVariant&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateChatMsgContent(const std::vector<std::shared_ptr<ChatMsg>>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateChatMsgContent(const ClusterID&, quint64, const QString&, const QVariant&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::undoChatMsg(const std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::shieldingChatMsg(const std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::recoverChatMsg(const std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}
