// Stores the engine cannot use as they are: a wrong passphrase, the wrong kind of file, damaged,
// truncated or empty files, a directory in the file's place, read-only places, dropped tables and a
// full disk. Each must give logged failures and the operations' failure results, never a crash, and
// must leave a file the engine could not read exactly as it was.
#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cstring>
#include <functional>

#include "EngineFixture.h"
#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/FriendRequestInfo.h"
#include "KivCommonEngine/GroupNoticeInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"
#include "KivUtils/KivUtils.h"
#include "connection/StoreFiles.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;
using Reliability::figure;
using Reliability::fileDigest;
using Reliability::message;

namespace {

const ClusterID kConversation(900, ClusterType_Group);
constexpr int kSeedMessages = 40;
constexpr quint64 kFirstMsgID = 20001;

// One operation of each store, as the host would call it on a store it has just opened.
struct Probe {
    const char* name;
    bool write;
    std::function<bool(DataBaseEngine*)> call;
};

std::vector<Probe> probes() {
    return {
        {"addChatMsg", true,
         [](DataBaseEngine* e) {
             return e->addChatMsg({message(kConversation, 99999, ChatMsg::Success, QStringLiteral("probe"))});
         }},
        {"addChatMsg unsent", true,
         [](DataBaseEngine* e) {
             return e->addChatMsg({message(kConversation, 0, ChatMsg::Loading, QStringLiteral("probe"))});
         }},
        {"updateSession", true,
         [](DataBaseEngine* e) {
             auto s = std::make_shared<Session>();
             s->setClusterID(kConversation);
             return e->updateSession(s);
         }},
        {"updateUserInfo", true,
         [](DataBaseEngine* e) {
             auto u = std::make_shared<UserInfo>();
             u->setUID(5);
             return e->updateUserInfo({u});
         }},
        {"updateClusterInfo", true,
         [](DataBaseEngine* e) {
             auto g = std::make_shared<ClusterInfo>();
             g->setId(kConversation);
             return e->updateClusterInfo({g});
         }},
        {"addFriendRequest", true,
         [](DataBaseEngine* e) {
             FriendRequestInfo r;
             r.setTargetId(5);
             return e->addFriendRequest(r);
         }},
        {"addGroupNotice", true,
         [](DataBaseEngine* e) {
             GroupNoticeInfo n;
             n.setGroupId(kConversation);
             return e->addGroupNotice(n);
         }},
        {"addUnknownMsgs", true,
         [](DataBaseEngine* e) {
             UnknownMsg m;
             m.msgID = 5;
             return e->addUnknownMsgs({m});
         }},
        {"updateSnapTime", true, [](DataBaseEngine* e) { return e->updateSnapTime(5); }},
        {"queryChatMsgs", false,
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<ChatMsg>> out;
             return e->queryChatMsgs(kConversation, out, 20, quint64(1) << 62);
         }},
        {"queryStoredMsgId", false,
         [](DataBaseEngine* e) {
             std::vector<quint64> out;
             return e->queryStoredMsgId(kConversation, {kFirstMsgID}, out);
         }},
        {"querySession", false,
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<Session>> out;
             return e->querySession(out, true);
         }},
        {"queryUserInfo", false,
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<UserInfo>> out;
             return e->queryUserInfo(out);
         }},
        {"queryClusterInfo", false,
         [](DataBaseEngine* e) {
             std::vector<std::shared_ptr<ClusterInfo>> out;
             return e->queryClusterInfo(out);
         }},
        {"queryAllFriendRequest", false,
         [](DataBaseEngine* e) {
             QVector<FriendRequestInfo> out;
             return e->queryAllFriendRequest(out);
         }},
        {"queryGroupNotice", false,
         [](DataBaseEngine* e) {
             QVector<GroupNoticeInfo> out;
             return e->queryGroupNotice(out, 10, 0, 0);
         }},
        {"queryUnknownMsgs", false,
         [](DataBaseEngine* e) {
             std::vector<UnknownMsg> out;
             return e->queryUnknownMsgs(out, 0, 10);
         }},
        {"querySnapTime", false,
         [](DataBaseEngine* e) {
             quint64 t = 0;
             return e->querySnapTime(t);
         }},
    };
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray randomBytes(int size) {
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(20240611);
    for (char& c : bytes) c = static_cast<char>(generator.generate());
    return bytes;
}

