#pragma once

// Watches the sync root for file-system changes anywhere in its tree and reports one change per quiet period:
// raw events are gathered for a short latency, and the report follows `debounce` after the last gathered batch,
// so a burst of writes gives one report. `onChange` runs on the watcher's own thread; the callback must hand
// the change to its owner's thread itself. A stopped or destroyed watcher never reports.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "Quandrel/sync/local/OwnChanges.h"

namespace quandrel {

class FolderWatcher {
public:
    static constexpr std::chrono::milliseconds defaultDebounce{600};
    static constexpr std::chrono::milliseconds defaultLatency{350};

    // Sets up the event source and the watcher's thread, but watches nothing until start(). An event source
    // that cannot be set up leaves the watcher silent, without an error. Changes named in `ownChanges` (the sync
    // engine's own) and changes of names beginning with "." (which never take part in a pass: the engine's and
    // the import's temporary files, ".keep") are not reported.
    FolderWatcher(std::filesystem::path folder, std::function<void()> onChange,
                  std::chrono::milliseconds debounce = defaultDebounce,
                  std::chrono::milliseconds latency = defaultLatency, std::shared_ptr<OwnChanges> ownChanges = nullptr);
    ~FolderWatcher();

    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Starts watching every folder of the tree; changes made after it returns are reported. Once only: a
    // second call and a call after stop() do nothing.
    void start();

    // (Re)arms the report: `onChange` follows `debounce` from now unless another change comes first.
    void scheduleChange();

    // Drops a pending report and ends the watcher's thread. Called from `onChange` itself, it returns at once
    // and no further report follows.
    void stop();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quandrel
