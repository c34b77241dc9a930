/*
 * Turns the JSON results a benchmark run leaves in a work directory into a Markdown report, a CSV
 * table and a data file for a plot. writeReport groups the runs of gb.json into one Row per
 * workload, figure and size, reduces the repetitions to medians, and then writes the sections one
 * after another to the same two streams. The rows must be complete before the sections start,
 * because later code keeps pointers into them. Ratios against a goal come either from pairs of
 * repetitions or from two medians, depending on the section. A figure that was not measured
 * travels as NaN through the helpers and ends as "n/a" in the text.
 */
#include "Report.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTextStream>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace Bench {

namespace {

// These strings must equal the fourth part of the run names and the middle of the
// memory-<who>.json file names, since they serve as map keys and to build paths. Their order is
// the order of the lines in the per-contestant tables.
const char* const kWhos[] = {"engine-enc", "raw-enc", "raw-plain", "qtsql-plain", "engine-plain"};

// One figure at one conversation size, with its results by contestant. A contestant without a
// usable run is absent from the maps rather than stored as 0, and get() relies on that to return
// NaN.
struct Row {
    // The first two dot-separated parts of the run name.
    QString workload, figure;
    // The third part of the run name; 0 is printed as "-" in the main table.
    long size = 0;
    std::map<QString, double> value;       // contestant -> median real time (µs) or rate
    std::map<QString, QString> error;      // contestant -> why there is no figure
    std::map<QString, double> writerRate;  // W6: writer batches per second
    std::map<QString, double> threadCpu;   // W7: processor time of one thread's request (µs)
    // contestant -> repetition -> real time (µs) or rate: the repetitions of a figure are taken
    // back to back for every contestant, so one repetition of two contestants is a pair.
    std::map<QString, std::map<int, double>> byRepetition;
};

// Takes its argument by value because it sorts it, so the caller's samples keep their order.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An empty list gives NaN, which the callers use as "no figure". With an odd count the middle
    // value is taken, so {3, 1, 2} gives 2; with an even count the two middle ones are averaged,
    // so {1, 2, 3, 10} gives 2.5.
    return n == 0 ? NAN : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratios a / b of the repetitions both contestants have, in repetition order.
std::vector<double> repetitionRatios(const std::map<int, double>& a, const std::map<int, double>& b) {
    // A repetition missing on either side is dropped instead of being matched with a neighbour.
    // With a = {1: 10, 2: 12, 3: 9} and b = {1: 10, 3: 6} the result is 1.0 and 1.5.
    std::vector<double> ratios;
    for (const auto& e : a) {
        const auto other = b.find(e.first);
        // The test for > 0 also rejects a NaN divisor, because comparisons with NaN are false; the
        // numerator needs its own test. A NaN that got through would break the ordering the sort
        // in median() depends on.
        if (other != b.end() && other->second > 0 && !std::isnan(e.second))
            ratios.push_back(e.second / other->second);
    }
    return ratios;
}

// The ratio of two contestants of one figure: the median of their per-repetition ratios.
double pairedRatio(const Row& row, const char* a, const char* b) {
    const auto x = row.byRepetition.find(a), y = row.byRepetition.find(b);
    if (x == row.byRepetition.end() || y == row.byRepetition.end()) return NAN;
    // This can differ from dividing the two medians: times of 10, 20, 60 against 20, 10, 30 give
    // ratios 0.5, 2, 2 and so 2, while both medians are 20 and would give 1.
    return median(repetitionRatios(x->second, y->second));
}

// "1.02 (0.98-1.07)": the paired ratio and the lowest and highest of the repetitions' ratios.
QString pairedText(const Row& row, const char* a, const char* b) {
    const auto x = row.byRepetition.find(a), y = row.byRepetition.find(b);
    if (x == row.byRepetition.end() || y == row.byRepetition.end()) return "n/a";
    const std::vector<double> r = repetitionRatios(x->second, y->second);
    // Both contestants can have repetitions and still share none. This must be ruled out before
    // min_element and max_element below, whose results are dereferenced.
    if (r.empty()) return "n/a";
    const double m = median(r);
    // A single pair has no spread, so the brackets are left out.
    if (r.size() < 2) return QString::number(m, 'f', 2);
    return QStringLiteral("%1 (%2-%3)")
        .arg(QString::number(m, 'f', 2), QString::number(*std::min_element(r.begin(), r.end()), 'f', 2),
             QString::number(*std::max_element(r.begin(), r.end()), 'f', 2));
}

// A file that is absent, unreadable or not valid JSON yields an empty object. Callers either test
// for that or read the defaults from it, which are 0 and the empty string.
QJsonObject readObject(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Google Benchmark writes NaN and inf for statistics it cannot compute; JSON has no such numbers.
    QByteArray text = f.readAll();
    for (const char* word : {": NaN", ": -nan", ": nan", ": inf", ": -inf"}) text.replace(word, ": null");
    return QJsonDocument::fromJson(text).object();
}

// Brings the time units of the runs to one scale: 2500 ns become 2.5 and 1.2 ms become 1200. A
// unit not listed here is taken to be microseconds already, which covers "us".
double toMicroseconds(double value, const QString& unit) {
    if (unit == "ns") return value / 1000.0;
    if (unit == "ms") return value * 1000.0;
    if (unit == "s") return value * 1e6;
    return value;
}

// Gives the reader's text for a figure's short name. The CSV keeps the short name, so rewording a
// text here does not disturb whoever reads that file.
QString describe(const QString& figure) {
    // Static, so the map is built on the first call and then reused for the remaining rows.
    static const std::map<QString, QString> texts = {
        {"batch_10000", "addChatMsg, one call of 10,000 sent messages (ms per call)"},
        {"pending_x1000", "addChatMsg of 1,000 pending messages, one call each (ms for the 1,000)"},
        {"page_newest", "queryChatMsgs by count, 20 messages at the newest end"},
        {"page_middle", "queryChatMsgs by count, 20 messages in the middle"},
        {"last_msg", "queryLastChatMsg"},
        {"pending_add", "one pending addChatMsg (one commit)"},
        {"valid_count_1000", "calcValidMsgCount over the last 1,000 server ids"},
        {"valid_count_all", "calcValidMsgCount over the whole conversation"},
        {"msg_count", "queryChatMsgCount (every message of the store)"},
        {"mention_me_1000", "queryMentionMeChatMsgs from the last 1,000"},
        {"previous_of_type", "queryPreviousMsg of a type present every 50 messages"},
        {"session_list", "querySession of every entry"},
        {"session_batch", "updateSession, one batch of every entry"},
        {"by_msgid_x200", "queryChatMsgByMsgID, 200 lookups"},
        {"stored_ids_200", "queryStoredMsgId with 200 ids"},
        {"first_request", "first request of a new thread (a connection, then one read)"},
        {"first_request_x12", "12 new threads asking at once: wait of the last one served"},
        {"writer_wait_snapshot", "longest pending addChatMsg while a reader keeps a snapshot 2 s"},
        {"readers_alone", "8 threads paging, pages per second"},
        {"readers_with_writer", "8 threads paging while one writes batches of 100, pages per second"},
    };
    // A figure without a text appears under its own name, so a new benchmark shows up in the
    // report before it is described here.
    auto it = texts.find(figure);
    return it == texts.end() ? figure : it->second;
}

// The goals of the engine against each baseline, by workload: the highest ratio allowed.
double rawGoal(const QString& workload) {
    if (workload == "W1" || workload == "W2" || workload == "W3" || workload == "W4" || workload == "W5" ||
        workload == "W10")
        return 1.10;
    // Zero means that the workload has no such goal; the main table tests for > 0 and prints "-"
    // instead of a verdict.
    return 0;
}
// Workloads where the engine must be strictly faster than QtSql on the plain store; the main table
// passes 1.0 and strictlyBelow to verdict() for them.
bool hasQtGoal(const QString& workload) {
    return workload == "W1" || workload == "W3" || workload == "W4";
}

// Drops decimals as values grow, keeping about four significant digits: 1.2344 prints as 1.234,
// 12.344 as 12.34, 123.44 as 123.4 and 1234.6 as 1235. The thresholds look at the value before
// rounding, so 999.96 prints as 1000.0.
QString number(double v) {
    if (std::isnan(v)) return "n/a";
    if (v >= 1000) return QString::number(v, 'f', 0);
    if (v >= 100) return QString::number(v, 'f', 1);
    if (v >= 10) return QString::number(v, 'f', 2);
    return QString::number(v, 'f', 3);
}

// Ratios have two decimals at any magnitude, unlike number(), so that they line up with the goals
// beside them.
QString ratioText(double r) {
    return std::isnan(r) ? "n/a" : QString::number(r, 'f', 2);
}

// Looks up with find because the row is const and because an absent contestant must come back as
// NaN, not as a zero that would look like a very fast result.
double get(const Row& row, const char* who) {
    auto it = row.value.find(who);
    return it == row.value.end() ? NAN : it->second;
}

// Divides two medians, for comparisons that have no paired repetitions. A missing side or a zero
// divisor gives NaN, so infinity never reaches a table.
double ratio(double a, double b) {
    return (std::isnan(a) || std::isnan(b) || b == 0) ? NAN : a / b;
}

// Writes the comparison and its outcome, for example "1.02 ≤ 1.10: met". It handles upper limits;
// goals that are lower limits are written out where they are used.
QString verdict(double r, double goal, bool strictlyBelow) {
    // Has to come first: a comparison with NaN is false, so a figure that was not measured would
    // be reported as missed.
    if (std::isnan(r)) return "n/a";
    // The unrounded ratio is compared, so 1.104 against 1.10 prints "1.10 ≤ 1.10" and still counts
    // as missed.
    const bool met = strictlyBelow ? r < goal : r <= goal;
    return QStringLiteral("%1 %2 %3: %4")
        .arg(ratioText(r), strictlyBelow ? "<" : "≤", QString::number(goal, 'f', 2),
             met ? "met" : "**missed**");
}

// The median real time (µs) of each W10 figure of the counts mode, by figure, size and contestant,
// and the memory counters of its 64-thread figure.
void writeCounts(const QString& workDir, QTextStream& md) {
    // The counts mode is a separate run with its own result and meta files. Without its results
    // nothing is written, not even a heading.
    const QJsonArray runs = readObject(workDir + "/counts-gb.json").value("benchmarks").toArray();
    if (runs.isEmpty()) return;
    const QJsonObject meta = readObject(workDir + "/counts-meta.json");
    std::map<QString, std::map<long, std::map<QString, std::vector<double>>>> samples;
    // figure -> size -> contestant -> repetition -> µs: the pairs of the ratios.
    std::map<QString, std::map<long, std::map<QString, std::map<int, double>>>> byRepetition;
    std::map<long, std::pair<double, double>> memory;  // size -> (total, per connection) KiB
    for (const QJsonValue& v : runs) {
        const QJsonObject run = v.toObject();
        // Cuts off whatever follows the first slash, where Google Benchmark appends its own
        // suffixes, and then splits workload.figure.size.contestant.rN. The contestant names
        // contain hyphens but no dots, so a full name gives five parts.
        const QStringList parts = run.value("run_name").toString().section('/', 0, 0).split('.');
        if (parts.size() != 5 || run.value("error_occurred").toBool()) continue;
        const long size = parts[2].toLong();
        // This run is read for its two counters instead of its time, so it is stored and left
        // before the timing code. If a size occurs more than once, the last run stands.
        if (parts[1] == "memory_64") {
            memory[size] = {run.value("total_kib").toDouble(), run.value("per_connection_kib").toDouble()};
            continue;
        }
        const double micros =
            toMicroseconds(run.value("real_time").toDouble(), run.value("time_unit").toString());
        // The same time goes into two maps: samples feeds the medians shown in the columns,
        // byRepetition feeds the ratios.
        samples[parts[1]][size][parts[3]].push_back(micros);
        // mid(1) drops the letter in front of the repetition number, so "r2" becomes 2.
        byRepetition[parts[1]][size][parts[3]][parts[4].mid(1).toInt()] = micros;
    }
    // The engine's figure over the C API's: the median of the per-repetition ratios.
    auto paired = [&](const char* figure, long size) {
        // Indexing creates empty entries for whatever is missing, which is harmless here: they
        // give no pairs, and the median of no pairs is NaN.
        auto& of = byRepetition[figure][size];
        return median(repetitionRatios(of["engine-enc"], of["raw-enc"]));
    };
    // The median time in µs, or NaN when the figure, size or contestant is missing. It searches
    // step by step instead of indexing, so that asking for a value adds nothing to samples.
    auto value = [&](const char* figure, long size, const char* who) {
        const auto f = samples.find(figure);
        // The cast is needed because NAN is a float constant and the lambda's return type is
        // deduced: all its returns must have the type double.
        if (f == samples.end()) return double(NAN);
        const auto s = f->second.find(size);
        if (s == f->second.end()) return double(NAN);
        const auto w = s->second.find(who);
        return w == s->second.end() ? double(NAN) : median(w->second);
    };
    md << "\n## W10: the two counts on whole stores of one conversation\n\n";
    md << "Stores of one conversation of each size (encrypted, built once and kept), the engine beside the C "
          "API running the same statements, and beside the C API running what the engine ran before "
          "(*before*: the rows of both tables counted; the range walked through svrid_index, each row read "
          "for its talker and type). The search index is off in this mode (neither count uses it). Pinned to "
          "cores "
       << meta.value("cores_used").toString() << "; load " << meta.value("load_before").toString()
       << " before and " << meta.value("load_after").toString()
       << " after. Goals: queryChatMsgCount at most 5 ms at every size; calcValidMsgCount over a range of "
          "up to 1,000,000 server ids at least 10x faster than before; the engine at most 1.10x the C "
          "API (engine / raw: the median of the per-repetition ratios; the times beside it are medians).\n\n";
    md << QString::fromUtf8(
        "| store | queryChatMsgCount: engine | raw | engine / raw | before (raw) | goal ≤ 5 ms | "
        "calcValidMsgCount over the last min(size, 1M): engine | raw | engine / raw | before (raw) | "
        "before / engine | goal ≥ 10x |\n");
    md << "|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---|\n";
    std::vector<long> sizes;
    // The map yields the sizes in ascending order. They are taken from store_count, so a size that
    // has a range count alone gets no line.
    for (const auto& s : samples["store_count"]) sizes.push_back(s.first);
    for (long size : sizes) {
        // All three are in µs: the engine, the C API with the same statement, and the C API with
        // the earlier way of counting.
        const double ce = value("store_count", size, "engine-enc"),
                     cr = value("store_count", size, "raw-enc"),
                     cb = value("store_count_rows", size, "raw-enc");
        // The same three for the range count, which the table prints in ms.
        const double ve = value("store_valid", size, "engine-enc"),
                     vr = value("store_valid", size, "raw-enc"),
                     vb = value("store_valid_rows", size, "raw-enc");
        // The 5 ms goal is tested on the unscaled value, hence 5000 µs. The gain over the earlier
        // way is a ratio of medians, not of pairs, and a lower limit: 420,000 µs before against
        // 3,000 µs now gives 140.00, which meets the 10x.
        md << "| " << size << " | " << number(ce) << QString::fromUtf8(" µs | ") << number(cr)
           << QString::fromUtf8(" µs | ") << verdict(paired("store_count", size), 1.10, false) << " | "
           << number(cb / 1000) << " ms | "
           << (std::isnan(ce)
                   ? QString("n/a")
                   : QStringLiteral("%1 ms: %2").arg(number(ce / 1000), ce <= 5000 ? "met" : "**missed**"))
           << " | " << number(ve / 1000) << " ms | " << number(vr / 1000) << " ms | "
           << verdict(paired("store_valid", size), 1.10, false) << " | " << number(vb / 1000) << " ms | "
           << ratioText(ratio(vb, ve)) << " | "
           << (std::isnan(ratio(vb, ve)) ? QString("n/a")
               : ratio(vb, ve) >= 10     ? QString("met")
                                         : QString("**missed**"))
           << " |\n";
    }
    // Uses count, not indexing, so that the section is left out when no clear was timed.
    if (samples.count("clear")) {
        md << "\n## W11: clearChatMsg on a store of a million messages\n\n";
        md << "clearChatMsg on a copy of the store beside a plain DELETE of the same rows through the C API "
              "(\"DELETE FROM ChatMsg\", then \"DELETE FROM BizChatMsg\") on another copy, same key and "
              "pragmas; the per-row triggers that keep the message count fire for both. One clear per copy, "
              "median of the repetitions; the search index is off in this mode. Goal: at most 1.10x.\n\n";
        md << "| store | engine | raw | engine / raw | goal |\n|---:|---:|---:|---:|---|\n";
        for (const auto& c : samples["clear"]) {
            const double e = value("clear", c.first, "engine-enc"), r = value("clear", c.first, "raw-enc");
            // The ratio comes from the pairs, so it need not equal the quotient of the two times
            // printed before it.
            const double er = paired("clear", c.first);
            md << "| " << c.first << " | " << number(e / 1000) << " ms | " << number(r / 1000) << " ms | "
               << ratioText(er) << " | " << verdict(er, 1.10, false) << " |\n";
        }
    }
    if (!memory.empty()) {
        md << "\nMemory of the engine's connections: " << 64
           << " new threads each run both counts (the range count leaves its pages in the connection's "
              "cache, SQLite's default of 2,000 KiB at most; the kept count reads one page), resident size "
              "before and after. The sizes run one after the other in one process, and a later size reuses "
              "memory the allocator kept from the one before: its figure is a lower bound, the largest one "
              "the one to read.\n\n";
        md << "| store | 64 connections | per connection |\n|---:|---:|---:|\n";
        for (const auto& m : memory)
            md << "| " << m.first << " | " << QString::number(m.second.first / 1024, 'f', 1) << " MiB | "
               << QString::number(m.second.second, 'f', 0) << " KiB |\n";
    }
}

}  // namespace