void setMode(const QString& path, mode_t mode) {
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Whether the process, as it is now, may open the file for writing / create a file in the directory.
bool canWriteFile(const QString& path) {
    const int fd = open(QFile::encodeName(path).constData(), O_RDWR);
    if (fd < 0) return false;
    close(fd);
    return true;
}
bool canCreateIn(const QString& dir) {
    const QByteArray probe = QFile::encodeName(dir + QStringLiteral("/.write-probe"));
    const int fd = open(probe.constData(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    unlink(probe.constData());
    return true;
}

int readProbes() {
    int n = 0;
    for (const Probe& p : probes()) n += p.write ? 0 : 1;
    return n;
}

int countSqlFailures(const LogCapture& log) {
    int n = 0;
    for (const LogEntry& e : log.entries())
        if ((e.type == QtWarningMsg || e.type == QtInfoMsg) &&
            e.message.contains(QLatin1String("sql fail: ")))
            ++n;
    return n;
}

// Stores and probes tried, over the whole program, for the figures.
int g_storesTried = 0;
int g_probesRun = 0;

class BadStores : public EngineTest {
protected:
    static void TearDownTestSuite() {
        figure("bad stores tried", g_storesTried);
        figure("operations tried on bad stores", g_probesRun);
    }

    void SetUp() override {
        EngineTest::SetUp();
        std::vector<std::shared_ptr<ChatMsg>> seed;
        for (int i = 0; i < kSeedMessages; ++i)
            seed.push_back(message(kConversation, kFirstMsgID + i, ChatMsg::Success,
                                   QStringLiteral("seed %1 ").arg(i) + QString(200, QLatin1Char('x'))));
        ASSERT_TRUE(engine->addChatMsg(seed));
        stopEngine();
        m_goodStore = readBytes(dbPath());
        ASSERT_FALSE(m_goodStore.isEmpty());
    }

    void TearDown() override {
        // Root can remove what it made read-only, but an unprivileged run could not.
        chmod(QFile::encodeName(dataDir()).constData(), 0700);
        chmod(QFile::encodeName(historyDir()).constData(), 0700);
        chmod(QFile::encodeName(dbPath()).constData(), 0600);
        EngineTest::TearDown();
    }

    QString historyDir() const { return dataDir() + QStringLiteral("/history"); }
    QString plainPath() const { return QStringLiteral("%1/CH%2_3.0.db").arg(historyDir()).arg(kUid); }

    // An engine on whatever lies at the store's place now; unlike startEngine it does not wait for
    // the table versions, which a bad store never gets.
    void openEngine(const QString& passphrase = QString::fromLatin1(kPassphrase)) {
        ++g_storesTried;
        KivEngine::setDataBasePassphrase(passphrase);
        engine = DataBaseEngine::instance();
        engine->init(kUid);
    }

    // Runs the probes (all, or only the reads or only the writes); returns the names of those that
    // succeeded.
    enum class Which { All, Reads, Writes };
    QStringList runProbes(Which which = Which::All) {
        QStringList succeeded;
        for (const Probe& p : probes()) {
            if ((which == Which::Reads && p.write) || (which == Which::Writes && !p.write)) continue;
            ++g_probesRun;
            if (p.call(engine)) succeeded << QString::fromLatin1(p.name);
        }
        return succeeded;
    }

    int seedPageSize() {
        std::vector<std::shared_ptr<ChatMsg>> out;
        if (!engine->queryChatMsgs(kConversation, out, 1000, quint64(1) << 62)) return -1;
        return static_cast<int>(out.size());
    }

    QByteArray m_goodStore;
};

}  // namespace

// Stores the engine cannot read at all. Every operation fails and says why in the log; the file is
// byte for byte what it was, and the stores that are only in the wrong hands are whole afterwards.
TEST_F(BadStores, UnreadableStoresFailEveryOperationAndAreLeftAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void()> prepare;  // lays the bad store out
        QString passphrase;             // what the engine is given
        bool plainName;                 // the store the engine opens has no "S" in its name
        const char* error;              // the reason every failure gives
    };
    const QString right = QString::fromLatin1(kPassphrase);
    const Case cases[] = {
        {"wrong passphrase", [] {}, QStringLiteral("not-the-passphrase"), false,
         "file is encrypted or is not a database"},
        {"unencrypted store where an encrypted one belongs",
         [this] {
             // A store the engine itself made without a passphrase, put where the encrypted one lies.
             KivEngine::setDataBasePassphrase(QString());
             engine = DataBaseEngine::instance();
             engine->init(kUid);
             ASSERT_TRUE(
                 engine->addChatMsg({message(kConversation, 5, ChatMsg::Success, QStringLiteral("plain"))}));
             stopEngine();
             ASSERT_TRUE(QFile::remove(dbPath()));
             ASSERT_TRUE(QFile::rename(plainPath(), dbPath()));
         },
         right, false, "file is encrypted or is not a database"},
        {"encrypted store where an unencrypted one belongs",
         [this] { ASSERT_TRUE(QFile::rename(dbPath(), plainPath())); }, QString(), true,
         "file is encrypted or is not a database"},
        {"random bytes, with a passphrase", [this] { writeBytes(dbPath(), randomBytes(65536)); }, right,
         false, "file is encrypted or is not a database"},
        {"random bytes, without a passphrase", [this] { writeBytes(plainPath(), randomBytes(65536)); },
         QString(), true, "file is encrypted or is not a database"},
        {"store cut inside its first page", [this] { writeBytes(dbPath(), m_goodStore.left(100)); }, right,
         false, "file is encrypted or is not a database"},
        {"store cut in half", [this] { writeBytes(dbPath(), m_goodStore.left(m_goodStore.size() / 2)); },
         right, false, "database disk image is malformed"},
        {"directory in the store's place",
         [this] {
             ASSERT_TRUE(QFile::remove(dbPath()));
             ASSERT_TRUE(QDir().mkpath(dbPath()));
         },
         right, false, "no database connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        if (HasFatalFailure()) return;
        const QString path = c.plainName ? plainPath() : dbPath();
        const QByteArray before = fileDigest(path);
        const bool wasDirectory = QFileInfo(path).isDir();
        const QString indexPath = KivEngine::StoreFiles::searchIndexPath(path);
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(indexPath + suffix);
        {
            LogCapture log;
            openEngine(c.passphrase);
            EXPECT_EQ(runProbes(), QStringList()) << "operations that succeeded on the bad store";
            stopEngine();
            EXPECT_GE(countSqlFailures(log), static_cast<int>(probes().size()));
            EXPECT_TRUE(log.containsAnywhere(QString::fromLatin1(c.error)));
        }
        // The search index is keyed from the store: beside a store the key does not open (or that is
        // no database at all), none is made. A store cut in half still opens: its damage is elsewhere.
        if (std::strcmp(c.error, "database disk image is malformed") != 0) {
            EXPECT_FALSE(QFileInfo::exists(indexPath))
                << "a search index was made beside a store that does not open";
        }
        if (wasDirectory) {
            EXPECT_TRUE(QFileInfo(path).isDir());
            EXPECT_TRUE(QDir(path).isEmpty());
        } else {
            EXPECT_EQ(fileDigest(path), before) << "the engine changed a file it could not read";
        }
        // The bad store makes way for the good one again, which the failures have not touched.
        QDir(path).removeRecursively();
        QFile::remove(path);
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        writeBytes(dbPath(), m_goodStore);
    }
    // The wrong passphrase did no harm: with the right one the store is whole.
    openEngine(right);
    EXPECT_EQ(seedPageSize(), kSeedMessages);
    EXPECT_EQ(reader().scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

// A zero-length file holds nothing to lose: SQLite takes it for an empty database and the engine
// makes it a new store, as it does where no file is.
TEST_F(BadStores, ZeroLengthFileBecomesANewStore) {
    writeBytes(dbPath(), QByteArray());
    LogCapture log;
    openEngine();
    waitForTableVersions();
    EXPECT_EQ(runProbes().size(), static_cast<int>(probes().size()));
    EXPECT_EQ(seedPageSize(), 2) << "the two messages of the probes only";
    EXPECT_EQ(reader().scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

// A damaged page in the middle of a conversation: a read that reaches it fails and says so, rather
// than handing over the rows before it as the whole history.
TEST_F(BadStores, DamagedPageMidwayFailsTheReadThatMeetsIt) {
    openEngine();
    std::vector<std::shared_ptr<ChatMsg>> more;
    for (int i = 0; i < 400; ++i)
        more.push_back(
            message(kConversation, 30000 + i, ChatMsg::Success, QString(300, QLatin1Char('a' + i % 26))));
    ASSERT_TRUE(engine->addChatMsg(more));
    stopEngine();
    {
        QFile file(dbPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(file.size() * 3 / 4));
        file.write(QByteArray(16, 'Z'));
    }
    openEngine();
    LogCapture log;
    std::vector<std::shared_ptr<ChatMsg>> out;
    EXPECT_FALSE(engine->queryChatMsgs(kConversation, out, quint64(0), quint64(1) << 40));
    EXPECT_LT(out.size(), more.size() + kSeedMessages);
    EXPECT_FALSE(engine->queryChatMsgs(kConversation, out, 1000, quint64(1) << 40));
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("sql fail: ")), 2);
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("database disk image is malformed")));
}

// A read-only history directory, as a user without rights to it sees it: the file can be read but
// the write-ahead log beside it cannot be made, so nothing works, and nothing is changed.
TEST_F(BadStores, ReadOnlyHistoryDirectoryFailsEveryOperation) {
    setMode(dataDir(), 0755);
    setMode(historyDir(), 0555);
    setMode(dbPath(), 0644);
    const QByteArray before = fileDigest(dbPath());
    {
        Reliability::EffectiveUser nobody(Reliability::kNobody, Reliability::kNogroup);
        if (geteuid() == 0) GTEST_SKIP() << "cannot act as an unprivileged user here";
        ASSERT_FALSE(canCreateIn(historyDir())) << "the directory is not read-only for this user";
        ASSERT_FALSE(canWriteFile(dbPath()));
        LogCapture log;
        openEngine();
        EXPECT_EQ(runProbes(), QStringList());
        stopEngine();
        EXPECT_GE(countSqlFailures(log), static_cast<int>(probes().size()));
        EXPECT_TRUE(log.containsAnywhere(QStringLiteral("unable to open database file")));
    }
    EXPECT_EQ(fileDigest(dbPath()), before);
    EXPECT_FALSE(QFileInfo::exists(dbPath() + QStringLiteral("-wal")));
}

// A read-only store file in a writable directory: the engine still reads it, refuses every write
// with the reason, and the file stays as it was.
TEST_F(BadStores, ReadOnlyFileServesReadsAndRefusesWrites) {
    setMode(dataDir(), 0755);
    setMode(historyDir(), 0777);
    setMode(dbPath(), 0444);
    const QByteArray before = fileDigest(dbPath());
    {
        Reliability::EffectiveUser nobody(Reliability::kNobody, Reliability::kNogroup);
        if (geteuid() == 0) GTEST_SKIP() << "cannot act as an unprivileged user here";
        ASSERT_FALSE(canWriteFile(dbPath())) << "the file is not read-only for this user";
        LogCapture log;
        openEngine();
        EXPECT_EQ(runProbes(Which::Writes), QStringList());
        EXPECT_EQ(runProbes(Which::Reads).size(), readProbes());
        EXPECT_EQ(seedPageSize(), kSeedMessages);
        stopEngine();
        EXPECT_GE(log.count(QtWarningMsg, QStringLiteral("sql fail: attempt to write a readonly database")),
                  static_cast<int>(probes().size()) - readProbes());
    }
    EXPECT_EQ(fileDigest(dbPath()), before);
}

// A data directory the user cannot write, with no history directory yet: init says it cannot make
// one, and every operation fails.
TEST_F(BadStores, ReadOnlyDataDirectoryWithoutHistory) {
    const QString readOnly = dataDir() + QStringLiteral("/readonly");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    setMode(dataDir(), 0755);
    setMode(readOnly, 0555);
    KivUtils::setServer2path(readOnly);
    {
        Reliability::EffectiveUser nobody(Reliability::kNobody, Reliability::kNogroup);
        if (geteuid() == 0) GTEST_SKIP() << "cannot act as an unprivileged user here";
        ASSERT_FALSE(canCreateIn(readOnly));
        LogCapture log;
        openEngine();
        EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Can't create history dir")));
        EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("generateDbFile fail")));
        EXPECT_EQ(runProbes(), QStringList());
        stopEngine();
        EXPECT_GE(countSqlFailures(log), static_cast<int>(probes().size()));
    }
    EXPECT_TRUE(QDir(readOnly).isEmpty());
}

