// The text tables and JSON of conversations and messages, and the names of their values, shared by
// the listing commands and the demo. Output only: nothing here reads a store.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivCommonEngine/Session.h"
#include "StoreRows.h"

namespace Kivdb {

QString clusterTypeName(KivEngine::ClusterType type);
// "single", "group", "class", "system", "unknown" or a number; false when it is none of them.
bool parseClusterType(const QString& text, KivEngine::ClusterType& type);
QString sentStatusName(KivEngine::ChatMsg::SentStatus status);
QString formatTime(qint64 secondsSinceEpoch);
void printSessionTable(const std::vector<std::shared_ptr<KivEngine::Session>>& sessions, int width,
                       quint64 myUid);
// The messages with their table and local id: two tables number their rows separately.
void printMessageTable(const MessageList& messages, int width, bool withHeader = true);
// Messages from the engine, whose table follows from their state (only sent ones are in ChatMsg).
void printMessageTable(const std::vector<std::shared_ptr<KivEngine::ChatMsg>>& messages, int width,
                       bool withHeader = true);
MessageList asStored(const std::vector<std::shared_ptr<KivEngine::ChatMsg>>& messages);
QString tableName(const StoredMessage& message);
QByteArray sessionJson(const KivEngine::Session& session);
QByteArray messageJson(const StoredMessage& message);
// Newest last message first, as a conversation list shows them.
void sortSessions(std::vector<std::shared_ptr<KivEngine::Session>>& sessions);

}  // namespace Kivdb
