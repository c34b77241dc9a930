#include "StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "WalCheckpointer.h"

namespace KivEngine {

namespace StoreFiles {

const char kCipherFormat[] = "PRAGMA cipher_compatibility = 3;";

QString historyDirectory(const QString& dataDir) {
    return dataDir + QStringLiteral("/history");
}

QString storeFileName(quint64 uid, bool encrypted) {
    return QStringLiteral("CH") + QString::number(uid) + (encrypted ? QStringLiteral("S") : QString()) +
           QStringLiteral("_3.0.db");
}

QString storePath(const QString& dataDir, quint64 uid, bool encrypted) {
    return historyDirectory(dataDir) + QLatin1Char('/') + storeFileName(uid, encrypted);
}

QString searchIndexPath(const QString& storePath) {
    QString path = storePath;
    if (path.endsWith(QLatin1String(".db"))) path.chop(3);
    return path + QStringLiteral("_search.db");
}

QString setAsidePath(const QString& indexPath) {
    return indexPath + QStringLiteral(".old");
}

bool isSearchIndexFileOf(const QString& fileName, quint64 uid) {
    const QString prefix = QStringLiteral("CH") + QString::number(uid);
    if (!fileName.startsWith(prefix)) return false;
    QString rest = fileName.mid(prefix.size());
    if (rest.startsWith(QLatin1Char('S'))) rest.remove(0, 1);
    return rest.startsWith(QLatin1Char('_')) && rest.contains(QLatin1String("search")) &&
           !rest.contains(QLatin1Char('/'));
}

QString rekeyTemporaryName(quint64 uid) {
    return storeFileName(uid, false) + QStringLiteral(".rekey-tmp");
}

QString rekeyMarkerName(quint64 uid) {
    return storeFileName(uid, false) + QStringLiteral(".rekey-move");
}

QString walPath(const QString& path) {
    return path + QStringLiteral("-wal");
}

QString shmPath(const QString& path) {
    return path + QStringLiteral("-shm");
}

QStringList companions(const QString& path) {
    return {walPath(path), shmPath(path), path + QStringLiteral("-journal")};
}

bool createPrivateFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A new, empty file: no connection of this process can hold a lock on it, so closing it is safe.
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

bool createPrivateDirectory(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(absolute).isDir()) return true;
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !createPrivateDirectory(parent)) return false;
    const QByteArray name = QFile::encodeName(absolute);
    if (::mkdir(name.constData(), 0700) != 0) return errno == EEXIST && QFileInfo(absolute).isDir();
    ::chmod(name.constData(), 0700);
    return true;
}

void removeDatabaseFiles(const QString& path, bool withFile) {
    for (const QString& companion : companions(path))
        if (QFileInfo::exists(companion)) QFile::remove(companion);
    if (withFile && QFileInfo::exists(path)) QFile::remove(path);
}

namespace {

// One line of /proc/locks ("1: POSIX  ADVISORY  READ 1234 fe:00:5678 128 128"), or false for a
// line of another kind (a waiter "->", a lease, an unreadable one).
struct LockLine {
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    long long start = 0;
    long long end = -1;  // inclusive; -1 for EOF
};

bool parseLockLine(const char* line, LockLine& lock) {
    char kind[16] = {};
    char mode[16] = {};
    char access[16] = {};
    char end[32] = {};
    int consumed = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu %lld %31s%n", kind, mode, access, &lock.pid,
                    &lock.major, &lock.minor, &lock.inode, &lock.start, end, &consumed) != 9)
        return false;
    if (std::strcmp(kind, "->") == 0) return false;
    lock.end = std::strcmp(end, "EOF") == 0 ? -1 : std::atoll(end);
    return true;
}

// Which processes a scan counts.
enum class Holders { Any, OthersThanThis, OneProcess };

bool counts(const LockLine& lock, const struct stat& info, long long start, long long last, Holders holders,
            long pid) {
    if (lock.major != ::major(info.st_dev) || lock.minor != ::minor(info.st_dev) ||
        lock.inode != static_cast<unsigned long long>(info.st_ino))
        return false;
    if (holders != Holders::Any && (lock.pid == pid) != (holders == Holders::OneProcess)) return false;
    const bool startsBeforeEnd = last < 0 || lock.start <= last;
    const bool endsAfterStart = lock.end < 0 || lock.end >= start;
    return startsBeforeEnd && endsAfterStart;
}

