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
#include "OpenStoreRegistry.h"
#include "Settings.h"

namespace KivEngine {
std::atomic<quint64> g_uid{0};
}  // namespace KivEngine

using KivEngine::g_uid;

namespace {

// The store holds one user's private messages: a store file the engine makes is the user's alone
// (0600, whatever the process umask), and SQLite gives its -wal and -shm the mode of the store file.
// An existing file is left as it is.
void createPrivateFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // there already, or not creatable: the open that follows says why
    if (::fchmod(fd, 0600) != 0) qWarning() << "cannot make the store file private:" << errno;
    ::close(fd);
}

// The store file of the current user under the current passphrase. One pass: a data directory
// holding "%1" or "%2" is not filled in again.
QString currentStorePath(const QString& passphrase) {
    return QStringLiteral("%1/history/CH%2%3_3.0.db")
        .arg(KivUtils::getServer2path(), QString::number(g_uid.load()),
             passphrase.isEmpty() ? QString() : QStringLiteral("S"));
}

}  // namespace

DataBaseEngineImpl::DataBaseEngineImpl(QObject* parent)
    : KivEngine::DataBaseEngine(parent), m_pConnectionPool(), m_mutex(), m_tableVersionFuture() {
    auto factory =
        std::shared_ptr<CP::ConnectionFactory<SQLite::Database>>(std::make_shared<SqliteFactory>(&m_mutex));
    m_pConnectionPool = std::shared_ptr<Pool>(new Pool(10, factory));
}

DataBaseEngineImpl::~DataBaseEngineImpl() {
    if (m_tableVersionFuture.isRunning()) m_tableVersionFuture.waitForFinished();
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
    const QString passphrase = KivEngine::dataBasePassphrase();
    m_pSearch = KivEngine::MessageSearch::start(
        m_pConnectionPool, &m_mutex,
        KivEngine::SearchStore{currentStorePath(passphrase), passphrase, KivEngine::dataBaseBusyTimeout()});
    qDebug() << "elipsed:" << timer.elapsed();
}

// A history directory the engine makes is the user's alone (0700, whatever the umask); one that
// exists keeps its mode.
bool DataBaseEngineImpl::generateDbFile() {
    const QString dataDir = KivUtils::getServer2path();
    const QString path = dataDir + QStringLiteral("/history");
    if (QFileInfo(path).exists()) return true;
    const QByteArray name = QFile::encodeName(path);
    if (!QDir().mkpath(dataDir)) {
        qWarning() << "Can't create history dir";
        return false;
    }
    if (::mkdir(name.constData(), 0700) != 0) {
        if (errno == EEXIST) return true;  // made meanwhile by another thread or process
        qWarning() << "Can't create history dir";
        return false;
    }
    if (::chmod(name.constData(), 0700) != 0) qWarning() << "cannot make the history dir private";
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
    const QString path = currentStorePath(passphrase);
    qDebug() << path;
    createPrivateFile(path);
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
        KivEngine::MessageSearch::watch(connection->handle());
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
