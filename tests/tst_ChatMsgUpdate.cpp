// Changes to stored messages: send status, the move of a sent message, texts, undo, hide, restore.
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "FaultVfs.h"
#include "KivCommonEngine/ChatMsg.h"
#include "StartGate.h"
#include "TestRecords.h"

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

namespace {

// The id has its top bit set, 2^63 + 5, so it does not fit a signed 64-bit integer. It must still
// print as 9223372036854775813 in the merge's info line further down.
const ClusterID kGroup(0x8000000000000005ull, KivEngine::ClusterType_Group);
const ClusterID kOther(77, KivEngine::ClusterType_Single);

// The shared message with the time and extra the updates here change.
MsgPtr makeTimedMsg(const ClusterID& conversation, quint64 msgID, ChatMsg::SentStatus status,
                    const QString& content = QStringLiteral("text")) {
    // The extra text starts as a JSON object with one member, while the default content "text" is
    // no JSON at all. The merge tests depend on this difference: a merge into extra keeps "x", a
    // merge into content starts from an empty object.
    MsgPtr m = makeMsg(conversation, msgID, status, content);
    m->setTime(1000);
    m->setExtra(QStringLiteral("{\"x\":1}"));
    return m;
}

using JsonUpdate = bool (KivEngine::DataBaseEngine::*)(const ClusterID&, quint64, const QString&,
                                                       const QVariant&);

// The two one-member JSON updates and the column each one merges into.
struct JsonTarget {
    const char* column;
    // The exact signature also settles the overload. updateChatMsgContent exists for a batch of
    // records too, and initialising a pointer of this type selects the one that takes a member
    // name and a value.
    JsonUpdate update;
    // Start of the info line a finished merge writes. The failure tests count it to show that the
    // merge stopped before it got that far.
    const char* logText;
};
const JsonTarget kJsonTargets[] = {
    {"extra", &KivEngine::DataBaseEngine::updateChatMsgExtra, "Update Chat Msg Extra, Extra:"},
    {"content", &KivEngine::DataBaseEngine::updateChatMsgContent, "Update Chat Msg Content, Content:"},
};

}  // namespace

class ChatMsgUpdate : public EngineTest {
protected:
    // Stores the records in one call and leaves their new local ids in them, which is why the
    // tests read localID() straight afterwards. The ASSERT inside returns from this helper alone,
    // so a failed store is reported but the test body goes on.
    void store(const std::vector<MsgPtr>& msgs) { ASSERT_TRUE(engine->addChatMsg(msgs)); }

    // Reads the raw column through the reader instead of the engine, so an error in the engine's
    // own queries cannot hide a wrong write. The two tables number their rows separately, so a
    // local id means nothing without the table name.
    QVariant column(const char* table, const char* name, quint64 localID) const {
        return reader().scalar(
            QStringLiteral("SELECT %1 FROM %2 WHERE localID=%3").arg(name).arg(table).arg(localID));
    }
    // Fetches from kGroup only. A query that matches no row still succeeds and leaves the pointer
    // null, so the EXPECT here catches failing statements and the caller decides whether a missing
    // row is an error.
    MsgPtr chatMsg(quint64 localID) {
        MsgPtr out;
        EXPECT_TRUE(engine->queryChatMsgByLocalID(kGroup, localID, out));
        return out;
    }
    MsgPtr bizChatMsg(quint64 localID) {
        MsgPtr out;
        EXPECT_TRUE(engine->queryBizChatMsgByLocalID(kGroup, localID, out));
        return out;
    }
};