// Tables dropped behind the engine's back: every operation fails naming its table, and the next
// start makes them again.
TEST_F(BadStores, DroppedTablesFailUntilTheNextStart) {
    {
        const StoreReader store = reader();
        const QStringList tables = {"TableVersion", "SnapTime",
                                    "Session",      "ChatMsg",
                                    "BizChatMsg",   "UserInfo",
                                    "ClusterInfo",  "FriendRequest",
                                    "GroupNotice",  "ClusterMember",
                                    "TimeTagInfo",  "MsgTopInfo",
                                    "UnknownMsg",   "AssistantEvaluateInfo"};
        for (const QString& table : tables)
            ASSERT_TRUE(store.exec(QStringLiteral("DROP TABLE ") + table)) << table;
    }
    // The engine is started without init, as a host that skipped it would: nothing makes tables.
    ++g_storesTried;
    engine = DataBaseEngine::instance();
    {
        LogCapture log;
        EXPECT_EQ(runProbes(), QStringList());
        EXPECT_GE(countSqlFailures(log), static_cast<int>(probes().size()));
        for (const char* table : {"ChatMsg", "Session", "UserInfo", "ClusterInfo", "FriendRequest",
                                  "GroupNotice", "UnknownMsg", "SnapTime"})
            EXPECT_TRUE(log.containsAnywhere(QStringLiteral("no such table: ") + QString::fromLatin1(table)))
                << table;
    }
    stopEngine();
    startEngine();
    EXPECT_EQ(runProbes().size(), static_cast<int>(probes().size()));
}

