// WorkerProcess: what the processes the suites start (writers that are killed or run under faults,
// hosts, workers) share: dying with the suite that started them, their usage line, the engine on
// the data directory of their command line, one whole line at a time on standard output, and the
// writers' run of batches whose rows name their batch, their place in it and its size, so a suite
// can tell a whole batch from a part of one.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "KivCommonEngine/ClusterInfo.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/DataBaseSettings.h"
#include "KivUtils/KivUtils.h"

namespace WorkerProcess {

// The process gets SIGKILL when the suite that started it ends; false when that suite has ended
// already (the process was handed to init), and the process should not start.
inline bool diesWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() != 1;
}

// False, with "usage: <program> <arguments>" on standard error, when argc is not count.
inline bool hasArguments(int argc, char** argv, int count, const char* arguments) {
    if (argc == count) return true;
    std::fprintf(stderr, "usage: %s %s\n", argv[0], arguments);
    return false;
}

enum class Passphrase {
    Default,          // the engine's own fallback (KIV_DB_PASSPHRASE, else none)
    FromEnvironment,  // set from KIV_DB_PASSPHRASE before the engine starts, as a host sets it
};

// The engine on the data directory dataDir (the process's QCoreApplication made), init(uid) done.
inline KivEngine::DataBaseEngine* startEngine(const char* dataDir, quint64 uid,
                                              Passphrase passphrase = Passphrase::Default) {
    KivUtils::setServer2path(QString::fromLocal8Bit(dataDir));
    if (passphrase == Passphrase::FromEnvironment)
        KivEngine::setDataBasePassphrase(qEnvironmentVariable("KIV_DB_PASSPHRASE"));
    KivEngine::DataBaseEngine* engine = KivEngine::DataBaseEngine::instance();
    engine->init(uid);
    return engine;
}

// Writes one whole line with one write(2): a line in the pipe survives the process being killed
// right after, and lines never interleave. Ends the process (status 3) when the pipe is gone.
inline void say(const QByteArray& line) {
    if (write(STDOUT_FILENO, line.constData(), static_cast<size_t>(line.size())) != line.size())
        std::_Exit(3);
}

// --- The writers' batches --------------------------------------------------------------------------

// Batch `index` of a run: its number (the run's first number plus index) and its size, from 1 to
// the run's largest, spread by the number.
struct Batch {
    int index;
    qint64 number;
    int size;
    // The id of row i: batch number times stride, plus i.
    quint64 rowId(quint64 stride, int i) const {
        return static_cast<quint64>(number) * stride + static_cast<quint64>(i);
    }
};

inline void eachBatch(int count, qint64 first, int largest, const std::function<void(const Batch&)>& write) {
    for (int j = 0; j < count; ++j) {
        const qint64 number = first + j;
        write({j, number, 1 + static_cast<int>((number * 7919) % largest)});
    }
}

// size records, record i filled by fill(record, i).
template <class Record>
std::vector<std::shared_ptr<Record>> records(int size, const std::function<void(Record&, int)>& fill) {
    std::vector<std::shared_ptr<Record>> out;
    for (int i = 0; i < size; ++i) {
        auto record = std::make_shared<Record>();
        fill(*record, i);
        out.push_back(record);
    }
    return out;
}

// The members of a written group: ids 1 to count, member id m named nickname(m).
inline std::vector<std::shared_ptr<KivEngine::ClusterMemberInfo>> groupMembers(
    int count, const std::function<QString(int)>& nickname) {
    return records<KivEngine::ClusterMemberInfo>(count, [&](KivEngine::ClusterMemberInfo& member, int i) {
        member.setId(static_cast<quint64>(i + 1));
        member.setNickname(nickname(i + 1));
    });
}

}  // namespace WorkerProcess
