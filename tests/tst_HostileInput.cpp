// Input from other people, stored and read back: texts of 10 MB, NUL characters, quotes, "%1" and
// SQL fragments; 100,000 ids in one lookup; negative and huge limits and ids; every numeric field
// at its extremes; and stored bytes that no record wrote. All of it is stored and read back
// unchanged (or read safely), and none of it changes a statement.
#include <QDataStream>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <climits>
#include <set>

#include "EngineFixture.h"
#include "KivCommonEngine/AssistantEvaluateInfo.h"
#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/ClusterMessageTopInfo.h"
#include "KivCommonEngine/FriendRequestInfo.h"
#include "KivCommonEngine/GroupNoticeInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;
using Reliability::figure;

namespace {

// Boundaries of a 64-bit field that is kept as a signed number in SQLite. kMaxSigned64 (2^63 - 1)
// is the greatest value that stays positive there, so the tests below pass it as the cursor that
// excludes nothing. kTop64 (2^63) turns into the lowest signed value and kMax64 into -1, so both
// sort before 0 in a comparison made by the database.
constexpr quint64 kMax64 = std::numeric_limits<quint64>::max();
constexpr quint64 kTop64 = quint64(1) << 63;
constexpr quint64 kMaxSigned64 = kTop64 - 1;

// The tables of a store; a statement changed by its input could add, drop or rename one.
QString schemaDigest(const StoreReader& store) {
    // Each schema object becomes "type:name", and the objects are sorted by name first, so two
    // digests can be compared as plain strings. sqlite_master also lists indexes and triggers, so
    // a change to one of those names shows up as well.
    return store
        .scalar(QStringLiteral("SELECT group_concat(type || ':' || name, ',') FROM (SELECT type, name FROM "
                               "sqlite_master ORDER BY name)"))
        .toString();
}

// The name ends up in the name of the generated test, so it has to be unique in the list and made
// of letters, digits or underscores, as GoogleTest requires.
struct HostileText {
    const char* name;
    QString text;
};

QString tenMegabytes() {
    // Mixed widths (1 to 4 bytes in UTF-8), quotes and a NUL, repeated past 10 MB of UTF-8.
    const QString unit = QString::fromUtf8("abc'\"%1;-- \xC3\xBC\xE6\xB1\x89\xF0\x9F\x98\x80") + QChar(0);
    QString text;
    // The unit is 21 bytes of UTF-8: 11 ASCII characters, then characters of 2, 3 and 4 bytes, and
    // the NUL. 10485760 / 21 gives 499321 and the + 1 rounds up, so 499322 repeats make 10485762
    // bytes, just past 10 MB.
    const int repeats = 10 * 1024 * 1024 / unit.toUtf8().size() + 1;
    // In UTF-16 the unit is 16 code units, since the 4-byte character takes a surrogate pair. The
    // text therefore reserves 16 * 499322, about 8 million units, once, instead of growing again
    // and again in the loop.
    text.reserve(unit.size() * repeats);
    for (int i = 0; i < repeats; ++i) text += unit;
    return text;
}

std::vector<HostileText> hostileTexts() {
    // Texts with a NUL inside need the explicit length (6 for "a\0b\0\0c"), because without it
    // fromUtf8 stops at the first NUL and the case would shrink to "a". In the Unicode case the
    // space after \x9D ends the escape; without it the letter e, a hex digit, would be read as
    // part of the number.
    return {
        {"Empty", QString()},
        {"TenMegabytes", tenMegabytes()},
        {"NulCharacters", QString::fromUtf8("a\0b\0\0c", 6)},
        {"OnlyNul", QString(1, QChar(0))},
        {"Quotes", QStringLiteral("it's \"quoted\" '' \\' \\\" `back`")},
        {"ArgPlaceholders", QStringLiteral("%1 %2 %L1 %% %n %s %d %99")},
        {"SqlFragments", QStringLiteral("'); DROP TABLE ChatMsg; -- \" OR 1=1 -- ; COMMIT; BEGIN; */ /*")},
        {"ParameterNames", QStringLiteral(":clusterID :localID ?1 ? @x $y :content")},
        {"Unicode",
         QString::fromUtf8(
             "\xF0\x9F\x98\x80\xE2\x80\x8F\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D e\xCC\x81 \xEF\xBB\xBF")},
        {"ControlCharacters", QString::fromUtf8("\x01\x02\x1b[31m\r\n\t\x7f")},
    };
}

// The same text in every text field of every store, read back through the engine.
class HostileInput : public EngineTest, public ::testing::WithParamInterface<HostileText> {};

// A message with the text as its content and the text's first part in its other text fields.
std::shared_ptr<ChatMsg> textMessage(const ClusterID& c, quint64 msgID, ChatMsg::SentStatus status,
                                     const QString& t, const QString& part) {
    auto msg = Reliability::message(c, msgID, status, t);
    msg->setExtra(part);
    msg->setTranslated(part);
    msg->setStrTalker(part);
    return msg;
}

}  // namespace

