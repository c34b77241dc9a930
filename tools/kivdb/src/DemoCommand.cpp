// demo: the main job of the library, on a demo store. Walks the road of one outgoing message the
// way the host application does (server messages arrive, the user sends a message that is
// stored as Loading, shown among the others, accepted by the server, and the conversation entry
// follows), then prints the conversation list and the last page. Each run adds to the store.
#include <QDateTime>
#include <algorithm>

#include "Commands.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "Output.h"
#include "ReadOnlyStore.h"
#include "RecordFormat.h"

namespace Kivdb {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;
using KivEngine::Session;

namespace {

struct Person {
    quint64 uid;
    const char* name;
};

// The names are UTF-8 literals; the same people serve as message senders, as stored profiles and
// as group members, so the three views agree.
const Person kAda{20001, "Ada"};
const Person kGrace{20002, "Grace"};
const Person kAlan{20003, "Alan"};

// talkers must not be empty: the sender of each server message is picked modulo its size.
struct DemoConversation {
    ClusterID id;
    const char* name;
    QVector<Person> talkers;  // who sends the server messages
};

// Built on the first call and shared afterwards. The order matters: runDemo takes the first entry
// as the conversation the user answers in, and storeProfiles takes index 1 as the group.
const QVector<DemoConversation>& demoConversations() {
    static const QVector<DemoConversation> list = {
        {ClusterID(kAda.uid, KivEngine::ClusterType_Single), "Ada", {kAda}},
        {ClusterID(30001, KivEngine::ClusterType_Group), "Physics study group", {kGrace, kAlan}},
        {ClusterID(40001, KivEngine::ClusterType_Class), "Physics 101", {kAlan, kGrace}},
    };
    return list;
}

// The picker in runDemo wraps at 8, so the number of lines here and that figure have to change
// together.
const char* const kIncoming[] = {
    "Are we still on for the lab at three?",
    "I pushed the notes from Tuesday.",
    "Can someone share the slides?",
    "The assignment is due on Friday.",
    "Who has the spare multimeter?",
    "Results look good, see the table.",
    "Meeting moved to room 204.",
    "Thanks, that fixed it!",
};

// Fills only what all demo messages share. The caller sets the sent status, and for server
// messages also the msgID, before the message goes to the engine.
std::shared_ptr<ChatMsg> message(const ClusterID& conversation, quint64 talker, const QString& name,
                                 const QString& text, int time) {
    auto msg = std::make_shared<ChatMsg>();
    msg->setClusterID(conversation);
    msg->setTalkerUID(talker);
    msg->setStrTalker(name);
    msg->setContent(text);
    msg->setTime(time);
    msg->setType(KivEngine::ChatMsgType_Text);
    return msg;
}

// The highest server id a conversation has (10001 when it has none): new server messages follow it.
bool highestServerId(KivEngine::DataBaseEngine* engine, const ClusterID& conversation, quint64& highest) {
    // Stays null for a conversation without messages, which is not an error; false is returned
    // only when the query itself failed.
    std::shared_ptr<ChatMsg> last;
    if (!engine->queryLastChatMsg(conversation, last)) return false;
    // The floor of 10001 also lifts smaller ids, so in an empty conversation the first new server
    // message becomes 10002.
    highest = std::max<quint64>(last ? last->msgID() : 0, 10001);
    return true;
}

// With --json the demo prints one object at its end instead of its text.
bool g_json = false;
// Filled in both output modes but printed only with --json. The entries are already encoded as
// JSON strings, which is why they are later added raw.
QVector<QByteArray> g_steps;

void say(const QString& text = QString()) {
    if (!g_json) printLine(text);
}

// The number appears only in the text output; in the JSON array the position of an entry stands
// for it.
void step(int number, const QString& text) {
    g_steps.append(jsonString(text));
    say(QStringLiteral("  %1. %2").arg(number).arg(text));
}

// Stores the user, the three other people and the study group. It returns nothing because a
// failure here does not end the demo.
void storeProfiles(KivEngine::DataBaseEngine* engine, const Context& context) {
    std::vector<std::shared_ptr<KivEngine::UserInfo>> users;
    for (const Person& p : {Person{context.uid, "Me"}, kAda, kGrace, kAlan}) {
        auto user = std::make_shared<KivEngine::UserInfo>();
        user->setUID(p.uid);
        user->setNickname(QString::fromUtf8(p.name));
        user->setEmail(QString::fromUtf8(p.name).toLower() + QStringLiteral("@example.org"));
        users.push_back(user);
    }
    auto group = std::make_shared<KivEngine::ClusterInfo>();
    // Index 1 is the group conversation; its members below are its talkers plus the user, so every
    // sender in the group has a member entry.
    group->setId(demoConversations()[1].id);
    group->setName(QString::fromUtf8(demoConversations()[1].name));
    group->setOwnerUID(kGrace.uid);
    std::vector<std::shared_ptr<KivEngine::ClusterMemberInfo>> members;
    for (const Person& p : {Person{context.uid, "Me"}, kGrace, kAlan}) {
        auto member = std::make_shared<KivEngine::ClusterMemberInfo>();
        member->setId(p.uid);
        member->setNickname(QString::fromUtf8(p.name));
        // Keeps the member's role in step with the owner uid set on the group above.
        member->setIdentity(p.uid == kGrace.uid ? KivEngine::Identity_Owner : KivEngine::Identity_Member);
        members.push_back(member);
    }
    group->setMembers(members);
    // The group is written only if the users were, because && stops at the first failure.
    const bool profiles = engine->updateUserInfo(users) && engine->updateClusterInfo({group});
    if (!profiles) {
        // Profiles only decorate the demo; the road of the message does not need them.
        say(QStringLiteral("     (user and group profiles not stored: this build's contacts store failed)"));
        // Drops the engine's lines about this tolerated failure, so that a later operationFailed
        // does not print them as if they explained its own error.
        clearEngineLog();
    }
}

}  // namespace

// The steps build on each other and must keep their order: each engine call that fails ends the
// run at once, and what earlier steps wrote stays in the store. The JSON object is printed only
// when the run gets to its end.
int runDemo(Context& context) {
    if (const int status = prepareContext(context, StoreUse::Write, kDemoUid)) return status;
    // Has to be set before the first say(), or text would be mixed into the JSON output.
    g_json = context.json;
    // A nonzero status returns before the EngineSession below is constructed, so the engine is not
    // started for such a store.
    if (const int status = probeBeforeEngine(context)) return status;
    EngineSession session(context);
    // A borrowed pointer: session releases the engine when runDemo returns, on whichever path.
    KivEngine::DataBaseEngine* engine = session.engine();
    // Stands before the first write, so a wrong passphrase or a file that is not a store ends the
    // run with nothing added.
    if (const int status = session.checkReadable()) return status;
    const int now = static_cast<int>(QDateTime::currentSecsSinceEpoch());
    const QVector<DemoConversation>& conversations = demoConversations();
    const DemoConversation& chat = conversations.front();
    say(QStringLiteral("kivdb demo: the road of one outgoing message, on the store of user %1")
            .arg(context.uid));

    // The host's start: messages left Loading by an earlier run can no longer be sent.
    if (!engine->resetChatMsgSentStatus()) return operationFailed(QStringLiteral("resetChatMsgSentStatus"));
    // Used twice: here as the offset that varies the sample texts from run to run, and near the
    // end as the total to report.
    int stored = 0;
    if (!engine->queryChatMsgCount(stored)) return operationFailed(QStringLiteral("queryChatMsgCount"));
    storeProfiles(engine, context);

    // 1. Server messages arrive in every conversation, in one batch.
    std::vector<std::shared_ptr<ChatMsg>> incoming;
    for (const DemoConversation& c : conversations) {
        quint64 highest = 0;
        if (!highestServerId(engine, c.id, highest))
            return operationFailed(QStringLiteral("queryLastChatMsg"));
        for (int i = 0; i < 2; ++i) {
            // Senders take turns: Ada sends both messages of her conversation, while in the study
            // group Grace sends the first and Alan the second.
            const Person& from = c.talkers[i % c.talkers.size()];
            // With 5 messages stored before, the first new one takes text 5 and the fourth wraps
            // round to text 0. The times lie about a minute back, so the user's answer at now is
            // later than these.
            auto msg = message(c.id, from.uid, QString::fromUtf8(from.name),
                               QString::fromUtf8(kIncoming[(stored + incoming.size()) % 8]), now - 60 + i);
            // Two consecutive ids after the highest: 10002 and 10003 in an empty conversation.
            msg->setMsgID(highest + 1 + static_cast<quint64>(i));
            msg->setSentStatus(ChatMsg::Success);
            // One message of the group mentions the user, which gives step 2 a mention flag to
            // carry into the conversation entry.
            if (c.id.type() == KivEngine::ClusterType_Group && i == 1) {
                msg->setMentions({context.uid});
                msg->setIsMentionMe(true);
            }
            incoming.push_back(msg);
        }
    }
    if (!engine->addChatMsg(incoming)) return operationFailed(QStringLiteral("addChatMsg"));
    step(1, QStringLiteral("%1 server messages arrived in %2 conversations (addChatMsg, one batch)")
                .arg(incoming.size())
                .arg(conversations.size()));

    // 2. Their conversation entries: last message, unread count, mention flag.
    std::vector<std::shared_ptr<Session>> entries;
    for (const DemoConversation& c : conversations) {
        std::shared_ptr<Session> previous;
        if (!engine->querySession(c.id, previous)) return operationFailed(QStringLiteral("querySession"));
        std::shared_ptr<ChatMsg> last;
        // Starts from the stored entry, so a mention from an earlier run is not lost when the new
        // messages contain none.
        bool mentioned = previous && previous->isMentionMe();
        for (const auto& msg : incoming) {
            if (msg->clusterID() != c.id) continue;
            // Later messages overwrite earlier ones, and the batch was built in ascending id
            // order, so this ends as the newest. It cannot stay null, because step 1 made two
            // messages for each of these conversations.
            last = msg;
            mentioned = mentioned || msg->isMentionMe();
        }
        auto entry = std::make_shared<Session>();
        entry->setClusterID(c.id);
        entry->setTalkerUID(last->talkerUID());
        entry->setStrTalker(last->strTalker());
        // Nothing in the demo sets a local id; it is there only after addChatMsg has stored the
        // message, so the entries must be built after step 1.
        entry->setMsgLocalID(last->localID());
        entry->setMsgID(last->msgID());
        entry->setLastMsgID(last->msgID());
        entry->setMsgType(last->type());
        entry->setMsgSentStatus(last->sentStatus());
        entry->setMsgTime(static_cast<unsigned int>(last->time()));
        entry->setMsgContent(last->content());
        // The 2 matches the two messages per conversation made in step 1. An entry with 3 unread
        // goes to 5, and a conversation without an entry starts from 0.
        entry->setUnreadCount((previous ? previous->unreadCount() : 0) + 2);
        entry->setIsMentionMe(mentioned);
        entry->setIsVisible(true);
        entries.push_back(entry);
    }
    if (!engine->updateSession(entries)) return operationFailed(QStringLiteral("updateSession"));
    step(2, QStringLiteral("their conversation entries were written (updateSession, one batch)"));

    // 3. The user answers Ada: the message is stored before the server has it.
    auto outgoing =
        message(chat.id, context.uid, QStringLiteral("Me"), QStringLiteral("Yes, see you at three."), now);
    // Set before the message is stored, because the step 4 check looks for a message in this
    // state.
    outgoing->setSentStatus(ChatMsg::Loading);
    if (!engine->addChatMsg({outgoing})) return operationFailed(QStringLiteral("addChatMsg"));
    // Copied now, because the same object is handed to onChatMsgSentSuccess later and then reports
    // its local id in ChatMsg instead.
    const quint64 pendingLocalId = outgoing->localID();
    step(3, QStringLiteral(
                "an answer to %1 was stored as Loading (addChatMsg): BizChatMsg local id %2, position %3")
                .arg(QString::fromUtf8(chat.name))
                .arg(pendingLocalId)
                .arg(outgoing->msgID()));

    // 4. The conversation is open: the page shows it among the server messages, pending.
    std::vector<std::shared_ptr<ChatMsg>> page;
    quint64 nextBefore = 0;
    // The largest usable position as the bound asks for the newest page; nextBefore is only
    // received, as the demo does not turn to older pages.
    if (!readHistoryPage(engine, chat.id, 10, kNewestPosition, page, nextBefore))
        return operationFailed(QStringLiteral("queryChatMsgs"));
    // The status is checked along with the local id, since the ids reported for BizChatMsg and for
    // ChatMsg are separate and a number alone might fit an accepted message too.
    const bool onPage = std::any_of(page.begin(), page.end(), [&](const std::shared_ptr<ChatMsg>& m) {
        return m->localID() == pendingLocalId && m->sentStatus() == ChatMsg::Loading;
    });
    // The read succeeded but its result is wrong, so this reports its own message rather than a
    // failed engine operation.
    if (!onPage) {
        printError(QStringLiteral("the pending message is not on the last page of the history"));
        return ExitFailed;
    }
    step(4, QStringLiteral("the last page of the conversation holds it, marked pending (queryChatMsgs)"));

    // 5. The server accepts it under the next server id.
    quint64 highest = 0;
    // Asked again because step 1 has added server messages since the ids were last worked out.
    if (!highestServerId(engine, chat.id, highest))
        return operationFailed(QStringLiteral("queryLastChatMsg"));
    // The engine learns the server id and the new status only from this object, so both are set
    // before onChatMsgSentSuccess.
    outgoing->setMsgID(highest + 1);
    outgoing->setSentStatus(ChatMsg::Success);
    if (!engine->onChatMsgSentSuccess(outgoing))
        return operationFailed(QStringLiteral("onChatMsgSentSuccess"));
    step(5, QStringLiteral("the server accepted it as %1 (onChatMsgSentSuccess): now in ChatMsg, local id %2")
                .arg(outgoing->msgID())
                .arg(outgoing->localID()));

    // 6. The conversation entry follows; the user has read the conversation.
    if (!engine->updateSessionLastMsg(outgoing))
        return operationFailed(QStringLiteral("updateSessionLastMsg"));
    // Clears the count for this conversation only; the group and the class keep the unread
    // messages added in step 2 and show them in the table.
    if (!engine->updateSessionUnreadCount(chat.id, 0))
        return operationFailed(QStringLiteral("updateSessionUnreadCount"));
    step(6, QStringLiteral("its conversation entry now shows it, nothing unread (updateSessionLastMsg, "
                           "updateSessionUnreadCount)"));

    // 7. A second message does not get through.
    auto failed = message(chat.id, context.uid, QStringLiteral("Me"),
                          QStringLiteral("(photo of the lab bench)"), now + 1);
    failed->setSentStatus(ChatMsg::Loading);
    if (!engine->addChatMsg({failed})) return operationFailed(QStringLiteral("addChatMsg"));
    // The message is first stored as Loading and only then marked, the same path as a real send
    // that fails. It gets no server id, and no session call follows, so step 6 made the last
    // update to the conversation entry here.
    failed->setSentStatus(ChatMsg::Failed);
    if (!engine->updateChatMsgSentStatus(failed))
        return operationFailed(QStringLiteral("updateChatMsgSentStatus"));
    step(7, QStringLiteral(
                "a second message could not be sent (updateChatMsgSentStatus): it stays in BizChatMsg, "
                "marked failed"));

    const int width = outputWidth();
    std::vector<std::shared_ptr<Session>> sessions;
    // Read back from the store instead of reusing entries, so the list includes the changes made
    // in step 6.
    if (!engine->querySession(sessions, false)) return operationFailed(QStringLiteral("querySession"));
    // Sorted once, before either output, so the table and the JSON array have the same order.
    sortSessions(sessions);
    say();
    say(QStringLiteral("Conversations"));
    if (!g_json) printSessionTable(sessions, width, context.uid);
    // The page from step 4 is out of date: since then the answer was accepted and the failed
    // message was added.
    if (!readHistoryPage(engine, chat.id, 10, kNewestPosition, page, nextBefore))
        return operationFailed(QStringLiteral("queryChatMsgs"));
    say();
    say(QStringLiteral("Last page of the conversation with %1 (kivdb history %2)")
            .arg(QString::fromUtf8(chat.name))
            .arg(chat.id.id()));
    if (!g_json) printMessageTable(page, width);

    // Replaces the count taken at the start, so the summary includes the messages of this run.
    if (!engine->queryChatMsgCount(stored)) return operationFailed(QStringLiteral("queryChatMsgCount"));
    say();
    say(QStringLiteral("Store: %1 (%2; %3 messages in %4 conversations).")
            .arg(context.storePath(),
                 context.encrypted() ? QStringLiteral("encrypted") : QStringLiteral("not encrypted"),
                 QString::number(stored), QString::number(sessions.size())));
    say(QStringLiteral("Run the demo again to add to it; kivdb sessions, history, stats and check read it."));
    // Uses the same sessions, page and count as the text output, so both modes describe the same
    // state of the store.
    if (g_json) {
        QVector<QByteArray> sessionItems, pageItems;
        for (const auto& s : sessions) sessionItems.append(sessionJson(*s));
        for (const StoredMessage& m : asStored(page)) pageItems.append(messageJson(m));
        printLine(QString::fromUtf8(JsonObject()
                                        .add("path", context.storePath())
                                        .add("encrypted", context.encrypted())
                                        .add("messages", stored)
                                        .add("conversations", static_cast<quint64>(sessions.size()))
                                        .addRaw("steps", jsonArray(g_steps))
                                        .addRaw("sessions", jsonArray(sessionItems))
                                        .add("pageConversation", chat.id.id())
                                        .addRaw("page", jsonArray(pageItems))
                                        .text()));
    }
    return ExitOk;
}

}  // namespace Kivdb
