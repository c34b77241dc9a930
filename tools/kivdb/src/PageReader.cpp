/*
 * Reads a SQLite or SQLCipher 3 database straight from its pages, without the SQLite library, so
 * that rows can be had from a damaged file. PageFile::open replays the write-ahead log into a map
 * of page numbers to frame offsets, derives the keys and finds the page size; page() then serves
 * each page from the log or the file, decrypted. BtreeReader works on those pages: survey must
 * come first, since walkPage goes by the page kinds it records. Walks that mark fill m_visited,
 * and the orphan methods report the table pages that neither those walks nor the freelist account
 * for.
 */
#include "PageReader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QtEndian>
#include <cstring>
#include <limits>

#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// The range a whole walk starts with. walkPage takes its lower bound as exclusive, so a gap begins
// at low + 1, except at kMinRowid, which is passed on unchanged.
constexpr qint64 kMaxRowid = std::numeric_limits<qint64>::max();
constexpr qint64 kMinRowid = std::numeric_limits<qint64>::min();

// The store format the engine writes (SQLCipher 3): its key derivation and the page's reserved
// tail (a 16-byte IV and a 20-byte HMAC, rounded up to the cipher's 16-byte block).
constexpr int kSaltBytes = 16;
// Applies to a passphrase only; a key given as hex digits skips this derivation.
constexpr int kKdfIterations = 64000;
// The HMAC key is derived from the encryption key, not from the passphrase, hence the few rounds.
// Its salt is the file's salt with each byte XORed with kHmacSaltMask.
constexpr int kHmacKdfIterations = 2;
constexpr unsigned char kHmacSaltMask = 0x3a;
constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 16;
constexpr int kHmacBytes = 20;
constexpr int kReserveBytes = 48;
const char kSqliteHeader[] = "SQLite format 3";  // with its terminating zero: 16 bytes

// Frame i of the log starts at 32 + i * (24 + page size): with 1024-byte pages frame 2 is at 32 +
// 2 * 1048 = 2128.
constexpr int kWalHeaderBytes = 32;
constexpr int kWalFrameHeaderBytes = 24;

// Each byte is widened to unsigned before the shift; as an int, a first byte of 0x80 or more would
// be shifted into the sign bit.
quint32 be32(const unsigned char* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}
quint32 be16(const unsigned char* p) {
    return (quint32(p[0]) << 8) | quint32(p[1]);
}
const unsigned char* bytesOf(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// A power of two has a single bit set, which size - 1 clears: 4096 & 4095 is 0, while 1000 & 999
// is 992. The lower bound also turns away the negative sizes that a damaged 32-bit field gives as
// an int.
bool validPageSize(int size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// SQLite's variable-length integer at p (at most 9 bytes, never past end); its length, 0 when cut.
int readVarint(const unsigned char* p, const unsigned char* end, quint64& value) {
    value = 0;
    // The first eight bytes carry 7 bits each, with the high bit set while more follow; the ninth
    // carries all 8, which makes 64 bits. The bytes 0x81 0x00 give (1 << 7) | 0 = 128 and length
    // 2.
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end) return 0;
        if (i == 8) {
            value = (value << 8) | p[i];
            return 9;
        }
        value = (value << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) return i + 1;
    }
    return 0;
}

bool readAt(int fd, qint64 offset, int size, QByteArray& out) {
    out.resize(size);
    qint64 done = 0;
    // pread may return fewer bytes than asked for, so it is repeated until the block is full. End
    // of file counts as failure like an error does: a page cut off at the end of the file is never
    // returned in part.
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(size - done), offset + done);
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// The -wal checksum: pairs of 32-bit words, in the byte order the log's magic names.
void walChecksum(bool bigEndian, const unsigned char* data, int size, quint32& s0, quint32& s1) {
    // s0 and s1 come in with the sums so far and go out updated, so that one call continues
    // another; they wrap at 32 bits. From 0, 0 the words 1, 2 give s0 = 1 and s1 = 3, and then the
    // words 3, 4 give 7 and 14.
    for (int i = 0; i + 8 <= size; i += 8) {
        const quint32 a = bigEndian ? be32(data + i) : qFromLittleEndian<quint32>(data + i);
        const quint32 b = bigEndian ? be32(data + i + 4) : qFromLittleEndian<quint32>(data + i + 4);
        s0 += a + s1;
        s1 += b + s0;
    }
}

}  // namespace

