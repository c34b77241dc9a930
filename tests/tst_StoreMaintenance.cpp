// Passphrase change and online backup: the moves between passphrases (file names, the sqlcipher
// shell reading each file with the right key only, every row kept), the refusals (file unchanged
// byte for byte), the recovery that init runs after an interrupted change, a change killed at
// random moments, and a backup taken while a writer thread adds batches.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <map>
#include <thread>

#include "EngineFixture.h"
#include "FaultVfs.h"
#include "KivDataBaseEngine/StoreMaintenance.h"
#include "KivUtils/KivUtils.h"
#include "reliability/ReliabilitySupport.h"

extern char** environ;

using namespace KivEngine;
using Reliability::figure;

namespace {

const ClusterID kConversation(77, ClusterType_Group);

QString shellKeyLine(const QString& passphrase) {
    QString quoted = passphrase;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return passphrase.isEmpty() ? QString() : QStringLiteral("PRAGMA key='%1';\n").arg(quoted);
}

// The sqlcipher shell's answer to a query on a file, keyed with passphrase (no key when empty).
QString shell(const QString& path, const QString& passphrase, const QString& sql) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), path});
    if (!process.waitForStarted(10000)) return QStringLiteral("cannot start sqlcipher");
    process.write((shellKeyLine(passphrase) + sql + QLatin1Char('\n')).toUtf8());
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAll()).trimmed();
}

// What the rows of a store add up to: equal summaries mean (for these tests) the same rows.
struct Summary {
    qint64 messages = -1;
    qint64 idSum = -1;
    qint64 contentLength = -1;
    qint64 sessions = -1;
    bool operator==(const Summary& o) const {
        return messages == o.messages && idSum == o.idSum && contentLength == o.contentLength &&
               sessions == o.sessions;
    }
};

Summary summarise(const StoreReader& store) {
    Summary s;
    s.messages = store.scalar(QStringLiteral("SELECT COUNT(*) FROM ChatMsg")).toLongLong();
    s.idSum = store.scalar(QStringLiteral("SELECT SUM(msgID) FROM ChatMsg")).toLongLong();
    s.contentLength = store.scalar(QStringLiteral("SELECT SUM(LENGTH(content)) FROM ChatMsg")).toLongLong();
    s.sessions = store.scalar(QStringLiteral("SELECT COUNT(*) FROM Session")).toLongLong();
    return s;
}

std::ostream& operator<<(std::ostream& os, const Summary& s) {
    return os << s.messages << " messages, id sum " << s.idSum << ", content " << s.contentLength << ", "
              << s.sessions << " sessions";
}

