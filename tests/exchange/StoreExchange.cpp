// kiv_store_exchange: writes a store whose every table and every record field holds a value, and
// reads one back, so that two builds of the engine (Qt 5 and Qt 6) can be checked against each other:
//   kiv_store_exchange write DATA_DIR     fills user kUid's store through the engine
//   kiv_store_exchange records DATA_DIR   every record the engine reads back, one field a line
//   kiv_store_exchange dump DATA_DIR      every stored value of every table (store and search
//                                         index), by its storage class and bytes
// A store written by one build must give the same records in both, and the same records and dump
// as a store the other build writes (the stored bytes are the same). exchange.sh runs the checks.
#include <KivDataBaseEngine/DataBaseEngine.h>
#include <KivDataBaseEngine/DataBaseSettings.h>
#include <KivDataBaseEngine/MessageSearch.h>
#include <KivUtils/KivUtils.h>

#include <QCoreApplication>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "connection/StoreFiles.h"

using namespace KivEngine;

namespace {

// The owner of the store, also reused as a talker, mention, user and member id. dump() derives the
// store's path from it, so write, records and dump must agree on it.
constexpr quint64 kUid = 10001;
// main() hands this to the engine, and dump() keys the files with it directly. A store written
// under one value cannot be opened after the constant changes.
const char kPassphrase[] = "exchange-passphrase-not-a-secret";
// 18446744073709551615 needs all 64 bits, so an id that passes through a signed integer or a
// double on its way to or from the store comes back changed.
constexpr quint64 kMax = std::numeric_limits<quint64>::max();

const ClusterID kSingle(20001, ClusterType_Single);
const ClusterID kGroup(30001, ClusterType_Group);
// This id lies above the signed 64-bit range, so the conversation key itself is tested there, not
// only the plain number fields.
const ClusterID kClass(kMax - 1, ClusterType_Class);
// The order matters: the loops in write() use the position here, 0 to 2, to pick field values, so
// reordering or inserting an entry changes what is stored.
const std::vector<ClusterID> kConversations = {kSingle, kGroup, kClass};

// Texts that take every path of Qt's string handling: plain, empty, CJK, beyond U+FFFF, controls
// and a NUL inside.
QString text(int i) {
    // The second entry is a null QString, which show() prints differently from an empty one. The
    // last is built with an explicit length because a read up to the terminator would stop after
    // "nul".
    static const QStringList texts = {
        QStringLiteral("hello"),
        QString(),
        QString::fromUtf8("你好，世界 课堂 homework"),
        QString::fromUtf8("emoji \xF0\x9F\x98\x80 and \xF0\x9D\x84\x9E"),
        QString::fromUtf8("tab\tnew line\nquote\" backslash\\ \x01"),
        QString::fromUtf16(u"nul\u0000inside", 11),
    };
    // The index wraps, so callers can add offsets freely: text(7) is texts[1], the null string. It
    // must not be negative.
    return texts.at(i % texts.size());
}

// Builds one message whose fields all follow from i. The fields use different moduli (2, 3, 4, 5
// and 6), so the special values meet in changing combinations instead of all falling on the same
// message. localID is left for the engine.
std::shared_ptr<ChatMsg> message(const ClusterID& conversation, quint64 msgID, ChatMsg::SentStatus status,
                                 int i) {
    auto m = std::make_shared<ChatMsg>();
    m->setClusterID(conversation);
    m->setMsgID(msgID);
    // Odd messages quote an id near the top of the range (i = 1 gives kMax - 1), even ones quote
    // nothing.
    m->setQuoteMsgID(i % 2 ? kMax - i : 0);
    // Each third message, starting at i = 0, has a talker at 2^63 + i, just past the largest
    // signed 64-bit value. The others are sent by the store's own user.
    m->setTalkerUID(i % 3 ? kUid : (quint64(1) << 63) + i);
    // The offsets 0 to 3 keep the four texts of one message different, so two swapped columns show
    // up. For i = 0 the talker is null, the content "hello", the translation the CJK text and the
    // push content the emoji text.
    m->setStrTalker(text(i + 1));
    m->setContent(text(i));
    m->setTranslated(text(i + 2));
    m->setPushContent(text(i + 3));
    // Odd messages get a time at the bottom of the 32-bit range: i = 1 gives -2147483647. The
    // minimum is written as -2147483647 - 1 because 2147483648 does not fit an int before the
    // minus applies.
    m->setTime(i % 2 ? -2147483647 - 1 + i : 1700000000 + i);
    // i = 3, 7, 11 and 15 become notices. The rest cycle through type values 1 to 5, so i = 4
    // gives 5 and i = 5 gives 1.
    m->setType(i % 4 == 3 ? ChatMsgType_Notice : static_cast<ChatMsgType>(1 + i % 5));
    m->setIsMentionMe(i % 2);
    m->setIsUndone(i % 5 == 4);
    m->setIsDeleted(false);
    m->setSentStatus(status);
    // 2^53 + 1 is the first whole number a double cannot hold, so a list that passes through JSON
    // doubles would come back with 9007199254740992 instead.
    m->setMentions({kUid, kMax, (quint64(1) << 53) + 1, quint64(i)});
    // Numbers a double cannot hold, a fraction, a key beyond U+FFFF, a repeated key.
    static const QStringList extras = {
        QStringLiteral("{\"contentID\":1234567890123456789,\"ratio\":0.1}"),
        QString(),
        QStringLiteral("not json"),
        QString::fromUtf8("{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2,\"a\":18446744073709551615}"),
        QStringLiteral("{\"a\":1,\"a\":12345678901234567890}"),
        QStringLiteral("[1,2]"),
    };
    m->setExtra(extras.at(i % extras.size()));
    return m;
}

// The values of the one-member JSON updates: every kind of variant whose JSON differs between Qt 5
// and Qt 6 unless the engine pins it, and a few that do not.
QVariant memberValue(int i) {
    // The invalid QVariant stands for a member without a value. The hash holds two keys because
    // QHash promises no iteration order, so the order of the keys in the JSON is tested as well.
    const QList<QVariant> values = {
        QVariant(qint64(1234567890123456789)),
        QVariant::fromValue(short(3)),
        QVariant(QVariantMap{
            {QStringLiteral("id"), QVariant(kMax)},
            {QStringLiteral("list"), QVariantList{qint64(9007199254740993), 0.1, QStringLiteral("x"),
                                                  QVariant::fromValue(ushort(7))}}}),
        QVariant(QVariantHash{{QStringLiteral("n"), QVariant(qint64(-9007199254740993))},
                              {QStringLiteral("s"), QVariant::fromValue(short(-4))}}),
        QVariant(QVariantMap{{QStringLiteral("s"), QVariant::fromValue(ushort(5))}}),
        QVariant(QString::fromUtf8("新内容 \xF0\x9F\x8E\x89")),
        QVariant(1e300),
        QVariant(true),
        QVariant(),
        QVariant(QStringList{QStringLiteral("a"), QString()}),
        QVariant(uint(4000000000u)),
    };
    // Wraps after eleven values. write() makes 27 updates with a running index, so each value is
    // used at least twice.
    return values.at(i % values.size());
}

// Notes the first operation that failed, by its name.
bool step(bool& ok, bool result, const char* name) {
    // ok is still true only before the first failure, so one name is printed however many steps
    // fail later. The caller goes on with its next step in any case.
    if (!result && ok) std::fprintf(stderr, "kiv_store_exchange: %s failed\n", name);
    ok = ok && result;
    return result;
}

// Fills the store in an order the later steps depend on: messages come before the updates that
// address them, and the index is rebuilt after all of them. No step returns early, so the engine
// is released even after a failure, and the result tells whether all checked steps succeeded.
bool write() {
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(kUid);
    bool ok = true;
    // The three markers get three different values, so a build that mixes up their rows gives a
    // different Markers line.
    step(ok, engine->updateSnapTime(kMax - 5), "updateSnapTime");
    step(ok, engine->updateFriendRequestSendTimeTag(kMax), "updateFriendRequestSendTimeTag");
    step(ok, engine->updateFriendRequestRecvTimeTag((quint64(1) << 63) + 1),
         "updateFriendRequestRecvTimeTag");

    // i runs on from 0 to 17 over the three batches. With six messages a batch, the texts repeat
    // in each conversation, while the fields that depend on i % 4 and i % 5 shift from one to the
    // next.
    int i = 0;
    std::vector<std::shared_ptr<ChatMsg>> sent;
    for (const ClusterID& conversation : kConversations) {
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int n = 0; n < 6; ++n, ++i) {
            // The first four messages of a conversation are sent; the fifth and sixth take the
            // status values 0 and 1.
            const ChatMsg::SentStatus status =
                n < 4 ? ChatMsg::Success : static_cast<ChatMsg::SentStatus>(n - 4);
            // The single and the group conversation use the same ids, 10001 to 10006, so a lookup
            // that ignores the conversation would mix their messages. The class uses ids near the
            // top of the unsigned range.
            const quint64 msgID = conversation == kClass ? kMax - 100 + n : 10001 + n;
            batch.push_back(message(conversation, msgID, status, i));
        }
        step(ok, engine->addChatMsg(batch), "addChatMsg");
        // This copies pointers, not messages: sent holds the same objects that were passed to
        // addChatMsg.
        sent.insert(sent.end(), batch.begin(), batch.end());
    }
    // One-member updates of extra and content, on sent messages (ChatMsg) and pending ones.
    // Every other message keeps its text content, for the search index to hold words.
    int v = 0;
    for (size_t n = 0; n < sent.size(); ++n) {
        const auto& m = sent[n];
        // Nothing in this tool sets localID, so the updates rely on what addChatMsg left in the
        // shared message and must come after it. They must also succeed where extra is null, not
        // JSON or an array, as for n = 1, 2 and 5.
        step(ok,
             engine->updateChatMsgExtra(m->clusterID(), m->localID(), QStringLiteral("member"),
                                        memberValue(v++)),
             "updateChatMsgExtra");
        if (n % 2)
            step(ok,
                 engine->updateChatMsgContent(m->clusterID(), m->localID(), QStringLiteral("c"),
                                              memberValue(v++)),
                 "updateChatMsgContent");
    }
    // The fifth message of the first conversation, stored above with id 10005 and status value 0.
    // It gets its new id and status before the call, so the engine handles a pending message
    // turning into a sent one.
    auto pending = sent[4];
    pending->setMsgID(10999);
    pending->setSentStatus(ChatMsg::Success);
    step(ok, engine->onChatMsgSentSuccess(pending), "onChatMsgSentSuccess");