// Nothing in the log is changed and no page is kept in memory, only the offset of its frame. A log
// that cannot be opened or is shorter than its header comes back with present unset.
WalState readWal(const QString& walPath) {
    WalState wal;
    const int fd = ::open(QFile::encodeName(walPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return wal;
    struct stat info {};
    ::fstat(fd, &info);
    QByteArray header;
    if (info.st_size < kWalHeaderBytes || !readAt(fd, 0, kWalHeaderBytes, header)) {
        ::close(fd);
        return wal;
    }
    wal.present = true;
    const unsigned char* h = bytesOf(header);
    const quint32 magic = be32(h);
    // The lowest bit of the magic sets the byte order of the checksum words only; the header
    // fields themselves are big-endian either way.
    const bool bigEndian = (magic & 1) != 0;
    int pageSize = static_cast<int>(be32(h + 8));
    if (pageSize == 1) pageSize = 65536;
    quint32 s0 = 0, s1 = 0;
    // The sums over the first 24 header bytes are compared with the stored ones and then kept: the
    // first frame's checksum continues from them.
    walChecksum(bigEndian, h, 24, s0, s1);
    // The mask drops the byte-order bit, so that both forms of the magic pass.
    wal.headerDamaged = (magic & 0xfffffffe) != 0x377f0682 || !validPageSize(pageSize) ||
                        s0 != be32(h + 24) || s1 != be32(h + 28);
    quint32 salt1 = be32(h + 16), salt2 = be32(h + 20);
    if (!validPageSize(pageSize)) {
        // A damaged page size: the frame size at which the first two frames carry the same salts.
        pageSize = 0;
        // The second frame header would start at 32 + 24 + size, which is 4152 for 4096-byte
        // pages, and bytes 8 to 15 of a frame header are its salts. This takes two frames; with
        // fewer no size is found.
        for (int size = 512; size <= 65536 && !pageSize; size *= 2) {
            QByteArray a, b;
            if (readAt(fd, kWalHeaderBytes, kWalFrameHeaderBytes, a) &&
                readAt(fd, kWalHeaderBytes + kWalFrameHeaderBytes + size, kWalFrameHeaderBytes, b) &&
                std::memcmp(a.constData() + 8, b.constData() + 8, 8) == 0)
                pageSize = size;
        }
        // Without a page size the frames cannot be told apart, so the log is reported as present
        // and damaged, with no pages.
        if (!pageSize) {
            ::close(fd);
            return wal;
        }
    }
    wal.pageSize = pageSize;
    const qint64 frameBytes = kWalFrameHeaderBytes + pageSize;
    // The division drops a last frame that was not written in full.
    const qint64 frames = (info.st_size - kWalHeaderBytes) / frameBytes;
    if (wal.headerDamaged && frames > 0) {
        // The salts of a damaged header may be the damaged bytes: the first frame's are the log's.
        QByteArray first;
        if (readAt(fd, kWalHeaderBytes, kWalFrameHeaderBytes, first)) {
            salt1 = be32(bytesOf(first) + 8);
            salt2 = be32(bytesOf(first) + 12);
        }
    }
    // Every frame's checksum builds on all before it, so after one mismatch no later frame can be
    // verified and this never becomes true again. After a damaged header it is false from the
    // start: frames are counted but none is replayed.
    bool chainIntact = !wal.headerDamaged;
    QHash<quint32, qint64> pending;  // pages of the transaction not yet committed
    QByteArray frame;
    for (qint64 i = 0; i < frames; ++i) {
        const qint64 offset = kWalHeaderBytes + i * frameBytes;
        if (!readAt(fd, offset, static_cast<int>(frameBytes), frame)) break;
        const unsigned char* f = bytesOf(frame);
        if (be32(f + 8) != salt1 || be32(f + 12) != salt2) {
            if (chainIntact) break;  // the end of this log: older frames of an earlier one follow
            // Once the chain is broken a foreign salt may itself be damage, so the scan goes on to
            // count the frames that still belong to this log.
            continue;
        }
        ++wal.frames;
        const quint32 pageNumber = be32(f);
        // In a commit frame this field holds the database size in pages; in the other frames it is
        // zero.
        const bool commit = be32(f + 4) != 0;
        if (chainIntact) {
            // The sums cover the first 8 bytes of the frame header and the page, but not the salts
            // or the stored checksum between them.
            walChecksum(bigEndian, f, 8, s0, s1);
            walChecksum(bigEndian, f + kWalFrameHeaderBytes, pageSize, s0, s1);
            chainIntact = pageNumber != 0 && s0 == be32(f + 16) && s1 == be32(f + 20);
        }
        if (chainIntact) {
            // A later frame of the same page replaces the earlier one, so the newest content wins.
            pending.insert(pageNumber, offset);
            // Pages reach wal.pages only with their commit. If the frames are page 3, page 5 with
            // commit and page 3 again without one, page 3 stays mapped to the first frame and
            // replayed is 2.
            if (commit) {
                for (auto it = pending.cbegin(); it != pending.cend(); ++it)
                    wal.pages.insert(it.key(), it.value());
                pending.clear();
                wal.replayed = wal.frames;
            }
        } else if (commit) {
            // Counts transactions, not frames: only frames that carry a commit get here.
            ++wal.lostChanges;
        }
    }
    ::close(fd);
    return wal;
}

// The object owns both descriptors, so open can return early at any point without closing them
// itself.
PageFile::~PageFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_walFd >= 0) ::close(m_walFd);
}

// Reads the main file only and ignores the log; page() is what chooses between the two.
bool PageFile::readRaw(qint64 offset, int size, QByteArray& out) const {
    return readAt(m_fd, offset, size, out);
}

