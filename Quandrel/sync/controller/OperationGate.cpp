#include "Quandrel/sync/controller/OperationGate.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quandrel {

bool OperationGate::Awaiter::await_ready()
{
    if (m_gate->m_closed)
        return true;
    if (m_gate->m_busy)
        return false;
    m_gate->m_busy = true;
    return true;
}

void OperationGate::Awaiter::await_suspend(std::coroutine_handle<> waiter)
{
    m_gate->m_waiters.push_back(waiter);
}

bool OperationGate::Awaiter::await_resume() const
{
    return !m_gate->m_closed;
}

void OperationGate::release()
{
    if (m_closed) {
        m_busy = false;
        return;
    }
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    // The gate stays busy: it passes straight to the waiter, so no newcomer can slip in before it resumes.
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    resumeLater(next);
}

void OperationGate::close()
{
    m_closed = true;
    std::deque<std::coroutine_handle<>> waiters;
    waiters.swap(m_waiters);
    for (const auto& waiter : waiters)
        resumeLater(waiter);
}

void OperationGate::resumeLater(std::coroutine_handle<> waiter)
{
    // Resuming from the event loop keeps release() and close() free of re-entrance into the caller.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

} // namespace quandrel