TEST_P(HostileInput, TextsAreStoredAndReadBackUnchanged) {
    // The message texts carry the whole text; a 10 MB text is cut to 64 KB in every other field
    // (writing 10 MB through each of them would cost a minute and test the same binding again).
    const QString whole = GetParam().text;
    // left() counts UTF-16 units, not bytes. 65536 is exactly 4096 of the 16-unit pieces that make
    // up the 10 MB text, so the cut falls between two pieces and splits no surrogate pair. A lone
    // surrogate has no valid UTF-8 form and would not read back equal. The other texts are shorter
    // and pass through whole.
    const QString text = whole.left(64 * 1024);
    const ClusterID conversation(77, ClusterType_Group);
    LogCapture log;  // the merges log their text, cut short here
    // Taken before the first write, so that the comparison at the end covers every statement in
    // between.
    const QString schemaBefore = schemaDigest(reader());

    // Messages, in both tables.
    auto sent = textMessage(conversation, 20001, ChatMsg::Success, whole, text);
    // The status decides the table: Success goes to ChatMsg, and Loading to BizChatMsg, as the row
    // counts at the end confirm. That is why the two messages are read back through different
    // queries.
    auto unsent = textMessage(conversation, 0, ChatMsg::Loading, whole, text);
    ASSERT_TRUE(engine->addChatMsg({sent, unsent}));
    std::shared_ptr<ChatMsg> found;
    ASSERT_TRUE(engine->queryChatMsgByLocalID(conversation, sent->localID(), found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found == *sent);
    // A lookup that finds nothing also returns true, so the pointer is the only sign of a hit.
    // Without the reset, the message from the previous read could pass for the result of the next
    // one.
    found.reset();
    ASSERT_TRUE(engine->queryBizChatMsgByLocalID(conversation, unsent->localID(), found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found == *unsent);
    std::vector<std::shared_ptr<ChatMsg>> page;
    // The page draws on both tables: the sent message and the unsent one, whose msgID is 0, are
    // both expected. Their contents are equal, so the checks below hold whatever order the two
    // come in.
    ASSERT_TRUE(engine->queryChatMsgs(conversation, page, 10, kMaxSigned64));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->content(), whole);
    EXPECT_EQ(page[1]->content(), whole);

    // The one-member merge, with the text as the member's name and the whole text as its value.
    ASSERT_TRUE(engine->updateChatMsgExtra(conversation, sent->localID(), text, whole));
    QString extra;
    ASSERT_TRUE(engine->queryExtraByLocalID(conversation, sent->localID(), extra));
    const QJsonObject merged = QJsonDocument::fromJson(extra.toUtf8()).object();
    EXPECT_EQ(merged.value(text).toString(), whole);

    // The conversation entry.
    auto session = std::make_shared<Session>();
    session->setClusterID(conversation);
    session->setStrTalker(text);
    session->setMsgContent(text);
    session->setMsgExtra(text);
    ASSERT_TRUE(engine->updateSession(session));
    std::shared_ptr<Session> readSession;
    ASSERT_TRUE(engine->querySession(conversation, readSession));
    ASSERT_TRUE(readSession);
    EXPECT_TRUE(*readSession == *session);

    // A user profile.
    auto user = std::make_shared<UserInfo>();
    user->setUID(5);
    user->setNickname(text);
    user->setSign(text);
    user->setBirthday(text);
    user->setEmail(text);
    user->setTelephone(text);
    user->setAvatarURL(text);
    user->setLocation(text);
    ASSERT_TRUE(engine->updateUserInfo({user}));
    std::shared_ptr<UserInfo> readUser;
    ASSERT_TRUE(engine->queryUserInfo(5, readUser));
    ASSERT_TRUE(readUser);
    EXPECT_TRUE(*readUser == *user);

    // A group with a member and its own settings.
    auto group = std::make_shared<ClusterInfo>();
    group->setId(conversation);
    group->setName(text);
    group->setNotice(text);
    group->setBrief(text);
    group->setAvatarURL(text);
    ClusterInfo::UserConfig config;
    config.remark = text;
    // The text is used as a key as well as a value, so the encoding of the map's keys is exercised
    // too.
    config.values.insert(text, text);
    group->setUserConfig(config);
    auto member = std::make_shared<ClusterMemberInfo>();
    member->setId(9);
    member->setNickname(text);
    member->setTelephone(text);
    member->setEmail(text);
    member->setComment(text);
    group->setMembers({member});
    ASSERT_TRUE(engine->updateClusterInfo({group}));
    std::shared_ptr<ClusterInfo> readGroup;
    ASSERT_TRUE(engine->queryClusterInfo(conversation, readGroup));
    ASSERT_TRUE(readGroup);
    EXPECT_TRUE(*readGroup == *group);

    // A friend request and a group notice.
    FriendRequestInfo request;
    request.setTargetId(11);
    request.setSourceId(12);
    request.setMessage(text);
    ASSERT_TRUE(engine->addFriendRequest(request));
    QVector<FriendRequestInfo> requests;
    ASSERT_TRUE(engine->querySomeoneFriendRequest(11, requests));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].message(), text);
    GroupNoticeInfo notice;
    // A notice keeps only the 64-bit id of its group, so the type is Unknown from the start. With
    // ClusterType_Group here, the comparison of whole notices below would fail on the type.
    // addGroupNotice writes the new sequence id into the notice, so that needs no adjustment
    // before comparing.
    notice.setGroupId(ClusterID(77, ClusterType_Unknown));
    notice.setGroupName(text);
    notice.setStatus({3, {text, text}});
    ASSERT_TRUE(engine->addGroupNotice(notice));
    QVector<GroupNoticeInfo> notices;
    ASSERT_TRUE(engine->queryGroupNotice(notices, 10, kMaxSigned64, -1));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0] == notice);

    // An evaluation, and an unknown message whose data is the text's bytes.
    auto evaluation = std::make_shared<AssistantEvaluateInfo>();
    evaluation->setClusterId(conversation);
    evaluation->setMsgId(20001);
    evaluation->setConclusion(text);
    // The call is made as a plain statement without a check; the query after it, with its two
    // asserts, is what shows that the evaluation was written.
    engine->updateAssistantEvaluateInfo(evaluation);
    std::shared_ptr<AssistantEvaluateInfo> readEvaluation;
    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(conversation, 20001, readEvaluation));
    ASSERT_TRUE(readEvaluation);
    EXPECT_TRUE(*readEvaluation == *evaluation);
    UnknownMsg unknown;
    unknown.msgID = 3;
    unknown.conversation = conversation;
    // Only msgData is compared afterwards. The store gives the row an id of its own, which this
    // local copy does not have.
    unknown.msgData = text.toUtf8();
    ASSERT_TRUE(engine->addUnknownMsgs({unknown}));
    std::vector<UnknownMsg> unknowns;
    ASSERT_TRUE(engine->queryUnknownMsgs(unknowns, 0, 10));
    ASSERT_EQ(unknowns.size(), 1u);
    EXPECT_EQ(unknowns[0].msgData, unknown.msgData);

    // Opened after all the writes, so it sees their end state. One row per table means that the
    // merge updated the sent message in place and that no text got out of its value to add or
    // delete rows; a DROP TABLE that was run would show in the digest.
    const StoreReader store = reader();
    EXPECT_EQ(schemaDigest(store), schemaBefore) << "a statement changed the schema";
    EXPECT_EQ(store.rowCount(QStringLiteral("ChatMsg")), 1);
    EXPECT_EQ(store.rowCount(QStringLiteral("BizChatMsg")), 1);
    EXPECT_EQ(store.rowCount(QStringLiteral("Session")), 1);
    figure("hostile text: UTF-8 bytes", whole.toUtf8().size());
}

