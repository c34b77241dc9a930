// kivdb salvage, check and export on stores damaged in every place a support engineer meets: page 1,
// a page of the schema, the page of the schema that defines the message table (also with the table of unsent
// messages emptied, as it usually is, and with the message table's root page), one and a hundred pages of the
// message table, the root page of that table, the last hundred pages cut off, a damaged frame of the -wal and
// a damaged -wal header; each on an encrypted and on an unencrypted store. For each: the rows kept, the rows
// reported lost, the exit status, and that every row kept is the row as stored.
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "EngineFixture.h"
#include "KivdbRun.h"
#include "PageLog.h"

namespace {

const QString kPassphrase = QStringLiteral("kivdb-salvage-test-passphrase");
const QString kUid = QStringLiteral("4242");
constexpr int kMessages = 12000;
constexpr int kLogChanges = 1000;  // transactions left in the -wal of the copies with a log

QString fileName(bool encrypted) {
    return QStringLiteral("CH%1%2_3.0.db").arg(kUid, encrypted ? "S" : "");
}

// One generated store per kind, made once for the suite: the store alone, and a copy of the
// folder taken while a connection had kLogChanges one-row transactions in its -wal.
struct Fixture {
    QTemporaryDir dir;
    QString passphrase;
    QString store;                // <dir>/plain/history/<file>
    QString logged;               // <dir>/logged/history/<file>, with -wal and -shm
    QHash<qint64, QString> rows;  // ChatMsg rows of `store` by localID
    int pageSize = 0;
    QList<qint64> leaves;  // ChatMsg pages but the root
    qint64 root = 0;       // ChatMsg root page
    QList<qint64> schemaPages;
    QList<qint64> chatMsgSchemaPages;  // the pages of sqlite_master that hold ChatMsg's definition
    qint64 pages = 0;
};

QString rowText(const QVariant& msgId, const QVariant& content, const QVariant& extra) {
    return msgId.toString() + "|" + content.toString() + "|" + extra.toString();
}

QHash<qint64, QString> chatRows(const QString& path, const QString& passphrase,
                                const QString& table = QStringLiteral("ChatMsg")) {
    QHash<qint64, QString> rows;
    const StoreReader store(path, passphrase);
    KivSQLite::KivSqlQuery q(store.connection());
    EXPECT_TRUE(q.exec("SELECT localID, msgID, content, extra FROM " + table));
    for (bool row = q.hasRow(); row; row = q.getNextRow())
        rows[q.value(0).toLongLong()] = rowText(q.value(1), q.value(2), q.value(3));
    return rows;
}

std::unique_ptr<Fixture> makeFixture(bool encrypted) {
    auto f = std::make_unique<Fixture>();
    f->passphrase = encrypted ? kPassphrase : QString();
    const QString data = f->dir.path() + "/plain";
    const KivdbRun made = runKivdb(
        {"--data-dir", data, "--uid", kUid, "generate", "--conversations", "12", "--messages",
         QString::number(kMessages), "--pending", "9", "--groups", "3", "--members", "4", "--seed", "7"},
        f->passphrase);
    EXPECT_EQ(made.code, 0) << made.all().toStdString();
    f->store = data + "/history/" + fileName(encrypted);
    f->rows = chatRows(f->store, f->passphrase);
    const QList<qint64> tablePages =
        PageLog::pagesReadBy(f->store, f->passphrase, "SELECT * FROM ChatMsg NOT INDEXED", f->pageSize);
    const StoreReader reader(f->store, f->passphrase);
    f->root = reader.scalar("SELECT rootpage FROM sqlite_master WHERE name='ChatMsg'").toLongLong();
    f->pages = reader.scalar("PRAGMA page_count").toLongLong();
    // Every page of the table's b-tree but its root: mostly leaves, a few interior pages.
    f->leaves = tablePages;
    f->leaves.removeAll(f->root);
    int pageSize = 0;
    f->schemaPages = PageLog::pagesReadBy(f->store, f->passphrase, "SELECT 1", pageSize, true);
    f->chatMsgSchemaPages = PageLog::schemaPagesOf(f->store, f->passphrase, "ChatMsg", pageSize);

    // The copy with a log: one-row transactions that no checkpoint has moved into the file.
    const QString logged = f->dir.path() + "/logged";
    EXPECT_TRUE(QDir().mkpath(logged + "/history"));
    const QString base = f->dir.path() + "/base.db";
    EXPECT_TRUE(QFile::copy(f->store, base));
    {
        const StoreReader writer(base, f->passphrase);
        EXPECT_TRUE(writer.exec("PRAGMA wal_autocheckpoint=0"));
        for (int i = 0; i < kLogChanges; ++i)
            EXPECT_TRUE(writer.exec(QStringLiteral("INSERT INTO ChatMsg(msgID, clusterID, clusterType, type, "
                                                   "content, sentStatus) VALUES(%1, 1, 1, 1, 'logged %1', 1)")
                                        .arg(900000 + i)));
        f->logged = logged + "/history/" + fileName(encrypted);
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_TRUE(QFile::copy(base + suffix, f->logged + suffix));
    }
    return f;
}

// Made on first use, removed with their folders when the program ends.
std::unique_ptr<Fixture> g_fixtures[2];

const Fixture& fixture(bool encrypted) {
    std::unique_ptr<Fixture>& f = g_fixtures[encrypted ? 1 : 0];
    if (!f) f = makeFixture(encrypted);
    return *f;
}

void overwrite(const QString& path, qint64 offset, int bytes, quint32 seed) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    QByteArray noise(bytes, '\0');
    quint32 state = seed;
    for (char& b : noise) b = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    file.write(noise);
}

