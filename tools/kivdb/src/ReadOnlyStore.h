// Opening the store the way every read-only command does, and the reference store that the engine
// itself creates, for what "as this build makes it" means (check's comparison, the note on older
// table versions, salvage's new store).
#pragma once

#include <QTemporaryDir>
#include <memory>

#include "Cli.h"
#include "StoreFile.h"

namespace Kivdb {

// The context's store through a read-only connection; null with the message printed and status set
// to ExitCannotOpen when it cannot be opened or is not a store. Prints a note on standard error
// when its table versions are older than this build's (shown as stored: nothing is migrated).
std::unique_ptr<StoreFile> openForReading(const Context& context, int& status);

// Before a command hands the store to the engine: ExitOk when there is no store yet or it opens
// read-only; else ExitCannotOpen with what its pages tell printed (a wrong passphrase, a damaged
// page 1), which the engine's log cannot tell apart. Holds no connection afterwards.
int probeBeforeEngine(const Context& context);

// Lets the engine create a store for the context's user with the given passphrase in dataDir.
// Every engine setting is process-wide, so the data directory is put back afterwards. False with
// the engine's log kept for reportEngineLog when no store came of it.
bool createStoreWithEngine(const Context& context, const QString& dataDir, const QString& passphrase);

// A new store made by the engine in dir, opened read-only; null with a message on failure.
std::unique_ptr<StoreFile> createReference(const Context& context, const QTemporaryDir& dir, QString& error);

}  // namespace Kivdb
