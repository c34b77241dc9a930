// Groups: profiles in ClusterInfo, members in ClusterMember.
//
// A group's members live only in ClusterMember (the members column of ClusterInfo stays NULL).
// Member rows are upserted one by one and never deleted here, so a group reads back with every
// member ever written for its ClusterID, each with its latest values; deleting a profile keeps its
// members. updateClusterMembers and queryClusterMembers run on the connection, lock and
// transaction of the operation that calls them. The group batch commits what succeeded.
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

#include "DataBaseEngineImpl.h"

namespace {

using KivEngine::AuthType;
using KivEngine::ClusterID;
using KivEngine::ClusterInfo;
using KivEngine::ClusterMemberInfo;
using KivEngine::ClusterStatus;
using KivEngine::Identity;
using KivEngine::LessonIdentity;
using KivEngine::MemberStatus;
using Query = KivSQLite::KivSqlQuery;
using Members = std::vector<std::shared_ptr<ClusterMemberInfo>>;

// timeTag is not in the column list and :members is never bound, so both are NULL after a write.
const QString kUpdateClusterInfo = QStringLiteral(
    "INSERT OR REPLACE INTO ClusterInfo (clusterID, clusterType, sid, status, ownerUID, name, reserveField, "
    "authType, memberCardPermission, globalMemberSettings, notice, brief, avatarURL, information, members) "
    "VALUES(:clusterID, :clusterType, :sid, :status, :ownerUID, :name, :reserveField, :authType, "
    ":memberCardPermission, :globalMemberSettings, :notice, :brief, :avatarURL, :information, :members)");
const QString kDeleteClusterInfo =
    QStringLiteral("DELETE FROM ClusterInfo WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kQueryClusterInfo =
    QStringLiteral("SELECT * FROM ClusterInfo WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kQueryAllClusterInfo = QStringLiteral("SELECT * FROM ClusterInfo");
const QString kClearClusterAvatarUrl = QStringLiteral(
    "UPDATE ClusterInfo SET avatarURL=:avatarURL WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kUpdateClusterMember = QStringLiteral(R"(INSERT OR REPLACE INTO ClusterMember
VALUES(:clusterID, :clusterType, :id, :timeTag, :status,:nickname, :identity, :lessonIdentity, :memberSettings,
       :gender, :telephone, :email, :comment, :allowSpeakTime))");
const QString kQueryClusterMembers =
    QStringLiteral("SELECT * FROM ClusterMember WHERE clusterID=:clusterID AND clusterType=:clusterType");

ClusterID readGroupId(const Query& q) {
    return KivEngine::readClusterID(q);
}

void bindClusterInfo(Query& q, const ClusterInfo& info) {
    KivEngine::bindClusterID(q, info.id());
    q.bindValue(QStringLiteral(":sid"), info.schoolId());
    q.bindValue(QStringLiteral(":status"), static_cast<int>(info.status()));
    q.bindValue(QStringLiteral(":ownerUID"), info.ownerUID());
    q.bindValue(QStringLiteral(":name"), info.name());
    q.bindValue(QStringLiteral(":reserveField"), info.clusterAttribute());
    q.bindValue(QStringLiteral(":authType"), static_cast<int>(info.authType()));
    q.bindValue(QStringLiteral(":memberCardPermission"), static_cast<int>(info.memberCardPermission()));
    q.bindValue(QStringLiteral(":globalMemberSettings"), info.globalMemberSettings());
    q.bindValue(QStringLiteral(":notice"), info.notice());
    q.bindValue(QStringLiteral(":brief"), info.brief());
    q.bindValue(QStringLiteral(":avatarURL"), info.avatarURL());
    QByteArray config;
    {
        QDataStream out(&config, QIODevice::WriteOnly);
        out.setVersion(KivEngine::kStoreStreamVersion);
        info.serializeUserConfig(out);
    }
    q.bindValue(QStringLiteral(":information"), config);
}

// The members are not read here: they come from ClusterMember.
ClusterInfo readClusterInfo(const Query& q) {
    ClusterInfo info;
    info.setId(readGroupId(q));
    info.setSchoolId(q.value(QStringLiteral("sid")).toULongLong());
    info.setStatus(static_cast<ClusterStatus>(q.value(QStringLiteral("status")).toUInt()));
    info.setOwnerUID(q.value(QStringLiteral("ownerUID")).toULongLong());
    info.setName(q.value(QStringLiteral("name")).toString());
    // All 64 bits: a 32-bit read would cut the attribute that was written.
    info.setClusterAttribute(q.value(QStringLiteral("reserveField")).toULongLong());
    info.setAuthType(static_cast<AuthType>(q.value(QStringLiteral("authType")).toUInt()));
    info.setMemberCardPermission(
        static_cast<quint8>(q.value(QStringLiteral("memberCardPermission")).toUInt()));
    info.setGlobalMemberSettings(q.value(QStringLiteral("globalMemberSettings")).toUInt());
    info.setNotice(q.value(QStringLiteral("notice")).toString());
    info.setBrief(q.value(QStringLiteral("brief")).toString());
    info.setAvatarURL(q.value(QStringLiteral("avatarURL")).toString());
    // The record reads any bytes at all (NULL, empty, cut or foreign) into a default configuration.
    const QByteArray config = q.value(QStringLiteral("information")).toByteArray();
    QDataStream in(config);
    in.setVersion(KivEngine::kStoreStreamVersion);
    info.deserializeUserConfig(in);
    return info;
}

void bindClusterMember(Query& q, const ClusterID& group, const ClusterMemberInfo& member) {
    KivEngine::bindClusterID(q, group);
    q.bindValue(QStringLiteral(":id"), member.id());
    q.bindValue(QStringLiteral(":timeTag"), member.timeTag());
    q.bindValue(QStringLiteral(":status"), static_cast<int>(member.memberStatus()));
    q.bindValue(QStringLiteral(":nickname"), member.nickname());
    q.bindValue(QStringLiteral(":identity"), static_cast<int>(member.identity()));
    q.bindValue(QStringLiteral(":lessonIdentity"), static_cast<int>(member.lessonIdentity()));
    q.bindValue(QStringLiteral(":memberSettings"), member.memberSettings());
    q.bindValue(QStringLiteral(":gender"), static_cast<int>(member.gender()));
    q.bindValue(QStringLiteral(":telephone"), member.telephone());
    q.bindValue(QStringLiteral(":email"), member.email());
    q.bindValue(QStringLiteral(":comment"), member.comment());
    q.bindValue(QStringLiteral(":allowSpeakTime"), member.allowSpeakTime());
}

ClusterMemberInfo readClusterMember(const Query& q) {
    ClusterMemberInfo member;
    member.setId(q.value(QStringLiteral("id")).toULongLong());
    member.setTimeTag(q.value(QStringLiteral("timeTag")).toULongLong());
    member.setMemberStatus(static_cast<MemberStatus>(q.value(QStringLiteral("status")).toUInt()));
    member.setNickname(q.value(QStringLiteral("nickname")).toString());
    member.setIdentity(static_cast<Identity>(q.value(QStringLiteral("identity")).toUInt()));
    member.setLessonIdentity(static_cast<LessonIdentity>(q.value(QStringLiteral("lessonIdentity")).toUInt()));
    member.setMemberSttings(q.value(QStringLiteral("memberSettings")).toUInt());
    member.setGender(static_cast<quint8>(q.value(QStringLiteral("gender")).toUInt()));
    member.setTelephone(q.value(QStringLiteral("telephone")).toString());
    member.setEmail(q.value(QStringLiteral("email")).toString());
    member.setComment(q.value(QStringLiteral("comment")).toString());
    member.setAllowSpeakTime(q.value(QStringLiteral("allowSpeakTime")).toUInt());
    return member;
}

}  // namespace

// A group whose profile or any member row failed makes the result false; the rows that succeeded
// are committed all the same, so the host can write the failed groups again.
bool DataBaseEngineImpl::updateClusterInfo(std::vector<std::shared_ptr<ClusterInfo>> groups) {
    if (groups.empty()) return true;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.batch(
        groups, StoreOperation::BatchEnd::CommitSucceeded, [&](const std::shared_ptr<ClusterInfo>& info) {
            if (refuseEmpty(info, KIV_CALL_SITE, "updateClusterInfo: empty group pointer skipped"))
                return false;
            const bool membersStored = updateClusterMembers(op.connection(), info->id(), info->members());
            // A member row that ended the transaction ends the batch before the profile is written.
            const bool profileStored = op.transactionOpen() && op.run(kUpdateClusterInfo, [&](Query& q) {
                bindClusterInfo(q, *info);
            });
            return profileStored && membersStored;
        });
}

bool DataBaseEngineImpl::updateClusterMembers(Connection connection, const ClusterID& group,
                                              const Members& members) {
    StoreOperation op(std::move(connection), KIV_CALL_SITE);
    bool result = true;
    for (const std::shared_ptr<ClusterMemberInfo>& member : members) {
        if (!op.transactionOpen()) return false;
        if (refuseEmpty(member, KIV_CALL_SITE, "updateClusterMembers: empty member pointer skipped")) {
            result = false;
            continue;
        }
        if (!op.run(kUpdateClusterMember, [&](Query& q) { bindClusterMember(q, group, *member); }))
            result = false;
    }
    return result;
}

bool DataBaseEngineImpl::deleteClusterInfo(const ClusterID& group) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kDeleteClusterInfo, [&](Query& q) { KivEngine::bindClusterID(q, group); });
}

// A group whose members cannot be read is not handed out with an empty member list: the listing
// then returns false with the vector empty.
bool DataBaseEngineImpl::queryClusterInfo(std::vector<std::shared_ptr<ClusterInfo>>& out) {
    out.clear();
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    std::vector<std::shared_ptr<ClusterInfo>> groups;
    bool membersRead = true;
    // The member query runs on the same connection while this statement is still stepping.
    const bool ok = op.read(
        kQueryAllClusterInfo, [](Query&) {},
        [&](Query& q) {
            auto info = std::make_shared<ClusterInfo>(readClusterInfo(q));
            Members members;
            if (!queryClusterMembers(op.connection(), info->id(), info.get(), members)) membersRead = false;
            info->setMembers(members);
            groups.push_back(std::move(info));
        });
    if (!ok || !membersRead) return false;
    out = std::move(groups);
    return true;
}

// True when the group is not stored (out unchanged); false when the profile or its members cannot
// be read (out unchanged too).
bool DataBaseEngineImpl::queryClusterInfo(const ClusterID& group, std::shared_ptr<ClusterInfo>& out) {
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    std::shared_ptr<ClusterInfo> found;
    bool membersRead = true;
    const bool ok = op.readFirst(
        kQueryClusterInfo, [&](Query& q) { KivEngine::bindClusterID(q, group); },
        [&](Query& q) {
            found = std::make_shared<ClusterInfo>(readClusterInfo(q));
            Members members;
            membersRead = queryClusterMembers(op.connection(), group, found.get(), members);
            found->setMembers(members);
        });
    if (!ok || !membersRead) return false;
    if (found) out = std::move(found);
    return true;
}

bool DataBaseEngineImpl::queryClusterMembers(Connection connection, const ClusterID& group, ClusterInfo* info,
                                             Members& members) {
    members.clear();
    StoreOperation op(std::move(connection), KIV_CALL_SITE);
    const bool ok = op.read(
        kQueryClusterMembers, [&](Query& q) { KivEngine::bindClusterID(q, group); },
        [&](Query& q) {
            auto member = std::make_shared<ClusterMemberInfo>(readClusterMember(q));
            // Once per member row: the group keeps what it needs of the members' time tags.
            if (info) info->setMemberInfoTimeTag(member->timeTag());
            members.push_back(std::move(member));
        });
    if (!ok) members.clear();
    return ok;
}

bool DataBaseEngineImpl::clearClusterAvatarUrl(const ClusterID& group) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kClearClusterAvatarUrl, [&](Query& q) {
        KivEngine::bindClusterID(q, group);
        q.bindValue(QStringLiteral(":avatarURL"), QStringLiteral(""));  // empty text, not NULL
    });
}
