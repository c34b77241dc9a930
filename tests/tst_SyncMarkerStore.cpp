// The snapshot time and the friend-request time tags.
#include "EngineFixture.h"

using SyncMarkerStore = EngineTest;

TEST_F(SyncMarkerStore, SnapTimeStartsAtZeroAndKeepsTheLastValue) {
    // Starting at 99 shows that the query itself writes the 0 that a new store holds.
    quint64 time = 99;
    ASSERT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 0u);
    // SQLite integers are signed 64-bit, so this value is kept with the bits of -1 and must come
    // back as the same unsigned number.
    ASSERT_TRUE(engine->updateSnapTime(0xFFFFFFFFFFFFFFFFull));
    ASSERT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(reader().rowCount("SnapTime"), 1);
}

TEST_F(SyncMarkerStore, ClearedSnapTimeStaysEmpty) {
    ASSERT_TRUE(engine->updateSnapTime(7));
    ASSERT_TRUE(engine->clearSnapTime());
    // The store never held 123, so finding it again after a true result shows that the query
    // succeeded without writing the output.
    quint64 time = 123;
    EXPECT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 123u) << "an empty table leaves the output as it was";
    EXPECT_EQ(reader().rowCount("SnapTime"), 0);
    // A success is a stored value: the update makes the one row again.
    EXPECT_TRUE(engine->updateSnapTime(8));
    EXPECT_EQ(reader().rowCount("SnapTime"), 1);
    ASSERT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 8u);
    EXPECT_TRUE(engine->updateSnapTime(9));
    EXPECT_EQ(reader().rowCount("SnapTime"), 1) << "one row, whatever the number of updates";
    ASSERT_TRUE(engine->querySnapTime(time));
    EXPECT_EQ(time, 9u);
}

TEST_F(SyncMarkerStore, TimeTagsAreIndependentRows) {
    quint64 tag = 5;
    EXPECT_FALSE(engine->queryFriendRequestSendTimeTag(tag)) << "a tag never written is reported missing";
    EXPECT_EQ(tag, 5u);
    ASSERT_TRUE(engine->updateFriendRequestSendTimeTag(10));
    ASSERT_TRUE(engine->updateFriendRequestSendTimeTag(11));
    ASSERT_TRUE(engine->updateFriendRequestRecvTimeTag(0x8000000000000000ull));
    ASSERT_TRUE(engine->queryFriendRequestSendTimeTag(tag));
    EXPECT_EQ(tag, 11u);
    ASSERT_TRUE(engine->queryFriendRequestRecvTimeTag(tag));
    EXPECT_EQ(tag, 0x8000000000000000ull);
    // The two send updates share one row and the receive tag has its own, hence 2 rows after three
    // updates.
    EXPECT_EQ(reader().rowCount("TimeTagInfo"), 2);
}

TEST_F(SyncMarkerStore, FailingStatementsAreLoggedAndReported) {
    // The tables disappear under the running engine, so each call below fails on its own
    // statement.
    ASSERT_TRUE(reader().exec("DROP TABLE SnapTime"));
    ASSERT_TRUE(reader().exec("DROP TABLE TimeTagInfo"));
    LogCapture log;
    quint64 value = 1;
    EXPECT_FALSE(engine->querySnapTime(value));
    EXPECT_FALSE(engine->updateSnapTime(2));
    EXPECT_FALSE(engine->clearSnapTime());
    EXPECT_FALSE(engine->queryFriendRequestRecvTimeTag(value));
    EXPECT_FALSE(engine->updateFriendRequestRecvTimeTag(3));
    EXPECT_EQ(value, 1u);
    // Three SnapTime calls fail with one warning each: query, update and clear. The two time tag
    // calls make up the other count.
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: SnapTime"), 3);
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: TimeTagInfo"), 2);
}
