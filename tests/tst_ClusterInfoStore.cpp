// Groups: profiles in ClusterInfo and their members in ClusterMember.
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <map>

#include "EngineFixture.h"
#include "KivCommonEngine/ClusterInfo.h"

using KivEngine::AuthType;
using KivEngine::ClusterID;
using KivEngine::ClusterInfo;
using KivEngine::ClusterMemberInfo;
using KivEngine::ClusterStatus;
using KivEngine::ClusterType;
using KivEngine::Identity;
using KivEngine::LessonIdentity;
using KivEngine::MemberStatus;
using Groups = std::vector<std::shared_ptr<ClusterInfo>>;
using Members = std::vector<std::shared_ptr<ClusterMemberInfo>>;

namespace {

// The SQL texts below refer to this group as clusterID=10 and clusterType=2. Changing the id or
// the type here means changing those queries as well.
const ClusterID kGroup(10, KivEngine::ClusterType_Group);

// Builds a member with a value in each field that is set. The tag goes into the texts, so rows
// mixed up between members or between an earlier and a later write compare as different.
std::shared_ptr<ClusterMemberInfo> makeMember(quint64 id, quint64 timeTag, const QString& tag) {
    auto m = std::make_shared<ClusterMemberInfo>();
    m->setId(id);
    m->setTimeTag(timeTag);
    m->setMemberStatus(KivEngine::MemberStatus_Left);
    m->setNickname("nick-" + tag);
    m->setIdentity(KivEngine::Identity_Admin);
    m->setLessonIdentity(KivEngine::LessonIdentity_Teacher);
    // Sets the highest and the lowest bit, a value above the signed 32-bit range, so a column read
    // back as a signed int or cut short would show.
    m->setMemberSttings(0x80000001u);
    m->setGender(2);
    m->setTelephone("tel-" + tag);
    m->setEmail("mail-" + tag);
    m->setComment("comment-" + tag);
    m->setAllowSpeakTime(3600);
    return m;
}

// Builds a complete profile whose texts carry the tag. Tests that write one group several times
// vary the tag to see which version is stored, and rebuild the same group as the expected value.
std::shared_ptr<ClusterInfo> makeGroup(const ClusterID& id, const QString& tag, const Members& members = {}) {
    auto g = std::make_shared<ClusterInfo>();
    g->setId(id);
    g->setSchoolId(31);
    g->setOwnerUID(4242);
    g->setClusterAttribute(6);
    g->setStatus(KivEngine::ClusterStatus_Frozen);
    g->setAuthType(KivEngine::AuthType_Verify);
    g->setName("name-" + tag);
    g->setNotice("notice-" + tag);
    g->setBrief("brief-" + tag);
    g->setAvatarURL("https://avatar.example/" + tag);
    g->setMemberCardPermission(1);
    g->setGlobalMemberSettings(0x10u);
    // The configuration has no columns of its own for its parts. It is stored as one binary value
    // in the information column, which a later test damages on purpose.
    ClusterInfo::UserConfig config;
    config.notifySetting = 1;
    config.isTop = true;
    config.remark = "remark-" + tag;
    config.values.insert("lang", "en");
    g->setUserConfig(config);
    g->setMembers(members);
    return g;
}

// Every profile field, the configuration included; the members are compared on their own.
void expectSameProfile(const ClusterInfo& actual, const ClusterInfo& expected, const std::string& where) {
    // Adds the caller's label to each failure below, since one test runs these comparisons for
    // many groups and for both ways of reading. The member time tag is not compared here; it has
    // its own test.
    SCOPED_TRACE(where);
    EXPECT_EQ(actual.id(), expected.id());
    EXPECT_EQ(actual.schoolId(), expected.schoolId());
    EXPECT_EQ(actual.ownerUID(), expected.ownerUID());
    EXPECT_EQ(actual.clusterAttribute(), expected.clusterAttribute());
    EXPECT_EQ(actual.status(), expected.status());
    EXPECT_EQ(actual.authType(), expected.authType());
    EXPECT_EQ(actual.name(), expected.name());
    EXPECT_EQ(actual.notice(), expected.notice());
    EXPECT_EQ(actual.brief(), expected.brief());
    EXPECT_EQ(actual.avatarURL(), expected.avatarURL());
    EXPECT_EQ(actual.memberCardPermission(), expected.memberCardPermission());
    EXPECT_EQ(actual.globalMemberSettings(), expected.globalMemberSettings());
    EXPECT_TRUE(actual.userConfig() == expected.userConfig());
}

// Takes the list by value, so the caller's order is kept. Pointers are dereferenced while sorting,
// which means the list must not contain a null.
Members sortedById(Members members) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
    return members;
}