// Covers five starting states at once: two loading messages in different conversations, one
// already failed, one accepted but not yet moved, and one row in ChatMsg. The first two must
// change to 2 and the others must keep their value.
TEST_F(ChatMsgUpdate, ResetTurnsOnlyLoadingUnsentMessagesIntoFailed) {
    MsgPtr loadingA = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    MsgPtr loadingB = makeTimedMsg(kOther, 0, ChatMsg::Loading);
    MsgPtr failed = makeTimedMsg(kGroup, 0, ChatMsg::Failed);
    MsgPtr accepted = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    MsgPtr sent = makeTimedMsg(kGroup, 500, ChatMsg::Success);
    store({loadingA, loadingB, failed, accepted, sent});
    // Updating the status does not move the message, so this gives a BizChatMsg row with status 1.
    // The reset has to leave such a row alone, or a message that was accepted would show as
    // failed.
    accepted->setSentStatus(ChatMsg::Success);
    ASSERT_TRUE(engine->updateChatMsgSentStatus(accepted));
    // Status 0 is forced into ChatMsg by hand. The row is expected to be 0 afterwards, which shows
    // that the reset does not reach into this table.
    ASSERT_TRUE(reader().exec(
        QStringLiteral("UPDATE ChatMsg SET sentStatus=0 WHERE localID=%1").arg(sent->localID())));

    ASSERT_TRUE(engine->resetChatMsgSentStatus());
    const struct {
        const char* table;
        MsgPtr msg;
        int status;
    } expected[] = {
        {"BizChatMsg", loadingA, 2}, {"BizChatMsg", loadingB, 2}, {"BizChatMsg", failed, 2},
        {"BizChatMsg", accepted, 1}, {"ChatMsg", sent, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << e.table << " " << e.msg->localID());
        EXPECT_EQ(column(e.table, "sentStatus", e.msg->localID()).toInt(), e.status);
    }
}

// The record passed in describes a sent message, yet the update goes to BizChatMsg. With one row
// in each table under the same local id, the test can tell which of the two was written.
TEST_F(ChatMsgUpdate, SentStatusIsWrittenToBizChatMsgWhateverTheRecordSays) {
    MsgPtr sent = makeTimedMsg(kGroup, 500, ChatMsg::Success);
    MsgPtr pending = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    store({sent, pending});
    // Both tables start numbering on their own, so the first row of each has the same local id. If
    // that stopped being so, the checks below would no longer tell the tables apart.
    ASSERT_EQ(sent->localID(), pending->localID());
    // Sets the ChatMsg row to 2, a value different from the 1 that is about to be written. Without
    // this the row would hold 1 either way and a write to the wrong table would go unnoticed.
    ASSERT_TRUE(reader().exec(
        QStringLiteral("UPDATE ChatMsg SET sentStatus=2 WHERE localID=%1").arg(sent->localID())));

    MsgPtr record = std::make_shared<ChatMsg>(*sent);  // status 1, the shared local id
    ASSERT_TRUE(engine->updateChatMsgSentStatus(record));
    EXPECT_EQ(column("BizChatMsg", "sentStatus", pending->localID()).toInt(), 1);
    EXPECT_EQ(column("ChatMsg", "sentStatus", sent->localID()).toInt(), 2) << "ChatMsg is never touched";
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 1) << "the message is not moved";
}

// Walks the normal path of a message: stored unsent, then accepted by the server, then moved. A
// second unsent message stands beside it to show that the delete is limited to one row.
TEST_F(ChatMsgUpdate, SentMessageMovesIntoChatMsgUnderItsServerID) {
    MsgPtr msg = makeTimedMsg(kGroup, 0, ChatMsg::Loading, QStringLiteral("hello"));
    store({makeTimedMsg(kGroup, 0, ChatMsg::Failed), msg});
    const quint64 pendingID = msg->localID();
    // This row takes ChatMsg local id 1, so the moved message is the second insert there and gets
    // 2.
    store({makeTimedMsg(kGroup, 700, ChatMsg::Success)});

    // The caller fills in the status and the server's id before the call. The status decides where
    // the message goes: with Success it is inserted into ChatMsg, and with Failed, as in the next
    // test, it goes back into BizChatMsg.
    msg->setSentStatus(ChatMsg::Success);
    msg->setMsgID(800);
    ASSERT_TRUE(engine->onChatMsgSentSuccess(msg));

    EXPECT_FALSE(bizChatMsg(pendingID)) << "its BizChatMsg row is gone";
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 1) << "other unsent messages stay";
    EXPECT_EQ(msg->localID(), 2u) << "the caller's record carries its new ChatMsg local id";
    MsgPtr found;
    ASSERT_TRUE(engine->queryChatMsgByMsgID(kGroup, 800, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *msg);
}

