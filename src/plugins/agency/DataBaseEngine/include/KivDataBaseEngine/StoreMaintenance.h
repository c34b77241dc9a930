// Store maintenance: moving a user's store to another passphrase, and copying a live store.
//
// Who calls it: the host (or the kivdb tool), from any thread. A passphrase change works on a
// store that no engine of this process has open: it is refused while one has, and an init of the
// same user in this process waits until a change under way has finished. Changes are serialised
// within the process. The passphrases are never logged.
//
// Crash safety of a change: the new store is written beside the old one under a temporary name,
// flushed to disk, and only then takes its name, in one rename. When the name changes (plain to
// encrypted and back) a small marker file beside the store records the move until the old file is
// gone. A process killed at any moment of a change leaves, once the next change or init of that
// user has run, exactly one store: the old one (with the old passphrase) or the new one (with the
// new passphrase), holding every row; the temporary file and the marker are removed by then. After
// a crash, try the new passphrase first: for a change between two passphrases the one file opens
// with one of them; for a change to or from an unencrypted store the name that exists tells which.
#pragma once

#include <QString>

#include "KivDataBaseEngine/KivDataBaseEngineExport.h"

namespace KivEngine {

// Moves user uid's store (under the data directory) from oldPassphrase to newPassphrase; either
// may be empty, meaning an unencrypted store, and the file name follows ("S" only when
// encrypted). Refused (false, logged, nothing changed) while an engine of this process has the
// store open, when oldPassphrase does not open it, or when the store is missing. After true the
// store opens with newPassphrase only and holds every row it held.
//
// Also refused: while another connection (of any process) has the store open, and when a store
// already exists under the new name. The search index of the user (files "CH<uid>[S]_*search*"
// beside the store) is deleted on success: it is derived data under the old passphrase and is
// rebuilt at the next init.
KIVDATABASEENGINE_EXPORT bool changeDataBasePassphrase(quint64 uid, const QString& oldPassphrase,
                                                       const QString& newPassphrase);

// A consistent copy of the initialised engine's store at targetPath, encrypted with the same
// passphrase, taken while other threads keep reading and writing; the copy has no -wal of its
// own left behind. False (logged) before init, when targetPath exists, or on failure.
//
// The copy holds every transaction committed before the call and none committed after its read
// began; it is written under a temporary name beside targetPath and appears there complete (or
// not at all): before it takes its name it is opened with the passphrase the way a store is opened
// and its tables and row counts are compared with the store's in the snapshot it was copied from,
// so a copy that cannot be read back (written with other cipher settings, damaged on its way to
// the disk) is deleted and the call returns false. The passphrase is the setting in force
// (KivEngine::setDataBasePassphrase), which must still be the one the store was opened with.
KIVDATABASEENGINE_EXPORT bool backupDataBase(const QString& targetPath);

}  // namespace KivEngine