// The member rows in any order (the store reads them without ORDER BY).
void expectSameMembers(const Members& actual, const Members& expected, const std::string& where) {
    SCOPED_TRACE(where);
    // Stops before the loop when the sizes differ, as the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(actual.size(), expected.size());
    const Members a = sortedById(actual);
    const Members e = sortedById(expected);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(*a[i] == *e[i]) << "member " << e[i]->id();
}

// Also filters by the function that logged the message. Tests use this to tell apart steps that
// fail with the same text, or two overloads, for which part of the parameter list is given with
// the name.
int countIn(const LogCapture& log, QtMsgType type, const QString& text, const QString& function) {
    int n = 0;
    for (const LogEntry& e : log.entries())
        if (e.type == type && e.message.contains(text) && e.function.contains(function)) ++n;
    return n;
}

// Gives an SQL blob literal: the bytes DE AD become X'dead', and an empty array becomes X''.
QString hex(const QByteArray& bytes) {
    return "X'" + QString::fromLatin1(bytes.toHex()) + "'";
}

}  // namespace

using ClusterInfoStore = EngineTest;

// Writes five groups in one batch and reads them back one by one and as a listing; both ways must
// give the same profile and members. The groups include extreme numbers, mixed scripts, SQL text
// in a name and a group with no values set.
TEST_F(ClusterInfoStore, ProfilesRoundTripEveryColumn) {
    auto extremes = makeGroup(ClusterID(0xFFFFFFFFFFFFFFFFull, KivEngine::ClusterType_Class),
                              QString::fromUtf8("Zoë 张伟 🎓 O'Brien\"; DROP TABLE ClusterInfo;--"),
                              {makeMember(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, "max")});
    extremes->setSchoolId(0xFFFFFFFFFFFFFFFFull);
    extremes->setOwnerUID(0x8000000000000000ull);
    extremes->setClusterAttribute(0x100000005ull);  // beyond 32 bits
    // 255 is the largest value of one byte and is passed through a cast, so the number must come
    // back as it is and not be mapped to a known status.
    extremes->setStatus(static_cast<ClusterStatus>(255));
    extremes->setAuthType(static_cast<AuthType>(255));
    extremes->setMemberCardPermission(255);
    extremes->setGlobalMemberSettings(0xFFFFFFFFu);
    ClusterInfo::UserConfig config;
    config.notifySetting = 0xFFFFFFFFu;
    config.remark = QString::fromUtf8("备注");
    config.values.insert(QString::fromUtf8("ключ"), QString::fromUtf8("значение"));
    config.values.insert("empty", "");
    extremes->setUserConfig(config);
    // A second group for the attribute alone, as the extreme one above already uses a value just
    // over 32 bits. Together they check that neither the upper half nor the sign bit is lost.
    auto allBits = makeGroup(ClusterID(11, KivEngine::ClusterType_Group), "bits");
    allBits->setClusterAttribute(0xFFFFFFFFFFFFFFFFull);
    auto blank = std::make_shared<ClusterInfo>();  // zero id, empty texts, default configuration
    // The first two groups share the id 10 and also the member id 1, and differ by type. If the
    // type were missing from either table's key, one would overwrite the other.
    const Groups groups = {
        makeGroup(kGroup, "a", {makeMember(1, 100, "one"), makeMember(2, 200, "two")}),
        makeGroup(ClusterID(kGroup.id(), KivEngine::ClusterType_Class), "same id, other type",
                  {makeMember(1, 300, "class one")}),
        extremes,
        allBits,
        blank,
    };

    ASSERT_TRUE(engine->updateClusterInfo(groups));

    // The listing is indexed by group id, so the test does not depend on the order in which the
    // engine returns the groups.
    std::map<ClusterID, std::shared_ptr<ClusterInfo>> listed;
    Groups all;
    ASSERT_TRUE(engine->queryClusterInfo(all));
    for (const auto& g : all) listed[g->id()] = g;
    ASSERT_EQ(listed.size(), groups.size());
    for (const auto& expected : groups) {
        const std::string where = expected->name().toStdString();
        std::shared_ptr<ClusterInfo> out;
        ASSERT_TRUE(engine->queryClusterInfo(expected->id(), out)) << where;
        ASSERT_TRUE(out) << where;
        expectSameProfile(*out, *expected, where + " (single)");
        expectSameMembers(out->members(), expected->members(), where + " (single)");
        // Checked before the lookup below, because operator[] on a map would insert a null pointer
        // for a missing group and the comparison would dereference it.
        ASSERT_TRUE(listed.count(expected->id())) << where;
        expectSameProfile(*listed[expected->id()], *expected, where + " (listing)");
        expectSameMembers(listed[expected->id()]->members(), expected->members(), where + " (listing)");
    }
    // SQLite integers are signed, so the id with all 64 bits set is found as -1. The expected
    // attribute 0x100000005 is 2^32 + 5; cut to 32 bits it would be 5.
    EXPECT_EQ(reader().scalar("SELECT reserveField FROM ClusterInfo WHERE clusterID=-1").toLongLong(),
              0x100000005ll)
        << "the attribute is stored with all its bits";
}

