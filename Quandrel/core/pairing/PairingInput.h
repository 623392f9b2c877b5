#pragma once

// Pairing: turns the link or token that the bot shows into the credential map. Parse the text, fetch the
// encrypted record from the bot's host, derive the key from the one-time code and open the record.

#include "Quandrel/core/pairing/PairingBlob.h"
#include "Quandrel/core/pairing/PairingError.h"
#include "Quandrel/core/pairing/PairingFetch.h"
#include "Quandrel/core/pairing/PairingLink.h"
#include "Quandrel/core/util/Bytes.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

// Text values under the QUANDREL_* keys, as the storage driver reads them.
using CredentialMap = std::map<std::string, std::string>;

namespace PairingInput {

// PBKDF2-HMAC-SHA-256 rounds of the pairing key; the bot encrypts with the same count.
constexpr unsigned keyDerivationIterations = 210000;
constexpr std::size_t keySize = 32;
constexpr std::size_t tagSize = 16;

// The three forms, tried in order after trimming white space and line breaks: "quandrel://…?h=&i=&c=",
// "https://host/…?id=&code=" (or "i", "c"), and the token "id/code@host". None when none of them fits.
std::optional<PairingLink> parse(std::string_view input);

// Upper case (root locale), then only letters and numbers by Unicode property: "ab-cd 12" gives "ABCD12".
std::string normalizedCode(std::string_view code);

// The 32-byte AES-256 key: PBKDF2-HMAC-SHA-256 over the normalised code. A derivation failure: invalidBlob.
Bytes deriveKey(std::string_view code, ByteView salt);

// Opens the record with the code. Throws invalidBlob for a ciphertext of 16 bytes or fewer and for decrypted JSON
// that is not an object, noPairingRecord for a record that is no usable pairing (see readRecord);
// Crypto::AeadError when it does not authenticate (wrong code, altered record); nlohmann::json::parse_error when
// the plaintext is not a JSON object or array.
CredentialMap openBlob(std::string_view code, const PairingBlob& blob);

// The last steps of openBlob: reads the decrypted text as JSON (top level an object or array) and builds the
// credential map from it. Throws invalidBlob for JSON that is not an object, and noPairingRecord unless the map is
// a usable pairing: non-empty access key, secret key, endpoint, device id and device secret; an http or https
// endpoint with a host and a port from 1 to 65535; and a passphrase when encryption is on.
CredentialMap readRecord(std::string_view plaintext);

// All eleven credential keys: a record value that is absent or not a string gives "", and
// QUANDREL_ENCRYPTION is "on" only for the boolean true.
CredentialMap credentialMap(const nlohmann::json::object_t& record);

// The whole pairing. Blocks for the request (20 seconds at most) and the key derivation, so callers run it
// off the interface thread; it shares no state, and several may run at once. Throws PairingError,
// PairingFetch::TransportError, nlohmann::json::exception and Crypto::AeadError as described above.
CredentialMap redeem(std::string_view input, const PairingFetch& fetch = PairingFetch());

} // namespace PairingInput

} // namespace quandrel
