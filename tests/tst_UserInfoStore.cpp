// User profiles: the five UserInfo operations, on a fresh table and on a table from an older
// version that received timeTag and email by migration (they then stand at the end of the row).
#include <QStringList>
#include <algorithm>
#include <functional>

#include "EngineFixture.h"
#include "KivCommonEngine/UserInfo.h"

using KivEngine::UserInfo;
using Users = std::vector<std::shared_ptr<UserInfo>>;

namespace {

// Distinct text in every column, so a value that lands in a neighbour's column shows.
std::shared_ptr<UserInfo> makeUser(quint64 uid, const QString& tag, quint8 gender = 1, quint64 timeTag = 7) {
    auto user = std::make_shared<UserInfo>();
    user->setUID(uid);
    user->setNickname("nick-" + tag);
    user->setSign("sign-" + tag);
    user->setBirthday("birthday-" + tag);
    user->setTelephone("tel-" + tag);
    user->setEmail("mail-" + tag);
    user->setGender(gender);
    user->setLocation("location-" + tag);
    user->setAvatarURL("https://avatar.example/" + tag);
    user->setTimeTag(timeTag);
    return user;
}

// Listing all users promises no order, so both sides are sorted by uid before they are compared
// pairwise. Uids compare as unsigned here, whereas SQLite orders them as signed.
Users sortedByUid(Users users) {
    std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a->uid() < b->uid(); });
    return users;
}

// Type, message text and function must all match in the same entry; the function text is what ties
// a warning to one overload.
int countIn(const LogCapture& log, QtMsgType type, const QString& text, const QString& function) {
    int n = 0;
    for (const LogEntry& e : log.entries())
        if (e.type == type && e.message.contains(text) && e.function.contains(function)) ++n;
    return n;
}

}  // namespace

// Gives a test the UserInfo table of an older version (no timeTag, no email, TableVersion saying
// version 0) and starts the engine again on it, so that init migrates it.
class UserInfoTest : public EngineTest {
protected:
    void rebuildAsOldTable(const QStringList& oldRows = {}) {
        // The engine is stopped first, so that it does not hold the store while its table is
        // replaced and so that the later start runs init again.
        stopEngine();
        {
            // The inner block ends this reader's life before the engine starts on the same store.
            const StoreReader store = reader();
            ASSERT_TRUE(store.exec("DROP TABLE UserInfo"));
            ASSERT_TRUE(
                store.exec("CREATE TABLE UserInfo(uid INTEGER PRIMARY KEY,nickname TEXT,sign TEXT,birthday "
                           "TEXT,telephone TEXT,gender INTEGER,location TEXT,avatarURL TEXT)"));
            // The rows go in before the migration and by position, so each statement must give
            // exactly the eight columns above in their order.
            for (const QString& row : oldRows) ASSERT_TRUE(store.exec(row)) << row.toStdString();
            ASSERT_TRUE(store.exec("UPDATE TableVersion SET Version=0 WHERE ID=4"));
        }
        startEngine();
    }
    // SQLite keeps the CREATE statement as text and adds later columns at its end, so positions in
    // this text show the column order.
    QString tableSql() const {
        return reader().scalar("SELECT sql FROM sqlite_master WHERE name='UserInfo'").toString();
    }
};

enum class Layout { Fresh, Migrated };

// Runs every TEST_P below once per layout, so a statement that relies on column position fails in
// at least one of them.
class UserInfoStore : public UserInfoTest, public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override {
        UserInfoTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the rebuild would go on with an engine that did not start.
        if (HasFatalFailure()) return;
        if (GetParam() == Layout::Migrated) rebuildAsOldTable();
        // The two layouts really differ: a migrated table holds email after avatarURL.
        const QString sql = tableSql();
        ASSERT_TRUE(sql.contains("timeTag") && sql.contains("email")) << sql.toStdString();
        // In a fresh table email stands before avatarURL, in a migrated one after it. If both
        // layouts became equal, the parameter would test nothing, so the setup fails instead.
        ASSERT_EQ(sql.indexOf("email") > sql.indexOf("avatarURL"), GetParam() == Layout::Migrated)
            << sql.toStdString();
    }
};