    // From here on i is the position in kConversations, 0 to 2, and no longer a message counter.
    i = 0;
    for (const ClusterID& conversation : kConversations) {
        auto s = std::make_shared<Session>();
        s->setClusterID(conversation);
        s->setTalkerUID(kMax - i);
        s->setMsgLocalID(i + 1);
        s->setMsgID((quint64(1) << 63) + i);
        s->setTopMsgID(kMax);
        s->setSvrIndex((quint64(1) << 53) + 1);
        s->setLastMsgID(10005 + i);
        s->setStrTalker(text(i + 2));
        s->setMsgContent(text(i));
        s->setMsgExtra(text(i + 3));
        s->setMsgType(ChatMsgType_Notice);
        s->setMsgSentStatus(ChatMsg::Failed);
        // This time and the unread count below are above the signed 32-bit maximum of 2147483647.
        // A build that narrows them to int would give negative numbers.
        s->setMsgTime(4294967295u - i);
        s->setUnreadCount(4000000000u + i);
        s->setMsgIsUndone(i % 2);
        s->setIsMentionMe(true);
        // The second session, the group's, is the hidden one, so both states of the flag are
        // stored.
        s->setIsVisible(i != 1);
        step(ok, engine->updateSession(s), "updateSession");
        ++i;
    }

