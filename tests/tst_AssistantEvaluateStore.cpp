// Assistant reply evaluations: the replace rule, the stored flag, in-place reads and failures.
#include <algorithm>
#include <climits>

#include "EngineFixture.h"

using KivEngine::AssistantEvaluateInfo;
using KivEngine::ClusterID;
using AssistantEvaluateStore = EngineTest;

namespace {

// The id has its top bit set, so it is above the largest signed 64-bit value. Every test that uses
// this conversation therefore also checks that such an id survives storage and lookup.
const ClusterID kConversation(0x8000000000000007ull, KivEngine::ClusterType_System);

// Builds a new heap record on each call, so two calls with equal arguments give records that are
// equal in value but distinct as pointers. The pointer comparisons in the tests rely on that.
std::shared_ptr<AssistantEvaluateInfo> evaluation(const ClusterID& conversation, quint64 msgID, int useful,
                                                  bool evaluated, const QString& conclusion) {
    auto info = std::make_shared<AssistantEvaluateInfo>();
    info->setClusterId(conversation);
    info->setMsgId(msgID);
    info->setUseful(useful);
    info->setHaveEvaluated(evaluated);
    info->setConclusion(conclusion);
    return info;
}

// Compares the five fields by value, not the pointers. The checks are EXPECTs, so one call reports
// every field that differs instead of stopping at the first.
void expectSame(const AssistantEvaluateInfo& actual, const AssistantEvaluateInfo& expected) {
    EXPECT_EQ(actual.getClusterId(), expected.getClusterId());
    EXPECT_EQ(actual.getMsgId(), expected.getMsgId());
    EXPECT_EQ(actual.getConclusion(), expected.getConclusion());
    EXPECT_EQ(actual.getUseful(), expected.getUseful());
    EXPECT_EQ(actual.hasEvaluated(), expected.hasEvaluated());
}

}  // namespace

// Round trip at the edges of each field: the largest message id, both int limits, quotes and
// non-ASCII text, a null string, and a conversation type cast from 77.
TEST_F(AssistantEvaluateStore, EvaluationsReadBackExactly) {
    struct Case {
        ClusterID conversation;
        quint64 msgID;
        int useful;
        bool evaluated;
        QString conclusion;
        // What the haveEvaluate column must hold, read by SQL. A round trip alone would also pass
        // if writer and reader shared a wrong encoding.
        int storedFlag;
    } cases[] = {
        {kConversation, 1, 1, true, QStringLiteral("useful"), 1},
        {kConversation, 0xFFFFFFFFFFFFFFFFull, -1, false, QString(), 0},
        {ClusterID(0xFFFFFFFFFFFFFFFFull, KivEngine::ClusterType_Single), 2, INT_MIN, true,
         QStringLiteral("it's \"wrong\" — 错"), 1},
        {ClusterID(3, static_cast<KivEngine::ClusterType>(77)), 3, INT_MAX, false, QStringLiteral("x"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msgID);
        const auto written = evaluation(c.conversation, c.msgID, c.useful, c.evaluated, c.conclusion);
        engine->updateAssistantEvaluateInfo(written);
        // A fresh record for each case, so no value from the case before can pass for one read
        // from the row.
        auto read = std::make_shared<AssistantEvaluateInfo>();
        ASSERT_TRUE(engine->queryAssistantEvaluateInfo(c.conversation, c.msgID, read));
        expectSame(*read, *written);
        // The message id alone finds the row because the cases use different ones. The cast gives
        // the id in signed form: 0xFFFFFFFFFFFFFFFF is looked up as -1.
        EXPECT_EQ(reader()
                      .scalar(QStringLiteral("SELECT haveEvaluate FROM AssistantEvaluateInfo WHERE msgID=%1")
                                  .arg(static_cast<qint64>(c.msgID)))
                      .toInt(),
                  c.storedFlag);
    }
    // One row per case, so no case has overwritten or doubled another.
    EXPECT_EQ(reader().rowCount(QStringLiteral("AssistantEvaluateInfo")), int(std::size(cases)));
}

TEST_F(AssistantEvaluateStore, ASecondWriteForTheSameMessageReplacesTheFirst) {
    engine->updateAssistantEvaluateInfo(evaluation(kConversation, 5, 1, true, QStringLiteral("first")));
    // Differs from the first write in every field outside the key, so a replace that missed one
    // would show.
    const auto second = evaluation(kConversation, 5, 0, false, QStringLiteral("second"));
    engine->updateAssistantEvaluateInfo(second);
    // The same ids under another conversation type is another message.
    const ClusterID otherType(kConversation.id(), KivEngine::ClusterType_Group);
    const auto other = evaluation(otherType, 5, 1, true, QStringLiteral("other"));
    engine->updateAssistantEvaluateInfo(other);

    // Three writes leave two rows: the second replaced the first, and the one under the other type
    // was added.
    EXPECT_EQ(reader().rowCount(QStringLiteral("AssistantEvaluateInfo")), 2);
    auto read = std::make_shared<AssistantEvaluateInfo>();
    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, 5, read));
    expectSame(*read, *second);
    // The record still holds the values of the second evaluation, so this read must overwrite them
    // all to match.
    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(otherType, 5, read));
    expectSame(*read, *other);
}