// The same call with a record that is still unsent. The old row is dropped and a new one written,
// so that the message takes its place behind whatever arrived from the server in the meantime.
TEST_F(ChatMsgUpdate, MessageStillUnsentGoesBackAsANewRowAtItsNewPosition) {
    MsgPtr msg = makeTimedMsg(kGroup, 0, ChatMsg::Loading, QStringLiteral("retry"));
    store({msg});
    const quint64 oldID = msg->localID();
    // With ChatMsg empty, the unsent message was given position 10001. After message 30000 is
    // stored, the same record is expected to come back with 30000, so the position is worked out
    // again when the row is rewritten.
    ASSERT_EQ(msg->msgID(), 10001u);
    store({makeTimedMsg(kGroup, 30000, ChatMsg::Success)});

    msg->setSentStatus(ChatMsg::Failed);
    ASSERT_TRUE(engine->onChatMsgSentSuccess(msg));
    // A larger local id shows that a new row was inserted and the old one was not updated in
    // place.
    EXPECT_GT(msg->localID(), oldID);
    EXPECT_EQ(msg->msgID(), 30000u) << "its position after the newest server message";
    EXPECT_FALSE(bizChatMsg(oldID));
    MsgPtr stored = bizChatMsg(msg->localID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *msg);
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 1);
}

