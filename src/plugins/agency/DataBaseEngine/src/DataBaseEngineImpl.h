// DataBaseEngineImpl: the engine behind KivEngine::DataBaseEngine.
//
// Owns the per-thread connection pool (m_pConnectionPool; the pool owns the connections) and the
// engine mutex m_mutex, which the write operations (and a few reads) hold for their whole run; it
// is not recursive, so no operation calls another locking operation while holding it. The member
// functions are defined in one source file per group of tables, in the order below. Every store
// operation is built from StoreOperation (StoreOperation.h): lock, connection, query, log, result.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "ConnectionPool/ConnectionPool.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "connection/StoreKeys.h"
#include "connection/StoreOperation.h"
#include "connection/WalCheckpointer.h"
#include "search/MessageSearch.h"

namespace KivEngine {
// The current user id, set by init: it names the database file and is "myself" for counts.
extern std::atomic<quint64> g_uid;

// The schema's rows (Schema.cpp): one per table, naming the engine's creators.
struct SchemaTable;

// A row of TableVersion as queryTableVersion reads it.
struct TableVersionItem {
    int id = 0;
    int version = 0;
    QString desc;
};
}  // namespace KivEngine

class DataBaseEngineImpl : public KivEngine::DataBaseEngine {
    Q_OBJECT

public:
    using Database = SQLite::Database;
    using Connection = std::shared_ptr<SQLite::Database>;
    using ClusterID = KivEngine::ClusterID;
    using ChatMsg = KivEngine::ChatMsg;
    using ChatMsgType = KivEngine::ChatMsgType;
    using Session = KivEngine::Session;
    using UserInfo = KivEngine::UserInfo;
    using ClusterInfo = KivEngine::ClusterInfo;
    using ClusterMemberInfo = KivEngine::ClusterMemberInfo;
    using FriendRequestInfo = KivEngine::FriendRequestInfo;
    using GroupNoticeInfo = KivEngine::GroupNoticeInfo;
    using ClusterMessageTopInfo = KivEngine::ClusterMessageTopInfo;
    using AssistantEvaluateInfo = KivEngine::AssistantEvaluateInfo;
    using UnknownMsg = KivEngine::UnknownMsg;

    // Opens the current user's database file for a thread: file name, key, pragmas. Holds the raw
    // keys of the stores it has opened (StoreKeys.h) and the checkpoint thread that keeps their
    // write-ahead logs bounded (WalCheckpointer.h); both go with the factory, that is with the pool.
    // Defined in connection/SqliteFactory.cpp.
    class SqliteFactory : public CP::ConnectionFactory<SQLite::Database> {
    public:
        // writers: the engine mutex, which the checkpoint thread takes (try_lock) to start a log over
        // with a checkpoint that waits for nobody (may be null).
        explicit SqliteFactory(std::mutex* writers);
        std::shared_ptr<SQLite::Database> create(int index) override;
        void destroy(std::shared_ptr<SQLite::Database> connection) override;
        // Compiles the statements a new thread most often begins with into the connection's cache.
        void prepareAhead(SQLite::Database& connection) override;
        // The key statement of the search index beside the store open on store (StoreKeys).
        bool searchIndexKey(SQLite::Database& store, const QString& passphrase,
                            KivEngine::KeyStatement& out) {
            return m_keys.searchIndexKey(store, passphrase, out);
        }
        virtual ~SqliteFactory();

    private:
        // The checkpoint thread's own connection to a store this factory has opened.
        std::shared_ptr<SQLite::Database> openForCheckpoints(const std::string& path);

        KivEngine::StoreKeys m_keys;
        std::shared_ptr<KivEngine::WalCheckpointer> m_pCheckpointer;
    };

    explicit DataBaseEngineImpl(QObject* parent = nullptr);
    ~DataBaseEngineImpl() override;

    void init(quint64 uid) override;

    // Sync markers (SyncMarkerStore.cpp)
    bool querySnapTime(quint64& time) override;
    bool updateSnapTime(quint64 time) override;
    bool clearSnapTime() override;

