// The conversation list and message history read straight from a store file through the tool's
// read-only connection (StoreFile), for sessions and history: the same rows, in the same order, as
// the engine's querySession and queryChatMsgs give, without starting the engine (whose init writes
// to the file). Messages are built by the engine's own row mapping (ChatMsgRow); conversation
// entries are read by name, so a store of an older table version (a Session table without
// msgExtra) reads as it is.
#pragma once

#include <memory>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/Session.h"
#include "StoreFile.h"

namespace Kivdb {

// A message with the table it is stored in: ChatMsg and BizChatMsg number their rows separately,
// so a local id means nothing without its table.
struct StoredMessage {
    std::shared_ptr<KivEngine::ChatMsg> message;
    bool pendingTable = false;  // true: BizChatMsg
};
using MessageList = std::vector<StoredMessage>;

// Every conversation entry (with hidden ones when all). False with SQLite's text on failure.
bool readSessions(const StoreFile& store, bool all,
                  std::vector<std::shared_ptr<KivEngine::Session>>& sessions, QString& error);

// The type of the conversation entry with this id when exactly one has it.
bool conversationTypeOf(const StoreFile& store, quint64 id, KivEngine::ClusterType& type);

// Where a page of history starts, from the positions and send states of the messages of a page by
// count (the engine's, or the store's own rows): at its oldest server position, else at its oldest
// position (see ListCommands.cpp for why).
class PageStart {
public:
    // oldest: the page's oldest position as far as known before its messages are added.
    explicit PageStart(quint64 oldest) : m_oldest(oldest) {}
    void add(quint64 position, int sentStatus);
    quint64 start() const { return m_haveServer ? m_oldestServer : m_oldest; }
    // Whether older messages are left below the page (it was full, or it starts above its oldest).
    bool hasOlder(int limit) const { return m_oldest < start() || m_count >= static_cast<size_t>(limit); }

private:
    quint64 m_oldest;
    quint64 m_oldestServer = 0;
    bool m_haveServer = false;
    size_t m_count = 0;
};

// Where the page below `before` starts (PageStart over the store's rows). empty when there is nothing below
// `before`.
bool historyPageStart(const StoreFile& store, const KivEngine::ClusterID& conversation, int limit,
                      quint64 before, bool& empty, quint64& start, bool& hasOlder, QString& error);

// Every message of the conversation with first <= msgID <= last, by position, ChatMsg rows before
// BizChatMsg rows at one position, each table in local id order.
bool readHistoryRange(const StoreFile& store, const KivEngine::ClusterID& conversation, quint64 first,
                      quint64 last, MessageList& messages, QString& error);

}  // namespace Kivdb