    std::vector<std::shared_ptr<UserInfo>> users;
    for (i = 0; i < 3; ++i) {
        auto u = std::make_shared<UserInfo>();
        // The third user has the largest possible id; the others are 10001 and 10002.
        u->setUID(i == 2 ? kMax : kUid + i);
        u->setTimeTag((quint64(1) << 63) + i);
        // Six text fields with the offsets 0 to 5 give each user all six texts once, and the next
        // user has them shifted by one field. So each of these columns sees three different texts.
        u->setNickname(text(i));
        u->setSign(text(i + 1));
        u->setBirthday(QStringLiteral("2001-02-0%1").arg(i + 1));
        u->setEmail(text(i + 2));
        u->setTelephone(text(i + 3));
        u->setAvatarURL(text(i + 4));
        u->setLocation(text(i + 5));
        // The values 255, 254 and 253 test the full range of the byte and are not meant as real
        // genders.
        u->setGender(static_cast<quint8>(255 - i));
        users.push_back(u);
    }
    step(ok, engine->updateUserInfo(users), "updateUserInfo");

    std::vector<std::shared_ptr<ClusterInfo>> groups;
    for (i = 0; i < 2; ++i) {
        auto g = std::make_shared<ClusterInfo>();
        // Only the group and the class get a ClusterInfo; the single conversation has none.
        g->setId(i ? kClass : kGroup);
        g->setSchoolId(kMax - i);
        g->setOwnerUID((quint64(1) << 63) + i);
        g->setClusterAttribute(kMax);
        g->setStatus(static_cast<ClusterStatus>(1 + i));
        g->setAuthType(AuthType_Verify);
        g->setName(text(i + 2));
        g->setNotice(text(i + 3));
        g->setBrief(text(i + 5));
        g->setAvatarURL(text(i));
        g->setMemberCardPermission(200);
        g->setGlobalMemberSettings(4294967295u);
        ClusterInfo::UserConfig config;
        config.notifySetting = 2;
        config.isTop = true;
        config.remark = text(i + 2);
        config.values.insert(QStringLiteral("theme"), text(i + 3));
        // The key is the text with characters beyond U+FFFF and the value is null, so the key's
        // encoding and the null value of a setting are both tested.
        config.values.insert(text(3), QString());
        g->setUserConfig(config);
        std::vector<std::shared_ptr<ClusterMemberInfo>> members;
        for (int n = 0; n < 3; ++n) {
            auto member = std::make_shared<ClusterMemberInfo>();
            // Both groups list the same three member ids, so a member row has to be told apart by
            // its group as well as by its id.
            member->setId(n == 2 ? kMax : kUid + n);
            member->setTimeTag((quint64(1) << 53) + 1 + n);
            // The three enums run in different directions: status 0, 1, 2, identity 2, 1, 0 and
            // lesson identity 0, 1, 0. Columns read in the wrong order therefore give a different
            // line.
            member->setMemberStatus(static_cast<MemberStatus>(n));
            member->setIdentity(static_cast<Identity>(2 - n));
            member->setLessonIdentity(static_cast<LessonIdentity>(n % 2));
            member->setNickname(text(n));
            member->setTelephone(text(n + 1));
            member->setEmail(text(n + 2));
            member->setComment(text(n + 3));
            member->setMemberSttings(4294967295u - n);
            member->setAllowSpeakTime(4000000000u + n);
            member->setGender(static_cast<quint8>(n));
            members.push_back(member);
        }
        g->setMembers(members);
        groups.push_back(g);
    }
    step(ok, engine->updateClusterInfo(groups), "updateClusterInfo");

