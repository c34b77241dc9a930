// The commands of kivdb. Each takes the parsed context (prepareContext not yet run: the command
// chooses how it uses the store) and returns the process's exit status.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "Cli.h"
#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"

namespace Kivdb {

int runDemo(Context& context);
int runSessions(Context& context);
int runHistory(Context& context);
int runSearch(Context& context);
class StoreFile;
// How many of the store's messages its search index is current for, as one line of text (the
// search command's own measure; the index is opened read-only beside the store).
QString searchIndexCoverage(const Context& context, const StoreFile& store);
int runStats(Context& context);
int runCheck(Context& context);
// The findings of SQLite's integrity check that check collects at the most (SQLite's own default
// stops at 100); check --max-findings lowers it.
constexpr int kIntegrityFindingLimit = 100000;
// check on a prepared context; with summary, prints nothing and gives the first line of its report.
int checkStore(const Context& context, QString* summary, int findingLimit = kIntegrityFindingLimit);
int runInfo(Context& context);
int runVacuum(Context& context);
int runExport(Context& context);
int runGenerate(Context& context);
int runSalvage(Context& context);
int runRekey(Context& context);
int runBackup(Context& context);

// One page of a conversation's history below `before`, oldest first, with every pending or
// failed message at those positions (see ListCommands.cpp). nextBefore is the cursor of the
// page older than this one (0 when there is none). False when a read failed.
bool readHistoryPage(KivEngine::DataBaseEngine* engine, const KivEngine::ClusterID& conversation, int limit,
                     quint64 before, std::vector<std::shared_ptr<KivEngine::ChatMsg>>& page,
                     quint64& nextBefore);

// The newest position of a history: every stored msgID is below it. Positions are stored in
// SQLite's signed 64-bit integers, so the largest usable bound is the largest signed value.
constexpr quint64 kNewestPosition = 0x7FFFFFFFFFFFFFFFull;

}  // namespace Kivdb
