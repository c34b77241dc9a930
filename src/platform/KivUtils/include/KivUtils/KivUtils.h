// KivUtils: the data directory under which the engine keeps "history/" with the database files.
//
// The host may set the directory before init; a directory never set comes from the environment
// variable KIV_DATA_DIR, then from QStandardPaths::AppLocalDataLocation. Thread-safe.
#pragma once

#include <QString>

#include "KivUtils/KivUtilsExport.h"

namespace KivUtils {

// Sets the data directory (an empty path goes back to the environment and default).
KIVUTILS_EXPORT void setServer2path(const QString& path);

// The data directory, always the same path for the same setting, with forward slashes and without
// a trailing separator.
KIVUTILS_EXPORT QString getServer2path();

}  // namespace KivUtils
