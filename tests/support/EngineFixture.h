// EngineTest: the fixture of the store suites. Each test gets its own temporary data directory, a
// passphrase, an engine from instance() with init(kUid) done and its table versions written, and
// the engine is released afterwards. StoreReader opens the same file independently (its own
// connection, through the SQL layer) to check what is really stored.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>
#include <string>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"
#include "LogCapture.h"

// An independent connection to a store file, keyed like the engine's.
class StoreReader {
public:
    StoreReader(const QString& path, const QString& passphrase);
    bool isOpen() const { return m_db != nullptr; }
    // First column of the first row, or an invalid QVariant (also on failure).
    QVariant scalar(const QString& sql) const;
    // Row count of a table (-1 on failure).
    int rowCount(const QString& table) const;
    // Runs a statement; false on failure.
    bool exec(const QString& sql) const;
    std::shared_ptr<SQLite::Database> connection() const { return m_db; }

private:
    std::shared_ptr<SQLite::Database> m_db;
};

// The key statement the engine keys the search index of the store at storePath with (derived from
// the store's key); empty when the store does not read with the passphrase.
std::string searchIndexKey(const QString& storePath, const QString& passphrase);

class EngineTest : public ::testing::Test {
public:
    static constexpr quint64 kUid = 4242;
    static const char* const kPassphrase;

protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the engine and inits it for uid (SetUp does this with kUid).
    void startEngine(quint64 uid = kUid);
    void stopEngine();
    // Waits until the background table-version write has stored its 15 rows.
    void waitForTableVersions();

    QString dataDir() const { return m_dir.path(); }
    QString dbPath() const { return dbPath(m_uid); }
    QString dbPath(quint64 uid) const;
    StoreReader reader() const { return StoreReader(dbPath(), QString::fromLatin1(kPassphrase)); }
    // The key statement of this store's search index.
    std::string indexKey() const { return searchIndexKey(dbPath(), QString::fromLatin1(kPassphrase)); }

    KivEngine::DataBaseEngine* engine = nullptr;
    QTemporaryDir m_dir;
    quint64 m_uid = kUid;
};
