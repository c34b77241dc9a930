// Friend requests: one FriendRequest row per request.
// Not built yet: every operation here logs a warning and returns its failure result.
#include "DataBaseEngineImpl.h"
#include "Placeholder.h"

bool DataBaseEngineImpl::queryAllUnreadFriendRequest(QVector<FriendRequestInfo>& out) {
    // Emptied before the failure return, so a caller that ignores the result sees no rows left
    // from an earlier query.
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

// The count is left untouched, unlike the lists of the row queries, so the caller's variable keeps
// its old value when this returns false.
bool DataBaseEngineImpl::queryUnreadFriendRequestCount(int&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::clearUnreadFriendRequestStatus() {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::queryAllFriendRequest(QVector<FriendRequestInfo>& out) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

// The three unnamed arguments have no effect on the result; the list comes back empty whatever
// they hold.
bool DataBaseEngineImpl::queryFriendRequest(QVector<FriendRequestInfo>& out, int, quint64, int) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::querySomeoneFriendRequest(quint64, QVector<FriendRequestInfo>& out) {
    out.clear();
    KIV_NOT_BUILT_YET();
    return false;
}

// The request is taken by non-const reference but comes back unmodified.
bool DataBaseEngineImpl::addFriendRequest(FriendRequestInfo&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::updateFriendRequest(quint64, FriendRequestInfo&) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::deleteOneFriendRequest(quint64) {
    KIV_NOT_BUILT_YET();
    return false;
}

bool DataBaseEngineImpl::handleOverdueFriendVerify(quint64) {
    KIV_NOT_BUILT_YET();
    return false;
}

// False here means that no row was removed.
bool DataBaseEngineImpl::clearFriendRequestByTime(quint64) {
    KIV_NOT_BUILT_YET();
    return false;
}
