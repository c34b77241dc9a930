// Friend requests: adding, the three folded lists, the paging cursor, updates, expiry and deletion.
#include <QSet>
#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "EngineFixture.h"

using KivEngine::FriendRequestInfo;
using FriendRequestStore = EngineTest;
using FriendRequestStoreConcurrency = EngineTest;

namespace {

// Builds a request that has not been stored: the sequence id keeps its default until
// addFriendRequest fills it in.
FriendRequestInfo request(quint64 source, quint64 target, quint64 date, int status = 1, bool unread = true,
                          const QString& message = QStringLiteral("hello")) {
    FriendRequestInfo r;
    r.setSourceId(source);
    r.setTargetId(target);
    r.setDate(date);
    r.setStatus(status);
    r.setUnread(unread);
    r.setMessage(message);
    return r;
}

// The request as a list without ID gives it back: the sequence id at the record's default.
FriendRequestInfo withoutSequenceId(FriendRequestInfo r) {
    // The default comes from a fresh record rather than a number written here, so the helper stays
    // right if the default changes.
    r.setSequenceId(FriendRequestInfo().sequenceId());
    return r;
}

// Keeps the order of the list, so it serves for checks of order as well as of content.
QVector<int> sequenceIds(const QVector<FriendRequestInfo>& list) {
    QVector<int> ids;
    for (const FriendRequestInfo& r : list) ids.append(r.sequenceId());
    return ids;
}

// The comparison is strict, so neighbours with equal dates count as sorted in either order. Dates
// 300, 300, 200 pass and 200, 300 do not; an empty list passes.
bool newestFirst(const QVector<FriendRequestInfo>& list) {
    return std::is_sorted(
        list.begin(), list.end(),
        [](const FriendRequestInfo& a, const FriendRequestInfo& b) { return a.date() > b.date(); });
}

}  // namespace

TEST_F(FriendRequestStore, AddSetsTheRowIdAndEveryColumnReadsBack) {
    // Both user ids lie above the largest signed 64-bit integer, the widest that SQLite stores, so
    // they read back correctly only if the conversion keeps every bit. The message adds quotes and
    // characters outside ASCII.
    FriendRequestInfo first = request(0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull, 1000, 4, true,
                                      QStringLiteral("Hi, it's me \"again\" – 你好"));
    // The other extremes: a negative status, a request already read and a null message.
    FriendRequestInfo second = request(1, 2, 999, -3, false, QString());
    ASSERT_TRUE(engine->addFriendRequest(first));
    ASSERT_TRUE(engine->addFriendRequest(second));
    EXPECT_GT(first.sequenceId(), 0);
    EXPECT_GT(second.sequenceId(), first.sequenceId());

    // A separate connection looks at the stored values themselves, which the engine's own reads
    // could convert without showing it.
    const StoreReader store = reader();
    EXPECT_EQ(store.scalar(QStringLiteral("SELECT MAX(ID) FROM FriendRequest")).toInt(), second.sequenceId());
    EXPECT_EQ(
        store.scalar(QStringLiteral("SELECT Unread FROM FriendRequest WHERE ID=%1").arg(first.sequenceId())),
        QVariant(qlonglong(1)));
    EXPECT_EQ(
        store.scalar(QStringLiteral("SELECT Unread FROM FriendRequest WHERE ID=%1").arg(second.sequenceId())),
        QVariant(qlonglong(0)));
    EXPECT_EQ(store
                  .scalar(QStringLiteral("SELECT typeof(Message) FROM FriendRequest WHERE ID=%1")
                              .arg(second.sequenceId()))
                  .toString(),
              QStringLiteral("text"))
        << "an empty message is stored as text, not NULL";

    QVector<FriendRequestInfo> page;
    // The cursor date 2000 lies above both dates, and the page size of 10 leaves room, so the page
    // is the whole table: date 1000 first, then 999.
    ASSERT_TRUE(engine->queryFriendRequest(page, 10, 2000, 0));
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0], first);
    // The null message comes back as stored text of length zero. The records still compare equal,
    // since Qt treats a null and an empty string as equal.
    EXPECT_EQ(page[1], second);

    QVector<FriendRequestInfo> all;
    ASSERT_TRUE(engine->queryAllFriendRequest(all));
    ASSERT_EQ(all.size(), 2);
    // This list does not return the sequence id, so the expected record has to give its own up
    // first.
    EXPECT_EQ(all[0], withoutSequenceId(first));
    EXPECT_EQ(all[1], withoutSequenceId(second));
}