bool PageFile::decrypt(quint32 n, const QByteArray& raw, QByteArray& out) const {
    const int offset = n == 1 ? kSaltBytes : 0;
    // A page holds the ciphertext, then the IV, the HMAC and filler in its reserved tail; page 1
    // has the salt in front. With 1024-byte pages and a reserve of 48 that leaves 976 bytes of
    // ciphertext, on page 1 960, both whole cipher blocks.
    const int size = m_pageSize - offset - m_reserve;
    if (size <= 0 || size % 16 != 0 || raw.size() != m_pageSize) return false;
    const unsigned char* in = bytesOf(raw) + offset;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // The HMAC is taken over the ciphertext, the IV and the page number in little-endian order.
    // With the number included, a page that ended up at another place in the file fails the check.
    QByteArray signedBytes(reinterpret_cast<const char*>(in), size + kIvBytes);
    const quint32 pageNumber = qToLittleEndian(n);
    signedBytes.append(reinterpret_cast<const char*>(&pageNumber), 4);
    // Checked before anything is decrypted. A wrong key, a wrong page size and a damaged page all
    // fail here, and open relies on that to recognise the right page size.
    if (!HMAC(EVP_sha1(), m_hmacKey.constData(), m_hmacKey.size(), bytesOf(signedBytes),
              static_cast<size_t>(signedBytes.size()), mac, &macLength) ||
        macLength != kHmacBytes || std::memcmp(mac, in + size + kIvBytes, kHmacBytes) != 0)
        return false;
    // The output keeps the full page size with zeros in the reserved tail, so that offsets stored
    // inside the page hold without adjustment.
    out = QByteArray(m_pageSize, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0, tail = 0;
    // Padding is off because the ciphertext is whole blocks with no padding added; with it on, the
    // final step would take the last bytes of page data for padding and fail.
    const bool ok = context &&
                    EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, bytesOf(m_key), in + size) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                    EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()) + offset,
                                      &written, in, size) == 1 &&
                    EVP_DecryptFinal_ex(
                        context, reinterpret_cast<unsigned char*>(out.data()) + offset + written, &tail) == 1;
    // EVP_CIPHER_CTX_free accepts null, so a failed allocation can pass through here too.
    EVP_CIPHER_CTX_free(context);
    if (!ok || written + tail != size) return false;
    // On disk the salt takes the place of the header string. Putting the string back makes page 1
    // look as it does in a plain database.
    if (n == 1) std::memcpy(out.data(), kSqliteHeader, kSaltBytes);
    return true;
}

bool PageFile::page(quint32 n, QByteArray& out) const {
    if (n == 0 || n > m_pageCount) return false;
    QByteArray raw;
    // A page in the log is newer than the one in the main file and takes precedence; falling back
    // to the file when the log read fails would hand out old content as current.
    const auto frame = m_wal.pages.constFind(n);
    if (frame != m_wal.pages.cend()) {
        if (!readAt(m_walFd, frame.value() + kWalFrameHeaderBytes, m_pageSize, raw)) return false;
    } else if (!readRaw(static_cast<qint64>(n - 1) * m_pageSize, m_pageSize, raw)) {
        return false;
    }
    if (!encrypted()) {
        out = raw;
        return true;
    }
    // Pages in the log are encrypted just as those in the file, so both sources end here.
    return decrypt(n, raw, out);
}

