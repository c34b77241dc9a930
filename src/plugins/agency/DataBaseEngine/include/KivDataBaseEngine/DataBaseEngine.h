// KivEngine::DataBaseEngine: the local message store of the client, one encrypted SQLite file per
// user (<data dir>/history/CH<uid>S_3.0.db).
//
// Who calls it: the host application. One thread calls instance(), then init(uid) once the user has
// logged in, and at the end release() when no other thread is inside an operation; to switch users
// it releases the engine and creates a new one. Between those, any number of host threads call the
// operations at once: every operation runs on the calling thread, on that thread's own connection
// (opened on its first call and kept until release). Writes serialise on one engine mutex; reads
// take no lock and see the last committed state.
//
// Results: an operation returns true when its statements ran (a read that finds nothing returns
// true unless its comment says otherwise) and false when a statement failed; every failure is
// logged through Qt's message log ("sql fail: " and the SQLite error, at warning level) and nothing
// is thrown. Records handed in stay the caller's; records handed back are owned by the shared
// pointers the engine creates. Record pointers that an operation needs must not be empty: an empty
// one is logged and gives the failure result.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>
#include <memory>
#include <vector>

#include "KivCommonEngine/KivCommonEngine.h"
#include "KivDataBaseEngine/DataBaseSettings.h"
#include "KivDataBaseEngine/KivDataBaseEngineExport.h"

class QThread;

namespace KivEngine {

class KIVDATABASEENGINE_EXPORT DataBaseEngine : public QObject {
public:
    // The engine, created with its worker thread on the first call. Not thread-safe against
    // release(); the host calls both from one thread.
    static DataBaseEngine* instance();
    // Stops the worker thread and deletes the engine (waiting for its background work) and with it
    // every connection. Does nothing when there is no engine.
    static void release();

    explicit DataBaseEngine(QObject* parent = nullptr);
    ~DataBaseEngine() override;

    // ---- Start-up ----------------------------------------------------------------------------
    // Sets the user id, creates <data dir>/history if missing, creates or migrates every table on
    // the calling thread and records the table versions in the background. Call once per engine,
    // before any operation. Failures are only logged.
    virtual void init(quint64 uid) = 0;

    // ---- Sync markers ------------------------------------------------------------------------
    // The snapshot time: true and the stored value (output unchanged when the table is empty).
    virtual bool querySnapTime(quint64& time) = 0;
    virtual bool updateSnapTime(quint64 time) = 0;
    virtual bool clearSnapTime() = 0;