TEST_F(FriendRequestStore, UnpagedListsFoldIdenticalRequestsAndThePageDoesNot) {
    FriendRequestInfo twin1 = request(7, 8, 300);
    FriendRequestInfo twin2 = request(7, 8, 300);
    FriendRequestInfo readTwin = request(7, 8, 300, 1, false);  // differs only in the read flag
    FriendRequestInfo other = request(9, 7, 200, 1, true, QStringLiteral("other"));
    // The loop goes through pointers because addFriendRequest writes the new id into the record.
    // With copies in the list, the twins would keep their default ids and the page case could not
    // tell them apart.
    for (FriendRequestInfo* r : {&twin1, &twin2, &readTwin, &other})
        ASSERT_TRUE(engine->addFriendRequest(*r));

    // User 7 sent the first three requests and received the last, so "someone" matches either
    // side. User 8 only received, which leaves out the last one. Folding merges the twins once
    // their ids are gone, but keeps the read one apart.
    struct Case {
        const char* name;
        std::function<bool(QVector<FriendRequestInfo>&)> list;
        QVector<FriendRequestInfo> expected;  // newest first; equal dates in any order
    } cases[] = {
        {"all",
         [&](auto& out) { return engine->queryAllFriendRequest(out); },
         {withoutSequenceId(twin1), withoutSequenceId(readTwin), withoutSequenceId(other)}},
        {"unread",
         [&](auto& out) { return engine->queryAllUnreadFriendRequest(out); },
         {withoutSequenceId(twin1), withoutSequenceId(other)}},
        {"someone",
         [&](auto& out) { return engine->querySomeoneFriendRequest(7, out); },
         {withoutSequenceId(twin1), withoutSequenceId(readTwin), withoutSequenceId(other)}},
        {"someone else",
         [&](auto& out) { return engine->querySomeoneFriendRequest(8, out); },
         {withoutSequenceId(twin1), withoutSequenceId(readTwin)}},
        {"nobody", [&](auto& out) { return engine->querySomeoneFriendRequest(12345, out); }, {}},
        {"page",
         [&](auto& out) { return engine->queryFriendRequest(out, -1, 1000, 0); },
         {twin1, twin2, readTwin, other}},
    };
    // The vector starts with a request that is not in the table, so a list that appended to its
    // output would fail the size check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVector<FriendRequestInfo> out{request(1, 1, 1)};  // stale content is cleared
        ASSERT_TRUE(c.list(out));
        EXPECT_TRUE(newestFirst(out));
        // The expected records of a case all differ from each other, so equal size together with
        // each one being found means the same content in any order.
        ASSERT_EQ(out.size(), c.expected.size());
        for (const FriendRequestInfo& r : c.expected) EXPECT_TRUE(out.contains(r));
    }
}