// The move consists of an insert into ChatMsg and a delete from BizChatMsg. Each case lets one of
// the two fail, and the result must be the same: the message is in BizChatMsg exactly as before
// and ChatMsg is empty.
TEST_F(ChatMsgUpdate, FailedMoveLeavesTheMessageWhereItWas) {
    const struct {
        const char* name;
        const char* trigger;
        const char* warning;
    } cases[] = {
        {"insert refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON ChatMsg BEGIN SELECT RAISE(ABORT, 'insert refused'); END",
         "sql fail: insert refused"},
        {"delete refused",
         "CREATE TRIGGER refuse BEFORE DELETE ON BizChatMsg BEGIN SELECT RAISE(ABORT, 'delete refused'); END",
         "sql fail: delete refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases create a trigger with the same name, so the one from the previous round has
        // to go first or CREATE TRIGGER would fail. The message that stayed behind in that round
        // is then removed as well.
        ASSERT_TRUE(reader().exec("DROP TRIGGER IF EXISTS refuse"));
        ASSERT_TRUE(reader().exec("DELETE FROM BizChatMsg"));
        MsgPtr msg = makeTimedMsg(kGroup, 0, ChatMsg::Loading, QStringLiteral("kept"));
        store({msg});
        const ChatMsg before = *msg;
        ASSERT_TRUE(reader().exec(c.trigger));

        LogCapture log;
        // Works on a copy, so that the values set for the attempted move do not alter the original
        // record.
        MsgPtr record = std::make_shared<ChatMsg>(*msg);
        record->setSentStatus(ChatMsg::Success);
        record->setMsgID(900);
        EXPECT_FALSE(engine->onChatMsgSentSuccess(record));
        // The text given to RAISE becomes SQLite's error message, so finding it once in the log
        // proves that the move failed at the step this case meant to break.
        EXPECT_EQ(log.count(QtWarningMsg, c.warning), 1);
        EXPECT_EQ(record->localID(), before.localID()) << "the record still names the row that stayed";
        MsgPtr stored = bizChatMsg(before.localID());
        ASSERT_TRUE(stored) << "the delete was rolled back";
        EXPECT_EQ(*stored, before);
        // Matters most when the delete is refused, since an insert made in the same move must then
        // be undone too. Otherwise the message would exist in both tables.
        EXPECT_EQ(reader().rowCount("ChatMsg"), 0);
    }
}

// The failure counterpart of going back as a new row. Here the record itself is at stake: the
// engine works out a new position and local id for it, and neither may be left in the record when
// the insert fails.
TEST_F(ChatMsgUpdate, UnsentMessageThatCannotBeStoredAgainKeepsItsRowAndPosition) {
    MsgPtr msg = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    store({msg});
    const ChatMsg before = *msg;
    // Message 40000 moves the end of the conversation, so the recalculated position differs from
    // the old one. Without it a position wrongly left in the record could equal the old value and
    // pass.
    store({makeTimedMsg(kGroup, 40000, ChatMsg::Success)});
    // The trigger has to be created after the message is stored, because it refuses any insert
    // into BizChatMsg, the first one included.
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER refuse BEFORE INSERT ON BizChatMsg "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    msg->setSentStatus(ChatMsg::Failed);
    EXPECT_FALSE(engine->onChatMsgSentSuccess(msg));
    EXPECT_EQ(msg->msgID(), before.msgID()) << "the position of the row that stayed";
    EXPECT_EQ(msg->localID(), before.localID());
    MsgPtr stored = bizChatMsg(before.localID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, before);
}

// The status in the record selects the table: Success writes to ChatMsg, Failed to BizChatMsg.
// Four columns are written, and the row with the same local id in the other table must keep its
// old texts.
TEST_F(ChatMsgUpdate, TranslationExtraStatusAndContentGoToTheRecordsTable) {
    const struct {
        ChatMsg::SentStatus status;
        const char* changed;
        const char* untouched;
    } cases[] = {{ChatMsg::Success, "ChatMsg", "BizChatMsg"}, {ChatMsg::Failed, "BizChatMsg", "ChatMsg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed);
        ASSERT_TRUE(reader().exec("DELETE FROM ChatMsg"));
        ASSERT_TRUE(reader().exec("DELETE FROM BizChatMsg"));
        // SQLite keeps the last number given out by AUTOINCREMENT tables here. Clearing it along
        // with the rows lets the numbering start afresh in each round.
        ASSERT_TRUE(reader().exec("DELETE FROM sqlite_sequence"));
        MsgPtr sent = makeTimedMsg(kGroup, 500, ChatMsg::Success, QStringLiteral("old"));
        MsgPtr pending = makeTimedMsg(kGroup, 0, ChatMsg::Loading, QStringLiteral("old"));
        store({sent, pending});
        ASSERT_EQ(sent->localID(), pending->localID());

        // For the Failed case the record is a copy of a Loading message, so the status column has
        // to change from its stored value, which shows that it is among the columns written.
        auto record = std::make_shared<ChatMsg>(c.status == ChatMsg::Success ? *sent : *pending);
        record->setSentStatus(c.status);
        record->setTranslated(QStringLiteral("translated"));
        record->setExtra(QStringLiteral("new extra"));
        record->setContent(QStringLiteral("new content"));
        record->setType(KivEngine::ChatMsgType_Image);  // not one of the four columns
        ASSERT_TRUE(engine->updateChatMsgTranslatedAndExtra(record));

        const quint64 id = record->localID();
        EXPECT_EQ(column(c.changed, "translated", id).toString(), "translated");
        EXPECT_EQ(column(c.changed, "extra", id).toString(), "new extra");
        EXPECT_EQ(column(c.changed, "content", id).toString(), "new content");
        EXPECT_EQ(column(c.changed, "sentStatus", id).toInt(), static_cast<int>(c.status));
        EXPECT_EQ(column(c.changed, "type", id).toInt(), static_cast<int>(KivEngine::ChatMsgType_Text));
        EXPECT_EQ(column(c.untouched, "content", id).toString(), "old");
        EXPECT_EQ(column(c.untouched, "extra", id).toString(), "{\"x\":1}");
    }
}

// The stored text is read, one member is set in it, and the whole object is written back. Text
// that does not parse as a JSON object counts as an empty object, so the update succeeds and the
// old text is lost.
TEST_F(ChatMsgUpdate, OneMemberIsMergedIntoTheStoredJsonObject) {
    QVariantMap nested;
    nested.insert(QStringLiteral("n"), 2);
    const struct {
        const char* name;
        QVariant stored;  // invalid: NULL
        QString objName;
        QVariant value;
        // Compared as exact text, so the format counts too: compact, with keys in sorted order.
        // Adding "a" to {"b":true} therefore gives {"a":"v","b":true}, with the new member in
        // front.
        const char* result;
    } cases[] = {
        {"empty text", QString(""), "k", 1, "{\"k\":1}"},
        {"NULL", QVariant(), "k", 1, "{\"k\":1}"},
        {"not JSON", QString("abc"), "k", 1, "{\"k\":1}"},
        {"JSON array", QString("[1,2]"), "k", 1, "{\"k\":1}"},
        {"JSON number", QString("5"), "k", 1, "{\"k\":1}"},
        {"truncated object", QString("{\"a\":1"), "k", 1, "{\"k\":1}"},
        {"replaces the member only", QString("{\"a\":\"x y\",\"k\":0,\"z\":[1]}"), "k", 5,
         "{\"a\":\"x y\",\"k\":5,\"z\":[1]}"},
        {"keys in sorted order", QString("{\"b\":true}"), "a", QString("v"), "{\"a\":\"v\",\"b\":true}"},
        {"indented text becomes compact", QString("{\n    \"a\": 1\n}\n"), "c", 1.5, "{\"a\":1,\"c\":1.5}"},
        {"object value", QString("{}"), "m", nested, "{\"m\":{\"n\":2}}"},
        {"list value", QString("{}"), "l", QVariantList{1, "s"}, "{\"l\":[1,\"s\"]}"},
        {"invalid value is null", QString("{}"), "k", QVariant(), "{\"k\":null}"},
        {"text with a quote", QString("{}"), "q", QString("a\"b"), "{\"q\":\"a\\\"b\"}"},
    };
    for (const JsonTarget& target : kJsonTargets) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << target.column << ": " << c.name);
            MsgPtr msg = makeTimedMsg(kGroup, 500, ChatMsg::Success);
            store({msg});
            // An invalid QVariant stands for SQL NULL, whereas an empty string is valid and
            // becomes ''. The text is placed between single quotes without escaping, so a new case
            // must not contain a single quote.
            const QString set =
                c.stored.isValid() ? QStringLiteral("'%1'").arg(c.stored.toString()) : QStringLiteral("NULL");
            // Writes the starting text straight into the column, since the merge should meet
            // exactly the bytes of the case, including ones that are not JSON.
            ASSERT_TRUE(reader().exec(QStringLiteral("UPDATE ChatMsg SET %1=%2 WHERE localID=%3")
                                          .arg(target.column, set)
                                          .arg(msg->localID())));
            EXPECT_TRUE((engine->*target.update)(kGroup, msg->localID(), c.objName, c.value));
            EXPECT_EQ(column("ChatMsg", target.column, msg->localID()).toString(),
                      QString::fromUtf8(c.result));
        }
    }
}

