// Friend requests: one FriendRequest row per request sent or received.
//
// The three unpaged lists select every column but ID, so DISTINCT folds requests that agree in all
// of them into one entry and their records keep the default sequence id; the paging query selects
// ID as well, so it never folds and gives the caller the cursor of the next page.
#include "DataBaseEngineImpl.h"

namespace {

using Query = KivSQLite::KivSqlQuery;
using KivEngine::FriendRequestInfo;

const QString kQueryAllUnread = QStringLiteral(
    "SELECT DISTINCT TargetId,SourceId,Message,Status,Date,Unread FROM FriendRequest "
    "WHERE Unread=1 ORDER BY Date DESC");
const QString kQueryUnreadCount = QStringLiteral("SELECT COUNT(*) FROM FriendRequest WHERE Unread=1");
const QString kClearUnread = QStringLiteral("UPDATE FriendRequest SET Unread=:Unread WHERE Unread=1");
const QString kQueryAll = QStringLiteral(
    "SELECT DISTINCT TargetId,SourceId,Message,Status,Date,Unread FROM FriendRequest ORDER BY Date DESC");
// Equal dates come in ID order, the order in which the cursor (same date, larger ID) goes on, so a
// page never depends on the order SQLite happens to give rows of the same date.
const QString kQueryPage = QStringLiteral(
    "SELECT DISTINCT ID,TargetId,SourceId,Message,Status,Date,Unread FROM FriendRequest "
    "WHERE (Date=:Date AND ID>:ID) OR (Date<:Date)  ORDER BY Date DESC, ID ASC LIMIT :limit");
const QString kQuerySomeone = QStringLiteral(
    "SELECT DISTINCT TargetId,SourceId,Message,Status,Date,Unread FROM FriendRequest "
    "WHERE SourceId=:Id OR TargetId=:Id ORDER BY Date DESC");
const QString kInsert = QStringLiteral(
    "INSERT INTO FriendRequest VALUES(NULL, :TargetId, :SourceId, :Message, :Status, :Date, :Unread)");
const QString kUpdate = QStringLiteral(
    "UPDATE FriendRequest SET Status=:Status,Message=:Message,Date=:Date,Unread=:Unread "
    "WHERE SourceId=:Id OR TargetId=:Id");
const QString kDeleteOne = QStringLiteral("DELETE FROM FriendRequest WHERE TargetId=:id OR SourceId=:id");
const QString kHandleOverdue =
    QStringLiteral("UPDATE FriendRequest SET Status=:Status1 WHERE Status=:Status2 AND Date<:OverTime");
const QString kClearByTime = QStringLiteral("DELETE FROM FriendRequest WHERE Date<:time");

// Whether a list's select list carries ID, and so whether its records get a sequence id.
enum class SelectsId { No, Yes };

// Binds the request's columns. The update statement has no :TargetId or :SourceId, so there the
// ids stay as stored (an unknown parameter name binds nothing).
void bindRequest(Query& q, const FriendRequestInfo& request) {
    q.bindValue(QStringLiteral(":TargetId"), request.targetId());
    q.bindValue(QStringLiteral(":SourceId"), request.sourceId());
    q.bindValue(QStringLiteral(":Message"), request.message());
    q.bindValue(QStringLiteral(":Status"), request.status());
    q.bindValue(QStringLiteral(":Date"), request.date());
    q.bindValue(QStringLiteral(":Unread"), request.unread() ? 1 : 0);
}

FriendRequestInfo readRequest(const Query& q, SelectsId selectsId) {
    FriendRequestInfo request;
    if (selectsId == SelectsId::Yes) request.setSequenceId(q.value(QStringLiteral("ID")).toInt());
    request.setTargetId(q.value(QStringLiteral("TargetId")).toULongLong());
    request.setSourceId(q.value(QStringLiteral("SourceId")).toULongLong());
    request.setMessage(q.value(QStringLiteral("Message")).toString());
    request.setStatus(q.value(QStringLiteral("Status")).toInt());
    request.setDate(q.value(QStringLiteral("Date")).toULongLong());
    request.setUnread(q.value(QStringLiteral("Unread")).toBool());
    return request;
}

// The shape the four lists share; out is cleared first and stays empty when the statement fails.
template <typename Bind>
bool readRequests(KivEngine::StoreOperation& op, const QString& sql, SelectsId selectsId, Bind&& bind,
                  QVector<FriendRequestInfo>& out) {
    out.clear();
    const bool ok =
        op.read(sql, std::forward<Bind>(bind), [&](auto& q) { out.append(readRequest(q, selectsId)); });
    if (!ok) out.clear();
    return ok;
}

}  // namespace

bool DataBaseEngineImpl::queryAllUnreadFriendRequest(QVector<FriendRequestInfo>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readRequests(
        op, kQueryAllUnread, SelectsId::No, [](auto&) {}, out);
}

bool DataBaseEngineImpl::queryUnreadFriendRequestCount(int& count) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return op.readFirst(
        kQueryUnreadCount, [](auto&) {}, [&](auto& q) { count = q.value(0).toInt(); });
}

bool DataBaseEngineImpl::clearUnreadFriendRequestStatus() {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kClearUnread, [](auto& q) { q.bindValue(QStringLiteral(":Unread"), 0); });
}

bool DataBaseEngineImpl::queryAllFriendRequest(QVector<FriendRequestInfo>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readRequests(
        op, kQueryAll, SelectsId::No, [](auto&) {}, out);
}

bool DataBaseEngineImpl::queryFriendRequest(QVector<FriendRequestInfo>& out, int limit, quint64 date,
                                            int sequenceId) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readRequests(
        op, kQueryPage, SelectsId::Yes,
        [&](auto& q) {
            q.bindValue(QStringLiteral(":Date"), date);
            q.bindValue(QStringLiteral(":ID"), sequenceId);
            q.bindValue(QStringLiteral(":limit"), limit);
        },
        out);
}

bool DataBaseEngineImpl::querySomeoneFriendRequest(quint64 uid, QVector<FriendRequestInfo>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return readRequests(
        op, kQuerySomeone, SelectsId::No, [&](auto& q) { q.bindValue(QStringLiteral(":Id"), uid); }, out);
}

bool DataBaseEngineImpl::addFriendRequest(FriendRequestInfo& request) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    if (!op.run(kInsert, [&](auto& q) { bindRequest(q, request); })) return false;
    request.setSequenceId(op.query().lastInsertIntId());
    return true;
}

bool DataBaseEngineImpl::updateFriendRequest(quint64 uid, FriendRequestInfo& request) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kUpdate, [&](auto& q) {
        bindRequest(q, request);
        q.bindValue(QStringLiteral(":Id"), uid);
    });
}

bool DataBaseEngineImpl::deleteOneFriendRequest(quint64 uid) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kDeleteOne, [&](auto& q) { q.bindValue(QStringLiteral(":id"), uid); });
}

bool DataBaseEngineImpl::handleOverdueFriendVerify(quint64 time) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kHandleOverdue, [&](auto& q) {
        q.bindValue(QStringLiteral(":Status1"), static_cast<int>(KivEngine::FriendVerifyOverdue));
        q.bindValue(QStringLiteral(":Status2"), static_cast<int>(KivEngine::FriendVerifyPending));
        q.bindValue(QStringLiteral(":OverTime"), time);
    });
}

bool DataBaseEngineImpl::clearFriendRequestByTime(quint64 time) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kClearByTime, [&](auto& q) { q.bindValue(QStringLiteral(":time"), time); });
}
