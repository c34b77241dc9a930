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

}  // namespace KivEngine
