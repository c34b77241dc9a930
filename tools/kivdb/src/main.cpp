// kivdb: the command-line tool of KivDataBaseEngine stores. Parses the command line, prints help,
// and runs one command.
#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <limits>

#include "Cli.h"
#include "Commands.h"
#include "KivUtils/KivUtils.h"
#include "Output.h"

using namespace Kivdb;

namespace {

// One entry per command: a new command is its run function (declared in Commands.h, defined in a
// file of its own) and one entry here.
struct Command {
    // Matched exactly, case included, by findCommand, and passed to the parser as the key of the
    // command's options. Keep it lower case: nearestCommand lower-cases what was typed, but not
    // this, before it compares the two.
    const char* name;
    // Called by main once the command line has parsed and the number of arguments fits. The int it
    // returns goes through finish and becomes the exit status of the process.
    int (*run)(Context&);
    // Each entry pairs an option's name, without the dashes, with whether a value follows it:
    // {"limit", true} is --limit N, {"all", false} is a bare --all. The help text is separate, so
    // a new option has to be added in both places.
    QVector<OptionDef> options;
    int positional;              // arguments besides the options; more or fewer is a usage error
    // May be nullptr only when positional is 0: the error messages in main read it for any other
    // count. They also say "one %1" or "one %2", so their wording fits commands that take no
    // argument or a single one.
    const char* positionalName;  // what they are, for the message when one is missing
    // One line of the command list in the general help, which adds the line break itself.
    const char* summary;
    // Written to standard output byte for byte with fputs, so it has to end in its own line break,
    // and a percent sign in it needs no escaping.
    const char* help;  // usage, description, options and an example
};

// The single table behind dispatch, option parsing, the general help and the spelling suggestion.
// Its order shows: the general help lists commands in it, and nearestCommand settles a tie in
// favour of the earlier entry.
const QVector<Command>& commands() {
    // Built once, on the first call, and kept until the program ends. findCommand hands out
    // pointers into this list, so it must stay alive and unchanged after it is built.
    static const QVector<Command> list = {
        {"demo",
         runDemo,
         {},
         0,
         nullptr,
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
         0,
         nullptr,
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
         1,
         "CLUSTER_ID",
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
         {{"conversation", true},
          {"type", true},
          {"limit", true},
          {"before", true},
          {"sender", true},
          {"from", true},
          {"to", true},
          {"count", false}},
         1,
         "TEXT",
         "messages whose words match a text, newest first",
         "Usage: kivdb search TEXT [--conversation ID [--type T]] [--sender UID] [--from TIME] [--to TIME]\n"
         "                   [--limit N] [--before LOCALID] [--count] [global options]\n\n"
         "The messages a history page shows (not deleted, undone or commands) whose content matches\n"
         "every term of TEXT, newest first, by the engine's own rule: a word matches the words that\n"
         "start with it, whatever their case and accents (\"alp\" finds \"Alpine\"); a run of CJK\n"
         "characters matches where the content holds it (\"\u597d\u4e16\" finds "
         "\"\u4f60\u597d\u4e16\u754c\").\n"
         "Reads only, like every reading command: the store's search index (CH<UID>S_3.0_search.db) for\n"
         "the messages it is current for, the store itself for the rest, so the answer is exact either\n"
         "way; the last line says which (\"index covers N of M messages\"). Each hit shows the part of\n"
         "its text around the first match, the matched words marked on a terminal. The line before\n"
         "gives the --before value of the next older page.\n\n"
         "  --conversation ID  only this conversation\n"
         "  --type T           its type: single, group, class, system or a number (default single)\n"
         "  --sender UID       only messages of this sender (talkerUID)\n"
         "  --from TIME        only messages whose time (seconds since 1970) is at least TIME\n"
         "  --to TIME          only messages whose time is at most TIME\n"
         "  --limit N          messages per page (default 20)\n"
         "  --before LOCALID   only messages with a local id below LOCALID\n"
         "  --count            also count every message that matches\n"
         "  --json             one JSON object: the text, the messages, their highlights, nextBefore\n\n"
         "A TEXT that begins with \"-\" goes after \"--\": kivdb search --limit 5 -- -1. A TEXT without\n"
         "a term (\"\", \"'\", spaces and punctuation alone) has no searchable term: exit status 64.\n\n"
         "Example:\n"
         "  kivdb search \"homework \u8bfe\u5802\" --conversation 30001 --type class --limit 50\n"},
        {"stats",
         runStats,
         {},
         0,
         nullptr,
         "rows per table, file and WAL sizes, page count, table versions",
         "Usage: kivdb stats [global options]\n\n"
         "Reads the store through a read-only connection of its own: rows per table, sizes of the\n"
         "file, its WAL and shared-memory file, page size and count, and the TableVersion rows.\n"
         "Exit status 1 when a table cannot be read (it is named).\n\n"
         "Example:\n"
         "  kivdb stats --json\n"},
        {"check",
         runCheck,
         {{"max-findings", true}},
         0,
         nullptr,
         "integrity and schema check (exit 0 sound, 1 problems, 2 cannot open)",
         "Usage: kivdb check [--max-findings N] [global options]\n\n"
         "Opens the store read-only, runs SQLite's integrity check (which reads every page, so a page\n"
         "that fails its authentication shows here), and compares tables, columns, indexes and table\n"
         "versions with a reference store that the engine creates in a temporary directory.\n"
         "Starts with a summary (sound or not, how many problems, which tables and indexes are\n"
         "damaged), then the problems, the first 100 in text (all of them with --json).\n"
         "Exit status: 0 sound; 1 problems; 2 cannot open (missing file, not a store, wrong\n"
         "passphrase).\n\n"
         "  --max-findings N  stop the integrity check at N findings (default and most 100000); the\n"
         "                    summary then says \"at least\"\n\n"
         "Example:\n"
         "  kivdb --uid 10001 check || echo \"store needs attention\"\n"},
        {"export",
         runExport,
         {{"out", true}},
         0,
         nullptr,
         "every table as JSON Lines",
         "Usage: kivdb export [--out FILE] [global options]\n\n"
         "Writes every row of every table, one JSON object per line: "
         "{\"table\":...,\"row\":{column:value}}.\n"
         "Integers are exact, BLOBs are {\"base64\":...}, NULL is null. Streamed: memory stays flat\n"
         "whatever the size of the store; a progress bar goes to standard error when it is a terminal.\n"
         "On a damaged store every row that can be read is written; each table's unreadable rowid\n"
         "ranges are reported and the exit status is 1. FILE is written under a temporary name beside\n"
         "it and renamed at the end: an interrupted export (Ctrl-C: exit 130) leaves no FILE. The\n"
         "export is the store's content in clear text: FILE is readable by its owner only.\n\n"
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
         0,
         nullptr,
         "fill a store with synthetic data through the engine's batch operations",
         "Usage: kivdb generate --conversations N --messages M [--pending P] [--users U]\n"
         "                      [--groups G --members K] [--seed S] [global options]\n\n"
         "Adds N conversations (G of them groups of K members, the others one-to-one chats) with M\n"
         "server messages spread over them as in real use (a few busy conversations, many quiet ones),\n"
         "P pending or failed outgoing messages (recent, in one conversation of twenty), U user\n"
         "profiles, G group profiles and the conversation entries. Everything goes through addChatMsg\n"
         "in batches, updateSession, updateUserInfo and updateClusterInfo. The same seed on an empty\n"
         "store gives the same store. Ctrl-C stops at the next batch, writes the conversation entries\n"
         "of what was written and exits 130.\n\n"
         "  --conversations N  conversations (required)\n"
         "  --messages M       server messages in all (required)\n"
         "  --pending P        pending and failed outgoing messages (default M/1000)\n"
         "  --users U          user profiles (default N, at least K)\n"
         "  --groups G         group conversations among the N (default N/10)\n"
         "  --members K        members per group (default 8)\n"
         "  --seed S           seed of the generator (default 1)\n\n"
         "Example:\n"
         "  kivdb --data-dir /tmp/big generate --conversations 100 --messages 1000000\n"},
        {"salvage",
         runSalvage,
         {{"out", true}, {"new-passphrase-file", true}},
         0,
         nullptr,
         "a new store of every row that can still be read from a damaged one",
         "Usage: kivdb salvage --out DIR [--new-passphrase-file FILE] [global options]\n\n"
         "Makes a new store for the same user in DIR/history/ with this build's tables and indexes\n"
         "(created by the engine), holding every row that can still be read from the store, which is\n"
         "only read. Rows are read around damaged pages as export reads them; the indexes are built\n"
         "anew, so rows that a damaged unique index let in twice are resolved as the engine would.\n"
         "The new store has the same passphrase, or the one in FILE. Prints per table the rows read,\n"
         "lost (rowids inside unreadable ranges) and kept. An existing store in DIR is never replaced.\n"
         "Exit status: 0 nothing lost; 1 rows lost or a failure; 130 interrupted (nothing left in DIR).\n\n"
         "  --out DIR                   the data directory of the new store\n"
         "  --new-passphrase-file FILE  encrypt the new store with the passphrase in FILE\n\n"
         "Example:\n"
         "  kivdb --uid 10001 salvage --out ~/salvaged && kivdb --data-dir ~/salvaged --uid 10001 check\n"},
        {"info",
         runInfo,
         {{"check", false}},
         0,
         nullptr,
         "where the store is, how to open it, its sizes, whether a host holds it now",
         "Usage: kivdb info [--check] [global options]\n\n"
         "One screen about the store, read without changing a byte: its path and whether it is\n"
         "encrypted; whether another process (the host application) holds it now, asked of the\n"
         "kernel's lock table without opening the store; what the sqlcipher shell needs to open it\n"
         "(PRAGMA key, and cipher_compatibility = 3 on SQLCipher 4); the sizes of the store, its log and\n"
         "its search index; pages and free pages; messages sent and pending; the table versions against\n"
         "this build's; the changes of a damaged log that could not be read.\n\n"
         "  --check  also run kivdb check and show the first line of its report (its exit status)\n"
         "  --json   one JSON object\n\n"
         "Example:\n"
         "  kivdb --uid 10001 info --check\n"},
        {"vacuum",
         runVacuum,
         {},
         0,
         nullptr,
         "give back the space of deleted rows (offline)",
         "Usage: kivdb vacuum [global options]\n\n"
         "Gives back the space that deleted and cleared rows leave in the store: the store is rewritten\n"
         "whole with the same passphrase beside itself (a file only its owner can read), flushed to disk,\n"
         "and takes the store's place in one rename, so a crash leaves the old store or the compacted\n"
         "one, never neither. Prints the sizes before and after (store and log). The search index beside\n"
         "the store is removed and rebuilt at the host's next start. Refused while another process has\n"
         "the store open: exit status 75, try again later.\n\n"
         "Example:\n"
         "  kivdb --uid 10001 vacuum\n"},
        {"rekey",
         runRekey,
         {{"new-passphrase-file", true}, {"no-encryption", false}},
         0,
         nullptr,
         "move the store to a new passphrase (or none)",
         "Usage: kivdb rekey (--new-passphrase-file FILE | --no-encryption) [global options]\n\n"
         "Moves the store to a new passphrase: the current one comes as for every command\n"
         "(--passphrase-file, KIV_DB_PASSPHRASE, or the prompt), the new one from the first line of FILE,\n"
         "or is asked twice without echo when standard input is a terminal. The file name follows: with\n"
         "--no-encryption the store is written unencrypted (CH<UID>_3.0.db), and an unencrypted store\n"
         "given a passphrase becomes CH<UID>S_3.0.db. The new store is written beside the old one and\n"
         "takes its place in one step: a crash leaves the old or the new store, never neither.\n"
         "Refused while another process (the host application) has the store open: exit status 75, try\n"
         "again later.\n\n"
         "  --new-passphrase-file FILE  the new passphrase, first line of FILE (not empty)\n"
         "  --no-encryption             take the encryption off\n\n"
         "Example:\n"
         "  kivdb --passphrase-file old.txt rekey --new-passphrase-file new.txt\n"},
        {"backup",
         runBackup,
         {{"out", true}},
         0,
         nullptr,
         "a consistent copy of the store",
         "Usage: kivdb backup --out FILE [global options]\n\n"
         "Writes a consistent copy of the store to FILE, encrypted with the same passphrase (without one\n"
         "for an unencrypted store). FILE must not exist; it appears complete or not at all, with no\n"
         "-wal beside it, and opens as a store of its own (put it in <dir>/history/ under the store's\n"
         "name). Refused while another process has the store open (exit status 75, try again later): the\n"
         "host application takes its copies through the engine. Exit status 73 when FILE exists.\n\n"
         "  --out FILE  the copy (required)\n\n"
         "Example:\n"
         "  kivdb --uid 10001 backup --out /media/usb/CH10001S_3.0.db\n"},
    };
    return list;
}

// Looks a name up by a linear scan, case-sensitively. The pointer refers to the static table, so
// it stays valid and the caller must not free it; nullptr means there is no such command. "help"
// has no entry, which is why main deals with that word before it calls this for a command.
const Command* findCommand(const QString& name) {
    for (const Command& command : commands())
        if (name == QLatin1String(command.name)) return &command;
    return nullptr;
}

// Levenshtein distance: the least number of single-character insertions, deletions and
// replacements that turn a into b. Two swapped neighbours therefore cost 2, as in "chcek" for
// "check". It keeps one row of the usual table instead of the whole of it, so memory grows with
// the length of b alone.
int editDistance(const QString& a, const QString& b) {
    // After pass i, row[j] is the distance between the first i characters of a and the first j
    // characters of b. The extra element stands for the empty prefix of b.
    QVector<int> row(b.size() + 1);
    // Row for the empty prefix of a: reaching j characters takes j insertions. When a is empty the
    // main loop does not run, and the result is the length of b.
    for (int j = 0; j <= b.size(); ++j) row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value at column 0 before the next line overwrites it; the first
        // cell of this row needs it as its upper-left neighbour.
        int diagonal = row[0];
        // Turning i characters into an empty string takes i deletions.
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            // The previous row's value at j has to be saved before it is overwritten, because it
            // is the upper-left neighbour of column j + 1.
            const int above = row[j];
            // At this point row[j] still belongs to the previous row (delete a character of a),
            // row[j - 1] already belongs to this one (insert a character of b), and diagonal is
            // the previous row at j - 1 (keep or replace). For a = "ab", b = "b": pass 1 gives
            // min(2, 2, 0 + 1) = 1, and pass 2, where the letters match, gives min(2, 3, 1 + 0) =
            // 1, which is the one deletion needed.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    // The last cell covers both strings in full.
    return row[b.size()];
}

// The command nearest to a mistyped name, when it is near enough to be meant.
QString nearestCommand(const QString& name) {
    QString best;
    // Starts at the largest int so that the first command in the table always replaces it; best is
    // then set before the limit is tested below.
    int bestDistance = std::numeric_limits<int>::max();
    for (const Command& command : commands()) {
        // Lower-casing the input makes case cost nothing here, although findCommand does
        // distinguish it: "STATS" is not found as a command, but has distance 0 to "stats" and so
        // gets that suggestion.
        const int distance = editDistance(name.toLower(), QLatin1String(command.name));
        // The strict comparison keeps the earlier table entry when two commands are equally near.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = QLatin1String(command.name);
        }
    }
    // The limit is 2 edits for names of up to 8 characters and a third of the length, rounded
    // down, beyond that: 9 characters allow 3, 12 allow 4. "histroy" is 2 edits from "history" and
    // its limit is max(2, 7 / 3) = 2, so it gets a suggestion. An empty result means that nothing
    // was near enough. The cast gives std::max two arguments of one type, since size() returns a
    // wider type than int in Qt 6.
    return bestDistance <= std::max(2, static_cast<int>(name.size()) / 3) ? best : QString();
}