// The lambda gives the name suffix, so a failure shows as Fresh or Migrated rather than as an
// index.
INSTANTIATE_TEST_SUITE_P(Layouts, UserInfoStore, ::testing::Values(Layout::Fresh, Layout::Migrated),
                         [](const auto& info) { return info.param == Layout::Fresh ? "Fresh" : "Migrated"; });

TEST_P(UserInfoStore, ProfilesRoundTripEveryColumn) {
    // Quotes and SQL in the text would break a statement put together from strings, and the
    // non-Latin characters check the encoding. 255 is the highest gender value, and all bits set
    // is the highest uid and time tag.
    auto extremes =
        makeUser(0xFFFFFFFFFFFFFFFFull, QString::fromUtf8("Zoë 张伟 🎓 O'Brien\"; DROP TABLE UserInfo;--"),
                 255, 0xFFFFFFFFFFFFFFFFull);
    auto empty = std::make_shared<UserInfo>();
    // Only the top bit is set, which SQLite holds as -9223372036854775808; the check on the email
    // type below finds the row by that number.
    empty->setUID(0x8000000000000000ull);
    auto freeBirthday = makeUser(3, "c", 2, 0x8000000000000001ull);
    // A birthday is plain text to the store: it is not parsed or checked as a date.
    freeBirthday->setBirthday("some day in spring");
    const Users users = {makeUser(1, "a", 0, 1234567890123ull), extremes, empty, freeBirthday};

    ASSERT_TRUE(engine->updateUserInfo(users));

    for (const auto& expected : users) {
        std::shared_ptr<UserInfo> out;
        ASSERT_TRUE(engine->queryUserInfo(expected->uid(), out)) << expected->uid();
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, *expected) << expected->uid();
    }
    Users all;
    ASSERT_TRUE(engine->queryUserInfo(all));
    ASSERT_EQ(all.size(), users.size());
    const Users expected = sortedByUid(users);
    all = sortedByUid(all);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(*all[i], *expected[i]) << i;

    // Each value sits in the column of its name, whatever the layout of the table.
    const StoreReader store = reader();
    EXPECT_EQ(store.scalar("SELECT email FROM UserInfo WHERE uid=1").toString(), "mail-a");
    EXPECT_EQ(store.scalar("SELECT telephone FROM UserInfo WHERE uid=1").toString(), "tel-a");
    EXPECT_EQ(store.scalar("SELECT avatarURL FROM UserInfo WHERE uid=1").toString(),
              "https://avatar.example/a");
    EXPECT_EQ(store.scalar("SELECT timeTag FROM UserInfo WHERE uid=1").toLongLong(), 1234567890123ll);
    // The only email starting with mail-Zo belongs to the uid with all bits set, so the signed
    // column reads -1.
    EXPECT_EQ(store.scalar("SELECT uid FROM UserInfo WHERE email LIKE 'mail-Zo%'").toLongLong(), -1)
        << "64-bit ids are stored with their bits";
    EXPECT_EQ(store.scalar("SELECT typeof(email) FROM UserInfo WHERE uid=-9223372036854775808").toString(),
              "text")
        << "empty text stays text";
}

TEST_P(UserInfoStore, RewritingAUidReplacesEveryColumn) {
    ASSERT_TRUE(engine->updateUserInfo({makeUser(5, "first", 2, 99)}));
    // Apart from the uid the record holds defaults. An update that skipped empty fields would
    // leave values of the first record behind.
    auto blank = std::make_shared<UserInfo>();
    blank->setUID(5);
    ASSERT_TRUE(engine->updateUserInfo({blank}));

    std::shared_ptr<UserInfo> out;
    ASSERT_TRUE(engine->queryUserInfo(5, out));
    EXPECT_EQ(*out, *blank);
    EXPECT_EQ(reader().rowCount("UserInfo"), 1);
}