// The lambda names each test after its text, for example
// Texts/HostileInput.TextsAreStoredAndReadBackUnchanged/TenMegabytes. Without it GoogleTest would
// number them, and a failure would not tell which text caused it.
INSTANTIATE_TEST_SUITE_P(Texts, HostileInput, ::testing::ValuesIn(hostileTexts()),
                         [](const ::testing::TestParamInfo<HostileText>& info) { return info.param.name; });

namespace {
using HostileIds = EngineTest;
}  // namespace

// 100,000 ids in one lookup, with repeats and ids at the ends of the range: exactly the stored ones
// come back, each once.
TEST_F(HostileIds, StoredMsgIdWithAHundredThousandIds) {
    const ClusterID conversation(5, ClusterType_Single);
    std::vector<std::shared_ptr<ChatMsg>> msgs;
    std::set<quint64> stored;
    // These five ids sit at both ends of the unsigned range and on either side of the signed
    // limit. With the 1000 ids below, from 20001 to 20001 + 999 * 97 = 116904, the set holds 1005
    // distinct ids.
    for (quint64 id : {quint64(0), quint64(1), kMaxSigned64, kTop64, kMax64}) stored.insert(id);
    for (int i = 0; i < 1000; ++i) stored.insert(20001 + quint64(i) * 97);
    for (quint64 id : stored)
        msgs.push_back(Reliability::message(conversation, id, ChatMsg::Success, QString()));
    ASSERT_TRUE(engine->addChatMsg(msgs));
    // The same ids in another conversation must not be reported.
    ASSERT_TRUE(engine->addChatMsg(
        {Reliability::message(ClusterID(6, ClusterType_Single), 2, ChatMsg::Success, {})}));

    std::vector<quint64> asked;
    // The fixed seed gives the same ids on every run, so a failure can be repeated. The list
    // starts with 2 * 1005 stored ids and the id 2, and random ids fill the remaining 97989
    // places.
    QRandomGenerator generator(42);
    for (quint64 id : stored) asked.push_back(id);
    for (quint64 id : stored) asked.push_back(id);  // every stored id twice
    // Stored in conversation 6 only. A lookup that ignored the conversation would report it here,
    // and the comparison with the expected set would fail.
    asked.push_back(2);
    while (asked.size() < 100000) asked.push_back(generator.generate64());
    std::vector<quint64> found;
    ASSERT_TRUE(engine->queryStoredMsgId(conversation, asked, found));
    // The multiset keeps repeats and the set below drops them, so the two checks catch different
    // errors. If the lookup gave {1, 1, 20001}, the multiset would have size 3 and the set size 2:
    // the first check notices the repeat, which the second cannot see.
    std::multiset<quint64> foundSet(found.begin(), found.end());
    // Worked out from the list that was asked rather than taken as the stored set, so a random id
    // that happened to be a stored one would still be counted correctly.
    std::set<quint64> expected;
    for (quint64 id : asked)
        if (stored.count(id)) expected.insert(id);
    EXPECT_EQ(foundSet.size(), expected.size()) << "an id reported twice or missed";
    EXPECT_EQ(std::set<quint64>(found.begin(), found.end()), expected);
    figure("ids in one lookup", static_cast<qint64>(asked.size()));
}

