// AssistantEvaluateInfo: the user's evaluation of one assistant reply.
#pragma once

#include <QString>

#include "KivCommonEngine/ClusterID.h"

namespace KivEngine {

// Holds one evaluation as plain values without checking them; each setter changes its own field
// alone, so setting a conclusion or a useful value leaves hasEvaluated() as it was.
class AssistantEvaluateInfo {
public:
    ClusterID getClusterId() const { return m_clusterId; }
    void setClusterId(const ClusterID& v) { m_clusterId = v; }
    quint64 getMsgId() const { return m_msgId; }
    void setMsgId(quint64 v) { m_msgId = v; }
    QString getConclusion() const { return m_conclusion; }
    void setConclusion(const QString& v) { m_conclusion = v; }
    int getUseful() const { return m_useful; }
    void setUseful(int v) { m_useful = v; }
    bool hasEvaluated() const { return m_haveEvaluated; }
    void setHaveEvaluated(bool v) { m_haveEvaluated = v; }

    // A field added to the class must be compared here too, since operator!= only negates this
    // result.
    bool operator==(const AssistantEvaluateInfo& o) const {
        return m_clusterId == o.m_clusterId && m_msgId == o.m_msgId && m_conclusion == o.m_conclusion &&
               m_useful == o.m_useful && m_haveEvaluated == o.m_haveEvaluated;
    }
    bool operator!=(const AssistantEvaluateInfo& o) const { return !(*this == o); }

private:
    ClusterID m_clusterId;
    quint64 m_msgId = 0;
    QString m_conclusion;
    int m_useful = 0;
    // Kept apart from m_useful because 0 is also that field's default: setUseful(0) alone leaves
    // an object equal to a fresh one.
    bool m_haveEvaluated = false;
};

}  // namespace KivEngine
