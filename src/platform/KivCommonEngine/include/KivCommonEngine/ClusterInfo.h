// ClusterInfo and ClusterMemberInfo: a group's profile and one member of it.
//
// The group's own settings for the user (the "user config": notification choice, pin, remark and
// free key/value pairs) travel as the opaque bytes of serializeUserConfig; deserializeUserConfig
// reads any bytes at all without crashing and leaves an empty configuration for what it cannot read.
#pragma once

#include <QDataStream>
#include <QMap>
#include <QString>
#include <memory>
#include <vector>

#include "KivCommonEngine/ClusterID.h"
#include "KivCommonEngine/KivCommonEngineExport.h"
#include "KivCommonEngine/StoreFormat.h"

namespace KivEngine {

enum MemberStatus : quint8 { MemberStatus_Normal = 0, MemberStatus_Left = 1, MemberStatus_Removed = 2 };
enum Identity : quint8 { Identity_Member = 0, Identity_Admin = 1, Identity_Owner = 2 };
enum LessonIdentity : quint8 {
    LessonIdentity_None = 0,
    LessonIdentity_Student = 1,
    LessonIdentity_Teacher = 2,
    LessonIdentity_Assistant = 3
};
enum ClusterStatus : quint8 {
    ClusterStatus_Normal = 0,
    ClusterStatus_Dismissed = 1,
    ClusterStatus_Frozen = 2
};
enum AuthType : quint8 { AuthType_Free = 0, AuthType_Verify = 1, AuthType_Forbid = 2 };

class ClusterMemberInfo {
public:
    quint64 id() const { return m_id; }
    void setId(quint64 v) { m_id = v; }
    quint64 timeTag() const { return m_timeTag; }
    void setTimeTag(quint64 v) { m_timeTag = v; }
    MemberStatus memberStatus() const { return m_memberStatus; }
    void setMemberStatus(MemberStatus v) { m_memberStatus = v; }
    Identity identity() const { return m_identity; }
    void setIdentity(Identity v) { m_identity = v; }
    LessonIdentity lessonIdentity() const { return m_lessonIdentity; }
    void setLessonIdentity(LessonIdentity v) { m_lessonIdentity = v; }
    QString nickname() const { return m_nickname; }
    void setNickname(const QString& v) { m_nickname = v; }
    QString telephone() const { return m_telephone; }
    void setTelephone(const QString& v) { m_telephone = v; }
    QString email() const { return m_email; }
    void setEmail(const QString& v) { m_email = v; }
    QString comment() const { return m_comment; }
    void setComment(const QString& v) { m_comment = v; }
    unsigned int memberSettings() const { return m_memberSettings; }
    // Spelt as the host's code calls it; kept on purpose, do not correct it.
    void setMemberSttings(unsigned int v) { m_memberSettings = v; }
    unsigned int allowSpeakTime() const { return m_allowSpeakTime; }
    void setAllowSpeakTime(unsigned int v) { m_allowSpeakTime = v; }
    quint8 gender() const { return m_gender; }
    void setGender(quint8 v) { m_gender = v; }

    bool operator==(const ClusterMemberInfo& o) const {
        return m_id == o.m_id && m_timeTag == o.m_timeTag && m_memberStatus == o.m_memberStatus &&
               m_identity == o.m_identity && m_lessonIdentity == o.m_lessonIdentity &&
               m_nickname == o.m_nickname && m_telephone == o.m_telephone && m_email == o.m_email &&
               m_comment == o.m_comment && m_memberSettings == o.m_memberSettings &&
               m_allowSpeakTime == o.m_allowSpeakTime && m_gender == o.m_gender;
    }
    bool operator!=(const ClusterMemberInfo& o) const { return !(*this == o); }

private:
    quint64 m_id = 0;
    quint64 m_timeTag = 0;
    MemberStatus m_memberStatus = MemberStatus_Normal;
    Identity m_identity = Identity_Member;
    LessonIdentity m_lessonIdentity = LessonIdentity_None;
    QString m_nickname;
    QString m_telephone;
    QString m_email;
    QString m_comment;
    unsigned int m_memberSettings = 0;
    unsigned int m_allowSpeakTime = 0;
    quint8 m_gender = 0;
};

class KIVCOMMONENGINE_EXPORT ClusterInfo {
public:
    // The user's own settings for the group.
    struct UserConfig {
        quint32 notifySetting = 0;      // 0: notify, 1: silent, 2: block
        bool isTop = false;             // pinned at the top of the conversation list
        QString remark;                 // the user's own name for the group
        QMap<QString, QString> values;  // further settings, by name

