// Engine start-up: construction, init and the history directory. The pool's connection factory is
// connection/SqliteFactory.cpp.
#include "DataBaseEngineImpl.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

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
    auto factory = std::make_shared<SqliteFactory>(&m_mutex);
    m_factory = factory.get();
    m_pConnectionPool = std::shared_ptr<Pool>(
        new Pool(10, std::shared_ptr<CP::ConnectionFactory<SQLite::Database>>(factory)));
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
    // The index is keyed from the store's key, which this engine has derived already: no second
    // derivation. Without it (the store does not read with the passphrase) no index is made.
    std::shared_ptr<KivEngine::KeyStatement> indexKey;
    if (KivEngine::MessageSearch::enabled()) {
        const Connection connection = m_pConnectionPool->getConnection();
        auto key = std::make_shared<KivEngine::KeyStatement>();
        if (connection && m_factory->searchIndexKey(*connection, passphrase, *key)) indexKey = std::move(key);
    }
    m_pSearch = KivEngine::MessageSearch::start(
        m_pConnectionPool, &m_mutex,
        KivEngine::SearchStore{
            KivEngine::StoreFiles::storePath(KivUtils::getServer2path(), uid, !passphrase.isEmpty()),
            std::move(indexKey), KivEngine::dataBaseBusyTimeout()});
    // "elipsed" is the word hosts' log readers look for; kept on purpose, do not correct it.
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
