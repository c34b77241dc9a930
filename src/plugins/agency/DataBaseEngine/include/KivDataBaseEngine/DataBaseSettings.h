// Settings of the engine, read when a thread opens its connection (so set them before init).
// A setting never set falls back to its environment variable, then to its default. Thread-safe.
#pragma once

#include <QString>

#include "KivDataBaseEngine/KivDataBaseEngineExport.h"

namespace KivEngine {

// The SQLCipher passphrase of the user's database. Environment: KIV_DB_PASSPHRASE. Default: empty,
// which gives an unencrypted file (named without "S"). Never logged or shown by the library.
// Setting an empty passphrase goes back to the environment and default.
KIVDATABASEENGINE_EXPORT void setDataBasePassphrase(const QString& passphrase);

// How long a statement waits for another connection's lock before it fails. Default 5000 ms.
// A negative value goes back to the default; 0 fails at once.
KIVDATABASEENGINE_EXPORT void setDataBaseBusyTimeout(int milliseconds);

}  // namespace KivEngine
