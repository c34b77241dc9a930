// Sync markers: the snapshot time (one-row table SnapTime) and named time tags (TimeTagInfo).
#include "DataBaseEngineImpl.h"

namespace {

const QString kQuerySnapTime = QStringLiteral("SELECT * FROM SnapTime");
// No WHERE clause, so it sets the time in whatever row the table holds, without needing a key.
const QString kUpdateSnapTime = QStringLiteral("update SnapTime set Time=:Time");
// After clearSnapTime (or a start whose first row never reached the file) the table has no row for
// the update to change: the value then becomes its one row again.
const QString kInsertSnapTimeIfEmpty =
    QStringLiteral("INSERT INTO SnapTime SELECT :Time WHERE NOT EXISTS (SELECT 1 FROM SnapTime)");
const QString kClearSnapTime = QStringLiteral("DELETE FROM SnapTime");
const QString kQueryTimeTag = QStringLiteral("SELECT * FROM TimeTagInfo WHERE TimeTagType=:timeTagType");
// REPLACE takes effect only on a uniqueness conflict, so keeping one row per tag relies on
// TimeTagType being unique in the table.
const QString kUpdateTimeTag = QStringLiteral(
    "INSERT OR REPLACE INTO TimeTagInfo (TimeTagType, TimeTag) VALUES(:timeTagType, :timeTag)");

// These texts are the keys stored in TimeTagType: changing one would leave the rows already
// written under it unfound.
const QString kFriendRequestSend = QStringLiteral("FriendRequestSend");
const QString kFriendRequestRecv = QStringLiteral("FriendRequestRecv");

}  // namespace

// The time is assigned only when a row is read, so on an empty table the caller's value stays as
// it was; unlike queryTimeTag, no flag records whether a row was there.
bool DataBaseEngineImpl::querySnapTime(quint64& time) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return op.readFirst(
        kQuerySnapTime, [](auto&) {}, [&](auto& q) { time = q.value(QStringLiteral("Time")).toULongLong(); });
}

// Tries the UPDATE first and inserts only when it changed nothing. On an empty table, a call with
// 500 updates 0 rows and inserts 500; a later call with 600 updates that 1 row and skips the
// insert.
bool DataBaseEngineImpl::updateSnapTime(quint64 time) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    const auto bindTime = [&](auto& q) { q.bindValue(QStringLiteral(":Time"), time); };
    if (!op.run(kUpdateSnapTime, bindTime)) return false;
    // The count must be read before the operation runs another statement. SQLite counts a matched
    // row even when its value stays the same, so writing the same time twice does not reach the
    // insert.
    return op.query().numRowsAffected() > 0 || op.run(kInsertSnapTimeIfEmpty, bindTime);
}

bool DataBaseEngineImpl::clearSnapTime() {
    StoreOperation op = unlockedWrite(KIV_CALL_SITE);
    return op.run(kClearSnapTime);
}

// Returns true only when the statement succeeded and a row was found; a tag never stored gives
// false and leaves timeTag untouched.
bool DataBaseEngineImpl::queryTimeTag(QString& timeTagType, quint64& timeTag) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    bool found = false;
    const bool ok = op.readFirst(
        kQueryTimeTag, [&](auto& q) { q.bindValue(QStringLiteral(":timeTagType"), timeTagType); },
        [&](auto& q) {
            timeTag = q.value(QStringLiteral("TimeTag")).toULongLong();
            found = true;
        });
    return ok && found;
}

bool DataBaseEngineImpl::updateTimeTag(QString& timeTagType, quint64 timeTag) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kUpdateTimeTag, [&](auto& q) {
        q.bindValue(QStringLiteral(":timeTagType"), timeTagType);
        q.bindValue(QStringLiteral(":timeTag"), timeTag);
    });
}

bool DataBaseEngineImpl::queryFriendRequestSendTimeTag(quint64& timeTag) {
    // A local copy, because queryTimeTag takes a non-const reference, which the constant cannot
    // bind to.
    QString type = kFriendRequestSend;
    return queryTimeTag(type, timeTag);
}

bool DataBaseEngineImpl::updateFriendRequestSendTimeTag(const quint64& timeTag) {
    QString type = kFriendRequestSend;
    return updateTimeTag(type, timeTag);
}

bool DataBaseEngineImpl::queryFriendRequestRecvTimeTag(quint64& timeTag) {
    QString type = kFriendRequestRecv;
    return queryTimeTag(type, timeTag);
}

bool DataBaseEngineImpl::updateFriendRequestRecvTimeTag(const quint64& timeTag) {
    QString type = kFriendRequestRecv;
    return updateTimeTag(type, timeTag);
}
