#pragma once

// A stream of bytes handed, in order, to a consumer that runs beside the code that feeds it. The stream's start (up
// to `inlineBytes`) goes to the consumer at once on the feeding thread, so a small stream never starts a thread;
// from there on the bytes are gathered into blocks of `blockBytes`, each consumed on a thread of its own. At most
// `queueDepth` blocks wait: a consumer slower than the stream slows the stream rather than filling memory.

#include "Quandrel/core/util/Bytes.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quandrel {

class BackgroundBlocks {
public:
    struct Shape {
        std::size_t inlineBytes;
        std::size_t blockBytes;
        std::size_t queueDepth;
    };
    // Called with each piece or block in the order fed, never on two threads at once. What it throws ends the
    // stream: nothing after it is consumed, and the feeder gets the exception from feed() or drain().
    using Consumer = std::function<void(ByteView)>;

    BackgroundBlocks(Shape shape, Consumer consumer);
    // Ends the thread once the block it is on is consumed; what still waits is dropped.
    ~BackgroundBlocks();
    BackgroundBlocks(const BackgroundBlocks&) = delete;
    BackgroundBlocks& operator=(const BackgroundBlocks&) = delete;

    // Throws the consumer's failure, its own or one from a block consumed beside it.
    void feed(ByteView data);
    // Waits until everything fed has been consumed and throws the consumer's failure, if it had one; the next feed
    // begins a new stream, its start consumed at once again.
    void drain();
    // Drops whatever waits, once the block being consumed is done, and forgets any failure: the next feed begins a
    // new stream.
    void drop();

private:
    // Hands the block being filled to the thread, waiting while `queueDepth` are ahead of it.
    void queueBlock();
    void work();
    // With the lock held: waits until no block is queued or being consumed.
    void settle(std::unique_lock<std::mutex>& lock);
    // With the lock held: throws the consumer's failure, and forgets it when `forget`.
    void throwFailure(bool forget);

    const Shape m_shape;
    const Consumer m_consumer;
    std::size_t m_fed = 0;
    Bytes m_block;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Bytes> m_queued;
    std::vector<Bytes> m_spare;
    bool m_consuming = false;
    bool m_stopping = false;
    std::exception_ptr m_failure;
    std::thread m_worker;
};

} // namespace quandrel
