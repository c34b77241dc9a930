// Unknown messages: raw messages the host cannot parse yet.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::queryUnknownMsgs(std::vector<UnknownMsg>& out, int, int) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::addUnknownMsgs(const std::vector<UnknownMsg>&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::deleteUnknownMsgs(const std::vector<int>&) {
    KIV_NOT_BUILT_YET();
    return false;
}