// Returns null unless status is Ok. Status starts as Missing, which covers the returns before any
// page is looked at: a file that cannot be opened, or an empty one.
std::unique_ptr<PageFile> PageFile::open(const QString& path, const QString& passphrase, Status& status) {
    std::unique_ptr<PageFile> file(new PageFile);
    status = Status::Missing;
    file->m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (file->m_fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(file->m_fd, &info) != 0 || info.st_size == 0) return nullptr;
    file->m_fileSize = info.st_size;
    // The log comes before the search for the page size because its header may name that size.
    file->m_wal = readWal(KivEngine::StoreFiles::walPath(path));
    if (!file->m_wal.pages.isEmpty())
        file->m_walFd =
            ::open(QFile::encodeName(KivEngine::StoreFiles::walPath(path)).constData(), O_RDONLY | O_CLOEXEC);
    // Without a descriptor for the log its pages cannot be read, so the map is emptied and page()
    // uses the main file for all of them.
    if (file->m_walFd < 0) file->m_wal.pages.clear();

    // Candidate page sizes, the log's own first. For an encrypted file the order decides how soon
    // the search ends; for a plain one the shares are compared and the order has no effect.
    QVector<int> sizes;
    if (validPageSize(file->m_wal.pageSize)) sizes << file->m_wal.pageSize;
    for (int size : {1024, 4096, 2048, 8192, 16384, 32768, 65536, 512})
        if (!sizes.contains(size)) sizes << size;

    if (!passphrase.isEmpty()) {
        QByteArray salt;
        if (!file->readRaw(0, kSaltBytes, salt)) {
            status = Status::NoPageDecrypts;
            return nullptr;
        }
        // A passphrase written as x'...' with 64 hex digits is the 32-byte key itself and is used
        // as it is. Any other text goes through the key derivation with the salt from the start of
        // the file.
        static const QRegularExpression rawKey(QStringLiteral("^x'([0-9A-Fa-f]{64})'$"));
        const QRegularExpressionMatch raw = rawKey.match(passphrase);
        QByteArray key(kKeyBytes, '\0');
        if (raw.hasMatch()) {
            key = QByteArray::fromHex(raw.captured(1).toLatin1());
        } else {
            const QByteArray secret = passphrase.toUtf8();
            PKCS5_PBKDF2_HMAC_SHA1(secret.constData(), secret.size(), bytesOf(salt), kSaltBytes,
                                   kKdfIterations, kKeyBytes, reinterpret_cast<unsigned char*>(key.data()));
        }
        QByteArray hmacSalt = salt;
        // Done for a raw key as well, since the HMAC key depends on the file's salt in both cases.
        // A salt byte 0x00 becomes 0x3a, and 0xff becomes 0xc5.
        for (char& c : hmacSalt) c = static_cast<char>(static_cast<unsigned char>(c) ^ kHmacSaltMask);
        QByteArray hmacKey(kKeyBytes, '\0');
        PKCS5_PBKDF2_HMAC_SHA1(key.constData(), key.size(), bytesOf(hmacSalt), kSaltBytes, kHmacKdfIterations,
                               kKeyBytes, reinterpret_cast<unsigned char*>(hmacKey.data()));
        file->m_key = key;
        file->m_hmacKey = hmacKey;
        file->m_reserve = kReserveBytes;
        // The page size is the one at which pages prove themselves: page 1 and a few after it,
        // then pages spread over the file (page 1 and its neighbours may be the damaged ones).
        for (int size : sizes) {
            file->m_pageSize = size;
            file->m_pageCount = static_cast<quint32>(file->m_fileSize / size);
            if (file->m_pageCount == 0) continue;
            QVector<quint32> probes;
            for (quint32 n = 1; n <= 8 && n <= file->m_pageCount; ++n) probes << n;
            // For a file of 100 pages this adds pages 5, 11, 17 and so on up to 94. In a very
            // small file the quotient can be 0, which is raised to page 1; probing a page twice
            // only costs a read.
            for (int k = 1; k <= 16; ++k) probes << std::max<quint32>(1, file->m_pageCount * k / 17);
            bool proven = false;
            QByteArray page;
            for (quint32 n : probes) {
                QByteArray raw;
                // Probes the main file rather than calling page(): the log's frame offsets hold
                // for the log's page size only, while the size here is still a guess.
                if (file->readRaw(static_cast<qint64>(n - 1) * size, size, raw) &&
                    file->decrypt(n, raw, page)) {
                    proven = true;
                    break;
                }
            }
            if (proven) break;
            file->m_pageSize = 0;
        }
        if (file->m_pageSize == 0) {
            status = Status::NoPageDecrypts;
            return nullptr;
        }
    } else {
        QByteArray header;
        if (file->readRaw(0, 100, header) &&
            std::memcmp(header.constData(), kSqliteHeader, kSaltBytes) == 0) {
            // Bytes 16 and 17 hold the page size, 0x10 0x00 being 4096. 65536 does not fit into
            // two bytes and is stored as 1.
            int size = static_cast<int>(be16(bytesOf(header) + 16));
            if (size == 1) size = 65536;
            if (validPageSize(size) && static_cast<unsigned char>(header[20]) < size / 2) {
                file->m_pageSize = size;
                file->m_reserve = static_cast<unsigned char>(header[20]);
                file->m_headerIntact = true;
            }
        }
        if (file->m_pageSize == 0) {
            // No header to trust: the size at which most pages have the shape of a b-tree page.
            // A multiple of the real size samples real pages too (every other one): of the sizes
            // that do about as well as the best, the smallest.
            QVector<QPair<int, double>> shares;
            for (int size : sizes) {
                const qint64 pages = file->m_fileSize / size;
                if (pages < 2) continue;
                int looks = 0, probed = 0;
                // Starts at page 2, because page 1 has the file header in front of its b-tree
                // header and is already known not to read. At most 64 pages are sampled for each
                // size.
                for (qint64 n = 2; n <= pages && probed < 64; ++n, ++probed) {
                    QByteArray raw;
                    if (!file->readRaw((n - 1) * size, size, raw)) break;
                    const unsigned char* p = bytesOf(raw);
                    // The four page types of SQLite: index and table interior pages (2, 5), index
                    // and table leaves (10, 13). One byte matches by chance too easily, so the
                    // cell count and the start of the cell content must fit the page as well.
                    const bool btree = p[0] == 2 || p[0] == 5 || p[0] == 10 || p[0] == 13;
                    const quint32 cells = be16(p + 3);
                    const quint32 content = be16(p + 5);
                    if (btree && cells > 0 && 12 + 2 * cells <= quint32(size) &&
                        (content == 0 ? 65536u : content) <= quint32(size))
                        ++looks;
                }
                shares.append({size, probed ? double(looks) / probed : 0});
            }
            double bestShare = 0;
            for (const auto& entry : shares) bestShare = std::max(bestShare, entry.second);
            int best = 0;
            // With shares of 0.90 at 1024 and 0.92 at 2048 the limit is 0.85 * 0.92 = 0.782; both
            // pass and 1024 is taken. If no page looked like a b-tree page at any size, best stays
            // 0.
            for (const auto& entry : shares)
                if (bestShare > 0 && entry.second >= 0.85 * bestShare && (best == 0 || entry.first < best))
                    best = entry.first;
            if (best == 0) {
                status = Status::NotAStore;
                return nullptr;
            }
            file->m_pageSize = best;
        }
    }
    file->m_pageCount = static_cast<quint32>(file->m_fileSize / file->m_pageSize);
    // Pages added by a transaction may exist in the log only. With 10 pages in the file and page
    // 12 in the log the count becomes 12, and page 11 then fails to read if the log lacks it.
    for (auto it = file->m_wal.pages.cbegin(); it != file->m_wal.pages.cend(); ++it)
        file->m_pageCount = std::max(file->m_pageCount, it.key());
    QByteArray first;
    // For an encrypted file the header is intact when page 1 passes its HMAC. This has to follow
    // the page count, as page() rejects numbers above it.
    if (file->encrypted()) file->m_headerIntact = file->page(1, first);
    if (file->m_headerIntact && file->page(1, first)) {
        const unsigned char* h = bytesOf(first);
        // The page count at offset 28 is valid only while the change counter at 24 equals the copy
        // at 92; a writer that does not maintain the count leaves the two different.
        if (be32(h + 24) == be32(h + 92)) file->m_headerPageCount = be32(h + 28);
        // Pages the header counts that the file no longer holds (cut short) read as unreadable.
        file->m_pageCount = std::max(file->m_pageCount, file->m_headerPageCount);
    }
    status = Status::Ok;
    return file;
}

