#include "Quandrel/sync/transfer/BodyDecoder.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace quandrel {

namespace {

// Enough of the body's start for the download rule: the Crypt v1 magic and the legacy rclone header.
constexpr std::size_t leadLength = ContentCrypt::legacyRcloneCryptHeader.size();

} // namespace

BodyDecoder::BodyDecoder(bool alwaysDecrypt, Passphrases passphrases, Output output)
    : m_alwaysDecrypt(alwaysDecrypt), m_passphrases(std::move(passphrases)), m_output(std::move(output)) {}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::begin() {
    m_mode = Mode::undecided;
    m_received = 0;
    (void)m_hash.finishHex(); // what a previous send hashed
    m_lead.clear();
    m_header.clear();
    m_opener.reset();
    m_chunkIndex = 0;
    m_chunkCount = 0;
    m_recordFill = 0;
    m_refused = nullptr;
}

void BodyDecoder::write(ByteView bytes) {
    if (m_refused) {
        std::rethrow_exception(m_refused);
    }
    m_received += static_cast<std::int64_t>(bytes.size());
    try {
        if (m_mode == Mode::undecided) {
            const std::size_t take = std::min(leadLength - m_lead.size(), bytes.size());
            m_lead.insert(m_lead.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            if (m_lead.size() < leadLength) {
                return;
            }
            decide();
            if (m_lead.size() == take) {
                // All of the lead is in this piece: handed on with the rest of it in one go.
                m_lead.clear();
            } else {
                feedLead();
                bytes = bytes.subspan(take);
            }
        }
        feed(bytes);
    } catch (...) {
        m_refused = std::current_exception();
        throw;
    }
}

void BodyDecoder::decide() {
    if (m_alwaysDecrypt || ContentCrypt::isCryptV1(m_lead) || ContentCrypt::isLegacyRcloneCrypt(m_lead)) {
        // As ContentCrypt::decrypt: the passphrase is needed first, then a legacy body is refused.
        const auto [passphrase, password2] = m_passphrases();
        if (ContentCrypt::isLegacyRcloneCrypt(m_lead)) {
            throw ContentCrypt::CryptError::legacyRcloneCrypt();
        }
        m_passphrase = passphrase;
        m_password2 = password2;
        m_mode = Mode::decrypt;
    } else {
        m_mode = Mode::plain;
    }
}

void BodyDecoder::feedLead() {
    const Bytes lead = std::move(m_lead);
    m_lead.clear();
    feed(lead);
}

void BodyDecoder::feed(ByteView bytes) {
    if (m_mode == Mode::plain) {
        emit(bytes);
    } else {
        decryptPiece(bytes);
    }
}

std::size_t BodyDecoder::recordLength(std::uint64_t index) const {
    const std::int64_t chunk = ContentCrypt::chunkSize;
    const std::int64_t rest = m_opener->parsed().plaintextSize - static_cast<std::int64_t>(index) * chunk;
    return static_cast<std::size_t>(std::min(chunk, rest)) + ContentCrypt::tagLength;
}

void BodyDecoder::decryptPiece(ByteView bytes) {
    while (!bytes.empty()) {
        if (!m_opener) {
            const std::size_t take = std::min(ContentCrypt::headerLength - m_header.size(), bytes.size());
            m_header.insert(m_header.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (m_header.size() < ContentCrypt::headerLength) {
                return;
            }
            m_opener = std::make_unique<ContentCrypt::Opener>(m_header, m_passphrase, m_password2);
            const auto plaintextSize = static_cast<std::uint64_t>(m_opener->parsed().plaintextSize);
            const auto chunk = static_cast<std::uint64_t>(ContentCrypt::chunkSize);
            m_chunkCount = plaintextSize / chunk + (plaintextSize % chunk != 0 ? 1 : 0);
            m_record.resize(static_cast<std::size_t>(chunk) + ContentCrypt::tagLength);
            m_plain.resize(static_cast<std::size_t>(chunk));
            continue;
        }
        if (m_chunkIndex >= m_chunkCount) {
            return; // more than the header announced: counted, and refused when the body ends
        }
        const std::size_t length = recordLength(m_chunkIndex);
        const std::size_t take = std::min(length - m_recordFill, bytes.size());
        std::memcpy(m_record.data() + m_recordFill, bytes.data(), take);
        m_recordFill += take;
        bytes = bytes.subspan(take);
        if (m_recordFill == length) {
            m_opener->open(m_chunkIndex, ByteView(m_record.data(), length), m_plain.data());
            emit(ByteView(m_plain.data(), length - ContentCrypt::tagLength));
            ++m_chunkIndex;
            m_recordFill = 0;
        }
    }
}

void BodyDecoder::emit(ByteView plain) {
    m_hash.update(plain);
    if (m_output) {
        m_output(plain);
    }
}

std::string BodyDecoder::finish() {
    // Whatever was handed on after a refusal (a header that does not open, a chunk that does not authenticate, an
    // output that failed) is no plaintext of this body, and the decoder may hold no opener.
    if (m_refused) {
        std::rethrow_exception(m_refused);
    }
    if (m_mode == Mode::undecided) {
        decide();
        feedLead();
    }
    if (m_mode == Mode::decrypt) {
        if (!m_opener) {
            (void)ContentCrypt::Header::parse(m_header); // too short for a header: fails as decryption does
        }
        if (m_received != m_opener->storedSize()) {
            throw ContentCrypt::CryptError::lengthMismatch(m_received, m_opener->storedSize());
        }
    }
    return m_hash.finishHex();
}

} // namespace quandrel
