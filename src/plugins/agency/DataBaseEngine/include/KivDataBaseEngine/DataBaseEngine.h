// KivEngine::DataBaseEngine: the local message store of the client, one encrypted SQLite file per
// user (<data dir>/history/CH<uid>S_3.0.db).
//
// Who calls it: the host application. One thread calls instance(), then init(uid) once the user has
// logged in, and at the end release() when no other thread is inside an operation; to switch users
// it releases the engine and creates a new one. Between those, any number of host threads call the
// operations at once: every operation runs on the calling thread, on that thread's own connection
// (opened on its first call and kept until release).
//
// Locking: one engine mutex, held for the whole operation by every write except two (clearSnapTime
// and clearSession take no lock, and neither does init), and by four reads
// (queryFriendRequestSendTimeTag, queryFriendRequestRecvTimeTag and both
// queryAssistantEvaluateInfo). Every other read takes no lock and sees the last committed state.
// Two helpers of the engine take the mutex too, each for a short, bounded time between writes:
// - The message search (MessageSearch.h) only tries the mutex, to take the list of rows the writes
//   have changed (it never waits for it, and reads the rows back outside it); its start-up walk
//   takes it once, briefly, to drop that list.
// - Keeping the write-ahead log bounded: once the log passes 4 MB (readers on other threads kept
//   it from starting over at its beginning), a checkpoint thread copies it into the store outside
//   any lock and then lets it start over with a checkpoint that copies at most a short tail (512
//   pages) and waits for nobody; the next writer runs that checkpoint itself, or the thread does
//   when no writer holds the mutex. A log file that grew past 5 MB meanwhile is cut back to 4 MB by
//   the write after that one, or, when no write comes, to nothing by the thread under the mutex
//   (a write that arrives then waits for that cut). No write waits for a reader (the two clears without the
//   lock included). Meanwhile the engine's reads wait before they begin, until the engine's reads at work are
//   done and at most 100 ms (then they go ahead and the thread tries again later; on a machine where the
//   engine's own reads take longer than that, the next wait may be twice as long, up to 1.6 s), so that the
//   log can start over. A reader outside the engine (another program, a second host, a connection of the
//   host's own) is not waited for: once none of the engine's reads is at work and the log still cannot start
//   over, reads go ahead at once and are not held again until that reader is done. It holds the log up until
//   it is done, and the log grows meanwhile.
// A search (MessageSearch.h) never waits for a write under way: it answers for the writes that had
// returned when it began. While the index is being built it reads the store itself (see init).
//
// Results: each declaration's comment says what it gives when it finds what it looks for, when it
// finds nothing and when it fails. Unless the comment says otherwise: an operation returns true when
// its statements ran, so a read that finds nothing and a write that matches no row return true; it
// returns false when a statement failed, and a read that fails leaves its output as it was, or empty
// where its comment says the output is cleared first. Every failure is logged through Qt's message
// log ("sql fail: " and the SQLite error, at warning level; the unknown-message operations and the
// evaluation reads log at info level with a prefix of their own) and nothing is thrown. A batch runs
// in one transaction; when SQLite itself ends that transaction (an I/O error, a full disk) nothing of
// the batch is stored and the result is false. A write whose commit fails is reported false, but it
// is not always undone: when the commit had written the whole transaction to the log and only its
// last flush failed, the write may be found stored whole once the store is opened again (after a
// crash, or at the next start), as if it had succeeded. Writing again is safe for a message with a server id
// (stored again under that id it replaces the first copy); an unsent message written again is stored twice.
// Records handed in stay the caller's; records handed back are owned by the shared pointers the engine
// creates. Record pointers that an operation needs must not be empty: an empty one is logged and gives the
// failure result, unless its comment says otherwise.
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
    // before any operation. A failure reaches only the log. Besides, on the calling thread and
    // before it returns: it finishes or undoes a passphrase change of this user that a crash
    // interrupted (StoreMaintenance.h), and waits for one under way in this process to end; it
    // repairs a store that lacks a table, an index or a migrated column (each repair logged); and
    // when svrid_index is missing it first deletes the older rows of every (conversation, server
    // id) that appears more than once in ChatMsg, keeping the newest (the row a write of that id
    // would have kept), then makes the index. It opens or creates the message search index
    // (MessageSearch.h) and compares it with the store in the background; on a first start, or
    // when the index file is gone, that walk reads the whole store (about 70-80 s for 1.3 million
    // messages on the test machine); searches meanwhile read the store themselves (exact, slower
    // for terms that few messages hold), after waiting up to half a second for the walk.
    virtual void init(quint64 uid) = 0;

    // ---- Sync markers ------------------------------------------------------------------------
    // The snapshot time: true and the stored value; true and time unchanged when the table has no
    // row; false and time unchanged on failure.
    virtual bool querySnapTime(quint64& time) = 0;
    // Writes the snapshot time (the table's one row, created when it has none); false on failure.
    virtual bool updateSnapTime(quint64 time) = 0;
    // Removes the snapshot time (true also when there is none); false on failure. Takes no lock.
    virtual bool clearSnapTime() = 0;

    // ---- Chat messages -----------------------------------------------------------------------
    // Stores each message in ChatMsg (status Success, replacing a stored message of the same
    // conversation and server id) or BizChatMsg (any other status, msgID set to its position: the
    // highest server id of the conversation, at least 10001), in one transaction, and writes the new
    // local id into each record. True for an empty list. False when any record failed (an empty
    // pointer in the list is skipped and counts as failed): the others are stored, and a failed
    // record gets its old local id and msgID back. When SQLite ended the transaction nothing is
    // stored; then, and when the commit failed, the result is false and every record gets its old
    // local id and msgID back (a failed commit may still be found stored later: see Results above).
    virtual bool addChatMsg(const std::vector<std::shared_ptr<ChatMsg>>& msgs) = 0;
    // Removes an unsent message's BizChatMsg row (by local id); marks a sent one deleted (by local
    // id), or removes its row when physicalDelete (by conversation and server id). True also when
    // nothing matched; false on failure or for an empty pointer.
    virtual bool deleteChatMsg(const std::shared_ptr<ChatMsg>& msg, bool physicalDelete) = 0;
    // Empties ChatMsg, then BizChatMsg, outside a transaction: false when either delete failed
    // (ChatMsg may then be empty already). Holds the engine mutex like every write, so writes beside
    // it wait for it and never fail for it. The ChatMsg delete empties the table in one step; the
    // message search index is told so at once and is replaced by an empty one in the background,
    // and a search right after the clear answers at once (from the rows written since).
    virtual bool clearChatMsg() = 0;
    // Every message of the conversation with srcMsgID <= msgID <= destMsgID, both tables, oldest
    // first. out is cleared first: true and empty when there is none; false and empty on failure.
    virtual bool queryChatMsgs(const ClusterID& conversation, std::vector<std::shared_ptr<ChatMsg>>& out,
                               quint64 srcMsgID, quint64 destMsgID) = 0;
    // A page of history below destMsgID (both tables), oldest first: the newest limit messages, and
    // with them every other message at the position of the oldest of them, so that paging on with
    // that position as the next destMsgID never skips or repeats a message (a page can hold more
    // than limit messages when several share that position). A negative limit means no limit.
    // out is cleared first: true and empty when there is none; false and empty on failure.
    virtual bool queryChatMsgs(const ClusterID& conversation, std::vector<std::shared_ptr<ChatMsg>>& out,
                               int limit, quint64 destMsgID) = 0;
    // Lookups of one message. By local id in ChatMsg / in BizChatMsg (local ids are unique in their
    // table, so the conversation is not used); by server id in ChatMsg; the notice (type 21) whose
    // extra JSON object holds "contentID" equal to contentID. Found: true, out replaced by a new
    // record. None: true, out left as it was. Failure: false, out left as it was.
    virtual bool queryChatMsgByLocalID(const ClusterID& conversation, quint64 localID,
                                       std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryBizChatMsgByLocalID(const ClusterID& conversation, quint64 localID,
                                          std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID,
                                     std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryChatMsgByNoticeContentID(const ClusterID& conversation, quint64 contentID,
                                               std::shared_ptr<ChatMsg>& out) = 0;
    // The newest message worth showing (not deleted, not a command), both tables. Found: true, out
    // replaced. None: true, out unchanged. Failure: false, out unchanged.
    virtual bool queryLastChatMsg(const ClusterID& conversation, std::shared_ptr<ChatMsg>& out) = 0;
    // Which of msgIDs ChatMsg holds for the conversation, each once, in local id order.
    // storedMsgIDs is cleared first: true and empty when none is stored; false and empty on failure.
    // False for an empty list (storedMsgIDs then untouched).
    virtual bool queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                  std::vector<quint64>& storedMsgIDs) = 0;
    // The extra / content text of a ChatMsg row, by local id (the conversation only names it in the
    // info line logged after the read). Found: true, the text replaced. No row: true, the text
    // unchanged. Failure: false, the text unchanged.
    virtual bool queryExtraByLocalID(const ClusterID& conversation, quint64 localID, QString& extra) = 0;
    virtual bool queryContentByLocalID(const ClusterID& conversation, quint64 localID, QString& content) = 0;

    // ---- Message state updates ---------------------------------------------------------------
    // Every BizChatMsg message still Loading becomes Failed (call at start-up). True also when there
    // is none; false on failure.
    virtual bool resetChatMsgSentStatus() = 0;
    // Writes the record's status into its BizChatMsg row (by local id). True also when there is no
    // such row; false on failure or for an empty pointer.
    virtual bool updateChatMsgSentStatus(const std::shared_ptr<ChatMsg>& msg) = 0;
    // Moves a sent message out of BizChatMsg (the row of the record's local id, if there is one) into
    // the table its status selects, atomically; true, and the record gets its new local id. On
    // failure (or for an empty pointer) false: the store is as it was, and the record keeps its old
    // local id and msgID.
    virtual bool onChatMsgSentSuccess(std::shared_ptr<ChatMsg>& msg) = 0;
    // Writes translated, extra, sentStatus and content of the record's row (by local id, in the
    // table the record's status selects). True also when there is no such row; false on failure or
    // for an empty pointer.
    virtual bool updateChatMsgTranslatedAndExtra(const std::shared_ptr<ChatMsg>& msg) = 0;
    // Sets one member of the JSON object in a ChatMsg row's extra / content (other members kept; a
    // text that is empty, NULL, not JSON or not an object counts as an empty object), in one
    // transaction under the engine lock. True also when there is no such row (nothing is written);
    // false when the read of the current text failed (nothing is written, the text keeps every
    // member) or the write failed. An info line shows the merged text whenever the write ran.
    virtual bool updateChatMsgExtra(const ClusterID& conversation, quint64 localID, const QString& objName,
                                    const QVariant& value) = 0;
    // Writes each record's content into its row (by local id, in the table its status selects), in
    // one transaction. True for an empty list and when rows are missing. False when any record
    // failed (an empty pointer counts as failed): the others are stored.
    virtual bool updateChatMsgContent(const std::vector<std::shared_ptr<ChatMsg>>& msgs) = 0;
    virtual bool updateChatMsgContent(const ClusterID& conversation, quint64 localID, const QString& objName,
                                      const QVariant& value) = 0;
    // Write the record's type with isUndone and time / its type with extra into its ChatMsg row (by
    // local id). True also when there is no such row; false on failure or for an empty pointer.
    virtual bool undoChatMsg(const std::shared_ptr<ChatMsg>& msg) = 0;
    virtual bool shieldingChatMsg(const std::shared_ptr<ChatMsg>& msg) = 0;
    virtual bool recoverChatMsg(const std::shared_ptr<ChatMsg>& msg) = 0;

    // ---- Message navigation and counting -----------------------------------------------------
    // The nearest older / newer message of the type around current (both tables). Found: true, out
    // replaced. None: true, out unchanged. Failure or an empty current: false, out unchanged. An
    // unsent message stands at its position (msgID) after the sent message of that id: from a sent
    // message, the unsent ones at its position count as before and as after it; from an unsent one,
    // back reaches only older positions, and forward the unsent messages added after it at its
    // position and every message at a later position.
    virtual bool queryPreviousMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                                  ChatMsgType type, std::shared_ptr<ChatMsg>& out) = 0;
    virtual bool queryNextMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                              ChatMsgType type, std::shared_ptr<ChatMsg>& out) = 0;
    // Rows of both message tables, all conversations: true and the count (0 for empty tables);
    // false and 0 on failure.
    virtual bool queryChatMsgCount(int& count) = 0;
    // Messages of other users with srcMsgID < msgID <= destMsgID, commands left out: the count, 0
    // when there is none and 0 on failure (only the log tells the two apart).
    virtual int calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) = 0;
    // Server ids (newest first) of the messages from msgIDIndex on that mention the user. msgIDs is
    // cleared first: true and empty when there is none; false and empty on failure.
    virtual bool queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                        std::vector<quint64>& msgIDs) = 0;

    // ---- Conversation list -------------------------------------------------------------------
    // Writes whole entries, replacing stored ones, in one transaction. True for an empty list. False
    // when any entry failed (an empty pointer is skipped and counts as failed): the others are kept.
    virtual bool updateSession(const std::vector<std::shared_ptr<Session>>& sessions) = 0;
    // Writes one whole entry; false on failure. An empty pointer writes nothing and gives true.
    virtual bool updateSession(const std::shared_ptr<Session>& session) = 0;
    // Sets the entry's unread count. True also when there is no entry; false on failure.
    virtual bool updateSessionUnreadCount(const ClusterID& conversation, int unreadCount) = 0;
    // Copies content, talker, time and type of the message into its conversation's entry. True also
    // when there is no entry; false on failure or for an empty pointer.
    virtual bool updateSessionLastMsg(const std::shared_ptr<ChatMsg>& msg) = 0;
    // Shows or hides the entry and sets its unread count to 0. True also when there is no entry;
    // false on failure.
    virtual bool updateSessionIsVisible(const ClusterID& conversation, bool isVisible) = 0;
    // Removes the entry. True also when there is none; false on failure.
    virtual bool deleteSession(const ClusterID& conversation) = 0;
    // Every entry (or the visible ones). out is cleared first: true and empty when there is none;
    // false and empty on failure.
    virtual bool querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) = 0;
    // One entry. Found: true, out replaced. None: true, out unchanged. Failure: false, out unchanged.
    virtual bool querySession(const ClusterID& conversation, std::shared_ptr<Session>& out) = 0;
    // Removes every entry (true also when there is none); false on failure. Takes no lock.
    virtual bool clearSession() = 0;

    // ---- Users -------------------------------------------------------------------------------
    // Writes the profiles all or nothing, replacing stored ones. True for an empty list. False when
    // any profile failed or a pointer is empty: then none is stored.
    virtual bool updateUserInfo(const std::vector<std::shared_ptr<UserInfo>>& users) = 0;
    // Removes the profile. True also when there is none; false on failure.
    virtual bool deleteUserInfo(quint64 uid) = 0;
    // Every profile. out is cleared first: true and empty when there is none; false and empty on
    // failure.
    virtual bool queryUserInfo(std::vector<std::shared_ptr<UserInfo>>& out) = 0;
    // One profile. Found: true, out replaced. Not stored: false, out unchanged. Failure: false, out
    // unchanged.
    virtual bool queryUserInfo(quint64 uid, std::shared_ptr<UserInfo>& out) = 0;
    // Sets the profile's avatar URL to empty text. True also when there is no profile; false on
    // failure.
    virtual bool clearUserAvatarUrl(quint64 uid) = 0;

    // ---- Groups ------------------------------------------------------------------------------
    // Writes each group's members, then its profile, in one transaction; members are never removed
    // (a group's members are every member ever written for it). True for an empty list. False when
    // any profile or member row failed (an empty pointer counts as failed): the rows that succeeded
    // are stored.
    virtual bool updateClusterInfo(std::vector<std::shared_ptr<ClusterInfo>> groups) = 0;
    // Removes the profile; the member rows stay. True also when there is none; false on failure.
    virtual bool deleteClusterInfo(const ClusterID& group) = 0;
    // Every group with its members. out is cleared first: true and empty when there is none; false
    // and empty when the profiles or any group's members cannot be read.
    virtual bool queryClusterInfo(std::vector<std::shared_ptr<ClusterInfo>>& out) = 0;
    // One group with its members. Found: true, out replaced. Not stored: true, out unchanged. The
    // profile or its members cannot be read: false, out unchanged.
    virtual bool queryClusterInfo(const ClusterID& group, std::shared_ptr<ClusterInfo>& out) = 0;
    // Sets the group's avatar URL to empty text. True also when there is no profile; false on
    // failure.
    virtual bool clearClusterAvatarUrl(const ClusterID& group) = 0;

    // ---- Friend requests ---------------------------------------------------------------------
    // The lists without a cursor (the unread requests; all of them; those a user sent or received)
    // are newest first, fold requests that agree in every column but their id into one, and leave
    // each record's sequence id at its default. out is cleared first: true and empty when there is
    // none; false and empty on failure.
    virtual bool queryAllUnreadFriendRequest(QVector<FriendRequestInfo>& out) = 0;
    // The number of unread requests: true and the count (0 when there is none); false and count
    // unchanged on failure.
    virtual bool queryUnreadFriendRequestCount(int& count) = 0;
    // Marks every request read. True also when none is unread; false on failure.
    virtual bool clearUnreadFriendRequestStatus() = 0;
    // The "FriendRequestSend" / "FriendRequestRecv" time tags; the reads hold the engine lock.
    // Query: true and the tag when it was written; false and timeTag unchanged when it never was or
    // on failure. Update: writes the tag (replacing the old one); false on failure.
    virtual bool queryFriendRequestSendTimeTag(quint64& timeTag) = 0;
    virtual bool updateFriendRequestSendTimeTag(const quint64& timeTag) = 0;
    virtual bool queryFriendRequestRecvTimeTag(quint64& timeTag) = 0;
    virtual bool updateFriendRequestRecvTimeTag(const quint64& timeTag) = 0;
    // Every request (see the unread list above for order, folding and the result).
    virtual bool queryAllFriendRequest(QVector<FriendRequestInfo>& out) = 0;
    // A page of at most limit requests, newest first (equal dates in sequence id order), after the
    // cursor (date, sequence id) of the last request held; each record carries its sequence id, the
    // cursor of the next page. out is cleared first: true and empty when there is none; false and
    // empty on failure.
    virtual bool queryFriendRequest(QVector<FriendRequestInfo>& out, int limit, quint64 date,
                                    int sequenceId) = 0;
    // The requests uid sent or received (see the unread list above for order, folding and the
    // result).
    virtual bool querySomeoneFriendRequest(quint64 uid, QVector<FriendRequestInfo>& out) = 0;
    // Stores the request: true, and its sequence id is set. False on failure (the record unchanged).
    virtual bool addFriendRequest(FriendRequestInfo& request) = 0;
    // Writes status, message, date and unread of every request uid sent or received (the ids stay as
    // stored). True also when there is none; false on failure.
    virtual bool updateFriendRequest(quint64 uid, FriendRequestInfo& request) = 0;
    // Removes every request uid sent or received. True also when there is none; false on failure.
    virtual bool deleteOneFriendRequest(quint64 uid) = 0;
    // Every pending request dated before time becomes overdue. True also when there is none; false
    // on failure.
    virtual bool handleOverdueFriendVerify(quint64 time) = 0;
    // Removes every request dated before time. True also when there is none; false on failure.
    virtual bool clearFriendRequestByTime(quint64 time) = 0;

    // ---- Group notices -----------------------------------------------------------------------
    // A page of at most limit notices, newest first (equal dates: the greatest sequence id first),
    // dated at or before date and (unless sequenceId is -1) below sequenceId; each record carries
    // its sequence id and a group id of ClusterType 0. out is cleared first: true and empty when
    // there is none; false and empty on failure. Paging on with the last notice's date and sequence
    // id shows every notice once as long as notices are added in date order; the sequence id bound
    // applies to every date, so a notice added after one with a later date (a greater sequence id,
    // an older date) is on none of the pages that follow that one.
    virtual bool queryGroupNotice(QVector<GroupNoticeInfo>& out, int limit, quint64 date, int sequenceId) = 0;
    // Stores the notice: true, and its sequence id is set. False on failure (the record unchanged).
    virtual bool addGroupNotice(GroupNoticeInfo& notice) = 0;

    // ---- Pinned messages ---------------------------------------------------------------------
    // Writes the conversation's row (its first pin and first closed id), replacing the stored one.
    // Returns nothing: a failure, or an empty pointer (nothing written), reaches only the log.
    virtual void updateMessageTopInfo(std::shared_ptr<ClusterMessageTopInfo> info) = 0;
    // Appends a record for every stored row to out (out is not cleared): true when there was a row.
    // False and out unchanged for an empty table and on failure.
    virtual bool queryMessageTopInfo(QVector<std::shared_ptr<ClusterMessageTopInfo>>& out) = 0;
    // Fills the caller's record (sets the conversation, appends the pin and closed id): true when the
    // conversation has a row. False and the record unchanged when it has none, on failure, and for
    // an empty pointer.
    virtual bool queryMessageTopInfo(const ClusterID& conversation,
                                     std::shared_ptr<ClusterMessageTopInfo>& info) = 0;

    // ---- Unknown messages --------------------------------------------------------------------
    // At most limit rows with an id above srcId, in storage order. out is cleared first: true and
    // empty when there is none; false and empty on failure.
    virtual bool queryUnknownMsgs(std::vector<UnknownMsg>& out, int srcId, int limit) = 0;
    // Stores each message as a new row, in one transaction. True for an empty list. False when any
    // message failed: the others are stored.
    virtual bool addUnknownMsgs(const std::vector<UnknownMsg>& msgs) = 0;
    // Removes the rows of the ids. True also when none of them is stored; false for an empty list or
    // a failed delete.
    virtual bool deleteUnknownMsgs(const std::vector<int>& ids) = 0;

    // ---- Assistant reply evaluations ---------------------------------------------------------
    // Writes the message's evaluation, replacing a stored one. Returns nothing: a failure, or an
    // empty pointer (nothing written), reaches only the log.
    virtual void updateAssistantEvaluateInfo(std::shared_ptr<AssistantEvaluateInfo> info) = 0;
    // Every evaluation of the conversation; holds the engine lock. True and out replaced by them
    // (empty when there is none); false and out unchanged on failure.
    virtual bool queryAssistantEvaluateInfo(const ClusterID& conversation,
                                            QVector<std::shared_ptr<AssistantEvaluateInfo>>& out) = 0;
    // One message's evaluation; holds the engine lock. Found: true, the caller's record filled in
    // place (a new one when the pointer is empty). None: true, info unchanged. Failure: false, info
    // unchanged.
    virtual bool queryAssistantEvaluateInfo(const ClusterID& conversation, quint64 msgID,
                                            std::shared_ptr<AssistantEvaluateInfo>& info) = 0;

private:
    static DataBaseEngine* m_pInstance;
    static QThread* m_pThread;
};

}  // namespace KivEngine
