// Engine start-up: construction, init, the history directory and the connection factory.
#include "DataBaseEngineImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <cerrno>

#include "KivUtils/KivUtils.h"
#include "Settings.h"
#include "connection/StoreFiles.h"
#include "maintenance/StoreMaintenance.h"

namespace KivEngine {
std::atomic<quint64> g_uid{0};
}  // namespace KivEngine

using KivEngine::g_uid;

namespace {
constexpr int kConnectionsOpenAhead = 12;
}  // namespace

DataBaseEngineImpl::DataBaseEngineImpl(QObject* parent)
    : KivEngine::DataBaseEngine(parent), m_pConnectionPool(), m_mutex(), m_tableVersionThread() {
    auto factory =
        std::shared_ptr<CP::ConnectionFactory<SQLite::Database>>(std::make_shared<SqliteFactory>(&m_mutex));
    m_pConnectionPool = std::shared_ptr<Pool>(new Pool(10, factory));
}

DataBaseEngineImpl::~DataBaseEngineImpl() {
    // Every thread the engine started has ended when release returns: the search worker, the table
    // version write, then (with the pool's factory) the checkpoint thread.
    if (m_pSearch) m_pSearch->stop();
    if (m_tableVersionThread.joinable()) m_tableVersionThread.join();
    // The pool goes before m_mutex (its factory's checkpoint thread takes the engine mutex), and the
    // store counts as open until the last connection of this engine has closed.
    m_pConnectionPool.reset();
    KivEngine::storeReleased(this);
}

void DataBaseEngineImpl::init(quint64 uid) {
    g_uid = uid;
    QElapsedTimer timer;
    timer.start();
    if (!generateDbFile()) {
        qWarning() << "generateDbFile fail";
        return;
    }
    KivEngine::storeOpening(this, uid, KivEngine::dataBasePassphrase());
    createTables();
    // New host threads are served from connections opened ahead, once the pool opens this user's
    // store: twelve threads starting together take one each instead of queueing for opens.
    m_pConnectionPool->openAhead(kConnectionsOpenAhead);
    const QString passphrase = KivEngine::dataBasePassphrase();
    m_pSearch = KivEngine::MessageSearch::start(
        m_pConnectionPool, &m_mutex,
        KivEngine::SearchStore{
            KivEngine::StoreFiles::storePath(KivUtils::getServer2path(), uid, !passphrase.isEmpty()),
            passphrase, KivEngine::dataBaseBusyTimeout()});
    qDebug() << "elipsed:" << timer.elapsed();
}

// A folder the engine makes (the history directory, and the data directory when it is missing) is
// the user's alone (0700, whatever the umask); one that exists keeps its mode.
bool DataBaseEngineImpl::generateDbFile() {
    const QString path = KivEngine::StoreFiles::historyDirectory(KivUtils::getServer2path());
    if (QFileInfo(path).exists()) return true;
    if (!KivEngine::StoreFiles::createPrivateDirectory(path)) {
        qWarning() << "Can't create history dir";
        return false;
    }
    return true;
}

DataBaseEngineImpl::SqliteFactory::SqliteFactory(std::mutex* writers)
    : m_pCheckpointer(std::make_shared<KivEngine::WalCheckpointer>(
          [this](const std::string& path) { return openForCheckpoints(path); }, writers)) {}

DataBaseEngineImpl::SqliteFactory::~SqliteFactory() {
    // The thread opens its connections through this factory's keys: it ends first.
    m_pCheckpointer->stop();
}

std::shared_ptr<SQLite::Database> DataBaseEngineImpl::SqliteFactory::create(int /*index*/) {
    using KivEngine::StoreRole;
    const QString passphrase = KivEngine::dataBasePassphrase();
    const QString path =
        KivEngine::StoreFiles::storePath(KivUtils::getServer2path(), g_uid.load(), !passphrase.isEmpty());
    qDebug() << path;
    // The store holds one user's private messages: a store file the engine makes is the user's
    // alone, and SQLite gives its -wal and -shm the mode of the store file.
    KivEngine::StoreFiles::createPrivateFile(path);
    std::shared_ptr<SQLite::Database> connection;
    try {
        connection =
            KivEngine::StoreFiles::openFile(path, StoreRole::EngineThread, KivEngine::dataBaseBusyTimeout());
        // The raw key of the store when this factory has derived it already (no second derivation).
        KivEngine::StoreKeys::Keying keying = m_keys.keyingFor(*connection, passphrase);
        KivEngine::StoreFiles::configure(*connection, StoreRole::EngineThread, keying.statement());
        keying.succeeded();
        m_pCheckpointer->watch(*connection);
        KivEngine::MessageSearch::watch(connection->handle());
        try {
            // The schema read now, while the connection may still be one opened ahead of its
            // thread; a read that fails here fails again, and is logged, at the first statement.
            connection->exec("SELECT count(*) FROM sqlite_master;");
        } catch (const std::exception&) {
        }
    } catch (const std::exception& e) {
        // A wrong passphrase shows here (the first pragma that reads the file fails); the
        // connection is still handed out and its statements fail and are logged.
        qDebug() << "exception: " << e.what();
    }
    return connection;
}

std::shared_ptr<SQLite::Database> DataBaseEngineImpl::SqliteFactory::openForCheckpoints(
    const std::string& path) {
    std::shared_ptr<SQLite::Database> connection;
    using KivEngine::StoreRole;
    try {
        // No busy time-out: every checkpoint gives its own wait. No hook: it never writes.
        connection =
            KivEngine::StoreFiles::openFile(QString::fromStdString(path), StoreRole::Checkpointer, 0);
        KivEngine::StoreKeys::Keying keying = m_keys.keyingFor(*connection, KivEngine::dataBasePassphrase());
        KivEngine::StoreFiles::configure(*connection, StoreRole::Checkpointer, keying.statement());
        keying.succeeded();
    } catch (const std::exception&) {
        connection.reset();
    }
    return connection;
}

void DataBaseEngineImpl::SqliteFactory::destroy(std::shared_ptr<SQLite::Database> connection) {
    connection.reset();
}
