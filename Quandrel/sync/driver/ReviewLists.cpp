/*
 * Keeps an inbox file held after its name leaves the quarantine listing: the stamp stays in
 * heldLocal, and each scan rebuilds heldInboxNames from both sources.
 */
#include "Quandrel/sync/driver/ReviewLists.h"

#include "Quandrel/core/util/Unicode.h"

namespace quandrel {

std::set<std::string> ReviewLists::quarantinedNames() const {
    std::set<std::string> names;
    for (const RemoteQuarantineItem& item : quarantineItems) {
        names.insert(item.name);
    }
    return names;
}

void ReviewLists::noteLocalInbox(const StampMap& localInbox, const std::set<std::string>& quarantined,
                                 const std::function<bool(const std::string&)>& mayHold) {
    for (const std::string& name : quarantined) {
        const auto found = localInbox.find(name);
        if (found != localInbox.end() && mayHold(name)) {
            heldLocal[name] = found->second;
        }
    }
    heldInboxNames.clear();
    for (const auto& [name, stamp] : localInbox) {
        // A name that mayHold refused is still listed while quarantined; a held name with no local
        // file is not, though its stamp stays.
        if (quarantined.contains(name) || heldLocal.contains(name)) {
            heldInboxNames.push_back(name);
        }
    }
    // The order the menu lists them in, the same on every machine whatever its locale.
    Unicode::sortByScalars(heldInboxNames);
}

// StorageDriver calls this before it saves records under another pairing, so the old held stamps
// are not written back.
void ReviewLists::clear() {
    heldLocal.clear();
    quarantineItems.clear();
    heldInboxNames.clear();
}

} // namespace quandrel
