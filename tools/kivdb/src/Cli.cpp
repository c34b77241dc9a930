/*
 * Turns a command line into settled settings and an open engine for the commands of kivdb.
 * Arguments::parse splits the words into command, positionals and options; prepareContext then
 * derives data directory, passphrase, user id and store path from them, in that order, since each
 * later choice depends on the earlier ones. EngineSession hands the result to the engine. Qt log
 * messages are held in one mutex-guarded buffer from prepareContext on, and are shown when an
 * operation fails, or at once with --verbose. Errors and notes go to stderr, which leaves stdout
 * to the commands' own output.
 */
#include "Cli.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivUtils/KivUtils.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

namespace {

// Accepted before or after the command. The flag says whether a value must follow; parse also uses
// it to refuse "--json=1".
const QVector<OptionDef> kGlobalOptions = {
    {"data-dir", true}, {"uid", true},   {"json", false},         {"passphrase-file", true},
    {"verbose", false}, {"help", false}, {"passphrase-fd", true},
};

const OptionDef* findOption(const QVector<OptionDef>& defs, const QString& name) {
    for (const OptionDef& def : defs)
        if (name == QLatin1String(def.name)) return &def;
    return nullptr;
}

}  // namespace

// One pass from left to right, stopping at the first error with its text in error; what was
// collected before that stays in the object. An unknown command alone is no error here: it is
// stored in m_command, so the caller has to check it.
bool Arguments::parse(const QStringList& args,
                      const QVector<QPair<QString, QVector<OptionDef>>>& commandOptions, QString& error) {
    const QVector<OptionDef>* commandDefs = nullptr;
    bool optionsEnded = false;  // after "--" every argument is positional ("kivdb search -- -1")
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // The command may itself come after "--": "-- search -1" gives the command "search" and
        // the positional "-1".
        if (optionsEnded) {
            if (m_command.isEmpty()) {
                m_command = arg;
                for (const auto& entry : commandOptions)
                    if (entry.first == arg) commandDefs = &entry.second;
            } else {
                m_positional.append(arg);
            }
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (arg == QLatin1String("-h")) {
            m_options.append({QStringLiteral("help"), QString()});
            continue;
        }
        // A lone "-" has size 1 and passes on as an ordinary word, while "-1" is refused unless
        // "--" came before it.
        if (arg.size() > 1 && arg.startsWith(QLatin1Char('-')) && !arg.startsWith(QLatin1String("--"))) {
            // Only the name: "-p secret" must not echo the secret.
            error = QStringLiteral("unknown option %1 (options are written --name)").arg(arg.left(2));
            return false;
        }
        // The first bare word becomes the command and selects its option table at once, because
        // later options are checked against it. commandDefs points into commandOptions, and stays
        // null for a command not in the list.
        if (!arg.startsWith(QLatin1String("--")) || arg == QLatin1String("--")) {
            if (m_command.isEmpty() && arg != QLatin1String("--")) {
                m_command = arg;
                for (const auto& entry : commandOptions)
                    if (entry.first == arg) commandDefs = &entry.second;
            } else if (arg != QLatin1String("--")) {
                m_positional.append(arg);
            }
            continue;
        }
        // Only the name is ever quoted back: what follows "=" may be a secret typed by mistake.
        const int equals = arg.indexOf(QLatin1Char('='));
        // For "--uid=7" equals is 5, so mid(2, 3) yields "uid"; without "=" the length -1 takes
        // the rest of the word.
        const QString name = arg.mid(2, equals < 0 ? -1 : equals - 2);
        if (name == QLatin1String("passphrase")) {
            error = QStringLiteral(
                "the passphrase is never taken on the command line: use --passphrase-file FILE "
                "or the environment variable KIV_DB_PASSPHRASE");
            return false;
        }
        // A command's own options are known only once the command has been seen, so they must
        // stand after it; in front of it they count as unknown.
        const OptionDef* def = findOption(kGlobalOptions, name);
        if (!def && commandDefs) def = findOption(*commandDefs, name);
        if (!def) {
            error =
                m_command.isEmpty() || commandDefs
                    ? QStringLiteral("unknown option --%1").arg(name)
                    : QStringLiteral("unknown option --%1 (and unknown command '%2')").arg(name, m_command);
            return false;
        }
        QString value;
        if (def->takesValue) {
            if (equals >= 0) {
                value = arg.mid(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like: "--uid --json" makes "--json" the
                // value of uid, and number() rejects it later.
                value = args[++i];
            } else {
                error = QStringLiteral("option --%1 needs a value").arg(name);
                return false;
            }
        } else if (equals >= 0) {
            error = QStringLiteral("option --%1 takes no value").arg(name);
            return false;
        }
        // Repeated options are all kept in order; value() picks among them.
        m_options.append({name, value});
    }
    return true;
}

bool Arguments::has(const QString& name) const {
    for (const auto& option : m_options)
        if (option.first == name) return true;
    return false;
}

QString Arguments::value(const QString& name, const QString& fallback) const {
    // The last occurrence wins, as in most tools.
    for (int i = m_options.size() - 1; i >= 0; --i)
        if (m_options[i].first == name) return m_options[i].second;
    return fallback;
}

// Returns false with error set when the text is no whole number within min and max, both
// inclusive. An absent option gives fallback, which isn't checked against the range. Use out only
// after a true result, as it's overwritten before the checks.
bool Arguments::number(const QString& name, quint64 fallback, quint64 min, quint64 max, quint64& out,
                       QString& error) const {
    if (!has(name)) {
        out = fallback;
        return true;
    }
    const QString text = value(name);
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool ok = false;
    out = text.toULongLong(&ok, 10);
    // The pattern is needed besides the conversion, which would accept a sign or surrounding
    // blanks, such as "+5". Digits too large for 64 bits fail the conversion but match the
    // pattern, so they too get the out-of-range remark, while "abc" doesn't.
    if (!digits.match(text).hasMatch() || (ok && (out < min || out > max)) || !ok) {
        const bool wholeNumber = digits.match(text).hasMatch();
        error = QStringLiteral("--%1 takes a whole number from %2 to %3%4")
                    .arg(name, QString::number(min), QString::number(max),
                         wholeNumber ? QStringLiteral(" (this one is out of range)") : QString());
        return false;
    }
    return true;
}

QString Context::storePath() const {
    return KivEngine::StoreFiles::storePath(dataDir, uid, encrypted());
}

namespace {
QString g_lastError;  // main thread only
}  // namespace

void printError(const QString& message) {
    g_lastError = message;
    std::fflush(stdout);  // keep the order of what was said before
    std::fputs(QStringLiteral("kivdb: %1\n").arg(message).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

QString lastError() {
    return g_lastError;
}

void printNote(const QString& message) {
    std::fflush(stdout);
    std::fputs(QStringLiteral("kivdb: note: %1\n").arg(message).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

namespace {

termios g_savedTerminal{};  // the terminal as it was before a prompt

// Ctrl-C at the prompt must not leave the terminal without echo.
extern "C" void restoreTerminalAndStop(int signalNumber) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

}  // namespace

// The prompt goes to stderr so that redirected output stays free of it. End of input gives an
// empty string, the same as just pressing Enter.
QString askWithoutEcho(const char* prompt) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        g_savedTerminal = saved;
        std::signal(SIGINT, restoreTerminalAndStop);
        std::signal(SIGTERM, restoreTerminalAndStop);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off the user's Enter would not show either; ECHONL still echoes the newline,
        // so the next output starts on its own line.
        silent.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    }
    std::string line;
    std::getline(std::cin, line);
    if (haveTerminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    const QString text = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return text;
}

// Takes the first line only, without its line ending; blanks are kept as part of the passphrase.
// On false the error has already been printed.
bool readPassphraseFile(const QString& path, QString& passphrase) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read the passphrase file %1: %2").arg(path, file.errorString()));
        return false;
    }
    struct stat info {};
    // Checks the opened handle rather than the path, so the mode belongs to the file actually
    // read. Pipes and devices are exempt, as their mode says nothing about a stored secret. Mode
    // 0640 brings the note, 0600 doesn't; reading goes on either way.
    if (::fstat(file.handle(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)))
        printNote(
            QStringLiteral("the passphrase file %1 can be read by others than its owner (mode %2): chmod "
                           "600 it")
                .arg(path, QString::number(info.st_mode & 0777, 8)));
    QByteArray line = file.readLine(64 * 1024);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.isEmpty()) {
        printError(QStringLiteral("the passphrase file %1 is empty").arg(path));
        return false;
    }
    passphrase = QString::fromUtf8(line);
    line.fill('\0');
    return true;
}

// Ends at a newline, at end of input or at 64 KiB; "pw\r\n" gives "pw". A read error discards what
// had already arrived.
bool readPassphraseDescriptor(int fd, QString& passphrase) {
    // The first line, read byte by byte so nothing past it is taken from a descriptor the caller
    // may go on using.
    QByteArray line;
    char c = 0;
    ssize_t n = 0;
    while (line.size() < 64 * 1024 && (n = ::read(fd, &c, 1)) == 1 && c != '\n') line.append(c);
    if (n < 0) {
        printError(QStringLiteral("cannot read the passphrase from descriptor %1: %2")
                       .arg(fd)
                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    while (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty()) {
        printError(QStringLiteral("descriptor %1 gave an empty passphrase").arg(fd));
        return false;
    }
    passphrase = QString::fromUtf8(line);
    line.fill('\0');
    return true;
}

namespace {

// The user ids of the stores in <dataDir>/history with (encrypted) or without the "S".
QVector<quint64> storesIn(const QString& dataDir, bool encrypted) {
    static const QRegularExpression pattern(QStringLiteral("^CH(\\d+)(S?)_3\\.0\\.db$"));
    QVector<quint64> uids;
    const QStringList names = QDir(dataDir + QStringLiteral("/history")).entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch() || match.captured(2).isEmpty() == encrypted) continue;
        bool ok = false;
        const quint64 uid = match.captured(1).toULongLong(&ok);
        if (ok) uids.append(uid);
    }
    return uids;
}

}  // namespace

// Returns ExitOk or the exit code to end with, the reason having been printed. Must run before an
// EngineSession is built from the context.
int prepareContext(Context& context, StoreUse use, quint64 fallbackUid) {
    const Arguments& args = context.args;
    context.json = args.has(QStringLiteral("json"));
    context.verbose = args.has(QStringLiteral("verbose"));
    if (args.has(QStringLiteral("data-dir"))) {
        const QString dir = args.value(QStringLiteral("data-dir"));
        if (dir.isEmpty()) {
            printError(QStringLiteral("--data-dir needs a directory"));
            return ExitUsage;
        }
        // Made absolute and set first, because the next line reads the directory back from
        // KivUtils, which also supplies the default when the option is absent.
        KivUtils::setServer2path(QDir(dir).absolutePath());
    }
    context.dataDir = KivUtils::getServer2path();

    bool uidGiven = false;
    if (args.has(QStringLiteral("uid"))) {
        QString error;
        if (!args.number(QStringLiteral("uid"), 0, 0, std::numeric_limits<quint64>::max(), context.uid,
                         error)) {
            printError(error);
            return ExitUsage;
        }
        uidGiven = true;
    }

    if (args.has(QStringLiteral("passphrase-file")) && args.has(QStringLiteral("passphrase-fd"))) {
        printError(QStringLiteral("--passphrase-file and --passphrase-fd exclude each other"));
        return ExitUsage;
    }
    // Sources in order of precedence: file, descriptor, environment variable, prompt. An empty
    // variable counts as unset. Without a terminal on stdin there is no prompt, and the run goes
    // on with no passphrase.
    if (args.has(QStringLiteral("passphrase-file"))) {
        if (!readPassphraseFile(args.value(QStringLiteral("passphrase-file")), context.passphrase))
            return ExitUsage;
    } else if (args.has(QStringLiteral("passphrase-fd"))) {
        QString error;
        quint64 fd = 0;
        if (!args.number(QStringLiteral("passphrase-fd"), 0, 0, 1 << 20, fd, error)) {
            printError(error);
            return ExitUsage;
        }
        if (!readPassphraseDescriptor(static_cast<int>(fd), context.passphrase)) return ExitUsage;
    } else if (!qEnvironmentVariableIsEmpty("KIV_DB_PASSPHRASE")) {
        context.passphrase = qEnvironmentVariable("KIV_DB_PASSPHRASE");
    } else if (isatty(STDIN_FILENO)) {
        // Nothing to ask for when a read-only command would find no encrypted store anyway.
        const QVector<quint64> encryptedStores = storesIn(context.dataDir, true);
        // Example: a read-only command with --uid 7 isn't asked when the only encrypted store
        // belongs to user 9. A writing command is always asked here, since its answer decides
        // which kind of store is written.
        const bool worthAsking = use == StoreUse::Write || (uidGiven ? encryptedStores.contains(context.uid)
                                                                     : !encryptedStores.isEmpty());
        if (worthAsking) context.passphrase = askWithoutEcho("Passphrase (empty for an unencrypted store): ");
    }
    // Installed only now, as the handler needs the passphrase to blank it out of messages.
    installEngineLog(context.verbose, context.passphrase);
    // Only a message; the command carries on with an unencrypted store.
    if (use == StoreUse::Write && !context.encrypted())
        printError(
            QStringLiteral("no passphrase given: the store is not encrypted (set KIV_DB_PASSPHRASE or use "
                           "--passphrase-file)"));

    // Only stores of the kind in use count, which is why the passphrase had to be settled first.
    // One store is chosen silently, several are an error rather than a guess, and none leads to
    // fallbackUid.
    if (!uidGiven) {
        const QVector<quint64> uids = storesIn(context.dataDir, context.encrypted());
        if (uids.size() == 1) {
            context.uid = uids.front();
        } else if (uids.size() > 1) {
            QStringList list;
            for (quint64 uid : uids) list.append(QString::number(uid));
            printError(
                QStringLiteral("%1 holds stores of several users (%2): choose one with --uid")
                    .arg(context.dataDir + QStringLiteral("/history"), list.join(QStringLiteral(", "))));
            return ExitUsage;
        } else {
            context.uid = fallbackUid;
        }
    }

    // Writing commands skip this check, so a missing store doesn't stop them. For reading, the
    // hint covers the likely mix-up: stores exist, but of the other kind.
    if (use == StoreUse::ReadOnly && !QFileInfo(context.storePath()).isFile()) {
        QString hint;
        if (!context.encrypted() && !storesIn(context.dataDir, true).isEmpty())
            hint = QStringLiteral(
                " (there are encrypted stores: give the passphrase with --passphrase-file or "
                "KIV_DB_PASSPHRASE)");
        else if (context.encrypted() && !storesIn(context.dataDir, false).isEmpty())
            hint = QStringLiteral(" (there are unencrypted stores: run without a passphrase)");
        printError(QStringLiteral("no store at %1%2").arg(context.storePath(), hint));
        return ExitCannotOpen;
    }
    return ExitOk;
}

namespace {

struct LogLine {
    QString text;   // level and message
    QString where;  // source file and line of the first occurrence
    int times = 1;
};

struct EngineLog {
    std::mutex mutex;
    std::deque<LogLine> lines;  // guarded by mutex; one entry per distinct text
    bool verbose = false;
    QString passphrase;  // only to blank it out of a line; set before the engine starts
};

// Created on first use, so the message handler can't meet an unconstructed object during static
// initialisation.
EngineLog& engineLog() {
    static EngineLog log;
    return log;
}

constexpr size_t kKeptLogLines = 8;

// Qt may call this from any thread, hence the lock. Nothing below the lock may log through Qt: the
// handler would be entered again and block on the same mutex.
void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    EngineLog& log = engineLog();
    QString text = message;
    // Short passphrases would blank ordinary words; the library never logs it in any case.
    if (log.passphrase.size() >= 4) text.replace(log.passphrase, QStringLiteral("<passphrase>"));
    const char* level = type == QtWarningMsg                          ? "warning"
                        : type == QtCriticalMsg || type == QtFatalMsg ? "error"
                                                                      : "info";
    text = QStringLiteral("%1: %2").arg(QLatin1String(level), text);
    const QString where = context.file ? QStringLiteral("%1:%2")
                                             .arg(QFileInfo(QString::fromUtf8(context.file)).fileName())
                                             .arg(context.line)
                                       : QString();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Verbose lines are printed straight away and not stored, debug messages included, so a later
    // report has nothing to repeat.
    if (log.verbose) {
        std::fputs(QStringLiteral("  engine %1 (%2)\n").arg(text, where).toUtf8().constData(), stderr);
        return;
    }
    if (type == QtDebugMsg) return;
    // Level and text together make a duplicate; the place in the source doesn't count. A repeat
    // raises the counter but keeps its position in the queue.
    for (LogLine& line : log.lines) {
        if (line.text == text) {
            ++line.times;
            return;
        }
    }
    // The oldest entry by first appearance goes first: with a ninth distinct text, the first one
    // falls out.
    log.lines.push_back({text, where});
    while (log.lines.size() > kKeptLogLines) log.lines.pop_front();
}

}  // namespace

