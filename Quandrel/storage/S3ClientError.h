#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quandrel {

// Every failure of the storage client. what() is the message the user sees.
class S3ClientError : public std::runtime_error {
public:
    enum class Kind { http, network, parse, missingCredentials };

    // An answer outside 200-299. `body` is the response body as text ("" when it is not UTF-8).
    static S3ClientError http(std::int64_t status, std::string body);
    static S3ClientError network(std::string text);
    static S3ClientError parse(std::string text);
    // A `parse` error for an answer, or a listing of many pages, longer than the client will hold.
    static S3ClientError tooLarge(std::string text);
    static S3ClientError missingCredentials();

    Kind kind() const noexcept { return m_kind; }
    // For `http` only; 0 otherwise.
    std::int64_t status() const noexcept { return m_status; }
    // The body of an `http` error, the text of a `network` or `parse` error; "" otherwise.
    const std::string& payload() const noexcept { return m_payload; }
    // Whether the answer was refused for its size alone (see tooLarge()).
    bool isTooLarge() const noexcept { return m_tooLarge; }
    // The code of the S3 error document that an `http` error's body is: a well-formed XML document whose root element
    // is `Error`, with a `Code` child (the first one's text). None for any other body (a proxy's page, no body, a
    // document of another kind) and for the other kinds.
    std::optional<std::string> errorCode() const;

private:
    S3ClientError(Kind kind, std::int64_t status, std::string payload, const std::string& message);

    Kind m_kind;
    std::int64_t m_status;
    std::string m_payload;
    bool m_tooLarge = false;
};

} // namespace quandrel
