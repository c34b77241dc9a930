// The workloads W1 to W7 and W9 as Google Benchmark registrations, the contestants they run on, and the
// check that every contestant hands back the same results before anything is timed.
#pragma once

#include <QString>

#include "BenchData.h"
#include "Store.h"

namespace Bench {

enum class Who { EngineEncrypted, RawEncrypted, RawPlain, QtSqlPlain, EnginePlain };

struct RunConfig {
    QString workDir;  // templates/ (the generated stores) and run/ (one copy per contestant)
    Layout layout;
};

QString templateDir(const QString& workDir, bool encrypted);
QString contestantDir(const QString& workDir, Who who);
const char* label(Who who);  // "engine-enc", "raw-enc", ...; also the directory name
bool whoOf(const QString& label, Who* who);
bool isEncrypted(Who who);

// Copies the generated stores into every contestant's directory.
bool prepareContestants(const RunConfig& config);
// The store of a contestant (the engine is started on its directory when needed).
Store& store(const RunConfig& config, Who who);
// Runs every measured read once on every contestant and compares the results with the encrypted
// engine's; prints each difference on stderr. False when a baseline differs. An operation the
// engine does not offer yet is reported and left out.
bool verifyContestants(const RunConfig& config);
void registerWorkloads(const RunConfig& config);
// Closes the main thread's baseline connections and releases the engine.
void closeContestants();

// Peak memory while paging the largest conversation from its newest to its oldest message, in a
// process of its own; writes <workDir>/memory-<who>.json. Returns the process exit code.
int pagingMemory(const RunConfig& config, Who who);

}  // namespace Bench