// With --json a failure ends in one JSON object on standard output, unless the command has
// written its own result there.
int finish(int status, bool json) {
    // Empties stdio's buffer of what the command left there before anything is added; the second
    // flush, further down, does the same for the error object.
    std::fflush(stdout);
    // All three conditions matter. Without --json the error text stands alone, a successful run
    // has nothing to report, and a command such as check may return 1 after writing a full JSON
    // report, to which a second object must not be added. The "exit" member repeats the status
    // that the process returns.
    if (json && status != ExitOk && !outputWritten())
        printLine(QString::fromUtf8(JsonObject().add("error", lastError()).add("exit", status).text()));
    std::fflush(stdout);
    // The status passes through unchanged, so main can return the result of this call directly.
    return status;
}

// Prints the general help to the stream the caller picks: standard output when help was asked for,
// standard error when it accompanies a usage error. The command list comes from the table, so a
// new entry appears here without a change to this function.
void printToolHelp(FILE* out) {
    QString text = QStringLiteral(
        "kivdb: look into, check and fill the stores of KivDataBaseEngine\n\n"
        "Usage: kivdb [global options] COMMAND [options]\n\n"
        "Commands:\n");
    // The negative width pads the name on the right to 9 columns, which lines the summaries up:
    // the longest names, "sessions" and "generate", have 8 characters. A name longer than 9 would
    // not be cut but would push its own summary out of line.
    for (const Command& command : commands())
        text += QStringLiteral("  %1  %2\n")
                    .arg(QLatin1String(command.name), -9)
                    .arg(QLatin1String(command.summary));
    // The %1 in the --data-dir entry is filled in with the default directory. Because this literal
    // goes through arg(), a percent sign followed by a digit anywhere else in it would be taken
    // for a placeholder too.
    text +=
        QStringLiteral(
            "\nGlobal options:\n"
            "  --data-dir DIR          the data directory (default: KIV_DATA_DIR, else %1);\n"
            "                          the store of user UID is DIR/history/CH<UID>S_3.0.db (without the S\n"
            "                          when there is no passphrase)\n"
            "  --uid UID               the user (default: the only store under DIR/history, else 10001)\n"
            "  --passphrase-file FILE  read the passphrase from the first line of FILE (a note warns when\n"
            "                          others than its owner can read it)\n"
            "  --passphrase-fd N       read the passphrase from the first line of open descriptor N\n"
            "  --json                  machine-readable output (JSON; JSON Lines for export)\n"
            "  --verbose               print the engine's log lines as they come\n"
            "  --version               the version of kivdb and of the engine it is built with\n"
            "  -h, --help              this text; kivdb COMMAND --help for one command\n\n"
            "The passphrase comes from --passphrase-file or --passphrase-fd, else from KIV_DB_PASSPHRASE,\n"
            "else it is asked for\n"
            "without echo when standard input is a terminal. It is never taken on the command line, printed\n"
            "or logged. Without a passphrase the store is not encrypted.\n\n"
            "sessions, history, stats, check, export, info and salvage only read the store, through a\n"
            "read-only connection of their own: the store and its folder stay byte for byte as they were.\n\n"
            "Exit status:\n"
            "  0    done\n"
            "  1    damage (rows or changes of the log could not be read, check found problems), or the\n"
            "       operation failed\n"
            "  2    no store, not a store, or a wrong passphrase\n"
            "  64   wrong command line\n"
            "  73   the file or store to be written exists already (backup, salvage)\n"
            "  75   another process holds the store: try again later (rekey, backup, vacuum)\n"
            "  130  interrupted\n\n"
            "Example:\n"
            "  KIV_DB_PASSPHRASE=example-passphrase-change-me kivdb demo   # an example passphrase only\n"
            "  kivdb sessions --json\n")
            .arg(KivUtils::getServer2path());
    // The QByteArray from toUtf8() is a temporary that lives until the end of this statement, long
    // enough for fputs to read from constData(). Keeping that pointer for a later statement would
    // leave it dangling.
    std::fputs(text.toUtf8().constData(), out);
}

}  // namespace

