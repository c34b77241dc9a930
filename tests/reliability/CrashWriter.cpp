// The writer of the crash-consistency suite: a separate process that its parent kills with SIGKILL
// at a random moment. It opens the store (data directory and round from the command line, the
// passphrase from KIV_DB_PASSPHRASE), says "R" once the engine is up, then writes batches of
// messages (addChatMsg), conversations (updateSession) and groups with members (updateClusterInfo)
// in turn and reports each batch whose call returned true, one line per batch ("M|S|C id size").
// Every row names its batch, its place in it and the batch size, so the parent can tell a whole
// batch from a part of one. It stops by itself after a bounded number of batches.
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cstdlib>
#include <memory>
#include <vector>

#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "WorkerProcess.h"

using namespace KivEngine;

namespace {

using WorkerProcess::Batch;

void report(const char* kind, const Batch& b) {
    WorkerProcess::say(QByteArray(kind) + ' ' + QByteArray::number(b.number) + ' ' +
                       QByteArray::number(b.size) + '\n');
}

bool writeMessages(DataBaseEngine* engine, const Batch& b) {
    return engine->addChatMsg(WorkerProcess::records<ChatMsg>(b.size, [&](ChatMsg& msg, int i) {
        msg.setClusterID(ClusterID(1 + static_cast<quint64>(b.number % 5), ClusterType_Group));
        // Every third message is still being sent and goes to the other table.
        msg.setSentStatus(i % 3 == 2 ? ChatMsg::Loading : ChatMsg::Success);
        msg.setMsgID(b.rowId(100, i));
        msg.setContent(QStringLiteral("b%1:%2/%3 ").arg(b.number).arg(i).arg(b.size) +
                       QString(200 + 37 * i, QLatin1Char('m')));
    }));
}

bool writeSessions(DataBaseEngine* engine, const Batch& b) {
    return engine->updateSession(WorkerProcess::records<Session>(b.size, [&](Session& s, int i) {
        s.setClusterID(ClusterID(b.rowId(100, i), ClusterType_Single));
        s.setMsgContent(QStringLiteral("s%1:%2/%3").arg(b.number).arg(i).arg(b.size));
        s.setUnreadCount(static_cast<unsigned int>(i));
    }));
}

constexpr int kMembersPerGroup = 3;

bool writeGroups(DataBaseEngine* engine, const Batch& b) {
    return engine->updateClusterInfo(WorkerProcess::records<ClusterInfo>(b.size, [&](ClusterInfo& g, int i) {
        g.setId(ClusterID(b.rowId(100, i), ClusterType_Group));
        g.setName(QStringLiteral("g%1:%2/%3").arg(b.number).arg(i).arg(b.size));
        g.setMembers(WorkerProcess::groupMembers(kMembersPerGroup, [&](int m) {
            return QStringLiteral("member %1 of g%2").arg(m).arg(b.number);
        }));
    }));
}

}  // namespace

int main(int argc, char** argv) {
    if (!WorkerProcess::diesWithParent()) return 2;
    if (!WorkerProcess::hasArguments(argc, argv, 4, "<data directory> <round> <batches>")) return 2;
    QCoreApplication app(argc, argv);
    const qint64 round = std::atoll(argv[2]);
    const int batches = std::atoi(argv[3]);

    DataBaseEngine* engine = WorkerProcess::startEngine(argv[1], 4242);
    if (write(STDOUT_FILENO, "R\n", 2) != 2) return 3;
    WorkerProcess::eachBatch(batches, round * 100000, 12, [&](const Batch& b) {
        switch (b.index % 3) {
            case 0:
                if (writeMessages(engine, b)) report("M", b);
                break;
            case 1:
                if (writeSessions(engine, b)) report("S", b);
                break;
            default:
                if (writeGroups(engine, b)) report("C", b);
                break;
        }
    });
    DataBaseEngine::release();
    return 0;
}