// Limits and ids at the ends of their ranges: each read succeeds, gives what its arguments ask for,
// and never more than the store holds.
TEST_F(HostileIds, NegativeAndHugeLimitsAndIds) {
    const ClusterID conversation(5, ClusterType_Single);
    std::vector<std::shared_ptr<ChatMsg>> msgs;
    for (int i = 0; i < 30; ++i)
        msgs.push_back(Reliability::message(conversation, 20001 + i, ChatMsg::Success, QString::number(i)));
    ASSERT_TRUE(engine->addChatMsg(msgs));

    // The rules behind these numbers, with ids 20001 to 20030 stored: dest is an exclusive upper
    // bound, so 20006 gives the five ids 20001 to 20005 and 20001 gives none. A limit of 0 gives
    // an empty page and any negative limit means no limit. kTop64 as dest becomes the lowest
    // signed value, and no id lies below that.
    struct PageCase {
        int limit;
        quint64 dest;
        size_t expected;
    };
    const PageCase pages[] = {
        {0, kMaxSigned64, 0},
        {-1, kMaxSigned64, 30},
        {INT_MIN, kMaxSigned64, 30},
        {INT_MAX, kMaxSigned64, 30},
        {10, kMaxSigned64, 10},
        {10, 0, 0},
        {10, 20006, 5},
        {INT_MAX, 20001, 0},
        {-1, kTop64, 0},
    };
    for (const PageCase& c : pages) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " dest " << c.dest);
        std::vector<std::shared_ptr<ChatMsg>> out;
        ASSERT_TRUE(engine->queryChatMsgs(conversation, out, c.limit, c.dest));
        EXPECT_EQ(out.size(), c.expected);
        // Strictly less, so this checks two things at once: a page runs from the oldest id to the
        // newest, and no message appears twice.
        for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1]->msgID(), out[i]->msgID());
    }
    struct RangeCase {
        quint64 src;
        quint64 dest;
        size_t expected;
    };
    // Here both ends are inclusive, unlike dest in the paged read: 20005 to 20005 gives one
    // message. A range whose start lies after its end is empty, not an error. From kTop64 to
    // kMax64 the signed bounds are -2^63 and -1, where no message of this test lies.
    const RangeCase ranges[] = {
        {0, kMaxSigned64, 30}, {kMaxSigned64, 0, 0}, {20005, 20005, 1}, {kTop64, kMax64, 0}, {0, 0, 0},
    };
    for (const RangeCase& c : ranges) {
        SCOPED_TRACE(testing::Message() << "range " << c.src << " to " << c.dest);
        std::vector<std::shared_ptr<ChatMsg>> out;
        // The type of the third argument picks the overload: quint64 for a range, int for a page
        // limit. The difference matters, since 0 with kMaxSigned64 gives all 30 messages as a
        // range but none as a page. Changing the type of src to int would silently test the other
        // read.
        ASSERT_TRUE(engine->queryChatMsgs(conversation, out, c.src, c.dest));
        EXPECT_EQ(out.size(), c.expected);
    }
    std::shared_ptr<ChatMsg> none;
    for (quint64 id : {quint64(0), kMax64, kTop64}) {
        // Both lookups report success when nothing matches and leave the pointer null, so callers
        // have to test the pointer and not just the result.
        EXPECT_TRUE(engine->queryChatMsgByLocalID(conversation, id, none));
        EXPECT_TRUE(engine->queryChatMsgByMsgID(conversation, id, none));
    }
    EXPECT_FALSE(none) << "no message has these ids";

    // The other paged reads.
    for (int i = 0; i < 5; ++i) {
        FriendRequestInfo r;
        r.setTargetId(100 + i);
        r.setDate(1000 + i);
        ASSERT_TRUE(engine->addFriendRequest(r));
        GroupNoticeInfo n;
        n.setDate(1000 + i);
        ASSERT_TRUE(engine->addGroupNotice(n));
        UnknownMsg u;
        u.msgID = i;
        ASSERT_TRUE(engine->addUnknownMsgs({u}));
    }
    struct LimitCase {
        int limit;
        int expected;
    };
    // One rule holds for all the paged reads: 0 gives nothing, any negative limit gives all five
    // rows, and a limit above the row count is harmless.
    for (const LimitCase& c :
         {LimitCase{0, 0}, LimitCase{-1, 5}, LimitCase{INT_MIN, 5}, LimitCase{INT_MAX, 5}, LimitCase{2, 2}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit);
        QVector<FriendRequestInfo> requests;
        // The last argument does not mean the same in the two paged reads. Friend requests come
        // back in full with 0, whereas for group notices 0 is a real bound that no id lies below,
        // and only -1 switches the bound off.
        EXPECT_TRUE(engine->queryFriendRequest(requests, c.limit, kMaxSigned64, 0));
        EXPECT_EQ(requests.size(), c.expected);
        QVector<GroupNoticeInfo> notices;
        EXPECT_TRUE(engine->queryGroupNotice(notices, c.limit, kMaxSigned64, -1));
        EXPECT_EQ(notices.size(), c.expected);
        // INT_MAX is an ordinary id bound here, above every id in the table, so the result has to
        // match the read with the bound switched off.
        EXPECT_TRUE(engine->queryGroupNotice(notices, c.limit, kMaxSigned64, INT_MAX));
        EXPECT_EQ(notices.size(), c.expected);
        std::vector<UnknownMsg> unknowns;
        EXPECT_TRUE(engine->queryUnknownMsgs(unknowns, INT_MIN, c.limit));
        EXPECT_EQ(static_cast<int>(unknowns.size()), c.expected);
    }
    std::vector<UnknownMsg> unknowns;
    // The second argument is a lower bound on the row id: INT_MIN above let every row through, and
    // INT_MAX leaves none even with no limit.
    EXPECT_TRUE(engine->queryUnknownMsgs(unknowns, INT_MAX, -1));
    EXPECT_TRUE(unknowns.empty());
    // Ids that no row has are not an error. One of the five messages has msgID 0, yet all five
    // rows remain, which shows that the delete goes by the store's own row id and not by msgID.
    EXPECT_TRUE(engine->deleteUnknownMsgs({INT_MIN, -1, 0, INT_MAX}));
    EXPECT_EQ(reader().rowCount(QStringLiteral("UnknownMsg")), 5);
}