class StoreMaintenance : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Each test starts from no engine; it opens the stores it needs with the passphrase it needs.
        stopEngine();
        for (const QString& file : historyFiles()) QFile::remove(history() + QLatin1Char('/') + file);
    }

    QString history() const { return dataDir() + QStringLiteral("/history"); }
    QString storeFile(quint64 uid, const QString& passphrase) const {
        return QStringLiteral("%1/CH%2%3_3.0.db")
            .arg(history())
            .arg(uid)
            .arg(passphrase.isEmpty() ? "" : "S");
    }
    QStringList historyFiles() const {
        return QDir(history()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // The history folder without the search index that an engine keeps beside storeName (derived
    // data, made by init): what is left must be the store alone, so an index of the other name
    // (under the old passphrase) counts as a leftover.
    QStringList filesBeside(const QString& storeName) const {
        const QString index = QString(storeName).replace(QStringLiteral(".db"), QStringLiteral("_search.db"));
        QStringList files = historyFiles();
        files.removeAll(index);
        files.removeAll(index + QStringLiteral("-wal"));
        files.removeAll(index + QStringLiteral("-shm"));
        return files;
    }

    // Inits an engine for uid with passphrase and waits for its table versions.
    void openStore(quint64 uid, const QString& passphrase) {
        setDataBasePassphrase(passphrase);
        engine = DataBaseEngine::instance();
        engine->init(uid);
        const StoreReader store(storeFile(uid, passphrase), passphrase);
        for (int i = 0; i < 500 && store.rowCount(QStringLiteral("TableVersion")) != 15; ++i)
            QThread::msleep(10);
        ASSERT_EQ(store.rowCount(QStringLiteral("TableVersion")), 15);
    }

    // Messages firstId.. in batches, and a conversation entry per hundred.
    void addMessages(int count, quint64 firstId = 1) {
        std::vector<std::shared_ptr<ChatMsg>> batch;
        for (int i = 0; i < count; ++i) {
            const quint64 id = firstId + static_cast<quint64>(i);
            batch.push_back(
                Reliability::message(kConversation, id, ChatMsg::Success,
                                     QStringLiteral("message %1 ").arg(id) + QString(int(id % 97), 'x')));
            if (batch.size() == 1000 || i + 1 == count) {
                ASSERT_TRUE(engine->addChatMsg(batch));
                batch.clear();
            }
        }
        std::vector<std::shared_ptr<Session>> sessions;
        for (int i = 0; i < count / 100 + 1; ++i) {
            auto session = std::make_shared<Session>();
            session->setClusterID(ClusterID(firstId + static_cast<quint64>(i), ClusterType_Single));
            sessions.push_back(session);
        }
        ASSERT_TRUE(engine->updateSession(sessions));
    }

    // A store of uid with passphrase holding count messages; no engine is left open.
    Summary makeStore(quint64 uid, const QString& passphrase, int count) {
        openStore(uid, passphrase);
        addMessages(count);
        stopEngine();
        return summarise(StoreReader(storeFile(uid, passphrase), passphrase));
    }
};

// -------------------------------------------------------------------------------------------------
// Moves between passphrases

TEST_F(StoreMaintenance, MovesBetweenPassphrasesKeepEveryRowAndRenameTheFile) {
    const struct {
        const char* name;
        QString from;
        QString to;
    } cases[] = {
        {"encrypted to encrypted", QStringLiteral("first-passphrase"),
         QStringLiteral("second passphrase, it's new")},
        {"encrypted to plain", QStringLiteral("first-passphrase"), QString()},
        {"plain to encrypted", QString(), QStringLiteral("second-passphrase")},
        {"the same passphrase again", QStringLiteral("same"), QStringLiteral("same")},
    };
    quint64 uid = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        const Summary before = makeStore(uid, c.from, 1500);
        ASSERT_EQ(before.messages, 1500);

        ASSERT_TRUE(changeDataBasePassphrase(uid, c.from, c.to));

        // Only the store under its new name, and nothing of the change beside it.
        const QString name = QFileInfo(storeFile(uid, c.to)).fileName();
        QStringList mine;
        for (const QString& file : historyFiles())
            if (file.startsWith(QStringLiteral("CH%1").arg(uid))) mine.append(file);
        EXPECT_EQ(mine, QStringList{name});

        // The shell reads it with the new key, and not with the old one (when they differ).
        const QString count = QStringLiteral("SELECT COUNT(*) FROM ChatMsg;");
        EXPECT_EQ(shell(storeFile(uid, c.to), c.to, count), QStringLiteral("1500"));
        if (c.from != c.to) {
            const QString withOldKey = shell(storeFile(uid, c.to), c.from, count);
            EXPECT_TRUE(withOldKey.contains("file is encrypted or is not a database"))
                << withOldKey.toStdString();
        }
        const StoreReader store(storeFile(uid, c.to), c.to);
        EXPECT_EQ(store.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        EXPECT_EQ(summarise(store), before);

        // The engine works on it with the new passphrase: old rows read, new ones written, and the
        // local ids go on from where they were.
        openStore(uid, c.to);
        int messages = 0;
        EXPECT_TRUE(engine->queryChatMsgCount(messages));
        EXPECT_EQ(messages, 1500);
        auto extra = Reliability::message(kConversation, 90001, ChatMsg::Success, QStringLiteral("after"));
        EXPECT_TRUE(engine->addChatMsg({extra}));
        EXPECT_EQ(extra->localID(), 1501u);
        std::shared_ptr<ChatMsg> read;
        EXPECT_TRUE(engine->queryChatMsgByMsgID(kConversation, 1, read));
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->content().startsWith(QStringLiteral("message 1 ")));
        stopEngine();
    }
}

