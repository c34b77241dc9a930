// Users: one UserInfo row per user id.
//
// Rows are written with an explicit column list and read by column name, because a table that
// received timeTag and email by migration holds them at the end, in another order than a fresh
// table. A batch of profiles is stored all or nothing.
#include "DataBaseEngineImpl.h"

namespace {

using KivEngine::UserInfo;
using Query = KivSQLite::KivSqlQuery;

// The column list spells avatarUrl; SQLite column names ignore case, so it writes avatarURL.
const QString kUpdateUserInfo = QStringLiteral(R"(INSERT OR REPLACE INTO UserInfo
    (uid, nickname, sign, birthday, telephone, email, gender, location, avatarUrl, timeTag)
VALUES(:uid, :nickname, :sign, :birthday, :telephone, :email, :gender, :location, :avatarURL, :timeTag))");
const QString kDeleteUserInfo = QStringLiteral("DELETE FROM UserInfo WHERE uid=:uid");
const QString kQueryUserInfo = QStringLiteral("SELECT * FROM UserInfo WHERE uid=:uid");
const QString kQueryAllUserInfo = QStringLiteral("SELECT * FROM UserInfo");
// Changes one column and keeps the rest of the row, where kUpdateUserInfo would replace the whole
// row.
const QString kClearUserAvatarUrl = QStringLiteral("UPDATE UserInfo SET avatarURL=:avatarURL WHERE uid=:uid");

void bindUid(Query& q, quint64 uid) {
    q.bindValue(QStringLiteral(":uid"), uid);
}

// Fills all ten placeholders of kUpdateUserInfo. SQLite tells parameter names apart by case,
// unlike column names, so ":avatarURL" must be spelled exactly as in VALUES. A new column needs a
// change here, in the statement and in readUserInfo.
void bindUserInfo(Query& q, const UserInfo& user) {
    bindUid(q, user.uid());
    q.bindValue(QStringLiteral(":nickname"), user.nickname());
    q.bindValue(QStringLiteral(":sign"), user.sign());
    q.bindValue(QStringLiteral(":birthday"), user.birthday());
    q.bindValue(QStringLiteral(":telephone"), user.telephone());
    q.bindValue(QStringLiteral(":email"), user.email());
    q.bindValue(QStringLiteral(":gender"), static_cast<int>(user.gender()));
    q.bindValue(QStringLiteral(":location"), user.location());
    q.bindValue(QStringLiteral(":avatarURL"), user.avatarURL());
    q.bindValue(QStringLiteral(":timeTag"), user.timeTag());
}

UserInfo readUserInfo(const Query& q) {
    UserInfo user;
    // SQLite integers are signed 64-bit; the cast turns a negative stored value back into the
    // upper half of the unsigned range, so -1 reads as 18446744073709551615.
    user.setUID(static_cast<quint64>(q.value(QStringLiteral("uid")).toLongLong()));
    user.setNickname(q.value(QStringLiteral("nickname")).toString());
    user.setSign(q.value(QStringLiteral("sign")).toString());
    user.setBirthday(q.value(QStringLiteral("birthday")).toString());
    user.setTelephone(q.value(QStringLiteral("telephone")).toString());
    user.setEmail(q.value(QStringLiteral("email")).toString());
    // Narrowed to 8 bits: only 0 to 255 survive the cast, and a stored 256 would read as 0.
    user.setGender(static_cast<quint8>(q.value(QStringLiteral("gender")).toInt()));
    user.setLocation(q.value(QStringLiteral("location")).toString());
    user.setAvatarURL(q.value(QStringLiteral("avatarURL")).toString());
    user.setTimeTag(q.value(QStringLiteral("timeTag")).toULongLong());
    return user;
}

}  // namespace

// Each profile replaces the whole row of its uid, so the caller must pass complete profiles: a
// field left empty overwrites what was stored. An empty list succeeds without starting an
// operation.
bool DataBaseEngineImpl::updateUserInfo(const std::vector<std::shared_ptr<UserInfo>>& users) {
    if (users.empty()) return true;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.batch(
        users, StoreOperation::BatchEnd::AllOrNothing, [&](const std::shared_ptr<UserInfo>& user) {
            // Must come before the lambda below dereferences the pointer. Returning false fails
            // this item, and with AllOrNothing one empty pointer keeps the whole batch from being
            // stored.
            if (refuseEmpty(user, KIV_CALL_SITE, "updateUserInfo: empty profile pointer, batch not stored"))
                return false;
            return op.run(kUpdateUserInfo, [&](Query& q) { bindUserInfo(q, *user); });
        });
}

bool DataBaseEngineImpl::deleteUserInfo(quint64 uid) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kDeleteUserInfo, [&](Query& q) { bindUid(q, uid); });
}

// Rows are collected in a local vector and moved to out only after the read succeeded, so a
// failure midway leaves out empty, not partly filled. The statement has no ORDER BY, so callers
// must not rely on the order of the users.
bool DataBaseEngineImpl::queryUserInfo(std::vector<std::shared_ptr<UserInfo>>& out) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    std::vector<std::shared_ptr<UserInfo>> users;
    if (!op.read(
            kQueryAllUserInfo, [](Query&) {},
            [&](Query& q) { users.push_back(std::make_shared<UserInfo>(readUserInfo(q))); }))
        return false;
    out = std::move(users);
    return true;
}

// Unlike the list overload, this one leaves out untouched unless a row was found, so a caller that
// reuses the pointer must check the result. A failed read and an unknown uid both return false.
bool DataBaseEngineImpl::queryUserInfo(quint64 uid, std::shared_ptr<UserInfo>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    std::shared_ptr<UserInfo> found;
    if (!op.readFirst(
            kQueryUserInfo, [&](Query& q) { bindUid(q, uid); },
            [&](Query& q) { found = std::make_shared<UserInfo>(readUserInfo(q)); }))
        return false;
    if (!found) return false;
    out = std::move(found);
    return true;
}

// Blanks the address but keeps the row. For a uid that has no row, the UPDATE matches nothing,
// which SQLite does not treat as an error, and no row is created.
bool DataBaseEngineImpl::clearUserAvatarUrl(quint64 uid) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kClearUserAvatarUrl, [&](Query& q) {
        bindUid(q, uid);
        q.bindValue(QStringLiteral(":avatarURL"), QStringLiteral(""));  // empty text, not NULL
    });
}
