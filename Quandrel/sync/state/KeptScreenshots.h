#pragma once

// The screenshots the user sent whose upload has not completed, kept in ~/.quandrel/screenshots-to-send.json so
// that a quit or a crash before then loses none: every pass sends what is kept there.

#include "Quandrel/sync/state/PersistedSyncState.h"

#include <string>
#include <vector>

namespace quandrel::KeptScreenshots {

// Oldest first; none when the file is missing or unreadable.
std::vector<KeptScreenshot> load();
// Adds the entry, replacing one of the same name.
void keep(const KeptScreenshot& screenshot);
// Forgets the entry `name`, if one has it.
void forget(const std::string& name);

} // namespace quandrel::KeptScreenshots
