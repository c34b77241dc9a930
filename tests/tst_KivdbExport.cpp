// kivdb export and salvage, run as processes: every row as JSON Lines with its type kept, reading
// around damaged pages, duplicates resolved as the engine would, and a clean interruption.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <limits>

#include "EngineFixture.h"
#include "KivdbFixture.h"
#include "PageLog.h"

namespace {

using namespace KivdbSuite;

using KivdbExport = KivdbTest;
using KivdbDamage = KivdbTest;
using KivdbInterrupt = KivdbTest;

// Exports a store of known size and compares the file with the database from several sides: lines
// per table against each table's row count, then all lines against the command's own report and
// the totalRows of stats. The last comparison matters because perTable holds only tables that gave
// at least one line. A table left out of the export whole would pass the loop and show up only in
// that total.
TEST_F(KivdbExport, HundredThousandMessagesGiveOneLinePerRow) {
    const ToolRun made =
        tool({"generate", "--conversations", "40", "--messages", "100000", "--pending", "50"});
    ASSERT_EQ(made.code, 0) << made.all().toStdString();
    const QString out = dataDir() + "/export.jsonl";
    const ToolRun run = tool({"export", "--out", out});
    ASSERT_EQ(run.code, 0) << run.all().toStdString();

    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QHash<QString, int> perTable;
    int lines = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        ++lines;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        // Text that is not valid JSON parses to a null document, whose object() is empty, so this
        // check also stops on a broken or blank line.
        ASSERT_TRUE(o.contains("table") && o["row"].isObject()) << line.toStdString();
        ++perTable[o["table"].toString()];
    }
    const StoreReader store = reader();
    int rows = 0;
    for (const QString& table : perTable.keys()) {
        EXPECT_EQ(perTable[table], store.rowCount(table)) << table.toStdString();
        rows += store.rowCount(table);
    }
    // Pending messages come on top of --messages: the store holds 100000 rows in ChatMsg and 50
    // more in BizChatMsg, not 100000 in both together.
    EXPECT_EQ(perTable["ChatMsg"], 100000);
    EXPECT_EQ(perTable["BizChatMsg"], 50);
    EXPECT_EQ(lines, rows);
    // The 15 is written out and not taken from perTable, because tables without rows give no line
    // and so have no key there.
    EXPECT_TRUE(run.out.contains(QStringLiteral("exported %1 rows of %2 tables").arg(lines).arg(15)))
        << "the report counts what was written: " << run.out.toStdString();
    EXPECT_EQ(lines, parsed(tool({"stats", "--json"}).out).object()["totalRows"].toInt());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also carries: a regular file's 0100600
    // becomes 0600. Any bit for group or others makes the comparison fail.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the clear-text export is readable by its owner only";
}

TEST_F(KivdbExport, ValuesKeepTheirTypes) {
    generate();
    // The row holds values that a careless conversion would change. The integer is the largest of
    // 64 bits, far beyond the 2^53 up to which a double is exact, and the blob starts with a zero
    // byte, where a C string would end.
    ASSERT_TRUE(reader().exec(
        "INSERT INTO UnknownMsg VALUES(NULL, 9223372036854775807, 1, 5, 1, 0, 0, 3, x'00ff10')"));
    const ToolRun run = tool({"export"});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const QStringList lines = run.out.split('\n');
    // Returns the first line of a table by its prefix, so it relies on "table" being the first
    // key, written without spaces. The closing quote in the pattern keeps a name from matching a
    // longer one that begins alike. With no such line the result is an empty string, and the
    // checks below fail on it.
    auto firstOf = [&](const char* table) {
        for (const QString& line : lines)
            if (line.startsWith(QStringLiteral("{\"table\":\"%1\"").arg(QLatin1String(table)))) return line;
        return QString();
    };
    const QString line = firstOf("UnknownMsg");
    // The digits are looked for in the raw text. A parser that holds numbers as doubles would
    // round the value to 9223372036854775808 and hide whether the export was exact.
    EXPECT_TRUE(line.contains(QStringLiteral("\"msgID\":9223372036854775807")))
        << "64-bit integers stay exact";
    // The three bytes 00 ff 10 make exactly four base64 characters, AP8Q, so no padding follows.
    EXPECT_TRUE(line.contains(QStringLiteral("\"msgData\":{\"base64\":\"AP8Q\"}"))) << line.toStdString();
    const QString message = firstOf("ChatMsg");
    EXPECT_TRUE(message.contains(QStringLiteral("\"pushContent\":null"))) << "NULL stays null";
}

// --- Reading around damaged pages ------------------------------------------------------------

