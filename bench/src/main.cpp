// kiv_bench: the benchmark program scripts/bench runs, one mode per call:
//   kiv_bench generate --work=DIR [--quick]   builds the encrypted and the plain store
//   kiv_bench run --work=DIR [benchmark flags] copies them per contestant, checks that every
//                                            contestant gives the same results, runs W1-W9
//   kiv_bench memory --work=DIR --who=LABEL    pages the largest conversation end to end
//   kiv_bench report --work=DIR --out=DIR      writes latest.csv, latest.md, page-scaling.dat
//   kiv_bench search --work=DIR --out=DIR      W8, message search (SearchBench.cpp): search.json, .md
//   kiv_bench searchstart --work=DIR --phase=build|start|first|filters|beside
//                                            [--rounds=N] [--wait]
//                                            the start beside the index alone (SearchBench.cpp)
//   kiv_bench counts --work=DIR [--sizes=...]  W10 on whole stores of 10k, 1M, 10M messages
//                                            (CountsBench.cpp): counts-gb.json with --benchmark_out
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchData.h"
#include "QtSqlStore.h"
#include "RawStore.h"
#include "Report.h"
#include "Workloads.h"

using namespace Bench;

namespace Bench {
int searchBench(const RunConfig& config, const QString& outDir);
int searchStartBench(const RunConfig& config, const QString& phase, int rounds, bool wait);
int countsBench(const QString& work, const QString& sizes, int argc, char** argv);
}  // namespace Bench

namespace {

// The value of --name=value among the arguments, or an empty string.
QString option(const std::vector<std::string>& args, const char* name) {
    const std::string prefix = std::string("--") + name + "=";
    for (const std::string& a : args)
        if (a.compare(0, prefix.size(), prefix) == 0) return QString::fromStdString(a.substr(prefix.size()));
    return QString();
}

bool flag(const std::vector<std::string>& args, const char* name) {
    const std::string wanted = std::string("--") + name;
    for (const std::string& a : args)
        if (a == wanted) return true;
    return false;
}

QString queryText(RawConnection& c, const char* sql) {
    sqlite3_stmt* st = nullptr;
    QString text;
    if (sqlite3_prepare_v2(c.handle(), sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        text = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return text;
}

// True when work holds both stores of layout, made by this generator with the schemas the engine
// creates now (the layout.json of the run that made them says so, and each file's schema is read
// back), so that a kept store of an older build is never measured as if this one had made it.
bool keptStoresFit(const QString& work, const Layout& layout, const QString (&schemas)[2]) {
    Layout kept;
    if (!Layout::load(work + "/layout.json", &kept) || kept.describe() != layout.describe() ||
        kept.builtBy != layout.builtBy || !QFile::exists(work + "/generate.json"))
        return false;
    for (bool encrypted : {true, false})
        if (schemaOf(storeFile(templateDir(work, encrypted), encrypted),
                     encrypted ? QString::fromLatin1(kPassphrase) : QString()) != schemas[encrypted ? 0 : 1])
            return false;
    return true;
}

int generate(const QString& work, bool quick) {
    Layout layout = quick ? Layout::quick() : Layout();
    QDir().mkpath(work);
    const QString schemas[2] = {engineSchema(QString::fromLatin1(kPassphrase)), engineSchema(QString())};
    if (schemas[0].isEmpty() || schemas[1].isEmpty()) {
        std::fprintf(stderr, "generate: cannot read the schema of the stores the engine creates\n");
        return 1;
    }
    layout.builtBy = storeFingerprint(schemas[0] + schemas[1]);
    if (keptStoresFit(work, layout, schemas)) {
        std::printf("generate: the stores kept in %s/templates are this build's: used again\n",
                    work.toUtf8().constData());
        return 0;
    }
    QElapsedTimer timer;
    timer.start();
    QJsonObject info;
    for (bool encrypted : {true, false}) {
        QElapsedTimer one;
        one.start();
        if (!buildStore(templateDir(work, encrypted),
                        encrypted ? QString::fromLatin1(kPassphrase) : QString(), layout))
            return 1;
        const QString file = storeFile(templateDir(work, encrypted), encrypted);
        RawConnection c(file, encrypted ? QString::fromLatin1(kPassphrase) : QString());
        const QString key = encrypted ? "enc" : "plain";
        info[key + "_seconds"] = one.elapsed() / 1000.0;
        info[key + "_bytes"] = static_cast<double>(QFile(file).size());
        info[key + "_page_size"] = queryText(c, "PRAGMA page_size").toInt();
        std::printf("generate: %s store, %.1f s, %.0f MB\n", encrypted ? "encrypted" : "plain",
                    one.elapsed() / 1000.0, QFile(file).size() / 1e6);
    }
    info["seconds"] = timer.elapsed() / 1000.0;
    info["layout"] = layout.describe();
    layout.save(work + "/layout.json");
    QFile f(work + "/generate.json");
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(info).toJson()) > 0 ? 0 : 1;
}

bool loadConfig(const QString& work, RunConfig* config) {
    config->workDir = work;
    // W1 and W2 write into the write conversation: a layout without one is not the run mode's.
    if (!Layout::load(work + "/layout.json", &config->layout) || config->layout.writeSize <= 0) {
        std::fprintf(stderr, "no generated stores in %s (run the generate mode first)\n",
                     work.toUtf8().constData());
        return false;
    }
    return true;
}

int run(const RunConfig& config, int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // KIV_BENCH_REUSE keeps the contestants' copies of an earlier run (for profiling one figure). They
    // hold that run's writes: the pending messages of W3 and W2 make the reads of those
    // conversations (W7's first read among them) read more rows than in a run of fresh copies.
    if (!qEnvironmentVariableIsSet("KIV_BENCH_REUSE") && !prepareContestants(config)) return 1;
    QJsonObject meta;
    {
        RawConnection c(storeFile(contestantDir(config.workDir, Who::RawEncrypted), true),
                        QString::fromLatin1(kPassphrase));
        meta["sqlite_version"] = queryText(c, "SELECT sqlite_version()");
        meta["cipher_version"] = queryText(c, "PRAGMA cipher_version");
    }
    QtSqlStore probe(storeFile(contestantDir(config.workDir, Who::QtSqlPlain), false));
    meta["qtsql_library"] = probe.libraryVersion();
    probe.closeThreadConnection();
    meta["qt_version"] = QString::fromLatin1(qVersion());
    meta["hardware_threads"] = static_cast<int>(std::thread::hardware_concurrency());
    recordCores(meta);
    meta["layout"] = config.layout.describe();
    meta["load_before"] = loadAverage();

    std::printf("verifying that every contestant gives the engine's results...\n");
    std::fflush(stdout);
    if (!qEnvironmentVariableIsSet("KIV_BENCH_NO_VERIFY") && !verifyContestants(config)) {
        std::fprintf(stderr, "the contestants do not give the same results; nothing timed\n");
        closeContestants();
        return 2;
    }
    registerWorkloads(config);
    QElapsedTimer timer;
    timer.start();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    meta["run_seconds"] = timer.elapsed() / 1000.0;
    meta["load_after"] = loadAverage();
    closeContestants();
    QFile f(config.workDir + "/meta.json");
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(meta).toJson()) > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The passphrase of the engine comes only from the contestant being run.
    qunsetenv("KIV_DB_PASSPHRASE");
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);  // the QSQLITE driver is a plugin: loaded through the application

    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string mode = args.empty() ? "" : args.front();
    const QString work =
        QDir(option(args, "work").isEmpty() ? QStringLiteral("bench-work") : option(args, "work"))
            .absolutePath();
    if (mode == "generate") return generate(work, flag(args, "quick"));

