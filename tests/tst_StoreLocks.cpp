// How the engine and kivdb tell that another process has a store file open: from the kernel's lock
// table (/proc/locks), never by opening the file. A table that cannot be read counts as "in use"
// (every caller is about to remove, replace or rewrite the file), and a lock on the file's inode
// counts on another device too when the table names no lock of the file's own device for it
// (btrfs subvolumes and overlays give stat() a device the table does not show).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "connection/StoreFiles.h"
#include "gtest/gtest.h"

namespace {

struct LockTableCase {
    const char* name;
    bool tableExists;
    // Lines of the table; %D is the file's device ("fe:00"), %O another device, %I its inode,
    // %P another process, %S this one.
    std::vector<std::string> lines;
    qint64 start, length;
    bool anotherProcess;  // locked by another process
    bool anyProcess;      // locked by any process
};

class LockTable : public ::testing::TestWithParam<LockTableCase> {};

std::string filled(std::string line, const struct stat& info) {
    char device[32], other[32];
    std::snprintf(device, sizeof device, "%02x:%02x", major(info.st_dev), minor(info.st_dev));
    std::snprintf(other, sizeof other, "%02x:%02x", major(info.st_dev) + 1, minor(info.st_dev) + 7);
    const std::pair<const char*, std::string> fields[] = {
        {"%D", device},
        {"%O", other},
        {"%I", std::to_string(static_cast<unsigned long long>(info.st_ino))},
        {"%P", std::to_string(static_cast<long>(::getpid()) + 1)},
        {"%S", std::to_string(static_cast<long>(::getpid()))}};
    for (const auto& field : fields)
        for (size_t at = line.find(field.first); at != std::string::npos; at = line.find(field.first))
            line.replace(at, 2, field.second);
    return line;
}

TEST_P(LockTable, TellsWhetherTheFileIsInUse) {
    const LockTableCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store.db"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    const QString table = dir.filePath(QStringLiteral("locks"));
    if (c.tableExists) {
        QFile file(table);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (const std::string& line : c.lines) file.write((filled(line, info) + "\n").c_str());
    }
    const QByteArray tablePath = QFile::encodeName(table);
    EXPECT_EQ(KivEngine::StoreFiles::lockedIn(tablePath.constData(), path, c.start, c.length, true),
              c.anotherProcess);
    EXPECT_EQ(KivEngine::StoreFiles::lockedIn(tablePath.constData(), path, c.start, c.length, false),
              c.anyProcess);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockTable,
    ::testing::Values(
        LockTableCase{"UnreadableTableIsInUse", false, {}, 0, 0, true, true},
        LockTableCase{"EmptyTableIsFree", true, {}, 0, 0, false, false},
        LockTableCase{
            "LockOfAnotherProcess", true, {"1: POSIX  ADVISORY  READ %P %D:%I 0 EOF"}, 0, 0, true, true},
        LockTableCase{
            "LockOfThisProcess", true, {"1: POSIX  ADVISORY  READ %S %D:%I 0 EOF"}, 0, 0, false, true},
        LockTableCase{
            "LockOutsideTheRange", true, {"1: POSIX  ADVISORY  READ %P %D:%I 128 128"}, 0, 1, false, false},
        LockTableCase{
            "LockInsideTheRange", true, {"1: POSIX  ADVISORY  READ %P %D:%I 128 128"}, 128, 1, true, true},
        LockTableCase{
            "WaiterIsNoLock", true, {"1: -> POSIX  ADVISORY  WRITE %P %D:%I 0 EOF"}, 0, 0, false, false},
        // The file system's stat() device is not the one the table shows.
        LockTableCase{
            "InodeOnAnotherDevice", true, {"1: POSIX  ADVISORY  READ %P %O:%I 0 EOF"}, 0, 0, true, true},
        // The table names the file's own device for the inode: a lock elsewhere is another file's.
        LockTableCase{"InodeOnAnotherDeviceBesideItsOwn",
                      true,
                      {"1: POSIX  ADVISORY  READ %S %D:%I 0 EOF", "2: POSIX  ADVISORY  READ %P %O:%I 0 EOF"},
                      0,
                      0,
                      false,
                      true}),
    [](const ::testing::TestParamInfo<LockTableCase>& info) { return std::string(info.param.name); });

}  // namespace

// The key statement keeps a passphrase one SQL literal whatever it holds.
TEST(KeyStatementText, DoublesEveryQuote) {
    const std::pair<QString, std::string> cases[] = {
        {QStringLiteral("plain"), "PRAGMA key='plain';"},
        {QStringLiteral("a'b"), "PRAGMA key='a''b';"},
        {QStringLiteral("''"), "PRAGMA key='''''';"},
        {QStringLiteral("x');DROP TABLE ChatMsg;--"), "PRAGMA key='x'');DROP TABLE ChatMsg;--';"},
        {QString::fromUtf8("gr\xc3\xbc\xc3\x9f'e \xe2\x9c\x93"),
         "PRAGMA key='gr\xc3\xbc\xc3\x9f''e \xe2\x9c\x93';"},
        {QString(), "PRAGMA key='';"}};
    for (const auto& c : cases) {
        const KivEngine::KeyStatement statement = KivEngine::KeyStatement::passphrase(c.first);
        EXPECT_EQ(statement.text(), c.second);
        EXPECT_EQ(statement.encrypts(), !c.first.isEmpty());
    }
}
