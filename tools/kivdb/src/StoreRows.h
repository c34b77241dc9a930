// The conversation list and message history read straight from a store file through the tool's
// read-only connection (StoreFile), for sessions and history: the same rows, in the same order, as
// the engine's querySession and queryChatMsgs give, without starting the engine (whose init writes
// to the file). Columns are read by name, so a store of an older table version (a Session table
// without msgExtra) reads as it is.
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

// Where the page below `before` starts (see ListCommands.cpp for why a page starts at its oldest
// server position). empty when there is nothing below `before`.
bool historyPageStart(const StoreFile& store, const KivEngine::ClusterID& conversation, int limit,
                      quint64 before, bool& empty, quint64& start, bool& hasOlder, QString& error);

// Every message of the conversation with first <= msgID <= last, by position, ChatMsg rows before
// BizChatMsg rows at one position, each table in local id order.
bool readHistoryRange(const StoreFile& store, const KivEngine::ClusterID& conversation, quint64 first,
                      quint64 last, MessageList& messages, QString& error);

}  // namespace Kivdb
