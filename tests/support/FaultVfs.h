// A VFS over SQLite's default one that injects disk faults: reads of a store (its database file or
// its log) that fail on one thread, the way a passing disk error does (the thread arms it for the
// next n reads, and only that thread's reads fail); and writes that reach the disk damaged, for the
// files whose path contains a given text, opened after it was set (a disk that lies). Every other
// call goes to the default VFS unchanged. It never hands out memory-mapped pages, so every page
// read goes through xRead.
//
// install() makes it the default VFS, so connections opened afterwards use it (those already open
// keep theirs); uninstall() makes SQLite's own default again. Its state lives for the whole
// process: a connection opened through it may outlive uninstall().
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ForwardingVfs.h"

namespace FaultVfs {

namespace detail {

struct File {
    ForwardingVfs::File forward;  // SQLite's file and the default VFS's below it
    bool store;                   // the database file or its log
    bool damaged;                 // its writes reach the disk with one byte changed
};

inline sqlite3_vfs*& realVfs() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
}
inline std::mutex& openMutex() {  // guards damagedPathPart and the methods' version
    static std::mutex mutex;
    return mutex;
}
inline std::string& damagedPathPart() {
    static std::string part;
    return part;
}
inline int& armedReads() {
    thread_local int reads = 0;
    return reads;
}
inline int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    int& armed = armedReads();
    if (reinterpret_cast<File*>(f)->store && armed > 0) {
        --armed;
        return SQLITE_IOERR_READ;
    }
    return ForwardingVfs::real(f)->pMethods->xRead(ForwardingVfs::real(f), buffer, amount, offset);
}
inline int xWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (reinterpret_cast<File*>(f)->damaged && amount > 0) {
        std::vector<unsigned char> copy(static_cast<const unsigned char*>(buffer),
                                        static_cast<const unsigned char*>(buffer) + amount);
        copy[copy.size() / 2] ^= 0x5a;
        return ForwardingVfs::real(f)->pMethods->xWrite(ForwardingVfs::real(f), copy.data(), amount, offset);
    }
    return ForwardingVfs::real(f)->pMethods->xWrite(ForwardingVfs::real(f), buffer, amount, offset);
}
inline int xFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;  // no mapping: SQLite reads the page instead
    return SQLITE_OK;
}
inline int xUnfetch(sqlite3_file*, sqlite3_int64, void*) {
    return SQLITE_OK;
}

inline sqlite3_io_methods& methods() {
    static sqlite3_io_methods m = [] {
        sqlite3_io_methods passing = ForwardingVfs::passThrough(3);
        passing.xRead = xRead;
        passing.xWrite = xWrite;
        passing.xFetch = xFetch;
        passing.xUnfetch = xUnfetch;
        return passing;
    }();
    return m;
}

inline int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = reinterpret_cast<File*>(f);
    file->store = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
    std::lock_guard<std::mutex> lock(openMutex());
    file->damaged = name && !damagedPathPart().empty() && std::strstr(name, damagedPathPart().c_str());
    const int rc = ForwardingVfs::openBelow(realVfs(), name, f, static_cast<int>(sizeof(File)), flags,
                                            outFlags, &methods());
    // The methods of the versions the default file has (the log needs the shared memory ones).
    const sqlite3_file* below = file->forward.real;
    if (below->pMethods && methods().iVersion != below->pMethods->iVersion)
        methods().iVersion = below->pMethods->iVersion;
    return rc;
}

inline sqlite3_vfs& vfs() {
    static sqlite3_vfs v = [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        realVfs() = base;
        return ForwardingVfs::over(base, "kiv-read-fault", static_cast<int>(sizeof(File)), xOpen);
    }();
    return v;
}

}  // namespace detail

inline void install() {
    sqlite3_vfs_register(&detail::vfs(), 1);
}
inline void uninstall() {
    if (detail::realVfs()) sqlite3_vfs_register(detail::realVfs(), 1);
}
// The next n reads of a store file by the calling thread fail with SQLITE_IOERR_READ.
inline void failNextReads(int n) {
    detail::armedReads() = n;
}
inline int readsStillArmed() {
    return detail::armedReads();
}
// Files opened from now on whose path contains part get damaged writes; an empty part ends it. Set
// it while no connection is being opened.
inline void damageWritesTo(const std::string& part) {
    std::lock_guard<std::mutex> lock(detail::openMutex());
    detail::damagedPathPart() = part;
}

}  // namespace FaultVfs