// A full disk, as a file-size limit that the next writes cross: the writes that cross it fail and
// say why, every message reported stored is there afterwards, the store passes the integrity
// check, and once there is room again the engine writes as before.
TEST_F(BadStores, FullDiskFailsWritesLosesNothingAndRecovers) {
    openEngine();
    waitForTableVersions();
    const QString wal = dbPath() + QStringLiteral("-wal");
    std::vector<std::shared_ptr<ChatMsg>> stored;
    int failedBatches = 0;
    int batches = 0;
    LogCapture log;
    {
        const qint64 room = 256 * 1024;
        Reliability::FileSizeLimit limit(static_cast<rlim_t>(
            std::max(Reliability::fileSize(dbPath()), Reliability::fileSize(wal)) + room));
        ASSERT_TRUE(limit.ok());
        for (; batches < 400 && failedBatches < 5; ++batches) {
            std::vector<std::shared_ptr<ChatMsg>> batch;
            for (int i = 0; i < 5; ++i)
                batch.push_back(message(
                    kConversation, 50000 + batches * 10 + i, ChatMsg::Success,
                    QStringLiteral("full %1 %2 ").arg(batches).arg(i) + QString(3000, QLatin1Char('a' + i))));
            if (engine->addChatMsg(batch)) {
                stored.insert(stored.end(), batch.begin(), batch.end());
            } else {
                ++failedBatches;
            }
        }
        std::vector<std::shared_ptr<ChatMsg>> page;
        EXPECT_TRUE(engine->queryChatMsgs(kConversation, page, 5, quint64(1) << 62)) << "reads go on";
    }
    EXPECT_EQ(failedBatches, 5) << "the limit was never reached";
    EXPECT_GT(stored.size(), 0u);
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("sql fail: disk I/O error")) ||
                log.contains(QtWarningMsg, QStringLiteral("sql fail: database or disk is full")));

    int lost = 0;
    for (const auto& msg : stored) {
        std::shared_ptr<ChatMsg> found;
        if (!engine->queryChatMsgByMsgID(kConversation, msg->msgID(), found) || !found ||
            found->content() != msg->content())
            ++lost;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(reader().rowCount(QStringLiteral("ChatMsg")), kSeedMessages + static_cast<int>(stored.size()));
    EXPECT_EQ(reader().scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(
        engine->addChatMsg({message(kConversation, 1, ChatMsg::Success, QStringLiteral("room again"))}));
    figure("full disk: batches tried", batches);
    figure("full disk: messages stored before the disk filled", static_cast<qint64>(stored.size()));
    figure("full disk: messages lost", lost);
}
