#pragma once

// A digest of a stream whose hashing runs beside the code that feeds it. A small stream is hashed in place; from
// `inlineBytes` on, the rest is copied into blocks of `blockBytes`, each hashed on a thread of the digest's own, so
// that a large download is hashed while the next buffer arrives instead of after each one. At most `queueDepth`
// blocks wait: a hash slower than the stream slows the stream rather than filling memory.

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/Bytes.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quandrel::Crypto {

class BackgroundDigest {
public:
    static constexpr std::size_t inlineBytes = std::size_t{1024} * 1024;
    static constexpr std::size_t blockBytes = std::size_t{1024} * 1024;
    static constexpr std::size_t queueDepth = 4;

    explicit BackgroundDigest(DigestStream::Algorithm algorithm);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    void update(ByteView data);
    // Waits for the pieces still queued; returns the digest in hex and starts over.
    std::string finishHex();

private:
    // Hands the block being filled to the thread, waiting while `queueDepth` are ahead of it.
    void queueBlock();
    void work();
    // With the lock held: waits until nothing is queued or being hashed.
    void drain(std::unique_lock<std::mutex>& lock);

    DigestStream m_stream;
    std::size_t m_fed = 0;
    Bytes m_block;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Bytes> m_queued;
    std::vector<Bytes> m_spare;
    bool m_hashing = false;
    bool m_stopping = false;
    std::exception_ptr m_failure;
    std::thread m_worker;
};

} // namespace quandrel::Crypto
