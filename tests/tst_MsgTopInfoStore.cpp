// Pinned messages (table MsgTopInfo), checked through the engine interface and by reading the
// stored row independently.
#include <QVariantMap>
#include <algorithm>
#include <iterator>

#include "EngineFixture.h"

using KivEngine::ClusterID;
using KivEngine::ClusterMessageTopInfo;
using Pin = KivEngine::ClusterMessageTopInfo::MessageTopInfo;

namespace {

// The raw INSERT later in these tests writes this key as the literals 7, 1, so this id and the
// stored number of the type must keep matching them.
const ClusterID kChat(7, KivEngine::ClusterType_Single);
const ClusterID kGroup(7, KivEngine::ClusterType_Group);  // same id, other type: another conversation

// Pins and closed ids go in one by one in the order given. That order matters because only the
// first of each reaches the table.
std::shared_ptr<ClusterMessageTopInfo> record(const ClusterID& conversation, const QVector<Pin>& pins,
                                              const QVector<quint64>& closed) {
    auto info = std::make_shared<ClusterMessageTopInfo>(conversation);
    for (const Pin& p : pins) info->insertTopMsgInfo(p.msgID, p.timeTag, p.userId);
    for (const quint64 id : closed) info->insertCannelTopMsgInfo(id);
    return info;
}

// SQLite integers are signed 64-bit, so expected values take the same route: 0xFFFFFFFFFFFFFFFF is
// compared as -1, while small ids keep their value.
QVariant integer(quint64 v) {
    return QVariant(static_cast<qlonglong>(v));
}

// The stored row of a conversation by column name (empty when there is none); NULL reads as an
// invalid QVariant.
QVariantMap storedRow(const StoreReader& store, const ClusterID& conversation) {
    KivSQLite::KivSqlQuery q(store.connection());
    q.prepare("SELECT * FROM MsgTopInfo WHERE clusterID=:id AND clusterType=:type");
    q.bindValue(":id", conversation.id());
    q.bindValue(":type", static_cast<int>(conversation.type()));
    QVariantMap row;
    // A failed statement and an absent row both give an empty map, so a caller that expects NULL
    // columns has to establish separately that the row exists.
    if (!q.exec() || !q.hasRow()) return row;
    for (const char* name :
         {"clusterID", "clusterType", "msgID", "timeTag", "userId", "operator", "closeMsgID"})
        row[name] = q.value(name);
    return row;
}

// The vectors are compared whole, so the order and number of entries count as well as their
// values.
void expectLists(const ClusterMessageTopInfo& info, const QVector<Pin>& pins,
                 const QVector<quint64>& closed) {
    EXPECT_EQ(info.getTopMsgInfoVec(), pins);
    EXPECT_EQ(info.getCannelMsgInfoVec(), closed);
}

}  // namespace

using MsgTopInfoStore = EngineTest;

// A conversation has one row with room for one pin and one closed id. Each case is written once,
// then checked three ways: the raw row, the query for one conversation and the list query. Since
// later entries are dropped, pins {11,12,13} and {21,22,23} read back as {11,12,13} alone.
TEST_F(MsgTopInfoStore, RowHoldsTheFirstPinAndTheFirstClosedId) {
    struct Case {
        const char* name;
        ClusterID conversation;
        QVector<Pin> pins;
        QVector<quint64> closed;
        // The two key columns are left out here and filled in from the conversation inside the
        // loop.
        QVariantMap stored;  // the pin and closed-id columns
        QVector<Pin> pinsRead;
        QVector<quint64> closedRead;
    };
    const quint64 top = 0xFFFFFFFFFFFFFFFFull;
    // The zero case shows how the two halves differ. A pin of message 0 survives because operator
    // 1 marks it as present, whereas closed id 0 is stored as 0 but reads back as no closed id.
    // With nothing pinned, operator is 0 and the value columns are NULL.
    const Case cases[] = {
        {"two pins, two closed ids",
         kChat,
         {{11, 12, 13}, {21, 22, 23}},
         {31, 32},
         {{"msgID", integer(11)},
          {"timeTag", integer(12)},
          {"userId", integer(13)},
          {"operator", integer(1)},
          {"closeMsgID", integer(31)}},
         {{11, 12, 13}},
         {31}},
        {"nothing pinned, nothing closed",
         kGroup,
         {},
         {},
         {{"msgID", QVariant()},
          {"timeTag", QVariant()},
          {"userId", QVariant()},
          {"operator", integer(0)},
          {"closeMsgID", QVariant()}},
         {},
         {}},
        {"pin of message 0, closed id 0",
         ClusterID(1, KivEngine::ClusterType_Class),
         {{0, 5, 6}},
         {0},
         {{"msgID", integer(0)},
          {"timeTag", integer(5)},
          {"userId", integer(6)},
          {"operator", integer(1)},
          {"closeMsgID", integer(0)}},
         {{0, 5, 6}},
         {}},
        {"values with the top bit set",
         ClusterID(top, KivEngine::ClusterType_System),
         {{top, top - 1, 0x8000000000000000ull}},
         {top - 2},
         {{"msgID", integer(top)},
          {"timeTag", integer(top - 1)},
          {"userId", integer(0x8000000000000000ull)},
          {"operator", integer(1)},
          {"closeMsgID", integer(top - 2)}},
         {{top, top - 1, 0x8000000000000000ull}},
         {top - 2}},
    };
    const StoreReader store = reader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->updateMessageTopInfo(record(c.conversation, c.pins, c.closed));
        QVariantMap want = c.stored;
        want["clusterID"] = integer(c.conversation.id());
        want["clusterType"] = integer(static_cast<quint64>(c.conversation.type()));
        EXPECT_EQ(storedRow(store, c.conversation), want);

        // The record starts without a conversation, so the id check below shows that the query
        // itself filled it in.
        auto one = std::make_shared<ClusterMessageTopInfo>();
        ASSERT_TRUE(engine->queryMessageTopInfo(c.conversation, one));
        EXPECT_EQ(one->getClusterId(), c.conversation);
        expectLists(*one, c.pinsRead, c.closedRead);
    }

    QVector<std::shared_ptr<ClusterMessageTopInfo>> all;
    ASSERT_TRUE(engine->queryMessageTopInfo(all));
    // Every case uses a different conversation, so the number of records must equal the number of
    // cases, including the one with nothing pinned.
    ASSERT_EQ(all.size(), static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are looked up by conversation because the test does not rely on the order of the
        // list.
        const auto it = std::find_if(
            all.begin(), all.end(), [&](const auto& info) { return info->getClusterId() == c.conversation; });
        ASSERT_NE(it, all.end());
        expectLists(**it, c.pinsRead, c.closedRead);
    }
}