// Local id 2 exists in BizChatMsg but not in ChatMsg. The merge then has no stored text, builds
// {"k":1} from an empty object, logs it and returns true although its update matches no row.
TEST_F(ChatMsgUpdate, MergeWritesItsInfoLineEvenWhenNoRowMatches) {
    MsgPtr msg = makeTimedMsg(kGroup, 500, ChatMsg::Success);
    MsgPtr pending = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    store({msg});
    store({makeTimedMsg(kGroup, 0, ChatMsg::Loading), pending});
    ASSERT_EQ(pending->localID(), 2u);
    for (const JsonTarget& target : kJsonTargets) {
        SCOPED_TRACE(target.column);
        const QString before = column("BizChatMsg", target.column, 2).toString();
        LogCapture log;
        EXPECT_TRUE((engine->*target.update)(kGroup, 2, QStringLiteral("k"), 1));
        // QDebug prints a QString in quotes and escapes the quotes within it, which is why the
        // expected JSON text carries backslashes. The value appears in the debug form of a
        // QVariant, with its type.
        const QString line = QString::fromUtf8(target.logText) +
                             QStringLiteral(
                                 " \"{\\\"k\\\":1}\"  ClusterId: 9223372036854775813  LocalId: 2  "
                                 "ObjName: \"k\"  Value: QVariant(int, 1)");
        EXPECT_EQ(log.count(QtInfoMsg, line), 1);
        for (const LogEntry& e : log.entries()) {
            if (e.message == line) {
                EXPECT_TRUE(e.file.endsWith("ChatMsgUpdate.cpp"));
            }
        }
        EXPECT_EQ(column("BizChatMsg", target.column, 2).toString(), before) << "BizChatMsg is never changed";
        // Looks through the whole table and not just one row, so a merge that landed on the wrong
        // ChatMsg message would be found as well.
        EXPECT_EQ(
            reader()
                .scalar(
                    QStringLiteral("SELECT COUNT(*) FROM ChatMsg WHERE %1 LIKE '%\"k\"%'").arg(target.column))
                .toInt(),
            0);
    }
}

