#include <mutex>
#include <optional>

#include "Settings.h"

namespace KivEngine {

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

std::mutex g_settingsMutex;
std::optional<QString> g_passphrase;  // guarded by g_settingsMutex
int g_busyTimeoutMs = -1;             // guarded by g_settingsMutex; negative: default

}  // namespace

void setDataBasePassphrase(const QString& passphrase) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (passphrase.isEmpty()) {
        g_passphrase.reset();
    } else {
        g_passphrase = passphrase;
    }
}

void setDataBaseBusyTimeout(int milliseconds) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_busyTimeoutMs = milliseconds;
}

QString dataBasePassphrase() {
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        if (g_passphrase) return *g_passphrase;
    }
    return qEnvironmentVariable("KIV_DB_PASSPHRASE");
}

int dataBaseBusyTimeout() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_busyTimeoutMs < 0 ? kDefaultBusyTimeoutMs : g_busyTimeoutMs;
}

}  // namespace KivEngine
