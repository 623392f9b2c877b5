#pragma once

#include "Quandrel/core/crypto/BackgroundDigest.h"
#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/net/HttpBodySink.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quandrel {

// A fetched body turned into the file's bytes by the download rule, as it arrives: decrypted chunk by chunk when
// encryption is on or the body is a Crypt v1 object, passed through otherwise. The plaintext is hashed and handed
// to the output, so that no more than one chunk is ever held, whatever the object's size.
class BodyDecoder : public HttpBodySink {
public:
    // The two passphrases, asked for only when a body has to be decrypted (so their absence fails only then).
    using Passphrases = std::function<std::pair<std::string, std::string>()>;
    using Output = std::function<void(ByteView plain)>;

    // With `alwaysDecrypt` (encryption on) every body is decrypted; otherwise only one that begins with the Crypt v1
    // magic or the legacy rclone header. Without an output the plaintext is only hashed.
    BodyDecoder(bool alwaysDecrypt, Passphrases passphrases, Output output = {});
    ~BodyDecoder() override;
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    void begin() override;
    // Throws the output's error, the passphrase's, or the Crypt v1 errors of ContentCrypt::decrypt. Once it has thrown,
    // the body stays refused until begin(): every later write() and finish() throws the same error.
    void write(ByteView bytes) override;
    // Ends the body: a Crypt v1 body that is cut short or too long fails as ContentCrypt::decrypt does. Returns the
    // SHA-256 of the plaintext, in hex.
    std::string finish();

    // The body's length as received (the stored form, before decryption).
    std::int64_t receivedBytes() const { return m_received; }

private:
    enum class Mode { undecided, plain, decrypt };

    // Sets the mode from the lead, which the caller then hands on.
    void decide();
    void feedLead();
    void feed(ByteView bytes);
    void decryptPiece(ByteView bytes);
    void emit(ByteView plain);
    // The length of record `index`: its chunk of plaintext and the tag.
    std::size_t recordLength(std::uint64_t index) const;

    bool m_alwaysDecrypt;
    Passphrases m_passphrases;
    Output m_output;
    std::string m_passphrase;
    std::string m_password2;

    Mode m_mode = Mode::undecided;
    // What the body was refused for, when a write() threw.
    std::exception_ptr m_refused;
    std::int64_t m_received = 0;
    // A large body is hashed beside its decoding and writing, not between them.
    Crypto::BackgroundDigest m_hash{Crypto::DigestStream::Algorithm::sha256};
    // The first bytes, held until the download rule can be decided on them.
    Bytes m_lead;

    // Decryption: the header as it arrives, then one record at a time.
    Bytes m_header;
    std::unique_ptr<ContentCrypt::Opener> m_opener;
    std::uint64_t m_chunkIndex = 0;
    std::uint64_t m_chunkCount = 0;
    Bytes m_record;
    std::size_t m_recordFill = 0;
    Bytes m_plain;
};

} // namespace quandrel