TEST_F(FriendRequestStore, PageHoldsOlderRequestsAndThoseOfTheCursorDateAfterTheCursorId) {
    // Rows get ids 1..6 in this order.
    const quint64 dates[] = {100, 200, 200, 200, 300, 50};
    QVector<FriendRequestInfo> stored;
    for (quint64 date : dates) {
        FriendRequestInfo r = request(date, 1, date);
        ASSERT_TRUE(engine->addFriendRequest(r));
        stored.append(r);
    }
    // The cases name rows by id and the last check uses the id as an index, so the numbering from
    // 1 is established first.
    ASSERT_EQ(sequenceIds(stored), (QVector<int>{1, 2, 3, 4, 5, 6}));

    // For date 200 and id 2, rows 3 and 4 share the date and have greater ids, and rows 1 and 6
    // are older. Row 5 at 300 is too new, and row 2 is the cursor itself. With size 3 and id 0,
    // the matches 2, 3, 4, 1, 6 are cut after the first three.
    struct Case {
        int limit;
        quint64 date;
        int id;
        QSet<int> expected;
    } cases[] = {
        {10, 200, 2, {3, 4, 1, 6}},         // same date: only greater ids; older dates: all
        {10, 200, 4, {1, 6}},               // no row of the cursor date after id 4
        {10, 200, 0, {2, 3, 4, 1, 6}},      //
        {10, 300, 5, {2, 3, 4, 1, 6}},      // the cursor's own row is not repeated
        {10, 300, 4, {5, 2, 3, 4, 1, 6}},   // the cursor id bounds only rows of the cursor date
        {3, 200, 0, {2, 3, 4}},             // at most page-size, newest first
        {4, 1000, 0, {5, 2, 3, 4}},         //
        {10, 50, 0, {6}},                   //
        {10, 49, 0, {}},                    // nothing older
        {0, 1000, 0, {}},                   // a page of size 0 is empty
        {-1, 1000, 0, {1, 2, 3, 4, 5, 6}},  // a negative size is no limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " date " << c.date << " id " << c.id);
        QVector<FriendRequestInfo> page;
        ASSERT_TRUE(engine->queryFriendRequest(page, c.limit, c.date, c.id));
        EXPECT_TRUE(newestFirst(page));
        const QVector<int> ids = sequenceIds(page);
        // The size is compared apart from the set below, because a set would hide a row returned
        // twice.
        EXPECT_EQ(ids.size(), c.expected.size());
        EXPECT_EQ(QSet<int>(ids.begin(), ids.end()), c.expected);
        // Ids start at 1 and the vector at 0, so row 4 is compared with stored[3].
        for (const FriendRequestInfo& r : page) EXPECT_EQ(r, stored[r.sequenceId() - 1]);
    }
}

// Paging through many requests of few dates with the page's own cursor (the date and ID of its last
// row) visits every request once, whatever order SQLite would give equal dates: here an index on
// the date in descending order of ID offers them last ID first.
TEST_F(FriendRequestStore, PagesFollowedByTheirOwnCursorVisitEveryRequestOnce) {
    ASSERT_TRUE(reader().exec("CREATE INDEX request_date_desc ON FriendRequest (Date DESC, ID DESC)"));
    QVector<FriendRequestInfo> stored;
    for (int i = 0; i < 23; ++i) {
        // The dates cycle through 1000, 900 and 800, giving groups of 8, 8 and 7 requests. No page
        // size below divides the groups evenly throughout except 1, so pages also end inside a
        // group or run across two.
        FriendRequestInfo r = request(static_cast<quint64>(i), 1, 1000 - static_cast<quint64>(i % 3) * 100);
        ASSERT_TRUE(engine->addFriendRequest(r));
        stored.append(r);
    }
    for (const int pageSize : {1, 2, 4, 7}) {
        SCOPED_TRACE(pageSize);
        QVector<int> visited;
        // The first cursor lies above the stored dates, so the first page starts at the newest
        // request.
        quint64 date = 0xFFFFFFFFull;
        int id = 0;
        // Pages of one request need 23 rounds and one more for the empty page, 24 in all. The
        // limit of 30 leaves room for that and ends the loop if the cursor ever stopped moving.
        for (int pages = 0; pages < 30; ++pages) {
            QVector<FriendRequestInfo> page;
            ASSERT_TRUE(engine->queryFriendRequest(page, pageSize, date, id));
            if (page.isEmpty()) break;
            EXPECT_TRUE(newestFirst(page));
            // Within one date the ids must rise, because the next page asks for greater ids only.
            // If a page of two ended date 1000 with ids 22 and 19, the next would ask for ids
            // after 19 and never reach 16 or those below.
            for (int k = 1; k < page.size(); ++k) {
                if (page[k].date() == page[k - 1].date()) {
                    EXPECT_LT(page[k - 1].sequenceId(), page[k].sequenceId());
                }
            }
            visited += sequenceIds(page);
            // The last row supplies both halves of the cursor. The date alone could not tell which
            // requests of that date have already been seen.
            date = page.last().date();
            id = page.last().sequenceId();
        }
        // The visit runs by date, while the stored ids rise in order of insertion, so sorting
        // makes the two comparable. A skipped or repeated request leaves the lists unequal.
        std::sort(visited.begin(), visited.end());
        EXPECT_EQ(visited, sequenceIds(stored)) << "each request once";
    }
}

