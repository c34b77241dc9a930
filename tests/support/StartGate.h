// StartGate: lets n threads start their work at the same moment (C++17 has no std::barrier).
#pragma once

#include <atomic>
#include <thread>

class StartGate {
public:
    explicit StartGate(int threads) : m_waiting(threads) {}
    void arriveAndWait() {
        m_waiting.fetch_sub(1);
        while (m_waiting.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> m_waiting;
};