// The pages a statement reads beyond the schema, in a fresh connection (an empty page cache).
QList<qint64> pagesReadBy(const QString& path, const QString& sql, int& pageSize) {
    // pageSize comes back through the reference; the damage test passes it on to damagePages
    // together with the page numbers.
    return PageLog::pagesReadBy(path, kPassphrase, sql, pageSize);
}

// One page, ten pages of the message table, and the root page of its unique index: export and
// salvage keep every row outside the reported unreadable ranges, exactly as stored, and report
// the rest; the salvaged store is sound; the damaged one is never modified.
TEST_F(KivdbDamage, ExportAndSalvageKeepEveryRowOutsideTheDamage) {
    generate();
    int pageSize = 0;
    // NOT INDEXED keeps SQLite from using an index of ChatMsg, so the pages listed are those of
    // the table's own tree.
    const QList<qint64> tablePages = pagesReadBy(storePath(), "SELECT * FROM ChatMsg NOT INDEXED", pageSize);
    // The cases below go up to leaves[39]. At least 41 pages here, less the root, leave the 40
    // entries that this index needs.
    ASSERT_GT(tablePages.size(), 40);
    const StoreReader original = reader();
    const qint64 rootOfTable =
        original.scalar("SELECT rootpage FROM sqlite_master WHERE name='ChatMsg'").toLongLong();
    const qint64 rootOfIndex =
        original.scalar("SELECT rootpage FROM sqlite_master WHERE name='svrid_index'").toLongLong();
    const int messages = original.rowCount("ChatMsg");
    // Ids without gaps are what make losses countable: an unreadable range of local ids 11 to 15
    // stands for exactly five lost rows only if each of those ids had a row.
    ASSERT_EQ(original.scalar("SELECT max(localID) FROM ChatMsg").toInt(), messages) << "dense local ids";
    QList<qint64> leaves = tablePages;
    // The root stays whole since each lookup in the table starts there; without it no row could be
    // reached through the tree.
    leaves.removeAll(rootOfTable);
    // Every message as stored, to compare what comes back.
    QHash<qint64, QString> stored;
    {
        KivSQLite::KivSqlQuery q(original.connection());
        ASSERT_TRUE(q.exec("SELECT localID, msgID, content, extra FROM ChatMsg"));
        // exec already stands on the first row, so each row is read before getNextRow moves on.
        for (bool row = q.hasRow(); row; row = q.getNextRow())
            stored[q.value(0).toLongLong()] =
                q.value(1).toString() + "|" + q.value(2).toString() + "|" + q.value(3).toString();
    }
    // rowsLost decides what each command must answer. Damage in the table costs rows, while a
    // damaged index costs none, since the rows can still be read from the table. The ten pages are
    // picked four entries apart, so that readable pages lie between them.
    struct {
        const char* name;
        QList<qint64> pages;
        bool rowsLost;
    } const cases[] = {
        {"one page of ChatMsg", {leaves[leaves.size() / 2]}, true},
        {"ten pages of ChatMsg",
         {leaves[3], leaves[7], leaves[11], leaves[15], leaves[19], leaves[23], leaves[27], leaves[31],
          leaves[35], leaves[39]},
         true},
        {"root page of svrid_index", {rootOfIndex}, false},
    };
    const QString fileName = QFileInfo(storePath()).fileName();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        // The commands find a store through --data-dir and --uid, so the copy needs the same
        // history folder and file name as the store it comes from.
        ASSERT_TRUE(QDir().mkpath(work.path() + "/damaged/history"));
        const QString damaged = work.path() + "/damaged/history/" + fileName;
        ASSERT_TRUE(QFile::copy(storePath(), damaged));
        PageLog::damagePages(damaged, c.pages, pageSize, 42);
        // Taken after the damage and before the first command, so the comparison further down
        // covers stats, check, export and salvage together.
        const QMap<QString, QString> before = folderState(work.path() + "/damaged/history");
        const QStringList at{"--data-dir", work.path() + "/damaged", "--uid", kUid};

        const ToolRun stats = kivdb(at + QStringList{"stats"});
        EXPECT_EQ(stats.code, c.rowsLost ? 1 : 0) << stats.all().toStdString();
        if (c.rowsLost) {
            EXPECT_TRUE(stats.err.contains("cannot read table ChatMsg")) << stats.err.toStdString();
        }
        const ToolRun check = kivdb(at + QStringList{"check"});
        // check judges the store and not only its rows, so it returns 1 for the damaged index too,
        // where stats, export and salvage return 0.
        EXPECT_EQ(check.code, 1);
        EXPECT_TRUE(check.out.contains("NOT sound")) << check.out.toStdString();
        EXPECT_TRUE(check.out.contains(c.rowsLost ? "tables that cannot be read whole: ChatMsg"
                                                  : "damaged indexes: svrid_index"))
            << check.out.toStdString();

        const QString exportFile = work.path() + "/export.jsonl";
        const ToolRun exported = kivdb(at + QStringList{"--json", "export", "--out", exportFile});
        EXPECT_EQ(exported.code, c.rowsLost ? 1 : 0) << exported.all().toStdString();
        const QJsonObject exportReport = parsed(exported.out).object();
        // The new store goes beside the damaged folder and not into it; otherwise the folder
        // comparison below would see a change.
        const ToolRun salvaged = kivdb(at + QStringList{"--json", "salvage", "--out", work.path() + "/new"});
        EXPECT_EQ(salvaged.code, c.rowsLost ? 1 : 0) << salvaged.all().toStdString();
        const QJsonObject report = parsed(salvaged.out).object();
        EXPECT_EQ(folderState(work.path() + "/damaged/history"), before) << "the damaged store is only read";

        // Both objects stay empty if a report has no entry for ChatMsg. The counts then read as 0,
        // and the sum with the number of messages fails.
        QJsonObject chatExport, chatSalvage;
        for (const QJsonValue t : exportReport["tables"].toArray())
            if (t.toObject()["table"] == "ChatMsg") chatExport = t.toObject();
        for (const QJsonValue t : report["tables"].toArray())
            if (t.toObject()["table"] == "ChatMsg") chatSalvage = t.toObject();
        const int read = chatSalvage["rowsRead"].toInt();
        const int lost = chatSalvage["rowsLost"].toInt();
        EXPECT_EQ(chatExport["rowsWritten"].toInt(), read) << "export and salvage read around damage alike";
        // With 3000 messages, 2985 rows read must come with 15 reported lost, and the limit below
        // allows at most 299 lost.
        EXPECT_EQ(read + lost, messages) << "every local id is either read or counted lost";
        EXPECT_EQ(lost > 0, c.rowsLost);
        EXPECT_LT(lost, messages / 10) << "only what the damaged pages reach is lost";
        // first and last both belong to the range, as the comparison with >= and <= below takes
        // them.
        QList<QPair<qint64, qint64>> ranges;
        for (const QJsonValue r : chatSalvage["unreadable"].toArray())
            ranges << qMakePair(static_cast<qint64>(r.toObject()["first"].toDouble()),
                                static_cast<qint64>(r.toObject()["last"].toDouble()));

        const QStringList newAt{"--data-dir", work.path() + "/new", "--uid", kUid};
        const ToolRun newCheck = kivdb(newAt + QStringList{"check"});
        EXPECT_EQ(newCheck.code, 0) << newCheck.all().toStdString();
        const StoreReader result(work.path() + "/new/history/" + fileName, kPassphrase);
        KivSQLite::KivSqlQuery q(result.connection());
        ASSERT_TRUE(q.exec("SELECT localID, msgID, content, extra FROM ChatMsg"));
        QSet<qint64> present;
        for (bool row = q.hasRow(); row; row = q.getNextRow()) {
            present << q.value(0).toLongLong();
            // A local id that was never in the store gives an empty string from value(), which
            // cannot equal the joined text with its two bars. Rows made up by the salvage are
            // therefore caught as well as changed ones.
            EXPECT_EQ(stored.value(q.value(0).toLongLong()),
                      q.value(1).toString() + "|" + q.value(2).toString() + "|" + q.value(3).toString());
        }
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const bool inRange = std::any_of(
                ranges.begin(), ranges.end(),
                [&](const QPair<qint64, qint64>& r) { return it.key() >= r.first && it.key() <= r.second; });
            // The two flags must differ, which checks both directions at once. With a range of 5
            // to 9, row 7 must be absent and row 10 present; a row missing outside the ranges, or
            // present inside one, fails.
            EXPECT_NE(present.contains(it.key()), inRange) << "local id " << it.key();
        }
        EXPECT_EQ(result.rowCount("BizChatMsg"), original.rowCount("BizChatMsg"));
        EXPECT_EQ(result.rowCount("Session"), original.rowCount("Session"));
        // SQLite keeps the highest id given out to an AUTOINCREMENT table in sqlite_sequence. If
        // the last rows are among the lost ones, the highest id in the new table is too low to
        // continue from, so this value has to come over separately.
        EXPECT_GE(result.scalar("SELECT seq FROM sqlite_sequence WHERE name='ChatMsg'").toInt(), messages)
            << "local ids of lost rows are never given out again";
    }
}

