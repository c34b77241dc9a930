// Engine start-up: construction, init, the history directory and the connection factory.
#include "DataBaseEngineImpl.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "KivUtils/KivUtils.h"
#include "Settings.h"

namespace KivEngine {
std::atomic<quint64> g_uid{0};
}  // namespace KivEngine

using KivEngine::g_uid;

DataBaseEngineImpl::DataBaseEngineImpl(QObject* parent)
    : KivEngine::DataBaseEngine(parent), m_pConnectionPool(), m_mutex(), m_tableVersionFuture() {
    auto factory =
        std::shared_ptr<CP::ConnectionFactory<SQLite::Database>>(std::make_shared<SqliteFactory>(&m_mutex));
    m_pConnectionPool = std::shared_ptr<Pool>(new Pool(10, factory));
}

DataBaseEngineImpl::~DataBaseEngineImpl() {
    if (m_tableVersionFuture.isRunning()) m_tableVersionFuture.waitForFinished();
    // The pool goes before m_mutex: its factory's checkpoint thread takes the engine mutex.
    m_pConnectionPool.reset();
}

void DataBaseEngineImpl::init(quint64 uid) {
    g_uid = uid;
    QElapsedTimer timer;
    timer.start();
    if (!generateDbFile()) {
        qWarning() << "generateDbFile fail";
        return;
    }
    createTables();
    qDebug() << "elipsed:" << timer.elapsed();
}

bool DataBaseEngineImpl::generateDbFile() {
    const QString path = QStringLiteral("%1/history").arg(KivUtils::getServer2path());
    if (QFileInfo(path).exists()) return true;
    if (!QDir().mkpath(path)) {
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
    const QString passphrase = KivEngine::dataBasePassphrase();
    const QString path = QStringLiteral("%1/history/CH%2%3_3.0.db")
                             .arg(KivUtils::getServer2path())
                             .arg(g_uid.load())
                             .arg(passphrase.isEmpty() ? QString() : QStringLiteral("S"));
    qDebug() << path;
    std::shared_ptr<SQLite::Database> connection;
    // The raw key of the store when this factory has derived it already (no second derivation).
    KivEngine::StoreKeys::Keying keying = m_keys.keyingFor(path.toUtf8().toStdString(), passphrase);
    try {
        connection = std::make_shared<SQLite::Database>(path.toUtf8().constData(),
                                                        SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE,
                                                        KivEngine::dataBaseBusyTimeout(), nullptr);
        connection->exec(keying.statement());
        connection->exec("PRAGMA cipher_compatibility = 3;");
        connection->exec("PRAGMA journal_mode=WAL;");
        connection->exec("PRAGMA synchronous=FULL;");
        connection->exec("PRAGMA foreign_keys=ON;");
        // The log file is cut back to this size whenever it starts over, so one large write (a
        // 10 MB message) does not leave a log of that size behind for the rest of the session.
        // A connection setting only; the file format is unchanged.
        connection->exec(
            "PRAGMA journal_size_limit=" + std::to_string(KivEngine::WalCheckpointer::kBoundBytes) + ";");
        keying.succeeded();
        m_pCheckpointer->watch(*connection);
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
    KivEngine::StoreKeys::Keying keying = m_keys.keyingFor(path, KivEngine::dataBasePassphrase());
    try {
        // No busy time-out: every checkpoint gives its own wait. No hook: it never writes.
        connection = std::make_shared<SQLite::Database>(path.c_str(), SQLite::OPEN_READWRITE, 0, nullptr);
        connection->exec(keying.statement());
        connection->exec("PRAGMA cipher_compatibility = 3;");
        connection->exec(
            "PRAGMA journal_size_limit=" + std::to_string(KivEngine::WalCheckpointer::kBoundBytes) + ";");
        connection->exec("SELECT count(*) FROM sqlite_master;");  // fails here on a key that does not fit
        keying.succeeded();
    } catch (const std::exception&) {
        connection.reset();
    }
    return connection;
}

void DataBaseEngineImpl::SqliteFactory::destroy(std::shared_ptr<SQLite::Database> connection) {
    connection.reset();
}