// The engine's connections (and whatever they derived from the old passphrase) end with release:
// init with the old passphrase, release, change, init with the new one.
TEST_F(StoreMaintenance, EngineReleasedThenChangedThenOpenedWithTheNewPassphrase) {
    const QString oldPassphrase = QStringLiteral("cycle-old");
    const QString newPassphrase = QStringLiteral("cycle-new");
    openStore(kUid, oldPassphrase);
    addMessages(300);
    // Connections on several threads, so more than one was keyed.
    std::thread reader([this] {
        int count = 0;
        EXPECT_TRUE(engine->queryChatMsgCount(count));
    });
    reader.join();
    stopEngine();

    ASSERT_TRUE(changeDataBasePassphrase(kUid, oldPassphrase, newPassphrase));

    openStore(kUid, newPassphrase);
    int count = 0;
    EXPECT_TRUE(engine->queryChatMsgCount(count));
    EXPECT_EQ(count, 300);
    std::thread writer([this] {
        EXPECT_TRUE(engine->addChatMsg({Reliability::message(kConversation, 5000, ChatMsg::Success,
                                                             QStringLiteral("on another thread"))}));
    });
    writer.join();
    std::shared_ptr<ChatMsg> read;
    EXPECT_TRUE(engine->queryChatMsgByMsgID(kConversation, 5000, read));
    EXPECT_TRUE(read);
    stopEngine();
    EXPECT_EQ(StoreReader(storeFile(kUid, newPassphrase), newPassphrase).rowCount(QStringLiteral("ChatMsg")),
              301);
    EXPECT_FALSE(StoreReader(storeFile(kUid, newPassphrase), oldPassphrase)
                     .scalar(QStringLiteral("SELECT COUNT(*) FROM ChatMsg"))
                     .isValid());
}

// -------------------------------------------------------------------------------------------------
// Refusals

TEST_F(StoreMaintenance, RefusalsLeaveTheStoreByteForByte) {
    const QString passphrase = QStringLiteral("refusal-passphrase");
    makeStore(kUid, passphrase, 200);
    const QString path = storeFile(kUid, passphrase);
    const QStringList files = historyFiles();

    const struct {
        const char* name;
        QString oldPassphrase;
        QString newPassphrase;
        const char* logged;
        bool engineOpen;
    } cases[] = {
        {"wrong old passphrase", QStringLiteral("not-the-passphrase"), QStringLiteral("new"),
         "the old passphrase does not open", false},
        {"no old passphrase for an encrypted store", QString(), QStringLiteral("new"), "no store at", false},
        {"engine of this process has it open", passphrase, QStringLiteral("new"),
         "an engine of this process has the store of user 4242 open", true},
        {"engine open, even to go unencrypted", passphrase, QString(),
         "an engine of this process has the store of user 4242 open", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.engineOpen) openStore(kUid, passphrase);
        // A refusal reads nothing but the store's first page.
        const QByteArray digestBefore = Reliability::fileDigest(path);
        const QByteArray logDigestBefore = Reliability::fileDigest(path + "-wal");
        LogCapture log;
        EXPECT_FALSE(changeDataBasePassphrase(kUid, c.oldPassphrase, c.newPassphrase));
        EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("passphrase change refused: ") + c.logged));
        EXPECT_FALSE(log.containsAnywhere(passphrase));
        if (!c.newPassphrase.isEmpty()) {
            EXPECT_FALSE(log.containsAnywhere(c.newPassphrase));
        }
        if (c.engineOpen) {
            // The engine keeps working on the file; only the change was turned away.
            int count = 0;
            EXPECT_TRUE(engine->queryChatMsgCount(count));
            EXPECT_EQ(count, 200);
        }
        EXPECT_EQ(Reliability::fileDigest(path), digestBefore);
        // (The engine's own background write of its table versions may still add to its log.)
        if (!c.engineOpen) {
            EXPECT_EQ(Reliability::fileDigest(path + "-wal"), logDigestBefore);
        }
        if (c.engineOpen) stopEngine();
        EXPECT_EQ(historyFiles(), files);
    }
}