TEST_F(ClusterInfoStore, TimeTagAndMembersColumnsStayNull) {
    // Counts rows that break a rule, so zero is the good result: timeTag and members are NULL,
    // information is a blob and notice is text.
    const QString nonNull =
        "SELECT COUNT(*) FROM ClusterInfo WHERE timeTag IS NOT NULL OR members IS NOT NULL OR "
        "typeof(information) <> "
        "'blob' OR typeof(notice) <> 'text'";
    auto quiet = makeGroup(ClusterID(12, KivEngine::ClusterType_Group), "quiet", {makeMember(3, 9, "m")});
    // A null QString would normally be bound as SQL NULL. The query above demands text, so the
    // engine has to store an empty string in its place.
    quiet->setNotice(QString());
    ASSERT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "a", {makeMember(1, 5, "m")}), quiet}));
    EXPECT_EQ(reader().rowCount("ClusterInfo"), 2);
    EXPECT_EQ(reader().scalar(nonNull).toInt(), 0);

    // A later write replaces the whole row, so values put there by anyone else are gone.
    ASSERT_TRUE(reader().exec("UPDATE ClusterInfo SET timeTag=5, members=X'01'"));
    ASSERT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "b")}));
    EXPECT_EQ(reader()
                  .scalar("SELECT typeof(timeTag) || typeof(members) FROM ClusterInfo WHERE clusterID=10")
                  .toString(),
              "nullnull");
}

// Follows one group through a write with fewer members, a write with none, a delete and a new
// write. Member rows are added or replaced by these steps but not removed, while the profile
// follows the latest write.
TEST_F(ClusterInfoStore, MembersAreTheUnionOfEveryWrite) {
    const ClusterID other(kGroup.id(), KivEngine::ClusterType_Class);
    ASSERT_TRUE(engine->updateClusterInfo(
        {makeGroup(kGroup, "v1", {makeMember(1, 10, "A1"), makeMember(2, 10, "B1"), makeMember(3, 10, "C1")}),
         makeGroup(other, "other", {makeMember(2, 10, "other B")})}));
    ASSERT_TRUE(engine->updateClusterInfo(
        {makeGroup(kGroup, "v2", {makeMember(2, 20, "B2"), makeMember(4, 20, "D2")})}));
    // Members 1 and 3 come from the first write, 4 from the second, and 2 was in both, so its
    // later version counts.
    const Members union4 = {makeMember(1, 10, "A1"), makeMember(2, 20, "B2"), makeMember(3, 10, "C1"),
                            makeMember(4, 20, "D2")};

    std::shared_ptr<ClusterInfo> out;
    ASSERT_TRUE(engine->queryClusterInfo(kGroup, out));
    expectSameProfile(*out, *makeGroup(kGroup, "v2"), "after fewer members");
    expectSameMembers(out->members(), union4, "after fewer members");

    ASSERT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "v3")}));
    ASSERT_TRUE(engine->queryClusterInfo(kGroup, out));
    EXPECT_EQ(out->name(), "name-v3");
    expectSameMembers(out->members(), union4, "after an empty member list");

    ASSERT_TRUE(engine->deleteClusterInfo(kGroup));
    ASSERT_TRUE(engine->deleteClusterInfo(kGroup)) << "deleting an absent group is no failure";
    // A second reference to the same record. The query for the deleted group finds nothing and
    // must leave the pointer as it was, so callers cannot take a true result to mean that a group
    // was found.
    const auto held = out;
    ASSERT_TRUE(engine->queryClusterInfo(kGroup, out)) << "an absent group is no failure";
    EXPECT_EQ(out.get(), held.get()) << "the out pointer keeps what it held";
    Groups all;
    ASSERT_TRUE(engine->queryClusterInfo(all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->id(), other);
    expectSameMembers(all[0]->members(), {makeMember(2, 10, "other B")}, "the other type's group");
    // Type 2 limits the count to the deleted group, which had members 1 to 4. The group with the
    // same id and another type has a member row of its own that would otherwise be counted.
    EXPECT_EQ(
        reader().scalar("SELECT COUNT(*) FROM ClusterMember WHERE clusterID=10 AND clusterType=2").toInt(), 4)
        << "deleting the profile keeps its members";

    // The new profile is written without members, yet the four old rows appear again, as they are
    // matched by group id and type alone.
    ASSERT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "v4")}));
    ASSERT_TRUE(engine->queryClusterInfo(kGroup, out));
    expectSameMembers(out->members(), union4, "written again after the delete");
}

