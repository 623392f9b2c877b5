#include "Quandrel/core/crypto/BackgroundDigest.h"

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
    std::unique_lock lock(m_mutex);
    if (!m_worker.joinable()) {
        m_worker = std::thread([this] { work(); });
    }
    m_changed.wait(lock, [this] { return m_queued.size() + (m_hashing ? 1 : 0) < queueDepth; });
    Bytes piece;
    if (!m_spare.empty()) {
        piece = std::move(m_spare.back());
        m_spare.pop_back();
    }
    piece.assign(data.begin(), data.end());
    m_queued.push_back(std::move(piece));
    lock.unlock();
    m_changed.notify_all();
}

std::string BackgroundDigest::finishHex() {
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