TEST_F(StoreMaintenance, RefusedWhenMissingOrTheNewNameIsTaken) {
    LogCapture log;
    EXPECT_FALSE(changeDataBasePassphrase(9999, QStringLiteral("any"), QStringLiteral("other")));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("passphrase change refused: no store at")));

    // A plain store and an encrypted one of the same user (made by two configurations): moving the
    // plain one to encrypted would overwrite the other.
    const Summary plain = makeStore(kUid, QString(), 50);
    makeStore(kUid, QStringLiteral("x"), 5);
    const QString encryptedPath = storeFile(kUid, QStringLiteral("x"));
    const QByteArray encryptedDigest = Reliability::fileDigest(encryptedPath);
    const QByteArray plainDigest = Reliability::fileDigest(storeFile(kUid, QString()));
    log.clear();
    EXPECT_FALSE(changeDataBasePassphrase(kUid, QString(), QStringLiteral("x")));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("a store already exists under the new name")));
    EXPECT_EQ(Reliability::fileDigest(encryptedPath), encryptedDigest);
    EXPECT_EQ(Reliability::fileDigest(storeFile(kUid, QString())), plainDigest);
    EXPECT_EQ(summarise(StoreReader(storeFile(kUid, QString()), QString())), plain);
}

// Another process with the store open (the sqlcipher shell inside a transaction) makes the change
// refuse instead of copying a store that is still being written.
TEST_F(StoreMaintenance, RefusedWhileAnotherProcessHasTheStoreOpen) {
    const QString passphrase = QStringLiteral("shared-store");
    makeStore(kUid, passphrase, 100);
    const QString path = storeFile(kUid, passphrase);
    QProcess other;
    other.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), path});
    ASSERT_TRUE(other.waitForStarted(10000));
    other.write((shellKeyLine(passphrase) + "SELECT 'open', COUNT(*) FROM ChatMsg;\n").toUtf8());
    ASSERT_TRUE(other.waitForReadyRead(10000));
    EXPECT_TRUE(QString::fromUtf8(other.readAll()).startsWith("open|100"));

    LogCapture log;
    EXPECT_FALSE(changeDataBasePassphrase(kUid, passphrase, QStringLiteral("next")));
    EXPECT_TRUE(
        log.contains(QtWarningMsg, QStringLiteral("passphrase change refused: another connection has")));
    other.closeWriteChannel();
    other.waitForFinished(10000);

    EXPECT_TRUE(changeDataBasePassphrase(kUid, passphrase, QStringLiteral("next")));
}

// -------------------------------------------------------------------------------------------------
// Recovery of an interrupted change, from the states it can leave