// A scan of /proc/locks. A lock it shows is held, but it can miss one that is held throughout: the
// kernel hands the list out at most a page per read(), and each read starts again at the ordinal
// where the last one stopped in the live list of every lock of the system, so when a lock listed
// before ours goes between two of those reads, ours moves back one place and is never shown. On a
// machine where other programs take and drop locks all the time that happens often.
bool scanLockList(const struct stat& info, long long start, long long last, Holders holders, long pid) {
    std::FILE* locks = std::fopen("/proc/locks", "re");  // not a store file: no lock of ours on it
    if (!locks) return false;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, locks)) {
        LockLine lock;
        found = parseLockLine(line, lock) && counts(lock, info, start, last, holders, pid);
    }
    std::fclose(locks);
    return found;
}

bool isNumber(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// Whether one open file of process dir (a /proc/<pid> path) holds such a lock, from its fdinfo: a
// process can hold a POSIX lock only while it has the file open (closing any descriptor of the file
// drops them all), and the kernel lists each descriptor's locks in its fdinfo from one consistent
// look at the file's locks. The descriptors of the file are found with stat, which opens nothing.
bool scanProcessFiles(const std::string& dir, const struct stat& info, long long start, long long last,
                      Holders holders, long pid) {
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(fds);
        if (!entry) break;
        if (!isNumber(entry->d_name)) continue;
        struct stat target {};
        if (::stat((dir + "/fd/" + entry->d_name).c_str(), &target) != 0 || target.st_dev != info.st_dev ||
            target.st_ino != info.st_ino)
            continue;
        std::FILE* fdinfo = std::fopen((dir + "/fdinfo/" + entry->d_name).c_str(), "re");
        if (!fdinfo) continue;
        char line[512];
        while (!found && std::fgets(line, sizeof line, fdinfo)) {
            if (std::strncmp(line, "lock:", 5) != 0) continue;
            LockLine lock;
            found = parseLockLine(line + 5, lock) && counts(lock, info, start, last, holders, pid);
        }
        std::fclose(fdinfo);
    }
    ::closedir(fds);
    return found;
}

// Every process's open files on the inode (only pid's for Holders::OneProcess). /proc and each
// /proc/<pid>/fd are walked in pid and descriptor order, so a process or descriptor that stays is
// never skipped, whatever comes and goes beside it.
bool scanOpenFiles(const struct stat& info, long long start, long long last, Holders holders, long pid) {
    if (holders == Holders::OneProcess)
        return scanProcessFiles("/proc/" + std::to_string(pid), info, start, last, holders, pid);
    DIR* processes = ::opendir("/proc");
    if (!processes) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(processes);
        if (!entry) break;
        if (!isNumber(entry->d_name)) continue;
        if (holders == Holders::OthersThanThis && std::atol(entry->d_name) == pid) continue;
        found = scanProcessFiles(std::string("/proc/") + entry->d_name, info, start, last, holders, pid);
    }
    ::closedir(processes);
    return found;
}

bool locked(const QString& path, qint64 start, qint64 length, Holders holders, long pid) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return false;
    const long long last = length > 0 ? start + length - 1 : -1;
    // The list is quick and what it shows is so (and a list that cannot be read counts as in use for
    // the callers about to change the file); only a "no" needs the walk of the open files.
    const bool listed = holders == Holders::OneProcess ? scanLockList(info, start, last, holders, pid)
                                                       : lockedIn("/proc/locks", path, start, length,
                                                                  holders == Holders::OthersThanThis);
    return listed || scanOpenFiles(info, start, last, holders, pid);
}

}  // namespace

bool lockedIn(const char* lockTable, const QString& path, qint64 start, qint64 length, bool othersOnly) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return false;
    std::FILE* locks = std::fopen(lockTable, "re");  // not a store file: no lock of ours on it
    if (!locks) return true;                         // unknown: in use, for a caller about to change it
    const long self = static_cast<long>(::getpid());
    const long long last = length > 0 ? start + length - 1 : -1;
    const auto inode = static_cast<unsigned long long>(info.st_ino);
    bool found = false;
    bool deviceSeen = false;      // a line of this device and inode
    bool foundElsewhere = false;  // a lock on this inode on another device
    char line[512];
    while (!found && std::fgets(line, sizeof line, locks)) {
        LockLine lock;
        if (!parseLockLine(line, lock) || lock.inode != inode) continue;
        const bool sameDevice = lock.major == ::major(info.st_dev) && lock.minor == ::minor(info.st_dev);
        deviceSeen = deviceSeen || sameDevice;
        if (othersOnly && lock.pid == self) continue;
        const bool startsBeforeEnd = last < 0 || lock.start <= last;
        const bool endsAfterStart = lock.end < 0 || lock.end >= start;
        if (!startsBeforeEnd || !endsAfterStart) continue;
        if (sameDevice) {
            found = true;
        } else {
            foundElsewhere = true;
        }
    }
    std::fclose(locks);
    // Some file systems (btrfs subvolumes, overlays) give stat() a device of their own while the
    // table names the one underneath: when no line names this device for the inode, a lock on the
    // inode alone counts (a false "in use" only makes the caller leave the file alone).
    return found || (!deviceSeen && foundElsewhere);
}

