/*
 * Registers an SQLite VFS that notes the file offset of each main database read in one global set,
 * and turns those offsets into page numbers. A measurement opens a keyed connection through it,
 * empties the set, runs a statement and reads what the set then holds. Damaging pages bypasses
 * SQLite and writes to the file directly, taking page numbers of the kind the measurements return.
 */
#include "PageLog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QSet>
#include <algorithm>

#include "ForwardingVfs.h"

namespace {

sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;
QSet<qint64> g_offsets;
// forward has to stay first: the sqlite3_file pointer from SQLite is cast to File here and also
// handed on to ForwardingVfs.
struct File {
    ForwardingVfs::File forward;
    bool mainDb;
};
sqlite3_io_methods g_methods;
int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (reinterpret_cast<File*>(f)->mainDb) g_offsets.insert(offset);
    return ForwardingVfs::xRead(f, buffer, amount, offset);
}
int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    // Only the main database is marked, so reads of a journal or WAL file do not mix their offsets
    // into the set.
    reinterpret_cast<File*>(f)->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    return ForwardingVfs::openBelow(g_real, name, f, static_cast<int>(sizeof(File)), flags, outFlags,
                                    &g_methods);
}
void install() {
    if (g_real) return;
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = ForwardingVfs::over(g_real, "kivdb-test-pagelog", static_cast<int>(sizeof(File)), xOpen);
    g_methods = ForwardingVfs::passThrough(2);
    // Replaces the pass-through read, so it must come after the whole table is assigned.
    g_methods.xRead = xRead;
    // The 0 keeps this VFS from becoming the default: only connections that name it are logged.
    sqlite3_vfs_register(&g_vfs, 0);
}

qint64 scalar(sqlite3* db, const QByteArray& sql) {
    sqlite3_stmt* st = nullptr;
    // Stays -1 when the statement fails or gives no row.
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
}

// A read-only connection through the logging VFS, keyed; its page size in pageSize.
sqlite3* openLogged(const QString& path, const QString& passphrase, int& pageSize) {
    install();
    sqlite3* db = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, "kivdb-test-pagelog"),
        SQLITE_OK);
    QString quoted = passphrase;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    const QByteArray key = "PRAGMA key='" + quoted.toUtf8() + "';";
    sqlite3_exec(db, key.constData(), nullptr, nullptr, nullptr);
    pageSize = static_cast<int>(scalar(db, "PRAGMA page_size"));
    return db;
}

QList<qint64> pagesOf(const QSet<qint64>& offsets, int pageSize) {
    QList<qint64> pages;
    // With 4096-byte pages, offset 8192 is page 3. Different offsets inside one page each add its
    // number, so a page can be listed twice.
    for (qint64 offset : offsets) pages << offset / pageSize + 1;
    std::sort(pages.begin(), pages.end());
    return pages;
}

}  // namespace

namespace PageLog {

QList<qint64> pagesReadBy(const QString& path, const QString& passphrase, const QString& sql, int& pageSize,
                          bool withSchema) {
    sqlite3* db = openLogged(path, passphrase, pageSize);
    g_offsets.clear();
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    // If the schema read offsets 0 and 4096 and the statement 0 and 8192, the result is page 3
    // alone, or pages 1, 2 and 3 with the schema.
    const QSet<qint64> schema = g_offsets;
    g_offsets.clear();
    EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    QSet<qint64> read = g_offsets;
    if (withSchema)
        read.unite(schema);
    else
        read.subtract(schema);
    sqlite3_close(db);
    return pagesOf(read, pageSize);
}

QList<qint64> schemaPagesOf(const QString& path, const QString& passphrase, const QString& name,
                            int& pageSize) {
    sqlite3* db = openLogged(path, passphrase, pageSize);
    QString literal = name;
    literal.replace(QLatin1Char('\''), QLatin1String("''"));
    const qint64 rowid = scalar(db, "SELECT rowid FROM sqlite_master WHERE name='" + literal.toUtf8() + "'");
    EXPECT_GT(rowid, 0) << name.toStdString();
    // With the cache emptied, a lookup by rowid reads page 1 and the pages of that one row.
    sqlite3_db_release_memory(db);
    g_offsets.clear();
    // Counting the characters of a text needs all of it, so its overflow pages are read too.
    scalar(db, "SELECT length(sql) FROM sqlite_master WHERE rowid=" + QByteArray::number(rowid));
    QList<qint64> pages = pagesOf(g_offsets, pageSize);
    pages.removeAll(1);
    sqlite3_close(db);
    return pages;
}

void damagePages(const QString& path, const QList<qint64>& pages, int pageSize, quint32 seed) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    quint32 state = seed;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (qint64 page : pages) {
        // The start is at most pageSize - 17 into the page, so the 16 bytes never reach the next
        // one: with 4096, the last start is 4079 and the last byte 4095.
        ASSERT_TRUE(file.seek((page - 1) * pageSize + static_cast<qint64>(next() % (pageSize - 16))));
        QByteArray bytes(16, '\0');
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        for (char& b : bytes) b = static_cast<char>(next() >> 24);
        file.write(bytes);
    }
}

}  // namespace PageLog