namespace {

// The extremes a field of each width takes, one profile at a time.
struct Extremes {
    quint64 u64;
    int i32;
    unsigned int u32;
    quint8 u8;
    bool flag;
};
// Each profile applies one bit pattern to every width: no bits set, all bits set (kMax64, -1,
// 255), all but the top bit (the signed maximum), and only the top bit (the signed minimum, 128 in
// 8 bits). A field that is widened or narrowed with the wrong sign on its way through the store
// changes its value in at least one of them.
const Extremes kProfiles[] = {
    {0, 0, 0, 0, false},
    {kMax64, -1, std::numeric_limits<unsigned int>::max(), 255, true},
    {kMaxSigned64, INT_MAX, 0x7FFFFFFFu, 127, true},
    {kTop64, INT_MIN, 0x80000000u, 128, false},
};

class NumericExtremes : public EngineTest, public ::testing::WithParamInterface<int> {
protected:
    const Extremes& x() const { return kProfiles[GetParam()]; }
    // The type is a plain cast of i32, so it can lie outside the named cluster types, for example
    // -1. The store has to keep such a number as it is, because it is part of the key that every
    // lookup below uses.
    ClusterID conversation() const { return ClusterID(x().u64, static_cast<ClusterType>(x().i32)); }
};

}  // namespace

