// CP::ConnectionPool<T>: one connection per calling thread.
//
// A thread's first getConnection() asks the factory for a new connection and keeps it under the
// thread's id; every later call from that thread returns the same one, for the life of the pool.
// A failed open (an empty handle from the factory) is not kept, so the thread's next request tries
// again. The pool knows nothing of what T is. m_mutex guards m_connections only: it is held to look
// a thread up and to add its connection, never while the factory opens one, so threads that start
// together open their connections side by side (the factory makes its create() safe for that). Only
// the thread itself adds its own entry, so its first request still gives it exactly one connection.
// The destructor holds m_mutex while it hands the connections to the factory.
// The semaphore holds the capacity; the pool neither waits on it nor signals it, so the capacity
// bounds nothing: every distinct thread gets its own connection.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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
        : m_factory(std::move(factory)), m_semaphore(std::make_shared<Semaphore>(capacity)) {}

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    ~ConnectionPool() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_connections) m_factory->destroy(entry.second);
        m_connections.clear();
    }

    // The calling thread's connection; opens it on the thread's first request. Empty when the
    // factory could not open it.
    std::shared_ptr<T> getConnection() {
        const std::thread::id thread = std::this_thread::get_id();
        int held = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_connections.find(thread);
            if (it != m_connections.end()) return it->second;
            held = static_cast<int>(m_connections.size());
        }
        std::shared_ptr<T> connection = m_factory->create(held);
        if (connection) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace(thread, connection);
        }
        return connection;
    }

    // Drops the caller's copy; the connection stays assigned to its thread.
    void releaseConnection(std::shared_ptr<T> connection) { connection.reset(); }

    // Number of threads holding a connection.
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.size();
    }

private:
    std::shared_ptr<ConnectionFactory<T>> m_factory;
    std::shared_ptr<Semaphore> m_semaphore;
    mutable std::mutex m_mutex;
    std::map<std::thread::id, std::shared_ptr<T>> m_connections;  // guarded by m_mutex
};

}  // namespace CP