TEST_F(AssistantEvaluateStore, OnlyAStoredOneCountsAsEvaluated) {
    engine->updateAssistantEvaluateInfo(evaluation(kConversation, 1, 1, false, QStringLiteral("c")));
    struct Case {
        const char* stored;
        bool evaluated;
    } cases[] = {{"1", true}, {"2", false}, {"0", false}, {"-1", false}, {"NULL", false}, {"'yes'", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Set by SQL because the value must be one that a bool passed to the engine does not
        // express, such as 2 or NULL. There is no WHERE, as the table holds a single row.
        ASSERT_TRUE(reader().exec(
            QStringLiteral("UPDATE AssistantEvaluateInfo SET haveEvaluate=%1").arg(QLatin1String(c.stored))));
        // The record starts with the opposite flag, so a read that left it alone would fail. For
        // NULL it starts as true and must come back false.
        auto read = evaluation(ClusterID(), 0, 0, !c.evaluated, QString());
        ASSERT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, 1, read));
        EXPECT_EQ(read->hasEvaluated(), c.evaluated);
    }
}

TEST_F(AssistantEvaluateStore, SingleReadFillsTheCallersRecordInPlace) {
    const auto stored = evaluation(kConversation, 9, 1, true, QStringLiteral("stored"));
    engine->updateAssistantEvaluateInfo(stored);

    auto record =
        evaluation(ClusterID(1, KivEngine::ClusterType_Single), 1, -7, false, QStringLiteral("mine"));
    // A second owner of the same record shows whether the engine fills the object or swaps the
    // pointer.
    const std::shared_ptr<AssistantEvaluateInfo> sharer = record;
    // A copy by value, since the record itself may be changed by the read.
    const AssistantEvaluateInfo before = *record;

    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, 10, record)) << "no row is not a failure";
    EXPECT_EQ(record, sharer);
    expectSame(*record, before);

    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, 9, record));
    EXPECT_EQ(record, sharer) << "the pointer is not replaced";
    expectSame(*sharer, *stored);
}

TEST_F(AssistantEvaluateStore, SingleReadIntoAnEmptyPointerCreatesTheRecordOnlyForARow) {
    const auto stored = evaluation(kConversation, 9, 1, true, QStringLiteral("stored"));
    engine->updateAssistantEvaluateInfo(stored);

    std::shared_ptr<AssistantEvaluateInfo> none;
    EXPECT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, 10, none));
    // Both reads return true, so the pointer staying null is how a caller tells a missing row from
    // a found one.
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, 9, none));
    ASSERT_NE(none, nullptr);
    expectSame(*none, *stored);
}

