// UserInfo: one user's profile.
#pragma once

#include <QString>

namespace KivEngine {

// Carries a profile as plain values that start empty or zero; setters store what they are given
// without checking or normalising it, so text such as the birthday or email comes back exactly as
// it was set.
class UserInfo {
public:
    quint64 uid() const { return m_uid; }
    void setUID(quint64 v) { m_uid = v; }
    quint64 timeTag() const { return m_timeTag; }
    // Overwrites whatever is there, even with a smaller tag, unlike
    // ClusterInfo::setMemberInfoTimeTag, which keeps the largest; a caller that wants the newest
    // has to compare first.
    void setTimeTag(quint64 v) { m_timeTag = v; }
    QString nickname() const { return m_nickname; }
    void setNickname(const QString& v) { m_nickname = v; }
    QString sign() const { return m_sign; }
    void setSign(const QString& v) { m_sign = v; }
    QString birthday() const { return m_birthday; }
    void setBirthday(const QString& v) { m_birthday = v; }
    QString email() const { return m_email; }
    void setEmail(const QString& v) { m_email = v; }
    QString telephone() const { return m_telephone; }
    void setTelephone(const QString& v) { m_telephone = v; }
    QString avatarURL() const { return m_avatarURL; }
    void setAvatarURL(const QString& v) { m_avatarURL = v; }
    QString location() const { return m_location; }
    void setLocation(const QString& v) { m_location = v; }
    quint8 gender() const { return m_gender; }
    void setGender(quint8 v) { m_gender = v; }

    // The time tag is part of equality, so profiles with identical details but tags 5 and 6 are
    // unequal.
    bool operator==(const UserInfo& o) const {
        return m_uid == o.m_uid && m_timeTag == o.m_timeTag && m_nickname == o.m_nickname &&
               m_sign == o.m_sign && m_birthday == o.m_birthday && m_email == o.m_email &&
               m_telephone == o.m_telephone && m_avatarURL == o.m_avatarURL && m_location == o.m_location &&
               m_gender == o.m_gender;
    }
    bool operator!=(const UserInfo& o) const { return !(*this == o); }

private:
    quint64 m_uid = 0;
    quint64 m_timeTag = 0;
    QString m_nickname;
    QString m_sign;
    QString m_birthday;
    QString m_email;
    QString m_telephone;
    QString m_avatarURL;
    QString m_location;
    quint8 m_gender = 0;
};

}  // namespace KivEngine