    for (i = 0; i < 3; ++i) {
        FriendRequestInfo request;
        // The targets are 10011, 10012 and the largest id. None of them is one of the users stored
        // above.
        request.setTargetId(i == 2 ? kMax : kUid + 10 + i);
        request.setSourceId((quint64(1) << 63) + i);
        request.setDate(1700000000000ull + i);
        request.setMessage(text(i + 2));
        request.setStatus(i ? FriendVerifyPending : FriendVerifyOverdue);
        request.setUnread(i != 1);
        step(ok, engine->addFriendRequest(request), "addFriendRequest");
    }

    for (i = 0; i < 3; ++i) {
        GroupNoticeInfo notice;
        notice.setGroupId(ClusterID(i == 2 ? kMax : 30001 + i, ClusterType_Unknown));
        notice.setGroupName(text(i + 2));
        notice.setDate(1700000000000ull + i);
        // The codes are -1, 0 and 1, so a negative one is included. The last text contains quotes
        // and brackets, which break a list stored as JSON if they are not escaped.
        notice.setStatus(
            GroupNoticeInfo::Status(i - 1, QStringList{text(i), text(i + 3), QStringLiteral("\"[]\"")}));
        step(ok, engine->addGroupNotice(notice), "addGroupNotice");
    }

    for (i = 0; i < 3; ++i) {
        auto top = std::make_shared<ClusterMessageTopInfo>(kConversations[i]);
        // The first conversation gets only a pin, the second a pin and a closed one, the third
        // only a closed one. So each list is also stored empty once.
        if (i != 2) top->insertTopMsgInfo(kMax - i, (quint64(1) << 63) + i, kUid + i);
        if (i != 0) top->insertCannelTopMsgInfo((quint64(1) << 53) + 1 + i);
        engine->updateMessageTopInfo(top);
    }

    std::vector<UnknownMsg> unknown;
    for (i = 0; i < 3; ++i) {
        UnknownMsg u;
        u.msgID = kMax - i;
        u.type = 4000000000u + i;
        u.conversation = kConversations[i];
        u.saveFrom = i;
        u.msgCommand = 4294967295u;
        // The length 7 is given because the data starts with a NUL and a plain C string would be
        // empty. Repeating it makes 7, 14 and 21 bytes, and dataLen is taken from the result so
        // that the two agree.
        u.msgData = QByteArray("\x00\xff\x80raw\x00", 7).repeated(i + 1);
        u.dataLen = static_cast<unsigned int>(u.msgData.size());
        unknown.push_back(u);
    }
    step(ok, engine->addUnknownMsgs(unknown), "addUnknownMsgs");

    for (i = 0; i < 3; ++i) {
        auto evaluation = std::make_shared<AssistantEvaluateInfo>();
        evaluation->setClusterId(kConversations[i]);
        evaluation->setMsgId(kMax - i);
        evaluation->setConclusion(text(i + 2));
        // Gives -1, 0 and 1, so a negative value is stored too.
        evaluation->setUseful(i - 1);
        evaluation->setHaveEvaluated(i != 1);
        engine->updateAssistantEvaluateInfo(evaluation);
    }