TEST_F(FriendRequestStore, UpdateAndDeleteReachEveryRequestExchangedWithTheUser) {
    const quint64 user = 7;
    // User 7 is the sender of one request and the receiver of the other, so both columns have to
    // be matched.
    FriendRequestInfo sent = request(user, 1, 10);
    FriendRequestInfo received = request(2, user, 20);
    FriendRequestInfo unrelated = request(3, 4, 30);
    for (FriendRequestInfo* r : {&sent, &received, &unrelated}) ASSERT_TRUE(engine->addFriendRequest(*r));

    // The record's own ids are not used: the user id alone selects the rows.
    const FriendRequestInfo change = request(555, 666, 40, 9, false, QStringLiteral("accepted"));
    FriendRequestInfo update = change;
    ASSERT_TRUE(engine->updateFriendRequest(user, update));
    // Gives the row expected after the update: source, target and sequence id stay, and everything
    // else comes from the change. The sent request thus remains 7 to 1 under its old id, but has
    // date 40, status 9, the new message and is read.
    const auto changed = [&](const FriendRequestInfo& before) {
        FriendRequestInfo after = change;
        after.setSourceId(before.sourceId());
        after.setTargetId(before.targetId());
        after.setSequenceId(before.sequenceId());
        return after;
    };
    QVector<FriendRequestInfo> page;
    // No size limit and a cursor date above the stored ones make this a read of the whole table,
    // ids included.
    ASSERT_TRUE(engine->queryFriendRequest(page, -1, 1000, 0));
    ASSERT_EQ(page.size(), 3);
    for (const FriendRequestInfo& expected : {changed(sent), changed(received), unrelated})
        EXPECT_TRUE(page.contains(expected)) << expected.sequenceId();
    EXPECT_TRUE(engine->updateFriendRequest(12345, update)) << "an update that matches nothing succeeds";

    ASSERT_TRUE(engine->deleteOneFriendRequest(user));
    QVector<FriendRequestInfo> left;
    ASSERT_TRUE(engine->queryFriendRequest(left, -1, 1000, 0));
    // Deleting by user removes the sent and the received request together. The remaining record
    // must equal the original, so neither the update nor the delete reached it.
    EXPECT_EQ(left, (QVector<FriendRequestInfo>{unrelated}));
    EXPECT_TRUE(engine->deleteOneFriendRequest(user)) << "a delete that matches nothing succeeds";
}

TEST_F(FriendRequestStore, OverdueAndClearByTimeTouchOnlyRowsStrictlyBeforeTheTime) {
    const quint64 time = 100;
    // Rows are added in this order to an empty table, so rows[i] gets id i + 1. With the time at
    // 100, a pending request of date 99 becomes overdue and one of date 100 stays pending.
    struct Row {
        int status;
        quint64 date;
        int statusAfterOverdue;
        bool keptByClear;
    } rows[] = {
        {KivEngine::FriendVerifyPending, 99, KivEngine::FriendVerifyOverdue, false},
        {KivEngine::FriendVerifyPending, 0, KivEngine::FriendVerifyOverdue, false},
        {KivEngine::FriendVerifyPending, 100, KivEngine::FriendVerifyPending, true},  // exactly at the time
        {KivEngine::FriendVerifyPending, 101, KivEngine::FriendVerifyPending, true},
        {5, 50, 5, false},  // not pending
        {KivEngine::FriendVerifyOverdue, 10, KivEngine::FriendVerifyOverdue, false},
    };
    QVector<FriendRequestInfo> stored;
    for (const Row& row : rows) {
        FriendRequestInfo r = request(1, 2, row.date, row.status, true);
        ASSERT_TRUE(engine->addFriendRequest(r));
        stored.append(r);
    }

    ASSERT_TRUE(engine->handleOverdueFriendVerify(time));
    QVector<FriendRequestInfo> page;
    ASSERT_TRUE(engine->queryFriendRequest(page, -1, 1000, 0));
    ASSERT_EQ(page.size(), stored.size());
    for (const FriendRequestInfo& r : page) {
        // The page comes newest first, not in the order of the table above, so each row is found
        // again through its id.
        const int i = r.sequenceId() - 1;
        SCOPED_TRACE(i);
        EXPECT_EQ(r.status(), rows[i].statusAfterOverdue);
        EXPECT_TRUE(r.unread()) << "the read flag is not touched";
        EXPECT_EQ(r.date(), stored[i].date());
    }

    // Clearing goes by date alone, whatever the status: the request with status 5 and date 50 goes
    // as well as the overdue ones.
    ASSERT_TRUE(engine->clearFriendRequestByTime(time));
    ASSERT_TRUE(engine->queryFriendRequest(page, -1, 1000, 0));
    QSet<int> kept;
    for (int i = 0; i < int(std::size(rows)); ++i)
        if (rows[i].keptByClear) kept.insert(i + 1);
    const QVector<int> ids = sequenceIds(page);
    // Only the rows with dates 100 and 101 remain, so the kept ids are 3 and 4.
    EXPECT_EQ(QSet<int>(ids.begin(), ids.end()), kept);
}

