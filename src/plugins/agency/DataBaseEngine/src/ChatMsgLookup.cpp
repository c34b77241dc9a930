// Chat messages: lookups of one message and of its extra or content text.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::queryChatMsgByLocalID(const ClusterID&, quint64, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryBizChatMsgByLocalID(const ClusterID&, quint64, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryChatMsgByMsgID(const ClusterID&, quint64, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryChatMsgByNoticeContentID(const ClusterID&, quint64, std::shared_ptr<ChatMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryExtraByLocalID(const ClusterID&, quint64, QString&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryContentByLocalID(const ClusterID&, quint64, QString&) {
    KIV_NOT_BUILT_YET();
    return false;
}
