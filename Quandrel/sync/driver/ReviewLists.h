#pragma once

// What the review shows between passes: the quarantined objects the last pass listed, the inbox files held back
// from the bot, and the local inbox names that are either.

#include "Quandrel/core/documents/RemoteQuarantineItem.h"
#include "Quandrel/core/model/FileStamp.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quandrel {

struct ReviewLists {
    // Relative names in the local inbox → the stamp with which each was held back. Saved with the sync records.
    StampMap heldLocal;
    // The quarantined objects, in name order.
    std::vector<RemoteQuarantineItem> quarantineItems;
    // The local inbox names that are quarantined or held, in Unicode scalar order.
    std::vector<std::string> heldInboxNames;

    // The names of the quarantined objects.
    std::set<std::string> quarantinedNames() const;
    // After a pass's scan of the local inbox: holds each file whose name is `quarantined` (quarantinedNames()) with
    // the stamp it has now, unless `mayHold` refuses it, and lists the local names that are quarantined or held.
    void noteLocalInbox(const StampMap& localInbox, const std::set<std::string>& quarantined,
                        const std::function<bool(const std::string&)>& mayHold);
    void clear();
};

} // namespace quandrel
