/*
 * Installs a Qt message handler that appends each log line to one global list, which the methods
 * read under a mutex. Qt takes a plain function as handler, so the list cannot live in the object.
 * Construction empties it before installing the handler; destruction puts the previous handler
 * back.
 */
#include "LogCapture.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<LogEntry> g_entries;  // guarded by g_mutex
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Qt leaves file and function null in release builds by default; stored as empty strings,
        // such lines stay in entriesOutsideSearch.
        g_entries.push_back(LogEntry{type, message, QString::fromUtf8(context.file ? context.file : ""),
                                     context.line,
                                     QString::fromUtf8(context.function ? context.function : "")});
    }
    // Debug lines are recorded but not printed, and printing waits until the lock is released.
    if (type != QtDebugMsg) std::fprintf(stderr, "[log] %s\n", message.left(300).toLocal8Bit().constData());
}

}  // namespace

LogCapture::LogCapture() {
    clear();
    g_previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(g_previous);
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_entries;
}

std::vector<LogEntry> LogCapture::entriesOutsideSearch() const {
    // entries() locks and returns a copy; holding the non-recursive mutex here as well would
    // deadlock.
    std::vector<LogEntry> lines = entries();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const LogEntry& e) { return e.file.contains(QLatin1String("/search/")); }),
                lines.end());
    return lines;
}

int LogCapture::count(QtMsgType type, const QString& text) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const LogEntry& e : g_entries)
        if (e.type == type && e.message.contains(text)) ++n;
    return n;
}

bool LogCapture::containsAnywhere(const QString& text) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const LogEntry& e : g_entries)
        if (e.message.contains(text)) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.clear();
}