QString unopenableMessage(const QString& path, const QString& passphrase, PageFile::Status status) {
    switch (status) {
        case PageFile::Status::Missing:
            return QStringLiteral("%1 is not a store (an empty file)").arg(path);
        case PageFile::Status::NoPageDecrypts:
            return QStringLiteral(
                       "cannot open %1: wrong passphrase (no page of the file decrypts with it), or not a "
                       "store")
                .arg(path);
        case PageFile::Status::NotAStore:
            return QStringLiteral(
                       "%1 is not a store (no page of it reads as a database page), or an encrypted one "
                       "(give its passphrase)")
                .arg(path);
        case PageFile::Status::Ok:
            break;
    }
    // The other overload opens the file again to find out more. It comes back here only when open
    // returned null, and then status is never Ok, so the two cannot call each other endlessly.
    return unopenableMessage(path, passphrase);
}

QString unopenableMessage(const QString& path, const QString& passphrase) {
    PageFile::Status status = PageFile::Status::Ok;
    const std::unique_ptr<PageFile> file = PageFile::open(path, passphrase, status);
    if (!file) return unopenableMessage(path, passphrase, status);
    // The causes are tried from the most specific to the most general: a short file, a damaged
    // page 1, then some other damaged page. A header that counts 120 pages over a file of 90 gives
    // "30 of the 120 pages".
    if (file->headerPageCount() > file->filePages())
        return QStringLiteral(
                   "cannot open %1: the file is cut short (%2 of the %3 pages its header counts are "
                   "missing); "
                   "kivdb salvage reads what is left page by page")
            .arg(path)
            .arg(file->headerPageCount() - file->filePages())
            .arg(file->headerPageCount());
    if (!file->headerIntact())
        return QStringLiteral(
                   "cannot open %1: page 1 is damaged (%2); kivdb salvage reads the tables page by page")
            .arg(path, file->encrypted() ? QStringLiteral("other pages decrypt with this passphrase")
                                         : QStringLiteral("its header is not a database header"));
    return QStringLiteral(
               "cannot open %1: the schema cannot be read (a damaged page); kivdb salvage reads the "
               "tables page by page")
        .arg(path);
}

QString lostChangesText(const WalState& wal) {
    if (!wal.present || wal.frames == 0) return QString();
    // Under a damaged header no frame was replayed, so at least one change is reported even when
    // no commit frame was recognised.
    if (wal.headerDamaged)
        return QStringLiteral(
                   "the last %1 changes of the log could not be read (its header is damaged: none of its %2 "
                   "frames were replayed)")
            .arg(std::max<quint64>(wal.lostChanges, 1))
            .arg(wal.frames);
    // Frames of a transaction that never committed are not a loss and give no message.
    if (wal.lostChanges == 0) return QString();
    return QStringLiteral(
               "the last %1 changes of the log could not be read (frame %2 of %3 is damaged; the log was "
               "replayed up to it)")
        .arg(wal.lostChanges)
        .arg(wal.replayed + 1)
        .arg(wal.frames);
}

// --- Records and b-trees -------------------------------------------------------------------------

