// Chat messages: send status, the move of a sent message, and changes to stored messages. Every
// operation here holds the engine lock for its write. Statements address a message by its local id
// alone; the table a statement goes to decides which message it changes.
#include <QMessageLogger>

#include "ChatMsgRow.h"
#include "DataBaseEngineImpl.h"
#include "JsonMemberMerge.h"

namespace ChatMsgRow = KivEngine::ChatMsgRow;

namespace {

const QString kResetSentStatus =
    QStringLiteral("UPDATE BizChatMsg SET sentStatus=:sentStatus WHERE sentStatus=:Loading");
const QString kUpdateSentStatus =
    QStringLiteral("UPDATE BizChatMsg SET sentStatus=:sentStatus WHERE localID=:localID");
const QString kDeleteBizChatMsg = QStringLiteral("DELETE FROM BizChatMsg WHERE localID=:localID");
const QString kUpdateTranslatedAndExtraChatMsg = QStringLiteral(R"(UPDATE ChatMsg
SET translated=:translated,extra=:extra,sentStatus=:sentStatus,content=:content
WHERE localID=:localID)");
const QString kUpdateTranslatedAndExtraBizChatMsg = QStringLiteral(R"(UPDATE BizChatMsg
SET translated=:translated,extra=:extra,sentStatus=:sentStatus,content=:content
WHERE localID=:localID)");
const QString kUpdateExtra = QStringLiteral("UPDATE ChatMsg SET extra=:extra WHERE localID=:localID");
const QString kUpdateContentChatMsg =
    QStringLiteral("UPDATE ChatMsg SET content=:content WHERE localID=:localID");
const QString kUpdateContentBizChatMsg =
    QStringLiteral("UPDATE BizChatMsg SET content=:content WHERE localID=:localID");
const QString kUndoChatMsg =
    QStringLiteral("UPDATE ChatMsg SET type=:type,isUndone=:isUndone,time=:time WHERE localID=:localID");
const QString kUpdateTypeAndExtra =
    QStringLiteral("UPDATE ChatMsg SET type=:type,extra=:extra WHERE localID=:localID");

// The column a one-member merge writes, with its statement, text parameter and info line words.
struct JsonColumn {
    const QString& sql;
    const char* parameter;
    const char* logText;
};
const JsonColumn kExtraColumn{kUpdateExtra, ":extra", "Update Chat Msg Extra, Extra:"};
const JsonColumn kContentColumn{kUpdateContentChatMsg, ":content", "Update Chat Msg Content, Content:"};

const char kEmptyMessage[] = "empty message pointer";

void bindLocalID(KivSQLite::KivSqlQuery& q, quint64 localID) {
    q.bindValue(QStringLiteral(":localID"), localID);
}

// Hiding and restoring a message write the same two columns.
bool writeTypeAndExtra(KivEngine::StoreOperation& op, const KivEngine::ChatMsg& msg) {
    return op.run(kUpdateTypeAndExtra, [&](auto& q) {
        q.bindValue(QStringLiteral(":type"), static_cast<int>(msg.type()));
        bindLocalID(q, msg.localID());
        q.bindValue(QStringLiteral(":extra"), msg.extra());
    });
}

// The one-member update of a JSON column. op holds the engine lock from before readStored runs to
// after the commit, so two merges into the same message cannot both start from the same old text
// and lose one another's member. readStored must take no lock of its own; it returns false when its
// statement failed.
template <typename ReadStored>
bool writeMergedMember(KivEngine::StoreOperation& op, const KivEngine::CallSite& site,
                       const JsonColumn& column, ReadStored&& readStored,
                       const KivEngine::ClusterID& conversation, quint64 localID, const QString& objName,
                       const QVariant& value) {
    // A read that failed has not shown what the text holds: merging into an empty object would
    // replace the other members with nothing, so the update fails and writes nothing (the read has
    // logged its failure). A row that is not there, or a text that is empty, is merged into an
    // empty object.
    QString stored;
    if (!readStored(stored)) return false;
    const QString merged = KivEngine::mergeJsonMember(stored, objName, value);

    const bool result = op.inTransaction(KivEngine::StoreOperation::BatchEnd::CommitSucceeded, [&] {
        return op.run(column.sql, [&](auto& q) {
            bindLocalID(q, localID);
            q.bindValue(QString::fromLatin1(column.parameter), merged);
        });
    });
    QMessageLogger(site.file, site.line, site.function).info()
        << column.logText << merged << " ClusterId:" << conversation.id() << " LocalId:" << localID
        << " ObjName:" << objName << " Value:" << value;
    return result;
}

}  // namespace

bool DataBaseEngineImpl::resetChatMsgSentStatus() {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kResetSentStatus, [](auto& q) {
        q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(ChatMsg::Failed));
        q.bindValue(QStringLiteral(":Loading"), static_cast<int>(ChatMsg::Loading));
    });
}

bool DataBaseEngineImpl::updateChatMsgSentStatus(const std::shared_ptr<ChatMsg>& msg) {
    const CallSite site = KIV_CALL_SITE;
    if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
    StoreOperation op = lockedOperation(site);
    return op.run(kUpdateSentStatus, [&](auto& q) {
        q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(msg->sentStatus()));
        bindLocalID(q, msg->localID());
    });
}