// Returns false when gb.json holds no runs or when one of the two report files cannot be opened.
// The other inputs are optional: without meta.json or generate.json the text shows empty or zero
// values, and without the memory or counts files their lines are left out.
bool writeReport(const QString& workDir, const QString& outDir) {
    const QJsonObject gb = readObject(workDir + "/gb.json");
    const QJsonArray runs = gb.value("benchmarks").toArray();
    if (runs.isEmpty()) {
        std::fprintf(stderr, "report: no benchmark output in %s/gb.json\n", workDir.toUtf8().constData());
        return false;
    }
    // Rows stay in the order in which their figures first appear in the results, which becomes the
    // order of the main table.
    std::vector<Row> rows;
    // Maps a key to a position in rows. Positions are used instead of pointers because push_back
    // may move the rows while the loop below still adds some.
    std::map<QString, size_t> index;
    // Every repetition is a run of its own (workload.figure.size.contestant.rN); a figure is the
    // median of its contestant's repetitions.
    std::map<std::pair<size_t, QString>, std::vector<double>> samples, writerSamples, cpuSamples;
    for (const QJsonValue& v : runs) {
        const QJsonObject run = v.toObject();
        // An aggregate is computed from the repetitions; taken as a sample, it would count them
        // twice.
        if (run.value("run_type").toString() == "aggregate") continue;
        const QString base = run.value("run_name").toString().section('/', 0, 0);
        const QStringList parts = base.split('.');
        if (parts.size() != 5) continue;
        // Leaves out contestant and repetition, so that W3.page_newest.1000.raw-enc.r1 and
        // W3.page_newest.1000.engine-enc.r2 meet in the row W3.page_newest.1000.
        const QString key = parts[0] + "." + parts[1] + "." + parts[2];
        if (!index.count(key)) {
            index[key] = rows.size();
            Row row;
            row.workload = parts[0];
            row.figure = parts[1];
            row.size = parts[2].toLong();
            rows.push_back(row);
        }
        const size_t at = index[key];
        const QString who = parts[3];
        const int repetition = parts[4].mid(1).toInt();
        // The row already exists at this point, so a figure that failed for all contestants still
        // appears with its reasons. A failed repetition adds no sample; the successful ones still
        // count, and the last message is kept.
        if (run.value("error_occurred").toBool()) {
            rows[at].error[who] = run.value("error_message").toString();
            continue;
        }
        // W6 measures throughput, so its value is a rate where higher is better. byRepetition
        // stays empty for it, and its shares are later computed from medians.
        if (rows[at].workload == "W6") {
            samples[{at, who}].push_back(run.value("pages_per_s").toDouble());
            writerSamples[{at, who}].push_back(run.value("writer_batches_per_s").toDouble());
        } else {
            const double micros =
                toMicroseconds(run.value("real_time").toDouble(), run.value("time_unit").toString());
            samples[{at, who}].push_back(micros);
            rows[at].byRepetition[who][repetition] = micros;
            // Tested first because a missing counter would read as 0 and pull the median down.
            if (run.contains("thread_cpu_us"))
                cpuSamples[{at, who}].push_back(run.value("thread_cpu_us").toDouble());
        }
    }
    // From here on no row is added, which is what makes the pointers into rows taken below stay
    // valid.
    for (const auto& e : samples) rows[e.first.first].value[e.first.second] = median(e.second);
    for (const auto& e : writerSamples) rows[e.first.first].writerRate[e.first.second] = median(e.second);
    for (const auto& e : cpuSamples) rows[e.first.first].threadCpu[e.first.second] = median(e.second);

    const QJsonObject meta = readObject(workDir + "/meta.json");
    const QJsonObject generated = readObject(workDir + "/generate.json");
    const QJsonObject context = gb.value("context").toObject();

    // Creates missing parent directories too. A failure here shows when the files are opened next.
    QDir().mkpath(outDir);
    QFile csvFile(outDir + "/latest.csv");
    QFile mdFile(outDir + "/latest.md");
    if (!csvFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !mdFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Declared after the files so that the streams are destroyed first and flush their buffers
    // while the files are still open. This holds on each return from here on.
    QTextStream csv(&csvFile), md(&mdFile);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    csv.setCodec("UTF-8");  // Qt 6 writes UTF-8 by default
    md.setCodec("UTF-8");
#endif

    // Twelve columns. The lines written for W6 and memory fill the last eight through
    // contestantColumns, so a column added or moved here has to be changed there and in the main
    // loop as well.
    csv << "workload,figure,conversation_size,unit,engine_enc,raw_enc,engine_over_raw,raw_plain,qtsql_plain,"
           "engine_plain,engine_over_qtsql,engine_enc_over_plain\n";

    md << "# Benchmarks: the engine beside the SQLCipher C API and QtSql\n\n";
    md << "Machine: " << meta.value("hardware_threads").toInt() << " cores (hardware threads), "
       << context.value("mhz_per_cpu").toInt() << " MHz; load average "
       << meta.value("load_before").toString() << " before the run and "
       << meta.value("load_after").toString() << " after it. SQLite "
       << meta.value("sqlite_version").toString() << " (SQLCipher " << meta.value("cipher_version").toString()
       << ") for every contestant: QtSql's driver runs in the same process and binds to the same library ("
       << meta.value("qtsql_library").toString() << "). Qt " << meta.value("qt_version").toString() << ".";
    if (meta.value("cores_used_count").toInt() < meta.value("hardware_threads").toInt())
        md << " The run was pinned to " << meta.value("cores_used_count").toInt() << " cores ("
           << meta.value("cores_used").toString()
           << "), kept for benchmarks; the load average counts the other cores' work too.";
    md << "\n\n";
    // The load is stored as text with several numbers; the part before the first space is used, so
    // "3.10 2.80 2.50" gives 3.10.
    const double loadBefore = meta.value("load_before").toString().section(' ', 0, 0).toDouble();
    const double loadAfter = meta.value("load_after").toString().section(' ', 0, 0).toDouble();
    // Dividing by 2.0 keeps the half for odd counts: with 7 threads the limit is 3.5, not 3. The
    // higher of the two loads decides, so work that started during the run counts too.
    if (std::max(loadBefore, loadAfter) > meta.value("hardware_threads").toInt() / 2.0)
        md << "**The machine was not quiet**: it was shared with other work, and the load above exceeded "
              "half "
              "of its hardware threads. Every figure carries that noise (ratios less than absolute times, "
              "since the contestants of a figure are interleaved; the enc/plain column least, since its two "
              "sides were taken in two phases minutes apart).\n\n";
    md << "Data: one store of " << meta.value("layout").toString()
       << ", messages of all conversations interleaved as they would arrive; built once per run with the C "
          "API in "
          "one transaction (schema from the engine's own init), once encrypted ("
       << QString::number(generated.value("enc_bytes").toDouble() / 1e6, 'f', 0) << " MB, page size "
       << generated.value("enc_page_size").toInt() << ") and once plain ("
       << QString::number(generated.value("plain_bytes").toDouble() / 1e6, 'f', 0) << " MB, page size "
       << generated.value("plain_page_size").toInt() << "), in "
       << QString::number(generated.value("seconds").toDouble(), 'f', 0)
       << " s; every contestant reads and writes its own byte-identical copy. Before anything is timed, "
          "every "
          "contestant's results are checked against the engine's. Timed run: "
       << QString::number(meta.value("run_seconds").toDouble(), 'f', 0) << " s.\n\n";
    md << "Figures are medians of the repetitions of one run (real time); each repetition of a read runs "
          "its call until a set time has passed (after an untimed first call), and the contestants of a "
          "figure take their repetitions in turn, each round in the opposite order of the last. A ratio "
          "is the median of the per-repetition ratios (a repetition of one contestant beside the same "
          "repetition of the other, taken back to back), the lowest and highest of them in brackets "
          "where the table has room; it is not the ratio of the two medians beside it. *raw* is the same "
          "work written by "
          "hand "
          "against the SQLCipher C API (one prepared statement per text, same key and pragmas); *QtSql* is "
          "QSqlQuery on the QSQLITE driver at its best (one prepared forward-only query per text, reused), "
          "on an "
          "unencrypted store, compared with the engine on the same unencrypted store. *enc/plain* is the "
          "engine's encryption overhead.\n\n";

    // The main table: one row per figure.
    md << "| workload | figure | conversation | unit | engine (key) | raw (key) | engine / raw | goal | "
          "engine (plain) "
          "| QtSql (plain) | engine / QtSql | goal | raw (plain) | enc/plain |\n";
    // Fourteen columns. The data line and the error line in the loop below must produce the same
    // number of cells.
    md << "|---|---|---:|---|---:|---:|---:|---|---:|---:|---:|---|---:|---:|\n";
    for (const Row& row : rows) {
        // These values are pages per second, which the µs and ms handling below would misreport;
        // W6 has a table of its own further down.
        if (row.workload == "W6") continue;
        // One unit serves the whole row, picked from its slowest contestant, so that the cells can
        // be compared directly. Medians of 800 and 12,000 µs print as 0.800 and 12.00 ms.
        double scale = 1;
        QString unit = "µs";
        double largest = 0;
        for (const auto& e : row.value) largest = std::max(largest, e.second);
        if (largest >= 10000) {
            scale = 1000;
            unit = "ms";
        }
        // A missing contestant is NaN, and dividing by the scale leaves it NaN, so its cell reads
        // "n/a".
        const double ee = get(row, "engine-enc") / scale, re = get(row, "raw-enc") / scale,
                     rp = get(row, "raw-plain") / scale, qp = get(row, "qtsql-plain") / scale,
                     ep = get(row, "engine-plain") / scale;
        // These work on the unscaled repetitions, so the choice of unit does not affect them.
        const double er = pairedRatio(row, "engine-enc", "raw-enc"),
                     eq = pairedRatio(row, "engine-plain", "qtsql-plain"),
                     enc = pairedRatio(row, "engine-enc", "engine-plain");
        const QString size = row.size > 0 ? QString::number(row.size) : "-";
        const double goal = rawGoal(row.workload);
        // The engine / raw cell shows the spread of the pairs; the goal beside it is judged on er,
        // the median of those same pairs.
        md << "| " << row.workload << " | " << describe(row.figure) << " | " << size << " | " << unit << " | "
           << number(ee) << " | " << number(re) << " | " << pairedText(row, "engine-enc", "raw-enc") << " | "
           << (goal > 0 ? verdict(er, goal, false) : "-") << " | " << number(ep) << " | " << number(qp)
           << " | " << ratioText(eq) << " | " << (hasQtGoal(row.workload) ? verdict(eq, 1.0, true) : "-")
           << " | " << number(rp) << " | " << ratioText(enc) << " |\n";
        // The unit is spelled "us" here to keep the column ASCII. The numbers are scaled like
        // those in the table, so a reader of the CSV has to look at the unit of each line.
        csv << row.workload << "," << row.figure << "," << row.size << "," << (unit == "µs" ? "us" : unit)
            << "," << number(ee) << "," << number(re) << "," << ratioText(er) << "," << number(rp) << ","
            << number(qp) << "," << number(ep) << "," << ratioText(eq) << "," << ratioText(enc) << "\n";
        // The reasons follow directly under their figure, one line per contestant, with the
        // remaining cells empty.
        for (const auto& e : row.error)
            md << "|   | " << e.first << ": " << e.second << " | | | | | | | | | | | | |\n";
    }

    // W7 and W9: goals of their own.
    const Row* single = nullptr;
    const Row* together = nullptr;
    const Row* snapshot = nullptr;
    // Looks the special figures up by name. If a name occurs at several sizes, the last row wins.
    for (const Row& row : rows) {
        if (row.figure == "first_request") single = &row;
        if (row.figure == "first_request_x12") together = &row;
        if (row.figure == "writer_wait_snapshot") snapshot = &row;
    }
    if (single) {
        md << "\n## W7: the first request of a new thread\n\n";
        md << "A new thread of the engine takes a connection the engine opened ahead (it keeps 12 open and "
              "unassigned, and opens them again in the background); the baselines open, key and set up "
              "theirs on the thread's first request. Each round starts 100 ms after the last, untimed. "
              "Goals: the engine on its encrypted store at most the C API on a plain store (no key "
              "derivation), that is at least 15x faster than the C API keyed with the passphrase; twelve "
              "threads asking at once, the last one served within 2x a single first request.\n\n";
        md << "| figure | value | goal |\n|---|---:|---|\n";
        const double ee = get(*single, "engine-enc"), re = get(*single, "raw-enc"),
                     rp = get(*single, "raw-plain");
        // Compares an encrypted store with a plain one through their medians; these two sides are
        // not treated as pairs.
        md << "| engine (key) / raw (plain) | " << ratioText(ratio(ee, rp)) << " | "
           << verdict(ratio(ee, rp), 1.0, false) << " |\n";
        // Here a higher value is better, so verdict() does not fit and the text is written by
        // hand. With 90,000 µs for raw and 5,000 µs for the engine the line shows 18.00 and the
        // goal of 15 is met.
        md << "| raw (key) / engine (key): times faster | " << ratioText(ratio(re, ee)) << " | "
           << (std::isnan(ratio(re, ee))
                   ? QString("n/a")
                   : QStringLiteral("%1 ≥ 15.00: %2")
                         .arg(ratioText(ratio(re, ee)), ratio(re, ee) >= 15 ? "met" : "**missed**"))
           << " |\n";
        if (together) {
            for (const char* who : kWhos) {
                const double one = get(*single, who), twelve = get(*together, who);
                // Without the figure for twelve threads there is nothing to say. If just the
                // single request is missing, the line appears with "n/a" as its ratio.
                if (std::isnan(twelve)) continue;
                // The goal of 2.0 applies to the keyed engine; the other contestants are listed
                // for comparison and get "-".
                md << "| " << who << ": last of 12 / one (" << number(twelve / 1000) << " ms / "
                   << number(one / 1000) << " ms) | " << ratioText(ratio(twelve, one)) << " | "
                   << (QString(who) == "engine-enc" ? verdict(ratio(twelve, one), 2.0, false) : QString("-"))
                   << " |\n";
            }
            // What the wait is made of: twelve requests of a thread's processor time each share the
            // cores the bench runs on, so the last cannot be served before 12 / cores of them.
            const auto cpu = [](const Row& row, const char* who) {
                const auto it = row.threadCpu.find(who);
                return it == row.threadCpu.end() ? double(NAN) : it->second;
            };
            md << QString::fromUtf8(
                "\nProcessor time of one request on its thread (µs; the rest of a single request's wait is "
                "starting the thread): ");
            for (const char* who : kWhos) {
                const double one = cpu(*single, who), twelve = cpu(*together, who);
                // A contestant is skipped when both numbers are missing; when one is there, the
                // other prints as "n/a".
                if (std::isnan(one) && std::isnan(twelve)) continue;
                md << who << " " << number(one) << " alone, " << number(twelve) << " among 12; ";
            }
            md << "cores the run was pinned to: " << meta.value("cores_used_count").toInt() << ".\n";
        }
    }
    if (snapshot) {
        md << "\n## W9: writers beside a reader that keeps a snapshot for 2 s\n\n";
        md << "The longest single pending addChatMsg (4,000 characters) from the reader's start to 0.5 s "
              "after its end; goal: the engine's at most 50 ms.\n\n";
        md << "| contestant | longest call | goal |\n|---|---:|---|\n";
        for (const char* who : kWhos) {
            const double v = get(*snapshot, who);
            if (std::isnan(v)) continue;
            // The value is in µs, so the limit of 50 ms is written as 50000, while the printed
            // number is divided by 1000.
            md << "| " << who << " | " << number(v / 1000) << " ms | "
               << (QString(who) == "engine-enc"
                       ? QStringLiteral("%1 ms ≤ 50 ms: %2")
                             .arg(number(v / 1000), v <= 50000 ? "met" : "**missed**")
                       : QString("-"))
               << " |\n";
        }
    }

    // W10 on whole stores (the counts mode), when it was run.
    writeCounts(workDir, md);

    // W3 against the conversation size.
    std::map<QString, std::map<long, const Row*>> w3;
    // The inner map is ordered by size as a number, which lets the code below take its first entry
    // as the smallest conversation and its last as the largest.
    for (const Row& row : rows)
        if (row.workload == "W3") w3[row.figure][row.size] = &row;
    md << "\n## W3: the same figures against the conversation size\n\n";
    md << "Each figure at the largest conversation divided by the same figure at the smallest; goal: at most "
          "1.50.\n\n";
    md << "| figure | contestant | smallest | largest | largest / smallest | goal "
          "|\n|---|---|---:|---:|---:|---|\n";
    for (const auto& f : w3) {
        // With a single size the smallest and the largest are the same row, and the ratio would be
        // a meaningless 1.00.
        if (f.second.size() < 2) continue;
        const Row* small = f.second.begin()->second;
        const Row* large = f.second.rbegin()->second;
        for (const char* who : kWhos) {
            const double a = get(*small, who), b = get(*large, who);
            // A page that takes 40 µs at the smallest size and 50 µs at the largest gives 1.25,
            // within the limit of 1.5. valid_count_all gets no verdict because its work grows with
            // the conversation by definition.
            md << "| " << describe(f.first) << " | " << who << " | " << number(a)
               << QString::fromUtf8(" µs at ") << small->size << " | " << number(b)
               << QString::fromUtf8(" µs at ") << large->size << " | " << ratioText(ratio(b, a)) << " | "
               << (f.first == "valid_count_all" ? QString("- (counts every message of the conversation)")
                                                : verdict(ratio(b, a), 1.5, false))
               << " |\n";
        }
    }

    // W6.
    const Row* alone = nullptr;
    const Row* writing = nullptr;
    for (const Row& row : rows) {
        if (row.figure == "readers_alone") alone = &row;
        if (row.figure == "readers_with_writer") writing = &row;
    }
    // The share that is kept needs both figures, so the section is left out when either was not
    // run.
    if (alone && writing) {
        md << "\n## W6: 8 readers paging a conversation of " << alone->size
           << " messages, alone and beside one writer\n\n";
        md << "| contestant | pages/s alone | pages/s with the writer | kept | goal | writer batches of 100 "
              "per s |\n"
              "|---|---:|---:|---:|---|---:|\n";
        for (const char* who : kWhos) {
            const double a = get(*alone, who), b = get(*writing, who);
            if (std::isnan(a) && std::isnan(b)) continue;
            const auto w = writing->writerRate.find(who);
            // The goal is a lower limit: 1,000 pages per second alone and 850 beside the writer
            // are 85 %, which meets it. The unrounded ratio is compared, so 0.796 prints as 80 %
            // and is still missed.
            md << "| " << who << " | " << number(a) << " | " << number(b) << " | "
               << (std::isnan(ratio(b, a)) ? QString("n/a")
                                           : QString::number(100 * ratio(b, a), 'f', 0) + " %")
               << " | "
               << (std::isnan(ratio(b, a))
                       ? QString("n/a")
                       : QString(ratio(b, a) >= 0.8 ? "≥ 80 %: met" : "≥ 80 %: **missed**"))
               << " | " << (w == writing->writerRate.end() ? QString("n/a") : number(w->second)) << " |\n";
        }
    }

    // W6 in the table's columns: pages per second alone and beside the writer, and the share kept.
    auto contestantColumns = [&](const std::function<QString(const char*)>& of) {
        // Builds the last eight fields of a CSV line in the header's order, calling the given
        // function for each of the five contestants. The three ratio columns stay empty; their
        // commas are what keeps the fields after them in place.
        return of("engine-enc") + "," + of("raw-enc") + ",," + of("raw-plain") + "," + of("qtsql-plain") +
               "," + of("engine-plain") + ",,";
    };
    if (alone && writing) {
        csv << "W6,readers_alone," << alone->size << ",pages_per_s,"
            << contestantColumns([&](const char* who) { return number(get(*alone, who)); }) << "\n";
        csv << "W6,readers_with_writer," << writing->size << ",pages_per_s,"
            << contestantColumns([&](const char* who) { return number(get(*writing, who)); }) << "\n";
        // Written as a fraction with two decimals, so 85 % in the report is 0.85 here.
        csv << "W6,readers_kept," << writing->size << ",share," << contestantColumns([&](const char* who) {
            return ratioText(ratio(get(*writing, who), get(*alone, who)));
        }) << "\n";
    }

    // Peak memory.
    std::map<QString, std::pair<double, double>> memory;
    // The CSV lines have one size for all contestants, so the value of the last file read is used;
    // this presumes that they paged the same conversation.
    int memorySize = 0;
    md << "\n## Memory while paging the largest conversation from end to end\n\n";
    md << "Resident size (VmRSS) and its high-water mark (VmHWM) of a process that does nothing else, after "
          "the first "
          "page and at the end.\n\n";
    md << "| contestant | messages | pages | seconds | VmRSS after page 1 | VmHWM after page 1 | VmHWM at "
          "the end | "
          "VmRSS at the end | growth of the peak |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const char* who : kWhos) {
        const QJsonObject m = readObject(workDir + "/memory-" + who + ".json");
        // A contestant whose memory run left no file gets no line here, and an empty field in the
        // CSV.
        if (m.isEmpty()) continue;
        // Both are high-water marks in KiB, and their difference is the growth column: from 61,440
        // to 71,680 KiB the peak grew by 10.0 MiB.
        const double first = m.value("hwm_first_kib").toDouble(), end = m.value("hwm_end_kib").toDouble();
        md << "| " << who << " | " << QString::number(m.value("messages").toDouble(), 'f', 0) << " | "
           << QString::number(m.value("pages").toDouble(), 'f', 0) << " | "
           << QString::number(m.value("seconds").toDouble(), 'f', 1) << " | "
           << QString::number(m.value("rss_first_kib").toDouble() / 1024, 'f', 1) << " MiB | "
           << QString::number(first / 1024, 'f', 1) << " MiB | " << QString::number(end / 1024, 'f', 1)
           << " MiB | " << QString::number(m.value("rss_end_kib").toDouble() / 1024, 'f', 1) << " MiB | "
           << QString::number((end - first) / 1024, 'f', 1) << " MiB |\n";
        memory[who] = {first, end};
        memorySize = m.value("conversation_messages").toInt();
    }

    if (!memory.empty()) {
        // Builds the CSV fields for one of the two marks, the one after the first page or the one
        // at the end.
        auto peak = [&](bool atEnd) {
            return contestantColumns([&](const char* who) {
                const auto it = memory.find(who);
                return it == memory.end() ? QString()
                                          : QString::number(atEnd ? it->second.second : it->second.first);
            });
        };
        csv << "memory,peak_after_first_page," << memorySize << ",KiB," << peak(false) << "\n";
        csv << "memory,peak_after_last_page," << memorySize << ",KiB," << peak(true) << "\n";
    }

    // The plot's data: page time against conversation size, newest end then middle.
    QFile dat(workDir + "/page-scaling.dat");
    // Goes to the work directory, not beside the report. If it cannot be opened the report is
    // still completed and the function still returns true.
    if (dat.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream out(&dat);
        for (const char* figure : {"page_newest", "page_middle"}) {
            out << "# " << figure << ": size engine-enc raw-enc qtsql-plain engine-plain raw-plain (us)\n";
            // Indexing gives an empty map for a figure that was not run; its block then consists
            // of the comment line alone, and the order of the blocks stays the same.
            for (const auto& s : w3[figure]) {
                out << s.first;
                // This order differs from kWhos and has to match the column names in the comment
                // line written above.
                for (const char* who :
                     {"engine-enc", "raw-enc", "qtsql-plain", "engine-plain", "raw-plain"}) {
                    const double v = get(*s.second, who);
                    // A missing value is written as a word instead of being left out, because the
                    // columns are separated by spaces and the later ones would otherwise move to
                    // the left.
                    out << " " << (std::isnan(v) ? QString("NaN") : QString::number(v, 'f', 3));
                }
                out << "\n";
            }
            // Leaves two blank lines after the block, which separates the two figures in the file.
            out << "\n\n";
        }
    }
    // The report links to the picture by name; this function writes the data for it but does not
    // draw it.
    md << "\n![page time against conversation size](page-scaling.png)\n";
    return true;
}

}  // namespace Bench