TEST_F(StoreMaintenance, InitFinishesOrUndoesAnInterruptedChange) {
    const QString passphrase = QStringLiteral("recovery");
    // state: which files the killed change left. Marker lines name the old, then the new store.
    const struct {
        const char* name;
        bool leaveTemporary;
        const char* marker;  // null: none
        bool plainCopy;      // a complete copy under the plain name (the rename happened)
        bool keepsEncrypted;
    } cases[] = {
        {"killed while copying", true, nullptr, false, true},
        {"killed after the marker, before the rename", true, "CH4242S_3.0.db\nCH4242_3.0.db\n", false, true},
        {"marker cut short, before the rename", true, "CH4242S_3.0.db\nCH42", false, true},
        {"killed after the rename", false, "CH4242S_3.0.db\nCH4242_3.0.db\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& file : historyFiles()) QFile::remove(history() + "/" + file);
        const Summary before = makeStore(kUid, passphrase, 120);
        const QString encryptedPath = storeFile(kUid, passphrase);
        const QString plainPath = storeFile(kUid, QString());
        if (c.plainCopy) {
            shell(encryptedPath, passphrase,
                  QStringLiteral("ATTACH DATABASE '%1' AS p KEY '';\nSELECT sqlcipher_export('p');")
                      .arg(plainPath));
            ASSERT_EQ(summarise(StoreReader(plainPath, QString())), before);
        }
        if (c.leaveTemporary) {
            QFile temporary(history() + "/CH4242_3.0.db.rekey-tmp");
            ASSERT_TRUE(temporary.open(QIODevice::WriteOnly));
            temporary.write(QByteArray(4096, 'p'));
        }
        if (c.marker) {
            QFile marker(history() + "/CH4242_3.0.db.rekey-move");
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
            marker.write(c.marker);
        }

        openStore(kUid, c.keepsEncrypted ? passphrase : QString());
        stopEngine();
        const QString kept = QFileInfo(c.keepsEncrypted ? encryptedPath : plainPath).fileName();
        EXPECT_EQ(filesBeside(kept), QStringList{kept});
        const StoreReader store(c.keepsEncrypted ? encryptedPath : plainPath,
                                c.keepsEncrypted ? passphrase : "");
        EXPECT_EQ(summarise(store), before);
    }
}

TEST_F(StoreMaintenance, SearchIndexOfTheUserGoesWithTheOldPassphrase) {
    const QString passphrase = QStringLiteral("indexed");
    makeStore(kUid, passphrase, 10);
    const QStringList index = {"CH4242S_search.db", "CH4242S_search.db-wal", "CH4242S_search.db-shm"};
    const QStringList others = {"CH42420S_search.db", "CH424S_search.db", "notes.txt"};
    for (const QString& name : index + others) {
        QFile file(history() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("derived");
    }
    ASSERT_TRUE(changeDataBasePassphrase(kUid, passphrase, QStringLiteral("reindexed")));
    QStringList expected = others;
    expected.append(QStringLiteral("CH4242S_3.0.db"));
    expected.sort();
    EXPECT_EQ(historyFiles(), expected);
}

// -------------------------------------------------------------------------------------------------
// A change killed at random moments

// Starts the worker that changes uid's store from one passphrase to another; kills it delayMs
// after it says it starts (never, when negative). Returns how long it ran, or -1 when it failed.
qint64 runChange(const QString& dataDir, quint64 uid, const QString& from, const QString& to, int delayMs,
                 bool* killed) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const QByteArray dir = QFile::encodeName(dataDir);
    const QByteArray uidText = QByteArray::number(uid);
    char* const argv[] = {const_cast<char*>(KIV_REKEY_WORKER), const_cast<char*>(dir.constData()),
                          const_cast<char*>(uidText.constData()), nullptr};
    const QByteArray oldVar = "KIV_REKEY_OLD=" + from.toUtf8();
    const QByteArray newVar = "KIV_REKEY_NEW=" + to.toUtf8();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(oldVar.constData()));
    env.push_back(const_cast<char*>(newVar.constData()));
    env.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, KIV_REKEY_WORKER, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    QByteArray output;
    QElapsedTimer clock;
    bool started = false;
    *killed = false;
    for (bool open = true; open;) {
        if (started && delayMs >= 0 && !*killed && clock.elapsed() >= delayMs) {
            kill(pid, SIGKILL);
            *killed = true;
        }
        pollfd fd{fds[0], POLLIN, 0};
        if (poll(&fd, 1, 1) > 0) {
            char buffer[256];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                open = false;
            } else {
                output.append(buffer, static_cast<int>(n));
            }
        }
        if (!started && output.startsWith("R\n")) {
            started = true;
            clock.start();
        }
    }
    const qint64 ran = started ? clock.elapsed() : 0;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.contains("T\n");
    // A kill sent just as the worker ended finds it done.
    if (*killed) return WIFSIGNALED(status) || succeeded ? ran : -1;
    return succeeded ? ran : -1;
}

