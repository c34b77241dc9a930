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
#include <signal.h>
#include <sys/prctl.h>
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
#include "KivUtils/KivUtils.h"

using namespace KivEngine;

namespace {

void say(const QByteArray& line) {
    if (write(STDOUT_FILENO, line.constData(), static_cast<size_t>(line.size())) != line.size())
        std::_Exit(3);
}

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

bool writeMessages(DataBaseEngine* engine, qint64 batch, int size, int padding) {
    std::vector<std::shared_ptr<ChatMsg>> msgs;
    for (int i = 0; i < size; ++i) {
        auto msg = std::make_shared<ChatMsg>();
        msg->setClusterID(ClusterID(1 + static_cast<quint64>(batch % 3), ClusterType_Group));
        msg->setSentStatus(i % 3 == 2 ? ChatMsg::Loading : ChatMsg::Success);
        msg->setMsgID(static_cast<quint64>(batch) * 1000 + static_cast<quint64>(i));
        msg->setContent(rowName('m', batch, i, size) + QString(padding + 37 * i, QLatin1Char('a' + i % 26)));
        msgs.push_back(msg);
    }
    return engine->addChatMsg(msgs);
}

bool writeSessions(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < size; ++i) {
        auto s = std::make_shared<Session>();
        s->setClusterID(
            ClusterID(static_cast<quint64>(batch) * 1000 + static_cast<quint64>(i), ClusterType_Single));
        s->setMsgContent(rowName('s', batch, i, size));
        sessions.push_back(s);
    }
    return engine->updateSession(sessions);
}

bool writeUsers(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<std::shared_ptr<UserInfo>> users;
    for (int i = 0; i < size; ++i) {
        auto u = std::make_shared<UserInfo>();
        u->setUID(static_cast<quint64>(batch) * 1000 + static_cast<quint64>(i));
        u->setNickname(rowName('u', batch, i, size));
        users.push_back(u);
    }
    return engine->updateUserInfo(users);
}

constexpr int kMembersPerGroup = 3;

bool writeGroups(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<std::shared_ptr<ClusterInfo>> groups;
    for (int i = 0; i < size; ++i) {
        auto g = std::make_shared<ClusterInfo>();
        g->setId(ClusterID(static_cast<quint64>(batch) * 1000 + static_cast<quint64>(i), ClusterType_Group));
        g->setName(rowName('g', batch, i, size));
        std::vector<std::shared_ptr<ClusterMemberInfo>> members;
        for (int m = 0; m < kMembersPerGroup; ++m) {
            auto member = std::make_shared<ClusterMemberInfo>();
            member->setId(static_cast<quint64>(m + 1));
            member->setNickname(rowName('g', batch, i, size));
            members.push_back(member);
        }
        g->setMembers(members);
        groups.push_back(g);
    }
    return engine->updateClusterInfo(groups);
}

bool writeUnknown(DataBaseEngine* engine, qint64 batch, int size) {
    std::vector<UnknownMsg> msgs;
    for (int i = 0; i < size; ++i) {
        UnknownMsg m;
        m.msgID = static_cast<quint64>(batch) * 1000 + static_cast<quint64>(i);
        m.msgData = rowName('k', batch, i, size).toUtf8();
        msgs.push_back(m);
    }
    return engine->addUnknownMsgs(msgs);
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the suite
    if (getppid() == 1) return 2;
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
    KivUtils::setServer2path(QString::fromLocal8Bit(argv[1]));
    DataBaseEngine* engine = DataBaseEngine::instance();
    engine->init(4242);
    while (hang) pause();
    if (!init) {
        const int count = std::atoi(argv[3]);
        const qint64 round = std::atoll(argv[4]);
        for (int j = 0; j < count; ++j) {
            const qint64 batch = round * 1000 + j;
            if (large) {
                report(writeMessages(engine, batch, 50, 60 * 1024), 'm', batch, 50);
                continue;
            }
            const int size = 1 + static_cast<int>((batch * 7919) % 9);
            switch (j % 5) {
                case 0:
                    report(writeMessages(engine, batch, size, 300), 'm', batch, size);
                    break;
                case 1:
                    report(writeSessions(engine, batch, size), 's', batch, size);
                    break;
                case 2:
                    report(writeUsers(engine, batch, size), 'u', batch, size);
                    break;
                case 3:
                    report(writeGroups(engine, batch, size), 'g', batch, size);
                    break;
                default:
                    report(writeUnknown(engine, batch, size), 'k', batch, size);
                    break;
            }
        }
    }
    DataBaseEngine::release();
    say("I " + QByteArray::number(static_cast<qlonglong>(shimCount("kiv_fault_calls"))) + ' ' +
        QByteArray::number(static_cast<qlonglong>(shimCount("kiv_fault_failures"))) + '\n');
    return 0;
}