// The group keeps the largest member time tag it is given, so the value it ends with shows that
// every stored member row was handed over, not only the first, the last or the ones just written.
TEST_F(ClusterInfoStore, MemberTimeTagIsTheLargestOfTheStoredRows) {
    struct Case {
        const char* name;
        ClusterID id;
        // Separate calls matter for the second case: the tag 10000 is stored first and 3 later, so
        // an engine that looked only at the newest write would answer 3.
        std::vector<Members> writes;  // one updateClusterInfo call each
        quint64 expected;
    };
    // The first case puts 900 between 50 and 7, so neither the first nor the last row gives the
    // answer. In the third, a signed comparison would read the largest tag as -1 and pick
    // 0x7FFFFFFFFFFFFFFF. A group without members ends with 0.
    const Case cases[] = {
        {"largest in the middle row",
         ClusterID(1, KivEngine::ClusterType_Group),
         {{makeMember(1, 50, "a"), makeMember(2, 900, "b"), makeMember(3, 7, "c")}},
         900},
        {"largest from an earlier write",
         ClusterID(2, KivEngine::ClusterType_Group),
         {{makeMember(5, 10000, "old")}, {makeMember(6, 3, "new")}},
         10000},
        {"all 64 bits",
         ClusterID(3, KivEngine::ClusterType_Group),
         {{makeMember(1, 1, "a"), makeMember(2, 0xFFFFFFFFFFFFFFFFull, "b"),
           makeMember(3, 0x7FFFFFFFFFFFFFFFull, "c")}},
         0xFFFFFFFFFFFFFFFFull},
        {"no members", ClusterID(4, KivEngine::ClusterType_Group), {{}}, 0},
    };
    for (const Case& c : cases)
        for (const Members& members : c.writes)
            ASSERT_TRUE(engine->updateClusterInfo({makeGroup(c.id, "g", members)}));

    Groups all;
    ASSERT_TRUE(engine->queryClusterInfo(all));
    std::map<ClusterID, quint64> listed;
    for (const auto& g : all) listed[g->id()] = g->memberInfoTimeTag();
    for (const Case& c : cases) {
        auto held = std::make_shared<ClusterInfo>();
        // The value 2^62 is larger than the expected tags 900, 10000 and 0. If the query filled
        // this record instead of a new one, the largest value rule would keep 2^62 and the check
        // below would fail.
        held->setMemberInfoTimeTag(1ull << 62);  // a record handed in is replaced, never added to
        std::shared_ptr<ClusterInfo> out = held;
        ASSERT_TRUE(engine->queryClusterInfo(c.id, out)) << c.name;
        EXPECT_NE(out.get(), held.get()) << c.name;
        EXPECT_EQ(out->memberInfoTimeTag(), c.expected) << c.name;
        EXPECT_EQ(listed[c.id], c.expected) << c.name << " (listing)";
    }
}