TEST_P(UserInfoStore, AFailingRowStoresNoneOfTheBatch) {
    ASSERT_TRUE(engine->updateUserInfo({makeUser(1, "old")}));
    // The trigger stays for both cases. The second batch has no uid 2, so there only the empty
    // pointer can cause the failure.
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER refuseUser BEFORE INSERT ON UserInfo WHEN NEW.uid=2 BEGIN SELECT "
                      "RAISE(ABORT,'refused uid'); END"));

    struct Case {
        const char* name;
        Users batch;
        const char* warning;
    };
    // Both batches start with a new version of uid 1, which is already stored. An engine that
    // wrote rows until the first failure would leave the new values there, and the comparison with
    // the old record would show it.
    const Case cases[] = {
        {"refused row in the middle",
         {makeUser(1, "new"), makeUser(2, "b"), makeUser(3, "c")},
         "sql fail: refused uid"},
        {"empty pointer at the end",
         {makeUser(1, "new"), makeUser(3, "c"), nullptr},
         "empty profile pointer"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(engine->updateUserInfo(c.batch)) << c.name;
        EXPECT_EQ(log.count(QtWarningMsg, c.warning), 1) << c.name;
        // One row means that uid 3 was not stored either, whether it stood after the failing entry
        // or before it.
        EXPECT_EQ(reader().rowCount("UserInfo"), 1) << c.name;
        std::shared_ptr<UserInfo> out;
        ASSERT_TRUE(engine->queryUserInfo(1, out)) << c.name;
        EXPECT_EQ(*out, *makeUser(1, "old")) << c.name << ": the row written before keeps its values";
    }
}

TEST_P(UserInfoStore, EmptyBatchTouchesNothing) {
    // With the table gone, a statement on it would fail and log, so a true result and a silent log
    // show that the empty batch returns early.
    ASSERT_TRUE(reader().exec("DROP TABLE UserInfo"));
    LogCapture log;
    EXPECT_TRUE(engine->updateUserInfo({}));
    EXPECT_TRUE(log.entries().empty()) << "no statement ran";
}

TEST_P(UserInfoStore, SingleQueryHandsOverANewRecordOnlyWhenFound) {
    const auto before = makeUser(9, "held");
    std::shared_ptr<UserInfo> out = before;
    LogCapture log;
    EXPECT_FALSE(engine->queryUserInfo(8, out)) << "an absent user is reported as false";
    // The pointer and the record behind it are checked separately: the caller's pointer must not
    // be replaced, nor its record changed.
    EXPECT_EQ(out.get(), before.get());
    EXPECT_EQ(*out, *makeUser(9, "held"));
    EXPECT_TRUE(log.entries().empty()) << "an absent user is no failure to log";

    const auto stored = makeUser(8, "stored");
    ASSERT_TRUE(engine->updateUserInfo({stored}));
    ASSERT_TRUE(engine->queryUserInfo(8, out));
    // The result is a new object, neither the one the caller held nor the one passed to the
    // update, so changing it later affects no one else.
    EXPECT_NE(out.get(), before.get());
    EXPECT_NE(out.get(), stored.get());
    EXPECT_EQ(*out, *stored);
    EXPECT_EQ(*before, *makeUser(9, "held")) << "the record held before is not written into";
}