TEST_P(NumericExtremes, EveryNumericFieldRoundTrips) {
    const Extremes& e = x();
    const ClusterID c = conversation();

    auto sent = std::make_shared<ChatMsg>();
    sent->setClusterID(c);
    sent->setMsgID(e.u64);
    sent->setQuoteMsgID(e.u64);
    sent->setTalkerUID(e.u64);
    sent->setTime(e.i32);
    sent->setType(static_cast<ChatMsgType>(e.i32));
    sent->setIsMentionMe(e.flag);
    sent->setIsUndone(e.flag);
    sent->setIsDeleted(e.flag);
    sent->setSentStatus(ChatMsg::Success);
    // The list repeats an id in three of the profiles: 0, kMax64 and kTop64 each meet their own
    // copy. Only in the kMaxSigned64 profile are all four ids different.
    sent->setMentions({e.u64, 0, kMax64, kTop64});
    auto unsent = std::make_shared<ChatMsg>(*sent);
    // Any status but Success is an unsent message, the odd ones too.
    unsent->setSentStatus(static_cast<ChatMsg::SentStatus>(e.i32 == 1 ? 2 : e.i32));
    ASSERT_TRUE(engine->addChatMsg({sent, unsent}));
    std::shared_ptr<ChatMsg> found;
    ASSERT_TRUE(engine->queryChatMsgByLocalID(c, sent->localID(), found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found == *sent);
    found.reset();
    ASSERT_TRUE(engine->queryBizChatMsgByLocalID(c, unsent->localID(), found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found == *unsent);
    found.reset();
    // Both messages carry the same msgID, one in each table. The lookup by msgID is expected to
    // return the sent one.
    ASSERT_TRUE(engine->queryChatMsgByMsgID(c, e.u64, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->localID(), sent->localID());

    auto session = std::make_shared<Session>();
    session->setClusterID(c);
    session->setTalkerUID(e.u64);
    session->setMsgLocalID(e.u64);
    session->setMsgID(e.u64);
    session->setTopMsgID(e.u64);
    session->setSvrIndex(e.u64);
    session->setLastMsgID(e.u64);
    session->setMsgType(static_cast<ChatMsgType>(e.i32));
    session->setMsgSentStatus(static_cast<ChatMsg::SentStatus>(e.i32));
    session->setMsgTime(e.u32);
    session->setUnreadCount(e.u32);
    session->setMsgIsUndone(e.flag);
    session->setIsMentionMe(e.flag);
    session->setIsVisible(e.flag);
    ASSERT_TRUE(engine->updateSession(session));
    std::shared_ptr<Session> readSession;
    ASSERT_TRUE(engine->querySession(c, readSession));
    ASSERT_TRUE(readSession);
    EXPECT_TRUE(*readSession == *session);

    auto user = std::make_shared<UserInfo>();
    user->setUID(e.u64);
    user->setTimeTag(e.u64);
    user->setGender(e.u8);
    ASSERT_TRUE(engine->updateUserInfo({user}));
    std::shared_ptr<UserInfo> readUser;
    ASSERT_TRUE(engine->queryUserInfo(e.u64, readUser));
    ASSERT_TRUE(readUser);
    EXPECT_TRUE(*readUser == *user);

    auto group = std::make_shared<ClusterInfo>();
    group->setId(c);
    group->setSchoolId(e.u64);
    group->setOwnerUID(e.u64);
    group->setClusterAttribute(e.u64);
    group->setStatus(static_cast<ClusterStatus>(e.u8));
    group->setAuthType(static_cast<AuthType>(e.u8));
    group->setMemberCardPermission(e.u8);
    group->setGlobalMemberSettings(e.u32);
    ClusterInfo::UserConfig config;
    config.notifySetting = e.u32;
    config.isTop = e.flag;
    group->setUserConfig(config);
    auto member = std::make_shared<ClusterMemberInfo>();
    member->setId(e.u64);
    member->setTimeTag(e.u64);
    member->setMemberStatus(static_cast<MemberStatus>(e.u8));
    member->setIdentity(static_cast<Identity>(e.u8));
    member->setLessonIdentity(static_cast<LessonIdentity>(e.u8));
    member->setMemberSttings(e.u32);
    member->setAllowSpeakTime(e.u32);
    member->setGender(e.u8);
    group->setMembers({member});
    ASSERT_TRUE(engine->updateClusterInfo({group}));
    // Set only after the write, so the value cannot have reached the store from this object. The
    // group's one member has the time tag e.u64, which is therefore what the read has to arrive
    // at.
    group->setMemberInfoTimeTag(e.u64);  // what a read derives from its members
    std::shared_ptr<ClusterInfo> readGroup;
    ASSERT_TRUE(engine->queryClusterInfo(c, readGroup));
    ASSERT_TRUE(readGroup);
    EXPECT_TRUE(*readGroup == *group);

    FriendRequestInfo request;
    request.setTargetId(e.u64);
    request.setSourceId(e.u64);
    request.setDate(e.u64);
    request.setStatus(e.i32);
    request.setUnread(e.flag);
    ASSERT_TRUE(engine->addFriendRequest(request));
    QVector<FriendRequestInfo> requests;
    ASSERT_TRUE(engine->queryAllFriendRequest(requests));
    ASSERT_EQ(requests.size(), 1);
    request.setSequenceId(requests[0].sequenceId());  // the unpaged list carries no sequence id
    EXPECT_TRUE(requests[0] == request);

    GroupNoticeInfo notice;
    notice.setGroupId(ClusterID(e.u64, ClusterType_Unknown));  // the notice keeps the id only
    notice.setDate(e.u64);
    notice.setStatus({e.i32, {QStringLiteral("x")}});
    ASSERT_TRUE(engine->addGroupNotice(notice));
    // The column holds the signed reading of the same 64 bits: kMax64 is stored as -1 and kTop64
    // as -9223372036854775808. The cast on the expected side makes the same conversion.
    EXPECT_EQ(reader().scalar(QStringLiteral("SELECT Date FROM GroupNotice")).toLongLong(),
              static_cast<qint64>(e.u64));
    QVector<GroupNoticeInfo> notices;
    // The cursor equals the notice's own date and that date is included, so the notice has to be
    // found in every profile, also where both are negative inside the database.
    ASSERT_TRUE(engine->queryGroupNotice(notices, 10, e.u64, -1));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0] == notice);

    auto pins = std::make_shared<ClusterMessageTopInfo>(c);
    pins->insertTopMsgInfo(e.u64, e.u64, e.u64);
    if (e.u64 != 0) pins->insertCannelTopMsgInfo(e.u64);  // a closed id of 0 is none
    engine->updateMessageTopInfo(pins);
    // Unlike the other reads, this one is handed an object that already exists instead of an empty
    // pointer. It starts without a cluster id, so the id has to come from the read for the
    // comparison to hold.
    auto readPins = std::make_shared<ClusterMessageTopInfo>();
    ASSERT_TRUE(engine->queryMessageTopInfo(c, readPins));
    ASSERT_TRUE(readPins);
    EXPECT_TRUE(*readPins == *pins);

    auto evaluation = std::make_shared<AssistantEvaluateInfo>();
    evaluation->setClusterId(c);
    evaluation->setMsgId(e.u64);
    evaluation->setUseful(e.i32);
    evaluation->setHaveEvaluated(e.flag);
    engine->updateAssistantEvaluateInfo(evaluation);
    std::shared_ptr<AssistantEvaluateInfo> readEvaluation;
    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(c, e.u64, readEvaluation));
    ASSERT_TRUE(readEvaluation);
    EXPECT_TRUE(*readEvaluation == *evaluation);

    UnknownMsg unknown;
    unknown.msgID = e.u64;
    unknown.type = e.u32;
    unknown.conversation = c;
    unknown.saveFrom = e.u32;
    unknown.msgCommand = e.u32;
    unknown.dataLen = e.u32;
    // The explicit length keeps all three bytes; without it the array would end at the leading NUL
    // and be empty. dataLen above is just another number at its extreme and has no relation to
    // this size.
    unknown.msgData = QByteArray("\0\xff\x00", 3);
    ASSERT_TRUE(engine->addUnknownMsgs({unknown}));
    std::vector<UnknownMsg> unknowns;
    ASSERT_TRUE(engine->queryUnknownMsgs(unknowns, 0, 10));
    ASSERT_EQ(unknowns.size(), 1u);
    // The store assigns the id when it inserts the row, and the local copy never learns it, so it
    // is taken over before the whole records are compared.
    unknown.id = unknowns[0].id;
    EXPECT_TRUE(unknowns[0] == unknown);

    // Starts at 1, a value that no profile uses, so a snap time query that left its output
    // untouched would be noticed even in the profile whose value is 0.
    quint64 marker = 1;
    ASSERT_TRUE(engine->updateSnapTime(e.u64));
    ASSERT_TRUE(engine->querySnapTime(marker));
    EXPECT_EQ(marker, e.u64);
    ASSERT_TRUE(engine->updateFriendRequestSendTimeTag(e.u64));
    ASSERT_TRUE(engine->queryFriendRequestSendTimeTag(marker));
    EXPECT_EQ(marker, e.u64);
}

