// Random: the generator behind kivdb's synthetic data. SplitMix64, written out here rather than
// taken from <random>, whose distributions differ between standard libraries: the same --seed
// must give the same store everywhere.
#pragma once

#include <QtGlobal>

namespace Kivdb {

class Random {
public:
    explicit Random(quint64 seed) : m_state(seed) {}

    quint64 next() {
        quint64 z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); 0 when bound is 0.
    quint64 below(quint64 bound) {
        if (bound == 0) return 0;
        return static_cast<quint64>((static_cast<unsigned __int128>(next()) * bound) >> 64);
    }
    // Uniform in [low, high].
    qint64 between(qint64 low, qint64 high) {
        return low + static_cast<qint64>(below(static_cast<quint64>(high - low) + 1));
    }
    // True with probability percent / 100.
    bool chance(int percent) { return below(100) < static_cast<quint64>(percent); }

private:
    quint64 m_state;
};

}  // namespace Kivdb
