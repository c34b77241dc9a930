// Conversation list: one Session row per conversation, holding a copy of its last message, its
// unread count and its mention and visibility flags. The host owns the meaning of the values; the
// store only copies them, except for the last-message update, the visibility update (which also
// clears the unread count) and the visible-only listing.
#include <QDebug>
#include <exception>

#include "DataBaseEngineImpl.h"

namespace {

using KivEngine::ChatMsg;
using KivEngine::ChatMsgType;
using KivEngine::ClusterID;
using KivEngine::ClusterType;
using KivEngine::Session;
using Query = KivSQLite::KivSqlQuery;

// The whole-entry write gives its 18 values by position, so it relies on the column order of the
// table; msgExtra is last both in a new table and in one that received it by migration.
const QString kUpdateSession = QStringLiteral(
    "INSERT OR REPLACE INTO Session VALUES(:clusterID, :clusterType, :talkerUID, :strTalker, :msgType, "
    ":msgSentStatus,:msgLocalID, :msgID, :msgTime, :msgContent, :msgIsUndone, :unreadCount, :isAtMe, "
    ":isVisible, "
    ":topMsgID, :svrIndex, :lastMsgID, :msgExtra)");
const QString kUpdateUnreadCount = QStringLiteral(
    "UPDATE Session SET unreadCount=:unreadCount WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kUpdateLastMsg = QStringLiteral(
    "UPDATE Session SET msgContent=:msgContent, talkerUID=:talkerUID, msgTime=:msgTime, msgType=:msgType "
    "WHERE "
    "clusterID=:clusterID AND clusterType=:clusterType");
const QString kUpdateIsVisible = QStringLiteral(
    "UPDATE Session SET isVisible=:isVisible,unreadCount=0 WHERE clusterID=:clusterID AND "
    "clusterType=:clusterType");
const QString kDeleteSession =
    QStringLiteral("DELETE FROM Session WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kQuerySession =
    QStringLiteral("SELECT * FROM Session WHERE clusterID=:clusterID AND clusterType=:clusterType");
const QString kQueryAllSessions = QStringLiteral("SELECT * FROM Session");
const QString kQueryVisibleSessions = QStringLiteral("SELECT * FROM Session WHERE isVisible=1");
const QString kClearSession = QStringLiteral("DELETE FROM Session");

// Column names, built once.
const QString cClusterID = QStringLiteral("clusterID");
const QString cClusterType = QStringLiteral("clusterType");
const QString cTalkerUID = QStringLiteral("talkerUID");
const QString cStrTalker = QStringLiteral("strTalker");
const QString cMsgType = QStringLiteral("msgType");
const QString cMsgSentStatus = QStringLiteral("msgSentStatus");
const QString cMsgLocalID = QStringLiteral("msgLocalID");
const QString cMsgID = QStringLiteral("msgID");
const QString cMsgTime = QStringLiteral("msgTime");
const QString cMsgContent = QStringLiteral("msgContent");
const QString cMsgIsUndone = QStringLiteral("msgIsUndone");
const QString cUnreadCount = QStringLiteral("unreadCount");
const QString cIsAtMe = QStringLiteral("isAtMe");
const QString cIsVisible = QStringLiteral("isVisible");
const QString cTopMsgID = QStringLiteral("topMsgID");
const QString cSvrIndex = QStringLiteral("svrIndex");
const QString cLastMsgID = QStringLiteral("lastMsgID");
const QString cMsgExtra = QStringLiteral("msgExtra");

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

// The positions of the 18 columns in the statement being read, looked up by name once per
// statement (and again when its columns change), not once per row.
enum Column {
    iClusterID,
    iClusterType,
    iTalkerUID,
    iStrTalker,
    iMsgType,
    iMsgSentStatus,
    iMsgLocalID,
    iMsgID,
    iMsgTime,
    iMsgContent,
    iMsgIsUndone,
    iUnreadCount,
    iIsAtMe,
    iIsVisible,
    iTopMsgID,
    iSvrIndex,
    iLastMsgID,
    iMsgExtra,
    kColumns
};

struct Positions {
    quint64 layout = 0;
    int of[kColumns] = {};
};

const Positions& positionsIn(const Query& q) {
    thread_local Positions positions;
    const quint64 layout = q.columnLayout();
    if (layout == 0 || layout != positions.layout) {
        const QString* names[kColumns] = {
            &cClusterID,  &cClusterType, &cTalkerUID, &cStrTalker,  &cMsgType,     &cMsgSentStatus,
            &cMsgLocalID, &cMsgID,       &cMsgTime,   &cMsgContent, &cMsgIsUndone, &cUnreadCount,
            &cIsAtMe,     &cIsVisible,   &cTopMsgID,  &cSvrIndex,   &cLastMsgID,   &cMsgExtra};
        for (int c = 0; c < kColumns; ++c) positions.of[c] = q.columnIndex(*names[c]);
        positions.layout = layout;
    }
    return positions;
}

// A new record from the current row of a "SELECT *" on Session. Each column is converted as
// value(name).toX() would, without a QVariant or a name lookup per column.
std::shared_ptr<Session> readSession(const Query& q) {
    const int* at = positionsIn(q).of;
    auto s = std::make_shared<Session>();
    s->setClusterID(
        ClusterID(q.uLongLongValue(at[iClusterID]), static_cast<ClusterType>(q.intValue(at[iClusterType]))));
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
                        if (!s) {
                            qWarning() << "updateSession: empty session pointer skipped";
                            return false;
                        }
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
    if (!msg) {
        qWarning() << "updateSessionLastMsg: empty message pointer";
        return false;
    }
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
    StoreOperation op = unlockedOperation(KIV_CALL_SITE);
    return op.run(kClearSession);
}