// A read of the current text that fails (here a disk error on the first read of the thread that
// updates) fails the update: the stored text keeps every member, and nothing is written.
TEST_F(ChatMsgUpdate, MergeWhoseReadFailsWritesNothing) {
    // Every connection from here on goes through the fault VFS; only the armed thread's reads fail.
    stopEngine();
    // The engine is stopped around the installation so that its connections are opened anew and
    // pass through the fault VFS. A connection opened earlier would keep using the one it started
    // with.
    FaultVfs::install();
    startEngine();
    const QString stored = QStringLiteral("{\"a\":\"keep\",\"b\":[1,2]}");
    for (const JsonTarget& target : kJsonTargets) {
        SCOPED_TRACE(target.column);
        MsgPtr msg = makeTimedMsg(kGroup, 600, ChatMsg::Success);
        msg->setExtra(stored);
        msg->setContent(stored);
        store({msg});
        bool result = true;
        // Starts at -1, a value the check below rejects, so the test cannot pass if the thread
        // never reaches the line that sets it.
        int armedAfter = -1;
        const QString objName = QStringLiteral("k");
        const QVariant value(1);
        const quint64 localID = msg->localID();
        const bool extra = target.update == &KivEngine::DataBaseEngine::updateChatMsgExtra;
        LogCapture log;
        // A thread of its own, so that its connection has read none of the message's pages yet.
        std::thread updater([&] {
            quint64 snap = 0;
            // Opening a connection reads from the disk too. It is done before the fault is armed,
            // otherwise the opening would use up the failure and the merge would run undisturbed.
            EXPECT_TRUE(engine->querySnapTime(snap));  // opens the thread's connection
            FaultVfs::failNextReads(1);
            result = extra ? engine->updateChatMsgExtra(kGroup, localID, objName, value)
                           : engine->updateChatMsgContent(kGroup, localID, objName, value);
            // Zero means the armed failure was used up during the update. Were it still 1, the
            // update would have been served without a disk read and the test would have proved
            // nothing.
            armedAfter = FaultVfs::readsStillArmed();
            FaultVfs::failNextReads(0);
        });
        updater.join();
        EXPECT_EQ(armedAfter, 0) << "the update read the disk";
        EXPECT_FALSE(result);
        EXPECT_EQ(column("ChatMsg", target.column, msg->localID()).toString().toStdString(),
                  stored.toStdString());
        EXPECT_EQ(log.count(QtInfoMsg, QString::fromUtf8(target.logText)), 0);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: ")), 1) << "the failed read";
        ASSERT_TRUE(reader().exec(QStringLiteral("DELETE FROM ChatMsg")));
    }
    // The order mirrors the installation: connections are closed before the VFS they use is
    // removed. The engine is then started again, so the fixture ends with a running engine as it
    // began.
    stopEngine();
    FaultVfs::uninstall();
    startEngine();
}