bool lockedByAnotherProcess(const QString& path, qint64 start, qint64 length) {
    return locked(path, start, length, Holders::OthersThanThis, static_cast<long>(::getpid()));
}

bool lockedByAnyProcess(const QString& path, qint64 start, qint64 length) {
    return locked(path, start, length, Holders::Any, 0);
}

bool lockedByProcess(qint64 pid, const QString& path) {
    return locked(path, 0, 0, Holders::OneProcess, static_cast<long>(pid));
}

bool openInAnotherProcess(const QString& path) {
    return lockedByAnotherProcess(path) || lockedByAnotherProcess(shmPath(path), kShmLiveByte, 1);
}

}  // namespace StoreFiles

// ---- KeyStatement --------------------------------------------------------------------------------

KeyStatement KeyStatement::passphrase(const QString& passphrase) {
    // Written once, from the passphrase's UTF-8 and with each quote doubled on the way, into a text
    // of its final size on the heap (so that the move hands that buffer on and leaves no copy); the
    // UTF-8 is wiped. No other copy of the secret is made.
    static const char kPrefix[] = "PRAGMA key='";
    static const char kSuffix[] = "';";
    QByteArray utf8 = passphrase.toUtf8();
    const size_t size =
        sizeof kPrefix - 1 + static_cast<size_t>(utf8.size() + utf8.count('\'')) + sizeof kSuffix - 1;
    std::string text;
    text.reserve(std::max<size_t>(size, 64));  // past the string's own short buffer
    text.append(kPrefix);
    for (const char c : std::as_const(utf8)) {
        text.push_back(c);
        if (c == '\'') text.push_back('\'');
    }
    text.append(kSuffix);
    SQLite::wipeSecret(utf8.data(), static_cast<size_t>(utf8.size()));
    return KeyStatement(std::move(text), !passphrase.isEmpty());
}

KeyStatement KeyStatement::rawKey(const SQLite::CipherKey& key) {
    return KeyStatement(SQLite::rawKeyStatement(key), true);
}

bool KeyStatement::searchIndex(const SQLite::CipherKey& storeKey, KeyStatement& out) {
    // The label names the use: keys derived from the store's for other files never coincide with it.
    static const char kLabel[] = "KivDataBaseEngine search index key";
    SQLite::CipherKey key{};
    const bool derived = SQLite::deriveSubKey(storeKey, kLabel, key);
    if (derived) out = rawKey(key);
    SQLite::wipeSecret(key.data(), key.size());
    return derived;
}

KeyStatement::KeyStatement(KeyStatement&& other) noexcept
    : m_text(std::move(other.m_text)), m_encrypts(other.m_encrypts) {
    SQLite::wipeSecret(other.m_text);
}

KeyStatement& KeyStatement::operator=(KeyStatement&& other) noexcept {
    if (this != &other) {
        SQLite::wipeSecret(m_text);
        m_text = std::move(other.m_text);
        m_encrypts = other.m_encrypts;
        SQLite::wipeSecret(other.m_text);
    }
    return *this;
}

KeyStatement::~KeyStatement() {
    SQLite::wipeSecret(m_text);
}

// ---- Connections ---------------------------------------------------------------------------------

