// Conversation list: one Session row per conversation, holding a copy of its last message, its
// unread count and its mention and visibility flags. The host owns the meaning of the values; the
// store only copies them, except for the last-message update, the visibility update (which also
// clears the unread count) and the visible-only listing.
//
// Design note: an entry is read through column positions resolved once per statement
// (ColumnPositions.h) and typed reads, as ChatMsgRow reads a message, not by name as the
// ordinary stores read: the host lists every entry at start-up (benchmark W4, 10,000 entries), and
// a lookup by name and a QVariant for each of 18 columns were a measurable part of every entry.
#include <QDebug>
#include <exception>

#include "ColumnPositions.h"
#include "DataBaseEngineImpl.h"
#include "StoreSql.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ChatMsgType;
using KivEngine::ClusterID;
using KivEngine::Session;
using Query = KivSQLite::KivSqlQuery;

// Texts in StoreSql.h, where the benchmark's baselines take them from too.
const QString kUpdateSession = QString::fromLatin1(KivEngine::StoreSql::kUpdateSession);
const QString kUpdateUnreadCount = QStringLiteral(R"(UPDATE Session
SET unreadCount=:unreadCount
WHERE clusterID=:clusterID AND clusterType=:clusterType)");
const QString kUpdateLastMsg = QStringLiteral(R"(UPDATE Session
SET msgContent=:msgContent, talkerUID=:talkerUID, msgTime=:msgTime, msgType=:msgType
WHERE clusterID=:clusterID AND clusterType=:clusterType)");
const QString kUpdateIsVisible = QStringLiteral(R"(UPDATE Session
SET isVisible=:isVisible,unreadCount=0
WHERE clusterID=:clusterID AND clusterType=:clusterType)");
const QString kDeleteSession =
    QStringLiteral("DELETE FROM Session WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kQuerySession =
    QStringLiteral("SELECT * FROM Session WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kQueryAllSessions = QString::fromLatin1(KivEngine::StoreSql::kQueryAllSessions);
const QString kQueryVisibleSessions = QString::fromLatin1(KivEngine::StoreSql::kQueryVisibleSessions);
const QString kClearSession = QStringLiteral("DELETE FROM Session");

// The 18 values of a whole entry.
void bindSession(Query& q, const Session& s) {
    KivEngine::bindClusterID(q, s.clusterID());
    q.bindValue(QStringLiteral(":talkerUID"), s.talkerUID());
    q.bindValue(QStringLiteral(":strTalker"), s.strTalker());
    q.bindValue(QStringLiteral(":msgType"), static_cast<int>(s.msgType()));
    q.bindValue(QStringLiteral(":msgSentStatus"), static_cast<int>(s.msgSentStatus()));
    q.bindValue(QStringLiteral(":msgLocalID"), s.msgLocalID());
    q.bindValue(QStringLiteral(":msgID"), s.msgID());
    // The entry's time is unsigned: zero-extended, so a time past 2^31 stays positive.
    q.bindValue(QStringLiteral(":msgTime"), static_cast<quint64>(s.msgTime()));
    q.bindValue(QStringLiteral(":msgContent"), s.msgContent());
    q.bindValue(QStringLiteral(":msgIsUndone"), s.msgIsUndone() ? 1 : 0);
    q.bindValue(QStringLiteral(":unreadCount"), s.unreadCount());
    q.bindValue(QStringLiteral(":isAtMe"), s.isMentionMe() ? 1 : 0);
    q.bindValue(QStringLiteral(":isVisible"), s.isVisible() ? 1 : 0);
    q.bindValue(QStringLiteral(":topMsgID"), s.topMsgID());
    q.bindValue(QStringLiteral(":svrIndex"), s.svrIndex());
    q.bindValue(QStringLiteral(":lastMsgID"), s.lastMsgID());
    q.bindValue(QStringLiteral(":msgExtra"), s.msgExtra());
}

// The 18 columns of an entry, in the table's order; the names in the order of the enum.
// clang-format off
enum Column {
    iClusterID, iClusterType, iTalkerUID, iStrTalker, iMsgType, iMsgSentStatus, iMsgLocalID, iMsgID,
    iMsgTime, iMsgContent, iMsgIsUndone, iUnreadCount, iIsAtMe, iIsVisible, iTopMsgID, iSvrIndex,
    iLastMsgID, iMsgExtra, kColumns
};
// clang-format on
const char kColumnNames[] =
    "clusterID clusterType talkerUID strTalker msgType msgSentStatus msgLocalID msgID msgTime "
    "msgContent msgIsUndone unreadCount isAtMe isVisible topMsgID svrIndex lastMsgID msgExtra";

// A new record from the current row of a "SELECT *" on Session. Each column is converted as
// value(name).toX() would, without a QVariant or a name lookup per column.
std::shared_ptr<Session> readSession(const Query& q) {
    thread_local KivEngine::ColumnPositions<kColumns> positions;
    const int* at = positions.in(q, kColumnNames);
    auto s = std::make_shared<Session>();
    s->setClusterID(KivEngine::readClusterID(q, at[iClusterID], at[iClusterType]));
    s->setTalkerUID(q.uLongLongValue(at[iTalkerUID]));
    s->setStrTalker(q.stringValue(at[iStrTalker]));
    s->setMsgType(static_cast<ChatMsgType>(q.intValue(at[iMsgType])));
    s->setMsgSentStatus(static_cast<ChatMsg::SentStatus>(q.intValue(at[iMsgSentStatus])));
    s->setMsgLocalID(q.uLongLongValue(at[iMsgLocalID]));
    s->setMsgID(q.uLongLongValue(at[iMsgID]));
    s->setMsgTime(q.uIntValue(at[iMsgTime]));
    s->setMsgContent(q.stringValue(at[iMsgContent]));
    s->setMsgIsUndone(q.boolValue(at[iMsgIsUndone]));
    s->setUnreadCount(static_cast<unsigned int>(q.intValue(at[iUnreadCount])));
    s->setIsMentionMe(q.boolValue(at[iIsAtMe]));
    s->setIsVisible(q.boolValue(at[iIsVisible]));
    s->setTopMsgID(q.uLongLongValue(at[iTopMsgID]));
    s->setSvrIndex(q.uLongLongValue(at[iSvrIndex]));
    s->setLastMsgID(q.uLongLongValue(at[iLastMsgID]));
    s->setMsgExtra(q.stringValue(at[iMsgExtra]));
    return s;
}

QString exceptionText(const std::exception& e) {
    return QStringLiteral("exception: ") + QString::fromLocal8Bit(e.what());
}

}  // namespace

bool DataBaseEngineImpl::updateSession(const std::vector<std::shared_ptr<Session>>& sessions) {
    if (sessions.empty()) return true;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    // One transaction, so the whole list costs one commit; a row that fails does not undo the others.
    return op.batch(sessions, StoreOperation::BatchEnd::CommitSucceeded,
                    [&](const std::shared_ptr<Session>& s) {
                        if (refuseEmpty(s, KIV_CALL_SITE, "updateSession: empty session pointer skipped"))
                            return false;
                        return op.run(kUpdateSession, [&](Query& q) { bindSession(q, *s); });
                    });
}

bool DataBaseEngineImpl::updateSession(const std::shared_ptr<Session>& session) {
    if (!session) return true;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kUpdateSession, [&](Query& q) { bindSession(q, *session); });
}