// A batch holding two good records, one refused by a trigger and one null pointer. The call
// returns false, yet the good ones are stored, including the one after the failures, so an error
// neither stops the batch nor rolls it back.
TEST_F(ChatMsgUpdate, ContentBatchWritesEachTextIntoItsTable) {
    EXPECT_TRUE(engine->updateChatMsgContent(std::vector<MsgPtr>{}));
    MsgPtr sent = makeTimedMsg(kGroup, 500, ChatMsg::Success);
    MsgPtr refused = makeTimedMsg(kGroup, 501, ChatMsg::Success);
    MsgPtr pending = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    store({sent, refused, pending});
    ASSERT_TRUE(
        reader().exec("CREATE TRIGGER refuse BEFORE UPDATE ON ChatMsg WHEN NEW.content='bad' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // The space after the colon is deliberate. A merge would rewrite the text in compact form, so
    // its survival shows that this overload stores the content as given.
    sent->setContent(QStringLiteral("{\"whole\": \"text\"}"));
    refused->setContent(QStringLiteral("bad"));
    pending->setContent(QStringLiteral("pending text"));

    LogCapture log;
    EXPECT_FALSE(engine->updateChatMsgContent({sent, refused, MsgPtr(), pending}));
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: refused"), 1);
    EXPECT_EQ(log.count(QtWarningMsg, "empty message pointer"), 1);
    EXPECT_EQ(column("ChatMsg", "content", sent->localID()).toString(), "{\"whole\": \"text\"}")
        << "written whole, not merged";
    EXPECT_EQ(column("ChatMsg", "content", refused->localID()).toString(), "text");
    EXPECT_EQ(column("BizChatMsg", "content", pending->localID()).toString(), "pending text");
}

// Undo, hide and restore are run one after another on the same row, and one expected record is
// carried along. Columns that a step must not write are set to odd values in its record, so a
// write too many shows up.
TEST_F(ChatMsgUpdate, UndoHideAndRestoreWriteOnlyTheirColumns) {
    MsgPtr msg = makeTimedMsg(kGroup, 500, ChatMsg::Success, QStringLiteral("said"));
    MsgPtr pending = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    store({msg, pending});
    ASSERT_EQ(msg->localID(), pending->localID());
    const ChatMsg original = *msg;

    auto undo = std::make_shared<ChatMsg>(original);
    undo->setType(KivEngine::ChatMsgType_Undo);
    undo->setIsUndone(true);
    undo->setTime(2000);
    // Undo writes the type, the undone flag and the time. The content in the record differs from
    // the stored text but is not expected in the row.
    undo->setContent(QStringLiteral("not written"));
    ASSERT_TRUE(engine->undoChatMsg(undo));
    ChatMsg expected = original;
    expected.setType(KivEngine::ChatMsgType_Undo);
    expected.setIsUndone(true);
    expected.setTime(2000);
    EXPECT_EQ(*chatMsg(msg->localID()), expected);

    auto hide = std::make_shared<ChatMsg>(original);
    hide->setType(KivEngine::ChatMsgType_Hide);
    hide->setExtra(QStringLiteral("{\"hidden\":1}"));
    // Hiding writes the type and the extra text. The time 3000 is not taken over: the row keeps
    // 2000 from the undo, and it stays marked as undone although this record was copied from the
    // original.
    hide->setTime(3000);
    ASSERT_TRUE(engine->shieldingChatMsg(hide));
    const ChatMsg hidden = *chatMsg(msg->localID());
    expected.setType(KivEngine::ChatMsgType_Hide);
    expected.setExtra(QStringLiteral("{\"hidden\":1}"));
    EXPECT_EQ(hidden, expected);

    ASSERT_TRUE(engine->recoverChatMsg(std::make_shared<ChatMsg>(original)));
    expected.setType(original.type());
    expected.setExtra(original.extra());
    EXPECT_EQ(*chatMsg(msg->localID()), expected);
    // Restoring takes type and extra from the record it is given, just as hiding does. Passing the
    // hide record therefore produces the hidden row again.
    ASSERT_TRUE(engine->recoverChatMsg(hide));
    EXPECT_EQ(*chatMsg(msg->localID()), hidden) << "hiding and restoring with one record give one row";

    EXPECT_EQ(*bizChatMsg(pending->localID()), *pending) << "BizChatMsg is never changed";
}

TEST_F(ChatMsgUpdate, EmptyRecordPointersAreRefused) {
    LogCapture log;
    MsgPtr none;
    EXPECT_FALSE(engine->updateChatMsgSentStatus(none));
    EXPECT_FALSE(engine->onChatMsgSentSuccess(none));
    EXPECT_FALSE(engine->updateChatMsgTranslatedAndExtra(none));
    EXPECT_FALSE(engine->undoChatMsg(none));
    EXPECT_FALSE(engine->shieldingChatMsg(none));
    EXPECT_FALSE(engine->recoverChatMsg(none));
    // One warning for each of the six calls, so a null record is both refused and logged whichever
    // method receives it.
    EXPECT_EQ(log.count(QtWarningMsg, "empty message pointer"), 6);
}

TEST_F(ChatMsgUpdate, FailingStatementsAreLoggedAndReported) {
    MsgPtr msg = makeTimedMsg(kGroup, 500, ChatMsg::Success);
    MsgPtr pending = makeTimedMsg(kGroup, 0, ChatMsg::Loading);
    store({msg, pending});
    ASSERT_TRUE(reader().exec("DROP TABLE ChatMsg"));
    ASSERT_TRUE(reader().exec("DROP TABLE BizChatMsg"));
    LogCapture log;
    EXPECT_FALSE(engine->resetChatMsgSentStatus());
    EXPECT_FALSE(engine->updateChatMsgSentStatus(pending));
    EXPECT_FALSE(engine->onChatMsgSentSuccess(pending));
    EXPECT_FALSE(engine->updateChatMsgTranslatedAndExtra(msg));
    EXPECT_FALSE(engine->updateChatMsgTranslatedAndExtra(pending));
    EXPECT_FALSE(engine->updateChatMsgContent({msg, pending}));
    EXPECT_FALSE(engine->undoChatMsg(msg));
    EXPECT_FALSE(engine->shieldingChatMsg(msg));
    EXPECT_FALSE(engine->recoverChatMsg(msg));
    // Five calls reach BizChatMsg: the reset, the status update, the move, the translation update
    // of pending, and pending's part of the batch. Five reach ChatMsg: the translation update of
    // msg, its part of the batch, undo, hide and restore. A call that logged twice would break the
    // count.
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: BizChatMsg"), 5);
    EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: ChatMsg"), 5);

    for (const JsonTarget& target : kJsonTargets) {
        SCOPED_TRACE(target.column);
        log.clear();
        EXPECT_FALSE((engine->*target.update)(kGroup, msg->localID(), QStringLiteral("k"), 1));
        EXPECT_EQ(log.count(QtWarningMsg, "sql fail: no such table: ChatMsg"), 1)
            << "the read; a merge whose read failed writes nothing";
        EXPECT_EQ(log.count(QtInfoMsg, QString::fromUtf8(target.logText)), 0) << "nothing was merged";
    }
}

// Two threads merging different members into one message: every member must survive, which needs
// the read and the write of each merge under one hold of the engine lock.
using ChatMsgUpdateConcurrency = ChatMsgUpdate;

// Both threads change the same column of the same row. If one could read between the other's read
// and write, it would write back a text without the other's newest member, and that member would
// be lost.
TEST_F(ChatMsgUpdateConcurrency, ConcurrentMergesKeepEveryMember) {
    constexpr int kRounds = 60;
    for (const JsonTarget& target : kJsonTargets) {
        SCOPED_TRACE(target.column);
        MsgPtr msg = makeTimedMsg(kGroup, 500, ChatMsg::Success);
        store({msg});
        const quint64 id = msg->localID();
        // Holds both threads until the two have arrived, so their loops overlap and the first does
        // not finish before the second has started.
        StartGate gate(2);
        std::atomic<int> failures{0};
        auto merge = [&](const char* prefix) {
            gate.arriveAndWait();
            for (int i = 0; i < kRounds; ++i) {
                const QString name = QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i);
                if (!(engine->*target.update)(kGroup, id, name, i)) failures.fetch_add(1);
            }
        };
        std::thread a(merge, "a");
        std::thread b(merge, "b");
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);

        const QString stored = column("ChatMsg", target.column, id).toString();
        const QJsonObject object = QJsonDocument::fromJson(stored.toUtf8()).object();
        // The threads add a0 to a59 and b0 to b59, 120 members. Extra already had "x", which makes
        // 121; content held "text", which is not JSON and is dropped, leaving 120.
        EXPECT_EQ(object.size(),
                  2 * kRounds + (QLatin1String(target.column) == QLatin1String("extra") ? 1 : 0));
        for (int i = 0; i < kRounds; ++i) {
            for (const char* prefix : {"a", "b"}) {
                const QString name = QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i);
                // The fallback of -1 keeps a missing member apart from a stored 0, which is the
                // correct value for a0 and b0.
                EXPECT_EQ(object.value(name).toInt(-1), i) << name.toStdString();
            }
        }
    }
}

