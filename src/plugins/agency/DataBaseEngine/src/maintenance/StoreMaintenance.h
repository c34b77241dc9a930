// StoreMaintenance (internal): what the engine tells the passphrase change and the backup of
// KivDataBaseEngine/StoreMaintenance.h, which StoreMaintenance.cpp implements beside these two.
//
// The stores that engines of this process have open, as the passphrase change needs to know them.
//
// An engine records its user's store at init and drops every record of its own when it goes, so a
// change is refused exactly while an engine could still hold a connection (or a derived key) of
// that store. The registry has its own mutex; init also waits here while a change of this process
// runs, and first finishes or undoes a change that a killed process left (StoreMaintenance.cpp).
#pragma once

#include <QString>

namespace KivEngine {

// Called by init once the history directory exists, before any table is made: recovers what an
// interrupted passphrase change of uid left in the history directory, then records uid's store
// (the file name the passphrase gives) as open by engine.
void storeOpening(const void* engine, quint64 uid, const QString& passphrase);
// Called when the engine goes, after its connections are closed: forgets its stores.
void storeReleased(const void* engine);

}  // namespace KivEngine