bool DataBaseEngineImpl::updateSessionUnreadCount(const ClusterID& conversation, int unreadCount) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kUpdateUnreadCount, [&](Query& q) {
        q.bindValue(QStringLiteral(":unreadCount"), unreadCount);
        KivEngine::bindClusterID(q, conversation);
    });
}

bool DataBaseEngineImpl::updateSessionLastMsg(const std::shared_ptr<ChatMsg>& msg) {
    if (KivEngine::refuseEmpty(msg, KIV_CALL_SITE, "updateSessionLastMsg: empty message pointer"))
        return false;
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    // Written as given: the entry follows the message it is handed, even an older one.
    return op.run(kUpdateLastMsg, [&](Query& q) {
        q.bindValue(QStringLiteral(":msgContent"), msg->content());
        q.bindValue(QStringLiteral(":talkerUID"), msg->talkerUID());
        // A message time is signed: sign-extended, so a negative time keeps its value in the column.
        q.bindValue(QStringLiteral(":msgTime"), static_cast<quint64>(static_cast<qint64>(msg->time())));
        q.bindValue(QStringLiteral(":msgType"), static_cast<int>(msg->type()));
        KivEngine::bindClusterID(q, msg->clusterID());
    });
}

bool DataBaseEngineImpl::updateSessionIsVisible(const ClusterID& conversation, bool isVisible) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kUpdateIsVisible, [&](Query& q) {
        q.bindValue(QStringLiteral(":isVisible"), isVisible ? 1 : 0);
        KivEngine::bindClusterID(q, conversation);
    });
}

bool DataBaseEngineImpl::deleteSession(const ClusterID& conversation) {
    StoreOperation op = lockedOperation(KIV_CALL_SITE);
    return op.run(kDeleteSession, [&](Query& q) { KivEngine::bindClusterID(q, conversation); });
}

bool DataBaseEngineImpl::querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) {
    out.clear();
    try {
        StoreOperation op = unlockedOperation(KIV_CALL_SITE);
        const bool ok = op.read(
            includeHidden ? kQueryAllSessions : kQueryVisibleSessions, [](Query&) {},
            [&](const Query& q) { out.push_back(readSession(q)); });
        if (!ok) out.clear();  // a list cut short is not handed over as the list
        return ok;
    } catch (const std::exception& e) {
        qInfo() << exceptionText(e);
        out.clear();
        return false;
    }
}

bool DataBaseEngineImpl::querySession(const ClusterID& conversation, std::shared_ptr<Session>& out) {
    try {
        StoreOperation op = unlockedOperation(KIV_CALL_SITE);
        std::shared_ptr<Session> found;
        const bool ok = op.read(
            kQuerySession, [&](Query& q) { KivEngine::bindClusterID(q, conversation); },
            [&](const Query& q) { found = readSession(q); });
        if (ok && found) out = std::move(found);
        return ok;
    } catch (const std::exception& e) {
        qInfo() << exceptionText(e);
        return false;
    }
}

bool DataBaseEngineImpl::clearSession() {
    StoreOperation op = unlockedWrite(KIV_CALL_SITE);
    return op.run(kClearSession);
}
