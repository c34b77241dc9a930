// FriendRequestInfo: one friend request sent or received.
#pragma once

#include <QString>

namespace KivEngine {

// Status travels through FriendRequestInfo as a plain int, so codes without a name here are
// carried unchanged.
enum FriendRequestStatus : int { FriendVerifyPending = 4, FriendVerifyOverdue = 6 };

// Holds the fields of one request as independent values; the setters check nothing and do not
// touch each other's fields.
class FriendRequestInfo {
public:
    quint64 targetId() const { return m_targetId; }
    void setTargetId(quint64 v) { m_targetId = v; }
    quint64 sourceId() const { return m_sourceId; }
    void setSourceId(quint64 v) { m_sourceId = v; }
    quint64 date() const { return m_date; }
    void setDate(quint64 v) { m_date = v; }
    QString message() const { return m_message; }
    void setMessage(const QString& v) { m_message = v; }
    int status() const { return m_status; }
    void setStatus(int v) { m_status = v; }
    bool unread() const { return m_unread; }
    void setUnread(bool v) { m_unread = v; }
    // The row id of the request; -1 until the store sets it.
    int sequenceId() const { return m_sequenceId; }
    void setSequenceId(int v) { m_sequenceId = v; }

    // The row id counts too: a request still at -1 differs from the same request once it carries
    // row id 12.
    bool operator==(const FriendRequestInfo& o) const {
        return m_targetId == o.m_targetId && m_sourceId == o.m_sourceId && m_date == o.m_date &&
               m_message == o.m_message && m_status == o.m_status && m_unread == o.m_unread &&
               m_sequenceId == o.m_sequenceId;
    }
    bool operator!=(const FriendRequestInfo& o) const { return !(*this == o); }

private:
    quint64 m_targetId = 0;
    quint64 m_sourceId = 0;
    quint64 m_date = 0;
    QString m_message;
    // The starting 0 matches neither named status, so a new object is neither pending nor overdue
    // until setStatus is called.
    int m_status = 0;
    bool m_unread = false;
    int m_sequenceId = -1;
};

}  // namespace KivEngine