bool decodeRecord(const QByteArray& payload, QVector<RecordValue>& values) {
    // A record is a header size that counts itself, a serial type for each column, then the column
    // bodies. The bytes 03 01 13 05 and "abc" have a 3-byte header with type 1 (a one-byte
    // integer) and type 19 (text of 3 bytes), so the values are 5 and "abc". On failure, values
    // may hold the columns decoded so far.
    values.clear();
    const unsigned char* start = bytesOf(payload);
    const unsigned char* end = start + payload.size();
    quint64 headerSize = 0;
    int n = readVarint(start, end, headerSize);
    if (n == 0 || headerSize < quint64(n) || headerSize > quint64(payload.size())) return false;
    const unsigned char* type = start + n;
    const unsigned char* headerEnd = start + headerSize;
    const unsigned char* body = headerEnd;
    while (type < headerEnd) {
        quint64 serial = 0;
        n = readVarint(type, headerEnd, serial);
        if (n == 0) return false;
        type += n;
        RecordValue value;
        quint64 length = 0;
        if (serial == 0) {
            value.type = RecordValue::Null;
        } else if (serial <= 6 || serial == 8 || serial == 9) {
            // Indexed by serial type: types 5 and 6 are 6 and 8 bytes wide, not 5 and 6.
            static const int widths[] = {0, 1, 2, 3, 4, 6, 8};
            value.type = RecordValue::Integer;
            // Types 8 and 9 are the constants 0 and 1 and take no bytes in the body.
            if (serial >= 8) {
                value.integer = serial == 9 ? 1 : 0;
            } else {
                length = widths[serial];
                if (body + length > end) return false;
                // Starting from -1 extends the sign of values shorter than 8 bytes: 0xff 0xfe
                // becomes -2. The shift is done unsigned, as the value may be negative.
                qint64 v = (body[0] & 0x80) ? -1 : 0;
                for (quint64 i = 0; i < length; ++i) v = static_cast<qint64>((quint64(v) << 8) | body[i]);
                value.integer = v;
            }
        } else if (serial == 7) {
            length = 8;
            if (body + length > end) return false;
            quint64 bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | body[i];
            std::memcpy(&value.real, &bits, 8);
            value.type = RecordValue::Real;
        } else if (serial >= 12) {
            // Even types are blobs and odd ones text: 18 is a blob of 3 bytes and 19 a text of 3,
            // the division dropping the odd one.
            length = (serial - 12) / 2;
            // Compares lengths instead of advancing the pointer, because a damaged type can claim
            // a length far beyond any buffer.
            if (length > quint64(end - body)) return false;
            value.type = serial % 2 ? RecordValue::Text : RecordValue::Blob;
            value.bytes = QByteArray(reinterpret_cast<const char*>(body), static_cast<int>(length));
        } else {
            return false;  // 10 and 11 are reserved
        }
        body += length;
        values.append(value);
    }
    // A record fills its payload exactly: anything else is a cell that does not hold together.
    return body == end && !values.isEmpty();
}

void BtreeReader::survey() {
    // Reads every page once and records its kind: 1 unreadable, 2 table interior, 3 table leaf, 4
    // anything else; entry 0 is unused, as pages count from 1. Call it once per reader, since the
    // unreadable count and the freelist are added to, not reset.
    const quint32 count = m_file.pageCount();
    m_kind.fill(0, static_cast<int>(count) + 1);
    QByteArray page;
    for (quint32 n = 1; n <= count; ++n) {
        if (!m_file.page(n, page)) {
            m_kind[static_cast<int>(n)] = 1;
            ++m_unreadable;
            continue;
        }
        const unsigned char* p = bytesOf(page) + (n == 1 ? 100 : 0);
        m_kind[static_cast<int>(n)] = p[0] == 5 ? 2 : p[0] == 13 ? 3 : 4;
    }
    // The freelist, when page 1 tells where it is: its pages may still hold rows deleted long ago.
    if (m_file.headerIntact() && m_file.page(1, page)) {
        quint32 trunk = be32(bytesOf(page) + 32);
        // A trunk page holds the next trunk's number, a leaf count and the leaf numbers. A damaged
        // link may lead back to a page already listed, which ends the loop.
        for (int guard = 0; trunk && trunk <= count && guard < 1000000; ++guard) {
            if (m_freelist.contains(trunk)) break;
            m_freelist.insert(trunk);
            QByteArray t;
            if (!m_file.page(trunk, t)) break;
            const unsigned char* p = bytesOf(t);
            const quint32 leaves = be32(p + 4);
            // The leaf count may be damaged, so the page size limits it too: 976 usable bytes hold
            // at most 242 numbers.
            for (quint32 i = 0; i < leaves && 8 + 4 * (i + 1) <= quint32(m_file.usableSize()); ++i)
                m_freelist.insert(be32(p + 8 + 4 * i));
            trunk = be32(p);
        }
    }
}

