// CP::ConnectionPool<T>: one connection per calling thread.
//
// A thread's first getConnection() gives it a connection that is kept under the thread's id;
// every later call from that thread returns the same one, until the thread ends. A failed open (an
// empty handle from the factory) is not kept, so the thread's next request tries again. The pool
// knows nothing of what T is.
//
// Opened ahead: once the owner calls openAhead(n), a thread of the pool's own keeps n connections
// open and unassigned (spares). A thread's first request takes a spare when there is one, so it
// does not wait for an open (a file, a key, pragmas) and threads that start together do not queue
// behind each other's opens; the pool's thread then opens new spares, once no thread has taken one
// for kQuietMs (so that the opens do not compete with the new threads' first statements), and has
// the factory prepare each one (prepareAhead) before it becomes a spare. Before openAhead() (and
// while no spare is left) the thread opens its own connection, as the factory allows side by side.
//
// A thread that ends gives its connection back: it becomes a spare for the next new thread, unless
// someone still holds a copy of it (then the pool lets it go). More than n spares are closed by the
// pool's thread (never by the ending thread, whose teardown may already have begun).
//
// The state lives in Shared, which the threads that got a connection reach through a weak
// reference when they end; its mutex guards the connections, the spares and the filler's orders,
// and is never held while the factory opens or disposes of a connection, nor while a thread's entry
// is allocated. Only the thread itself adds its own entry, so its first request still gives it
// exactly one connection. The destructor stops the pool's thread, then hands every connection to
// the factory.
// The semaphore holds the capacity; the pool neither waits on it nor signals it, so the capacity
// bounds nothing: every distinct thread gets its own connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace CP {

template <typename T>
class ConnectionFactory {
public:
    virtual ~ConnectionFactory() = default;
    // A newly opened connection, or an empty handle when it cannot be opened. index is the number of
    // connections the pool already holds.
    virtual std::shared_ptr<T> create(int index) = 0;
    // Disposes of a connection the pool gives up.
    virtual void destroy(std::shared_ptr<T> connection) = 0;
    // Called on the pool's thread for a connection it has opened ahead (see ConnectionPool), before
    // any thread can take it: work that would otherwise fall into the first request of the thread
    // that takes it (statements compiled, for example). Nothing by default.
    virtual void prepareAhead(T& /*connection*/) {}
};

class Semaphore {
public:
    explicit Semaphore(int count) : m_count(count) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_count > 0; });
        --m_count;
    }
    void signal() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_condition.notify_one();
    }

private:
    std::mutex m_mutex;
    int m_count;
    std::condition_variable m_condition;
};

template <typename T>
class ConnectionPool {
public:
    ConnectionPool(int capacity, std::shared_ptr<ConnectionFactory<T>> factory)
        : m_factory(std::move(factory)),
          m_semaphore(std::make_shared<Semaphore>(capacity)),
          m_shared(std::make_shared<Shared>()) {}

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    ~ConnectionPool() {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->closing = true;
        }
        m_shared->wake.notify_all();
        if (m_filler.joinable()) m_filler.join();
        Connections connections;
        std::vector<std::shared_ptr<T>> spares;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            connections.swap(m_shared->connections);
            spares.swap(m_shared->spares);
        }
        for (auto& entry : connections) m_factory->destroy(std::move(entry.second));
        for (auto& spare : spares) m_factory->destroy(std::move(spare));
    }

    // The calling thread's connection: a spare, or one opened now on the thread's first request.
    // Empty when the factory could not open it.
    std::shared_ptr<T> getConnection() {
        const std::thread::id thread = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            auto it = m_shared->connections.find(thread);
            if (it != m_shared->connections.end()) return it->second;
        }
        // Asked from the thread's own teardown after it has told the pools of its end (a
        // thread_local or an exit handler destroyed later): nothing would tell this pool of the
        // end again, so the connection is not kept; it closes when the caller's copy goes.
        if (threadEndTold()) return m_factory->create(static_cast<int>(size()));
        // The thread's first request. What it keeps is allocated before the mutex is taken: a new
        // thread's first allocation makes its own heap (system calls, page faults), and threads
        // that start together would otherwise make theirs one after the other, each holding the
        // mutex the others wait for.
        Connections entry;
        entry.emplace(thread, nullptr);
        typename Connections::node_type node = entry.extract(entry.begin());
        watchThreadEnd();
        std::shared_ptr<T> spare;
        bool wakeFiller = false;
        int held = 0;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (!m_shared->spares.empty()) {
                spare = std::move(m_shared->spares.back());
                m_shared->spares.pop_back();
                node.mapped() = spare;
                m_shared->connections.insert(std::move(node));
                m_shared->lastTaken = std::chrono::steady_clock::now();
                // Only a filler asleep with every spare in place needs telling; one waiting for
                // the quiet time looks at lastTaken again when it wakes.
                wakeFiller = m_shared->fillerIdle;
                m_shared->fillerIdle = false;
            } else {
                held = static_cast<int>(m_shared->connections.size());
            }
        }
        if (spare) {
            if (wakeFiller) m_shared->wake.notify_all();
            return spare;
        }
        std::shared_ptr<T> connection = m_factory->create(held);
        if (connection) {
            node.mapped() = connection;
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->connections.insert(std::move(node));
        }
        return connection;
    }

    // Keeps count connections open ahead of the threads that will ask (see the top); 0 stops
    // opening more. Call it once the factory opens the right store.
    void openAhead(int count) {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->ahead = count;
            if (!m_filler.joinable() && count > 0) m_filler = std::thread([this] { fill(); });
        }
        m_shared->wake.notify_all();
    }

    // Drops the caller's copy; the connection stays assigned to its thread.
    void releaseConnection(std::shared_ptr<T> connection) { connection.reset(); }

    // Number of threads holding a connection.
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->connections.size();
    }
    // Number of connections open and not assigned to a thread.
    size_t spares() const {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->spares.size();
    }