// A reader on its own connection must find every message in exactly one of the two tables while
// messages move from BizChatMsg to ChatMsg: the delete and the insert commit together.
TEST_F(ChatMsgUpdateConcurrency, MovedMessageIsNeverMissingFromBothTables) {
    constexpr int kMessages = 40;
    std::vector<MsgPtr> msgs;
    for (int i = 0; i < kMessages; ++i) msgs.push_back(makeTimedMsg(kGroup, 0, ChatMsg::Loading));
    store(msgs);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrongCounts{0};
    StartGate gate(2);
    std::thread watcher([&] {
        const StoreReader store = reader();
        store.scalar("SELECT COUNT(*) FROM ChatMsg");  // derives the key before the moves start
        gate.arriveAndWait();
        while (!done.load()) {
            // Both counts are taken in a single statement and so see the same state of the
            // database. With two statements, a move committed in between could make a message
            // count twice or not at all.
            const QVariant total =
                store.scalar("SELECT (SELECT COUNT(*) FROM BizChatMsg) + (SELECT COUNT(*) FROM ChatMsg)");
            if (!total.isValid()) continue;  // the writer held a lock the read had to wait for
            reads.fetch_add(1);
            if (total.toInt() != kMessages) wrongCounts.fetch_add(1);
        }
    });
    gate.arriveAndWait();
    // The result is collected and checked after the join. An ASSERT inside the loop would leave
    // the test while the watcher is still running, and destroying a std::thread that was not
    // joined ends the program.
    bool allMoved = true;
    for (int i = 0; i < kMessages; ++i) {
        msgs[i]->setSentStatus(ChatMsg::Success);
        msgs[i]->setMsgID(20000 + i);
        if (!engine->onChatMsgSentSuccess(msgs[i])) allMoved = false;
    }
    // Must come before the join, since the watcher loops until it sees this flag.
    done.store(true);
    watcher.join();

    EXPECT_TRUE(allMoved);
    // Without at least one successful read, zero wrong counts would say nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrongCounts.load(), 0);
    EXPECT_EQ(reader().rowCount("ChatMsg"), kMessages);
    EXPECT_EQ(reader().rowCount("BizChatMsg"), 0);
}