// One group in the middle of a batch cannot be stored, once through a trigger and once through a
// null pointer. The call returns false, but the groups before and after it are saved.
TEST_F(ClusterInfoStore, AFailingProfileKeepsTheRestOfTheBatch) {
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER refuseGroup BEFORE INSERT ON ClusterInfo WHEN NEW.clusterID=2 BEGIN "
                      "SELECT RAISE(ABORT,'refused group'); END"));
    struct Case {
        const char* name;
        Groups batch;
        const char* warning;
        std::vector<ClusterID> stored;
    };
    const ClusterID one(1, KivEngine::ClusterType_Group), two(2, KivEngine::ClusterType_Group),
        three(3, KivEngine::ClusterType_Group), four(4, KivEngine::ClusterType_Group),
        five(5, KivEngine::ClusterType_Group);
    const Case cases[] = {
        {"refused row in the middle",
         {makeGroup(one, "1"), makeGroup(two, "2", {makeMember(7, 1, "m")}), makeGroup(three, "3")},
         "sql fail: refused group",
         {one, three}},
        {"empty pointer in the middle",
         {makeGroup(four, "4"), nullptr, makeGroup(five, "5")},
         "empty group pointer",
         {four, five}},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the expected single warning cannot come from the case
        // before.
        LogCapture log;
        EXPECT_FALSE(engine->updateClusterInfo(c.batch)) << c.name;
        EXPECT_EQ(log.count(QtWarningMsg, c.warning), 1) << c.name;
        for (const ClusterID& id : c.stored) {
            std::shared_ptr<ClusterInfo> out;
            ASSERT_TRUE(engine->queryClusterInfo(id, out)) << c.name;
            ASSERT_TRUE(out) << c.name << ": group " << id.id() << " is stored";
        }
    }
    std::shared_ptr<ClusterInfo> out;
    ASSERT_TRUE(engine->queryClusterInfo(two, out));
    EXPECT_FALSE(out) << "the refused profile is not stored";
    // Groups 1 and 3 from the first batch and 4 and 5 from the second; group 2 was refused.
    EXPECT_EQ(reader().rowCount("ClusterInfo"), 4);
    // The members of a group are written before its profile, and the refusal of the profile does
    // not take them back. The row for member 7 therefore stays without a profile to go with it.
    EXPECT_EQ(reader().scalar("SELECT COUNT(*) FROM ClusterMember WHERE clusterID=2").toInt(), 1)
        << "its members were written before it and are committed with the rest";
}

// A member row that is not stored makes the write report false; the rest is committed.
TEST_F(ClusterInfoStore, AFailingMemberRowIsReported) {
    // Refuses member id 2 in whichever group it appears. The second case does not use that id, so
    // its failure comes from the null pointer alone.
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER refuseMember BEFORE INSERT ON ClusterMember WHEN NEW.id=2 BEGIN "
                      "SELECT RAISE(ABORT,'refused member'); END"));
    struct Case {
        const char* name;
        ClusterID id;
        Members members;
        const char* warning;
    };
    const Case cases[] = {
        {"refused member row",
         ClusterID(1, KivEngine::ClusterType_Group),
         {makeMember(1, 1, "a"), makeMember(2, 2, "b"), makeMember(3, 3, "c")},
         "sql fail: refused member"},
        {"empty member pointer",
         ClusterID(2, KivEngine::ClusterType_Group),
         {makeMember(1, 1, "a"), nullptr, makeMember(3, 3, "c")},
         "empty member pointer"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(engine->updateClusterInfo({makeGroup(c.id, "g", c.members)})) << c.name;
        // The warning must come from the step that writes the members, which shows that the
        // failure there is passed up to the result of updateClusterInfo.
        EXPECT_EQ(countIn(log, QtWarningMsg, c.warning, "updateClusterMembers"), 1) << c.name;
        std::shared_ptr<ClusterInfo> out;
        ASSERT_TRUE(engine->queryClusterInfo(c.id, out)) << c.name;
        ASSERT_TRUE(out) << c.name << ": the profile is stored";
        expectSameMembers(out->members(), {makeMember(1, 1, "a"), makeMember(3, 3, "c")}, c.name);
    }
}

// With both tables dropped, a statement on either would fail and log a warning. A true result and
// an empty log show that an empty batch returns before it gets that far.
TEST_F(ClusterInfoStore, EmptyBatchTouchesNothing) {
    ASSERT_TRUE(reader().exec("DROP TABLE ClusterInfo"));
    ASSERT_TRUE(reader().exec("DROP TABLE ClusterMember"));
    LogCapture log;
    EXPECT_TRUE(engine->updateClusterInfo({}));
    EXPECT_TRUE(log.entries().empty()) << "no statement ran";
}

