// The process of the exit soak (scripts/soak): starts the engine on user <uid>'s store under
// <data directory> (passphrase from KIV_DB_PASSPHRASE), writes from the thread that ran init and
// from three threads of its own, searches, releases the engine and leaves main, as a host that
// quits does. Exit status 0 when every call returned true; a crash on the way out shows as a
// signal or another status.
#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "WorkerProcess.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;

int main(int argc, char** argv) {
    if (!WorkerProcess::hasArguments(argc, argv, 3, "<data directory> <uid>")) return 2;
    QCoreApplication app(argc, argv);
    DataBaseEngine* engine = WorkerProcess::startEngine(argv[1], std::strtoull(argv[2], nullptr, 10),
                                                        WorkerProcess::Passphrase::FromEnvironment);
    std::atomic<int> failed{0};
    const auto write = [&](quint64 first) {
        for (quint64 id = first; id < first + 5; ++id)
            if (!engine->addChatMsg(
                    {Reliability::message(ClusterID(1, ClusterType_Group), id, ChatMsg::Success,
                                          QStringLiteral("exit %1").arg(id))}))
                ++failed;
    };
    std::vector<std::thread> threads;
    for (int t = 1; t <= 3; ++t) threads.emplace_back(write, 100 * t);
    write(1);
    for (std::thread& t : threads) t.join();
    std::vector<std::shared_ptr<ChatMsg>> hits;
    if (!searchChatMsgs(QStringLiteral("exit"), hits, 5)) ++failed;
    DataBaseEngine::release();
    return failed == 0 ? 0 : 1;
}
