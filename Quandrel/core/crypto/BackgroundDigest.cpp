#include "Quandrel/core/crypto/BackgroundDigest.h"

#include <algorithm>
#include <utility>

namespace quandrel::Crypto {

BackgroundDigest::BackgroundDigest(DigestStream::Algorithm algorithm) : m_stream(algorithm) {}

BackgroundDigest::~BackgroundDigest() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void BackgroundDigest::update(ByteView data) {
    if (data.empty()) {
        return;
    }
    if (m_fed + data.size() <= inlineBytes) {
        // Nothing is queued before the stream passes inlineBytes: the stream is this thread's alone here.
        m_stream.update(data);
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
        if (m_block.capacity() < blockBytes) {
            m_block.reserve(blockBytes);
        }
        const std::size_t take = std::min(blockBytes - m_block.size(), data.size());
        m_block.insert(m_block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        if (m_block.size() == blockBytes) {
            queueBlock();
        }
    }
}

void BackgroundDigest::queueBlock() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queued.size() + (m_hashing ? 1 : 0) < queueDepth; });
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

std::string BackgroundDigest::finishHex() {
    if (!m_block.empty()) {
        queueBlock();
    }
    std::unique_lock lock(m_mutex);
    drain(lock);
    m_fed = 0;
    if (m_failure) {
        std::rethrow_exception(std::exchange(m_failure, nullptr));
    }
    return m_stream.finishHex();
}

void BackgroundDigest::drain(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_hashing; });
}

void BackgroundDigest::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_queued.empty(); });
        if (m_stopping) {
            return; // nobody asks for this digest any more
        }
        Bytes piece = std::move(m_queued.front());
        m_queued.pop_front();
        m_hashing = true;
        lock.unlock();
        try {
            m_stream.update(piece);
        } catch (...) {
            const std::lock_guard failed(m_mutex);
            m_failure = std::current_exception();
        }
        lock.lock();
        m_hashing = false;
        m_spare.push_back(std::move(piece));
        m_changed.notify_all();
    }
}

} // namespace quandrel::Crypto
