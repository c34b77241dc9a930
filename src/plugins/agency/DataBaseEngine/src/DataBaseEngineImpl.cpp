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

namespace {

// The key statement. Every single quote of the passphrase is doubled, so the passphrase stays one
// SQL string literal whatever it contains; one without quotes gives the plain "PRAGMA key='...';".
std::string keyStatement(const QString& passphrase) {
    QString quoted = passphrase;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("PRAGMA key='%1';").arg(quoted).toStdString();
}

}  // namespace

DataBaseEngineImpl::DataBaseEngineImpl(QObject* parent)
    : KivEngine::DataBaseEngine(parent), m_pConnectionPool(), m_mutex(), m_tableVersionFuture() {
    auto factory =
        std::shared_ptr<CP::ConnectionFactory<SQLite::Database>>(std::make_shared<SqliteFactory>());
    m_pConnectionPool = std::shared_ptr<Pool>(new Pool(10, factory));
}

DataBaseEngineImpl::~DataBaseEngineImpl() {
    if (m_tableVersionFuture.isRunning()) m_tableVersionFuture.waitForFinished();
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
    m_pSearch = KivEngine::MessageSearch::start(m_pConnectionPool, &m_mutex);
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

std::shared_ptr<SQLite::Database> DataBaseEngineImpl::SqliteFactory::create(int /*index*/) {
    const QString passphrase = KivEngine::dataBasePassphrase();
    const QString path = QStringLiteral("%1/history/CH%2%3_3.0.db")
                             .arg(KivUtils::getServer2path())
                             .arg(g_uid.load())
                             .arg(passphrase.isEmpty() ? QString() : QStringLiteral("S"));
    qDebug() << path;
    std::shared_ptr<SQLite::Database> connection;
    try {
        connection = std::make_shared<SQLite::Database>(path.toUtf8().constData(),
                                                        SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE,
                                                        KivEngine::dataBaseBusyTimeout(), nullptr);
        connection->exec(keyStatement(passphrase));
        connection->exec("PRAGMA cipher_compatibility = 3;");
        connection->exec("PRAGMA journal_mode=WAL;");
        connection->exec("PRAGMA synchronous=FULL;");
        connection->exec("PRAGMA foreign_keys=ON;");
        // The log file is cut back to this size whenever it starts over, so one large write (a
        // 10 MB message) does not leave a log of that size behind for the rest of the session.
        // A connection setting only; the file format is unchanged.
        connection->exec(
            "PRAGMA journal_size_limit=" + std::to_string(KivEngine::StoreOperation::kWalBoundBytes) + ";");
        KivEngine::MessageSearch::watch(connection->handle());
    } catch (const std::exception& e) {
        // A wrong passphrase shows here (the first pragma that reads the file fails); the
        // connection is still handed out and its statements fail and are logged.
        qDebug() << "exception: " << e.what();
    }
    return connection;
}

void DataBaseEngineImpl::SqliteFactory::destroy(std::shared_ptr<SQLite::Database> connection) {
    connection.reset();
}