    // A rebuild returns once the index holds every message (a search does not wait for the index),
    // so that the dump holds all of it.
    step(ok, rebuildSearchIndex(), "rebuildSearchIndex");
    std::vector<std::shared_ptr<ChatMsg>> hits;
    // "hello" is the content of messages 0, 6 and 12. They have even positions, so the content
    // updates above left them alone and the search must find something. An empty result counts as
    // a failure.
    step(ok, searchChatMsgs(QStringLiteral("hello"), hits, 100) && !hits.empty(), "searchChatMsgs");
    DataBaseEngine::release();
    if (!ok) std::fprintf(stderr, "kiv_store_exchange: a store operation failed\n");
    return ok;
}

// ---- records ------------------------------------------------------------------------------

QString show(const QString& s) {
    // Percent-encoding leaves only ASCII without spaces or line breaks, so a value cannot split
    // its line or run into the next field: a line feed becomes %0A and a NUL %00. A null string
    // prints as null and an empty one as nothing, which keeps the two apart.
    return s.isNull() ? QStringLiteral("null") : QString::fromLatin1(s.toUtf8().toPercentEncoding());
}
QString show(quint64 v) {
    return QString::number(v);
}
QString show(const ClusterID& c) {
    return QStringLiteral("%1/%2").arg(c.id()).arg(static_cast<int>(c.type()));
}

// Collects one output line. Each call appends " name=value" and returns the object, so fields are
// chained in the order they should print. Integer types have their own overloads because a call
// with a type that matches none of them exactly could be ambiguous.
class Lines {
public:
    Lines& operator()(const char* name, const QString& value) {
        m_line += QLatin1Char(' ') + QLatin1String(name) + QLatin1Char('=') + value;
        return *this;
    }
    Lines& operator()(const char* name, quint64 value) { return (*this)(name, show(value)); }
    Lines& operator()(const char* name, qint64 value) { return (*this)(name, QString::number(value)); }
    Lines& operator()(const char* name, int value) { return (*this)(name, QString::number(value)); }
    Lines& operator()(const char* name, unsigned int value) { return (*this)(name, QString::number(value)); }
    Lines& operator()(const char* name, bool value) { return (*this)(name, QString::number(value ? 1 : 0)); }
    // Drops whatever the last record left. end() prints without clearing, so each record has to
    // start here.
    void begin(const char* record) { m_line = QLatin1String(record); }
    void end() { std::printf("%s\n", m_line.toUtf8().constData()); }

private:
    QString m_line;
};

// The first argument is the label of the line. It tells which of the three queries in records()
// returned the message, since the same message can appear under all of them.
void printMessage(Lines& out, const char* table, const ChatMsg& m) {
    out.begin(table);
    out("localID", m.localID())("msgID", m.msgID())("quoteMsgID", m.quoteMsgID())("talkerUID", m.talkerUID());
    out("clusterID", show(m.clusterID()))("strTalker", show(m.strTalker()))("content", show(m.content()));
    out("extra", show(m.extra()))("translated", show(m.translated()))("time", m.time());
    out("type", static_cast<int>(m.type()))("isMentionMe", m.isMentionMe())("isUndone", m.isUndone());
    out("isDeleted", m.isDeleted())("sentStatus", static_cast<int>(m.sentStatus()));
    // The ids keep the order in which the message returns them. The list given to message 0 prints
    // as 10001,18446744073709551615,9007199254740993,0.
    QStringList mentions;
    for (quint64 id : m.mentions()) mentions << QString::number(id);
    out("mentions", mentions.join(QLatin1Char(',')));
    out.end();
}