TEST_F(StoreMaintenance, KilledChangeLeavesExactlyOneStoreWithEveryRow) {
    constexpr quint64 uid = 7007;
    const int kills = Reliability::sized("KIV_REKEY_KILLS", 12);
    const int messages = Reliability::sized("KIV_REKEY_MESSAGES", 20000);
    // Around the cycle: to encrypted from plain, between two passphrases, back to plain.
    const QStringList cycle = {QString(), QStringLiteral("crash-one"), QStringLiteral("crash-two, it's two")};
    QString current = cycle[0];
    const Summary expected = makeStore(uid, current, messages);
    ASSERT_EQ(expected.messages, messages);

    // One change that runs to its end gives the span the kills are spread over.
    bool killed = false;
    const qint64 span = runChange(dataDir(), uid, current, cycle[1], -1, &killed);
    ASSERT_GT(span, 0);
    figure("change_ms_20000_messages", span);
    current = cycle[1];

    QRandomGenerator random(static_cast<quint32>(Reliability::sized("KIV_REKEY_SEED", 20261223)));
    int oldKept = 0;
    int newKept = 0;
    int leftovers = 0;
    for (int round = 0; round < kills; ++round) {
        const QString next = cycle[(cycle.indexOf(current) + 1) % cycle.size()];
        SCOPED_TRACE(testing::Message()
                     << "round " << round << ": " << (current.isEmpty() ? "plain" : "encrypted") << " to "
                     << (next.isEmpty() ? "plain" : "encrypted"));
        const int delay = static_cast<int>(random.bounded(static_cast<quint32>(span + span / 5 + 1)));
        ASSERT_GE(runChange(dataDir(), uid, current, next, delay, &killed), 0);
        if (QDir(history()).entryList({QStringLiteral("*.rekey-*")}, QDir::Files).size() > 0) ++leftovers;

        // Whichever store opens, the new one tried first, as a host would after a crash. Reading
        // with a key changes nothing; init then runs the recovery.
        QString opened;
        bool found = false;
        for (const QString& candidate : {next, current}) {
            if (!QFileInfo::exists(storeFile(uid, candidate))) continue;
            if (StoreReader(storeFile(uid, candidate), candidate)
                    .scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"))
                    .isValid()) {
                opened = candidate;
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found) << "no store opens: " << historyFiles().join(' ').toStdString();
        openStore(uid, opened);
        stopEngine();

        // Exactly one store, nothing of the change left, every row.
        const QString kept = QFileInfo(storeFile(uid, opened)).fileName();
        EXPECT_EQ(filesBeside(kept), QStringList{kept});
        const StoreReader store(storeFile(uid, opened), opened);
        EXPECT_EQ(store.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        EXPECT_EQ(summarise(store), expected);
        const QString other = opened == next ? current : next;
        if (storeFile(uid, other) == storeFile(uid, opened)) {
            EXPECT_FALSE(StoreReader(storeFile(uid, opened), other)
                             .scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"))
                             .isValid());
        }
        (opened == next ? newKept : oldKept) += 1;
        current = opened;
    }
    figure("kills", kills);
    figure("kills_old_store_kept", oldKept);
    figure("kills_new_store_kept", newKept);
    figure("kills_with_leftover_files", leftovers);
}

// -------------------------------------------------------------------------------------------------
// Backup

TEST_F(StoreMaintenance, BackupRefusedBeforeInitAndOverAnExistingFile) {
    const QString target = dataDir() + QStringLiteral("/copy.db");
    LogCapture log;
    EXPECT_FALSE(backupDataBase(target));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("backup refused: no engine is initialised")));
    EXPECT_FALSE(QFileInfo::exists(target));

    openStore(kUid, QString::fromLatin1(kPassphrase));
    addMessages(20);
    QFile existing(target);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();
    log.clear();
    EXPECT_FALSE(backupDataBase(target));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("exists")));
    EXPECT_EQ(Reliability::fileDigest(target),
              QCryptographicHash::hash("keep me", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(QDir(dataDir()).entryList(QDir::Files), QStringList{QStringLiteral("copy.db")});
    stopEngine();
    log.clear();
    EXPECT_FALSE(backupDataBase(dataDir() + QStringLiteral("/after-release.db")));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("backup refused: no engine is initialised")));
}

// A copy that does not read back (here its pages reach the disk damaged, as a disk that lies would
// leave them; a copy written with other cipher settings reads back no better) is not reported as
// a backup: the call fails, and neither the copy nor its temporary file is left behind.
TEST_F(StoreMaintenance, BackupThatDoesNotReadBackIsReportedAsFailed) {
    // The fault VFS serves every connection opened from here on; only the copy's writes are damaged.
    stopEngine();
    FaultVfs::install();
    openStore(kUid, QString::fromLatin1(kPassphrase));
    addMessages(200);
    const QString target = dataDir() + QStringLiteral("/backup/copy.db");
    ASSERT_TRUE(QDir().mkpath(dataDir() + QStringLiteral("/backup")));
    FaultVfs::damageWritesTo("copy.db.part-");
    LogCapture log;
    const bool ok = backupDataBase(target);
    FaultVfs::damageWritesTo(std::string());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("does not read back"))) << "the failure is told";
    EXPECT_FALSE(log.contains(QtInfoMsg, QStringLiteral("backup written:")));
    EXPECT_EQ(QDir(dataDir() + QStringLiteral("/backup")).entryList(QDir::Files | QDir::Hidden),
              QStringList());

    // The same backup with sound writes reads back and is put in place.
    EXPECT_TRUE(backupDataBase(target));
    EXPECT_EQ(StoreReader(target, QString::fromLatin1(kPassphrase)).rowCount(QStringLiteral("ChatMsg")), 200);
    stopEngine();
    FaultVfs::uninstall();
}