// A unique index lost with its page let two rows of one position in; the new store's index is
// whole again and keeps the later row, as the engine's INSERT OR REPLACE would.
TEST_F(KivdbDamage, SalvageResolvesDuplicatesAsTheEngineWould) {
    generate();
    {
        // The inner block closes this connection before the store is opened again and salvaged.
        // The index must go first, because it would refuse the second row. The INSERT leaves out
        // localID, so the copy gets an id of its own and counts as the later row.
        StoreReader store = reader();
        ASSERT_TRUE(store.exec("DROP INDEX svrid_index"));
        ASSERT_TRUE(store.exec(
            "INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, content, sentStatus) "
            "SELECT msgID, clusterID, clusterType, type, 'the later copy', sentStatus FROM ChatMsg "
            "WHERE localID=10"));
    }
    const StoreReader before = reader();
    // Counted with the duplicate already in, so the salvaged table must have one row less.
    const int rows = before.rowCount("ChatMsg");
    const QString passphraseFile = dataDir() + "/new-passphrase";
    QFile f(passphraseFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The line break ends the line in the file and is not part of the passphrase: the new store
    // opens below without it.
    f.write("another-passphrase\n");
    f.close();
    const ToolRun run =
        tool({"salvage", "--out", dataDir() + "/new", "--new-passphrase-file", passphraseFile});
    EXPECT_EQ(run.code, 0) << run.all().toStdString();
    // The row dropped as a duplicate does not count as a loss, neither in the text nor in the exit
    // code.
    EXPECT_TRUE(run.out.contains("nothing was lost")) << run.out.toStdString();
    const QString made = dataDir() + "/new/history/CH" + kUid + "S_3.0.db";
    // count(*) gives a value even for an empty table, so an invalid result means that the store
    // could not be read with the old passphrase.
    EXPECT_FALSE(StoreReader(made, kPassphrase).scalar("SELECT count(*) FROM ChatMsg").isValid())
        << "the new store has the new passphrase";
    const StoreReader result(made, "another-passphrase");
    EXPECT_EQ(result.rowCount("ChatMsg"), rows - 1);
    const QString msgId = before.scalar("SELECT msgID FROM ChatMsg WHERE localID=10").toString();
    // Looks the row up by its position. Had the earlier row been kept, the inner query would find
    // no cluster, the comparison with NULL would match nothing, and the content would come back
    // empty.
    EXPECT_EQ(result
                  .scalar("SELECT content FROM ChatMsg WHERE msgID=" + msgId +
                          " AND clusterID=(SELECT clusterID "
                          "FROM ChatMsg WHERE content='the later copy')")
                  .toString(),
              "the later copy");
    EXPECT_EQ(kivdb({"--data-dir", dataDir() + "/new", "--uid", kUid, "check"}, "another-passphrase").code,
              0);
    const ToolRun again =
        tool({"salvage", "--out", dataDir() + "/new", "--new-passphrase-file", passphraseFile});
    EXPECT_EQ(again.code, 73) << "an existing store is never replaced, with the code of a target that exists";
    EXPECT_TRUE(again.err.contains("exists already"));
}

// Each command is interrupted as soon as its unfinished output shows up in the target folder. The
// store is large so that the command is still working at that moment; one that had already
// finished would not return 130, the usual code for an end by SIGINT (128 + 2).
TEST_F(KivdbInterrupt, ExportAndSalvageLeaveNothingUnderTheFinalName) {
    const ToolRun made = tool({"generate", "--conversations", "20", "--messages", "100000"});
    ASSERT_EQ(made.code, 0) << made.all().toStdString();
    // Hidden entries count too, so that a working file whose name starts with a dot cannot be
    // overlooked. The entries "." and ".." are left out, as no folder would be empty with them.
    auto entries = [](const QString& dir) {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    QTemporaryDir exportDir;
    const QString out = exportDir.path() + "/store.jsonl";
    // The folder is new and empty, so its first entry can only come from the export.
    const ToolRun exported = interrupted({"--data-dir", dataDir(), "--uid", kUid, "export", "--out", out},
                                         [&] { return !entries(exportDir.path()).isEmpty(); });
    EXPECT_EQ(exported.code, 130) << exported.all().toStdString();
    EXPECT_TRUE(entries(exportDir.path()).isEmpty()) << entries(exportDir.path()).join(' ').toStdString();

    QTemporaryDir salvageDir;
    const ToolRun salvaged =
        interrupted({"--data-dir", dataDir(), "--uid", kUid, "salvage", "--out", salvageDir.path()}, [&] {
            return entries(salvageDir.path()).size() == 2;  // history/ and the working folder
        });
    EXPECT_EQ(salvaged.code, 130) << salvaged.all().toStdString();
    // The working folder must be gone, while history may stay as long as it is empty.
    EXPECT_EQ(entries(salvageDir.path()), QStringList{"history"});
    EXPECT_TRUE(entries(salvageDir.path() + "/history").isEmpty());
}

}  // namespace
