#pragma once

// The threads of this process as /proc lists them, so that a test sees a thread the code under test starts or ends
// of its own. Linux only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace quandrel::testing {

inline std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The count once it has come down to `count`, or after ten seconds: a joined thread leaves /proc a moment after
// the join has returned.
inline std::size_t threadsOnceDownTo(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = threadsOfThisProcess();
    while (now > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        now = threadsOfThisProcess();
    }
    return now;
}

} // namespace quandrel::testing