// The delete from BizChatMsg and the insert into the message's final table are one transaction
// under one hold of the lock: a reader finds the message in one table or the other, never in
// neither, and a failed insert leaves it where it was.
bool DataBaseEngineImpl::onChatMsgSentSuccess(std::shared_ptr<ChatMsg>& msg) {
    const CallSite site = KIV_CALL_SITE;
    if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
    // The insert writes the new local id (and, for a message that stays unsent, its new position)
    // into the record; when the move is undone the record must still name the row that stays.
    const quint64 oldLocalID = msg->localID();
    const quint64 oldMsgID = msg->msgID();
    StoreOperation op = lockedOperation(site);
    const bool moved = op.inTransaction(StoreOperation::BatchEnd::AllOrNothing, [&] {
        if (!op.run(kDeleteBizChatMsg, [&](auto& q) { bindLocalID(q, oldLocalID); })) return false;
        return insertChatMsgs(op, {msg});
    });
    if (!moved) {
        msg->setLocalID(oldLocalID);
        msg->setMsgID(oldMsgID);
    }
    return moved;
}

bool DataBaseEngineImpl::updateChatMsgTranslatedAndExtra(const std::shared_ptr<ChatMsg>& msg) {
    const CallSite site = KIV_CALL_SITE;
    if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
    // The status written is the one that chose the table, so the message never changes tables here.
    const QString& sql = ChatMsgRow::belongsToChatMsg(*msg) ? kUpdateTranslatedAndExtraChatMsg
                                                            : kUpdateTranslatedAndExtraBizChatMsg;
    StoreOperation op = lockedOperation(site);
    return op.run(sql, [&](auto& q) {
        bindLocalID(q, msg->localID());
        q.bindValue(QStringLiteral(":translated"), msg->translated());
        q.bindValue(QStringLiteral(":extra"), msg->extra());
        q.bindValue(QStringLiteral(":sentStatus"), static_cast<int>(msg->sentStatus()));
        q.bindValue(QStringLiteral(":content"), msg->content());
    });
}

bool DataBaseEngineImpl::updateChatMsgExtra(const ClusterID& conversation, quint64 localID,
                                            const QString& objName, const QVariant& value) {
    const CallSite site = KIV_CALL_SITE;
    StoreOperation op = lockedOperation(site);
    // queryExtraByLocalID takes no lock, so it may run under this one.
    return writeMergedMember(
        op, site, kExtraColumn,
        [&](QString& text) { return queryExtraByLocalID(conversation, localID, text); }, conversation,
        localID, objName, value);
}

bool DataBaseEngineImpl::updateChatMsgContent(const std::vector<std::shared_ptr<ChatMsg>>& msgs) {
    if (msgs.empty()) return true;
    const CallSite site = KIV_CALL_SITE;
    StoreOperation op = lockedOperation(site);
    return op.batch(
        msgs, StoreOperation::BatchEnd::CommitSucceeded, [&](const std::shared_ptr<ChatMsg>& msg) {
            if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
            const QString& sql =
                ChatMsgRow::belongsToChatMsg(*msg) ? kUpdateContentChatMsg : kUpdateContentBizChatMsg;
            return op.run(sql, [&](auto& q) {
                bindLocalID(q, msg->localID());
                q.bindValue(QStringLiteral(":content"), msg->content());
            });
        });
}

bool DataBaseEngineImpl::updateChatMsgContent(const ClusterID& conversation, quint64 localID,
                                              const QString& objName, const QVariant& value) {
    const CallSite site = KIV_CALL_SITE;
    StoreOperation op = lockedOperation(site);
    // queryContentByLocalID takes no lock, so it may run under this one.
    return writeMergedMember(
        op, site, kContentColumn,
        [&](QString& text) { return queryContentByLocalID(conversation, localID, text); }, conversation,
        localID, objName, value);
}

bool DataBaseEngineImpl::undoChatMsg(const std::shared_ptr<ChatMsg>& msg) {
    const CallSite site = KIV_CALL_SITE;
    if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
    StoreOperation op = lockedOperation(site);
    return op.run(kUndoChatMsg, [&](auto& q) {
        q.bindValue(QStringLiteral(":type"), static_cast<int>(msg->type()));
        bindLocalID(q, msg->localID());
        q.bindValue(QStringLiteral(":isUndone"), msg->isUndone() ? 1 : 0);
        q.bindValue(QStringLiteral(":time"), msg->time());
    });
}

// Hiding and restoring differ only in the type and extra the caller has put into the record.
bool DataBaseEngineImpl::shieldingChatMsg(const std::shared_ptr<ChatMsg>& msg) {
    const CallSite site = KIV_CALL_SITE;
    if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
    StoreOperation op = lockedOperation(site);
    return writeTypeAndExtra(op, *msg);
}

bool DataBaseEngineImpl::recoverChatMsg(const std::shared_ptr<ChatMsg>& msg) {
    const CallSite site = KIV_CALL_SITE;
    if (KivEngine::refuseEmpty(msg, site, kEmptyMessage)) return false;
    StoreOperation op = lockedOperation(site);
    return writeTypeAndExtra(op, *msg);
}
