// Clean interruption of the long commands (generate, export, salvage): SIGINT and SIGTERM only set
// a flag, which the command reads at its own safe points (a batch boundary, between rows) so that
// it can finish what it started, remove what it has not finished, and exit with kExitInterrupted.
// The flag is a lock-free atomic, the only thing the handler touches.
#pragma once

namespace Kivdb {

// The conventional status of a process stopped by SIGINT (128 + 2).
constexpr int kExitInterrupted = 130;

// Installs the handlers; until then the signals keep their default action.
void catchInterruption();
// True once SIGINT or SIGTERM has arrived after catchInterruption().
bool interruptionRequested();

}  // namespace Kivdb
