// DataBaseEngineImpl::SqliteFactory (declared with the engine, DataBaseEngineImpl.h): the pool's
// connection factory. Opens the current user's store for a thread (file name, key, pragmas, the
// checkpoint hook) and the checkpoint thread's own connections; holds the raw keys it derived.

#include <QDebug>

#include "DataBaseEngineImpl.h"
#include "KivUtils/KivUtils.h"
#include "Settings.h"
#include "StoreFiles.h"
#include "stores/StoreSql.h"

using KivEngine::g_uid;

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
        KivEngine::MessageSearch::watch(*connection);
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

// A connection opened ahead of its thread has these compiled before the thread asks: the reads a
// window that opens on a new thread begins with (the conversation list, the last message, a history
// page, a message by id, the count). Twelve threads starting together then compile nothing, where
// twelve compiles at once queue on SQLite's process-wide allocator lock. The last message and the
// page in both their forms (the unsent messages' index with or without their position: which one a
// store has is read at init, and a spare may be opened before that). About 125 KiB a connection.
void DataBaseEngineImpl::SqliteFactory::prepareAhead(SQLite::Database& connection) {
    namespace Sql = KivEngine::StoreSql;
    static const char* const kTexts[] = {Sql::kQueryAllSessions,    Sql::kQueryVisibleSessions,
                                         Sql::kQueryLastChatMsg,    Sql::kQueryLastChatMsgByPosition,
                                         Sql::kQueryChatMsgsPage,   Sql::kQueryChatMsgsPageByPosition,
                                         Sql::kQueryChatMsgByMsgID, Sql::kQueryKeptCount};
    for (const char* text : kTexts) connection.prepareAhead(QString::fromLatin1(text));
}

void DataBaseEngineImpl::SqliteFactory::destroy(std::shared_ptr<SQLite::Database> connection) {
    connection.reset();
}
