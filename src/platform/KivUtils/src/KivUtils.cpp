/*
 * Stores only the path the host sets, normalised once and guarded by a mutex; the fallbacks are
 * worked out anew on each call and never stored, so a later set still takes effect.
 */
#include "KivUtils/KivUtils.h"

#include <QDir>
#include <QStandardPaths>
#include <mutex>

namespace KivUtils {

namespace {

std::mutex g_mutex;
QString g_server2path;  // guarded by g_mutex; empty: not set

// "/data//kiv/" becomes "/data/kiv"; the length check keeps a lone "/" from being chopped to an
// empty path.
QString normalised(const QString& path) {
    QString clean = QDir::fromNativeSeparators(QDir::cleanPath(path));
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
    return clean;
}

}  // namespace

void setServer2path(const QString& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_server2path = path.isEmpty() ? QString() : normalised(path);
}

QString getServer2path() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_server2path.isEmpty()) return g_server2path;
    }
    const QString fromEnvironment = qEnvironmentVariable("KIV_DATA_DIR");
    if (!fromEnvironment.isEmpty()) return normalised(fromEnvironment);
    return normalised(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

}  // namespace KivUtils
