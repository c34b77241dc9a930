// Chat messages: history pages, the last message, and which server ids are stored.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::queryChatMsgs(const ClusterID&, std::vector<std::shared_ptr<ChatMsg>>& out, quint64, quint64) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryChatMsgs(const ClusterID&, std::vector<std::shared_ptr<ChatMsg>>& out, int, quint64) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryLastChatMsg(const ClusterID&, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryStoredMsgId(const ClusterID&, const std::vector<quint64>&, std::vector<quint64>&) {
    KIV_NOT_BUILT_YET();
    return false;
}
