// A host process of the live-store suite: runs the engine on user <uid>'s store under <data
// directory> (passphrase from KIV_DB_PASSPHRASE, empty: unencrypted) and takes one command a line
// on standard input, answering one line on standard output:
//   write FIRST N THREADS  adds messages FIRST .. FIRST+N-1 (content "zebraquartz <id>"), one
//                          addChatMsg each, spread over the thread that ran init (its connection
//                          is old) and THREADS threads started for this command (new connections);
//                          answers "wrote" and the ids whose addChatMsg returned true
//   batch FIRST N          adds messages FIRST .. FIRST+N-1 in one addChatMsg; answers "batch 1"
//                          or "batch 0" with its result
//   search                 answers "found" and the number of messages searchChatMsgs finds for
//                          "zebraquartz", or "found -1" when it fails
//   count                  answers "count" and queryChatMsgCount's figure, or "count -1"
//   release                DataBaseEngine::release(), answers "released", exits 0
// It says "ready" once init has run.
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "WorkerProcess.h"
#include "reliability/ReliabilitySupport.h"

using namespace KivEngine;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

bool writeOne(DataBaseEngine* engine, quint64 msgID) {
    return engine->addChatMsg({Reliability::message(ClusterID(1, ClusterType_Group), msgID, ChatMsg::Success,
                                                    QStringLiteral("zebraquartz %1").arg(msgID))});
}

}  // namespace

int main(int argc, char** argv) {
    if (!WorkerProcess::diesWithParent()) return 2;
    if (!WorkerProcess::hasArguments(argc, argv, 3, "<data directory> <uid>")) return 2;
    QCoreApplication app(argc, argv);
    DataBaseEngine* engine = WorkerProcess::startEngine(argv[1], std::strtoull(argv[2], nullptr, 10),
                                                        WorkerProcess::Passphrase::FromEnvironment);
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        const QStringList words = QString::fromStdString(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty()) continue;
        if (words[0] == QLatin1String("write") && words.size() == 4) {
            const quint64 first = words[1].toULongLong();
            const int n = words[2].toInt();
            const int threads = words[3].toInt();
            std::mutex mutex;
            std::vector<quint64> stored;
            const auto writeShare = [&](int share) {
                for (int i = share; i < n; i += threads + 1) {
                    const quint64 id = first + static_cast<quint64>(i);
                    if (!writeOne(engine, id)) continue;
                    std::lock_guard<std::mutex> lock(mutex);
                    stored.push_back(id);
                }
            };
            std::vector<std::thread> started;
            for (int t = 1; t <= threads; ++t) started.emplace_back(writeShare, t);
            writeShare(0);
            for (std::thread& t : started) t.join();
            std::string answer = "wrote";
            for (quint64 id : stored) answer += " " + std::to_string(id);
            say(answer);
        } else if (words[0] == QLatin1String("batch") && words.size() == 3) {
            std::vector<std::shared_ptr<ChatMsg>> batch;
            for (quint64 id = words[1].toULongLong(), end = id + words[2].toULongLong(); id < end; ++id)
                batch.push_back(Reliability::message(ClusterID(1, ClusterType_Group), id, ChatMsg::Success,
                                                     QStringLiteral("zebraquartz %1").arg(id)));
            say(engine->addChatMsg(batch) ? "batch 1" : "batch 0");
        } else if (words[0] == QLatin1String("search")) {
            std::vector<std::shared_ptr<ChatMsg>> hits;
            const bool ok = searchChatMsgs(QStringLiteral("zebraquartz"), hits, -1);
            say("found " + std::to_string(ok ? static_cast<long long>(hits.size()) : -1));
        } else if (words[0] == QLatin1String("count")) {
            int count = 0;
            const bool ok = engine->queryChatMsgCount(count);
            say("count " + std::to_string(ok ? count : -1));
        } else if (words[0] == QLatin1String("release")) {
            DataBaseEngine::release();
            say("released");
            return 0;
        } else {
            say("unknown");
        }
    }
    DataBaseEngine::release();
    return 0;
}
