// The worker of the passphrase-change crash test: a separate process that its parent kills with
// SIGKILL at a random moment of a change. It moves user <uid>'s store under <data directory> from
// KIV_REKEY_OLD to KIV_REKEY_NEW (either may be empty: unencrypted), saying "R" as it starts and
// "T" or "F" with the result.
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "KivDataBaseEngine/StoreMaintenance.h"
#include "KivUtils/KivUtils.h"
#include "WorkerProcess.h"

int main(int argc, char** argv) {
    if (!WorkerProcess::diesWithParent()) return 2;
    if (!WorkerProcess::hasArguments(argc, argv, 3, "<data directory> <uid>")) return 2;
    QCoreApplication app(argc, argv);
    KivUtils::setServer2path(QString::fromLocal8Bit(argv[1]));
    const quint64 uid = std::strtoull(argv[2], nullptr, 10);
    const QString from = qEnvironmentVariable("KIV_REKEY_OLD");
    const QString to = qEnvironmentVariable("KIV_REKEY_NEW");
    if (write(STDOUT_FILENO, "R\n", 2) != 2) return 3;
    const bool ok = KivEngine::changeDataBasePassphrase(uid, from, to);
    if (write(STDOUT_FILENO, ok ? "T\n" : "F\n", 2) != 2) return 3;
    return ok ? 0 : 1;
}
