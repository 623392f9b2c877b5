#pragma once

// Pairing's own failures. Transport, JSON and AES-GCM failures are not among them: they reach the caller as
// the errors of the layer that raised them.

#include <stdexcept>
#include <string>

namespace quandrel {

class PairingError : public std::runtime_error {
public:
    enum class Kind {
        invalidBlob,
        expired,
        notFound,
        badInput,
        // The host sent something that is no pairing record: far more than any record, or a record that lacks
        // what a pairing needs (keys, an endpoint the client can reach, a passphrase for encryption).
        noPairingRecord,
    };

    explicit PairingError(Kind kind);

    Kind kind() const noexcept { return m_kind; }
    // The user-facing description of a case.
    static std::string message(Kind kind);

    // Two errors are the same when they are the same case.
    bool operator==(const PairingError& other) const noexcept { return m_kind == other.m_kind; }

private:
    Kind m_kind;
};

} // namespace quandrel
