// ChatMsg: one chat message as the host and the message store exchange it.
//
// Plain value type. The mentions (ids of the users a message mentions) travel in the ChatMsg and
// BizChatMsg tables as the opaque bytes that serializeMentions writes; deserializeMentions reads any
// bytes at all without crashing, giving an empty or partial list for what it cannot read.
#pragma once

#include <QDataStream>
#include <QString>
#include <QVector>

#include "KivCommonEngine/ClusterID.h"
#include "KivCommonEngine/KivCommonEngineExport.h"
#include "KivCommonEngine/StoreFormat.h"

namespace KivEngine {

// Message types; stored as an integer, values outside the named ones are carried unchanged.
enum ChatMsgType : int {
    ChatMsgType_Unknown = 0,
    ChatMsgType_Text = 1,
    ChatMsgType_Image = 2,
    ChatMsgType_Voice = 3,
    ChatMsgType_Video = 4,
    ChatMsgType_File = 5,
    ChatMsgType_Notice = 21,  // a group notice announcement; extra holds {"contentID": ...}
    ChatMsgType_Undo = 100,   // command messages: they change other messages and are not shown
    ChatMsgType_Modify = 102,
    ChatMsgType_Hide = 104,
    ChatMsgType_SensitiveCmd = 106,
};

class KIVCOMMONENGINE_EXPORT ChatMsg {
public:
    enum SentStatus : int { Loading = 0, Success = 1, Failed = 2 };

    quint64 localID() const { return m_localID; }
    void setLocalID(quint64 v) { m_localID = v; }
    quint64 msgID() const { return m_msgID; }
    void setMsgID(quint64 v) { m_msgID = v; }
    quint64 quoteMsgID() const { return m_quoteMsgID; }
    void setQuoteMsgID(quint64 v) { m_quoteMsgID = v; }
    quint64 talkerUID() const { return m_talkerUID; }
    void setTalkerUID(quint64 v) { m_talkerUID = v; }
    ClusterID clusterID() const { return m_clusterID; }
    void setClusterID(const ClusterID& v) { m_clusterID = v; }
    QString strTalker() const { return m_strTalker; }
    void setStrTalker(const QString& v) { m_strTalker = v; }
    QString content() const { return m_content; }
    void setContent(const QString& v) { m_content = v; }
    QString extra() const { return m_extra; }
    void setExtra(const QString& v) { m_extra = v; }
    QString translated() const { return m_translated; }
    void setTranslated(const QString& v) { m_translated = v; }
    // The push notification text. The store never writes it: a stored message reads back without it.
    QString pushContent() const { return m_pushContent; }
    void setPushContent(const QString& v) { m_pushContent = v; }
    int time() const { return m_time; }
    void setTime(int v) { m_time = v; }
    ChatMsgType type() const { return m_type; }
    void setType(ChatMsgType v) { m_type = v; }
    bool isMentionMe() const { return m_isMentionMe; }
    void setIsMentionMe(bool v) { m_isMentionMe = v; }
    bool isUndone() const { return m_isUndone; }
    void setIsUndone(bool v) { m_isUndone = v; }
    bool isDeleted() const { return m_isDeleted; }
    void setIsDeleted(bool v) { m_isDeleted = v; }
    SentStatus sentStatus() const { return m_sentStatus; }
    void setSentStatus(SentStatus v) { m_sentStatus = v; }

    // Ids of the users the message mentions.
    QVector<quint64> mentions() const { return m_mentions; }
    void setMentions(const QVector<quint64>& v) { m_mentions = v; }
    void serializeMentions(QDataStream& out) const;
    // Replaces the mentions with what the stream holds; stops at the first value it cannot read.
    void deserializeMentions(QDataStream& in);
    // The same over size bytes at data as a stream of the store's version over those bytes would
    // read them, without a stream (a stream over bytes is a QBuffer, a QObject: per row read, and on
    // a thread Qt does not know, Qt's adoption of the thread first).
    void deserializeMentions(const char* data, int size);

    bool operator==(const ChatMsg& o) const;
    bool operator!=(const ChatMsg& o) const { return !(*this == o); }

private:
    quint64 m_localID = 0;
    quint64 m_msgID = 0;
    quint64 m_quoteMsgID = 0;
    quint64 m_talkerUID = 0;
    ClusterID m_clusterID;
    QString m_strTalker;
    QString m_content;
    QString m_extra;
    QString m_translated;
    QString m_pushContent;
    int m_time = 0;
    ChatMsgType m_type = ChatMsgType_Text;
    bool m_isMentionMe = false;
    bool m_isUndone = false;
    bool m_isDeleted = false;
    SentStatus m_sentStatus = Loading;
    QVector<quint64> m_mentions;
};

}  // namespace KivEngine