TEST_F(AssistantEvaluateStore, ListReadReturnsNewRecordsOfOneConversationOnly) {
    const ClusterID otherType(kConversation.id(), KivEngine::ClusterType_Group);
    const ClusterID otherId(kConversation.id() + 1, kConversation.type());
    std::vector<std::shared_ptr<AssistantEvaluateInfo>> mine;
    for (quint64 msgID : {3, 1, 2}) {
        mine.push_back(evaluation(kConversation, msgID, int(msgID), msgID % 2 == 1, QString::number(msgID)));
        engine->updateAssistantEvaluateInfo(mine.back());
    }
    // Both strangers reuse message id 1, which this conversation has too. A query that ignored the
    // type or the id would return a fourth row.
    engine->updateAssistantEvaluateInfo(evaluation(otherType, 1, 0, false, QStringLiteral("other type")));
    engine->updateAssistantEvaluateInfo(evaluation(otherId, 1, 0, false, QStringLiteral("other id")));

    const auto staleRecord = std::make_shared<AssistantEvaluateInfo>();
    // The list starts non-empty, so a read that appended would give four entries instead of three.
    QVector<std::shared_ptr<AssistantEvaluateInfo>> out{staleRecord};
    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(kConversation, out));
    ASSERT_EQ(out.size(), 3);
    // Both lists are sorted by message id before the comparison, so the test does not depend on
    // the order of the rows returned.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->getMsgId() < b->getMsgId(); });
    std::sort(mine.begin(), mine.end(),
              [](const auto& a, const auto& b) { return a->getMsgId() < b->getMsgId(); });
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(out[i], nullptr);
        EXPECT_NE(out[i], staleRecord);
        EXPECT_NE(out[i], mine[size_t(i)]) << "each row gets a record of its own";
        expectSame(*out[i], *mine[size_t(i)]);
    }

    out = {staleRecord};
    ASSERT_TRUE(engine->queryAssistantEvaluateInfo(ClusterID(12345, kConversation.type()), out));
    EXPECT_TRUE(out.isEmpty()) << "a conversation without evaluations gives an empty list";
}

TEST_F(AssistantEvaluateStore, AnEmptyRecordToWriteIsLoggedAndChangesNothing) {
    engine->updateAssistantEvaluateInfo(evaluation(kConversation, 1, 1, true, QStringLiteral("kept")));
    LogCapture log;
    engine->updateAssistantEvaluateInfo(nullptr);
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("updateAssistantEvaluateInfo: empty record pointer")),
              1);
    EXPECT_EQ(reader().rowCount(QStringLiteral("AssistantEvaluateInfo")), 1);
}

TEST_F(AssistantEvaluateStore, FailingStatementsAreLoggedAndLeaveTheOutputsAsTheyWere) {
    ASSERT_TRUE(reader().exec(QStringLiteral("DROP TABLE AssistantEvaluateInfo")));
    LogCapture log;

    // The failure of this write is checked through the log alone.
    engine->updateAssistantEvaluateInfo(evaluation(kConversation, 1, 1, true, QStringLiteral("lost")));
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: no such table: AssistantEvaluateInfo")), 1);

    const auto before = evaluation(kConversation, 2, 5, false, QStringLiteral("before"));
    auto record = std::make_shared<AssistantEvaluateInfo>(*before);
    EXPECT_FALSE(engine->queryAssistantEvaluateInfo(kConversation, 2, record));
    expectSame(*record, *before);

    QVector<std::shared_ptr<AssistantEvaluateInfo>> out{before};
    EXPECT_FALSE(engine->queryAssistantEvaluateInfo(kConversation, out));
    // Compares shared pointers, so the list must still hold the very same record, not an equal
    // copy.
    EXPECT_EQ(out, (QVector<std::shared_ptr<AssistantEvaluateInfo>>{before}))
        << "a failed list read keeps the list";

    // One entry from the single read and one from the list read.
    EXPECT_EQ(log.count(QtInfoMsg,
                        QStringLiteral(
                            "queryAssistantEvaluateInfo sql fail: no such table: AssistantEvaluateInfo")),
              2);
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail")), 1) << "the readers log at info level only";
}