// The usual state of the table of unsent messages: they went, their id sequence stays (here at 60,
// above the local ids of ChatMsg's first page).
void emptyBizChatMsg(const Fixture& f, const QString& path) {
    const StoreReader store(path, f.passphrase);
    ASSERT_TRUE(store.exec("DELETE FROM BizChatMsg"));
    ASSERT_TRUE(store.exec("UPDATE sqlite_sequence SET seq = 60 WHERE name = 'BizChatMsg'"));
}

// Where a frame of the -wal starts.
qint64 frameOffset(int pageSize, qint64 frame) {
    return 32 + frame * (24 + pageSize);
}

struct DamageCase {
    const char* name;
    bool withLog;  // works on the copy with a -wal
    std::function<void(const Fixture&, const QString& path, QList<qint64>& damagedLeaves)> damage;
    int exitCode[2];       // unencrypted, encrypted
    bool messagesLost[2];  // whether ChatMsg rows may be lost (never more than the damaged leaves hold)
    bool logChangesLost;   // whether the report names changes of the log that could not be read
};

class KivdbSalvage : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!kivdbBuilt()) GTEST_SKIP() << "kivdb is not built here (KIV_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(m_dir.isValid());
    }
    QTemporaryDir m_dir;
};

TEST_P(KivdbSalvage, KeepsEveryRowOutsideTheDamageAndCountsTheRest) {
    const bool encrypted = GetParam();
    const Fixture& f = fixture(encrypted);
    ASSERT_EQ(f.rows.size(), kMessages);
    ASSERT_GT(f.leaves.size(), 200);
    ASSERT_GE(f.schemaPages.size(), 2) << "the schema spans page 1 and more";
    ASSERT_EQ(f.chatMsgSchemaPages.size(), 1);
    ASSERT_TRUE(f.schemaPages.contains(f.chatMsgSchemaPages.front()));

    const DamageCase cases[] = {
        {"page 1",
         false,
         [](const Fixture&, const QString& path, QList<qint64>&) { overwrite(path, 16, 64, 1); },
         {0, 0},
         {false, false},
         false},
        {"a page of the schema",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>&) {
             overwrite(path, (f.schemaPages.back() - 1) * f.pageSize + 8, 64, 2);
         },
         // {plain, encrypted}. Plain (4 KB pages): the last schema page also holds definitions of
         // empty tables without an id sequence, known empty by their roots, the empty pages no page points
         // to. Encrypted (small pages): it holds only index and trigger definitions, which the new store
         // makes anew. Nothing is lost either way.
         {0, 0},
         {false, false},
         false},
        {"the page of the schema that defines ChatMsg",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>&) {
             for (qint64 page : f.chatMsgSchemaPages) overwrite(path, (page - 1) * f.pageSize, f.pageSize, 8);
         },
         // The tables defined there are recognised by the shape of their records (ChatMsg and
         // BizChatMsg, alike, by their id sequences), the empty ones with an id sequence by its
         // having no entry for them.
         {0, 0},
         {false, false},
         false},
        {"the page of the schema that defines ChatMsg, BizChatMsg emptied",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>&) {
             emptyBizChatMsg(f, path);
             for (qint64 page : f.chatMsgSchemaPages) overwrite(path, (page - 1) * f.pageSize, f.pageSize, 9);
         },
         // BizChatMsg's root is the one empty page no page points to: it is empty, nothing lost.
         {0, 0},
         {false, false},
         false},
        {"the schema page that defines ChatMsg and ChatMsg's root page, BizChatMsg emptied",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>&) {
             emptyBizChatMsg(f, path);
             for (qint64 page : {f.chatMsgSchemaPages.front(), f.root})
                 overwrite(path, (page - 1) * f.pageSize, f.pageSize, 10);
         },
         // Every page of ChatMsg is a tree of its own. Plain: BizChatMsg is defined on the same page,
         // and ChatMsg's first leaf fits both (its ids are below BizChatMsg's sequence): it goes to
         // neither and is counted lost, what BizChatMsg held is unknown. Encrypted: nothing is lost.
         {1, 0},
         {true, false},
         false},
        {"one page of ChatMsg",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>& damaged) {
             damaged = {f.leaves[f.leaves.size() / 2]};
             PageLog::damagePages(path, damaged, f.pageSize, 3);
         },
         {0, 1},
         {true, true},
         false},
        {"100 pages of ChatMsg",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>& damaged) {
             for (int i = 0; i < 100; ++i) damaged << f.leaves[i * f.leaves.size() / 100];
             PageLog::damagePages(path, damaged, f.pageSize, 4);
         },
         {1, 1},
         {true, true},
         false},
        {"the root page of ChatMsg",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>&) {
             overwrite(path, (f.root - 1) * f.pageSize + 4, 32, 5);
         },
         {0, 0},
         {false, false},
         false},
        {"the last 100 pages cut",
         false,
         [](const Fixture& f, const QString& path, QList<qint64>& damaged) {
             for (qint64 page : f.leaves)
                 if (page > f.pages - 100) damaged << page;
             QFile file(path);
             ASSERT_TRUE(file.resize((f.pages - 100) * f.pageSize));
         },
         {1, 1},
         {true, true},
         false},
        {"a frame of the -wal",
         true,
         [](const Fixture& f, const QString& path, QList<qint64>&) {
             const qint64 frames = (QFileInfo(path + "-wal").size() - 32) / (24 + f.pageSize);
             overwrite(path + "-wal", frameOffset(f.pageSize, frames / 20) + 24 + 100, 16, 6);
         },
         {1, 1},
         {false, false},
         true},
        {"the -wal header",
         true,
         [](const Fixture&, const QString& path, QList<qint64>&) { overwrite(path + "-wal", 24, 8, 7); },
         {1, 1},
         {false, false},
         true},
    };
    const double rowsPerLeaf = double(kMessages) / f.leaves.size();
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString work = m_dir.path() + "/" + QString::fromLatin1(c.name).replace(' ', '_');
        ASSERT_TRUE(QDir().mkpath(work + "/damaged/history"));
        const QString path = work + "/damaged/history/" + fileName(encrypted);
        const QString source = c.withLog ? f.logged : f.store;
        for (const char* suffix : {"", "-wal", "-shm"})
            if (QFileInfo::exists(source + suffix)) {
                ASSERT_TRUE(QFile::copy(source + suffix, path + suffix));
            }
        QList<qint64> damagedLeaves;
        c.damage(f, path, damagedLeaves);

        // What the damaged log still gives, as SQLite replays it (on a copy: replaying writes).
        QHash<qint64, QString> expected = f.rows;
        int logRowsReplayed = 0;
        if (c.withLog) {
            const QString copy = work + "/replayed.db";
            for (const char* suffix : {"", "-wal"}) ASSERT_TRUE(QFile::copy(path + suffix, copy + suffix));
            expected = chatRows(copy, f.passphrase);
            for (const QString& row : expected) logRowsReplayed += row.contains("|logged ") ? 1 : 0;
            ASSERT_LT(logRowsReplayed, kLogChanges) << "the damage stops the replay";
        }

        const QStringList at{"--data-dir", work + "/damaged", "--uid", kUid};
        const KivdbRun salvaged =
            runKivdb(at + QStringList{"--json", "salvage", "--out", work + "/new"}, f.passphrase);
        EXPECT_EQ(salvaged.code, c.exitCode[encrypted]) << salvaged.all().toStdString();
        const QJsonObject report = salvaged.json();
        QJsonObject chat;
        for (const QJsonValue t : report["tables"].toArray())
            if (t.toObject()["table"] == "ChatMsg") chat = t.toObject();
        const int kept = chat["rowsKept"].toInt();
        const int lost = chat["rowsLost"].toInt();

        // An unencrypted page has no HMAC: bytes damaged inside a row's text read as text, so
        // there only the damaged pages' rows may come out wrong.
        const QHash<qint64, QString> result =
            chatRows(work + "/new/history/" + fileName(encrypted), f.passphrase);
        EXPECT_EQ(result.size(), kept);
        int wrong = std::abs(kept + lost - expected.size());
        for (auto it = result.begin(); it != result.end(); ++it)
            wrong += expected.value(it.key()) != it.value();
        const double onDamaged = 2 * rowsPerLeaf * damagedLeaves.size();
        if (encrypted || damagedLeaves.isEmpty()) {
            EXPECT_EQ(wrong, 0) << "every row kept is the row as stored, every local id kept or counted lost";
        } else {
            EXPECT_LE(wrong, onDamaged);
        }
        if (c.messagesLost[encrypted]) {
            if (encrypted) {
                EXPECT_GT(lost, 0);
            }
            // At least 99% of the rows on pages not damaged are kept.
            EXPECT_GE(kept, 0.99 * (expected.size() - onDamaged))
                << damagedLeaves.size() << " leaves damaged";
        } else {
            EXPECT_EQ(lost, 0) << salvaged.out.toStdString();
        }
        const int logLost = report["logChangesLost"].toInt();
        if (c.logChangesLost) {
            EXPECT_EQ(logLost, kLogChanges - logRowsReplayed) << "one change per transaction";
            EXPECT_TRUE(
                salvaged.err.contains(QStringLiteral("the last %1 changes of the log could not be read")
                                          .arg(kLogChanges - logRowsReplayed)))
                << salvaged.err.toStdString();
            for (const char* command : {"check", "export"}) {
                const KivdbRun run = runKivdb(at + QStringList{command, "--out", work + "/export.jsonl"}.mid(
                                                       0, QString(command) == "check" ? 1 : 3),
                                              f.passphrase);
                EXPECT_EQ(run.code, 1) << command << ": " << run.all().toStdString();
                EXPECT_TRUE(run.all().contains("changes of the log could not be read"))
                    << run.all().toStdString();
            }
        } else {
            EXPECT_EQ(logLost, 0);
        }
        if (c.exitCode[encrypted] == 0) {
            EXPECT_TRUE(report["complete"].toBool());
        }
        // Rows read but not copied are counted lost (or the loss is said to be unknown).
        const double totalLost = report["rowsLost"].toDouble();
        EXPECT_TRUE(totalLost < 0 || totalLost >= report["rowsOnPagesOfNoTable"].toDouble())
            << salvaged.out.toStdString();
        // No message of ChatMsg is taken for an unsent one.
        const QHash<qint64, QString> unsent =
            chatRows(work + "/new/history/" + fileName(encrypted), f.passphrase, "BizChatMsg");
        for (auto it = unsent.begin(); it != unsent.end(); ++it)
            EXPECT_NE(f.rows.value(it.key()), it.value()) << "ChatMsg row " << it.key() << " in BizChatMsg";
        // The salvaged store is sound.
        const KivdbRun check = runKivdb({"--data-dir", work + "/new", "--uid", kUid, "check"}, f.passphrase);
        EXPECT_EQ(check.code, 0) << check.all().toStdString();
        std::printf("[ figures  ] %s, %s: ChatMsg kept %d, reported lost %d, log changes lost %d, exit %d\n",
                    encrypted ? "encrypted" : "plain", c.name, kept, lost, logLost, salvaged.code);
    }
}