// Whatever bytes the information column holds, the group reads back with its other fields and a
// default configuration.
TEST_F(ClusterInfoStore, UnreadableConfigurationReadsAsDefault) {
    const auto group = makeGroup(kGroup, "a", {makeMember(1, 1, "m")});
    auto values = group->userConfig();
    // Adds three more entries with non-ASCII text. A longer value gives more places to cut it,
    // including cuts inside the entries.
    for (int i = 0; i < 3; ++i)
        values.values.insert(QString("key%1").arg(i), QString::fromUtf8("välue %1").arg(i));
    group->setUserConfig(values);
    ASSERT_TRUE(engine->updateClusterInfo({group}));
    const StoreReader store = reader();
    // Keeps the bytes as the engine wrote them. The shortened values are cut from this copy, and
    // it is put back at the end, after the column itself has been overwritten many times.
    ASSERT_TRUE(store.exec("CREATE TABLE kept AS SELECT information FROM ClusterInfo"));
    const int length = store.scalar("SELECT length(information) FROM kept").toInt();
    // Guards the loop over the cuts: had nothing been stored, the length would be 0 and no
    // shortened value would be tried at all.
    ASSERT_GT(length, 20);

    QByteArray hugeCount, hugeString, noise;
    {
        QDataStream out(&hugeCount, QIODevice::WriteOnly);
        // Uses the same stream version as the store, since the way QDataStream writes a QString
        // and other types depends on it.
        out.setVersion(KivEngine::kStoreStreamVersion);
        // The stream ends with the number 0xFFFFFFFF and has no data behind it. Reading must fail
        // at the end of the bytes instead of trying to work through that many entries.
        out << quint32(0x4B494743) << quint8(1) << quint32(0) << false << QString("r")
            << quint32(0xFFFFFFFFu);
    }
    {
        QDataStream out(&hugeString, QIODevice::WriteOnly);
        out.setVersion(KivEngine::kStoreStreamVersion);
        // Announces a string of 0x7FFFFFF0 bytes, about 2 GB, and follows it with four. The reader
        // has to notice that the data ends early and fall back to the default.
        out << quint32(0x4B494743) << quint8(1) << quint32(0) << false << quint32(0x7FFFFFF0u)
            << quint32(0x00410042);
    }
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
    // product wraps at 32 bits, which is well defined, and the top byte is taken: the first step
    // gives 3554416254, so the first byte is 0xD3.
    quint32 seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        noise.append(static_cast<char>(seed >> 24));
    }
    // These are pieces of SQL and not plain values; they are appended to the UPDATE statement as
    // they stand. That allows NULL, text, blobs and the subqueries added below in one list.
    QStringList stored = {"NULL",         "X''",          "X'00'",         "X'DEADBEEF00FF'",
                          "'plain text'", hex(hugeCount), hex(hugeString), hex(noise)};
    // Tries each proper prefix, from 0 bytes up to one less than the full length. The full length
    // is left out because those bytes are valid and are checked at the end.
    for (int cut = 0; cut < length; ++cut)
        stored << QString("(SELECT substr(information, 1, %1) FROM kept)").arg(cut);

    for (const QString& value : stored) {
        // Shortened because the noise alone is more than 8000 hex digits long and would flood the
        // failure message.
        const std::string where = value.left(60).toStdString();
        ASSERT_TRUE(store.exec("UPDATE ClusterInfo SET information=" + value)) << where;
        std::shared_ptr<ClusterInfo> out;
        ASSERT_TRUE(engine->queryClusterInfo(kGroup, out)) << where;
        ASSERT_TRUE(out) << where;
        // A configuration that breaks off halfway must not keep the parts read before the break,
        // so the result is compared with a fresh default as a whole.
        EXPECT_TRUE(out->userConfig() == ClusterInfo::UserConfig{}) << where;
        auto expected = makeGroup(kGroup, "a");
        expected->setUserConfig(ClusterInfo::UserConfig{});
        expectSameProfile(*out, *expected, where);
        expectSameMembers(out->members(), group->members(), where);
    }
    // A check on the test itself: with the original bytes back in place the configuration is read
    // again, so the defaults seen above were caused by the damaged bytes.
    ASSERT_TRUE(store.exec("UPDATE ClusterInfo SET information=(SELECT information FROM kept)"));
    std::shared_ptr<ClusterInfo> out;
    ASSERT_TRUE(engine->queryClusterInfo(kGroup, out));
    EXPECT_TRUE(out->userConfig() == values) << "the bytes as written still read back whole";
}