    RunConfig config;
    if (mode == "run") {
        if (!loadConfig(work, &config)) return 1;
        // Google Benchmark takes its own flags; drop ours.
        std::vector<char*> rest{argv[0]};
        for (int i = 2; i < argc; ++i)
            if (std::strncmp(argv[i], "--work=", 7) != 0) rest.push_back(argv[i]);
        return run(config, static_cast<int>(rest.size()), rest.data());
    }
    if (mode == "memory") {
        Who who;
        if (!loadConfig(work, &config) || !whoOf(option(args, "who"), &who)) return 1;
        return pagingMemory(config, who);
    }
    if (mode == "counts") {
        std::vector<char*> rest{argv[0]};
        for (int i = 2; i < argc; ++i)
            if (std::strncmp(argv[i], "--work=", 7) != 0 && std::strncmp(argv[i], "--sizes=", 8) != 0)
                rest.push_back(argv[i]);
        return countsBench(work, option(args, "sizes"), static_cast<int>(rest.size()), rest.data());
    }
    if (mode == "search") return loadConfig(work, &config) ? searchBench(config, option(args, "out")) : 1;
    if (mode == "searchstart") {
        const int rounds = option(args, "rounds").isEmpty() ? 5 : option(args, "rounds").toInt();
        return loadConfig(work, &config)
                   ? searchStartBench(config, option(args, "phase"), std::max(rounds, 1), flag(args, "wait"))
                   : 1;
    }
    if (mode == "report") return writeReport(work, option(args, "out")) ? 0 : 1;
    std::fprintf(stderr, "usage: kiv_bench generate|run|memory|report --work=DIR [...]\n");
    return 1;
}
