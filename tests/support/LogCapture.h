// LogCapture: records every Qt log line while it lives (one at a time), so a test can assert the
// exact warning or info line and its source location. Thread-safe; lines are still printed.
#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

struct LogEntry {
    QtMsgType type;
    QString message;
    QString file;
    int line;
    QString function;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    // The lines of everything but the search index's worker, which runs beside every engine and
    // logs what it meets (a dropped table, say) at moments of its own.
    std::vector<LogEntry> entriesOutsideSearch() const;
    // Lines of the given type whose message contains text.
    int count(QtMsgType type, const QString& text) const;
    bool contains(QtMsgType type, const QString& text) const { return count(type, text) > 0; }
    // Any line at all that contains text (whatever its type).
    bool containsAnywhere(const QString& text) const;
    void clear();
};