bool BtreeReader::payload(const QByteArray& page, int offset, qint64 size, QByteArray& out) const {
    const qint64 usable = m_file.usableSize();
    // SQLite's rule for how much of a payload stays in the leaf. With 1024 usable bytes maxLocal
    // is 989 and minLocal 103; a payload of 3000 gives k = 103 + 2897 % 1020 = 960, which fits,
    // and the other 2040 bytes fill two overflow pages exactly.
    const qint64 maxLocal = usable - 35;
    const qint64 minLocal = (usable - 12) * 32 / 255 - 23;
    qint64 local = size;
    if (size > maxLocal) {
        const qint64 k = minLocal + (size - minLocal) % (usable - 4);
        local = k <= maxLocal ? k : minLocal;
    }
    // A size varint of 2^63 or more arrives negative, and one from a damaged cell can be huge;
    // both are refused before any memory is taken. When the payload overflows, the 4-byte number
    // of the first overflow page must fit as well.
    if (size < 0 || size > 1024 * 1024 * 1024 || offset + local > usable ||
        (local < size && offset + local + 4 > usable))
        return false;
    out = page.mid(offset, static_cast<int>(local));
    if (local == size) return true;
    quint32 next = be32(bytesOf(page) + offset + local);
    QByteArray overflow;
    QSet<quint32> seen;
    while (out.size() < size) {
        // An overflow page starts with the number of the next one, followed by data. A chain that
        // ends early, returns to a page it has used or meets an unreadable page fails the whole
        // payload, so no shortened value gets out.
        if (next == 0 || seen.contains(next) || !m_file.page(next, overflow)) return false;
        seen.insert(next);
        const qint64 take = std::min<qint64>(size - out.size(), usable - 4);
        out.append(overflow.mid(4, static_cast<int>(take)));
        next = be32(bytesOf(overflow));
    }
    return true;
}

bool BtreeReader::parseLeafCell(const QByteArray& page, int headerOffset, int cell, PageRow& row) const {
    const unsigned char* p = bytesOf(page);
    const int usable = m_file.usableSize();
    const int pointerAt = headerOffset + 8 + 2 * cell;
    if (pointerAt + 2 > usable) return false;
    const int at = static_cast<int>(be16(p + pointerAt));
    // A cell cannot start inside the page's own header or in the reserved tail.
    if (at < headerOffset + 8 || at >= usable) return false;
    quint64 size = 0, rowid = 0;
    const unsigned char* end = p + usable;
    int n = readVarint(p + at, end, size);
    if (n == 0) return false;
    const int m = readVarint(p + at + n, end, rowid);
    if (m == 0) return false;
    QByteArray bytes;
    if (!payload(page, at + n + m, static_cast<qint64>(size), bytes)) return false;
    // The rowid is set before the record is decoded, so a row must be discarded when this returns
    // false.
    row.rowid = static_cast<qint64>(rowid);
    return decodeRecord(bytes, row.values);
}

QVector<PageRow> BtreeReader::leafRows(quint32 n, int* skipped) const {
    QVector<PageRow> rows;
    if (skipped) *skipped = 0;
    QByteArray page;
    if (!m_file.page(n, page)) return rows;
    const int headerOffset = n == 1 ? 100 : 0;
    const unsigned char* h = bytesOf(page) + headerOffset;
    // A page that is unreadable or no table leaf gives no rows and leaves skipped at 0; only bad
    // cells of a real leaf are counted.
    if (h[0] != 13) return rows;
    const int cells = static_cast<int>(be16(h + 3));
    for (int i = 0; i < cells; ++i) {
        PageRow row;
        // Rowids in a leaf rise strictly, so a cell that decodes but breaks the order is not
        // trusted: of 5, 9, 7, 12 the 7 is skipped.
        if (parseLeafCell(page, headerOffset, i, row) && (rows.isEmpty() || row.rowid > rows.back().rowid))
            rows.append(row);
        else if (skipped)
            ++*skipped;
    }
    return rows;
}