// The settings are stored before the handler is installed, so the first message already finds
// them.
void installEngineLog(bool verbose, const QString& passphrase) {
    EngineLog& log = engineLog();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.verbose = verbose;
        log.passphrase = passphrase;
    }
    qInstallMessageHandler(handleMessage);
}

// Empties the buffer after printing, so a second failure doesn't show the lines of the first
// again.
void reportEngineLog() {
    EngineLog& log = engineLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    for (const LogLine& line : log.lines) {
        QString where = line.where;
        if (line.times > 1) where += QStringLiteral(", %1 times").arg(line.times);
        std::fputs(QStringLiteral("  engine %1 (%2)\n").arg(line.text, where).toUtf8().constData(), stderr);
    }
    log.lines.clear();
}

void clearEngineLog() {
    EngineLog& log = engineLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.lines.clear();
}

// For use as a command's return value: prints the failure with the engine's lines and yields
// ExitFailed.
int operationFailed(const QString& operation) {
    printError(QStringLiteral("%1 failed; the engine logged:").arg(operation));
    reportEngineLog();
    return ExitFailed;
}

// Directory and passphrase are set before the engine is fetched and started with the user id.
// Nothing here reports a failed start; call checkReadable() for that. The engine is one shared
// instance, released by the destructor, so sessions must not overlap.
EngineSession::EngineSession(const Context& context) : m_storePath(context.storePath()) {
    KivUtils::setServer2path(context.dataDir);
    KivEngine::setDataBasePassphrase(context.passphrase);
    m_engine = KivEngine::DataBaseEngine::instance();
    m_engine->init(context.uid);
    // A new store's start-up logs its probes for missing tables; what a command reports later is
    // what its own operations logged.
    clearEngineLog();
}

EngineSession::~EngineSession() {
    KivEngine::DataBaseEngine::release();
}

// A small query serves as the probe: only its success matters, the time itself is dropped. The log
// was cleared after start-up, so the lines reported here come from later work such as this query.
int EngineSession::checkReadable() const {
    quint64 snapTime = 0;
    if (m_engine->querySnapTime(snapTime)) return ExitOk;
    printError(QStringLiteral("cannot use %1 (wrong passphrase, or not a store); the engine logged:")
                   .arg(m_storePath));
    reportEngineLog();
    return ExitCannotOpen;
}

}  // namespace Kivdb