// The group is cleared while another with the same id and a different type is stored beside it.
// That one must keep its URL, and the other columns and members of the cleared group must stay as
// they were.
TEST_F(ClusterInfoStore, ClearedAvatarUrlIsEmptyTextAndTouchesOnlyThatGroup) {
    const ClusterID sameIdOtherType(kGroup.id(), KivEngine::ClusterType_Class);
    ASSERT_TRUE(engine->updateClusterInfo(
        {makeGroup(kGroup, "a", {makeMember(1, 1, "m")}), makeGroup(sameIdOtherType, "b")}));
    ASSERT_TRUE(engine->clearClusterAvatarUrl(kGroup));
    ASSERT_TRUE(engine->clearClusterAvatarUrl(ClusterID(99, KivEngine::ClusterType_Group)))
        << "an absent group is no failure";

    // Type and text are joined, so "text:" means a text of length zero. With NULL in the column
    // the whole expression would be NULL and the comparison would fail.
    EXPECT_EQ(reader()
                  .scalar("SELECT typeof(avatarURL) || ':' || avatarURL FROM ClusterInfo WHERE clusterType=2")
                  .toString(),
              "text:");
    std::shared_ptr<ClusterInfo> out;
    ASSERT_TRUE(engine->queryClusterInfo(kGroup, out));
    auto expected = makeGroup(kGroup, "a");
    expected->setAvatarURL(QString());
    expectSameProfile(*out, *expected, "cleared");
    expectSameMembers(out->members(), {makeMember(1, 1, "m")}, "cleared");
    ASSERT_TRUE(engine->queryClusterInfo(sameIdOtherType, out));
    expectSameProfile(*out, *makeGroup(sameIdOtherType, "b"), "same id, other type");
    EXPECT_EQ(reader().rowCount("ClusterInfo"), 2);
}

// The store is empty, so the listing has nothing to add. The two groups already in the vector must
// be gone afterwards, which shows that the result replaces the contents and is not appended.
TEST_F(ClusterInfoStore, ListingReplacesWhatTheVectorHeld) {
    Groups out = {makeGroup(kGroup, "held"), makeGroup(ClusterID(1, KivEngine::ClusterType_Group), "held")};
    ASSERT_TRUE(engine->queryClusterInfo(out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ClusterInfoStore, FailingProfileStatementsAreLoggedAndReported) {
    ASSERT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "a")}));
    ASSERT_TRUE(reader().exec("DROP TABLE ClusterInfo"));
    const auto held = makeGroup(kGroup, "held");
    std::shared_ptr<ClusterInfo> one = held;
    Groups all = {makeGroup(kGroup, "held")};
    struct Case {
        // Part of the signature as it appears in the log. The two overloads of queryClusterInfo
        // are told apart by how their first parameter begins.
        const char* function;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"updateClusterInfo", [&] { return engine->updateClusterInfo({makeGroup(kGroup, "a")}); }},
        {"deleteClusterInfo", [&] { return engine->deleteClusterInfo(kGroup); }},
        {"queryClusterInfo(const", [&] { return engine->queryClusterInfo(kGroup, one); }},
        {"queryClusterInfo(std::vector", [&] { return engine->queryClusterInfo(all); }},
        {"clearClusterAvatarUrl", [&] { return engine->clearClusterAvatarUrl(kGroup); }},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(c.call()) << c.function;
        EXPECT_EQ(countIn(log, QtWarningMsg, "sql fail: no such table: ClusterInfo", c.function), 1)
            << c.function;
    }
    // The two queries treat their output differently on failure: the single one leaves the
    // caller's pointer alone, the listing hands back an empty vector.
    EXPECT_EQ(one.get(), held.get());
    EXPECT_TRUE(all.empty());
}

