// kivdb check, run as a process, on sound, locked, damaged and altered stores.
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

using KivdbCheck = KivdbTest;

// One row of the table: alter works on a fresh copy of the store, then the check runs on that copy
// with passphrase and must end with exitCode.
struct CheckCase {
    const char* name;
    std::function<void(const QString& path)> alter;
    QString passphrase;
    int exitCode;
    QString named;  // a text the output must hold
};

TEST_F(KivdbCheck, SoundLockedDamagedAndAlteredStores) {
    generate();
    const QString wrong = QStringLiteral("not-the-kivdb-test-passphrase");
    // Turns one SQL statement into an alter step. A failed ASSERT inside such a lambda leaves only
    // the lambda: the failure is recorded, but the loop still goes on to run kivdb on that copy.
    auto sql = [](const char* statement) {
        return
            [statement](const QString& path) { ASSERT_TRUE(StoreReader(path, kPassphrase).exec(statement)); };
    };
    const CheckCase cases[] = {
        {"sound", [](const QString&) {}, kPassphrase, 0, "sound"},
        {"wrong passphrase", [](const QString&) {}, wrong, 2, "wrong passphrase"},
        {"page overwritten in the middle",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             // The divisions run left to right, so half the size is rounded down to a multiple of
             // 1024 before 100 is added. A file of 300000 bytes gives 150000, then 146 * 1024 =
             // 149504, then 149604; the 64 bytes written end well inside the same 1024-byte block.
             ASSERT_TRUE(file.seek(file.size() / 2 / 1024 * 1024 + 100));
             file.write(QByteArray(64, 'x'));
         },
         kPassphrase, 1, "integrity"},
        {"not a store",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(QByteArray(8192, 'k'));
         },
         kPassphrase, 2, "cannot open"},
        {"missing file", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }, kPassphrase, 2,
         "no store"},
        {"index dropped", sql("DROP INDEX svrid_index"), kPassphrase, 1, "index svrid_index is missing"},
        {"column added", sql("ALTER TABLE Session ADD COLUMN color TEXT"), kPassphrase, 1,
         "table Session: column color is not one the engine creates"},
        {"table version behind", sql("UPDATE TableVersion SET Version=0 WHERE ID=4"), kPassphrase, 1,
         "TableVersion: id 4 is UserInfo version 0"},
    };
    const QString original = storePath();
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir copyDir;
        // kivdb is given only a data directory and a uid, so the copy has to keep the history
        // folder and the original file name to be found.
        ASSERT_TRUE(QDir().mkpath(copyDir.path() + "/history"));
        const QString copy = copyDir.path() + "/history/" + QFileInfo(original).fileName();
        ASSERT_TRUE(QFile::copy(original, copy));
        c.alter(copy);
        const ToolRun run = kivdb({"--data-dir", copyDir.path(), "--uid", kUid, "check"}, c.passphrase);
        EXPECT_EQ(run.code, c.exitCode) << run.all().toStdString();
        EXPECT_TRUE(run.all().contains(c.named)) << run.all().toStdString();
        EXPECT_FALSE(run.all().contains(kPassphrase) || run.all().contains(wrong))
            << "the passphrase is never shown";
        // Status 1 means the store was opened and findings were reported on standard output; the
        // cases with status 2 got no such report.
        if (c.exitCode == 1) {
            EXPECT_TRUE(run.out.contains(QStringLiteral("problem")));
        }
    }
    // Every alteration went to a copy, so the generated store itself must still be sound.
    const QJsonObject sound = parsed(tool({"check", "--json"}).out).object();
    EXPECT_TRUE(sound["sound"].toBool());
    EXPECT_TRUE(sound["problems"].toArray().isEmpty());
}

}  // namespace