void BtreeReader::walkPage(quint32 n, qint64 low, qint64 high, int depth, QVector<PageGap>& gaps,
                           const std::function<bool(const PageRow&)>& onRow, bool& stop,
                           QSet<quint32>& visited) {
    if (stop || low >= high) return;
    // The page is responsible for rowids above low up to and including high. For low 10 and high
    // 20 the gap is 11 to 20.
    const PageGap gap{low == kMinRowid ? kMinRowid : low + 1, high};
    const int kind = n < quint32(m_kind.size()) ? m_kind[static_cast<int>(n)] : 1;
    // The visited set stops loops and keeps a page that two parents name from giving its rows
    // twice. A page that cannot be followed becomes a gap, and the walk goes on with its siblings.
    if (n == 0 || depth > 40 || visited.contains(n) || (kind != 2 && kind != 3)) {
        gaps.append(gap);
        return;
    }
    QByteArray page;
    if (!m_file.page(n, page)) {
        gaps.append(gap);
        return;
    }
    visited.insert(n);
    const int headerOffset = n == 1 ? 100 : 0;
    const unsigned char* p = bytesOf(page);
    const unsigned char* h = p + headerOffset;
    const int usable = m_file.usableSize();
    const int cells = static_cast<int>(be16(h + 3));
    if (kind == 3) {
        int skipped = 0;
        const QVector<PageRow> rows = leafRows(n, &skipped);
        m_damagedCells += static_cast<quint64>(skipped);
        for (const PageRow& row : rows) {
            // The parent's keys limit what this leaf may hold; a row outside them is counted as
            // damaged and not passed on.
            if (row.rowid <= low || row.rowid > high) {
                ++m_damagedCells;
                continue;
            }
            // Ends the whole walk, and the part not yet visited is not reported as gaps.
            if (!onRow(row)) {
                stop = true;
                return;
            }
        }
        return;
    }
    // Each cell names a child and the largest rowid below it. From the full range, keys 10 and 20
    // send the first child up to 10, the second 11 to 20, and the rightmost child everything above
    // 20.
    qint64 previous = low;
    for (int i = 0; i < cells && !stop; ++i) {
        const int pointerAt = headerOffset + 12 + 2 * i;
        const int at = pointerAt + 2 <= usable ? static_cast<int>(be16(p + pointerAt)) : usable;
        quint64 key = 0;
        // Keys may not fall. After a broken cell the borders of the remaining children are
        // unknown, so all that is left of the range becomes one gap and the rightmost child is not
        // followed.
        if (at + 5 > usable || readVarint(p + at + 4, p + usable, key) == 0 ||
            static_cast<qint64>(key) < previous) {
            if (previous < high) gaps.append({previous == kMinRowid ? kMinRowid : previous + 1, high});
            return;
        }
        // A key above the parent's own limit is cut to it, so a damaged key cannot widen the range
        // of a subtree.
        const qint64 bound = std::min<qint64>(static_cast<qint64>(key), high);
        walkPage(be32(p + at), previous, bound, depth + 1, gaps, onRow, stop, visited);
        previous = bound;
    }
    walkPage(be32(h + 8), previous, high, depth + 1, gaps, onRow, stop, visited);
}

QVector<PageGap> BtreeReader::walk(quint32 root, const std::function<bool(const PageRow&)>& onRow,
                                   bool mark) {
    QVector<PageGap> gaps;
    bool stop = false;
    if (mark) {
        walkPage(root, kMinRowid, kMaxRowid, 0, gaps, onRow, stop, m_visited);
    } else {
        // A walk without mark works on a copy and puts the damaged-cell count back, so it can be
        // tried on any root without changing later results. Pages marked by earlier walks still
        // count as visited and show up as gaps.
        QSet<quint32> visited = m_visited;
        const quint64 damagedCells = m_damagedCells;
        walkPage(root, kMinRowid, kMaxRowid, 0, gaps, onRow, stop, visited);
        m_damagedCells = damagedCells;
    }
    return gaps;
}

// Depends on what has been marked so far, so the known tables must be walked with mark first;
// before that nearly every table page would qualify.
bool BtreeReader::orphan(quint32 n) const {
    return n >= 2 && n < quint32(m_kind.size()) &&
           (m_kind[static_cast<int>(n)] == 2 || m_kind[static_cast<int>(n)] == 3) && !m_visited.contains(n) &&
           !m_freelist.contains(n);
}

QVector<quint32> BtreeReader::orphanTops() const {
    // Collects the pages that orphaned interior pages point to; the tops are the orphans not among
    // them. If page 7 points to leaves 8 and 9, only 7 is returned. Two interior pages that name
    // each other give no top, but their leaves still appear in orphanLeaves.
    QSet<quint32> children;
    QByteArray page;
    for (int n = 2; n < m_kind.size(); ++n) {
        if (m_kind[n] != 2 || !orphan(static_cast<quint32>(n)) || !m_file.page(static_cast<quint32>(n), page))
            continue;
        const unsigned char* p = bytesOf(page);
        const int usable = m_file.usableSize();
        const int cells = static_cast<int>(be16(p + 3));
        for (int i = 0; i < cells && 12 + 2 * i + 2 <= usable; ++i) {
            const int at = static_cast<int>(be16(p + 12 + 2 * i));
            if (at + 4 <= usable) children.insert(be32(p + at));
        }
        // The rightmost child is in the page header, not in a cell, and would otherwise pass for a
        // top.
        children.insert(be32(p + 8));
    }
    QVector<quint32> tops;
    for (int n = 2; n < m_kind.size(); ++n)
        if (orphan(static_cast<quint32>(n)) && !children.contains(static_cast<quint32>(n)))
            tops << static_cast<quint32>(n);
    return tops;
}

// Lists every unmarked leaf, including those below an orphaned interior page. Called after the
// tops have been walked with mark, it gives just the leaves that no walk reached.
QVector<quint32> BtreeReader::orphanLeaves() const {
    QVector<quint32> pages;
    for (int n = 2; n < m_kind.size(); ++n)
        if (m_kind[n] == 3 && !m_visited.contains(static_cast<quint32>(n)) &&
            !m_freelist.contains(static_cast<quint32>(n)))
            pages << static_cast<quint32>(n);
    return pages;
}

}  // namespace Kivdb
