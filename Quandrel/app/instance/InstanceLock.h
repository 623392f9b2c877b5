#pragma once

// One sync engine per user, whether or not a session bus joins the starts: the running instance holds an advisory
// lock (flock) on a file in ~/.quandrel from before its engine starts until it ends. The kernel lets go of the lock
// with the process, so one that crashed never blocks the next start.

#include <filesystem>
#include <string>

namespace quandrel {

class InstanceLock {
public:
    enum class State {
        held,   // this process holds the lock
        busy,   // another process does
        failed, // the file could not be opened or locked; why() says why
    };

    // Opens (creating it when missing) `file` and tries, without waiting, to take its lock.
    explicit InstanceLock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return m_state; }
    const std::string& why() const { return m_why; }

    // ~/.quandrel/quandrel.lock
    static std::filesystem::path defaultFile();

private:
    int m_descriptor = -1;
    State m_state = State::failed;
    std::string m_why;
};

} // namespace quandrel
