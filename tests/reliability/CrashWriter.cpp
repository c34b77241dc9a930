// The writer of the crash-consistency suite: a separate process that its parent kills with SIGKILL
// at a random moment. It opens the store (data directory and round from the command line, the
// passphrase from KIV_DB_PASSPHRASE), says "R" once the engine is up, then writes batches of
// messages (addChatMsg), conversations (updateSession) and groups with members (updateClusterInfo)
// in turn and reports each batch whose call returned true, one line per batch ("M|S|C id size").
// Every row names its batch, its place in it and the batch size, so the parent can tell a whole
// batch from a part of one. It stops by itself after a bounded number of batches.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivUtils/KivUtils.h"

using namespace KivEngine;

namespace {

// Writes one whole line with one write(2): a line in the pipe survives the process being killed
// right after, and lines never interleave.
void report(const char* kind, qint64 batch, int size) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld %d\n", kind, static_cast<long long>(batch), size);
    if (write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) std::_Exit(3);
}

bool writeMessages(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<std::shared_ptr<ChatMsg>> msgs;
    for (int i = 0; i < size; ++i) {
        auto msg = std::make_shared<ChatMsg>();
        msg->setClusterID(ClusterID(1 + static_cast<quint64>(batch % 5), ClusterType_Group));
        // Every third message is still being sent and goes to the other table.
        msg->setSentStatus(i % 3 == 2 ? ChatMsg::Loading : ChatMsg::Success);
        msg->setMsgID(static_cast<quint64>(batch) * 100 + static_cast<quint64>(i));
        msg->setContent(QStringLiteral("b%1:%2/%3 ").arg(batch).arg(i).arg(size) +
                        QString(200 + 37 * i, QLatin1Char('m')));
        msgs.push_back(msg);
    }
    return engine->addChatMsg(msgs);
}

bool writeSessions(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < size; ++i) {
        auto s = std::make_shared<Session>();
        s->setClusterID(
            ClusterID(static_cast<quint64>(batch) * 100 + static_cast<quint64>(i), ClusterType_Single));
        s->setMsgContent(QStringLiteral("s%1:%2/%3").arg(batch).arg(i).arg(size));
        s->setUnreadCount(static_cast<unsigned int>(i));
        sessions.push_back(s);
    }
    return engine->updateSession(sessions);
}

constexpr int kMembersPerGroup = 3;

bool writeGroups(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<std::shared_ptr<ClusterInfo>> groups;
    for (int i = 0; i < size; ++i) {
        auto g = std::make_shared<ClusterInfo>();
        g->setId(ClusterID(static_cast<quint64>(batch) * 100 + static_cast<quint64>(i), ClusterType_Group));
        g->setName(QStringLiteral("g%1:%2/%3").arg(batch).arg(i).arg(size));
        std::vector<std::shared_ptr<ClusterMemberInfo>> members;
        for (int m = 1; m <= kMembersPerGroup; ++m) {
            auto member = std::make_shared<ClusterMemberInfo>();
            member->setId(static_cast<quint64>(m));
            member->setNickname(QStringLiteral("member %1 of g%2").arg(m).arg(batch));
            members.push_back(member);
        }
        g->setMembers(members);
        groups.push_back(g);
    }
    return engine->updateClusterInfo(groups);
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlive the suite that started this process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 2;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <data directory> <round> <batches>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    KivUtils::setServer2path(QString::fromLocal8Bit(argv[1]));
    const qint64 round = std::atoll(argv[2]);
    const int batches = std::atoi(argv[3]);

    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(4242);
    if (write(STDOUT_FILENO, "R\n", 2) != 2) return 3;
    for (int j = 0; j < batches; ++j) {
        const qint64 batch = round * 100000 + j;
        const int size = 1 + static_cast<int>((batch * 7919) % 12);
        switch (j % 3) {
            case 0:
                if (writeMessages(engine, batch, size)) report("M", batch, size);
                break;
            case 1:
                if (writeSessions(engine, batch, size)) report("S", batch, size);
                break;
            default:
                if (writeGroups(engine, batch, size)) report("C", batch, size);
                break;
        }
    }
    DataBaseEngine::release();
    return 0;
}
