#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace quandrel {

// Ends a request that was waiting when the application asked to quit. Deliberately not an S3ClientError: the
// storage driver must not count a quit as the bucket being unreachable.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("The request was cancelled.") {}
};

// One flag for the application's quit, shared by every client the sync engine builds. A transfer in progress
// is aborted at curl's next progress call; a back-off wait ends at once.
class CancellationToken {
public:
    void cancel();
    bool isCancelled() const noexcept { return m_cancelled.load(std::memory_order_acquire); }

    // Sleeps for `duration` or until cancel(), whichever comes first. True when cancelled.
    bool waitFor(std::chrono::nanoseconds duration) const;

private:
    std::atomic<bool> m_cancelled{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
};

} // namespace quandrel