// Run under ThreadSanitizer too: the engine's writer thread, the backup's own connection, and a
// second backup on another thread at the same moment.
using StoreMaintenanceConcurrency = StoreMaintenance;

TEST_F(StoreMaintenanceConcurrency, BackupWhileAWriterAddsBatches) {
    openStore(kUid, QString::fromLatin1(kPassphrase));
    addMessages(2000, 1000000);
    constexpr int kBatchSize = 25;
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int batch = 0; !stop.load(); ++batch) {
            std::vector<std::shared_ptr<ChatMsg>> msgs;
            for (int i = 0; i < kBatchSize; ++i)
                msgs.push_back(Reliability::message(
                    kConversation, static_cast<quint64>(batch) * 100 + i, ChatMsg::Success,
                    QStringLiteral("b%1:%2/%3").arg(batch).arg(i).arg(kBatchSize)));
            if (!engine->addChatMsg(msgs)) {
                ADD_FAILURE() << "batch " << batch;
                return;
            }
            committed.store(batch + 1);
        }
    });
    while (committed.load() < 10) QThread::msleep(1);
    const int before = committed.load();
    const QString target = dataDir() + QStringLiteral("/backup/copy.db");
    const QString second = dataDir() + QStringLiteral("/backup/second.db");
    ASSERT_TRUE(QDir().mkpath(dataDir() + QStringLiteral("/backup")));
    bool secondOk = false;
    std::thread other([&] { secondOk = backupDataBase(second); });
    const bool ok = backupDataBase(target);
    other.join();
    EXPECT_TRUE(secondOk);
    const int after = committed.load();
    while (committed.load() < after + 5) QThread::msleep(1);
    stop.store(true);
    writer.join();
    ASSERT_TRUE(ok);
    figure("batches_before_backup", before);
    figure("batches_during_backup", after - before);

    // Nothing beside the copy, which is encrypted with the store's passphrase.
    EXPECT_EQ(QDir(dataDir() + QStringLiteral("/backup")).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("copy.db"), QStringLiteral("second.db")}));
    EXPECT_EQ(StoreReader(second, QString::fromLatin1(kPassphrase))
                  .scalar(QStringLiteral("PRAGMA integrity_check")),
              QVariant(QStringLiteral("ok")));
    EXPECT_TRUE(shell(target, QString(), QStringLiteral("SELECT COUNT(*) FROM ChatMsg;"))
                    .contains("file is encrypted or is not a database"));
    const StoreReader copy(target, QString::fromLatin1(kPassphrase));
    ASSERT_EQ(copy.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(copy.rowCount(QStringLiteral("TableVersion")), 15);
    EXPECT_EQ(copy.scalar(QStringLiteral("SELECT COUNT(*) FROM ChatMsg WHERE msgID>=1000000")).toInt(), 2000);
    std::map<int, int> rows;
    KivSQLite::KivSqlQuery q(copy.connection());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT content FROM ChatMsg WHERE content LIKE 'b%'")));
    const QRegularExpression pattern(QStringLiteral("^b(\\d+):\\d+/\\d+$"));
    for (; q.hasRow(); q.getNextRow()) {
        const QRegularExpressionMatch m = pattern.match(q.value(0).toString());
        if (m.hasMatch()) ++rows[m.captured(1).toInt()];
    }
    for (int batch = 0; batch < before; ++batch) EXPECT_EQ(rows[batch], kBatchSize) << "batch " << batch;
    for (const auto& entry : rows)
        EXPECT_EQ(entry.second, kBatchSize) << "batch " << entry.first << " in part";
    EXPECT_LE(static_cast<int>(rows.size()), after + 1);

    // The engine opens the copy as a store of its own.
    stopEngine();
    const QString copyDir = dataDir() + QStringLiteral("/copied");
    ASSERT_TRUE(QDir().mkpath(copyDir + QStringLiteral("/history")));
    ASSERT_TRUE(QFile::copy(target, copyDir + QStringLiteral("/history/CH4242S_3.0.db")));
    KivUtils::setServer2path(copyDir);
    openStore(kUid, QString::fromLatin1(kPassphrase));
    int count = 0;
    EXPECT_TRUE(engine->queryChatMsgCount(count));
    EXPECT_GE(count, 2000 + before * kBatchSize);
    stopEngine();
}

}  // namespace
