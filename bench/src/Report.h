// The report of one benchmark run: every figure beside its baselines, with the ratios and goals.
#pragma once

#include <QString>

namespace Bench {

// Reads <workDir>/gb.json (Google Benchmark's JSON output), meta.json, generate.json and
// memory-*.json; writes <outDir>/latest.csv, <outDir>/latest.md and <workDir>/page-scaling.dat
// (the data of the page-scaling plot). False when the benchmark output cannot be read.
bool writeReport(const QString& workDir, const QString& outDir);

}  // namespace Bench
