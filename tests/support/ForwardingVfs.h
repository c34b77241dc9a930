// ForwardingVfs: the parts every test VFS over SQLite's default one shares (FaultVfs, PageLog): a
// file that is SQLite's file followed by the default VFS's own file, io methods that pass each
// call down to that file, and the VFS itself as a copy of the default one with its own name, file
// size and open. A test VFS replaces only the methods it changes (a read that fails, a read that is
// noted, a write that lands damaged).
#pragma once

#include <sqlite3.h>

#include <cstring>

namespace ForwardingVfs {

// The head of a test VFS's file; the default VFS's file follows the whole test file in memory.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
};

inline sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<File*>(f)->real;
}

inline int xClose(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
inline int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
inline int xWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
inline int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
}
inline int xSync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
inline int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
inline int xLock(sqlite3_file* f, int lock) {
    return real(f)->pMethods->xLock(real(f), lock);
}
inline int xUnlock(sqlite3_file* f, int lock) {
    return real(f)->pMethods->xUnlock(real(f), lock);
}
inline int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
inline int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
inline int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
inline int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
inline int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
inline int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}

// Methods of the given version (1 to 3) that pass every call down; no memory-mapped pages
// (xFetch and xUnfetch empty: version 3 users set their own).
inline sqlite3_io_methods passThrough(int version) {
    return {version,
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
}

// Opens the default VFS's file in the memory after the test VFS's file (fileSize bytes) and points
// the test file at it; methods are the test file's methods when it opened.
inline int openBelow(sqlite3_vfs* base, const char* name, sqlite3_file* f, int fileSize, int flags,
                     int* outFlags, const sqlite3_io_methods* methods) {
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + fileSize);
    const int rc = base->xOpen(base, name, file->real, flags, outFlags);
    file->base.pMethods = file->real->pMethods ? methods : nullptr;
    return rc;
}

// A VFS that is the default one but for its name, its file size (the test file, then the default
// VFS's file) and its open.
inline sqlite3_vfs over(sqlite3_vfs* base, const char* name, int fileSize,
                        int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*)) {
    sqlite3_vfs vfs;
    std::memcpy(&vfs, base, sizeof vfs);
    vfs.zName = name;
    vfs.szOsFile = fileSize + base->szOsFile;
    vfs.xOpen = open;
    vfs.pNext = nullptr;
    return vfs;
}

}  // namespace ForwardingVfs
