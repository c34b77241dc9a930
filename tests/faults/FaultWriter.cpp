// The writer of the I/O-fault suite: a separate process that the suite runs under the I/O-fault shim
// (IoFaultShim.cpp, preloaded). It starts the engine on the data directory of its command line (the
// passphrase from KIV_DB_PASSPHRASE) and, after init, writes batches of every kind the engine has:
// messages (addChatMsg, sent and unsent), conversations (updateSession), profiles (updateUserInfo),
// groups with members (updateClusterInfo) and unknown messages (addUnknownMsgs), in turn. Every row
// names its batch, its place in it and the batch size, so the suite can tell a whole batch from a
// part of one. One line per batch: "T kind batch size" when the call returned true, "F ..." when it
// returned false; at the end "I calls failures" with the shim's counts (-1 without the shim).
//
//   FaultWriter <data directory> init                    init and release only (a first start)
//   FaultWriter <data directory> batches <count> <round> small batches of every kind
//   FaultWriter <data directory> large <count> <round>   message batches of 60 KB messages that
//                                                        spill to the log before they commit
//   FaultWriter <data directory> hang                    init, then never ends (as a writer stuck
//                                                        under a fault would)
#include <dlfcn.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "WorkerProcess.h"

using namespace KivEngine;

namespace {

using WorkerProcess::Batch;
using WorkerProcess::say;

void report(bool stored, char kind, qint64 batch, int size) {
    say(QByteArray(stored ? "T " : "F ") + kind + ' ' + QByteArray::number(batch) + ' ' +
        QByteArray::number(size) + '\n');
}

// The name every row of a batch carries: kind, batch, place, size.
QString rowName(char kind, qint64 batch, int i, int size) {
    return QString(QLatin1Char(kind)) + QString::number(batch) + QLatin1Char(':') + QString::number(i) +
           QLatin1Char('/') + QString::number(size) + QLatin1Char(' ');
}

long shimCount(const char* name) {
    using Count = long (*)();
    const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, name));
    return count ? count() : -1;
}

bool writeMessages(DataBaseEngine* engine, const Batch& b, int size, int padding) {
    return engine->addChatMsg(WorkerProcess::records<ChatMsg>(size, [&](ChatMsg& msg, int i) {
        msg.setClusterID(ClusterID(1 + static_cast<quint64>(b.number % 3), ClusterType_Group));
        msg.setSentStatus(i % 3 == 2 ? ChatMsg::Loading : ChatMsg::Success);
        msg.setMsgID(b.rowId(1000, i));
        msg.setContent(rowName('m', b.number, i, size) +
                       QString(padding + 37 * i, QLatin1Char('a' + i % 26)));
    }));
}

bool writeSessions(DataBaseEngine* engine, const Batch& b) {
    return engine->updateSession(WorkerProcess::records<Session>(b.size, [&](Session& s, int i) {
        s.setClusterID(ClusterID(b.rowId(1000, i), ClusterType_Single));
        s.setMsgContent(rowName('s', b.number, i, b.size));
    }));
}

bool writeUsers(DataBaseEngine* engine, const Batch& b) {
    return engine->updateUserInfo(WorkerProcess::records<UserInfo>(b.size, [&](UserInfo& u, int i) {
        u.setUID(b.rowId(1000, i));
        u.setNickname(rowName('u', b.number, i, b.size));
    }));
}

constexpr int kMembersPerGroup = 3;

bool writeGroups(DataBaseEngine* engine, const Batch& b) {
    return engine->updateClusterInfo(WorkerProcess::records<ClusterInfo>(b.size, [&](ClusterInfo& g, int i) {
        g.setId(ClusterID(b.rowId(1000, i), ClusterType_Group));
        g.setName(rowName('g', b.number, i, b.size));
        g.setMembers(WorkerProcess::groupMembers(kMembersPerGroup,
                                                 [&](int) { return rowName('g', b.number, i, b.size); }));
    }));
}

bool writeUnknown(DataBaseEngine* engine, const Batch& b) {
    std::vector<UnknownMsg> msgs;
    for (int i = 0; i < b.size; ++i) {
        UnknownMsg m;
        m.msgID = b.rowId(1000, i);
        m.msgData = rowName('k', b.number, i, b.size).toUtf8();
        msgs.push_back(m);
    }
    return engine->addUnknownMsgs(msgs);
}

}  // namespace

int main(int argc, char** argv) {
    if (!WorkerProcess::diesWithParent()) return 2;
    const bool init = argc == 3 && std::strcmp(argv[2], "init") == 0;
    const bool batches = argc == 5 && std::strcmp(argv[2], "batches") == 0;
    const bool large = argc == 5 && std::strcmp(argv[2], "large") == 0;
    const bool hang = argc == 3 && std::strcmp(argv[2], "hang") == 0;
    if (!init && !batches && !large && !hang) {
        std::fprintf(stderr,
                     "usage: %s <data directory> init | batches <count> <round> | large <count> <round> | "
                     "hang\n",
                     argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    DataBaseEngine* engine = WorkerProcess::startEngine(argv[1], 4242);
    while (hang) pause();
    if (!init) {
        const int count = std::atoi(argv[3]);
        const qint64 round = std::atoll(argv[4]);
        WorkerProcess::eachBatch(count, round * 1000, 9, [&](const Batch& b) {
            if (large) {
                report(writeMessages(engine, b, 50, 60 * 1024), 'm', b.number, 50);
                return;
            }
            switch (b.index % 5) {
                case 0:
                    report(writeMessages(engine, b, b.size, 300), 'm', b.number, b.size);
                    break;
                case 1:
                    report(writeSessions(engine, b), 's', b.number, b.size);
                    break;
                case 2:
                    report(writeUsers(engine, b), 'u', b.number, b.size);
                    break;
                case 3:
                    report(writeGroups(engine, b), 'g', b.number, b.size);
                    break;
                default:
                    report(writeUnknown(engine, b), 'k', b.number, b.size);
                    break;
            }
        });
    }
    DataBaseEngine::release();
    say("I " + QByteArray::number(static_cast<qlonglong>(shimCount("kiv_fault_calls"))) + ' ' +
        QByteArray::number(static_cast<qlonglong>(shimCount("kiv_fault_failures"))) + '\n');
    return 0;
}
