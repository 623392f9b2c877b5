#pragma once

// A digest of a stream whose hashing runs beside the code that feeds it. A small stream is hashed in place; from
// `inlineBytes` on, the rest is copied into blocks of `blockBytes`, each hashed on a thread of the digest's own, so
// that a large download is hashed while the next buffer arrives instead of after each one. At most `queueDepth`
// blocks wait: a hash slower than the stream slows the stream rather than filling memory.

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/BackgroundBlocks.h"
#include "Quandrel/core/util/Bytes.h"

#include <cstddef>
#include <string>

namespace quandrel::Crypto {

class BackgroundDigest {
public:
    static constexpr std::size_t inlineBytes = std::size_t{1024} * 1024;
    static constexpr std::size_t blockBytes = std::size_t{1024} * 1024;
    static constexpr std::size_t queueDepth = 4;

    explicit BackgroundDigest(DigestStream::Algorithm algorithm);

    void update(ByteView data) { m_blocks.feed(data); }
    // Waits for the pieces still queued; returns the digest in hex and starts over.
    std::string finishHex();

private:
    DigestStream m_stream;
    // After the stream it feeds: ended first.
    BackgroundBlocks m_blocks;
};

} // namespace quandrel::Crypto
