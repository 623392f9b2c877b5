/*
 * Holds a mutex-guarded set of paths that expect() fills, isExpected() looks up and settle()
 * empties after running the drain.
 */
#include "Quandrel/sync/local/OwnChanges.h"

#include <utility>

namespace quandrel {

void OwnChanges::expect(const std::filesystem::path& path) {
    std::lock_guard lock(m_mutex);
    m_paths.insert(path.lexically_normal());
}

void OwnChanges::settle() {
    std::function<void()> drain;
    {
        std::lock_guard lock(m_mutex);
        if (m_paths.empty()) {
            return;
        }
        // Copied under the lock, so setDrain cannot replace the function mid-call.
        drain = m_drain;
    }
    // Outside the lock: the watcher asks isExpected while it reads.
    if (drain) {
        drain();
    }
    std::lock_guard lock(m_mutex);
    // Cleared only now, so isExpected still finds the paths during the drain.
    m_paths.clear();
}

bool OwnChanges::isExpected(const std::filesystem::path& path) const {
    std::lock_guard lock(m_mutex);
    // Compared as text: "a/./b" matches "a/b", but links are not resolved.
    return m_paths.contains(path.lexically_normal());
}

void OwnChanges::setDrain(std::function<void()> drain) {
    std::lock_guard lock(m_mutex);
    m_drain = std::move(drain);
}

} // namespace quandrel
