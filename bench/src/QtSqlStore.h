// The peer: the engine's operations written with QtSql (QSqlQuery on the QSQLITE driver), the way a
// host developer would at best: one forward-only QSqlQuery prepared per text and per thread and
// reused, values bound by name as QVariant, columns read by index (looked up by name once per
// query). QtSql has no cipher, so it runs on an unencrypted store with the engine's other pragmas.
#pragma once

#include <QString>

#include "Store.h"

namespace Bench {

class QtSqlStore : public Store {
public:
    explicit QtSqlStore(QString file);
    ~QtSqlStore() override;

    bool addChatMsg(const Msgs& msgs) override;
    bool queryChatMsgs(const ClusterID& conversation, Msgs& out, int limit, quint64 destMsgID) override;
    bool queryLastChatMsg(const ClusterID& conversation, MsgPtr& out) override;
    bool queryChatMsgCount(int& count) override;
    int calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) override;
    bool queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                std::vector<quint64>& out) override;
    bool queryPreviousMsg(const ClusterID& conversation, const MsgPtr& current, ChatMsgType type,
                          MsgPtr& out) override;
    bool queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID, MsgPtr& out) override;
    bool queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                          std::vector<quint64>& out) override;
    bool querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) override;
    bool updateSession(const std::vector<std::shared_ptr<Session>>& sessions) override;
    void closeThreadConnection() override;

    // The SQLite library the driver runs on (sqlite_version(), and cipher_version when it is
    // SQLCipher's), for the report.
    QString libraryVersion();

    struct Connection;

private:
    Connection& connection();

    QString m_file;
    int m_serial;
};

}  // namespace Bench