    // Chat messages (ChatMsgStore.cpp, ChatMsgPaging.cpp, ChatMsgLookup.cpp)
    bool addChatMsg(const std::vector<std::shared_ptr<ChatMsg>>& msgs) override;
    bool deleteChatMsg(const std::shared_ptr<ChatMsg>& msg, bool physicalDelete) override;
    bool clearChatMsg() override;
    bool queryChatMsgs(const ClusterID& conversation, std::vector<std::shared_ptr<ChatMsg>>& out,
                       quint64 srcMsgID, quint64 destMsgID) override;
    bool queryChatMsgs(const ClusterID& conversation, std::vector<std::shared_ptr<ChatMsg>>& out, int limit,
                       quint64 destMsgID) override;
    bool queryChatMsgByLocalID(const ClusterID& conversation, quint64 localID,
                               std::shared_ptr<ChatMsg>& out) override;
    bool queryBizChatMsgByLocalID(const ClusterID& conversation, quint64 localID,
                                  std::shared_ptr<ChatMsg>& out) override;
    bool queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID,
                             std::shared_ptr<ChatMsg>& out) override;
    bool queryChatMsgByNoticeContentID(const ClusterID& conversation, quint64 contentID,
                                       std::shared_ptr<ChatMsg>& out) override;
    bool queryLastChatMsg(const ClusterID& conversation, std::shared_ptr<ChatMsg>& out) override;
    bool queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                          std::vector<quint64>& storedMsgIDs) override;
    bool queryExtraByLocalID(const ClusterID& conversation, quint64 localID, QString& extra) override;
    bool queryContentByLocalID(const ClusterID& conversation, quint64 localID, QString& content) override;

    // Message state updates (ChatMsgUpdate.cpp)
    bool resetChatMsgSentStatus() override;
    bool updateChatMsgSentStatus(const std::shared_ptr<ChatMsg>& msg) override;
    bool onChatMsgSentSuccess(std::shared_ptr<ChatMsg>& msg) override;
    bool updateChatMsgTranslatedAndExtra(const std::shared_ptr<ChatMsg>& msg) override;
    bool updateChatMsgExtra(const ClusterID& conversation, quint64 localID, const QString& objName,
                            const QVariant& value) override;
    bool updateChatMsgContent(const std::vector<std::shared_ptr<ChatMsg>>& msgs) override;
    bool updateChatMsgContent(const ClusterID& conversation, quint64 localID, const QString& objName,
                              const QVariant& value) override;
    bool undoChatMsg(const std::shared_ptr<ChatMsg>& msg) override;
    bool shieldingChatMsg(const std::shared_ptr<ChatMsg>& msg) override;
    bool recoverChatMsg(const std::shared_ptr<ChatMsg>& msg) override;

    // Message navigation and counting (ChatMsgNavigation.cpp)
    bool queryPreviousMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                          ChatMsgType type, std::shared_ptr<ChatMsg>& out) override;
    bool queryNextMsg(const ClusterID& conversation, const std::shared_ptr<ChatMsg>& current,
                      ChatMsgType type, std::shared_ptr<ChatMsg>& out) override;
    bool queryChatMsgCount(int& count) override;
    int calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) override;
    bool queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                std::vector<quint64>& msgIDs) override;

    // Conversation list (SessionStore.cpp)
    bool updateSession(const std::vector<std::shared_ptr<Session>>& sessions) override;
    bool updateSession(const std::shared_ptr<Session>& session) override;
    bool updateSessionUnreadCount(const ClusterID& conversation, int unreadCount) override;
    bool updateSessionLastMsg(const std::shared_ptr<ChatMsg>& msg) override;
    bool updateSessionIsVisible(const ClusterID& conversation, bool isVisible) override;
    bool deleteSession(const ClusterID& conversation) override;
    bool querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) override;
    bool querySession(const ClusterID& conversation, std::shared_ptr<Session>& out) override;
    bool clearSession() override;

    // Users (UserInfoStore.cpp)
    bool updateUserInfo(const std::vector<std::shared_ptr<UserInfo>>& users) override;
    bool deleteUserInfo(quint64 uid) override;
    bool queryUserInfo(std::vector<std::shared_ptr<UserInfo>>& out) override;
    bool queryUserInfo(quint64 uid, std::shared_ptr<UserInfo>& out) override;
    bool clearUserAvatarUrl(quint64 uid) override;

    // Groups (ClusterInfoStore.cpp)
    bool updateClusterInfo(std::vector<std::shared_ptr<ClusterInfo>> groups) override;
    bool deleteClusterInfo(const ClusterID& group) override;
    bool queryClusterInfo(std::vector<std::shared_ptr<ClusterInfo>>& out) override;
    bool queryClusterInfo(const ClusterID& group, std::shared_ptr<ClusterInfo>& out) override;
    bool clearClusterAvatarUrl(const ClusterID& group) override;

    // Friend requests (FriendRequestStore.cpp; the time tags in SyncMarkerStore.cpp)
    bool queryAllUnreadFriendRequest(QVector<FriendRequestInfo>& out) override;
    bool queryUnreadFriendRequestCount(int& count) override;
    bool clearUnreadFriendRequestStatus() override;
    bool queryFriendRequestSendTimeTag(quint64& timeTag) override;
    bool updateFriendRequestSendTimeTag(const quint64& timeTag) override;
    bool queryFriendRequestRecvTimeTag(quint64& timeTag) override;
    bool updateFriendRequestRecvTimeTag(const quint64& timeTag) override;
    bool queryAllFriendRequest(QVector<FriendRequestInfo>& out) override;
    bool queryFriendRequest(QVector<FriendRequestInfo>& out, int limit, quint64 date,
                            int sequenceId) override;
    bool querySomeoneFriendRequest(quint64 uid, QVector<FriendRequestInfo>& out) override;
    bool addFriendRequest(FriendRequestInfo& request) override;
    bool updateFriendRequest(quint64 uid, FriendRequestInfo& request) override;
    bool deleteOneFriendRequest(quint64 uid) override;
    bool handleOverdueFriendVerify(quint64 time) override;
    bool clearFriendRequestByTime(quint64 time) override;

    // Group notices (GroupNoticeStore.cpp)
    bool queryGroupNotice(QVector<GroupNoticeInfo>& out, int limit, quint64 date, int sequenceId) override;
    bool addGroupNotice(GroupNoticeInfo& notice) override;

    // Pinned messages (MsgTopInfoStore.cpp)
    void updateMessageTopInfo(std::shared_ptr<ClusterMessageTopInfo> info) override;
    bool queryMessageTopInfo(QVector<std::shared_ptr<ClusterMessageTopInfo>>& out) override;
    bool queryMessageTopInfo(const ClusterID& conversation,
                             std::shared_ptr<ClusterMessageTopInfo>& info) override;

    // Unknown messages (UnknownMsgStore.cpp)
    bool queryUnknownMsgs(std::vector<UnknownMsg>& out, int srcId, int limit) override;
    bool addUnknownMsgs(const std::vector<UnknownMsg>& msgs) override;
    bool deleteUnknownMsgs(const std::vector<int>& ids) override;

    // Assistant reply evaluations (AssistantEvaluateStore.cpp)
    void updateAssistantEvaluateInfo(std::shared_ptr<AssistantEvaluateInfo> info) override;
    bool queryAssistantEvaluateInfo(const ClusterID& conversation,
                                    QVector<std::shared_ptr<AssistantEvaluateInfo>>& out) override;
    bool queryAssistantEvaluateInfo(const ClusterID& conversation, quint64 msgID,
                                    std::shared_ptr<AssistantEvaluateInfo>& info) override;

