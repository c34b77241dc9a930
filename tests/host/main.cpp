// Stores one pending message through the installed library and reads the marker back.
#include <KivDataBaseEngine/DataBaseEngine.h>
#include <KivUtils/KivUtils.h>

#include <QCoreApplication>
#include <cstdio>

// Exits with 2 when no data directory is given, 0 when every check at the end holds, and 1
// otherwise.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    KivUtils::setServer2path(QString::fromLocal8Bit(argv[1]));
    KivEngine::setDataBasePassphrase(QStringLiteral("host-example-passphrase"));
    auto* engine = KivEngine::DataBaseEngine::instance();
    engine->init(1001);
    auto msg = std::make_shared<KivEngine::ChatMsg>();
    msg->setClusterID(KivEngine::ClusterID(7, KivEngine::ClusterType_Single));
    msg->setContent(QStringLiteral("hello from the host"));
    const bool added = engine->addChatMsg({msg});
    // Starts at a value other than 99, so a query that returns true without filling it in still
    // fails the final check.
    quint64 snap = 1;
    const bool read = engine->updateSnapTime(99) && engine->querySnapTime(snap);
    KivEngine::DataBaseEngine::release();
    std::printf("added=%d localID=%llu msgID=%llu snap=%llu\n", added, (unsigned long long)msg->localID(),
                (unsigned long long)msg->msgID(), (unsigned long long)snap);
    // This program sets neither ID, so 1 and 10001 have to reach msg through the shared pointer
    // passed to addChatMsg.
    return added && read && msg->localID() == 1 && msg->msgID() == 10001 && snap == 99 ? 0 : 1;
}
