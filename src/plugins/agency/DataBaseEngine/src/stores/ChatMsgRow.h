// The row mapping of the two message tables, ChatMsg and BizChatMsg (same 18 columns), written
// once per direction and shared by every operation that reads or writes a whole message row.
//
// Design note: a whole row is read through column positions resolved once per statement
// (ColumnPositions.h) and typed reads, not by name as the ordinary stores read: history pages and
// lookups (benchmarks W3, W5) read thousands of rows, and a lookup by name and a QVariant for each of
// 18 columns were a measurable part of every row. Its statements live in StoreSql.h.
#pragma once

#include <QString>
#include <memory>

#include "KivCommonEngine/ChatMsg.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace KivEngine {
namespace ChatMsgRow {

// The table rule: a message whose status is Success belongs to ChatMsg, any other to BizChatMsg.
inline bool belongsToChatMsg(const ChatMsg& msg) {
    return msg.sentStatus() == ChatMsg::Success;
}

// The insert of a whole row into ChatMsg or BizChatMsg (":pushContent" is never bound).
const QString& insertSql(bool intoChatMsg);

// Binds the 16 values of a whole row from the record (":msgID" through ":extra").
void bind(KivSQLite::KivSqlQuery& query, const ChatMsg& msg);

// Builds a new record from the current row of a "SELECT *" on either table.
std::shared_ptr<ChatMsg> read(const KivSQLite::KivSqlQuery& query);

// Binds the message types that change other messages (":Undo", ":Modify", ":Hide",
// ":SensitiveCmd"), which counts and the last message leave out.
void bindCommandTypes(KivSQLite::KivSqlQuery& query);

// The position an unsent message takes in the history: never below this.
constexpr quint64 kMinPosition = 10001;

}  // namespace ChatMsgRow
}  // namespace KivEngine