    // ---- Chat messages -----------------------------------------------------------------------
    // Stores each message in ChatMsg (status Success, replacing a stored message of the same
    // conversation and server id) or BizChatMsg (any other status, msgID set to its position: the
    // highest server id of the conversation, at least 10001), in one transaction, and writes the new
    // local id into each record. False when any record failed; the others are stored.
    virtual bool addChatMsg(const std::vector<std::shared_ptr<ChatMsg>>& msgs) = 0;
    // Removes an unsent message's BizChatMsg row; marks a sent one deleted, or removes its row when
    // physicalDelete. True also when nothing matched.
    virtual bool deleteChatMsg(const std::shared_ptr<ChatMsg>& msg, bool physicalDelete) = 0;
    // Empties both message tables.
    virtual bool clearChatMsg() = 0;
    // Every message of the conversation with srcMsgID <= msgID <= destMsgID, both tables, oldest
    // first. out is cleared first (and stays empty on failure).
    virtual bool queryChatMsgs(const ClusterID& conversation, std::vector<std::shared_ptr<ChatMsg>>& out,
                               quint64 srcMsgID, quint64 destMsgID) = 0;
    // A page of history below destMsgID (both tables), oldest first: the newest limit messages, and
    // with them every other message at the position of the oldest of them, so that paging on with
    // that position as the next destMsgID never skips or repeats a message (a page can hold more
    // than limit messages when several share that position). A negative limit means no limit;
    // out is cleared first.
    virtual bool queryChatMsgs(const ClusterID& conversation, std::vector<std::shared_ptr<ChatMsg>>& out,
                               int limit, quint64 destMsgID) = 0;
    // Lookups of one message: out is replaced by a new record when a row is found, left as it was
    // when none is. By local id in ChatMsg / in BizChatMsg; by server id in ChatMsg; the notice
    // (type 21) whose extra JSON holds "contentID" equal to contentID.
    virtual bool queryChatMsgByLocalID(const ClusterID& conversation, quint64 localID,
                                       std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryBizChatMsgByLocalID(const ClusterID& conversation, quint64 localID,
                                          std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID,
                                     std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryChatMsgByNoticeContentID(const ClusterID& conversation, quint64 contentID,
                                               std::shared_ptr<ChatMsg>& out) = 0;
    // The newest message worth showing (not deleted, not a command), both tables; out unchanged
    // when there is none.
    virtual bool queryLastChatMsg(const ClusterID& conversation, std::shared_ptr<ChatMsg>& out) = 0;
    // Which of msgIDs ChatMsg holds for the conversation, each once. False for an empty list.
    virtual bool queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                  std::vector<quint64>& storedMsgIDs) = 0;
    // The extra / content text of a ChatMsg row; the text is unchanged when there is no row.
    virtual bool queryExtraByLocalID(const ClusterID& conversation, quint64 localID, QString& extra) = 0;
    virtual bool queryContentByLocalID(const ClusterID& conversation, quint64 localID, QString& content) = 0;

    // ---- Message state updates ---------------------------------------------------------------
    // Every BizChatMsg message still Loading becomes Failed (call at start-up).
    virtual bool resetChatMsgSentStatus() = 0;
    // Writes the record's status into its BizChatMsg row.
    virtual bool updateChatMsgSentStatus(const std::shared_ptr<ChatMsg>& msg) = 0;
    // Moves a sent message out of BizChatMsg into the table its status selects, atomically; the
    // record gets its new local id. On failure the message stays where it was.
    virtual bool onChatMsgSentSuccess(std::shared_ptr<ChatMsg>& msg) = 0;
    // Writes translated, extra, sentStatus and content of the record's row.
    virtual bool updateChatMsgTranslatedAndExtra(const std::shared_ptr<ChatMsg>& msg) = 0;
    // Sets one member of the JSON object in a ChatMsg row's extra / content (other members kept).
    virtual bool updateChatMsgExtra(const ClusterID& conversation, quint64 localID, const QString& objName,
                                    const QVariant& value) = 0;
    // Writes each record's content into its row.
    virtual bool updateChatMsgContent(const std::vector<std::shared_ptr<ChatMsg>>& msgs) = 0;
    virtual bool updateChatMsgContent(const ClusterID& conversation, quint64 localID, const QString& objName,
                                      const QVariant& value) = 0;
    // Write the record's type with isUndone and time / with extra into its ChatMsg row.
    virtual bool undoChatMsg(const std::shared_ptr<ChatMsg>& msg) = 0;
    virtual bool shieldingChatMsg(const std::shared_ptr<ChatMsg>& msg) = 0;
    virtual bool recoverChatMsg(const std::shared_ptr<ChatMsg>& msg) = 0;

    // ---- Message navigation and counting -----------------------------------------------------
    // The nearest older / newer message of the type around current (both tables); out unchanged
    // when there is none.
    virtual bool queryPreviousMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                                  ChatMsgType type, std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryNextMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                              ChatMsgType type, std::shared_ptr<ChatMsg>& out) = 0;
    // Rows of both message tables, all conversations.
    virtual bool queryChatMsgCount(int& count) = 0;
    // Messages of other users with srcMsgID < msgID <= destMsgID, commands left out; 0 on failure.
    virtual int calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) = 0;
    // Server ids (newest first) of the messages from msgIDIndex on that mention the user.
    virtual bool queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                        std::vector<quint64>& msgIDs) = 0;

    // ---- Conversation list -------------------------------------------------------------------
    // Writes whole entries (a batch in one transaction; rows that succeed are kept).
    virtual bool updateSession(const std::vector<std::shared_ptr<Session>>& sessions) = 0;
    virtual bool updateSession(const std::shared_ptr<Session>& session) = 0;
    virtual bool updateSessionUnreadCount(const ClusterID& conversation, int unreadCount) = 0;
    // Copies content, talker, time and type of the message into its conversation's entry.
    virtual bool updateSessionLastMsg(const std::shared_ptr<ChatMsg>& msg) = 0;
    // Shows or hides the entry and sets its unread count to 0.
    virtual bool updateSessionIsVisible(const ClusterID& conversation, bool isVisible) = 0;
    virtual bool deleteSession(const ClusterID& conversation) = 0;
    // Every entry (or the visible ones); out is cleared first.
    virtual bool querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) = 0;
    // One entry; out unchanged when there is none.
    virtual bool querySession(const ClusterID& conversation, std::shared_ptr<Session>& out) = 0;
    virtual bool clearSession() = 0;

    // ---- Users -------------------------------------------------------------------------------
    // Writes the profiles all or nothing.
    virtual bool updateUserInfo(const std::vector<std::shared_ptr<UserInfo>>& users) = 0;
    virtual bool deleteUserInfo(quint64 uid) = 0;
    virtual bool queryUserInfo(std::vector<std::shared_ptr<UserInfo>>& out) = 0;
    // False when the user is not stored (out unchanged) or the statement failed.
    virtual bool queryUserInfo(quint64 uid, std::shared_ptr<UserInfo>& out) = 0;
    virtual bool clearUserAvatarUrl(quint64 uid) = 0;

    // ---- Groups ------------------------------------------------------------------------------
    // Writes each group's members, then its profile, in one transaction; members are never removed
    // (a group's members are every member ever written for it). False when any profile or member
    // row failed; the rows that succeeded are stored.
    virtual bool updateClusterInfo(std::vector<std::shared_ptr<ClusterInfo>> groups) = 0;
    // Removes the profile; the member rows stay.
    virtual bool deleteClusterInfo(const ClusterID& group) = 0;
    // Every group with its members; out is cleared first. False (out empty) when the profiles or
    // any group's members cannot be read.
    virtual bool queryClusterInfo(std::vector<std::shared_ptr<ClusterInfo>>& out) = 0;
    // One group with its members; out unchanged when the group is not stored, or when the profile
    // or its members cannot be read (then false).
    virtual bool queryClusterInfo(const ClusterID& group, std::shared_ptr<ClusterInfo>& out) = 0;
    virtual bool clearClusterAvatarUrl(const ClusterID& group) = 0;

    // ---- Friend requests ---------------------------------------------------------------------
    virtual bool queryAllUnreadFriendRequest(QVector<FriendRequestInfo>& out) = 0;
    virtual bool queryUnreadFriendRequestCount(int& count) = 0;
    virtual bool clearUnreadFriendRequestStatus() = 0;
    // The "FriendRequestSend" / "FriendRequestRecv" time tags; a query of a tag never written
    // returns false.
    virtual bool queryFriendRequestSendTimeTag(quint64& timeTag) = 0;
    virtual bool updateFriendRequestSendTimeTag(const quint64& timeTag) = 0;
    virtual bool queryFriendRequestRecvTimeTag(quint64& timeTag) = 0;
    virtual bool updateFriendRequestRecvTimeTag(const quint64& timeTag) = 0;
    virtual bool queryAllFriendRequest(QVector<FriendRequestInfo>& out) = 0;
    // A page, newest first, after the cursor (date, sequence id) of the last request held.
    virtual bool queryFriendRequest(QVector<FriendRequestInfo>& out, int limit, quint64 date, int sequenceId) = 0;
    virtual bool querySomeoneFriendRequest(quint64 uid, QVector<FriendRequestInfo>& out) = 0;
    // Stores the request and sets its sequence id.
    virtual bool addFriendRequest(FriendRequestInfo& request) = 0;
    virtual bool updateFriendRequest(quint64 uid, FriendRequestInfo& request) = 0;
    virtual bool deleteOneFriendRequest(quint64 uid) = 0;
    virtual bool handleOverdueFriendVerify(quint64 time) = 0;
    virtual bool clearFriendRequestByTime(quint64 time) = 0;

    // ---- Group notices -----------------------------------------------------------------------
    // A page, newest first, dated at or before date and (unless sequenceId is -1) below sequenceId.
    virtual bool queryGroupNotice(QVector<GroupNoticeInfo>& out, int limit, quint64 date, int sequenceId) = 0;
    virtual bool addGroupNotice(GroupNoticeInfo& notice) = 0;

    // ---- Pinned messages ---------------------------------------------------------------------
    virtual void updateMessageTopInfo(std::shared_ptr<ClusterMessageTopInfo> info) = 0;
    // Appends every stored record; false for an empty table.
    virtual bool queryMessageTopInfo(QVector<std::shared_ptr<ClusterMessageTopInfo>>& out) = 0;
    // Fills the caller's record; false when the conversation has no row.
    virtual bool queryMessageTopInfo(const ClusterID& conversation, std::shared_ptr<ClusterMessageTopInfo>& info) = 0;

    // ---- Unknown messages --------------------------------------------------------------------
    // At most limit rows with an id above srcId, in storage order; out is cleared first.
    virtual bool queryUnknownMsgs(std::vector<UnknownMsg>& out, int srcId, int limit) = 0;
    virtual bool addUnknownMsgs(const std::vector<UnknownMsg>& msgs) = 0;
    // False for an empty list or a failed delete.
    virtual bool deleteUnknownMsgs(const std::vector<int>& ids) = 0;

    // ---- Assistant reply evaluations ---------------------------------------------------------
    virtual void updateAssistantEvaluateInfo(std::shared_ptr<AssistantEvaluateInfo> info) = 0;
    virtual bool queryAssistantEvaluateInfo(const ClusterID& conversation,
                                            QVector<std::shared_ptr<AssistantEvaluateInfo>>& out) = 0;
    // Fills the caller's record (creates one when the pointer is empty and a row is found).
    virtual bool queryAssistantEvaluateInfo(const ClusterID& conversation, quint64 msgID,
                                            std::shared_ptr<AssistantEvaluateInfo>& info) = 0;

private:
    static DataBaseEngine* m_pInstance;
    static QThread* m_pThread;
};

}  // namespace KivEngine
