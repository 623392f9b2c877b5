#pragma once

// The changes the sync engine itself makes in the sync folder (its downloads, conflict copies, local moves and
// moves to the Trash), so that the folder watcher does not report them as the user's: a pass that writes must
// not start the next pass only because it wrote. The driver names each path before it changes it and settles
// once it is done; the watcher drops the events of named paths it reads until then. Thread-safe.
//
// A change the user makes to a named path while the engine works on it goes unreported too; the next timer
// pass finds it.

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

namespace quandrel {

class OwnChanges {
public:
    // Before the engine creates, writes, renames or removes `path`.
    void expect(const std::filesystem::path& path);
    // After the changes: their events are queued by now, so the watcher reads and drops them at once, and then
    // the named paths are forgotten.
    void settle();

    // The watcher's side: whether an event on `path` is the engine's own.
    bool isExpected(const std::filesystem::path& path) const;
    // The watcher's side: how settle() makes it read its queued events now (empty: no watcher).
    void setDrain(std::function<void()> drain);

private:
    mutable std::mutex m_mutex;
    std::set<std::filesystem::path> m_paths;
    std::function<void()> m_drain;
};

// Settles `changes` when the scope ends, however it is left.
class SettleOwnChanges {
public:
    explicit SettleOwnChanges(OwnChanges& changes) : m_changes(changes) {}
    ~SettleOwnChanges() { m_changes.settle(); }
    SettleOwnChanges(const SettleOwnChanges&) = delete;
    SettleOwnChanges& operator=(const SettleOwnChanges&) = delete;

private:
    OwnChanges& m_changes;
};

} // namespace quandrel