namespace StoreFiles {

namespace {

int openFlags(StoreRole role) {
    switch (role) {
        case StoreRole::EngineThread:
        case StoreRole::SearchIndex:
        case StoreRole::Maintenance:
            return SQLite::OPEN_CREATE | SQLite::OPEN_READWRITE;
        case StoreRole::Checkpointer:
            return SQLite::OPEN_READWRITE;
        case StoreRole::MaintenanceReadOnly:
        case StoreRole::ReadOnlyView:
        case StoreRole::SearchIndexView:
            return SQLite::OPEN_READONLY;
    }
    return SQLite::OPEN_READONLY;
}

std::string logBound() {
    // The log file is cut back to this size whenever it starts over, so one large write (a 10 MB
    // message) does not leave a log of that size behind for the rest of the session. A connection
    // setting only; the file format is unchanged.
    return "PRAGMA journal_size_limit=" + std::to_string(WalCheckpointer::kBoundBytes) + ";";
}

}  // namespace

std::shared_ptr<SQLite::Database> openFile(const QString& path, StoreRole role, int busyTimeoutMs) {
    return std::make_shared<SQLite::Database>(path.toUtf8().constData(), openFlags(role), busyTimeoutMs,
                                              nullptr);
}

void configure(SQLite::Database& connection, StoreRole role, const KeyStatement& key) {
    // kivdb reads an unencrypted store without any key statement.
    if ((role != StoreRole::ReadOnlyView && role != StoreRole::SearchIndexView) || key.encrypts()) {
        connection.exec(key.text());
        connection.exec(kCipherFormat);
    }
    switch (role) {
        case StoreRole::EngineThread:
            connection.exec("PRAGMA journal_mode=WAL;");
            connection.exec("PRAGMA synchronous=FULL;");
            connection.exec("PRAGMA foreign_keys=ON;");
            connection.exec(logBound());
            break;
        case StoreRole::Checkpointer:
            connection.exec(logBound());
            connection.exec("SELECT count(*) FROM sqlite_master;");  // fails here on a key that does not fit
            break;
        case StoreRole::SearchIndex:
            // A common word's list is megabytes long, and SQLCipher authenticates and decrypts every
            // page of it: pages four times the store's cost a quarter of the checks (the file is its
            // own, so its layout is free), and the cache holds a list while a search reads it.
            if (key.encrypts()) connection.exec("PRAGMA cipher_page_size = 4096;");
            connection.exec("PRAGMA cache_size = -16384;");
            connection.exec("PRAGMA journal_mode=WAL;");
            // Anything the last transactions of a power loss take is found again by the next walk.
            connection.exec("PRAGMA synchronous=NORMAL;");
            // One merge of FTS4's lists writes hundreds of megabytes into the log in one transaction;
            // without a bound the file would keep that size, and every close (release) would delete a
            // file of that size (IndexFile::close).
            connection.exec(logBound());
            break;
        case StoreRole::SearchIndexView:
            if (key.encrypts()) connection.exec("PRAGMA cipher_page_size = 4096;");
            break;
        case StoreRole::Maintenance:
        case StoreRole::MaintenanceReadOnly:
        case StoreRole::ReadOnlyView:
            break;
    }
}

bool searchIndexKey(SQLite::Database& store, const QString& passphrase, KeyStatement& out) {
    try {
        store.exec("SELECT count(*) FROM sqlite_master;");  // fails on a key that does not fit
    } catch (const std::exception&) {
        return false;
    }
    if (passphrase.isEmpty()) {
        out = KeyStatement::passphrase(passphrase);
        return true;
    }
    SQLite::CipherSalt salt{};
    if (!SQLite::readCipherSalt(store.handle(), salt)) return false;
    QByteArray utf8 = passphrase.toUtf8();
    SQLite::CipherKey storeKey{};
    const bool derived = SQLite::deriveCipherKey(utf8, salt, storeKey);
    SQLite::wipeSecret(utf8.data(), static_cast<size_t>(utf8.size()));
    bool made = true;
    if (!derived)
        out = KeyStatement::passphrase(passphrase);  // a build that cannot derive keys
    else
        made = KeyStatement::searchIndex(storeKey, out);
    SQLite::wipeSecret(storeKey.data(), storeKey.size());
    return made;
}

std::shared_ptr<SQLite::Database> open(const QString& path, StoreRole role, const KeyStatement& key,
                                       int busyTimeoutMs, QString& error) {
    try {
        std::shared_ptr<SQLite::Database> connection = openFile(path, role, busyTimeoutMs);
        configure(*connection, role, key);
        return connection;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        return nullptr;
    }
}

std::shared_ptr<SQLite::Database> open(const QString& path, StoreRole role, const QString& passphrase,
                                       int busyTimeoutMs, QString& error) {
    return open(path, role, KeyStatement::passphrase(passphrase), busyTimeoutMs, error);
}

}  // namespace StoreFiles

}  // namespace KivEngine
