// PageReader: reads a store file page by page below SQLite, for salvage where SQLite cannot go on:
// a damaged page 1 (the file header and the root of sqlite_master), a damaged page of the schema,
// a damaged interior page that hides every leaf below it, a file cut short.
//
// PageFile decrypts pages with the store's key as the engine's SQLCipher writes them (format 3:
// PBKDF2-HMAC-SHA1, 64000 iterations, over the 16-byte salt at the start of the file; AES-256-CBC
// per page with its IV at the end of the page; an HMAC-SHA1 over the page, its IV and its number),
// so every page proves itself: one that fails its HMAC is damaged, never guessed at. An unencrypted
// file has no such proof, so its pages are checked for the shape of a b-tree page and their cells
// for a record that holds together. Pages the -wal holds in frames that SQLite would replay (the
// frames up to the last commit before any damage) take the place of the file's.
//
// BtreeReader walks table b-trees from their root pages and reads the rows of their leaf cells
// (overflow chains followed), reports each subtree it could not reach as a rowid range, and finds
// the leaf pages that no readable page points to any more (orphans), so the rows on them can still
// be given back to the table whose unreadable range they fall in.
//
// Opens the file with its own descriptor and closes it when it goes: the caller must hold no SQLite
// connection to the store while a PageFile lives (closing a descriptor drops the process's locks on
// the file). One thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>
#include <functional>
#include <memory>

namespace Kivdb {

// What the store's -wal holds, as SQLite would replay it.
struct WalState {
    bool present = false;        // a -wal of at least a header
    bool headerDamaged = false;  // its header fails its checksum: SQLite ignores every frame
    int pageSize = 0;
    quint64 frames = 0;            // frames of the current log (its salts)
    quint64 replayed = 0;          // frames up to the last commit before the first damaged one
    quint64 lostChanges = 0;       // commits among the frames past the damage
    QHash<quint32, qint64> pages;  // page number -> file offset of the frame that replaces it
};

// Reads the -wal beside path (nothing when there is none).
WalState readWal(const QString& walPath);

class PageFile {
public:
    enum class Status {
        Ok,
        Missing,         // no file, or an empty one
        NoPageDecrypts,  // with this passphrase no page proves itself: wrong passphrase (or no store)
        NotAStore,       // unencrypted and nothing in it looks like a b-tree page
    };

    // Opens the file read-only; derives the key when passphrase is not empty. status says why it
    // is null.
    static std::unique_ptr<PageFile> open(const QString& path, const QString& passphrase, Status& status);
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    int pageSize() const { return m_pageSize; }
    int usableSize() const { return m_pageSize - m_reserve; }
    // Pages the file holds (a last partial page not counted), or the -wal's database size when larger.
    quint32 pageCount() const { return m_pageCount; }
    // What page 1's header says the file holds; 0 when page 1 cannot be read.
    quint32 headerPageCount() const { return m_headerPageCount; }
    // Whole pages in the file itself.
    quint32 filePages() const { return static_cast<quint32>(m_fileSize / m_pageSize); }
    bool encrypted() const { return !m_key.isEmpty(); }
    // Whether page 1 reads as a store's first page (encrypted: it proves itself; unencrypted: its
    // header names the page size the pages have).
    bool headerIntact() const { return m_headerIntact; }
    const WalState& wal() const { return m_wal; }

    // Page n (from 1) in clear, as SQLite sees it (page 1 with "SQLite format 3" in front); false
    // when it lies beyond the file or fails its HMAC (an unencrypted page: when it cannot be read).
    bool page(quint32 n, QByteArray& out) const;

private:
    PageFile() = default;
    bool decrypt(quint32 n, const QByteArray& raw, QByteArray& out) const;
    bool readRaw(qint64 offset, int size, QByteArray& out) const;

    int m_fd = -1;
    qint64 m_fileSize = 0;
    int m_pageSize = 0;
    int m_reserve = 0;
    quint32 m_pageCount = 0;
    quint32 m_headerPageCount = 0;
    bool m_headerIntact = false;
    QByteArray m_key, m_hmacKey;  // empty for an unencrypted file
    QString m_walPath;
    int m_walFd = -1;
    WalState m_wal;
};

// One column of a record.
struct RecordValue {
    enum Type { Null, Integer, Real, Text, Blob } type = Null;
    qint64 integer = 0;
    double real = 0;
    QByteArray bytes;
};

struct PageRow {
    qint64 rowid = 0;
    QVector<RecordValue> values;
};

// A subtree of a table that could not be read: rows with first <= rowid <= last may be lost.
struct PageGap {
    qint64 first = 0;
    qint64 last = 0;  // kMaxRowid when unbounded
};

class BtreeReader {
public:
    explicit BtreeReader(const PageFile& file) : m_file(file) {}

    // Classifies every page (table interior, table leaf, other, unreadable). Call once, first.
    void survey();
    quint32 unreadablePages() const { return m_unreadable; }

    // Walks the table b-tree at root in rowid order; every row goes to onRow (false stops).
    // Returns the rowid ranges of the subtrees that could not be read. A walk that does not mark
    // leaves its pages to later walks and counts no damaged cells (a look before the walk that copies).
    QVector<PageGap> walk(quint32 root, const std::function<bool(const PageRow&)>& onRow, bool mark = true);

    // The table leaf pages that no walk has reached, and the pages of the freelist (when page 1
    // can be read) left out: rows on them belong to a table whose subtree above them is damaged.
    QVector<quint32> orphanLeaves() const;
    // The tops of the trees of table pages that no walk has reached (freelist left out): each is
    // a table page no other such page points to, the root of a table whose definition is lost or
    // of a subtree whose parent is damaged.
    QVector<quint32> orphanTops() const;
    // The rows of one leaf page (cells that do not hold together left out; skipped counts them).
    QVector<PageRow> leafRows(quint32 page, int* skipped = nullptr) const;

    // The b-tree pages (interior and leaf) the walks so far have read.
    const QSet<quint32>& visited() const { return m_visited; }

    // Rows a walk or leafRows found damaged inside pages that could be read (a cell that does not
    // hold together, an overflow chain that breaks).
    quint64 damagedCells() const { return m_damagedCells; }

private:
    bool parseLeafCell(const QByteArray& page, int headerOffset, int cell, PageRow& row) const;
    bool payload(const QByteArray& page, int offset, qint64 size, QByteArray& out) const;
    void walkPage(quint32 n, qint64 low, qint64 high, int depth, QVector<PageGap>& gaps,
                  const std::function<bool(const PageRow&)>& onRow, bool& stop, QSet<quint32>& visited);
    bool orphan(quint32 n) const;

    const PageFile& m_file;
    QVector<quint8> m_kind;  // per page: 0 unread, 1 unreadable, 2 table interior, 3 table leaf, 4 other
    QSet<quint32> m_visited;
    QSet<quint32> m_freelist;
    quint32 m_unreadable = 0;
    mutable quint64 m_damagedCells = 0;
};

// What a command says of a store SQLite cannot open, from what its pages show: a wrong passphrase
// (no page decrypts), a damaged page 1 (other pages decrypt), a file that holds no store.
QString unopenableMessage(const QString& path, const QString& passphrase, PageFile::Status status);
// The same, opening the pages itself (no SQLite connection to the store may be open).
QString unopenableMessage(const QString& path, const QString& passphrase);

// "the last N changes of the log could not be read (...)", or empty when SQLite replays the whole log.
QString lostChangesText(const WalState& wal);

// The columns of one record decoded from its payload; false when it does not hold together.
bool decodeRecord(const QByteArray& payload, QVector<RecordValue>& values);

}  // namespace Kivdb
