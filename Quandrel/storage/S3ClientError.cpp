/*
 * Builds the storage client's exceptions through static factories, each of which hands the private
 * constructor a kind, a status, a raw payload and a message for the user. The payload is kept
 * whole beside the message, so errorCode() can still read the XML of an `http` error whose message
 * was flattened and cut.
 */
#include "Quandrel/storage/S3ClientError.h"

#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/storage/XmlReader.h"

#include <algorithm>
#include <utility>

namespace quandrel {

namespace {

// Long error documents are cut so the menu and the log stay readable.
constexpr std::size_t maxBodyCharacters = 240;

std::string httpMessage(std::int64_t status, std::string body) {
    std::replace(body.begin(), body.end(), '\n', ' ');
    return "R2 request failed (" + std::to_string(status) + "): " + Unicode::prefixGraphemes(body, maxBodyCharacters);
}

} // namespace

S3ClientError::S3ClientError(Kind kind, std::int64_t status, std::string payload, const std::string& message)
    : std::runtime_error(message), m_kind(kind), m_status(status), m_payload(std::move(payload)) {}

S3ClientError S3ClientError::http(std::int64_t status, std::string body) {
    // The message is made before `body` is moved into the payload; the other way round it would be
    // built from a moved-from string.
    auto message = httpMessage(status, body);
    return {Kind::http, status, std::move(body), message};
}

S3ClientError S3ClientError::network(std::string text) {
    // The constructor takes the message by reference while `text` is moved away in the same call,
    // so the message needs its own copy.
    auto message = text;
    return {Kind::network, 0, std::move(text), message};
}

S3ClientError S3ClientError::parse(std::string text) {
    auto message = text;
    return {Kind::parse, 0, std::move(text), message};
}

S3ClientError S3ClientError::tooLarge(std::string text) {
    auto error = parse(std::move(text));
    error.m_tooLarge = true;
    return error;
}

std::optional<std::string> S3ClientError::errorCode() const {
    if (m_kind != Kind::http) {
        return std::nullopt;
    }
    auto document = XmlReader::rootAndChild(asBytes(m_payload), "Code");
    // An empty Code counts as no code, so a returned string has at least one character.
    if (!document || document->root != "Error" || !document->text || document->text->empty()) {
        return std::nullopt;
    }
    return std::move(document->text);
}

S3ClientError S3ClientError::missingCredentials() {
    return {Kind::missingCredentials,
            0,
            {},
            "Missing R2 credentials. Pair " + std::string(DesktopWords::thisComputer) + " again."};
}

} // namespace quandrel
