// The writer of the search crash suite: a separate process that its parent kills with SIGKILL at a
// random moment. It opens the store (data directory and seed from the command line, the passphrase
// from KIV_DB_PASSPHRASE), says "R" once the engine is up, then changes messages at random (adds,
// content updates, undos, deletes, replaced rows) with searches in between, so that the kill meets
// the index being written by a search, by the background worker or by a rebuild. It stops by itself
// after a bounded number of steps.
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "SearchTexts.h"
#include "WorkerProcess.h"

using namespace KivEngine;

int main(int argc, char** argv) {
    if (!WorkerProcess::diesWithParent()) return 2;
    if (!WorkerProcess::hasArguments(argc, argv, 4, "<data directory> <seed> <steps>")) return 2;
    QCoreApplication app(argc, argv);
    std::mt19937 random(static_cast<unsigned>(std::atoll(argv[2])));
    const int steps = std::atoi(argv[3]);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    DataBaseEngine* engine = WorkerProcess::startEngine(argv[1], 4242);
    if (write(STDOUT_FILENO, "R\n", 2) != 2) return 3;
    std::vector<std::shared_ptr<ChatMsg>> found;
    quint64 msgID = static_cast<quint64>(std::atoll(argv[2])) % 1000 * 100000 + 20000;
    for (int step = 0; step < steps; ++step) {
        const int op = pick(10);
        if (op < 5 || found.empty()) {
            std::vector<std::shared_ptr<ChatMsg>> batch;
            for (int i = pick(20); i >= 0; --i) {
                auto msg = std::make_shared<ChatMsg>();
                msg->setClusterID(ClusterID(7001 + static_cast<quint64>(pick(3)), ClusterType_Class));
                msg->setMsgID(++msgID);
                msg->setSentStatus(ChatMsg::Success);
                msg->setType(ChatMsgType_Text);
                msg->setContent(SearchOracle::randomText(random));
                batch.push_back(msg);
            }
            engine->addChatMsg(batch);
        } else {
            auto msg = found[static_cast<size_t>(pick(static_cast<int>(found.size())))];
            switch (op) {
                case 5:
                    msg->setContent(SearchOracle::randomText(random));
                    engine->updateChatMsgContent(std::vector<std::shared_ptr<ChatMsg>>{msg});
                    break;
                case 6:
                    msg->setIsUndone(true);
                    engine->undoChatMsg(msg);
                    break;
                case 7:
                    engine->deleteChatMsg(msg, pick(2) == 0);
                    break;
                case 8: {
                    auto replacement = std::make_shared<ChatMsg>(*msg);
                    replacement->setContent(SearchOracle::randomText(random));
                    engine->addChatMsg({replacement});
                    break;
                }
                default:
                    if (pick(8) == 0) rebuildSearchIndex();
                    break;
            }
        }
        searchChatMsgs(SearchOracle::randomQuery(random), found, 20);
    }
    DataBaseEngine::release();
    return 0;
}