private:
    static constexpr int kQuietMs = 20;  // after the last spare taken, before the next open

    using Connections = std::map<std::thread::id, std::shared_ptr<T>>;

    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;                     // the filler's orders changed
        Connections connections;                          // guarded by mutex
        std::vector<std::shared_ptr<T>> spares;           // guarded by mutex
        int ahead = 0;                                    // guarded by mutex
        bool closing = false;                             // guarded by mutex
        bool fillerIdle = false;                          // guarded by mutex: asleep, every spare open
        std::chrono::steady_clock::time_point lastTaken;  // guarded by mutex

        // A thread that got a connection has ended: the connection becomes a spare, unless a copy
        // of it is still held elsewhere.
        void threadEnded(std::thread::id thread) {
            std::shared_ptr<T> connection;
            std::lock_guard<std::mutex> lock(mutex);
            auto it = connections.find(thread);
            if (it == connections.end()) return;
            connection = std::move(it->second);
            connections.erase(it);
            if (connection.use_count() != 1) return;  // the holder of the copy closes it
            spares.push_back(std::move(connection));  // closed by the pool, whatever it is doing
            wake.notify_all();
        }
    };

    // Tells the pools a thread took a connection from that it has ended, when it ends.
    struct ThreadEnd {
        std::vector<std::weak_ptr<Shared>> pools;
        ~ThreadEnd() {
            threadEndTold() = true;
            const std::thread::id thread = std::this_thread::get_id();
            for (const std::weak_ptr<Shared>& weak : pools)
                if (std::shared_ptr<Shared> shared = weak.lock()) shared->threadEnded(thread);
        }
    };

    // Set once the calling thread's ThreadEnd has run. Trivially destructible, so it stays valid
    // through the rest of the thread's teardown.
    static bool& threadEndTold() {
        thread_local bool told = false;
        return told;
    }

    // Has the calling thread tell this pool when it ends (once per pool and thread). Without the
    // mutex: the list is the thread's own. The end of a thread that never got one finds no entry.
    void watchThreadEnd() {
        thread_local ThreadEnd end;
        // Pools gone since are dropped here, so that a long-lived thread does not keep one entry
        // for every pool it ever used.
        end.pools.erase(std::remove_if(end.pools.begin(), end.pools.end(),
                                       [](const std::weak_ptr<Shared>& weak) { return weak.expired(); }),
                        end.pools.end());
        for (const std::weak_ptr<Shared>& known : end.pools)
            if (!known.owner_before(m_shared) && !m_shared.owner_before(known)) return;
        end.pools.push_back(m_shared);
    }

    // The pool's thread: opens spares up to the number asked for, closes those beyond it.
    void fill() {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        while (!m_shared->closing) {
            const int spares = static_cast<int>(m_shared->spares.size());
            if (spares > m_shared->ahead) {
                std::shared_ptr<T> extra = std::move(m_shared->spares.back());
                m_shared->spares.pop_back();
                lock.unlock();
                m_factory->destroy(std::move(extra));
                lock.lock();
                continue;
            }
            if (spares == m_shared->ahead) {
                m_shared->fillerIdle = true;
                m_shared->wake.wait(lock);
                m_shared->fillerIdle = false;
                continue;
            }
            // Threads that start together take spares one after the other: the opens wait until
            // they are served, so as not to compete with their first statements.
            const auto quietFrom = m_shared->lastTaken + std::chrono::milliseconds(kQuietMs);
            if (std::chrono::steady_clock::now() < quietFrom) {
                m_shared->wake.wait_until(lock, quietFrom);
                continue;
            }
            const int held = static_cast<int>(m_shared->connections.size()) + spares;
            lock.unlock();
            std::shared_ptr<T> connection = m_factory->create(held);
            if (connection) m_factory->prepareAhead(*connection);
            lock.lock();
            if (connection) {
                m_shared->spares.push_back(std::move(connection));
            } else {
                // The store cannot be opened now: no hot loop; a thread that asks opens its own.
                m_shared->wake.wait_for(lock, std::chrono::seconds(1));
            }
        }
    }

    std::shared_ptr<ConnectionFactory<T>> m_factory;
    std::shared_ptr<Semaphore> m_semaphore;
    std::shared_ptr<Shared> m_shared;
    std::thread m_filler;  // started by openAhead(), joined by the destructor
};

}  // namespace CP
