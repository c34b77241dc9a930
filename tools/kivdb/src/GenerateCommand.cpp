// generate: realistic synthetic stores for tests and measurements, written through the engine's
// batch operations only (addChatMsg in batches, updateSession, updateUserInfo, updateClusterInfo).
//
// Deterministic: everything random comes from Random streams derived from --seed, and times start
// at a fixed date, so the same seed on an empty store gives the same rows.
#include <QElapsedTimer>
#include <QVector>
#include <algorithm>
#include <cmath>
#include <limits>

#include "Commands.h"
#include "Interrupt.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "Output.h"
#include "Random.h"
#include "ReadOnlyStore.h"

namespace Kivdb {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

namespace {

// Messages go to the engine 5000 at a time, sessions and user profiles 1000 at a time, groups a
// tenth of that. A larger batch means fewer calls, but also more work between two looks at an
// interruption.
constexpr size_t kMessageBatch = 5000;
constexpr size_t kProfileBatch = 1000;
// User uids count up from here, so userName takes uid minus this base as its index. With more than
// 1000000 users the uids run past kFirstGroupId, so a number alone does not tell a user from a
// group; ClusterID carries the type beside it.
constexpr quint64 kFirstUserUid = 1000000;
constexpr quint64 kFirstGroupId = 2000000;
constexpr int kStartTime = 1672531200;  // 2023-01-01 00:00 UTC
constexpr int kSpanSeconds = 365 * 86400;
// Largest value of a signed 32-bit int. Running times are clamped to it before they are cast to
// int for setTime.
constexpr qint64 kLastTime = 0x7FFFFFFF;

// Sentences draw from this list by index, so adding, removing or moving a word changes the text a
// given seed produces. The entries outside ASCII are why sentence() decodes with fromUtf8. "the"
// is listed twice and is therefore drawn twice as often.
const char* const kWords[] = {
    "the",    "lab",    "notes",   "is",      "ready",    "see",    "you",      "at",       "three",
    "we",     "should", "check",   "results", "tomorrow", "slides", "homework", "deadline", "thanks",
    "great",  "idea",   "meeting", "room",    "moved",    "please", "send",     "me",       "the",
    "file",   "again",  "can",     "someone", "help",     "with",   "question", "four",     "physics",
    "exam",   "on",     "Friday",  "ok",      "sure",     "later",  "sorry",    "late",     "train",
    "coffee", "break",  "draft",   "review",  "café",     "naïve",  "déjà",     "vu",       "你好",
    "谢谢",   "明天",   "😀",       "👍",       "🎉",        "ok!",    "why?",     "lol",
};
// userName divides by 16, the number of entries here; the two must change together. The names are
// read as Latin-1.
const char* const kNames[] = {"Ada",     "Grace", "Alan",     "Edsger", "Barbara", "Donald",
                              "Frances", "Ken",   "Margaret", "Dennis", "Radia",   "Linus",
                              "Hedy",    "Tim",   "Sophie",   "Niklaus"};

// members is the size of a group with the user included. readSettings fills every field and
// rejects combinations the generator could not satisfy.
struct Settings {
    quint64 conversations = 0, messages = 0, pending = 0, users = 0, groups = 0, members = 0, seed = 1;
};

// Running state of one conversation during a run. Only serverMessage moves nextMsgId, count and
// lastMention once writing starts; pending messages replace last but take no server id and are not
// counted.
struct Conversation {
    ClusterID id;
    QString name;
    std::vector<quint64> talkers;  // who may write besides the user
    // The id the next server message will get. runGenerate raises it above the newest stored
    // message before the first write.
    quint64 nextMsgId = 10002;
    // Server messages made in this run, undo commands included. It bounds how far back a quote or
    // an undo may point.
    quint64 count = 0;
    quint64 lastMention = 0;  // count at the newest message that mentions the user; 0: none
    // Shares the message object placed in the batch. It stays null for a conversation that
    // received nothing to show.
    std::shared_ptr<ChatMsg> last;
};

// The number after the name keeps names distinct once the sixteen are used up: index 0 gives "Ada
// 1", index 17 gives "Grace 2" (17 % 16 = 1, 17 / 16 + 1 = 2).
QString userName(quint64 index) {
    return QStringLiteral("%1 %2").arg(QLatin1String(kNames[index % 16])).arg(index / 16 + 1);
}

// Takes one draw for the length and one per word, so each call advances the caller's stream by a
// varying amount.
QString sentence(Random& rng) {
    const int words = static_cast<int>(rng.between(1, 24));
    QString text;
    for (int i = 0; i < words; ++i) {
        if (i) text += QLatin1Char(' ');
        text += QString::fromUtf8(kWords[rng.below(sizeof kWords / sizeof kWords[0])]);
    }
    return text;
}

bool readSettings(const Arguments& args, Settings& s) {
    QString error;
    if (!args.has(QStringLiteral("conversations")) || !args.has(QStringLiteral("messages"))) {
        printError(
            QStringLiteral("generate needs --conversations N and --messages M (kivdb generate --help)"));
        return false;
    }
    constexpr quint64 kMaxMessages = 1000000000;
    constexpr quint64 kMaxUsers = 10000000;
    // The order matters: later defaults and limits use values read earlier, and && stops at the
    // first bad option, leaving its message in error. With 100 conversations and 50000 messages
    // the defaults are 50 pending, 10 groups, 8 members and 100 users.
    bool ok =
        args.number(QStringLiteral("conversations"), 0, 1, 1000000, s.conversations, error) &&
        args.number(QStringLiteral("messages"), 0, 0, kMaxMessages, s.messages, error) &&
        args.number(QStringLiteral("pending"), s.messages / 1000, 0, kMaxMessages, s.pending, error) &&
        args.number(QStringLiteral("groups"), s.conversations / 10, 0, s.conversations, s.groups, error) &&
        args.number(QStringLiteral("members"), 8, 1, kMaxUsers, s.members, error) &&
        args.number(QStringLiteral("users"), std::max(s.conversations, s.members), 0, kMaxUsers, s.users,
                    error) &&
        args.number(QStringLiteral("seed"), 1, 0, std::numeric_limits<quint64>::max(), s.seed, error);
    if (!ok) {
        printError(error);
        return false;
    }
    QString wrong;
    // The subtraction cannot wrap, because groups was limited to conversations above. Together the
    // two checks also guarantee at least one user: without groups users must cover every
    // conversation, and with groups it must cover members, which is 1 or more. makeConversations
    // relies on that when it draws below s.users.
    if (s.users < s.conversations - s.groups)
        wrong = QStringLiteral("--users takes at least %1 here (one peer per one-to-one conversation)")
                    .arg(s.conversations - s.groups);
    else if (s.groups > 0 && s.members > s.users)
        wrong = QStringLiteral("--members takes 1 to %1 here (at most --users)").arg(s.users);
    if (!wrong.isEmpty()) {
        printError(wrong);
        return false;
    }
    return true;
}

// An outgoing message the server has not accepted, and where it goes among the server messages.
struct PendingPlan {
    quint64 after;  // written after this many server messages
    // Index into the list from makeConversations, which must keep its order after planning.
    size_t conversation;
    bool loading;  // still being sent (else failed)
};

// Real lists end on sent messages: unsent ones are few, recent (the newest 2% of the history, the
// still-Loading ones the newest 0.2%) and gathered in few conversations (one in twenty).
std::vector<PendingPlan> planPending(const Settings& s, size_t conversationCount, Random& rng) {
    std::vector<size_t> chosen;
    // At least one conversation and never more than exist, so the loop that redraws duplicates can
    // finish.
    const size_t wanted = std::max<size_t>(1, conversationCount / 20);
    while (chosen.size() < wanted) {
        const size_t index = static_cast<size_t>(rng.below(conversationCount));
        if (std::find(chosen.begin(), chosen.end(), index) == chosen.end()) chosen.push_back(index);
    }
    std::vector<PendingPlan> plan;
    const quint64 recent = std::max<quint64>(1, s.messages / 50);
    // back is the distance from the newest server message. With 10000 messages recent is 200: a
    // back of 150 gives a failed message after number 9850, while a back of 5 is below 20, so that
    // one is Loading and goes after all 10000. The test against s.messages keeps the unsigned
    // subtraction from wrapping when there are no messages.
    for (quint64 i = 0; i < s.pending; ++i) {
        const quint64 back = rng.below(recent);
        const bool loading = back < std::max<quint64>(1, recent / 10);
        // Still Loading means it was sent a moment ago: after every server message.
        const quint64 after = loading || s.messages <= back ? s.messages : s.messages - back;
        plan.push_back({after, chosen[static_cast<size_t>(rng.below(chosen.size()))], loading});
    }
    // runGenerate walks the plan with a single forward index, so it must be ordered by after. A
    // stable sort keeps equal positions in drawn order, which the same-seed promise needs.
    std::stable_sort(plan.begin(), plan.end(),
                     [](const PendingPlan& a, const PendingPlan& b) { return a.after < b.after; });
    return plan;
}

// Conversations: groups spread evenly among one-to-one chats, each group with its members.
std::vector<Conversation> makeConversations(const Settings& s, Random& rng) {
    std::vector<Conversation> list;
    quint64 peer = 0, group = 0;
    for (quint64 i = 0; i < s.conversations; ++i) {
        Conversation c;
        // A group falls wherever the scaled integer quotient steps up, which happens exactly
        // s.groups times. For 10 conversations and 3 groups, i * 3 / 10 steps between i and i + 1
        // at i = 3, 6 and 9, so those three are groups.
        const bool isGroup = (i * s.groups) / s.conversations != ((i + 1) * s.groups) / s.conversations;
        if (isGroup) {
            c.id = ClusterID(kFirstGroupId + group, KivEngine::ClusterType_Group);
            c.name = QStringLiteral("Group %1").arg(group + 1);
            std::vector<quint64> pool;
            // Draws members - 1 different users, the user being the remaining member; duplicates
            // are redrawn. readSettings made sure that members does not exceed users, so enough
            // distinct uids exist.
            while (pool.size() < s.members - 1 && pool.size() < s.users) {
                const quint64 uid = kFirstUserUid + rng.below(s.users);
                if (std::find(pool.begin(), pool.end(), uid) == pool.end()) pool.push_back(uid);
            }
            // talkers must not be empty: serverMessage draws an index below its size, and the
            // group profile takes its first entry as owner.
            c.talkers = pool.empty() ? std::vector<quint64>{kFirstUserUid} : pool;
            ++group;
        } else {
            // Peers are handed out consecutively, so no two one-to-one chats share one. This is
            // why users must be at least conversations minus groups.
            c.id = ClusterID(kFirstUserUid + peer, KivEngine::ClusterType_Single);
            c.name = userName(peer);
            c.talkers = {kFirstUserUid + peer};
            ++peer;
        }
        list.push_back(c);
    }
    return list;
}

// A server message of conversation c, the next in its history.
std::shared_ptr<ChatMsg> serverMessage(Conversation& c, quint64 me, int time, Random& rng) {
    auto m = std::make_shared<ChatMsg>();
    m->setClusterID(c.id);
    // From here on nextMsgId - 1 is this message and nextMsgId - 2 the one before it, while count
    // still holds the number of earlier messages until the end of the function. The quote and undo
    // arithmetic depends on both.
    m->setMsgID(c.nextMsgId++);
    m->setTime(time);
    m->setSentStatus(ChatMsg::Success);
    const bool isGroup = c.id.type() == KivEngine::ClusterType_Group;
    const bool fromMe = rng.chance(isGroup ? 20 : 50);
    const quint64 talker = fromMe ? me : c.talkers[rng.below(c.talkers.size())];
    m->setTalkerUID(talker);
    m->setStrTalker(fromMe ? QStringLiteral("Me") : userName(talker - kFirstUserUid));
    // Per thousand: 850 texts, 60 images, 30 files, 30 voice and 20 videos. The last ten are 7
    // notices and 3 undo commands in a group; in a one-to-one chat the notice test fails, so all
    // ten become undo commands.
    const quint64 kind = rng.below(1000);
    if (kind < 850) {
        m->setType(KivEngine::ChatMsgType_Text);
        m->setContent(sentence(rng));
    } else if (kind < 910) {
        m->setType(KivEngine::ChatMsgType_Image);
        m->setContent(QStringLiteral("[image]"));
        m->setExtra(QStringLiteral("{\"url\":\"https://example.org/i/%1.jpg\",\"width\":%2,\"height\":%3}")
                        .arg(rng.next() % 1000000)
                        .arg(rng.between(200, 4000))
                        .arg(rng.between(200, 4000)));
    } else if (kind < 940) {
        m->setType(KivEngine::ChatMsgType_File);
        m->setContent(QStringLiteral("report-%1.pdf").arg(rng.below(1000)));
        m->setExtra(QStringLiteral("{\"size\":%1}").arg(rng.between(1000, 50000000)));
    } else if (kind < 970) {
        m->setType(KivEngine::ChatMsgType_Voice);
        m->setContent(QStringLiteral("[voice]"));
        m->setExtra(QStringLiteral("{\"seconds\":%1}").arg(rng.between(1, 120)));
    } else if (kind < 990) {
        m->setType(KivEngine::ChatMsgType_Video);
        m->setContent(QStringLiteral("[video]"));
    } else if (kind < 997 && isGroup) {
        m->setType(KivEngine::ChatMsgType_Notice);
        m->setContent(QStringLiteral("Notice: ") + sentence(rng));
        m->setExtra(QStringLiteral("{\"contentID\":%1}").arg(rng.below(1000000)));
    } else if (c.count > 0) {
        // An undo command for an earlier message: counts and pages leave commands out.
        m->setType(KivEngine::ChatMsgType_Undo);
        // With three earlier messages 10002 to 10004, this one is 10005 and nextMsgId is 10006, so
        // the target is 10004 minus 0, 1 or 2. Capping the draw at count keeps it from pointing
        // before the first message of this run.
        m->setExtra(QStringLiteral("{\"msgID\":%1}")
                        .arg(c.nextMsgId - 2 - rng.below(std::min<quint64>(c.count, 10))));
    } else {
        // An undo command needs an earlier message, so the first message of a conversation becomes
        // text instead.
        m->setType(KivEngine::ChatMsgType_Text);
        m->setContent(sentence(rng));
    }
    // Same arithmetic as for undo, reaching back up to 50 messages. The count test also keeps
    // below() from being called with 0.
    if (c.count > 0 && rng.chance(5))
        m->setQuoteMsgID(c.nextMsgId - 2 - rng.below(std::min<quint64>(c.count, 50)));
    if (rng.chance(1)) m->setTranslated(QStringLiteral("(translated) ") + m->content());
    m->setIsUndone(rng.below(1000) < 5);
    m->setIsDeleted(rng.below(1000) < 5);
    if (isGroup && !fromMe && rng.chance(3)) {
        QVector<quint64> mentions{me};
        if (rng.chance(30)) mentions.append(c.talkers[rng.below(c.talkers.size())]);
        m->setMentions(mentions);
        m->setIsMentionMe(true);
        // count is raised only below, so count + 1 is this message's position counting from 1.
        // That leaves 0 free to mean no mention.
        c.lastMention = c.count + 1;
    }
    ++c.count;
    return m;
}

}  // namespace

int runGenerate(Context& context) {
    Settings s;
    // Settings are checked first, so a wrong command line ends with ExitUsage before the store is
    // prepared or the engine started.
    if (!readSettings(context.args, s)) return ExitUsage;
    if (const int status = prepareContext(context, StoreUse::Write, kDemoUid)) return status;
    if (const int status = probeBeforeEngine(context)) return status;
    EngineSession session(context);
    KivEngine::DataBaseEngine* engine = session.engine();
    if (const int status = session.checkReadable()) return status;
    QElapsedTimer timer;
    timer.start();
    // Each part of the data has its own stream, so extra draws in one do not shift the others. The
    // streams take their seeds in declaration order: a new one belongs at the end, or those after
    // it would change for every existing seed.
    Random seeds(s.seed);
    Random shapeRng(seeds.next()), messageRng(seeds.next()), pendingRng(seeds.next()),
        profileRng(seeds.next()), sessionRng(seeds.next());
    std::vector<Conversation> conversations = makeConversations(s, shapeRng);

    // A store that already has messages gets new ones after them.
    for (Conversation& c : conversations) {
        std::shared_ptr<ChatMsg> last;
        if (!engine->queryLastChatMsg(c.id, last)) return operationFailed(QStringLiteral("queryLastChatMsg"));
        // A stored last id of 10500 continues at 10501; a lower one than the starting id leaves
        // the start at 10002.
        if (last) c.nextMsgId = std::max<quint64>(last->msgID() + 1, c.nextMsgId);
    }

    // Busy and quiet conversations: weights falling as 1/(rank+1), sampled per message, so the
    // conversations interleave in time as they do in real use.
    std::vector<double> cumulative;
    double sum = 0;
    for (size_t i = 0; i < conversations.size(); ++i)
        cumulative.push_back(sum += 1.0 / static_cast<double>(i + 1));
    // Average seconds between messages: 100000 messages over the year give 315, and the loop then
    // steps by 1 to 629 seconds, whose mean is 315. Beyond one message per second the quotient is
    // 0 and is raised to 1, so the history runs on past the year.
    const int meanGap = std::max(1, static_cast<int>(kSpanSeconds / std::max<quint64>(1, s.messages)));
    // Wider than the stored 32-bit time, so a step past the last second can be computed and then
    // clamped. Server and pending messages share it, which keeps times from going backwards in
    // writing order.
    qint64 time = kStartTime;

    const std::vector<PendingPlan> pendingPlan = planPending(s, conversations.size(), pendingRng);
    size_t nextPending = 0;
    catchInterruption();
    bool stopped = false;
    quint64 written = 0;

    Progress progress(QStringLiteral("messages"), s.messages + s.pending);
    std::vector<std::shared_ptr<ChatMsg>> batch;
    batch.reserve(kMessageBatch);
    // Each full batch goes to the engine in one call (one transaction); an interruption is honoured
    // only here, between two batches, so everything counted as written is committed.
    auto addBatch = [&]() {
        // An empty batch counts as success without calling the engine. The size has to be read
        // before clear(). An interruption sets stopped but does not change the result, so callers
        // can tell it from a failed write.
        const bool ok = batch.empty() || engine->addChatMsg(batch);
        if (ok) written += batch.size();
        progress.advance(batch.size());
        batch.clear();
        if (interruptionRequested()) stopped = true;
        return ok;
    };
    // True means queued or written; false comes only from a failed engine call. A failure can
    // therefore concern any message of the batch, not just the one added.
    auto add = [&](const std::shared_ptr<ChatMsg>& m) {
        batch.push_back(m);
        return batch.size() < kMessageBatch || addBatch();
    };
    // Outgoing messages the server has not accepted: still Loading, or failed.
    auto addPending = [&](const PendingPlan& plan) {
        // No message id is set, and nextMsgId and count stay as they are. The text comes from
        // pendingRng, so pending messages do not disturb the content of the server messages.
        Conversation& c = conversations[plan.conversation];
        auto m = std::make_shared<ChatMsg>();
        m->setClusterID(c.id);
        m->setTalkerUID(context.uid);
        m->setStrTalker(QStringLiteral("Me"));
        m->setContent(sentence(pendingRng));
        time = std::min<qint64>(time + 1, kLastTime);
        m->setTime(static_cast<int>(time));
        m->setSentStatus(plan.loading ? ChatMsg::Loading : ChatMsg::Failed);
        c.last = m;
        return add(m);
    };
    for (quint64 i = 0; i < s.messages && !stopped; ++i) {
        // Keeps the top 53 bits, which a double holds exactly, and divides by 2 to the 53rd,
        // giving a value from 0 to below 1, scaled to the sum of the weights. With three
        // conversations the cumulative weights are 1, 1.5 and 1.83, so a pick of 1.2 selects the
        // second.
        const double pick = (static_cast<double>(messageRng.next() >> 11) / 9007199254740992.0) * sum;
        const size_t index = static_cast<size_t>(
            std::lower_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
        Conversation& c = conversations[std::min(index, conversations.size() - 1)];
        // Times are 32-bit: a store of hundreds of millions of messages ends at the last second.
        time = std::min<qint64>(time + messageRng.between(1, std::max(1, 2 * meanGap - 1)), kLastTime);
        auto m = serverMessage(c, context.uid, static_cast<int>(time), messageRng);
        // Commands change other messages; a conversation entry shows the last message worth showing.
        if (m->type() < KivEngine::ChatMsgType_Undo) c.last = m;
        if (!add(m)) return operationFailed(QStringLiteral("addChatMsg"));
        // i + 1 server messages exist at this point, so an entry with after = 9850 follows the
        // message made at i = 9849. Several entries may share a position.
        while (!stopped && nextPending < pendingPlan.size() && pendingPlan[nextPending].after <= i + 1)
            if (!addPending(pendingPlan[nextPending++])) return operationFailed(QStringLiteral("addChatMsg"));
    }
    // Every planned position is at most s.messages, so the loop above has already used them all
    // unless --messages is 0; then this writes the whole plan.
    while (!stopped && nextPending < pendingPlan.size())
        if (!addPending(pendingPlan[nextPending++])) return operationFailed(QStringLiteral("addChatMsg"));
    // Writes the last, partly filled batch. When stopped is set the batch is already empty,
    // because addBatch clears it before looking for an interruption.
    if (!stopped && !addBatch()) return operationFailed(QStringLiteral("addChatMsg"));
    progress.finish();

    // Conversation entries, with the last message of each.
    std::vector<std::shared_ptr<KivEngine::Session>> entries;
    for (const Conversation& c : conversations) {
        if (stopped && !c.last) continue;  // nothing of it was written
        auto e = std::make_shared<KivEngine::Session>();
        e->setClusterID(c.id);
        const bool visible = !sessionRng.chance(5);
        // The + 1 makes the full count, up to 50, a possible result and keeps the argument above
        // 0. A hidden conversation gets no unread messages.
        const quint64 unread =
            visible && sessionRng.chance(30) ? sessionRng.below(std::min<quint64>(c.count, 50) + 1) : 0;
        e->setIsVisible(visible);
        e->setUnreadCount(static_cast<unsigned int>(unread));
        // The unread messages are the newest ones, so the mention must lie among them. With count
        // 40 and unread 5 they are 36 to 40: a mention at 36 gives 41 > 40, one at 35 gives 40 and
        // does not count.
        e->setIsMentionMe(unread > 0 && c.lastMention > 0 && c.lastMention + unread > c.count);
        // The newest server id, which can belong to an undo command and so differ from the id of
        // the message shown in the entry.
        e->setLastMsgID(c.nextMsgId - 1);
        e->setSvrIndex(c.nextMsgId - 1);
        if (c.last) {
            e->setTalkerUID(c.last->talkerUID());
            e->setStrTalker(c.last->strTalker());
            // Read after the last batch has gone to the engine, from the same object that was
            // passed to addChatMsg.
            e->setMsgLocalID(c.last->localID());
            e->setMsgID(c.last->msgID());
            e->setMsgType(c.last->type());
            e->setMsgSentStatus(c.last->sentStatus());
            e->setMsgTime(static_cast<unsigned int>(c.last->time()));
            e->setMsgContent(c.last->content());
            e->setMsgExtra(c.last->extra());
            e->setMsgIsUndone(c.last->isUndone());
        }
        entries.push_back(e);
        if (entries.size() == kProfileBatch) {
            if (!engine->updateSession(entries)) return operationFailed(QStringLiteral("updateSession"));
            entries.clear();
        }
    }
    if (!entries.empty() && !engine->updateSession(entries))
        return operationFailed(QStringLiteral("updateSession"));

    // Tested only after the entries are saved, so the messages already committed have their
    // conversations. Profiles are skipped on this path.
    if (stopped) {
        const QString text = QStringLiteral(
                                 "stopped after %1 of %2 messages (interrupted); the conversation "
                                 "entries of what was written are in place")
                                 .arg(written)
                                 .arg(s.messages + s.pending);
        if (context.json)
            printLine(QString::fromUtf8(JsonObject()
                                            .add("path", context.storePath())
                                            .add("stopped", true)
                                            .add("written", written)
                                            .add("requested", s.messages + s.pending)
                                            .text()));
        printError(text);
        return kExitInterrupted;
    }

    // User profiles, all or nothing per batch.
    std::vector<std::shared_ptr<KivEngine::UserInfo>> users;
    for (quint64 i = 0; i < s.users; ++i) {
        auto u = std::make_shared<KivEngine::UserInfo>();
        u->setUID(kFirstUserUid + i);
        // The same index as in serverMessage, so a profile's nickname matches the name stored with
        // that user's messages.
        u->setNickname(userName(i));
        u->setSign(profileRng.chance(50) ? sentence(profileRng) : QString());
        u->setEmail(QStringLiteral("user%1@example.org").arg(kFirstUserUid + i));
        // Padded with zeros to seven digits: 42 becomes 0000042.
        u->setTelephone(QStringLiteral("+1555%1").arg(profileRng.below(10000000), 7, 10, QLatin1Char('0')));
        // Months run from 01 to 09 and days from 10 to 19, so every result is a real date without
        // any padding: 75, 4 and 8 give 1975-04-18.
        u->setBirthday(QStringLiteral("19%1-0%2-1%3")
                           .arg(profileRng.between(60, 99))
                           .arg(profileRng.between(1, 9))
                           .arg(profileRng.between(0, 9)));
        u->setGender(static_cast<quint8>(profileRng.below(3)));
        u->setLocation(profileRng.chance(30) ? QStringLiteral("Zürich") : QStringLiteral("Berlin"));
        u->setAvatarURL(QStringLiteral("https://example.org/a/%1.png").arg(kFirstUserUid + i));
        u->setTimeTag(static_cast<quint64>(kStartTime) + profileRng.below(kSpanSeconds));
        users.push_back(u);
        if (users.size() == kProfileBatch) {
            if (!engine->updateUserInfo(users)) return operationFailed(QStringLiteral("updateUserInfo"));
            users.clear();
        }
    }
    if (!users.empty() && !engine->updateUserInfo(users))
        return operationFailed(QStringLiteral("updateUserInfo"));

    // Group profiles with their members.
    std::vector<std::shared_ptr<KivEngine::ClusterInfo>> groups;
    for (const Conversation& c : conversations) {
        if (c.id.type() != KivEngine::ClusterType_Group) continue;
        auto g = std::make_shared<KivEngine::ClusterInfo>();
        g->setId(c.id);
        g->setName(c.name);
        // The member loop gives Identity_Owner to this same first talker; the two must agree.
        g->setOwnerUID(c.talkers.front());
        g->setNotice(profileRng.chance(50) ? sentence(profileRng) : QString());
        g->setBrief(sentence(profileRng));
        g->setAuthType(static_cast<KivEngine::AuthType>(profileRng.below(3)));
        std::vector<std::shared_ptr<KivEngine::ClusterMemberInfo>> members;
        std::vector<quint64> ids = c.talkers;
        // Adds the user, whom talkers leaves out.
        ids.push_back(context.uid);
        for (quint64 uid : ids) {
            auto member = std::make_shared<KivEngine::ClusterMemberInfo>();
            member->setId(uid);
            member->setNickname(uid == context.uid ? QStringLiteral("Me") : userName(uid - kFirstUserUid));
            member->setIdentity(uid == c.talkers.front() ? KivEngine::Identity_Owner
                                                         : KivEngine::Identity_Member);
            member->setTimeTag(static_cast<quint64>(kStartTime) + profileRng.below(kSpanSeconds));
            members.push_back(member);
        }
        g->setMembers(members);
        groups.push_back(g);
        // Groups carry their member lists, so a call takes only 100 of them: 800 members at the
        // default size.
        if (groups.size() == kProfileBatch / 10) {
            if (!engine->updateClusterInfo(groups))
                return operationFailed(QStringLiteral("updateClusterInfo"));
            groups.clear();
        }
    }
    if (!groups.empty() && !engine->updateClusterInfo(groups))
        return operationFailed(QStringLiteral("updateClusterInfo"));

    const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    // Failures and interruptions have returned by now, so the requested numbers are also what was
    // generated.
    if (context.json) {
        printLine(QString::fromUtf8(JsonObject()
                                        .add("path", context.storePath())
                                        .add("seed", s.seed)
                                        .add("conversations", s.conversations)
                                        .add("groups", s.groups)
                                        .add("members", s.members)
                                        .add("messages", s.messages)
                                        .add("pending", s.pending)
                                        .add("users", s.users)
                                        .addRaw("seconds", QByteArray::number(seconds, 'f', 3))
                                        .text()));
    } else {
        printLine(QStringLiteral("generated in %1 (seed %2, %3 s):")
                      .arg(context.storePath(), QString::number(s.seed), QString::number(seconds, 'f', 1)));
        printLine(
            QStringLiteral("  %1 conversations (%2 groups of %3 members), %4 server messages, %5 pending or "
                           "failed, %6 user profiles")
                .arg(s.conversations)
                .arg(s.groups)
                .arg(s.members)
                .arg(s.messages)
                .arg(s.pending)
                .arg(s.users));
    }
    return ExitOk;
}

}  // namespace Kivdb
