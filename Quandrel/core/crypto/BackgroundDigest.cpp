/*
 * Hashes a stream through a block queue whose callback updates the digest; the queue is drained
 * before the digest is read.
 */
#include "Quandrel/core/crypto/BackgroundDigest.h"

namespace quandrel::Crypto {

BackgroundDigest::BackgroundDigest(DigestStream::Algorithm algorithm)
    : m_stream(algorithm),
      m_blocks({inlineBytes, blockBytes, queueDepth}, [this](ByteView block) { m_stream.update(block); }) {}

std::string BackgroundDigest::finishHex() {
    m_blocks.drain();
    return m_stream.finishHex();
}

} // namespace quandrel::Crypto