TEST_F(MsgTopInfoStore, WritingAConversationAgainReplacesItsWholeRow) {
    const StoreReader store = reader();
    engine->updateMessageTopInfo(record(kChat, {{11, 12, 13}}, {31}));
    engine->updateMessageTopInfo(record(kGroup, {{41, 42, 43}}, {51}));
    // Writing an empty record must turn the earlier 11, 12, 13 and 31 into NULL, not leave them in
    // place.
    engine->updateMessageTopInfo(record(kChat, {}, {}));
    // Three writes to two conversations leave two rows. This also shows the chat row still exists,
    // which the invalid values checked below could not prove alone.
    EXPECT_EQ(store.rowCount("MsgTopInfo"), 2);
    const QVariantMap chat = storedRow(store, kChat);
    EXPECT_EQ(chat["operator"], integer(0));
    EXPECT_FALSE(chat["msgID"].isValid());
    EXPECT_FALSE(chat["timeTag"].isValid());
    EXPECT_FALSE(chat["userId"].isValid());
    EXPECT_FALSE(chat["closeMsgID"].isValid());
    EXPECT_EQ(storedRow(store, kGroup)["msgID"], integer(41)) << "the other conversation keeps its pin";

    auto one = std::make_shared<ClusterMessageTopInfo>(kChat);
    EXPECT_TRUE(engine->queryMessageTopInfo(kChat, one)) << "the conversation still has a row";
    expectLists(*one, {}, {});

    engine->updateMessageTopInfo(record(kChat, {{61, 62, 63}}, {}));
    // A new record is needed because the query appends to whatever the record already holds.
    one = std::make_shared<ClusterMessageTopInfo>(kChat);
    ASSERT_TRUE(engine->queryMessageTopInfo(kChat, one));
    expectLists(*one, {{61, 62, 63}}, {});
}

// Each row holds 3, 4, 5 in its pin columns, yet only operator 1 turns them into a pin; 0, NULL
// and 2 do not. A close id of NULL or 0 gives an empty list, and -1 comes back as the largest
// unsigned 64-bit value.
TEST_F(MsgTopInfoStore, ReadTakesOperatorOneAsAPinAndANonZeroCloseIdAsClosed) {
    struct Case {
        // These are SQL fragments pasted into the statement, which lets a case say NULL.
        const char* operatorValue;
        const char* closeMsgID;
        QVector<Pin> pins;
        QVector<quint64> closed;
    };
    const Case cases[] = {
        {"1", "9", {{3, 4, 5}}, {9}},
        {"0", "NULL", {}, {}},
        {"NULL", "0", {}, {}},
        {"2", "-1", {}, {0xFFFFFFFFFFFFFFFFull}},
    };
    const StoreReader store = reader();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.operatorValue << " " << c.closeMsgID);
        // Each case reuses the same key, and the list query below expects exactly one record.
        ASSERT_TRUE(store.exec("DELETE FROM MsgTopInfo"));
        // The values are positional, so this depends on the table's column order: the key, then
        // msgID 3, timeTag 4, userId 5, operator and closeMsgID.
        ASSERT_TRUE(store.exec(QStringLiteral("INSERT INTO MsgTopInfo VALUES(7, 1, 3, 4, 5, %1, %2)")
                                   .arg(c.operatorValue, c.closeMsgID)));
        auto one = std::make_shared<ClusterMessageTopInfo>();
        ASSERT_TRUE(engine->queryMessageTopInfo(kChat, one));
        expectLists(*one, c.pins, c.closed);

        QVector<std::shared_ptr<ClusterMessageTopInfo>> all;
        ASSERT_TRUE(engine->queryMessageTopInfo(all));
        ASSERT_EQ(all.size(), 1);
        EXPECT_EQ(all[0]->getClusterId(), kChat);
        expectLists(*all[0], c.pins, c.closed);
    }
}

