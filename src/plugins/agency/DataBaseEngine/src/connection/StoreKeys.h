// StoreKeys: the raw SQLCipher key of each encrypted store an engine opens, derived once.
//
// Keying a connection with the passphrase makes SQLCipher run its key derivation (PBKDF2, about
// 35 ms) for every connection, that is for every thread that touches the store. The engine's
// factory opens each connection, then asks keyingFor() how to key it: the first open of a store
// derives the key itself from the passphrase and the file's salt (or, for a file about to be
// created, keys with the passphrase and derives the key once the file has its salt), and every
// later open of the same store, passphrase and salt is keyed with the raw key, which SQLCipher
// takes without any derivation. The file is the same either way. A key is remembered only after a
// connection keyed with it has read the store, so a wrong passphrase fails every connection
// exactly as before. The salt is read through the connection's own file (CipherKey.h): the store
// is never opened beside SQLite, which would drop the process's locks on it.
//
// Keys live only here, in memory: never logged, written, or put in an error text, and wiped when
// the StoreKeys goes (with the engine's factory). m_mutex guards m_entries; it is also held by a
// Keying that is deriving, so two threads opening a store for the first time derive once.
#pragma once

#include <QString>
#include <mutex>
#include <string>
#include <vector>

#include "KivSqlCipherCppEngine/CipherKey.h"
#include "StoreFiles.h"
#include "ThreadSafety.h"

namespace KivEngine {

class StoreKeys {
public:
    StoreKeys() = default;
    ~StoreKeys();
    StoreKeys(const StoreKeys&) = delete;
    StoreKeys& operator=(const StoreKeys&) = delete;

    // How one connection is keyed. Movable, not copyable; wipes its key text when it goes.
    class Keying {
    public:
        Keying(Keying&&) = default;
        Keying& operator=(Keying&&) = delete;
        ~Keying();

        // The key statement to run first on the connection.
        const KeyStatement& statement() const { return m_statement; }
        // To be called once the connection has been keyed and has read the store: remembers the
        // key this open derived, or derives it now from the salt the open has put on disk.
        void succeeded();

    private:
        friend class StoreKeys;
        enum class Learn { Nothing, Derived, AfterOpen };
        Keying() = default;

        StoreKeys* m_owner = nullptr;
        std::unique_lock<std::mutex> m_deriving;  // held while this open derives the store's key
        KeyStatement m_statement;
        Learn m_learn = Learn::Nothing;
        std::string m_path;
        sqlite3* m_connection = nullptr;  // the connection being keyed; outlives the Keying
        std::string m_passphrase;
        SQLite::CipherSalt m_salt{};
        SQLite::CipherKey m_key{};
    };

    // The keying of a connection just opened (not yet keyed) under passphrase. An empty passphrase
    // gives the plain key statement of an unencrypted store.
    Keying keyingFor(const SQLite::Database& connection, const QString& passphrase);

    // The key statement of the search index of the store open on store (a connection this factory
    // keyed): derived from the store's raw key when it is remembered, so no second derivation runs
    // (StoreFiles::searchIndexKey otherwise, which derives the store's key once and remembers it).
    // False when the store does not read with the passphrase: no index is to be opened or made.
    bool searchIndexKey(SQLite::Database& store, const QString& passphrase, KeyStatement& out);

private:
    struct Entry {
        std::string path;
        std::string passphrase;
        SQLite::CipherSalt salt{};
        SQLite::CipherKey key{};
    };
    void remember(const std::string& path, const std::string& passphrase, const SQLite::CipherSalt& salt,
                  const SQLite::CipherKey& key) KIV_REQUIRES(m_mutex);
    static void wipe(Entry& entry);

    Mutex m_mutex;
    std::vector<Entry> m_entries KIV_GUARDED_BY(m_mutex);  // one per store and passphrase
};

}  // namespace KivEngine
