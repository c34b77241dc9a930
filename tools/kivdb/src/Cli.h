// The command line of kivdb: options, the store a command works on, its passphrase, the engine
// session and the engine's log.
//
// One command runs per process, on the main thread; the only state shared with other threads is
// the engine log buffer, which its own mutex guards (the engine may log from Qt's thread pool).
// The passphrase lives in Context::passphrase and goes only to the engine setting and to the key
// statement of the tool's own read-only connection: it is never printed, logged or taken from the
// command line.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

namespace KivEngine {
class DataBaseEngine;
}

namespace Kivdb {

// Exit status of every command.
enum ExitCode {
    ExitOk = 0,
    ExitFailed = 1,         // damage: rows or changes could not be read, check found problems; or a
                            // failure of the operation itself
    ExitCannotOpen = 2,     // the store is missing, not a store, or the passphrase is wrong
    ExitUsage = 64,         // the command line is wrong (sysexits' EX_USAGE)
    ExitTargetExists = 73,  // the file or store to be written exists already (EX_CANTCREAT)
    ExitBusy = 75,          // another process holds the store: try again later (EX_TEMPFAIL)
    // 130: interrupted by SIGINT or SIGTERM (Interrupt.h)
};

struct OptionDef {
    const char* name;  // without the leading "--"
    bool takesValue;
};

// The parsed command line: the command, its positional arguments and every option given.
class Arguments {
public:
    // Parses argv without the program name. commandOptions gives, per command name, the options
    // it accepts besides the global ones. False with a message (which never quotes an option's
    // value) when the line is wrong.
    bool parse(const QStringList& args, const QVector<QPair<QString, QVector<OptionDef>>>& commandOptions,
               QString& error);

    QString command() const { return m_command; }
    QStringList positional() const { return m_positional; }
    bool has(const QString& name) const;
    QString value(const QString& name, const QString& fallback = QString()) const;
    // A whole-number option in [min, max]; false with a message naming the option and its range
    // when it is not one (too large to read counts as out of range).
    bool number(const QString& name, quint64 fallback, quint64 min, quint64 max, quint64& out,
                QString& error) const;

private:
    QString m_command;
    QStringList m_positional;
    QVector<QPair<QString, QString>> m_options;
};

// Whether a command only reads (never creates a file or directory) or may create and write.
enum class StoreUse { ReadOnly, Write };

struct Context {
    Arguments args;
    QString dataDir;  // absolute, as the engine sees it
    quint64 uid = 0;
    QString passphrase;  // never printed or logged
    bool json = false;
    bool verbose = false;

    bool encrypted() const { return !passphrase.isEmpty(); }
    // <data dir>/history/CH<uid>[S]_3.0.db, as the engine names it.
    QString storePath() const;
};

// The user the demo works for when no --uid is given.
constexpr quint64 kDemoUid = 10001;

// Fills the context from the arguments: data directory, passphrase (file, descriptor, environment,
// or asked without echo when standard input is a terminal), user id (given, else the only store of
// the data directory, else fallbackUid). For a read-only command a missing store is reported here. Returns
// ExitOk or the exit status to end with (the message is already printed).
int prepareContext(Context& context, StoreUse use, quint64 fallbackUid);

// Reads a passphrase from the first line of a file; false with the message printed. A note warns
// when the file can be read by its group or others.
bool readPassphraseFile(const QString& path, QString& passphrase);
// Reads a passphrase from the first line of an open descriptor (--passphrase-fd N: a pipe the
// caller holds); false with the message printed.
bool readPassphraseDescriptor(int fd, QString& passphrase);

// One line from standard input after the prompt (on standard error), with echo switched off while
// it is a terminal; Ctrl-C at the prompt gives the terminal back as it was.
QString askWithoutEcho(const char* prompt);

// Prints "kivdb: <message>" on standard error and keeps it as the last error, which --json turns
// into {"error": ..., "exit": N} on standard output when a command ends without a JSON result.
void printError(const QString& message);
QString lastError();
// Prints "kivdb: note: <message>" on standard error.
void printNote(const QString& message);

// The engine's log lines are kept, not printed (with --verbose they are printed as they come);
// a command that fails prints the last ones with reportEngineLog. Every line goes through a filter
// that blanks the passphrase, should it ever appear.
void installEngineLog(bool verbose, const QString& passphrase);
void reportEngineLog();
void clearEngineLog();

// Prints that the operation failed, with the engine's log lines, and returns ExitFailed.
int operationFailed(const QString& operation);

// The engine for one command: settings applied, instance(), init(uid); released when it goes.
class EngineSession {
public:
    explicit EngineSession(const Context& context);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    KivEngine::DataBaseEngine* operator->() const { return m_engine; }
    KivEngine::DataBaseEngine* engine() const { return m_engine; }

    // Whether the engine can read the store (a wrong passphrase or a file that is not a store fails
    // the first read): ExitOk, else ExitCannotOpen with the message and the engine's log printed.
    int checkReadable() const;

private:
    KivEngine::DataBaseEngine* m_engine = nullptr;
    QString m_storePath;
};

}  // namespace Kivdb
