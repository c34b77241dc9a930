// kivdb: the command-line tool of KivDataBaseEngine stores. Parses the command line, prints help,
// and runs one command.
#include <QCoreApplication>
#include <cstdio>

#include "Cli.h"
#include "Commands.h"
#include "KivUtils/KivUtils.h"

using namespace Kivdb;

namespace {

struct Command {
    const char* name;
    int (*run)(Context&);
    QVector<OptionDef> options;
    const char* summary;
    const char* help;  // usage, description, options and an example
};

const QVector<Command>& commands() {
    static const QVector<Command> list = {
        {"demo",
         runDemo,
         {},
         "walk one outgoing message through a demo store, then show the store",
         "Usage: kivdb demo [global options]\n\n"
         "Works on the demo store (user 10001 unless --uid is given) under the data directory, as the\n"
         "host application does: adds a few server messages to three conversations, adds one outgoing\n"
         "message as Loading, reads it back in the history page, marks it sent, updates the\n"
         "conversation entry, and records a second outgoing message whose sending failed. Then prints\n"
         "the conversation list and the last page of the first conversation, and where the store is.\n"
         "Every run adds to the store.\n\n"
         "Example:\n"
         "  KIV_DB_PASSPHRASE=example-passphrase-change-me kivdb demo   # an example passphrase only\n"},
        {"sessions",
         runSessions,
         {{"all", false}},
         "the conversation list",
         "Usage: kivdb sessions [--all] [global options]\n\n"
         "The conversation list, newest last message first: conversation id and type, time and text of\n"
         "the last message, unread count and flags (@: mentions the user; hidden: not in the list;\n"
         "\u2026 pending or ! failed: the last message is not sent).\n\n"
         "  --all   include hidden conversations\n"
         "  --json  one JSON array of conversation objects\n\n"
         "Example:\n"
         "  kivdb --data-dir ~/chat-data sessions --all\n"},
        {"history",
         runHistory,
         {{"type", true}, {"limit", true}, {"before", true}, {"all", false}},
         "a page of one conversation's history",
         "Usage: kivdb history CLUSTER_ID [--type T] [--limit N] [--before MSGID] [--all] [global "
         "options]\n\n"
         "A page of the history below MSGID (default: the newest), oldest first: the engine's page of N\n"
         "messages (default 20), with every message that shares its positions, so pending (\u2026) and\n"
         "failed (!) messages never fall between two pages. The last line gives the --before value of\n"
         "the next older page.\n\n"
         "  --type T        single, group, class, system or a number (default: the type of the\n"
         "                  conversation entry with that id, else single)\n"
         "  --limit N       messages per page (default 20)\n"
         "  --before MSGID  the page below this position\n"
         "  --all           the whole conversation, page by page, oldest first\n"
         "  --json          one JSON object: the conversation, its messages and nextBefore\n\n"
         "Example:\n"
         "  kivdb history 20001 --type single --limit 50\n"},
        {"search",
         runSearch,
         {{"conversation", true}, {"type", true}, {"limit", true}, {"before", true}},
         "messages whose words match a text, newest first",
         "Usage: kivdb search TEXT [--conversation ID [--type T]] [--limit N] [--before LOCALID]\n"
         "                   [global options]\n\n"
         "The messages a history page shows (not deleted, undone or commands) whose content matches\n"
         "every term of TEXT, newest first: a word matches the words that start with it, whatever their\n"
         "case (\"alp\" finds \"Alpine\"); a run of CJK characters matches where the content holds it\n"
         "(\"\u597d\u4e16\" finds \"\u4f60\u597d\u4e16\u754c\"). Through the engine's search index, which lives\n"
         "beside the store (CH<UID>S_3.0_search.db) and is built on the first run. The last line gives\n"
         "the --before value of the next older page.\n\n"
         "  --conversation ID  only this conversation\n"
         "  --type T           its type: single, group, class, system or a number (default single)\n"
         "  --limit N          messages per page (default 20)\n"
         "  --before LOCALID   only messages with a local id below LOCALID\n"
         "  --json             one JSON object: the text, the messages and nextBefore\n\n"
         "Example:\n"
         "  kivdb search \"homework \u8bfe\u5802\" --conversation 30001 --type class --limit 50\n"},
        {"stats",
         runStats,
         {},
         "rows per table, file and WAL sizes, page count, table versions",
         "Usage: kivdb stats [global options]\n\n"
         "Reads the store through a read-only connection of its own: rows per table, sizes of the\n"
         "file, its WAL and shared-memory file, page size and count, and the TableVersion rows.\n\n"
         "Example:\n"
         "  kivdb stats --json\n"},
        {"check",
         runCheck,
         {},
         "integrity and schema check (exit 0 sound, 1 problems, 2 cannot open)",
         "Usage: kivdb check [global options]\n\n"
         "Opens the store read-only, runs SQLite's integrity check (which reads every page, so a page\n"
         "that fails its authentication shows here), and compares tables, columns, indexes and table\n"
         "versions with a reference store that the engine creates in a temporary directory.\n"
         "Exit status: 0 sound; 1 problems, each listed; 2 cannot open (missing file, not a store,\n"
         "wrong passphrase).\n\n"
         "Example:\n"
         "  kivdb --uid 10001 check || echo \"store needs attention\"\n"},
        {"export",
         runExport,
         {{"out", true}},
         "every table as JSON Lines",
         "Usage: kivdb export [--out FILE] [global options]\n\n"
         "Writes every row of every table, one JSON object per line: "
         "{\"table\":...,\"row\":{column:value}}.\n"
         "Integers are exact, BLOBs are {\"base64\":...}, NULL is null. Streamed: memory stays flat\n"
         "whatever the size of the store; a progress bar goes to standard error when it is a terminal.\n"
         "The export is the store's content in clear text: FILE is created readable by its owner only.\n\n"
         "  --out FILE  write to FILE instead of standard output\n\n"
         "Example:\n"
         "  kivdb export --out store.jsonl && wc -l store.jsonl\n"},
        {"generate",
         runGenerate,
         {{"conversations", true},
          {"messages", true},
          {"pending", true},
          {"users", true},
          {"groups", true},
          {"members", true},
          {"seed", true}},
         "fill a store with synthetic data through the engine's batch operations",
         "Usage: kivdb generate --conversations N --messages M [--pending P] [--users U]\n"
         "                      [--groups G --members K] [--seed S] [global options]\n\n"
         "Adds N conversations (G of them groups of K members, the others one-to-one chats) with M\n"
         "server messages spread over them as in real use (a few busy conversations, many quiet ones),\n"
         "P pending or failed outgoing messages, U user profiles, G group profiles and the conversation\n"
         "entries. Everything goes through addChatMsg in batches, updateSession, updateUserInfo and\n"
         "updateClusterInfo. The same seed on an empty store gives the same store.\n\n"
         "  --conversations N  conversations (required)\n"
         "  --messages M       server messages in all (required)\n"
         "  --pending P        pending and failed outgoing messages (default M/1000)\n"
         "  --users U          user profiles (default N, at least K)\n"
         "  --groups G         group conversations among the N (default N/10)\n"
         "  --members K        members per group (default 8)\n"
         "  --seed S           seed of the generator (default 1)\n\n"
         "Example:\n"
         "  kivdb --data-dir /tmp/big generate --conversations 100 --messages 1000000\n"},
    };
    return list;
}

const Command* findCommand(const QString& name) {
    for (const Command& command : commands())
        if (name == QLatin1String(command.name)) return &command;
    return nullptr;
}

void printToolHelp(FILE* out) {
    QString text = QStringLiteral(
        "kivdb: look into, check and fill the stores of KivDataBaseEngine\n\n"
        "Usage: kivdb [global options] COMMAND [options]\n\n"
        "Commands:\n");
    for (const Command& command : commands())
        text += QStringLiteral("  %1  %2\n")
                    .arg(QLatin1String(command.name), -9)
                    .arg(QLatin1String(command.summary));
    text +=
        QStringLiteral(
            "\nGlobal options:\n"
            "  --data-dir DIR          the data directory (default: KIV_DATA_DIR, else %1);\n"
            "                          the store of user UID is DIR/history/CH<UID>S_3.0.db (without the S\n"
            "                          when there is no passphrase)\n"
            "  --uid UID               the user (default: the only store under DIR/history, else 10001)\n"
            "  --passphrase-file FILE  read the passphrase from the first line of FILE\n"
            "  --json                  machine-readable output (JSON; JSON Lines for export)\n"
            "  --verbose               print the engine's log lines as they come\n"
            "  -h, --help              this text; kivdb COMMAND --help for one command\n\n"
            "The passphrase comes from --passphrase-file, else from KIV_DB_PASSPHRASE, else it is asked for\n"
            "without echo when standard input is a terminal. It is never taken on the command line, printed\n"
            "or logged. Without a passphrase the store is not encrypted.\n\n"
            "Exit status: 0 done; 1 failed, or check found problems; 2 no store, or it cannot be opened;\n"
            "64 wrong command line.\n\n"
            "Example:\n"
            "  KIV_DB_PASSPHRASE=example-passphrase-change-me kivdb demo   # an example passphrase only\n"
            "  kivdb sessions --json\n")
            .arg(KivUtils::getServer2path());
    std::fputs(text.toUtf8().constData(), out);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();

    QVector<QPair<QString, QVector<OptionDef>>> commandOptions;
    for (const Command& command : commands())
        commandOptions.append({QLatin1String(command.name), command.options});

    Context context;
    QString error;
    if (!context.args.parse(args, commandOptions, error)) {
        printError(error + QStringLiteral(" (kivdb --help for usage)"));
        return ExitUsage;
    }
    const QString name = context.args.command();
    const bool wantsHelp = context.args.has(QStringLiteral("help"));
    if (name.isEmpty() || name == QLatin1String("help")) {
        const Command* topic =
            context.args.positional().isEmpty() ? nullptr : findCommand(context.args.positional().front());
        if (topic) {
            std::fputs(topic->help, stdout);
            return ExitOk;
        }
        printToolHelp(name.isEmpty() && !wantsHelp ? stderr : stdout);
        return name.isEmpty() && !wantsHelp ? ExitUsage : ExitOk;
    }
    const Command* command = findCommand(name);
    if (!command) {
        printError(QStringLiteral("unknown command '%1' (kivdb --help for usage)").arg(name));
        return ExitUsage;
    }
    if (wantsHelp) {
        std::fputs(command->help, stdout);
        return ExitOk;
    }
    const int status = command->run(context);
    std::fflush(stdout);
    return status;
}
