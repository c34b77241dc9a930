/*
 * Runs an engine on a temporary store for each test and opens separate connections to inspect what
 * it stored. The data path and passphrase are set before the engine starts and cleared after its
 * release. Starting waits until a separate reader sees the table versions or the tries run out.
 */
#include "EngineFixture.h"

#include <QThread>

#include "KivUtils/KivUtils.h"
#include "connection/StoreFiles.h"

const char* const EngineTest::kPassphrase = "test-passphrase-not-a-secret";

StoreReader::StoreReader(const QString& path, const QString& passphrase) {
    try {
        m_db = std::make_shared<SQLite::Database>(path.toUtf8().constData(), SQLite::OPEN_READWRITE, 5000);
        KivEngine::StoreFiles::configure(*m_db, KivEngine::StoreRole::Maintenance,
                                         KivEngine::KeyStatement::passphrase(passphrase));
    } catch (const std::exception&) {
        // An exception from opening or configuring drops the connection, so the caller sees
        // isOpen() false.
        m_db.reset();
    }
}

std::string searchIndexKey(const QString& storePath, const QString& passphrase) {
    const StoreReader store(storePath, passphrase);
    KivEngine::KeyStatement key;
    // isOpen() is tested first because the second test dereferences the connection.
    if (!store.isOpen() || !KivEngine::StoreFiles::searchIndexKey(*store.connection(), passphrase, key))
        return std::string();
    return key.text();
}

QVariant StoreReader::scalar(const QString& sql) const {
    KivSQLite::KivSqlQuery query(m_db);
    if (!query.exec(sql) || !query.hasRow()) return QVariant();
    return query.value(0);
}

int StoreReader::rowCount(const QString& table) const {
    const QVariant v = scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
    // An empty table gives 0, which keeps -1 for a failed query.
    return v.isValid() ? v.toInt() : -1;
}

bool StoreReader::exec(const QString& sql) const {
    KivSQLite::KivSqlQuery query(m_db);
    return query.exec(sql);
}

void EngineTest::SetUp() {
    ASSERT_TRUE(m_dir.isValid());
    KivUtils::setServer2path(m_dir.path());
    KivEngine::setDataBasePassphrase(QString::fromLatin1(kPassphrase));
    startEngine();
}

void EngineTest::TearDown() {
    stopEngine();
    KivEngine::setDataBasePassphrase(QString());
    KivUtils::setServer2path(QString());
}

void EngineTest::startEngine(quint64 uid) {
    // Set before the wait below, whose reader takes its path from m_uid.
    m_uid = uid;
    engine = KivEngine::DataBaseEngine::instance();
    engine->init(uid);
    waitForTableVersions();
}

void EngineTest::stopEngine() {
    KivEngine::DataBaseEngine::release();
    engine = nullptr;
}

void EngineTest::waitForTableVersions() {
    const StoreReader store = reader();
    // 500 tries with 10 ms sleeps give about 5 seconds; a failed count (-1) only leads to another
    // try.
    for (int i = 0; i < 500; ++i) {
        if (store.rowCount(QStringLiteral("TableVersion")) == 15) return;
        QThread::msleep(10);
    }
    ADD_FAILURE() << "TableVersion was not written in time";
}

QString EngineTest::dbPath(quint64 uid) const {
    return KivEngine::StoreFiles::storePath(m_dir.path(), uid, true);
}
