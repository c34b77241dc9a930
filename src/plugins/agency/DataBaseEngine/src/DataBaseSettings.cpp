/*
 * Keeps the process-wide passphrase and busy timeout behind one mutex. Setters replace the stored
 * value, and getters work out the fallback on each call, so a change reaches only later reads.
 */
#include <optional>

#include "Settings.h"
#include "ThreadSafety.h"

namespace KivEngine {

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

Mutex g_settingsMutex;
std::optional<QString> g_passphrase KIV_GUARDED_BY(g_settingsMutex);
int g_busyTimeoutMs KIV_GUARDED_BY(g_settingsMutex) = -1;  // negative: default

}  // namespace

void setDataBasePassphrase(const QString& passphrase) {
    MutexLocker lock(g_settingsMutex);
    if (passphrase.isEmpty()) {
        g_passphrase.reset();
    } else {
        g_passphrase = passphrase;
    }
}

void setDataBaseBusyTimeout(int milliseconds) {
    MutexLocker lock(g_settingsMutex);
    g_busyTimeoutMs = milliseconds;
}

QString dataBasePassphrase() {
    {
        MutexLocker lock(g_settingsMutex);
        // Copied while the lock is held; the environment fallback below runs after its release.
        if (g_passphrase) return *g_passphrase;
    }
    return qEnvironmentVariable("KIV_DB_PASSPHRASE");
}

int dataBaseBusyTimeout() {
    MutexLocker lock(g_settingsMutex);
    // Zero counts as set: 0 returns 0, while -1 returns 5000.
    return g_busyTimeoutMs < 0 ? kDefaultBusyTimeoutMs : g_busyTimeoutMs;
}

}  // namespace KivEngine