TEST_P(UserInfoStore, ListingReplacesWhatTheVectorHeld) {
    Users out = {makeUser(70, "x"), makeUser(71, "y")};
    // The table is empty here, so a listing without rows succeeds and still clears the vector,
    // unlike the query for one absent user.
    ASSERT_TRUE(engine->queryUserInfo(out));
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(engine->updateUserInfo({makeUser(1, "a"), makeUser(2, "b")}));
    out = {makeUser(70, "x")};
    ASSERT_TRUE(engine->queryUserInfo(out));
    out = sortedByUid(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(*out[0], *makeUser(1, "a"));
    EXPECT_EQ(*out[1], *makeUser(2, "b"));
}

TEST_P(UserInfoStore, ClearedAvatarUrlIsEmptyTextAndTouchesOnlyThatUser) {
    ASSERT_TRUE(engine->updateUserInfo({makeUser(1, "a"), makeUser(2, "b")}));
    ASSERT_TRUE(engine->clearUserAvatarUrl(1));
    ASSERT_TRUE(engine->clearUserAvatarUrl(77)) << "an absent user is no failure";

    const StoreReader store = reader();
    // Joining NULL with text gives NULL in SQL, so the result text: shows both that the column is
    // text and that it is empty.
    EXPECT_EQ(
        store.scalar("SELECT typeof(avatarURL) || ':' || avatarURL FROM UserInfo WHERE uid=1").toString(),
        "text:");
    EXPECT_EQ(store.rowCount("UserInfo"), 2);
    auto expected = makeUser(1, "a");
    expected->setAvatarURL(QString());
    std::shared_ptr<UserInfo> out;
    ASSERT_TRUE(engine->queryUserInfo(1, out));
    EXPECT_EQ(*out, *expected);
    ASSERT_TRUE(engine->queryUserInfo(2, out));
    EXPECT_EQ(*out, *makeUser(2, "b"));
}

TEST_P(UserInfoStore, DeleteRemovesOnlyThatUser) {
    ASSERT_TRUE(engine->updateUserInfo({makeUser(1, "a"), makeUser(2, "b")}));
    ASSERT_TRUE(engine->deleteUserInfo(1));
    ASSERT_TRUE(engine->deleteUserInfo(1)) << "deleting an absent user is no failure";
    std::shared_ptr<UserInfo> out;
    EXPECT_FALSE(engine->queryUserInfo(1, out));
    ASSERT_TRUE(engine->queryUserInfo(2, out));
    EXPECT_EQ(*out, *makeUser(2, "b"));
}

TEST_P(UserInfoStore, FailingStatementsAreLoggedAndReported) {
    ASSERT_TRUE(reader().exec("DROP TABLE UserInfo"));
    const auto held = makeUser(3, "held");
    std::shared_ptr<UserInfo> one = held;
    Users all = {makeUser(4, "x")};
    struct Case {
        const char* function;
        std::function<bool()> call;
    };
    // Each name is a piece of the logged function signature. The two queryUserInfo overloads need
    // their parameter type in it, since the bare name would match both.
    const Case cases[] = {
        {"updateUserInfo", [&] { return engine->updateUserInfo({makeUser(1, "a")}); }},
        {"deleteUserInfo", [&] { return engine->deleteUserInfo(1); }},
        {"queryUserInfo(quint64", [&] { return engine->queryUserInfo(1, one); }},
        {"queryUserInfo(std::vector", [&] { return engine->queryUserInfo(all); }},
        {"clearUserAvatarUrl", [&] { return engine->clearUserAvatarUrl(1); }},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(c.call()) << c.function;
        EXPECT_EQ(countIn(log, QtWarningMsg, "sql fail: no such table: UserInfo", c.function), 1)
            << c.function;
    }
    // After a failure the two queries leave their outputs differently: the single one keeps the
    // caller's pointer, the listing leaves an empty vector.
    EXPECT_EQ(one.get(), held.get());
    EXPECT_TRUE(all.empty());
}

using UserInfoStoreMigration = UserInfoTest;

TEST_F(UserInfoStoreMigration, RowFromBeforeTheMigrationReadsWithEmptyEmailAndZeroTimeTag) {
    rebuildAsOldTable(
        {"INSERT INTO UserInfo VALUES(11,'old nick','old sign','1980-01-01','555',1,'Oslo','u')"});
    // Email and time tag are left at their defaults, which must equal what the reader makes of
    // columns the old row never had.
    auto expected = std::make_shared<UserInfo>();
    expected->setUID(11);
    expected->setNickname("old nick");
    expected->setSign("old sign");
    expected->setBirthday("1980-01-01");
    expected->setTelephone("555");
    expected->setGender(1);
    expected->setLocation("Oslo");
    expected->setAvatarURL("u");

    std::shared_ptr<UserInfo> out;
    ASSERT_TRUE(engine->queryUserInfo(11, out));
    EXPECT_EQ(*out, *expected);

    // Writing the migrated row again fills the two appended columns. The last check reads email by
    // name, because a write and a read that swapped columns in the same way would still agree with
    // each other.
    expected->setEmail("now@example.org");
    expected->setTimeTag(0xFEDCBA9876543210ull);
    ASSERT_TRUE(engine->updateUserInfo({expected}));
    ASSERT_TRUE(engine->queryUserInfo(11, out));
    EXPECT_EQ(*out, *expected);
    EXPECT_EQ(reader().scalar("SELECT email FROM UserInfo WHERE uid=11").toString(), "now@example.org");
}
