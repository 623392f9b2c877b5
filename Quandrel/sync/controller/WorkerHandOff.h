#pragma once

// Runs blocking work off the main thread and resumes the awaiting coroutine with the exception the work threw,
// or none. Everything the work wrote (the driver's fields included) is visible to the coroutine afterwards
// through an atomic hand-over of the program's own, so ThreadSanitizer sees the ordering as well: Qt's hand-over
// runs in uninstrumented code.

#include <QCoro/QCoroTask>
#include <QThreadPool>

#include <exception>
#include <functional>

namespace quandrel {

// How the work ended: the exception it threw, or none.
struct WorkerOutcome {
    std::exception_ptr error;
};

// On `pool` (the controller's one worker thread), awaited on the calling thread.
QCoro::Task<WorkerOutcome> runOnPool(QThreadPool& pool, std::function<void()> work);

// On a thread of its own that nobody waits for: for work that cannot be cancelled and shares nothing with the
// caller, so that quitting is never held up by it.
QCoro::Task<WorkerOutcome> runDetached(std::function<void()> work);

} // namespace quandrel