// Reads back through the engine what write() stored and prints it in a fixed order of record
// kinds. A failed query is noted and the rest still runs, so the output can be partial; the exit
// status then tells.
bool records() {
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(kUid);
    Lines out;
    bool ok = true;
    quint64 snap = 0, sendTag = 0, recvTag = 0;
    step(ok, engine->querySnapTime(snap), "querySnapTime");
    step(ok, engine->queryFriendRequestSendTimeTag(sendTag), "queryFriendRequestSendTimeTag");
    step(ok, engine->queryFriendRequestRecvTimeTag(recvTag), "queryFriendRequestRecvTimeTag");
    out.begin("Markers");
    out("snapTime", snap)("sendTimeTag", sendTag)("recvTimeTag", recvTag);
    out.end();

    for (const ClusterID& conversation : kConversations) {
        std::vector<std::shared_ptr<ChatMsg>> page;
        step(ok, engine->queryChatMsgs(conversation, page, -1, kMax), "queryChatMsgs");
        for (const auto& m : page) printMessage(out, "Page", *m);
        // 18 messages are written in all, so 20 covers their local ids if these count from 1,
        // whether per conversation or over the whole store. Many of these lookups find nothing, so
        // a miss is not passed to step(). The conversation check drops a message that belongs to
        // another one.
        for (quint64 localID = 1; localID <= 20; ++localID) {
            std::shared_ptr<ChatMsg> found;
            if (engine->queryChatMsgByLocalID(conversation, localID, found) && found &&
                found->clusterID() == conversation)
                printMessage(out, "ChatMsg", *found);
            // Without the reset, a second lookup that leaves its output untouched could print the
            // first lookup's message again as a BizChatMsg.
            found.reset();
            if (engine->queryBizChatMsgByLocalID(conversation, localID, found) && found &&
                found->clusterID() == conversation)
                printMessage(out, "BizChatMsg", *found);
        }
    }

    std::vector<std::shared_ptr<Session>> sessions;
    step(ok, engine->querySession(sessions, true), "querySession");
    for (const auto& s : sessions) {
        out.begin("Session");
        out("clusterID", show(s->clusterID()))("talkerUID", s->talkerUID())("msgLocalID", s->msgLocalID());
        out("msgID", s->msgID())("topMsgID", s->topMsgID())("svrIndex", s->svrIndex())("lastMsgID",
                                                                                       s->lastMsgID());
        out("strTalker", show(s->strTalker()))("msgContent", show(s->msgContent()))("msgExtra",
                                                                                    show(s->msgExtra()));
        out("msgType", static_cast<int>(s->msgType()))("msgSentStatus", static_cast<int>(s->msgSentStatus()));
        out("msgTime", s->msgTime())("unreadCount", s->unreadCount())("msgIsUndone", s->msgIsUndone());
        out("isMentionMe", s->isMentionMe())("isVisible", s->isVisible());
        out.end();
    }

    std::vector<std::shared_ptr<UserInfo>> users;
    step(ok, engine->queryUserInfo(users), "queryUserInfo");
    for (const auto& u : users) {
        out.begin("UserInfo");
        out("uid", u->uid())("timeTag", u->timeTag())("nickname", show(u->nickname()))("sign",
                                                                                       show(u->sign()));
        out("birthday", show(u->birthday()))("email", show(u->email()))("telephone", show(u->telephone()));
        out("avatarURL", show(u->avatarURL()))("location", show(u->location()))("gender", int(u->gender()));
        out.end();
    }

    std::vector<std::shared_ptr<ClusterInfo>> groups;
    step(ok, engine->queryClusterInfo(groups), "queryClusterInfo");
    for (const auto& g : groups) {
        out.begin("ClusterInfo");
        out("id", show(g->id()))("schoolId", g->schoolId())("ownerUID", g->ownerUID());
        out("clusterAttribute", g->clusterAttribute())("status", int(g->status()))("authType",
                                                                                   int(g->authType()));
        out("name", show(g->name()))("notice", show(g->notice()))("brief", show(g->brief()));
        out("avatarURL", show(g->avatarURL()))("memberCardPermission", int(g->memberCardPermission()));
        // write() never sets memberInfoTimeTag, so this prints the engine's own value.
        out("globalMemberSettings", g->globalMemberSettings())("memberInfoTimeTag", g->memberInfoTimeTag());
        // One local copy serves both cbegin() and cend() below, so the iterators belong to the
        // same container whatever userConfig() returns.
        const ClusterInfo::UserConfig config = g->userConfig();
        out("notifySetting", config.notifySetting)("isTop", config.isTop)("remark", show(config.remark));
        // Encoded text contains no plain colon (it becomes %3A), so the one printed here always
        // separates key and value.
        for (auto it = config.values.cbegin(); it != config.values.cend(); ++it)
            out("value", show(it.key()) + QLatin1Char(':') + show(it.value()));
        out.end();
        // Member lines do not name their group. They belong to the ClusterInfo line above them, so
        // the two must not be printed apart or sorted.
        for (const auto& member : g->members()) {
            out.begin("ClusterMember");
            out("id", member->id())("timeTag", member->timeTag())("memberStatus",
                                                                  int(member->memberStatus()));
            out("identity", int(member->identity()))("lessonIdentity", int(member->lessonIdentity()));
            out("nickname", show(member->nickname()))("telephone", show(member->telephone()));
            out("email", show(member->email()))("comment", show(member->comment()));
            out("memberSettings", member->memberSettings())("allowSpeakTime", member->allowSpeakTime());
            out("gender", int(member->gender()));
            out.end();
        }
    }

    QVector<FriendRequestInfo> requests;
    step(ok, engine->queryAllFriendRequest(requests), "queryAllFriendRequest");
    for (const FriendRequestInfo& r : requests) {
        out.begin("FriendRequest");
        out("targetId", r.targetId())("sourceId", r.sourceId())("date", r.date())("message",
                                                                                  show(r.message()));
        out("status", r.status())("unread", r.unread());
        out.end();
    }

    QVector<GroupNoticeInfo> notices;
    step(ok, engine->queryGroupNotice(notices, 100, kMax, -1), "queryGroupNotice");
    for (const GroupNoticeInfo& n : notices) {
        out.begin("GroupNotice");
        out("groupId", show(n.groupId()))("groupName", show(n.groupName()))("date", n.date());
        out("statusCode", n.status().first);
        // The field repeats once per text, so both the number and the order of the texts are
        // compared.
        for (const QString& t : n.status().second) out("statusText", show(t));
        out.end();
    }

    QVector<std::shared_ptr<ClusterMessageTopInfo>> tops;
    engine->queryMessageTopInfo(tops);
    for (const auto& t : tops) {
        out.begin("MsgTopInfo");
        out("clusterId", show(t->getClusterId()));
        for (const auto& pin : t->getTopMsgInfoVec())
            out("pin", QStringLiteral("%1:%2:%3").arg(pin.msgID).arg(pin.timeTag).arg(pin.userId));
        for (quint64 closed : t->getCannelMsgInfoVec()) out("closed", closed);
        out.end();
    }

    std::vector<UnknownMsg> unknown;
    step(ok, engine->queryUnknownMsgs(unknown, 0, 100), "queryUnknownMsgs");
    for (const UnknownMsg& u : unknown) {
        out.begin("UnknownMsg");
        out("id", u.id)("msgID", u.msgID)("type", u.type)("conversation", show(u.conversation));
        out("saveFrom", u.saveFrom)("msgCommand", u.msgCommand)("dataLen", u.dataLen);
        // Hex keeps NUL and non-text bytes: the first message's seven bytes are 00ff8072617700.
        out("msgData", QString::fromLatin1(u.msgData.toHex()));
        out.end();
    }

    for (const ClusterID& conversation : kConversations) {
        QVector<std::shared_ptr<AssistantEvaluateInfo>> evaluations;
        step(ok, engine->queryAssistantEvaluateInfo(conversation, evaluations), "queryAssistantEvaluateInfo");
        for (const auto& e : evaluations) {
            out.begin("AssistantEvaluateInfo");
            out("clusterId", show(e->getClusterId()))("msgId", e->getMsgId())("conclusion",
                                                                              show(e->getConclusion()));
            out("useful", e->getUseful())("hasEvaluated", e->hasEvaluated());
            out.end();
        }
    }
    DataBaseEngine::release();
    if (!ok) std::fprintf(stderr, "kiv_store_exchange: a read failed\n");
    return ok;
}

