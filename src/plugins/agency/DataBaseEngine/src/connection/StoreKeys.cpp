#include "StoreKeys.h"

namespace KivEngine {

namespace {
// The passphrase's bytes without a copy that would outlive the wiped original.
QByteArray passphraseBytes(const std::string& passphrase) {
    return QByteArray::fromRawData(passphrase.data(), static_cast<int>(passphrase.size()));
}
}  // namespace

StoreKeys::~StoreKeys() {
    MutexLocker lock(m_mutex);
    for (Entry& entry : m_entries) wipe(entry);
    m_entries.clear();
}

void StoreKeys::wipe(Entry& entry) {
    SQLite::wipeSecret(entry.passphrase);
    SQLite::wipeSecret(entry.key.data(), entry.key.size());
}

StoreKeys::Keying StoreKeys::keyingFor(const SQLite::Database& connection, const QString& passphrase) {
    const std::string& path = connection.fileName();
    Keying keying;
    if (passphrase.isEmpty()) {
        keying.m_statement = KeyStatement::passphrase(passphrase);
        return keying;
    }
    keying.m_owner = this;
    keying.m_path = path;
    keying.m_connection = connection.handle();
    keying.m_passphrase = passphrase.toStdString();
    // Read before the lock, so threads that open side by side do not queue for the file; read again
    // under it when missing, as the open that held the lock may have just made the file.
    bool haveSalt = SQLite::readCipherSalt(keying.m_connection, keying.m_salt);
    MutexLocker lock(m_mutex);
    if (!haveSalt) haveSalt = SQLite::readCipherSalt(keying.m_connection, keying.m_salt);
    if (haveSalt) {
        for (const Entry& entry : m_entries) {
            if (entry.path == path && entry.passphrase == keying.m_passphrase &&
                entry.salt == keying.m_salt) {
                keying.m_statement = KeyStatement::rawKey(entry.key);
                return keying;
            }
        }
    }
    // The first open of this store: the lock stays with the keying until the open is done, so the
    // threads that start beside it wait for one derivation instead of each running their own.
    keying.m_deriving = lock.handOver();
    if (haveSalt &&
        SQLite::deriveCipherKey(passphraseBytes(keying.m_passphrase), keying.m_salt, keying.m_key)) {
        keying.m_statement = KeyStatement::rawKey(keying.m_key);
        keying.m_learn = Keying::Learn::Derived;
    } else {
        // No salt yet (a store about to be created, or an empty file): SQLCipher picks the salt.
        keying.m_statement = KeyStatement::passphrase(passphrase);
        keying.m_learn = Keying::Learn::AfterOpen;
    }
    return keying;
}

bool StoreKeys::searchIndexKey(SQLite::Database& store, const QString& passphrase, KeyStatement& out) {
    try {
        store.exec("SELECT count(*) FROM sqlite_master;");  // fails on a key that does not fit
    } catch (const std::exception&) {
        return false;
    }
    if (passphrase.isEmpty()) return StoreFiles::searchIndexKey(store, passphrase, out);
    Entry wanted;
    wanted.path = store.fileName();
    wanted.passphrase = passphrase.toStdString();
    bool made = false;
    if (SQLite::readCipherSalt(store.handle(), wanted.salt)) {
        MutexLocker lock(m_mutex);
        for (const Entry& entry : m_entries) {
            if (entry.path == wanted.path && entry.passphrase == wanted.passphrase &&
                entry.salt == wanted.salt) {
                made = KeyStatement::searchIndex(entry.key, out);
                break;
            }
        }
        // Not remembered (the store was new when its first connection was keyed): derived now, once.
        if (!made && SQLite::deriveCipherKey(passphraseBytes(wanted.passphrase), wanted.salt, wanted.key)) {
            made = KeyStatement::searchIndex(wanted.key, out);
            if (made) remember(wanted.path, wanted.passphrase, wanted.salt, wanted.key);
        }
    }
    wipe(wanted);
    // A build that cannot derive keys keys the index with the passphrase.
    return made || StoreFiles::searchIndexKey(store, passphrase, out);
}

void StoreKeys::remember(const std::string& path, const std::string& passphrase,
                         const SQLite::CipherSalt& salt, const SQLite::CipherKey& key) {
    for (Entry& entry : m_entries) {
        if (entry.path == path && entry.passphrase == passphrase) {
            entry.salt = salt;
            entry.key = key;
            return;
        }
    }
    m_entries.push_back(Entry{path, passphrase, salt, key});
}

void StoreKeys::Keying::succeeded() {
    if (!m_owner || m_learn == Learn::Nothing || !m_deriving.owns_lock()) return;
    if (m_learn == Learn::AfterOpen) {
        if (!SQLite::readCipherSalt(m_connection, m_salt) ||
            !SQLite::deriveCipherKey(passphraseBytes(m_passphrase), m_salt, m_key))
            return;
    }
    m_owner->m_mutex.assertHeld();  // m_deriving holds it (tested above)
    m_owner->remember(m_path, m_passphrase, m_salt, m_key);
    m_learn = Learn::Nothing;
}

StoreKeys::Keying::~Keying() {
    SQLite::wipeSecret(m_passphrase);
    SQLite::wipeSecret(m_key.data(), m_key.size());
}

}  // namespace KivEngine