// Goes through the command line in a fixed order: version, parsing, help, command lookup, argument
// count, and last the command itself. Each step relies on the ones before it. Failures leave
// through finish, so that --json gets its error object; version and help requests return ExitOk
// directly.
int main(int argc, char** argv) {
    // Has to exist before arguments() is called on the next line, as Qt takes the list from the
    // application object.
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    // Drops the program name, so the searches below and the parser see only what the user typed
    // after it.
    args.removeFirst();
    // Looked up in the raw arguments, ahead of parsing, because finish needs the answer even when
    // parsing fails and there are no parsed options to ask.
    const bool json = args.contains(QStringLiteral("--json"));

    // Answered before parsing, so it needs no command and works even beside arguments that the
    // parser would reject.
    if (args.contains(QStringLiteral("--version"))) {
        if (json)
            printLine(QString::fromUtf8(JsonObject().add("kivdb", KIV_VERSION).text()));
        else
            printLine(QStringLiteral("kivdb %1 (KivDataBaseEngine %1, SQLCipher store format 3)")
                          .arg(QLatin1String(KIV_VERSION)));
        return ExitOk;
    }

    // Gives the parser each command's name with the options that belong to it. The pairs are
    // copied from the table used for dispatch, so there is no second list to keep in step.
    QVector<QPair<QString, QVector<OptionDef>>> commandOptions;
    for (const Command& command : commands())
        commandOptions.append({QLatin1String(command.name), command.options});

    // Filled by parse below and later handed to the command by reference, which is how the run
    // function gets at its options and arguments.
    Context context;
    QString error;
    // On failure the parser's text in error becomes the message, and nothing is read from
    // context.args afterwards. No store command has run by then.
    if (!context.args.parse(args, commandOptions, error)) {
        printError(error + QStringLiteral(" (kivdb --help for usage)"));
        return finish(ExitUsage, json);
    }
    // Empty when the command line names no command: that is not a parse error, and the branch
    // below decides between help and a usage error.
    const QString name = context.args.command();
    const bool wantsHelp = context.args.has(QStringLiteral("help"));
    // Covers "kivdb", "kivdb --help", "kivdb help" and "kivdb help COMMAND". It has to come before
    // the lookup, where an empty name or the word "help" would be reported as an unknown command.
    if (name.isEmpty() || name == QLatin1String("help")) {
        // For "kivdb help stats" the first positional argument is "stats", and its own help is
        // printed. The test for an empty list has to come first, because front() must not be
        // called on one. A topic that is not in the table gives nullptr and leads to the general
        // help below.
        const Command* topic =
            context.args.positional().isEmpty() ? nullptr : findCommand(context.args.positional().front());
        if (topic) {
            std::fputs(topic->help, stdout);
            return ExitOk;
        }
        // Bare "kivdb" is a usage error, whereas "kivdb --help" has an empty name too but asked
        // for the text. The help goes to standard error here, which leaves standard output to the
        // JSON error object that finish may print.
        if (name.isEmpty() && !wantsHelp) {
            printToolHelp(stderr);
            printError(QStringLiteral("no command given"));
            return finish(ExitUsage, json);
        }
        printToolHelp(stdout);
        return ExitOk;
    }
    const Command* command = findCommand(name);
    if (!command) {
        // For "stat" this gives "stats", one insertion away. An empty string selects the message
        // without a suggestion.
        const QString nearest = nearestCommand(name);
        // The two-argument form of arg() replaces both placeholders in one pass. With chained
        // calls, a "%2" inside the name the user typed would itself be filled in.
        printError(nearest.isEmpty()
                       ? QStringLiteral("unknown command '%1' (kivdb --help for usage)").arg(name)
                       : QStringLiteral("unknown command '%1'; did you mean '%2'? (kivdb --help for usage)")
                             .arg(name, nearest));
        return finish(ExitUsage, json);
    }
    // Tested after the lookup, because it needs the command's text, but before the argument count,
    // so that "kivdb history --help" works without a CLUSTER_ID.
    if (wantsHelp) {
        std::fputs(command->help, stdout);
        return ExitOk;
    }
    const QStringList positional = context.args.positional();
    // The count must match exactly, so a command that declares one argument, such as history or
    // search, can count on its being there when it runs.
    if (positional.size() != command->positional) {
        // The number of arguments allowed is also the index of the first surplus one: "kivdb stats
        // a b" allows 0 and names 'a', "kivdb history 1 2" allows 1 and names '2'. The size test
        // guarantees that this element exists. In the other branch the command expects at least
        // one argument, so positionalName is set there.
        if (positional.size() > command->positional)
            printError(QStringLiteral("%1 takes %2: '%3' is one too many (kivdb %1 --help)")
                           .arg(name,
                                command->positional == 0
                                    ? QStringLiteral("no arguments besides its options")
                                    : QStringLiteral("one %1").arg(QLatin1String(command->positionalName)),
                                positional.at(command->positional)));
        else
            printError(QStringLiteral("%1 needs one %2 (kivdb %1 --help)")
                           .arg(name, QLatin1String(command->positionalName)));
        return finish(ExitUsage, json);
    }
    // The command runs to its end before finish looks at whether it wrote a result, and its status
    // becomes the exit status of the process.
    return finish(command->run(context), json);
}
