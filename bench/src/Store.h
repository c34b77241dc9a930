// Store: the operations the workloads measure, as one interface over the three contestants (the
// engine, the SQLCipher C API by hand, QtSql). Every contestant runs the engine's SQL texts and
// hands back the same records; each calling thread works on its own connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/Session.h"

namespace Bench {

using KivEngine::ChatMsg;
using KivEngine::ChatMsgType;
using KivEngine::ClusterID;
using KivEngine::Session;
using MsgPtr = std::shared_ptr<ChatMsg>;
using Msgs = std::vector<MsgPtr>;

class Store {
public:
    virtual ~Store() = default;

    virtual bool addChatMsg(const Msgs& msgs) = 0;
    virtual bool queryChatMsgs(const ClusterID& conversation, Msgs& out, int limit, quint64 destMsgID) = 0;
    virtual bool queryLastChatMsg(const ClusterID& conversation, MsgPtr& out) = 0;
    virtual bool queryChatMsgCount(int& count) = 0;
    virtual int calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) = 0;
    virtual bool queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                        std::vector<quint64>& out) = 0;
    virtual bool queryPreviousMsg(const ClusterID& conversation, const MsgPtr& current, ChatMsgType type,
                                  MsgPtr& out) = 0;
    virtual bool queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID, MsgPtr& out) = 0;
    virtual bool queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                  std::vector<quint64>& out) = 0;
    virtual bool querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) = 0;
    virtual bool updateSession(const std::vector<std::shared_ptr<Session>>& sessions) = 0;

    // Closes the calling thread's connection where the contestant lets a thread do that (the
    // engine keeps every thread's connection until it is released).
    virtual void closeThreadConnection() {}
    // Waits, untimed, until whatever the contestant does in the background after a start or a
    // write is done (the engine's search index has caught up with the store).
    virtual void settle() {}
};

}  // namespace Bench
