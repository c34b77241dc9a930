#include "PageLog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QSet>
#include <algorithm>

namespace {

sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;
QSet<qint64> g_offsets;
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool mainDb;
};
sqlite3_io_methods g_methods;
sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}
int xClose(sqlite3_file* f) {
    const int rc = real(f)->pMethods->xClose(real(f));
    return rc;
}
int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (reinterpret_cast<File*>(f)->mainDb) g_offsets.insert(offset);
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int xUnlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int del) {
    return real(f)->pMethods->xShmUnmap(real(f), del);
}
int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = g_real->xOpen(g_real, name, file->real, flags, outFlags);
    file->base.pMethods = rc == SQLITE_OK ? &g_methods : nullptr;
    return rc;
}
void install() {
    if (g_real) return;
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "kivdb-test-pagelog";
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_vfs.xOpen = xOpen;
    g_methods = {2,
                 xClose,
                 xRead,
                 xWrite,
                 xTruncate,
                 xSync,
                 xFileSize,
                 xLock,
                 xUnlock,
                 xCheckReservedLock,
                 xFileControl,
                 xSectorSize,
                 xDeviceCharacteristics,
                 xShmMap,
                 xShmLock,
                 xShmBarrier,
                 xShmUnmap,
                 nullptr,
                 nullptr};
    sqlite3_vfs_register(&g_vfs, 0);
}

qint64 scalar(sqlite3* db, const QByteArray& sql) {
    sqlite3_stmt* st = nullptr;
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
        ASSERT_TRUE(file.seek((page - 1) * pageSize + static_cast<qint64>(next() % (pageSize - 16))));
        QByteArray bytes(16, '\0');
        for (char& b : bytes) b = static_cast<char>(next() >> 24);
        file.write(bytes);
    }
}

}  // namespace PageLog
