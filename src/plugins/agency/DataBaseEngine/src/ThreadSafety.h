// ThreadSafety: what guards what, said in the code so that clang's thread-safety analysis checks it
// (-Wthread-safety; the test command has a clang build of the engine's objects that makes its
// findings errors). Other compilers see the annotations as nothing.
//
// The standard library's mutex and locks carry no annotations, so the engine's own mutexes are a
// Mutex and are taken through a MutexLocker: a member marked KIV_GUARDED_BY(m) is then read or
// written only while m is held, and a function marked KIV_REQUIRES(m) is called only with m held.
// A condition variable waits on MutexLocker::forWait(); its condition is tested in the caller's
// loop, where the analysis sees the lock, not in a predicate of its own.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIV_ACQUIRED_BEFORE(...) KIV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KIV_ASSERT_CAPABILITY(x) KIV_THREAD_ANNOTATION(assert_capability(x))
#define KIV_RETURN_CAPABILITY(x) KIV_THREAD_ANNOTATION(lock_returned(x))

namespace KivEngine {

// A std::mutex the analysis knows as a capability.
class KIV_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() KIV_ACQUIRE() { m_mutex.lock(); }
    void unlock() KIV_RELEASE() { m_mutex.unlock(); }
    // Tells the analysis that the caller holds the mutex where it cannot follow the lock (one kept
    // in a std::unique_lock handed from one object to another); the caller has made sure of it.
    void assertHeld() const KIV_ASSERT_CAPABILITY(this) {}
    std::mutex& native() KIV_RETURN_CAPABILITY(this) { return m_mutex; }

private:
    std::mutex m_mutex;
};

// Holds a Mutex from construction to destruction, as std::unique_lock does; unlock() and lock()
// let go of it and take it again in between.
class KIV_SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex& mutex) KIV_ACQUIRE(mutex) : m_lock(mutex.native()) {}
    ~MutexLocker() KIV_RELEASE() {}
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void unlock() KIV_RELEASE() { m_lock.unlock(); }
    void lock() KIV_ACQUIRE() { m_lock.lock(); }
    // The lock for a condition variable's wait, which lets the mutex go and takes it again before
    // it returns: held before and after, as the analysis assumes.
    std::unique_lock<std::mutex>& forWait() { return m_lock; }
    // Hands the held lock over to an owner the analysis does not follow; from here on this locker
    // holds nothing.
    std::unique_lock<std::mutex> handOver() KIV_RELEASE() { return std::move(m_lock); }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace KivEngine
