// ClusterID: the identity of a conversation (a one-to-one chat, a group, a class...): a 64-bit id
// and a ClusterType. Plain value type; tables store it as the INTEGER columns clusterID and
// clusterType.
#pragma once

#include <QtGlobal>
#include <functional>

namespace KivEngine {

// Stored as an integer; values outside the named ones are carried unchanged.
enum ClusterType : int {
    ClusterType_Unknown = 0,
    ClusterType_Single = 1,  // one-to-one chat
    ClusterType_Group = 2,   // group chat
    ClusterType_Class = 3,   // classroom
    ClusterType_System = 4,  // system and assistant conversations
};

class ClusterID {
public:
    ClusterID() = default;
    ClusterID(quint64 id, ClusterType type) : m_id(id), m_type(type) {}

    quint64 id() const { return m_id; }
    ClusterType type() const { return m_type; }

    bool operator==(const ClusterID& o) const { return m_id == o.m_id && m_type == o.m_type; }
    bool operator!=(const ClusterID& o) const { return !(*this == o); }
    bool operator<(const ClusterID& o) const {
        return m_id != o.m_id ? m_id < o.m_id : static_cast<int>(m_type) < static_cast<int>(o.m_type);
    }

private:
    quint64 m_id = 0;
    ClusterType m_type = ClusterType_Unknown;
};

}  // namespace KivEngine

namespace std {
template <>
struct hash<KivEngine::ClusterID> {
    size_t operator()(const KivEngine::ClusterID& c) const noexcept {
        return hash<quint64>()(c.id()) ^ (hash<int>()(static_cast<int>(c.type())) << 1);
    }
};
}  // namespace std
