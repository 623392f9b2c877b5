#pragma once

// Pairing records sealed by the tests for plaintexts other than the reference one, under the key that Python
// derived for the reference code (PairingVectors.h), so that the code opens them as it opens the reference.

#include "PairingVectors.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/pairing/PairingBlob.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quandrel::pairing_vectors {

// The reference plaintext (see ciphertextHex), to vary.
inline nlohmann::json plaintext() {
    return {
        {"accountId", "acc-91"},
        {"bucket", "quandrel-box"},
        {"endpoint", "https://s3.example.net"},
        {"deviceId", "dev-7"},
        {"deviceSecret", "s3cr3t"},
        {"deviceLabel", "B\u00fcro-Mac"},
        {"accessKeyId", "AKIAEXAMPLE"},
        {"secretAccessKey", "wJalr/EXAMPLEKEY"},
        {"encryption", true},
        {"cryptPassword", "pass one"},
        {"cryptPassword2", "pass two"},
        {"extra", 42},
    };
}

// The record as the host serves it, its ciphertext sealing `text` under `keyHex` with the reference nonce.
inline std::string sealedRecordJson(const std::string& text, const std::string& saltField = saltHex,
                                    const std::string& keyHexField = keyHex) {
    const Bytes ciphertext = Crypto::seal(Crypto::Aead::aes256Gcm, PairingBlob::bytesFromHex(keyHexField),
                                          PairingBlob::bytesFromHex(ivHex), asBytes(text));
    return recordJson(saltField, Crypto::hex(ciphertext));
}

} // namespace quandrel::pairing_vectors