TEST_F(MsgTopInfoStore, OneConversationQueryAppendsToTheCallersRecord) {
    engine->updateMessageTopInfo(record(kChat, {{11, 12, 13}}, {31}));
    // The caller's record keeps what it held, takes the requested conversation and gains the row.
    auto info = record(kGroup, {{1, 2, 3}}, {4});
    // A second pointer to the same object reveals whether the query swapped in another one.
    const auto held = info;
    ASSERT_TRUE(engine->queryMessageTopInfo(kChat, info));
    EXPECT_EQ(info, held) << "the caller's record is filled, not replaced";
    EXPECT_EQ(info->getClusterId(), kChat);
    expectLists(*info, {{1, 2, 3}, {11, 12, 13}}, {4, 31});
}

TEST_F(MsgTopInfoStore, OneConversationQueryWithoutARowIsFalseAndLeavesTheRecord) {
    engine->updateMessageTopInfo(record(kChat, {{11, 12, 13}}, {31}));
    // The record names a different conversation from the one queried, so an id overwritten on
    // failure would show.
    auto info = record(kChat, {{1, 2, 3}}, {4});
    EXPECT_FALSE(engine->queryMessageTopInfo(kGroup, info)) << "same id, other type: no row";
    EXPECT_EQ(info->getClusterId(), kChat);
    expectLists(*info, {{1, 2, 3}}, {4});
}

TEST_F(MsgTopInfoStore, ListQueryAppendsAndIsFalseForAnEmptyTable) {
    const auto earlier = record(ClusterID(99, KivEngine::ClusterType_Single), {}, {});
    QVector<std::shared_ptr<ClusterMessageTopInfo>> out{earlier};
    EXPECT_FALSE(engine->queryMessageTopInfo(out));
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], earlier);

    engine->updateMessageTopInfo(record(kChat, {{11, 12, 13}}, {}));
    engine->updateMessageTopInfo(record(kGroup, {}, {51}));
    EXPECT_TRUE(engine->queryMessageTopInfo(out));
    // One earlier entry plus two rows; the failed call above added nothing.
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0], earlier);
    QVector<ClusterID> read{out[1]->getClusterId(), out[2]->getClusterId()};
    // Sorting removes any dependence on the order in which rows are returned.
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (QVector<ClusterID>{kChat, kGroup}));
}

TEST_F(MsgTopInfoStore, EmptyPointerIsRefusedWithoutAStatement) {
    // Without the table any statement would fail and log: none may run.
    ASSERT_TRUE(reader().exec("DROP TABLE MsgTopInfo"));
    LogCapture log;
    engine->updateMessageTopInfo(nullptr);
    std::shared_ptr<ClusterMessageTopInfo> none;
    EXPECT_FALSE(engine->queryMessageTopInfo(kChat, none));
    EXPECT_FALSE(none);
    // One warning comes from the update and one from the query.
    EXPECT_EQ(log.count(QtWarningMsg, "empty record pointer"), 2);
    EXPECT_FALSE(log.containsAnywhere("sql fail"));
}

TEST_F(MsgTopInfoStore, FailingStatementsAreLoggedAndReported) {
    ASSERT_TRUE(reader().exec("DROP TABLE MsgTopInfo"));
    LogCapture log;
    engine->updateMessageTopInfo(record(kChat, {{1, 2, 3}}, {4}));
    // The record differs from the queried conversation and already holds a pin, so any change made
    // by the failing query is visible.
    auto info = record(kGroup, {{5, 6, 7}}, {});
    EXPECT_FALSE(engine->queryMessageTopInfo(kChat, info));
    EXPECT_EQ(info->getClusterId(), kGroup);
    expectLists(*info, {{5, 6, 7}}, {});
    QVector<std::shared_ptr<ClusterMessageTopInfo>> out{info};
    EXPECT_FALSE(engine->queryMessageTopInfo(out));
    EXPECT_EQ(out.size(), 1);
    // One failure each for the update, the single query and the list query.
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: MsgTopInfo"), 3);
}