// SQLite says the same of a wrong passphrase and of a damaged page 1; every command tells them apart.
TEST_P(KivdbSalvage, AWrongPassphraseIsToldFromADamagedPageOne) {
    const bool encrypted = GetParam();
    const Fixture& f = fixture(encrypted);
    const QString path = m_dir.path() + "/damaged/history/" + fileName(encrypted);
    ASSERT_TRUE(QDir().mkpath(m_dir.path() + "/damaged/history"));
    ASSERT_TRUE(QFile::copy(f.store, path));
    overwrite(path, 16, 64, 1);
    const QStringList at{"--data-dir", m_dir.path() + "/damaged", "--uid", kUid};
    for (const QStringList& command :
         {QStringList{"stats"}, QStringList{"check"}, QStringList{"export"}, QStringList{"sessions"},
          QStringList{"history", "5"}, QStringList{"info"}, QStringList{"search", "hello"},
          QStringList{"vacuum"}, QStringList{"backup", "--out", m_dir.path() + "/copy.db"}}) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const KivdbRun damaged = runKivdb(at + command, f.passphrase);
        EXPECT_EQ(damaged.code, 2);
        EXPECT_TRUE(damaged.err.contains("page 1 is damaged")) << damaged.err.toStdString();
        if (!encrypted) continue;
        const KivdbRun wrong =
            runKivdb(QStringList{"--data-dir", f.dir.path() + "/plain", "--uid", kUid} + command,
                     "not-the-passphrase");
        EXPECT_EQ(wrong.code, 2);
        EXPECT_TRUE(wrong.err.contains("wrong passphrase (no page of the file decrypts with it)"))
            << wrong.err.toStdString();
        EXPECT_FALSE(wrong.err.contains("page 1 is damaged"));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, KivdbSalvage, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Encrypted") : std::string("Plain");
                         });

}  // namespace
