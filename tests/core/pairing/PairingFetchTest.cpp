#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/pairing/PairingInput.h"

#include "PairingVectors.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quandrel {
namespace {

namespace vectors = pairing_vectors;
using testing::TlsTestServer;

const std::string appLink = "quandrel://pair?h=bot.example&i=rec%2042%2Bx&c=" + vectors::code;

// A bot host that answers every request with the current script.
class PairingRedeemTest : public ::testing::Test {
protected:
    void answer(std::optional<std::string> response) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(response);
    }

    PairingFetch trustingFetch(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return PairingFetch({timeout, m_server.caFile(), {m_server.connectTo()}});
    }

    CredentialMap redeem(const std::string& input) const { return PairingInput::redeem(input, trustingFetch()); }

    void expectPairingError(PairingError::Kind kind, const std::string& input) const {
        try {
            redeem(input);
            ADD_FAILURE() << "redeemed " << input;
        } catch (const PairingError& error) {
            EXPECT_EQ(error, PairingError(kind)) << error.what();
        }
    }

    std::mutex m_mutex;
    std::optional<std::string> m_answer = TlsTestServer::httpResponse(200, vectors::recordJson());
    TlsTestServer m_server{[this](const std::string&) {
        std::lock_guard lock(m_mutex);
        return m_answer;
    }};
};

TEST_F(PairingRedeemTest, FetchesDecryptsAndDecodesAnIndependentRecord) {
    EXPECT_EQ(redeem(appLink), vectors::credentials);

    // One plain GET of /pair with the id as its only query item; the code never leaves.
    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    EXPECT_TRUE(head.starts_with("GET /pair?id=rec%2042%2Bx HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nHost: bot.example\r\n"), std::string::npos) << head;
    for (const char* secret : {"k7qp", "K7QP", "2mzx", "2MZX"}) {
        EXPECT_EQ(head.find(secret), std::string::npos) << head;
    }
}

TEST_F(PairingRedeemTest, WebLinksAndTokensReachTheSameHostOnTheDefaultPort) {
    // The server is reached only through the mapping of port 443: a port carried over from the link would
    // miss it.
    EXPECT_EQ(redeem("https://bot.example:8443/start?id=rec42&code=K7QP-2MZX"), vectors::credentials);
    EXPECT_EQ(redeem("  rec42/k7qp2mzx@bot.example\n"), vectors::credentials);
    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const std::string& head : requests) {
        EXPECT_TRUE(head.starts_with("GET /pair?id=rec42 HTTP/1.1\r\n")) << head;
    }
}

TEST_F(PairingRedeemTest, StatusCodesOtherThan200Refuse) {
    struct Case {
        int status;
        PairingError::Kind kind;
    };
    for (const Case& c : {Case{410, PairingError::Kind::expired}, Case{404, PairingError::Kind::notFound},
                          Case{429, PairingError::Kind::notFound}, Case{500, PairingError::Kind::notFound},
                          Case{201, PairingError::Kind::notFound}}) {
        // A valid record in the body changes nothing: a refused answer is not read.
        answer(TlsTestServer::httpResponse(c.status, vectors::recordJson()));
        SCOPED_TRACE(c.status);
        expectPairingError(c.kind, appLink);
    }
}

// A host may send anything for as long as the time limit allows; more than any record is refused at the cap,
// which a record padded up to the cap still meets.
TEST_F(PairingRedeemTest, BodiesBeyondTheCapAreRefused) {
    constexpr std::size_t cap = 64 * 1024;
    std::string padded = vectors::recordJson();
    padded.resize(cap, ' ');
    answer(TlsTestServer::httpResponse(200, padded));
    EXPECT_EQ(redeem(appLink), vectors::credentials);

    padded.push_back(' ');
    answer(TlsTestServer::httpResponse(200, padded));
    expectPairingError(PairingError::Kind::tooLarge, appLink);
    answer(TlsTestServer::httpResponse(200, std::string(8 * cap, 'x')));
    expectPairingError(PairingError::Kind::tooLarge, appLink);
}

TEST_F(PairingRedeemTest, AnswerThatIsNotHttpIsNotFound) {
    for (const char* reply : {"SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 abc\r\n\r\n", "{\"v\":1}\n"}) {
        answer(std::string(reply));
        SCOPED_TRACE(reply);
        expectPairingError(PairingError::Kind::notFound, appLink);
    }
}

TEST_F(PairingRedeemTest, UnusableInputFailsBeforeAnyRequest) {
    for (const char* input : {"", " \t\n ", "hello", "quandrel://pair?h=bot.example&i=rec42",
                              "rec42/K7QP@bot.example:8443", "rec42/K7QP@evil.example/x?"}) {
        expectPairingError(PairingError::Kind::badInput, input);
    }
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(PairingRedeemTest, RecordDecoderAndReaderErrorsPassThrough) {
    answer(TlsTestServer::httpResponse(200, "<html>OK</html>"));
    try {
        redeem(appLink);
        ADD_FAILURE() << "redeemed";
    } catch (const nlohmann::json::parse_error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("[json.exception.parse_error.")) << error.what();
    }

    nlohmann::json record = nlohmann::json::parse(vectors::recordJson());
    record.erase("iv");
    answer(TlsTestServer::httpResponse(200, record.dump()));
    EXPECT_THROW(redeem(appLink), nlohmann::json::out_of_range);

    answer(TlsTestServer::httpResponse(200, vectors::recordJson("5a17c3e09b4d2f6618a0e5c7d3b21f9g")));
    expectPairingError(PairingError::Kind::invalidBlob, appLink);
}

TEST_F(PairingRedeemTest, WrongCodeFailsWithTheCiphersOwnError) {
    EXPECT_THROW(redeem("quandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZY"), Crypto::AeadError);
}

TEST_F(PairingRedeemTest, TransportFailuresPassThroughWithCurlsText) {
    struct Case {
        const char* name;
        PairingFetch fetch;
        int curlCode;
        const char* text;
    };
    const std::string nowhere = "bot.example:443:127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
    const std::vector<Case> cases = {
        {"nothing listening", PairingFetch({std::chrono::seconds(20), m_server.caFile(), {nowhere}}),
         CURLE_COULDNT_CONNECT, "Failed to connect"},
        {"untrusted certificate", PairingFetch({std::chrono::seconds(20), "", {m_server.connectTo()}}),
         CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem"},
    };
    for (const Case& c : cases) {
        try {
            PairingInput::redeem(appLink, c.fetch);
            ADD_FAILURE() << c.name;
        } catch (const PairingFetch::TransportError& error) {
            EXPECT_EQ(error.curlCode(), c.curlCode) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << c.name << ": " << error.what();
        }
    }
    EXPECT_TRUE(m_server.requests().empty()) << "an untrusted server must not see the request";
}

TEST_F(PairingRedeemTest, SilentHostTimesOut) {
    answer(std::nullopt);
    try {
        PairingInput::redeem(appLink, trustingFetch(std::chrono::milliseconds(300)));
        ADD_FAILURE() << "redeemed";
    } catch (const PairingFetch::TransportError& error) {
        EXPECT_EQ(error.curlCode(), CURLE_OPERATION_TIMEDOUT) << error.what();
    }
}

TEST_F(PairingRedeemTest, SeveralPairingsMayRunAtOnce) {
    std::vector<CredentialMap> results(3);
    std::vector<std::thread> threads;
    for (CredentialMap& result : results) {
        threads.emplace_back([this, &result] { result = redeem(appLink); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const CredentialMap& result : results) {
        EXPECT_EQ(result, vectors::credentials);
    }
}

} // namespace
} // namespace quandrel
