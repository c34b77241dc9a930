// PageLog: finds the pages of a store file that a statement reads (a VFS over the default one notes
// the offsets read from the main database file: SQLite's dbstat is not built into Debian's
// SQLCipher), and damages chosen pages, for the suites that read around damage.
#pragma once

#include <QList>
#include <QString>

namespace PageLog {

// The pages a statement reads in a fresh connection (an empty page cache), by number from 1;
// those it reads for the schema (sqlite_master, read first) are left out unless withSchema.
QList<qint64> pagesReadBy(const QString& path, const QString& passphrase, const QString& sql, int& pageSize,
                          bool withSchema = false);

// The pages other than page 1 that hold the sqlite_master row of name (its leaf, and any overflow
// pages of its text).
QList<qint64> schemaPagesOf(const QString& path, const QString& passphrase, const QString& name,
                            int& pageSize);

// Overwrites 16 bytes inside each page, at a place chosen by the seed.
void damagePages(const QString& path, const QList<qint64>& pages, int pageSize, quint32 seed);

}  // namespace PageLog