        bool operator==(const UserConfig& o) const {
            return notifySetting == o.notifySetting && isTop == o.isTop && remark == o.remark &&
                   values == o.values;
        }
        bool operator!=(const UserConfig& o) const { return !(*this == o); }
    };

    ClusterID id() const { return m_id; }
    void setId(const ClusterID& v) { m_id = v; }
    quint64 schoolId() const { return m_schoolId; }
    void setSchoolId(quint64 v) { m_schoolId = v; }
    quint64 ownerUID() const { return m_ownerUID; }
    void setOwnerUID(quint64 v) { m_ownerUID = v; }
    quint64 clusterAttribute() const { return m_clusterAttribute; }
    void setClusterAttribute(quint64 v) { m_clusterAttribute = v; }
    ClusterStatus status() const { return m_status; }
    void setStatus(ClusterStatus v) { m_status = v; }
    AuthType authType() const { return m_authType; }
    void setAuthType(AuthType v) { m_authType = v; }
    QString name() const { return m_name; }
    void setName(const QString& v) { m_name = v; }
    QString notice() const { return m_notice; }
    void setNotice(const QString& v) { m_notice = v; }
    QString brief() const { return m_brief; }
    void setBrief(const QString& v) { m_brief = v; }
    QString avatarURL() const { return m_avatarURL; }
    void setAvatarURL(const QString& v) { m_avatarURL = v; }
    quint8 memberCardPermission() const { return m_memberCardPermission; }
    void setMemberCardPermission(quint8 v) { m_memberCardPermission = v; }
    unsigned int globalMemberSettings() const { return m_globalMemberSettings; }
    void setGlobalMemberSettings(unsigned int v) { m_globalMemberSettings = v; }
    std::vector<std::shared_ptr<ClusterMemberInfo>> members() const { return m_members; }
    void setMembers(const std::vector<std::shared_ptr<ClusterMemberInfo>>& v) { m_members = v; }

    // Called once per member row read; the group keeps the newest (largest) member time tag, which
    // the host sends back when it asks the server for member changes.
    void setMemberInfoTimeTag(quint64 v) {
        if (v > m_memberInfoTimeTag) m_memberInfoTimeTag = v;
    }
    quint64 memberInfoTimeTag() const { return m_memberInfoTimeTag; }

    UserConfig userConfig() const { return m_userConfig; }
    void setUserConfig(const UserConfig& v) { m_userConfig = v; }
    void serializeUserConfig(QDataStream& out) const;
    // Replaces the configuration with what the stream holds; a stream it cannot read gives the
    // default configuration.
    void deserializeUserConfig(QDataStream& in);

    // Members are compared by value, in order.
    bool operator==(const ClusterInfo& o) const;
    bool operator!=(const ClusterInfo& o) const { return !(*this == o); }

private:
    ClusterID m_id;
    quint64 m_schoolId = 0;
    quint64 m_ownerUID = 0;
    quint64 m_clusterAttribute = 0;
    quint64 m_memberInfoTimeTag = 0;
    ClusterStatus m_status = ClusterStatus_Normal;
    AuthType m_authType = AuthType_Free;
    QString m_name;
    QString m_notice;
    QString m_brief;
    QString m_avatarURL;
    quint8 m_memberCardPermission = 0;
    unsigned int m_globalMemberSettings = 0;
    std::vector<std::shared_ptr<ClusterMemberInfo>> m_members;
    UserConfig m_userConfig;
};

}  // namespace KivEngine