// ---- dump ---------------------------------------------------------------------------------

// Every row of every table of one database file, each value as its storage class and its bytes
// (text as UTF-8 in hex), in rowid order. Of the search index, the full-text table (its segments
// are laid out by how the background writer happened to batch, and it reads only through the
// engine's functions) and SearchMeta (its count of stale entries depends on that batching too) are
// left out; SearchState, an entry per message, is dumped. Of the store, MsgCount's row of the changes
// other programs made (tableID -3) is left out too: it also counts the engine's own updates made
// before its search worker has started, which depends on timing.
bool dumpFile(const QString& path, StoreRole role, const KeyStatement& key) {
    QString error;
    const std::shared_ptr<SQLite::Database> db = StoreFiles::open(path, role, key, 5000, error);
    if (!db) {
        std::fprintf(stderr, "kiv_store_exchange: cannot open %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    QStringList tables;
    {
        KivSQLite::KivSqlQuery q(db);
        // Sorting by name keeps the order in which the tables were created out of the comparison.
        if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))) {
            std::fprintf(stderr, "kiv_store_exchange: %s: %s\n", qPrintable(path), qPrintable(q.lastError()));
            return false;
        }
        // exec() leaves the query on its first row, so each loop here reads before it advances;
        // calling getNextRow() first would skip a row.
        for (; q.hasRow(); q.getNextRow()) tables << q.value(0).toString();
    }
    // Only the file name is printed, because the directories of the two stores being compared
    // differ.
    std::printf("file %s\n", qPrintable(path.section(QLatin1Char('/'), -1)));
    for (const QString& table : tables) {
        // The prefix also matches the side tables that SQLite's full-text search keeps under the
        // table's name plus a suffix.
        if (table.startsWith(QLatin1String("SearchText")) || table == QLatin1String("SearchMeta")) continue;
        QStringList columns;
        // A table created WITHOUT ROWID has no such column, so adding one to the schema would make
        // the dump fail here.
        const QString order = QStringLiteral("rowid");
        {
            KivSQLite::KivSqlQuery q(db);
            if (!q.exec(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))) return false;
            for (; q.hasRow(); q.getNextRow()) columns << q.value(QStringLiteral("name")).toString();
        }
        QStringList cells;
        // One SQL expression per column. The integer 5 gives integer:5, the text hello gives
        // text:68656C6C6F and a null gives null:NULL. Text goes through hex() because quote()
        // would cut it at its first NUL, and the type in front shows a number that was stored as
        // text.
        for (const QString& c : columns)
            cells << QStringLiteral(
                         "typeof(\"%1\") || ':' || CASE WHEN typeof(\"%1\") IN ('text', 'blob') THEN "
                         "hex(\"%1\") "
                         "ELSE quote(\"%1\") END")
                         .arg(c);
        KivSQLite::KivSqlQuery q(db);
        // The condition drops each row with a negative tableID, the row -3 among them.
        const QString where =
            table == QLatin1String("MsgCount") ? QStringLiteral(" WHERE tableID>=0") : QString();
        // The arg() call with several strings replaces all markers in one pass, so a percent sign
        // inside a table or column name is not taken for another marker.
        const QString sql = QStringLiteral("SELECT %1 FROM \"%2\"%4 ORDER BY %3")
                                .arg(cells.join(QStringLiteral(", ")), table, order, where);
        if (!q.exec(sql)) {
            std::fprintf(stderr, "kiv_store_exchange: %s: %s\n", qPrintable(table),
                         qPrintable(q.lastError()));
            return false;
        }
        // Printed before the rows, so an empty table still shows up and differs from a missing
        // one. The column list also reveals a difference in the schema.
        std::printf("table %s (%s)\n", qPrintable(table), qPrintable(columns.join(QLatin1Char(','))));
        for (; q.hasRow(); q.getNextRow()) {
            QStringList row;
            // The cells contain no spaces, since text and blobs are in hex, so joining them with a
            // space stays unambiguous.
            for (int i = 0; i < columns.size(); ++i) row << q.value(i).toString();
            std::printf("  %s\n", qPrintable(row.join(QLatin1Char(' '))));
        }
    }
    return true;
}