// A group whose members cannot be read or written is never reported as stored or read whole.
TEST_F(ClusterInfoStore, FailingMemberStatementsAreLoggedAndReported) {
    ASSERT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "a", {makeMember(1, 1, "m")})}));
    ASSERT_TRUE(reader().exec("DROP TABLE ClusterMember"));
    LogCapture log;

    EXPECT_FALSE(
        engine->updateClusterInfo({makeGroup(kGroup, "b", {makeMember(1, 1, "m"), makeMember(2, 2, "n")})}));
    // One warning for each of the two members, so the first failure does not keep the second from
    // being tried.
    EXPECT_EQ(countIn(log, QtWarningMsg, "sql fail: no such table: ClusterMember", "updateClusterMembers"),
              2);
    EXPECT_EQ(reader().scalar("SELECT name FROM ClusterInfo").toString(), "name-b")
        << "the profile is committed";
    // The table is still missing, but without members no statement touches it, so the write as a
    // whole succeeds.
    EXPECT_TRUE(engine->updateClusterInfo({makeGroup(kGroup, "c")})) << "no member rows, nothing failed";

    log.clear();
    const auto held = makeGroup(kGroup, "held");
    std::shared_ptr<ClusterInfo> one = held;
    EXPECT_FALSE(engine->queryClusterInfo(kGroup, one));
    // Although the profile itself can be read, the group is not handed out without its members;
    // the pointer still holds the old record.
    EXPECT_EQ(one.get(), held.get());
    Groups all = {held};
    EXPECT_FALSE(engine->queryClusterInfo(all));
    EXPECT_TRUE(all.empty());
    // One warning from the single query and one from the listing, which has a single group to load
    // members for.
    EXPECT_EQ(countIn(log, QtWarningMsg, "sql fail: no such table: ClusterMember", "queryClusterMembers"), 2);
}

// Checks a large group with values spread over the whole range of each field. Sorting by id pairs
// the rows for comparison, so the ids must be unique.
TEST_F(ClusterInfoStore, TwoThousandMembersKeepEveryValue) {
    const ClusterID lesson(77, KivEngine::ClusterType_Class);
    const QString text = QString::fromUtf8("ü张");
    Members members;
    quint64 largest = 0;
    for (quint32 i = 0; i < 2000; ++i) {
        auto m = std::make_shared<ClusterMemberInfo>();
        // Counts down from the largest 64-bit number in steps of 7919. The ids stay distinct and
        // above 2^63 even at i = 1999, so as signed integers in the store they are negative
        // throughout.
        m->setId(0xFFFFFFFFFFFFFFFFull - quint64(i) * 7919u);
        // The multiplier is odd, so the products differ from one another even after wrapping at 64
        // bits, and the tags are spread in no order. For i = 0 the tag is 2^63.
        m->setTimeTag((quint64(i) * 0x9E3779B97F4A7C15ull) ^ 0x8000000000000000ull);
        // Runs through the 256 values of a byte. The two identity fields do the same at a slower
        // pace, so the three differ within most rows and a swap of columns would be noticed.
        m->setMemberStatus(static_cast<MemberStatus>(i % 256));
        m->setNickname(QString("nick %1 %2").arg(i).arg(text));
        m->setIdentity(static_cast<Identity>((i / 3) % 256));
        m->setLessonIdentity(static_cast<LessonIdentity>((i / 5) % 256));
        m->setMemberSttings(0xFFFFFFFFu - i * 3u);
        m->setGender(static_cast<quint8>((i * 7u) % 256));
        m->setTelephone(QString("+47 %1").arg(i));
        m->setEmail(QString("m%1@example.org").arg(i));
        // Odd rows get a null text, which has to compare equal to what comes back from the store.
        m->setComment(i % 2 ? QString() : QString("comment %1 %2").arg(i).arg(text));
        // The largest product is 1999 * 2147483 = 4292818517, just below 2^32, so the values cover
        // nearly the full unsigned range without wrapping.
        m->setAllowSpeakTime(i * 2147483u);
        largest = std::max(largest, m->timeTag());
        members.push_back(m);
    }
    const ClusterID neighbour(77, KivEngine::ClusterType_Group);
    // The neighbour has the same group id 77 and a member with the same id as the first one here.
    // Only the type separates the two rows, so neither may replace the other.
    ASSERT_TRUE(engine->updateClusterInfo(
        {makeGroup(lesson, "lesson", members),
         makeGroup(neighbour, "neighbour", {makeMember(members[0]->id(), 1, "x")})}));

    std::shared_ptr<ClusterInfo> out;
    ASSERT_TRUE(engine->queryClusterInfo(lesson, out));
    ASSERT_TRUE(out);
    expectSameMembers(out->members(), members, "2000 members");
    EXPECT_EQ(out->memberInfoTimeTag(), largest);
    // Type 3 is the class. Exactly 2000 rows means that no two members collided and that the
    // neighbour's row was stored under its own type.
    EXPECT_EQ(
        reader().scalar("SELECT COUNT(*) FROM ClusterMember WHERE clusterID=77 AND clusterType=3").toInt(),
        2000);
}
