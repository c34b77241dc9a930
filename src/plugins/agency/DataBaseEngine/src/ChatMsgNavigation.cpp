// Chat messages: the previous and next message of a type, counts and mentions.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::queryPreviousMsg(const ClusterID&, const std::shared_ptr<ChatMsg>&, ChatMsgType, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryNextMsg(const ClusterID&, const std::shared_ptr<ChatMsg>&, ChatMsgType, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryChatMsgCount(int&) {
    KIV_NOT_BUILT_YET();
    return false;
}

int DataBaseEngineImpl::calcValidMsgCount(const ClusterID&, quint64, quint64) {
    KIV_NOT_BUILT_YET();
    return 0;
}

bool DataBaseEngineImpl::queryMentionMeChatMsgs(const ClusterID&, quint64, std::vector<quint64>& msgIDs) {
    msgIDs.clear();
    KIV_NOT_BUILT_YET();
    return false;
}
