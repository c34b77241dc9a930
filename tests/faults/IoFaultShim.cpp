// The I/O-fault shim: an LD_PRELOAD library that makes write, pwrite, pwrite64, fsync and fdatasync
// fail on the store's files at a chosen call, the way a failing disk or a full one would.
//
// Configured by environment variables, read once at the first call:
//   KIV_FAULT_PATH   a file whose path contains this text is a store file (its -wal and -shm too);
//                    descriptors are tracked from the open/openat that made them to their close
//   KIV_FAULT_AT     the number (from 0) of the counted call that fails; absent or negative: none
//   KIV_FAULT_LASTING  "1": that call and every counted call after it fail; else only that one
//   KIV_FAULT_ERRNO  "ENOSPC" or "EIO" (default) for the failed call
// Only calls on store files are counted. kiv_fault_calls() and kiv_fault_failures() tell a program
// run under the shim how many calls it has counted and failed so far.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kMaxFd = 4096;
std::atomic<bool> g_storeFd[kMaxFd];
std::atomic<long> g_calls{0};
std::atomic<long> g_failures{0};

struct Config {
    const char* path = nullptr;
    long at = -1;
    bool lasting = false;
    int error = EIO;
};

const Config& config() {
    static const Config c = [] {
        Config k;
        const char* path = getenv("KIV_FAULT_PATH");
        k.path = path && *path ? path : nullptr;
        if (const char* at = getenv("KIV_FAULT_AT")) k.at = strtol(at, nullptr, 10);
        if (const char* lasting = getenv("KIV_FAULT_LASTING")) k.lasting = strcmp(lasting, "1") == 0;
        if (const char* error = getenv("KIV_FAULT_ERRNO"))
            k.error = strcmp(error, "ENOSPC") == 0 ? ENOSPC : EIO;
        return k;
    }();
    return c;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void track(int fd, const char* path) {
    if (fd < 0 || fd >= kMaxFd) return;
    const Config& c = config();
    g_storeFd[fd].store(c.path && path && strstr(path, c.path) != nullptr);
}

bool isStoreFd(int fd) {
    return fd >= 0 && fd < kMaxFd && g_storeFd[fd].load();
}

// Counts a call on a store file; true when this one is to fail (errno is then set).
bool failNow(int fd) {
    if (!isStoreFd(fd)) return false;
    const long n = g_calls.fetch_add(1);
    const Config& c = config();
    if (c.at < 0 || n < c.at || (n > c.at && !c.lasting)) return false;
    g_failures.fetch_add(1);
    errno = c.error;
    return true;
}

bool takesMode(int flags) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) return true;
#endif
    return (flags & O_CREAT) != 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long kiv_fault_calls() {
    return g_calls.load();
}
__attribute__((visibility("default"))) long kiv_fault_failures() {
    return g_failures.load();
}

#define KIV_OPEN_MODE(flags)                           \
    mode_t mode = 0;                                   \
    if (takesMode(flags)) {                            \
        va_list args;                                  \
        va_start(args, flags);                         \
        mode = static_cast<mode_t>(va_arg(args, int)); \
        va_end(args);                                  \
    }

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    KIV_OPEN_MODE(flags)
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    const int fd = real(path, flags, mode);
    track(fd, path);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    KIV_OPEN_MODE(flags)
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    const int fd = real(path, flags, mode);
    track(fd, path);
    return fd;
}

__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
    KIV_OPEN_MODE(flags)
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    const int fd = real(dir, path, flags, mode);
    track(fd, path);
    return fd;
}

__attribute__((visibility("default"))) int openat64(int dir, const char* path, int flags, ...) {
    KIV_OPEN_MODE(flags)
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    const int fd = real(dir, path, flags, mode);
    track(fd, path);
    return fd;
}

__attribute__((visibility("default"))) int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) g_storeFd[fd].store(false);
    return real(fd);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (failNow(fd)) return -1;
    return real(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (failNow(fd)) return -1;
    return real(fd, buf, count, offset);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t count,
                                                        off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (failNow(fd)) return -1;
    return real(fd, buf, count, offset);
}

__attribute__((visibility("default"))) int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    if (failNow(fd)) return -1;
    return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    if (failNow(fd)) return -1;
    return real(fd);
}

}  // extern "C"
