// The engine's reading side of the settings declared in DataBaseSettings.h.
#pragma once

#include <QString>

#include "KivDataBaseEngine/DataBaseSettings.h"

namespace KivEngine {

// The passphrase in force: the setting, else KIV_DB_PASSPHRASE, else empty. Never log it.
QString dataBasePassphrase();
// The busy time-out in force, in milliseconds.
int dataBaseBusyTimeout();

}  // namespace KivEngine