// The end is exclusive, so this runs the indexes 0 to 3, one for each entry of kProfiles. A new
// profile needs a greater end here, or it is never run; an end past the array's size would read
// beyond it.
INSTANTIATE_TEST_SUITE_P(Profiles, NumericExtremes, ::testing::Range(0, 4));

namespace {

using HostileStoredBytes = EngineTest;

QByteArray streamed(const std::function<void(QDataStream&)>& write) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The version decides how QDataStream encodes its types and has to be set before anything is
    // written. With another one, the bytes could differ in layout from what the records read, and
    // a case would no longer fail at the point it is meant to test.
    out.setVersion(KivEngine::kStoreStreamVersion);
    write(out);
    return bytes;
}

}  // namespace

// Bytes that no record wrote, in the columns records read their streams and texts from: the
// records come back empty or partial, without a crash or a huge allocation.
TEST_F(HostileStoredBytes, StreamsAndTextsFromStoredBytesReadSafely) {
    const ClusterID conversation(5, ClusterType_Group);
    auto msg = Reliability::message(conversation, 20001, ChatMsg::Success, QStringLiteral("m"));
    ASSERT_TRUE(engine->addChatMsg({msg}));
    auto group = std::make_shared<ClusterInfo>();
    group->setId(conversation);
    ASSERT_TRUE(engine->updateClusterInfo({group}));
    GroupNoticeInfo notice;
    ASSERT_TRUE(engine->addGroupNotice(notice));

    // A fixed seed again, so the same 4096 bytes are tried on every run. The status column takes
    // them as hex digits, which makes them a valid text.
    QRandomGenerator generator(7);
    QByteArray random(4096, '\0');
    for (char& c : random) c = static_cast<char>(generator.generate());
    struct Case {
        const char* name;
        QByteArray mentions;     // ChatMsg.mentions
        QByteArray information;  // ClusterInfo.information
        QString status;          // GroupNotice.Status
        QVector<quint64> expectedMentions;
        bool boundedOnly = false;  // random bytes: any ids, but no more than the bytes can hold
    };
    // The middle cases announce far more than they contain. A reader that reserved room for
    // 0xFFFFFFFF ids of 8 bytes would ask for about 32 GiB before noticing that none follow. Where
    // a million ids are announced and two are present, those two are kept, hence the expected {5,
    // 6}.
    const Case cases[] = {
        {"random", random, random, QString::fromLatin1(random.toHex()), {}, true},
        {"huge counts, no data",
         streamed([](QDataStream& s) { s << quint32(0xFFFFFFFF); }),
         streamed([](QDataStream& s) {
             s << quint32(0x4B494743) << quint8(1) << quint32(0) << true << QString() << quint32(0xFFFFFFFF);
         }),
         QStringLiteral("[1, [\"a\"") + QString(100000, QLatin1Char('[')),
         {}},
        {"count beyond the ids",
         streamed([](QDataStream& s) { s << quint32(1000000) << quint64(5) << quint64(6); }),
         streamed([](QDataStream& s) {
             s << quint32(0x4B494743) << quint8(1) << quint32(0) << true
               << quint32(0x7FFFFFFE);  // string length
         }),
         QStringLiteral("[1e400, [\"a\", 5, null, {\"x\": 1}]]"),
         {5, 6}},
        {"empty", QByteArray(""), QByteArray(""), QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoreReader store = reader();
        // The bytes are bound as values because arbitrary bytes cannot be written into the SQL
        // text. The updates need no WHERE, since each table holds just the one row added above,
        // and every case overwrites all three columns, so nothing remains from the case before.
        KivSQLite::KivSqlQuery q(store.connection());
        q.prepare(QStringLiteral("UPDATE ChatMsg SET mentions=:b"));
        q.bindValue(QStringLiteral(":b"), c.mentions);
        ASSERT_TRUE(q.exec());
        q.prepare(QStringLiteral("UPDATE ClusterInfo SET information=:b"));
        q.bindValue(QStringLiteral(":b"), c.information);
        ASSERT_TRUE(q.exec());
        q.prepare(QStringLiteral("UPDATE GroupNotice SET Status=:t"));
        q.bindValue(QStringLiteral(":t"), c.status);
        ASSERT_TRUE(q.exec());

        std::shared_ptr<ChatMsg> found;
        ASSERT_TRUE(engine->queryChatMsgByLocalID(conversation, msg->localID(), found));
        ASSERT_TRUE(found);
        if (c.boundedOnly) {
            // An id takes 8 bytes, so 4096 random bytes can yield at most 512 ids, whatever count
            // their first bytes happen to announce.
            EXPECT_LE(found->mentions().size(), c.mentions.size() / 8) << "more ids than the bytes hold";
        } else {
            EXPECT_EQ(found->mentions(), c.expectedMentions);
        }
        EXPECT_EQ(found->content(), msg->content()) << "the rest of the record is read as stored";
        std::shared_ptr<ClusterInfo> readGroup;
        ASSERT_TRUE(engine->queryClusterInfo(conversation, readGroup));
        ASSERT_TRUE(readGroup);
        // Every case expects a default configuration, including those whose stream breaks off
        // after several readable values. So a damaged stream is dropped as a whole here, unlike
        // the mentions, which keep the ids read before the end.
        EXPECT_TRUE(readGroup->userConfig() == ClusterInfo::UserConfig{});
        QVector<GroupNoticeInfo> notices;
        ASSERT_TRUE(engine->queryGroupNotice(notices, 10, kMaxSigned64, -1));
        ASSERT_EQ(notices.size(), 1);
    }
}

namespace {
using HostileJson = EngineTest;
}  // namespace

// A one-member update changes that member only: numbers a double cannot hold (64-bit ids in the
// texts other clients wrote) and the rest of the stored members keep their exact text.
TEST_F(HostileJson, OneMemberMergeKeepsTheOtherMembersExact) {
    const ClusterID conversation(5, ClusterType_Group);
    auto msg = Reliability::message(conversation, 20001, ChatMsg::Success,
                                    QStringLiteral("{\"id\":18446744073709551615,\"s\":\"\\u00e9\\/x\"}"));
    msg->setExtra(
        QStringLiteral("{\"contentID\": 1234567890123456789, \"n\": {\"y\": 9007199254740993, \"x\": [1.0, "
                       "-0]}, \"read\": false}"));
    ASSERT_TRUE(engine->addChatMsg({msg}));
    ASSERT_TRUE(engine->updateChatMsgExtra(conversation, msg->localID(), QStringLiteral("read"), true));
    // The content has no member "t" yet, so this adds one at the end, while the call above
    // replaces the value of an existing member.
    ASSERT_TRUE(engine->updateChatMsgContent(conversation, msg->localID(), QStringLiteral("t"), 1));
    QString extra, content;
    ASSERT_TRUE(engine->queryExtraByLocalID(conversation, msg->localID(), extra));
    ASSERT_TRUE(engine->queryContentByLocalID(conversation, msg->localID(), content));
    // Values keep their exact text, but the spaces between them do not survive: "[1.0, -0]" comes
    // back as "[1.0,-0]". Anything that compares stored texts after a merge has to allow for that.
    EXPECT_EQ(extra, QStringLiteral("{\"contentID\":1234567890123456789,\"n\":{\"y\":9007199254740993,\"x\":["
                                    "1.0,-0]},\"read\":true}"));
    EXPECT_EQ(content, QStringLiteral("{\"id\":18446744073709551615,\"s\":\"\\u00e9\\/x\",\"t\":1}"));
}

// A notice's content id is a 64-bit number in its extra text; the lookup matches it exactly, not as
// the nearest double (which would miss the notice and could return another one).
TEST_F(HostileJson, NoticeContentIdMatchesAllSixtyFourBits) {
    const ClusterID conversation(5, ClusterType_Group);
    struct Case {
        const char* extra;
        quint64 asked;
        bool found;
    };
    // The pairs with equal extra text show both sides of the rounding. 9007199254740993 has no
    // double of its own and rounds to 9007199254740992, so a lookup through doubles would wrongly
    // accept the second number. The case with spaces around the greatest 64-bit value checks that
    // the number is found whatever the spacing.
    const Case cases[] = {
        {"{\"contentID\":1234567890123456789}", 1234567890123456789ull, true},
        {"{\"contentID\":1234567890123456789}", 1234567890123456768ull, false},  // the double's value
        {"{\"contentID\": 18446744073709551615 }", 18446744073709551615ull, true},
        {"{\"contentID\":9007199254740993}", 9007199254740993ull, true},
        {"{\"contentID\":9007199254740993}", 9007199254740992ull, false},
        {"{\"contentID\":12}", 12, true},
    };
    quint64 msgID = 20001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        auto notice = Reliability::message(conversation, msgID++, ChatMsg::Success, QStringLiteral("notice"));
        notice->setType(ChatMsgType_Notice);
        notice->setExtra(QString::fromLatin1(c.extra));
        ASSERT_TRUE(engine->addChatMsg({notice}));
        std::shared_ptr<ChatMsg> found;
        ASSERT_TRUE(engine->queryChatMsgByNoticeContentID(conversation, c.asked, found));
        // The query succeeds either way; only the pointer, which is new and null for each case,
        // tells a hit from a miss.
        EXPECT_EQ(found != nullptr, c.found);
        if (found) {
            EXPECT_EQ(found->localID(), notice->localID());
        }
        // Removes the notice so that the next case runs against its own row alone. Neighbouring
        // cases share the same extra text, and a notice left behind could answer in place of the
        // new one.
        ASSERT_TRUE(engine->deleteChatMsg(notice, true));
    }
}
