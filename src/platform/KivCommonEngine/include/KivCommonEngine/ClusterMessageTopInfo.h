// ClusterMessageTopInfo: the pinned message(s) of a conversation and the pins the user closed.
#pragma once

#include <QVector>

#include "KivCommonEngine/ClusterID.h"

namespace KivEngine {

// Gathers a conversation's pins and the ids of the pins the user closed in two separate lists.
// Each insert appends to its own list and leaves the other alone, so a closed id can still be
// among the pins, and a caller that wants only the open ones has to filter one list by the other.
class ClusterMessageTopInfo {
public:
    struct MessageTopInfo {
        quint64 msgID = 0;
        quint64 timeTag = 0;
        quint64 userId = 0;  // who pinned it
        bool operator==(const MessageTopInfo& o) const {
            return msgID == o.msgID && timeTag == o.timeTag && userId == o.userId;
        }
    };

    ClusterMessageTopInfo() = default;
    explicit ClusterMessageTopInfo(const ClusterID& clusterId) : m_clusterId(clusterId) {}

    ClusterID getClusterId() const { return m_clusterId; }
    void setClusterId(const ClusterID& v) { m_clusterId = v; }
    QVector<MessageTopInfo> getTopMsgInfoVec() const { return m_topMsgInfo; }
    // Duplicates are not looked for: inserting msgID 7 twice gives two entries, kept in call
    // order, which operator== also compares.
    void insertTopMsgInfo(quint64 msgID, quint64 timeTag, quint64 userId) {
        m_topMsgInfo.append(MessageTopInfo{msgID, timeTag, userId});
    }
    QVector<quint64> getCannelMsgInfoVec() const { return m_cancelMsgIds; }
    void insertCannelTopMsgInfo(quint64 msgID) { m_cancelMsgIds.append(msgID); }

    bool operator==(const ClusterMessageTopInfo& o) const {
        return m_clusterId == o.m_clusterId && m_topMsgInfo == o.m_topMsgInfo &&
               m_cancelMsgIds == o.m_cancelMsgIds;
    }
    bool operator!=(const ClusterMessageTopInfo& o) const { return !(*this == o); }

private:
    ClusterID m_clusterId;
    QVector<MessageTopInfo> m_topMsgInfo;
    QVector<quint64> m_cancelMsgIds;
};

}  // namespace KivEngine
