// Group notices: one GroupNotice row per notice, paged newest first.
//
// Only the 64-bit group id is stored, so every notice reads back with ClusterType 0. The status
// pair is kept as the record type's own text form; whatever text the column holds reads back
// through deserializeGroupNoticeStatus, which turns unreadable text into an empty status.
#include "DataBaseEngineImpl.h"

namespace {

using Query = KivSQLite::KivSqlQuery;
using KivEngine::GroupNoticeInfo;

// Newest date first, and among equal dates the greatest ID first: with the last notice of a page
// as the cursor (its date and its ID, the ID bound applying to every date), the next page goes on
// below that ID, so notices sharing a date are neither repeated nor skipped. Notices added out of
// date order are another matter: one with a smaller ID and a later date than the cursor is left
// out of every following page (DataBaseEngine.h says so).
const QString kQueryFirstPage = QStringLiteral(
    "SELECT DISTINCT ID,GroupId,GroupName,Date,Status\n"
    "FROM GroupNotice\n"
    "WHERE Date<=:Date\n"
    "ORDER BY Date DESC, ID DESC\n"
    "LIMIT :limit");
const QString kQueryPage = QStringLiteral(
    "SELECT DISTINCT ID,GroupId,GroupName,Date,Status\n"
    "FROM GroupNotice\n"
    "WHERE Date<=:Date AND ID<:ID\n"
    "ORDER BY Date DESC, ID DESC\n"
    "LIMIT :limit");
const QString kInsert =
    QStringLiteral("INSERT INTO GroupNotice VALUES(NULL,:GroupId, :GroupName, :Date, :Status)");

// The cursor id that asks for the first page: no bound on ID.
constexpr int kNoCursorId = -1;

void bindNotice(Query& q, const GroupNoticeInfo& notice) {
    q.bindValue(QStringLiteral(":GroupId"), notice.groupId().id());
    q.bindValue(QStringLiteral(":GroupName"), notice.groupName());
    q.bindValue(QStringLiteral(":Date"), notice.date());
    q.bindValue(QStringLiteral(":Status"), GroupNoticeInfo::serializeGroupNoticeStatus(notice.status()));
}

GroupNoticeInfo readNotice(const Query& q) {
    GroupNoticeInfo notice;
    notice.setSequenceId(q.value(QStringLiteral("ID")).toInt());
    notice.setGroupId(KivEngine::ClusterID(q.value(QStringLiteral("GroupId")).toULongLong(),
                                           KivEngine::ClusterType_Unknown));
    notice.setGroupName(q.value(QStringLiteral("GroupName")).toString());
    notice.setDate(q.value(QStringLiteral("Date")).toULongLong());
    notice.setStatus(
        GroupNoticeInfo::deserializeGroupNoticeStatus(q.value(QStringLiteral("Status")).toString()));
    return notice;
}

}  // namespace

bool DataBaseEngineImpl::queryGroupNotice(QVector<GroupNoticeInfo>& out, int limit, quint64 date,
                                          int sequenceId) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    const bool firstPage = sequenceId == kNoCursorId;
    const bool ok = op.read(
        firstPage ? kQueryFirstPage : kQueryPage,
        [&](auto& q) {
            if (!firstPage) q.bindValue(QStringLiteral(":ID"), sequenceId);
            q.bindValue(QStringLiteral(":Date"), date);
            q.bindValue(QStringLiteral(":limit"), limit);
        },
        [&](auto& q) { out.append(readNotice(q)); });
    if (!ok) out.clear();
    return ok;
}

bool DataBaseEngineImpl::addGroupNotice(GroupNoticeInfo& notice) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    if (!op.run(kInsert, [&](auto& q) { bindNotice(q, notice); })) return false;
    notice.setSequenceId(op.query().lastInsertIntId());
    return true;
}