TEST_F(FriendRequestStore, UnreadCountCountsRowsAndClearingMarksEveryRowRead) {
    // Starts at a value the table cannot give, so the 0 below must have been written by the call.
    int count = 77;
    ASSERT_TRUE(engine->queryUnreadFriendRequestCount(count));
    EXPECT_EQ(count, 0) << "an empty table counts 0";

    FriendRequestInfo twin1 = request(1, 2, 10);
    FriendRequestInfo twin2 = request(1, 2, 10);
    FriendRequestInfo unread = request(3, 2, 20);
    FriendRequestInfo read = request(4, 2, 30, 1, false);
    for (FriendRequestInfo* r : {&twin1, &twin2, &unread, &read}) ASSERT_TRUE(engine->addFriendRequest(*r));
    // The twins and the third request are unread, which makes 3. The list below returns the twins
    // as one entry, which makes 2, so its size cannot stand in for the count.
    ASSERT_TRUE(engine->queryUnreadFriendRequestCount(count));
    EXPECT_EQ(count, 3) << "the count does not fold identical requests";
    QVector<FriendRequestInfo> list;
    ASSERT_TRUE(engine->queryAllUnreadFriendRequest(list));
    EXPECT_EQ(list.size(), 2) << "the list does";

    ASSERT_TRUE(engine->clearUnreadFriendRequestStatus());
    ASSERT_TRUE(engine->queryAllUnreadFriendRequest(list));
    EXPECT_TRUE(list.isEmpty());
    ASSERT_TRUE(engine->queryUnreadFriendRequestCount(count));
    EXPECT_EQ(count, 0);
    // IS NOT also finds a NULL in the column, which a plain inequality would pass over without
    // notice.
    EXPECT_EQ(
        reader().scalar(QStringLiteral("SELECT COUNT(*) FROM FriendRequest WHERE Unread IS NOT 0")).toInt(),
        0);
    // All four rows are still there: clearing marks the requests and deletes nothing.
    EXPECT_EQ(reader().rowCount(QStringLiteral("FriendRequest")), 4);
    EXPECT_TRUE(engine->clearUnreadFriendRequestStatus()) << "nothing left to clear still succeeds";
}

