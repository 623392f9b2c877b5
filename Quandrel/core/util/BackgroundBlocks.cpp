/*
 * Passes a stream to the consumer, first directly and then as blocks through a queue to one worker
 * thread. feed fills m_block, queueBlock moves it under the lock into m_queued, and work takes it
 * out and runs the consumer with the lock released; used buffers return through m_spare. m_fed and
 * m_block are touched without the lock, so feed, drain and drop must not run at the same time as
 * one another. m_changed carries the signals in both directions.
 */
#include "Quandrel/core/util/BackgroundBlocks.h"

#include <algorithm>
#include <utility>

namespace quandrel {

BackgroundBlocks::BackgroundBlocks(Shape shape, Consumer consumer)
    : m_shape(shape), m_consumer(std::move(consumer)) {}

BackgroundBlocks::~BackgroundBlocks() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void BackgroundBlocks::feed(ByteView data) {
    if (data.empty()) {
        return;
    }
    // A piece that would cross the limit goes to blocks whole: with inlineBytes 100 and 80 fed, a
    // piece of 30 is not split. m_fed then stays above the limit until drain or drop resets it.
    if (m_fed + data.size() <= m_shape.inlineBytes) {
        // Nothing is queued before the stream passes inlineBytes: the consumer is this thread's alone here.
        m_consumer(data);
        m_fed += data.size();
        return;
    }
    m_fed += data.size();
    if (!m_worker.joinable()) {
        // Started now, ready for the first block.
        m_worker = std::thread([this] { work(); });
    }
    // Gathered into blocks, however small the pieces: one hand-over per block, not per piece.
    while (!data.empty()) {
        if (m_block.capacity() < m_shape.blockBytes) {
            m_block.reserve(m_shape.blockBytes);
        }
        const std::size_t take = std::min(m_shape.blockBytes - m_block.size(), data.size());
        m_block.insert(m_block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        if (m_block.size() == m_shape.blockBytes) {
            queueBlock();
        }
    }
}

void BackgroundBlocks::queueBlock() {
    std::unique_lock lock(m_mutex);
    // The block being consumed counts towards queueDepth: at a depth of 2, one running and one
    // queued make the feeder wait. A failure ends the wait too.
    m_changed.wait(lock, [this] {
        return m_failure || m_queued.size() + (m_consuming ? 1 : 0) < m_shape.queueDepth;
    });
    throwFailure(false);
    m_queued.push_back(std::move(m_block));
    m_block.clear();
    if (!m_spare.empty()) {
        m_block = std::move(m_spare.back());
        m_spare.pop_back();
        m_block.clear();
    }
    lock.unlock();
    m_changed.notify_all();
}

void BackgroundBlocks::drain() {
    if (!m_block.empty()) {
        queueBlock();
    }
    std::unique_lock lock(m_mutex);
    settle(lock);
    m_fed = 0;
    throwFailure(true);
}

void BackgroundBlocks::drop() {
    std::unique_lock lock(m_mutex);
    for (Bytes& block : m_queued) {
        m_spare.push_back(std::move(block));
    }
    m_queued.clear();
    // The queue is emptied first so that this waits only for the running block. The failure is
    // cleared afterwards, as that block can still set one.
    settle(lock);
    m_block.clear();
    m_fed = 0;
    m_failure = nullptr;
}

void BackgroundBlocks::settle(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_consuming; });
}

void BackgroundBlocks::throwFailure(bool forget) {
    if (m_failure) {
        std::rethrow_exception(forget ? std::exchange(m_failure, nullptr) : m_failure);
    }
}

void BackgroundBlocks::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_queued.empty(); });
        if (m_stopping) {
            return; // nobody waits for the rest
        }
        Bytes block = std::move(m_queued.front());
        m_queued.pop_front();
        m_consuming = true;
        // Released while the consumer runs, so the feeder can queue blocks meanwhile; m_consuming
        // keeps settle waiting for this one.
        lock.unlock();
        std::exception_ptr failure;
        try {
            m_consumer(block);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        m_consuming = false;
        if (failure) {
            // Nothing after a failed block is consumed: its bytes would land after a gap.
            m_failure = failure;
            for (Bytes& waiting : m_queued) {
                m_spare.push_back(std::move(waiting));
            }
            m_queued.clear();
        }
        m_spare.push_back(std::move(block));
        m_changed.notify_all();
    }
}

} // namespace quandrel
