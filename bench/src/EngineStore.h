// The engine as a contestant: the exported interface, started on a data directory with or without
// a passphrase. Only one engine exists at a time (it is a singleton), so switching between the
// encrypted and the plain store releases it and starts it again.
#pragma once

#include <QString>

#include "Store.h"

namespace KivEngine {
class DataBaseEngine;
}

namespace Bench {

class EngineStore : public Store {
public:
    // Starts the engine on dataDir (keyed with passphrase, plain when it is empty) unless it already
    // runs there; returns the store.
    static EngineStore& activate(const QString& dataDir, const QString& passphrase);
    // Releases the engine (every thread's connection closes).
    static void shutDown();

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
    void settle() override;
    bool clearChatMsg();

private:
    KivEngine::DataBaseEngine* m_engine = nullptr;  // the host keeps the instance pointer too
};

}  // namespace Bench
