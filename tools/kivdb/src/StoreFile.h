// StoreFile: the tool's own read-only connection to a store file, through which every command but
// demo, generate and salvage reads (the engine's init would write TableVersion and migrate).
//
// The file is opened with SQLite::OPEN_READONLY, so no statement run here can change it. SQLite
// still creates the -wal and -shm files for a reader of a WAL store, and writes its read marks into
// the -shm: when the connection closes and no other process has the store open, StoreFile puts the
// history folder back as it found it (removes the files it created, restores the bytes and times of
// a -shm that was there). With another connection on the store (of any process, this one included:
// the kernel's lock table tells, so the store and its -shm are never opened beside SQLite) those
// files are that connection's and are left alone. The key statement is the only place the passphrase goes.
// Used by one thread; owns its connection.
#pragma once

#include <sys/stat.h>

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <memory>

#include "KivSqlCipherCppEngine/Database.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

struct SchemaEntry {
    QString type;  // table, index, trigger or view
    QString name;
    QString table;
    QString sql;
    quint32 rootPage = 0;
};

struct TableVersionRow {
    int id = 0;
    int version = 0;
    QString desc;
};

class StoreFile {
public:
    // Opens and keys the file, then reads its schema to prove the key. Null with a message when
    // the file is missing, is empty or holds no store (no TableVersion table), or the passphrase
    // does not open it.
    static std::unique_ptr<StoreFile> open(const QString& path, const QString& passphrase, QString& error);
    // The search index beside an open store (StoreFiles::searchIndexPath), read-only with the
    // index's key (derived from the store's, StoreFiles::searchIndexKey) and cipher settings and the
    // same care for the folder. Null with a message when there is no index file or it cannot be
    // opened; what it holds is for the search to judge (ReadOnlySearch.h).
    static std::unique_ptr<StoreFile> openIndex(const StoreFile& store, const QString& passphrase,
                                                QString& error);
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // Closes the connection and tidies the folder (see above). Every query on it must be gone.
    void close();

    std::shared_ptr<SQLite::Database> connection() const { return m_db; }
    const QString& path() const { return m_path; }

    QVector<SchemaEntry> schema(bool* ok = nullptr) const;
    // The store's own tables (sqlite_sequence and the other internal ones left out), in schema order.
    QStringList tables(bool* ok = nullptr) const;
    // COUNT(*) of a table; -1 when it fails.
    qint64 rowCount(const QString& table) const;
    // The first column of the first row of a statement; invalid on failure or no row.
    QVariant scalar(const QString& sql, QString* error = nullptr) const;
    QVector<TableVersionRow> tableVersions(bool* ok = nullptr) const;

    // What the history folder held before the connection opened.
    struct Sidecar {
        QString path;
        bool existed = false;
        QByteArray bytes;  // of a -shm that existed
        struct timespec times[2] = {};
    };
    struct FolderState {
        QString folder;
        struct timespec folderTimes[2] = {};
        Sidecar wal, shm;
        bool foreign = false;  // another connection had the store open when this one opened
    };

private:
    // Opens path read-only for role, noting the folder's state first; null with a message.
    static std::unique_ptr<StoreFile> openAs(const QString& path, KivEngine::StoreRole role,
                                             const KivEngine::KeyStatement& key, QString& error);
    StoreFile(std::shared_ptr<SQLite::Database> db, const QString& path, FolderState state)
        : m_db(std::move(db)), m_path(path), m_state(std::move(state)) {}

    std::shared_ptr<SQLite::Database> m_db;
    QString m_path;
    FolderState m_state;
};

// A table or column name as an SQL identifier: names come from the file, never trusted as text.
QString quotedIdentifier(const QString& identifier);

}  // namespace Kivdb
