// Group notices: adding, the paging cursor, the stored group id and the status text.
#include <QMap>
#include <QSet>
#include <algorithm>
#include <climits>

#include "EngineFixture.h"

using KivEngine::ClusterID;
using KivEngine::GroupNoticeInfo;
using GroupNoticeStore = EngineTest;

namespace {

GroupNoticeInfo notice(const ClusterID& group, quint64 date, const GroupNoticeInfo::Status& status = {1, {}},
                       const QString& name = QStringLiteral("group")) {
    GroupNoticeInfo n;
    n.setGroupId(group);
    n.setGroupName(name);
    n.setDate(date);
    n.setStatus(status);
    return n;
}

// What a notice reads back as: only the 64-bit group id is stored.
GroupNoticeInfo asStored(GroupNoticeInfo n) {
    n.setGroupId(ClusterID(n.groupId().id(), KivEngine::ClusterType_Unknown));
    return n;
}

QVector<int> sequenceIds(const QVector<GroupNoticeInfo>& list) {
    QVector<int> ids;
    for (const GroupNoticeInfo& n : list) ids.append(n.sequenceId());
    return ids;
}

}  // namespace

TEST_F(GroupNoticeStore, NoticesReadBackWithTheirStatusAndAGroupIdOfTypeZero) {
    struct Case {
        ClusterID group;
        GroupNoticeInfo::Status status;
        QString name;
    } cases[] = {
        {ClusterID(1, KivEngine::ClusterType_Group), {0, {}}, QStringLiteral("plain")},
        {ClusterID(0xFFFFFFFFFFFFFFFFull, KivEngine::ClusterType_Class),
         {-5, {QStringLiteral("a"), QString()}},
         {}},
        {ClusterID(0x8000000000000000ull, KivEngine::ClusterType_System),
         {INT_MAX, {QStringLiteral("say \"hi\" \\ ] , ["), QStringLiteral("中文 ✓")}},
         QStringLiteral("名字")},
        {ClusterID(42, static_cast<KivEngine::ClusterType>(99)),
         {INT_MIN, {QStringLiteral("x")}},
         QStringLiteral("odd type")},
    };
    QVector<GroupNoticeInfo> added;
    int previousId = 0;
    for (const Case& c : cases) {
        GroupNoticeInfo n = notice(c.group, 1000 - quint64(added.size()), c.status, c.name);
        ASSERT_TRUE(engine->addGroupNotice(n));
        EXPECT_GT(n.sequenceId(), previousId) << "a notice added later gets a greater id";
        previousId = n.sequenceId();
        added.append(n);
    }
    EXPECT_EQ(reader().scalar(QStringLiteral("SELECT MAX(ID) FROM GroupNotice")).toInt(), previousId);

    QVector<GroupNoticeInfo> page;
    ASSERT_TRUE(engine->queryGroupNotice(page, 10, 1000, -1));
    ASSERT_EQ(page.size(), added.size());
    for (int i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(page[i], asStored(added[i]));
        EXPECT_EQ(page[i].status(), cases[i].status);
    }
}

TEST_F(GroupNoticeStore, PageHoldsNoticesAtOrBeforeTheCursorDateAndBelowTheCursorId) {
    // Rows get ids 1..7 in this order.
    const quint64 dates[] = {100, 200, 200, 300, 50, 200, 400};
    QVector<GroupNoticeInfo> stored;
    for (quint64 date : dates) {
        GroupNoticeInfo n = notice(ClusterID(date, KivEngine::ClusterType_Unknown), date);
        ASSERT_TRUE(engine->addGroupNotice(n));
        stored.append(n);
    }
    ASSERT_EQ(sequenceIds(stored), (QVector<int>{1, 2, 3, 4, 5, 6, 7}));

    struct Case {
        int limit;
        quint64 date;
        int id;
        QSet<int> expected;
    } cases[] = {
        {10, 200, -1, {2, 3, 6, 1, 5}},         // the cursor date itself is included
        {10, 199, -1, {1, 5}},                  //
        {10, 1000, 5, {4, 2, 3, 1}},            // ids below the cursor id, whatever their dates
        {10, 200, 5, {2, 3, 1}},                // both bounds
        {10, 200, 3, {2, 1}},                   //
        {2, 1000, -1, {7, 4}},                  // at most page-size, newest first
        {3, 1000, 3, {2, 1}},                   //
        {0, 1000, -1, {}},                      // a page of size 0 is empty
        {-1, 1000, -1, {1, 2, 3, 4, 5, 6, 7}},  // a negative size is no limit
        {10, 1000, 0, {}},                      // only -1 switches the id bound off
        {10, 1000, -2, {}},                     //
        {10, 49, -1, {}},                       //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " date " << c.date << " id " << c.id);
        QVector<GroupNoticeInfo> page{notice(ClusterID(), 1)};  // stale content is cleared
        ASSERT_TRUE(engine->queryGroupNotice(page, c.limit, c.date, c.id));
        EXPECT_TRUE(std::is_sorted(page.begin(), page.end(), [](const auto& a, const auto& b) {
            return a.date() > b.date();
        })) << "newest first";
        const QVector<int> ids = sequenceIds(page);
        EXPECT_EQ(ids.size(), c.expected.size());
        EXPECT_EQ(QSet<int>(ids.begin(), ids.end()), c.expected);
        for (const GroupNoticeInfo& n : page) EXPECT_EQ(n, asStored(stored[n.sequenceId() - 1]));
    }
}

