#include "KivCommonEngine/ClusterInfo.h"

namespace KivEngine {

namespace {
constexpr quint32 kUserConfigMagic = 0x4B494743;  // "KIGC"
constexpr quint8 kUserConfigVersion = 1;
}  // namespace

// Stream layout: magic, version, notifySetting, isTop, remark, count, then count name/value pairs.
void ClusterInfo::serializeUserConfig(QDataStream& out) const {
    out << kUserConfigMagic << kUserConfigVersion << m_userConfig.notifySetting << m_userConfig.isTop
        << m_userConfig.remark << static_cast<quint32>(m_userConfig.values.size());
    for (auto it = m_userConfig.values.cbegin(); it != m_userConfig.values.cend(); ++it)
        out << it.key() << it.value();
}

void ClusterInfo::deserializeUserConfig(QDataStream& in) {
    m_userConfig = UserConfig{};
    quint32 magic = 0;
    quint8 version = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != kUserConfigMagic || version != kUserConfigVersion) return;

    UserConfig config;
    quint32 count = 0;
    in >> config.notifySetting >> config.isTop >> config.remark >> count;
    // Qt reads strings in bounded chunks, and the pairs are read one at a time until the data
    // ends, so a hostile count or length cannot make a large allocation.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString name, value;
        in >> name >> value;
        if (in.status() == QDataStream::Ok) config.values.insert(name, value);
    }
    if (in.status() == QDataStream::Ok) m_userConfig = config;
}

bool ClusterInfo::operator==(const ClusterInfo& o) const {
    if (m_members.size() != o.m_members.size()) return false;
    for (size_t i = 0; i < m_members.size(); ++i) {
        const auto& a = m_members[i];
        const auto& b = o.m_members[i];
        if (a != b && (!a || !b || !(*a == *b))) return false;
    }
    return m_id == o.m_id && m_schoolId == o.m_schoolId && m_ownerUID == o.m_ownerUID &&
           m_clusterAttribute == o.m_clusterAttribute && m_memberInfoTimeTag == o.m_memberInfoTimeTag &&
           m_status == o.m_status && m_authType == o.m_authType && m_name == o.m_name &&
           m_notice == o.m_notice && m_brief == o.m_brief && m_avatarURL == o.m_avatarURL &&
           m_memberCardPermission == o.m_memberCardPermission &&
           m_globalMemberSettings == o.m_globalMemberSettings && m_userConfig == o.m_userConfig;
}

}  // namespace KivEngine
