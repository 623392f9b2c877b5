/*
 * Pairs a flag polled without the mutex with a condition variable that cuts sleeps short.
 */
#include "Quandrel/core/net/CancellationToken.h"

namespace quandrel {

void CancellationToken::cancel() {
    {
        // Without the lock, the store and notify could fall between a waiter's check and its
        // sleep, losing the wake-up.
        std::lock_guard lock(m_mutex);
        m_cancelled.store(true, std::memory_order_release);
    }
    m_changed.notify_all();
}

bool CancellationToken::waitFor(std::chrono::nanoseconds duration) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, duration, [this] { return isCancelled(); });
}

} // namespace quandrel
