#include "Quandrel/core/pairing/PairingInput.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/net/EndpointUrl.h"
#include "Quandrel/core/pairing/PairingUrl.h"
#include "Quandrel/core/util/Unicode.h"

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

namespace quandrel::PairingInput {

namespace {

using nlohmann::json;

constexpr std::string_view appLinkPrefix = "quandrel://";
constexpr std::string_view webLinkPrefix = "https://";

// Record keys and the credential keys they fill; "encryption" is read as a boolean, the rest as text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> textCredentials = {{
    {"accountId", "QUANDREL_ACCOUNT_ID"},
    {"bucket", "QUANDREL_BUCKET"},
    {"endpoint", "QUANDREL_ENDPOINT"},
    {"deviceId", "QUANDREL_DEVICE_ID"},
    {"deviceSecret", "QUANDREL_DEVICE_SECRET"},
    {"deviceLabel", "QUANDREL_DEVICE_LABEL"},
    {"accessKeyId", "QUANDREL_ACCESS_KEY"},
    {"secretAccessKey", "QUANDREL_SECRET_KEY"},
    {"cryptPassword", "QUANDREL_CRYPT_PASSWORD"},
    {"cryptPassword2", "QUANDREL_CRYPT_PASSWORD2"},
}};

// What a pairing cannot do without: the bucket's keys and endpoint, and the device's id and secret that sign
// every upload.
constexpr std::array<std::string_view, 5> requiredCredentials = {
    "QUANDREL_ACCESS_KEY", "QUANDREL_SECRET_KEY", "QUANDREL_ENDPOINT", "QUANDREL_DEVICE_ID", "QUANDREL_DEVICE_SECRET",
};

// An endpoint requests can go to: http or https, a host, and a port a connection can use.
bool isUsableEndpoint(std::string_view text) {
    const auto endpoint = EndpointUrl::parse(text);
    return endpoint && (endpoint->scheme == "http" || endpoint->scheme == "https") &&
           (!endpoint->port || *endpoint->port != 0);
}

// A record that decrypted but would leave this computer without a working pairing: missing keys, an endpoint no
// request can reach, encryption without its passphrase. Stored and applied, it would replace a working pairing,
// or mix its values with the earlier one's.
bool isUsable(const CredentialMap& credentials) {
    const auto value = [&credentials](std::string_view key) -> const std::string& {
        return credentials.at(std::string(key));
    };
    for (std::string_view key : requiredCredentials) {
        if (value(key).empty()) {
            return false;
        }
    }
    if (value("QUANDREL_ENCRYPTION") == "on" && value("QUANDREL_CRYPT_PASSWORD").empty()) {
        return false;
    }
    return isUsableEndpoint(value("QUANDREL_ENDPOINT"));
}

// The value of the first item whose name is one of `names`; an item without a value reads as "".
std::string firstValue(const std::vector<PairingUrl::QueryItem>& items, std::initializer_list<std::string_view> names) {
    for (const auto& item : items) {
        for (std::string_view name : names) {
            if (item.name == name) {
                return item.value.value_or(std::string());
            }
        }
    }
    return {};
}

std::optional<PairingLink> parseAppLink(std::string_view text) {
    if (!text.starts_with(appLinkPrefix)) {
        return std::nullopt;
    }
    auto url = PairingUrl::parse(text);
    if (!url || !url->query) {
        return std::nullopt;
    }
    auto items = PairingUrl::queryItems(*url->query);
    PairingLink link{firstValue(items, {"h"}), firstValue(items, {"i"}), firstValue(items, {"c"})};
    if (link.host.empty() || link.id.empty() || link.code.empty()) {
        return std::nullopt;
    }
    return link;
}

std::optional<PairingLink> parseWebLink(std::string_view text) {
    if (!text.starts_with(webLinkPrefix)) {
        return std::nullopt;
    }
    auto url = PairingUrl::parse(text);
    if (!url || url->host.empty()) {
        return std::nullopt;
    }
    auto items = url->query ? PairingUrl::queryItems(*url->query) : std::vector<PairingUrl::QueryItem>();
    PairingLink link{url->host, firstValue(items, {"id", "i"}), firstValue(items, {"code", "c"})};
    if (link.id.empty() || link.code.empty()) {
        return std::nullopt;
    }
    return link;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

// "id/code@host".
std::optional<PairingLink> parseToken(std::string_view text) {
    auto atPieces = splitDroppingEmpty(text, '@');
    if (atPieces.size() != 2) {
        return std::nullopt;
    }
    auto slashPieces = splitDroppingEmpty(atPieces[0], '/');
    if (slashPieces.size() != 2) {
        return std::nullopt;
    }
    return PairingLink{std::string(atPieces[1]), std::string(slashPieces[0]), std::string(slashPieces[1])};
}

// JSON's own white space, which the reader skips before the top-level value.
std::size_t firstValueByte(std::string_view text) {
    std::size_t index = text.find_first_not_of(" \t\r\n");
    return index == std::string_view::npos ? text.size() : index;
}

} // namespace