// Dumps the store first and then its search index, and gives up on the index if the store fails.
// It works on the files directly and does not start the engine.
bool dump(const QString& dataDir) {
    const QString store = StoreFiles::storePath(dataDir, kUid, true);
    const QString passphrase = QLatin1String(kPassphrase);
    if (!dumpFile(store, StoreRole::ReadOnlyView, KeyStatement::passphrase(passphrase))) return false;
    // The index is keyed from the store's key.
    QString error;
    // dumpFile() has closed its own connection by now, so the store is opened again for
    // searchIndexKey(), which needs an open database to get the index's key.
    const std::shared_ptr<SQLite::Database> db =
        StoreFiles::open(store, StoreRole::ReadOnlyView, passphrase, 5000, error);
    KeyStatement indexKey;
    // The test of db has to come first, as the call after it dereferences the pointer.
    if (!db || !StoreFiles::searchIndexKey(*db, passphrase, indexKey)) {
        std::fprintf(stderr, "kiv_store_exchange: no key for the index of %s\n", qPrintable(store));
        return false;
    }
    return dumpFile(StoreFiles::searchIndexPath(store), StoreRole::SearchIndex, indexKey);
}

}  // namespace

// Returns 0 on success, 1 when an operation failed and 64 when the command line is wrong, so a
// script can tell a failed check from a wrong call.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: kiv_store_exchange write|records|dump DATA_DIR\n");
        return 64;
    }
    const QString& command = args.at(1);
    // The path and the passphrase are set before any command runs, because write() and records()
    // start the engine with only a user id. dump() gets the directory as an argument instead.
    KivUtils::setServer2path(args.at(2));
    setDataBasePassphrase(QLatin1String(kPassphrase));
    if (command == QLatin1String("write")) return write() ? 0 : 1;
    if (command == QLatin1String("records")) return records() ? 0 : 1;
    if (command == QLatin1String("dump")) return dump(args.at(2)) ? 0 : 1;
    std::fprintf(stderr, "kiv_store_exchange: unknown command %s\n", qPrintable(command));
    return 64;
}
