// Session: one entry of the conversation list, with a copy of the conversation's last message.
#pragma once

#include <QString>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"

namespace KivEngine {

// Keeps the list entry's own state, such as the unread count and visibility, beside copied fields
// of the last message. The copy has no link to a ChatMsg: when the last message changes, the
// caller has to set each message field again, or the entry mixes old and new values. Setters only
// assign, so no field is worked out from another.
class Session {
public:
    ClusterID clusterID() const { return m_clusterID; }
    void setClusterID(const ClusterID& v) { m_clusterID = v; }
    quint64 talkerUID() const { return m_talkerUID; }
    void setTalkerUID(quint64 v) { m_talkerUID = v; }
    quint64 msgLocalID() const { return m_msgLocalID; }
    void setMsgLocalID(quint64 v) { m_msgLocalID = v; }
    quint64 msgID() const { return m_msgID; }
    void setMsgID(quint64 v) { m_msgID = v; }
    quint64 topMsgID() const { return m_topMsgID; }
    void setTopMsgID(quint64 v) { m_topMsgID = v; }
    quint64 svrIndex() const { return m_svrIndex; }
    void setSvrIndex(quint64 v) { m_svrIndex = v; }
    quint64 lastMsgID() const { return m_lastMsgID; }
    // Held apart from msgID: setting either one leaves the other as it was.
    void setLastMsgID(quint64 v) { m_lastMsgID = v; }
    QString strTalker() const { return m_strTalker; }
    void setStrTalker(const QString& v) { m_strTalker = v; }
    QString msgContent() const { return m_msgContent; }
    void setMsgContent(const QString& v) { m_msgContent = v; }
    QString msgExtra() const { return m_msgExtra; }
    void setMsgExtra(const QString& v) { m_msgExtra = v; }
    ChatMsgType msgType() const { return m_msgType; }
    void setMsgType(ChatMsgType v) { m_msgType = v; }
    ChatMsg::SentStatus msgSentStatus() const { return m_msgSentStatus; }
    void setMsgSentStatus(ChatMsg::SentStatus v) { m_msgSentStatus = v; }
    unsigned int msgTime() const { return m_msgTime; }
    void setMsgTime(unsigned int v) { m_msgTime = v; }
    unsigned int unreadCount() const { return m_unreadCount; }
    // Replaces the count rather than adding to it. The type is unsigned, so a caller that works
    // out 0 - 1 would store a huge count instead of -1.
    void setUnreadCount(unsigned int v) { m_unreadCount = v; }
    bool msgIsUndone() const { return m_msgIsUndone; }
    void setMsgIsUndone(bool v) { m_msgIsUndone = v; }
    bool isMentionMe() const { return m_isMentionMe; }
    void setIsMentionMe(bool v) { m_isMentionMe = v; }
    bool isVisible() const { return m_isVisible; }
    void setIsVisible(bool v) { m_isVisible = v; }

    // Compares all 17 fields, the list state included, so two entries with the same last message
    // but unread counts of 2 and 3 are unequal. A field added to the class has to be added here as
    // well, or changes to it go unnoticed by comparisons.
    bool operator==(const Session& o) const {
        return m_clusterID == o.m_clusterID && m_talkerUID == o.m_talkerUID &&
               m_msgLocalID == o.m_msgLocalID && m_msgID == o.m_msgID && m_topMsgID == o.m_topMsgID &&
               m_svrIndex == o.m_svrIndex && m_lastMsgID == o.m_lastMsgID && m_strTalker == o.m_strTalker &&
               m_msgContent == o.m_msgContent && m_msgExtra == o.m_msgExtra && m_msgType == o.m_msgType &&
               m_msgSentStatus == o.m_msgSentStatus && m_msgTime == o.m_msgTime &&
               m_unreadCount == o.m_unreadCount && m_msgIsUndone == o.m_msgIsUndone &&
               m_isMentionMe == o.m_isMentionMe && m_isVisible == o.m_isVisible;
    }
    bool operator!=(const Session& o) const { return !(*this == o); }

private:
    ClusterID m_clusterID;
    quint64 m_talkerUID = 0;
    quint64 m_msgLocalID = 0;
    quint64 m_msgID = 0;
    quint64 m_topMsgID = 0;
    quint64 m_svrIndex = 0;
    quint64 m_lastMsgID = 0;
    QString m_strTalker;
    QString m_msgContent;
    QString m_msgExtra;
    ChatMsgType m_msgType = ChatMsgType_Text;
    // An entry whose status was never set reports Loading, so code that fills in a finished
    // message has to set the status too.
    ChatMsg::SentStatus m_msgSentStatus = ChatMsg::Loading;
    unsigned int m_msgTime = 0;
    unsigned int m_unreadCount = 0;
    bool m_msgIsUndone = false;
    bool m_isMentionMe = false;
    // Starts true, unlike the other flags, so a new entry counts as visible until
    // setIsVisible(false).
    bool m_isVisible = true;
};

}  // namespace KivEngine