TEST_F(FriendRequestStore, FailingStatementsAreLoggedAndLeaveTheOutputsAsDocumented) {
    FriendRequestInfo stale = request(1, 2, 3);
    // The id differs from the default, so a failed insert that reset or replaced it would show in
    // the comparison at the end.
    stale.setSequenceId(55);
    // Without its table, each statement of this store fails, while the engine's connection itself
    // keeps working.
    ASSERT_TRUE(reader().exec(QStringLiteral("DROP TABLE FriendRequest")));
    LogCapture log;

    FriendRequestInfo record = stale;
    int count = 77;
    QVector<FriendRequestInfo> out;
    // The name labels the trace and is also searched for in the log entry, so it must be spelled
    // exactly like the method that is called.
    struct Case {
        const char* function;
        bool isList;  // lists empty their output before they run
        std::function<bool()> call;
    } cases[] = {
        {"queryAllUnreadFriendRequest", true, [&] { return engine->queryAllUnreadFriendRequest(out); }},
        {"queryUnreadFriendRequestCount", false,
         [&] { return engine->queryUnreadFriendRequestCount(count); }},
        {"clearUnreadFriendRequestStatus", false, [&] { return engine->clearUnreadFriendRequestStatus(); }},
        {"queryAllFriendRequest", true, [&] { return engine->queryAllFriendRequest(out); }},
        {"queryFriendRequest", true, [&] { return engine->queryFriendRequest(out, 10, 100, 0); }},
        {"querySomeoneFriendRequest", true, [&] { return engine->querySomeoneFriendRequest(1, out); }},
        {"addFriendRequest", false, [&] { return engine->addFriendRequest(record); }},
        {"updateFriendRequest", false, [&] { return engine->updateFriendRequest(1, record); }},
        {"deleteOneFriendRequest", false, [&] { return engine->deleteOneFriendRequest(1); }},
        {"handleOverdueFriendVerify", false, [&] { return engine->handleOverdueFriendVerify(100); }},
        {"clearFriendRequestByTime", false, [&] { return engine->clearFriendRequestByTime(100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Emptying the log gives each call a count of its own, and refilling the output gives each
        // list something to clear.
        log.clear();
        out = {stale};
        EXPECT_FALSE(c.call());
        if (c.isList) {
            EXPECT_TRUE(out.isEmpty());
        }
        int lines = 0;
        for (const LogEntry& e : log.entries()) {
            // Entries of other types are passed over, so the count covers warnings only.
            if (e.type != QtWarningMsg) continue;
            // One string argument, so the logger quotes it.
            EXPECT_TRUE(e.message.startsWith(QLatin1String("\"sql fail: no such table: FriendRequest")))
                << e.message.toStdString();
            EXPECT_TRUE(e.function.contains(QLatin1String(c.function))) << e.function.toStdString();
            ++lines;
        }
        // One failed call gives one warning: none would hide the failure, and two would report it
        // twice.
        EXPECT_EQ(lines, 1);
    }
    EXPECT_EQ(count, 77) << "a failed count leaves the output unchanged";
    EXPECT_EQ(record, stale) << "a failed insert leaves the sequence id unchanged";
}

// Requests added from several threads at once each get the id of their own row.
TEST_F(FriendRequestStoreConcurrency, ConcurrentAddsGetDistinctIdsOfTheirOwnRows) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    // The outer vector has its full size before the threads start and each thread appends to its
    // own element, so no lock is needed and nothing they refer to moves.
    std::vector<std::vector<FriendRequestInfo>> added(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread and index make each record different: thread 2 at index 5 gives source 2,
                // target 5 and date 2005. The largest date is 3024, well below the cursor date
                // used for reading.
                FriendRequestInfo r = request(quint64(t), quint64(i), quint64(t * 1000 + i));
                // A failed add is left out here and shows up later as a thread with fewer than 25
                // records. The assertion is thus made on the main thread.
                if (engine->addFriendRequest(r)) added[t].push_back(r);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    QVector<FriendRequestInfo> page;
    ASSERT_TRUE(engine->queryFriendRequest(page, -1, 1000000, 0));
    ASSERT_EQ(page.size(), kThreads * kPerThread);
    QSet<int> ids;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(int(added[t].size()), kPerThread);
        for (const FriendRequestInfo& r : added[t]) {
            ids.insert(r.sequenceId());
            // The comparison includes the id, so a thread that was given the id of another
            // thread's insert would hold a record that no stored row matches.
            EXPECT_TRUE(page.contains(r)) << "thread " << t << " id " << r.sequenceId();
        }
    }
    // The set drops duplicates, so 100 entries mean that no two requests share an id.
    EXPECT_EQ(ids.size(), kThreads * kPerThread);
}
