// The limit: the engine's operations written by hand against the SQLCipher C API, with one
// prepared statement per text (compiled on a connection's first use of the text and kept),
// parameter indexes resolved once per statement, columns read by position, and texts handed to
// SQLite without a copy. Same file, key, pragmas and busy time-out as the engine; it hands back the
// same records, so it does all the work the engine must do and nothing else.
#pragma once

#include <QByteArray>
#include <QString>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Bench {

// One connection and its statements. Used by one thread at a time.
class RawConnection {
public:
    // Opens and keys the file and sets the engine's pragmas (WAL, synchronous=FULL, ...); throws
    // std::runtime_error on failure.
    RawConnection(const QString& file, const QString& passphrase, int busyTimeoutMs = 5000);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    struct Prepared {
        sqlite3_stmt* statement = nullptr;
        std::vector<int> index;  // parameter index of each name given to prepared(), in that order
    };
    // The statement of a text (a constant whose address identifies it), compiled on first use.
    Prepared& prepared(const char* sql, std::initializer_list<const char*> names);
    // Runs text without rows; throws std::runtime_error on failure.
    void exec(const char* sql);
    sqlite3* handle() const { return m_db; }
    // Whether the store holds validcount_index (looked up once per connection).
    bool hasValidCountIndex();

private:
    sqlite3* m_db = nullptr;
    int m_validCountIndex = -1;  // -1 until looked up, then 0 or 1
    std::unordered_map<const char*, Prepared> m_statements;
};

// Binds a whole message row to the prepared insert; the UTF-8 forms live in keep until the step.
struct RowTexts {
    QByteArray strTalker, mentions, content, translated, extra;
};
void bindMessageRow(RawConnection::Prepared& insert, const ChatMsg& msg, RowTexts& keep);
RawConnection::Prepared& messageInsert(RawConnection& connection, bool intoChatMsg);
RawConnection::Prepared& sessionInsert(RawConnection& connection);
void bindSessionRow(RawConnection::Prepared& insert, const Session& session, RowTexts& keep);
// Steps a statement that returns no rows and resets it; false on failure (message on stderr).
bool stepDone(sqlite3_stmt* statement);

class RawStore : public Store {
public:
    RawStore(QString file, QString passphrase);
    ~RawStore() override;

    bool addChatMsg(const Msgs& msgs) override;
    bool queryChatMsgs(const ClusterID& conversation, Msgs& out, int limit, quint64 destMsgID) override;
    bool queryLastChatMsg(const ClusterID& conversation, MsgPtr& out) override;
    bool queryChatMsgCount(int& count) override;
    int calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) override;
    // What the two counts cost before the store kept its count and clusterId_index covered the
    // range (the counts figures set them beside the engine's).
    bool countRowsOfBothTables(int& count);
    int calcValidMsgCountThroughRows(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID);
    // A plain DELETE of every row of both message tables, one statement each, as clearChatMsg runs.
    bool clearChatMsg();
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

private:
    RawConnection& connection();  // the calling thread's, opened on its first request
    quint64 lastMsgID(RawConnection& c, const ClusterID& conversation);
    int validCount(const char* sql, const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID);

    QString m_file;
    QString m_passphrase;
    int m_serial;
    std::mutex m_writeMutex;  // writers take it, as the engine's writes take the engine mutex
};

}  // namespace Bench