// Paging with the last notice of each page as the cursor (its date and its id) shows every notice
// once, also where several share a date: equal dates come greatest id first.
TEST_F(GroupNoticeStore, PagingByTheLastNoticeShowsEachNoticeOnce) {
    struct Case {
        std::vector<quint64> dates;  // rows get ids 1, 2, ... in this order
        int limit;
        QVector<QVector<int>> pages;
    } cases[] = {
        {{500, 500, 500, 500, 500}, 2, {{5, 4}, {3, 2}, {1}}},
        {{500, 500, 500, 500, 500}, 5, {{5, 4, 3, 2, 1}}},
        {{100, 200, 300, 300}, 2, {{4, 3}, {2, 1}}},
        // Added out of date order: the id bound applies to every date, so notice 4, older than
        // notice 2 (the cursor) but with a greater id, is on no page.
        {{100, 300, 300, 200, 300}, 2, {{5, 3}, {2, 1}}},
        {{100, 300, 300, 200, 300}, 1, {{5}, {3}, {2}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.dates.size() << " notices");
        ASSERT_TRUE(reader().exec(QStringLiteral("DELETE FROM GroupNotice")));
        QMap<int, int> number;  // sequence id -> the notice's place in c.dates, from 1
        for (quint64 date : c.dates) {
            GroupNoticeInfo n = notice(ClusterID(date, KivEngine::ClusterType_Unknown), date);
            ASSERT_TRUE(engine->addGroupNotice(n));
            number.insert(n.sequenceId(), number.size() + 1);
        }
        QVector<QVector<int>> pages;
        QVector<GroupNoticeInfo> page;
        ASSERT_TRUE(engine->queryGroupNotice(page, c.limit, 1000, -1));
        while (!page.isEmpty() && pages.size() <= c.pages.size()) {
            QVector<int> numbers;
            for (int id : sequenceIds(page)) numbers.append(number.value(id));
            pages.append(numbers);
            const GroupNoticeInfo last = page.last();
            ASSERT_TRUE(engine->queryGroupNotice(page, c.limit, last.date(), last.sequenceId()));
        }
        EXPECT_EQ(pages, c.pages);
    }
}

TEST_F(GroupNoticeStore, AnyStoredStatusReadsBackWithoutCrashing) {
    GroupNoticeInfo n = notice(ClusterID(9, KivEngine::ClusterType_Group), 500, {3, {QStringLiteral("a")}},
                               QStringLiteral("kept"));
    ASSERT_TRUE(engine->addGroupNotice(n));
    const GroupNoticeInfo::Status empty{0, {}};
    struct Case {
        const char* sql;  // the value written into Status
        GroupNoticeInfo::Status expected;
    } cases[] = {
        {"NULL", empty},
        {"''", empty},
        {"'not a status'", empty},
        {"42", empty},
        {"4.5", empty},
        {"X'00FF10C3'", empty},
        {"'[1]'", empty},
        {"'[1,[\"a\"],3]'", empty},
        {"'[\"1\",[\"a\"]]'", empty},
        {"'{\"first\":1,\"second\":[]}'", empty},
        {"'[1,\"a\"]'", empty},
        {"'[1,[\"a\"'", empty},                              // cut short
        {"replace(hex(zeroblob(100000)),'00','[')", empty},  // nested far too deep
        {"'[1e300,[\"a\"]]'", {0, {QStringLiteral("a")}}},   // a code no int holds
        {"'[7,[\"a\",5,null,{},\"b\"]]'", {7, {QStringLiteral("a"), QStringLiteral("b")}}},  // texts only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_TRUE(
            reader().exec(QStringLiteral("UPDATE GroupNotice SET Status=%1").arg(QLatin1String(c.sql))));
        QVector<GroupNoticeInfo> page;
        ASSERT_TRUE(engine->queryGroupNotice(page, 10, 500, -1));
        ASSERT_EQ(page.size(), 1);
        EXPECT_EQ(page[0].status(), c.expected);
        EXPECT_EQ(page[0].groupName(), n.groupName());
        EXPECT_EQ(page[0].sequenceId(), n.sequenceId());
    }
}

TEST_F(GroupNoticeStore, FailingStatementsAreLoggedAndLeaveTheOutputsAsDocumented) {
    GroupNoticeInfo stale = notice(ClusterID(1, KivEngine::ClusterType_Group), 10);
    stale.setSequenceId(55);
    ASSERT_TRUE(reader().exec(QStringLiteral("DROP TABLE GroupNotice")));
    LogCapture log;

    GroupNoticeInfo record = stale;
    EXPECT_FALSE(engine->addGroupNotice(record));
    EXPECT_EQ(record, stale) << "a failed insert leaves the sequence id unchanged";
    for (int cursorId : {-1, 5}) {
        SCOPED_TRACE(cursorId);
        QVector<GroupNoticeInfo> page{stale};
        EXPECT_FALSE(engine->queryGroupNotice(page, 10, 100, cursorId));
        EXPECT_TRUE(page.isEmpty());
    }
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: no such table: GroupNotice")), 3);
}