std::optional<PairingLink> parse(std::string_view input) {
    std::string text = Unicode::trim(input);
    if (text.empty()) {
        return std::nullopt;
    }
    if (auto link = parseAppLink(text)) {
        return link;
    }
    if (auto link = parseWebLink(text)) {
        return link;
    }
    return parseToken(text);
}

std::string normalizedCode(std::string_view code) {
    std::string out;
    // A user-perceived character stays whole (a letter keeps its combining marks) when it starts with a
    // letter or a number.
    for (const std::string& character : Unicode::graphemes(Unicode::toUpper(code))) {
        char32_t first = Unicode::codePoints(character).front();
        if (Unicode::isLetter(first) || Unicode::isNumber(first)) {
            out += character;
        }
    }
    return out;
}

Bytes deriveKey(std::string_view code, ByteView salt) {
    std::string password = normalizedCode(code);
    try {
        return Crypto::pbkdf2Sha256(asBytes(password), salt, keyDerivationIterations, keySize);
    } catch (const Crypto::CryptoFailure&) {
        throw PairingError(PairingError::Kind::invalidBlob);
    }
}

CredentialMap openBlob(std::string_view code, const PairingBlob& blob) {
    Bytes key = deriveKey(code, blob.salt);
    if (blob.ciphertext.size() <= tagSize) {
        throw PairingError(PairingError::Kind::invalidBlob);
    }
    // The field is the ciphertext followed by its tag, the layout Crypto::open takes.
    Bytes plaintext = Crypto::open(Crypto::Aead::aes256Gcm, key, blob.iv, blob.ciphertext);
    return readRecord(toString(plaintext));
}

CredentialMap readRecord(std::string_view plaintext) {
    json record = json::parse(plaintext.begin(), plaintext.end());
    if (!record.is_object() && !record.is_array()) {
        throw json::parse_error::create(101, firstValueByte(plaintext) + 1,
                                        "syntax error while parsing value - the top level must be an object or "
                                        "array, not " +
                                            std::string(record.type_name()),
                                        nullptr);
    }
    if (!record.is_object()) {
        throw PairingError(PairingError::Kind::invalidBlob);
    }
    CredentialMap credentials = credentialMap(record.get_ref<const json::object_t&>());
    if (!isUsable(credentials)) {
        throw PairingError(PairingError::Kind::noPairingRecord);
    }
    return credentials;
}

CredentialMap credentialMap(const json::object_t& record) {
    CredentialMap credentials;
    for (const auto& [recordKey, credentialKey] : textCredentials) {
        auto found = record.find(std::string(recordKey));
        bool isText = found != record.end() && found->second.is_string();
        credentials[std::string(credentialKey)] = isText ? found->second.get<std::string>() : std::string();
    }
    auto encryption = record.find("encryption");
    bool on = encryption != record.end() && encryption->second.is_boolean() && encryption->second.get<bool>();
    credentials["QUANDREL_ENCRYPTION"] = on ? "on" : "off";
    return credentials;
}

CredentialMap redeem(std::string_view input, const PairingFetch& fetch) {
    auto link = parse(input);
    if (!link) {
        throw PairingError(PairingError::Kind::badInput);
    }
    auto url = link->fetchURL();
    if (!url) {
        throw PairingError(PairingError::Kind::badInput);
    }
    auto response = fetch.get(*url);
    if (!response) {
        throw PairingError(PairingError::Kind::notFound);
    }
    if (response->status == 410) {
        throw PairingError(PairingError::Kind::expired);
    }
    if (response->status != 200) {
        throw PairingError(PairingError::Kind::notFound);
    }
    PairingBlob blob = PairingBlob::decode(response->body);
    return openBlob(link->code, blob);
}

} // namespace quandrel::PairingInput