signals:
    void updateClusterInfoAlias(quint64 uid, quint64 clusterId, QString alias);

private:
    friend struct KivEngine::SchemaTable;
    using Pool = CP::ConnectionPool<SQLite::Database>;
    using StoreOperation = KivEngine::StoreOperation;
    using CallSite = KivEngine::CallSite;

    // The shape of every store operation: the engine lock (locked only), then the calling thread's
    // connection and one query on it, released in the reverse order when the operation ends.
    // lockedOperation: a write under the engine mutex. unlockedOperation: a read (it may wait at the
    // read gate while the log is started over). unlockedWrite: a write of a single statement that
    // takes no engine mutex (SQLite's write lock orders it) and waits at no read gate.
    StoreOperation lockedOperation(const CallSite& site) {
        return StoreOperation(&m_mutex, *m_pConnectionPool, site, StoreOperation::Access::Write);
    }
    StoreOperation unlockedOperation(const CallSite& site) {
        return StoreOperation(nullptr, *m_pConnectionPool, site, StoreOperation::Access::Read);
    }
    StoreOperation unlockedWrite(const CallSite& site) {
        return StoreOperation(nullptr, *m_pConnectionPool, site, StoreOperation::Access::Write);
    }

    // Start-up (DataBaseEngineImpl.cpp)
    bool generateDbFile();

    // Schema (Schema.cpp)
    void createTables();
    bool queryTableVersion(Connection connection, int id, KivEngine::TableVersionItem& item);
    void createTableVersionTable(Connection connection);
    void createSnapTimeTable(Connection connection);
    void createSessionTable(Connection connection);
    void createChatMsgTable(Connection connection);
    void createChatMsgIndex(Connection connection);
    void createBizChatMsgTable(Connection connection);
    void createBizChatMsgIndex(Connection connection);
    void prepareUnsentIndex(Connection connection);
    void createUserInfoTable(Connection connection);
    void createClusterInfoTable(Connection connection);
    void createFriendRequestTable(Connection connection);
    void createGroupNoticeTable(Connection connection);
    void createClusterMemberTable(Connection connection);
    void createTimeTagInfoTable(Connection connection);
    void createMsgTopInfoTable(Connection connection);
    void createUnknownMsgTable(Connection connection);
    void createAssistantEvaluateInfoTable(Connection connection);
    void alterSessionColumn(Connection connection);
    void alterUserInfoColumn(Connection connection);
    void alterUserInfoColumn2(Connection connection);
    void repairSchema(Connection connection);
    // The message counts (ChatMsgCount.cpp): makes the store keep its count and notes which
    // statements the two counts can use.
    void prepareCounts(Connection connection);
    bool updateTableVersion();

    // Sync markers (SyncMarkerStore.cpp)
    bool queryTimeTag(QString& timeTagType, quint64& timeTag);
    bool updateTimeTag(QString& timeTagType, quint64 timeTag);

    // Chat messages (ChatMsgStore.cpp): the insert shared by addChatMsg and onChatMsgSentSuccess,
    // run on an operation that already holds the engine lock and an open transaction.
    // stored (when given) marks the records whose row was inserted.
    bool insertChatMsgs(StoreOperation& op, const std::vector<std::shared_ptr<ChatMsg>>& msgs,
                        std::vector<bool>* stored = nullptr);
    quint64 queryLastMsgID(Connection connection, const ClusterID& conversation);

    // Groups (ClusterInfoStore.cpp): run on the caller's connection and transaction.
    bool updateClusterMembers(Connection connection, const ClusterID& group,
                              const std::vector<std::shared_ptr<ClusterMemberInfo>>& members);
    bool queryClusterMembers(Connection connection, const ClusterID& group, ClusterInfo* info,
                             std::vector<std::shared_ptr<ClusterMemberInfo>>& members);

    std::shared_ptr<Pool> m_pConnectionPool;
    SqliteFactory* m_factory = nullptr;  // the pool's, which owns it
    std::mutex m_mutex;                  // the engine lock; see the comment at the top
    // The background write of the table versions, started by init (on the host's init thread) and
    // joined by the destructor: a thread of the engine's own, so that when release returns it has
    // ended, its thread-local state (SQLCipher's crypto library keeps some) destroyed. A thread of
    // Qt's global pool would outlive release and end only while the process exits, beside the
    // unloading of that library.
    std::thread m_tableVersionThread;
    // Set by init (prepareCounts): whether the store keeps its message count, and whether
    // clusterId_index covers calcValidMsgCount. Read by the counts on any thread.
    std::atomic<bool> m_countKept{false};
    std::atomic<bool> m_validCountCovered{false};
    // Set by init (prepareUnsentIndex): whether biz_clusterId_index holds msgID after the
    // conversation, so that the history reads walk only the unsent messages of the positions asked.
    std::atomic<bool> m_unsentByPosition{false};
    // The message search index, started by init; declared last so that it stops first.
    std::shared_ptr<KivEngine::MessageSearch> m_pSearch;
};
