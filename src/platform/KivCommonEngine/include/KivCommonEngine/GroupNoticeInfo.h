// GroupNoticeInfo: one group notice (an invitation, a request to join, a change of role...).
//
// The status pair is stored as one text made by serializeGroupNoticeStatus; any text at all reads
// back through deserializeGroupNoticeStatus without crashing (unreadable text gives {0, {}}).
#pragma once

#include <QPair>
#include <QString>
#include <QStringList>

#include "KivCommonEngine/ClusterID.h"
#include "KivCommonEngine/KivCommonEngineExport.h"

namespace KivEngine {

class KIVCOMMONENGINE_EXPORT GroupNoticeInfo {
public:
    using Status = QPair<int, QStringList>;

    ClusterID groupId() const { return m_groupId; }
    void setGroupId(const ClusterID& v) { m_groupId = v; }
    QString groupName() const { return m_groupName; }
    void setGroupName(const QString& v) { m_groupName = v; }
    quint64 date() const { return m_date; }
    void setDate(quint64 v) { m_date = v; }
    Status status() const { return m_status; }
    void setStatus(const Status& v) { m_status = v; }
    // The row id of the notice; -1 until the store sets it.
    int sequenceId() const { return m_sequenceId; }
    void setSequenceId(int v) { m_sequenceId = v; }

    static QString serializeGroupNoticeStatus(const Status& status);
    static Status deserializeGroupNoticeStatus(const QString& text);

    bool operator==(const GroupNoticeInfo& o) const {
        return m_groupId == o.m_groupId && m_groupName == o.m_groupName && m_date == o.m_date &&
               m_status == o.m_status && m_sequenceId == o.m_sequenceId;
    }
    bool operator!=(const GroupNoticeInfo& o) const { return !(*this == o); }

private:
    ClusterID m_groupId;
    QString m_groupName;
    quint64 m_date = 0;
    Status m_status{0, {}};
    int m_sequenceId = -1;
};

}  // namespace KivEngine
