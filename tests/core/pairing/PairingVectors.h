#pragma once

// A pairing record made outside this code base, so the tests do not check the implementation against itself.
// Made with Python 3: hashlib.pbkdf2_hmac("sha256", b"K7QP2MZX", salt, 210000, 32) for the key, and the
// "cryptography" package's AESGCM(key).encrypt(iv, plaintext, None) for the ciphertext with its tag.
// The code as the bot shows it is "k7qp-2mzx"; its normalised form "K7QP2MZX" is the PBKDF2 password.

#include <map>
#include <string>

namespace quandrel::pairing_vectors {

inline const std::string code = "k7qp-2mzx";
inline const std::string saltHex = "5a17c3e09b4d2f6618a0e5c7d3b21f94";
inline const std::string ivHex = "c0ffee00112233445566aabb";
inline const std::string keyHex = "3f99dd903f52a237e0778db2c210c521b6f065199a93e10168486a8d899d7953";

// PBKDF2 over the same password with the salt bytes 0A BC (what the odd hexadecimal "abc" reads as).
inline const std::string oddSaltKeyHex = "8f96b41251f7f72216fcecd388d5f2558d7ed5a45fa16ecce229d9d4b99c8192";
// PBKDF2 with an empty password and an empty salt.
inline const std::string emptyInputsKeyHex = "9c5d7fe2f22ca3f7bf363a7fe48b58cfa2b09ec2ff2c269257074c7deef1b429";

// The plaintext: {"accountId": "acc-91", "bucket": "quandrel-box", "endpoint": "https://s3.example.net",
// "deviceId": "dev-7", "deviceSecret": "s3cr3t", "deviceLabel": "Büro-Mac", "accessKeyId": "AKIAEXAMPLE",
// "secretAccessKey": "wJalr/EXAMPLEKEY", "encryption": true, "cryptPassword": "pass one",
// "cryptPassword2": "pass two", "extra": 42}
inline const std::string ciphertextHex =
    "d625342ffd309469f8c9a329b4c6a9ae7d7b050a305bfea913b75a5d5d4df22f2a36d2c64b27e73e440050b2d080a566bf0dbc496f"
    "003b5613d15c2b02c1ce70ddaedeff5bf82e2e27609a7ae84f0a00605d6f424cc7ec71a935a05c8e5413a7583f7ac0248c52eb57fa"
    "c5cbe294f945f543e7cf8de2494e73bfea3c6b92cba042fe19b6725cdef5ce97070b4a9f33d3c4c13f25e21714f32d6ea521f7c16a"
    "1735aa5f73293774a6138aafe2d8ca9d9d0bb1f9c0fdea070ba369cb60d30f573736e9fbfa0c8f02ed6732d3c1de66d2a81eb8390e"
    "071abf726cb909db0a56bd8a199d14cc30ff9e4072614220eab58944761e2f85fa538e39c0911c26ce3e55c7edf95f0e02945f959a"
    "be56f3d0293d0101ea97d6c402f498f68fabb72841622a87422d2f53b78e36df1c4f745cac49dd8e041ba10fe849fb51417f06a594"
    "e46435ef4793ae9499395b97b33772da4129f921c1";

// The record as the host serves it.
inline std::string recordJson(const std::string& saltField = saltHex, const std::string& cipherField = ciphertextHex) {
    return R"({"v":1,"id":"rec42","createdAt":"2024-05-01T10:00:00Z","expiresAt":"2024-05-01T10:15:00Z","salt":")" +
           saltField + R"(","iv":")" + ivHex + R"(","ciphertext":")" + cipherField + R"("})";
}

inline const std::map<std::string, std::string> credentials = {
    {"QUANDREL_ACCOUNT_ID", "acc-91"},
    {"QUANDREL_BUCKET", "quandrel-box"},
    {"QUANDREL_ENDPOINT", "https://s3.example.net"},
    {"QUANDREL_DEVICE_ID", "dev-7"},
    {"QUANDREL_DEVICE_SECRET", "s3cr3t"},
    {"QUANDREL_DEVICE_LABEL", "B\u00fcro-Mac"},
    {"QUANDREL_ACCESS_KEY", "AKIAEXAMPLE"},
    {"QUANDREL_SECRET_KEY", "wJalr/EXAMPLEKEY"},
    {"QUANDREL_ENCRYPTION", "on"},
    {"QUANDREL_CRYPT_PASSWORD", "pass one"},
    {"QUANDREL_CRYPT_PASSWORD2", "pass two"},
};

} // namespace quandrel::pairing_vectors
