#include "Quandrel/sync/controller/WorkerHandOff.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <memory>
#include <thread>

namespace quandrel {

namespace {

struct HandOff {
    std::function<void()> work;
    std::exception_ptr error;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};

    void run()
    {
        (void)started.load(std::memory_order_acquire);
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        finished.store(true, std::memory_order_release);
    }
};

} // namespace

QCoro::Task<WorkerOutcome> runOnPool(QThreadPool& pool, std::function<void()> work)
{
    auto handOff = std::make_shared<HandOff>();
    handOff->work = std::move(work);
    handOff->started.store(true, std::memory_order_release);
    // The task holds a plain pointer: this frame keeps the hand-over alive until the task has finished, and a
    // pointer is copied inside QtConcurrent's own frames, whose hand-over through Qt's uninstrumented locking the
    // ThreadSanitizer suppressions name; a shared_ptr would be copied in frames of its own.
    HandOff* const task = handOff.get();
    auto future = QtConcurrent::run(&pool, [task] { task->run(); });
    co_await future;
    (void)handOff->finished.load(std::memory_order_acquire);
    co_return WorkerOutcome{handOff->error};
}

QCoro::Task<WorkerOutcome> runDetached(std::function<void()> work)
{
    auto handOff = std::make_shared<HandOff>();
    handOff->work = std::move(work);
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    std::thread([handOff, promise] {
        handOff->run();
        promise->finish();
    }).detach();
    co_await future;
    (void)handOff->finished.load(std::memory_order_acquire);
    co_return WorkerOutcome{handOff->error};
}

} // namespace quandrel
