/*
 * Runs the whole redemption, from pasted link to credentials, against a TLS server on the loopback
 * interface. The fixture holds a script of answers that the server's handler looks up for each
 * request; a test sets the script, redeems a link and then checks the result, the error and the
 * requests the server saw. trustingFetch ties the two ends together by trusting the server's
 * certificate and mapping the bot's host name to its port. Script and handler share one mutex,
 * because requests are answered while test threads are running.
 */
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/pairing/PairingInput.h"

#include "PairingVectors.h"
#include "SealedRecords.h"
#include "support/LoopbackServer.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quandrel {
namespace {

namespace vectors = pairing_vectors;
using testing::TlsTestServer;

// The id contains an encoded space and an encoded plus. Both must still be encoded in the request,
// since a bare plus in a query is often read as a space.
const std::string appLink = "quandrel://pair?h=bot.example&i=rec%2042%2Bx&c=" + vectors::code;
// The request target of appLink's fetch.
const std::string fetchTarget = "/pair?id=rec%2042%2Bx";
const std::string recordAnswer = TlsTestServer::httpResponse(200, vectors::recordJson());

std::string redirectTo(const std::string& location, int status = 302, std::string_view body = {}) {
    std::string answer = TlsTestServer::httpResponse(status, body);
    // The Location field goes directly behind the status line, found by the first line end, so a
    // body containing line breaks is never touched.
    return answer.insert(answer.find("\r\n") + 2, "Location: " + location + "\r\n");
}

// `hops` redirects from the fetch address over /hop1, /hop2, … to `last`, the answer of /hop<hops>.
std::map<std::string, std::string> redirectChain(int hops, const std::string& last) {
    // For two hops the map is fetchTarget to /hop1, /hop1 to /hop2, and /hop2 to the last answer:
    // three routes and so three requests. With zero hops the fetch address itself gives the last
    // answer.
    std::map<std::string, std::string> routes;
    std::string from = fetchTarget;
    for (int hop = 1; hop <= hops; ++hop) {
        const std::string to = "/hop" + std::to_string(hop);
        routes[from] = redirectTo("https://bot.example" + to);
        from = to;
    }
    routes[from] = last;
    return routes;
}

// What a request head asks for: its request line's path and query.
std::string requestTarget(const std::string& head) {
    // Takes the text between the first two spaces: "GET /v2 HTTP/1.1" gives "/v2".
    const auto start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// A request head without its request line.
std::string headerFields(const std::string& head) {
    // With the request line gone, requests to different paths can be compared field by field as
    // one text.
    return head.substr(head.find("\r\n"));
}

// A bot host that answers every request with the current script: a route's answer for its request target, the
// general answer for any other.
class PairingRedeemTest : public ::testing::Test {
protected:
    // An empty optional makes the server stay silent, which SilentHostTimesOut uses.
    void answer(std::optional<std::string> response) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(response);
    }
    // Replaces the whole table, so no route of an earlier case is left to answer a later one.
    void route(std::map<std::string, std::string> answers) {
        std::lock_guard lock(m_mutex);
        m_routes = std::move(answers);
    }

    // The certificate is checked for real, against the test server's own CA file. The connect
    // mapping leads bot.example on port 443 to the server's actual port, so links need no special
    // host. The default limit is long enough to matter only when something hangs.
    PairingFetch trustingFetch(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return PairingFetch({timeout, m_server.caFile(), {m_server.connectTo()}});
    }

    CredentialMap redeem(const std::string& input) const { return PairingInput::redeem(input, trustingFetch()); }

    // Only a PairingError is caught; a transport, JSON or cipher error escapes and fails the test,
    // so a change of error type is noticed.
    void expectPairingError(PairingError::Kind kind, const std::string& input) const {
        try {
            redeem(input);
            ADD_FAILURE() << "redeemed " << input;
        } catch (const PairingError& error) {
            EXPECT_EQ(error, PairingError(kind)) << error.what();
        }
    }

    // The server's handler uses the mutex, the answer and the routes. They are declared ahead of
    // m_server so that they exist before it starts and are destroyed after it.
    std::mutex m_mutex;
    std::optional<std::string> m_answer = TlsTestServer::httpResponse(200, vectors::recordJson());
    std::map<std::string, std::string> m_routes;
    TlsTestServer m_server{[this](const std::string& head) -> std::optional<std::string> {
        std::lock_guard lock(m_mutex);
        // A route for the exact target, query included, wins over the general answer. Both are
        // returned as copies made under the lock.
        if (const auto found = m_routes.find(requestTarget(head)); found != m_routes.end()) {
            return found->second;
        }
        return m_answer;
    }};
};

TEST_F(PairingRedeemTest, FetchesDecryptsAndDecodesAnIndependentRecord) {
    EXPECT_EQ(redeem(appLink), vectors::credentials);

    // One plain GET of /pair with the id as its only query item; the code never leaves.
    auto requests = m_server.requests();
    // One request only: fetching the record must not be preceded by a probe or followed by a
    // retry.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    EXPECT_TRUE(head.starts_with("GET /pair?id=rec%2042%2Bx HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nHost: bot.example\r\n"), std::string::npos) << head;
    // Both halves of the code are searched for in both cases, so it would be found with or without
    // its hyphen.
    for (const char* secret : {"k7qp", "K7QP", "2mzx", "2MZX"}) {
        EXPECT_EQ(head.find(secret), std::string::npos) << head;
    }
}

TEST_F(PairingRedeemTest, WebLinksAndTokensReachTheSameHostOnTheDefaultPort) {
    // The server is reached only through the mapping of port 443: a port carried over from the link would
    // miss it.
    EXPECT_EQ(redeem("https://bot.example:8443/start?id=rec42&code=K7QP-2MZX"), vectors::credentials);
    // The short token form, id/code@host, pasted with surrounding spaces and a line break and with
    // the code in small letters and no hyphen.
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
    // 410 alone means expired. Every other status listed, even the successful 201, is reported as
    // not found.
    for (const Case& c : {Case{410, PairingError::Kind::expired}, Case{404, PairingError::Kind::notFound},
                          Case{429, PairingError::Kind::notFound}, Case{500, PairingError::Kind::notFound},
                          Case{201, PairingError::Kind::notFound}}) {
        // A valid record in the body changes nothing: a refused answer is not read.
        answer(TlsTestServer::httpResponse(c.status, vectors::recordJson()));
        SCOPED_TRACE(c.status);
        expectPairingError(c.kind, appLink);
    }
}

// A record that decrypts but is no working pairing is refused as one that did not decrypt, so nothing of it reaches
// the store or the driver. What the pairing can do without may be missing.
TEST_F(PairingRedeemTest, RecordsThatAreNoPairingAreRefused) {
    using nlohmann::json;
    // Both helpers start from a complete record and change one key, so a refusal can only come
    // from that key.
    const auto without = [](const char* key) {
        json record = vectors::plaintext();
        record.erase(key);
        return record;
    };
    const auto with = [](const char* key, json value) {
        json record = vectors::plaintext();
        record[key] = std::move(value);
        return record;
    };
    // With encryption off, the missing passphrase is no fault; the same record with encryption on
    // is refused in the table below.
    json plainWithoutPassphrase = without("cryptPassword");
    plainWithoutPassphrase["encryption"] = false;
    struct Case {
        const char* label;
        json record;
        bool refused;
    };
    // Each required key is tried as absent and some also as empty or of the wrong type. The
    // endpoint needs http or https in any case, a host, and a port from 1 to 65535 if one is
    // given: 65535 passes, while 0 and 99999 are refused.
    const std::vector<Case> cases = {
        {"empty object", json::object(), true},
        {"no access key", without("accessKeyId"), true},
        {"no secret key", without("secretAccessKey"), true},
        {"no endpoint", without("endpoint"), true},
        {"no device id", without("deviceId"), true},
        {"no device secret", without("deviceSecret"), true},
        {"empty access key", with("accessKeyId", ""), true},
        {"access key a number", with("accessKeyId", 123), true},
        {"device id a boolean", with("deviceId", true), true},
        {"file endpoint", with("endpoint", "file:///etc/passwd"), true},
        {"ftp endpoint", with("endpoint", "ftp://s3.example.net"), true},
        {"https without host", with("endpoint", "https://"), true},
        {"port beyond 65535", with("endpoint", "https://s3.example.net:99999"), true},
        {"port 0", with("endpoint", "https://s3.example.net:0"), true},
        {"bare host name", with("endpoint", "s3.example.net"), true},
        {"encryption without passphrase", without("cryptPassword"), true},
        {"encryption with an empty passphrase", with("cryptPassword", ""), true},
        // The rest may be absent: the bucket has its default, and the others are not needed to sync.
        {"only what is needed",
         json{{"accessKeyId", "AK"},
              {"secretAccessKey", "SK"},
              {"endpoint", "http://[::1]:7480"},
              {"deviceId", "d"},
              {"deviceSecret", "s"}},
         false},
        {"encryption off without passphrase", plainWithoutPassphrase, false},
        {"port 65535", with("endpoint", "HTTPS://s3.example.net:65535/path"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The record is sealed correctly each time, so decryption succeeds and only its content
        // can be the cause of a refusal.
        answer(TlsTestServer::httpResponse(200, vectors::sealedRecordJson(c.record.dump())));
        if (c.refused) {
            expectPairingError(PairingError::Kind::noPairingRecord, appLink);
        } else {
            // Reading the access key back shows that the record of this case was used, not the
            // fixture's default.
            EXPECT_EQ(redeem(appLink).at("QUANDREL_ACCESS_KEY"), c.record.value("accessKeyId", "")) << c.record;
        }
    }
}

// A host may send anything for as long as the time limit allows; more than any record is refused at the cap,
// which a record padded up to the cap still meets.
TEST_F(PairingRedeemTest, BodiesBeyondTheCapAreRefused) {
    constexpr std::size_t cap = 64 * 1024;
    std::string padded = vectors::recordJson();
    // JSON allows spaces after the value, so the padded record of 65536 bytes still parses and
    // tests the cap alone.
    padded.resize(cap, ' ');
    answer(TlsTestServer::httpResponse(200, padded));
    EXPECT_EQ(redeem(appLink), vectors::credentials);

    // One byte more, 65537 in all, tips it over the cap. The record itself is still valid, so the
    // size alone is the reason for the refusal.
    padded.push_back(' ');
    answer(TlsTestServer::httpResponse(200, padded));
    expectPairingError(PairingError::Kind::noPairingRecord, appLink);
    // At eight times the cap, the refusal must also hold for a body that is far from ending when
    // the limit is reached.
    answer(TlsTestServer::httpResponse(200, std::string(8 * cap, 'x')));
    expectPairingError(PairingError::Kind::noPairingRecord, appLink);
}

// A bot host that moved answers with a redirect; the fetch follows it over https alone, sending the same plain GET
// each time, and the final answer is judged as if it were the only one.
TEST_F(PairingRedeemTest, RedirectsAreFollowedToTheFinalAnswer) {
    constexpr std::size_t cap = 64 * 1024;
    std::string padded = vectors::recordJson();
    padded.resize(cap, ' ');
    struct Case {
        std::string name;
        std::map<std::string, std::string> routes;
        std::size_t requests;
        std::optional<PairingError::Kind> failure; // none: the pairing succeeds
    };
    std::vector<Case> cases;
    // Five redirect codes are treated alike. The Location is a bare path here, so it has to be
    // resolved against the address just asked.
    for (const int status : {301, 302, 303, 307, 308}) {
        cases.push_back({"another path, status " + std::to_string(status),
                         {{fetchTarget, redirectTo("/v2/pair?id=rec42", status)}, {"/v2/pair?id=rec42", recordAnswer}},
                         2,
                         std::nullopt});
    }
    // The first request is not a redirect, so a chain of maxRedirects hops takes one request more
    // than the limit's number.
    cases.push_back({"a chain as long as the limit", redirectChain(PairingFetch::maxRedirects, recordAnswer),
                     PairingFetch::maxRedirects + 1, std::nullopt});
    cases.push_back({"the final status decides",
                     {{fetchTarget, redirectTo("/gone", 308)}, {"/gone", TlsTestServer::httpResponse(410)}},
                     2,
                     PairingError::Kind::expired});
    // The redirect's body fills the cap and the final one fills it again. Counted together they
    // would be 131072 bytes and fail, so the count has to start anew for each answer.
    cases.push_back({"a redirect's own body is not counted",
                     {{fetchTarget, redirectTo("/v2", 301, std::string(cap, 'x'))},
                      {"/v2", TlsTestServer::httpResponse(200, padded)}},
                     2,
                     std::nullopt});
    cases.push_back({"the cap holds for the final body",
                     {{fetchTarget, redirectTo("/v2", 301)}, {"/v2", TlsTestServer::httpResponse(200, padded + ' ')}},
                     2,
                     PairingError::Kind::noPairingRecord});
    // Nothing but the routes pairs.
    answer(TlsTestServer::httpResponse(404));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        route(c.routes);
        // The server's list grows over all cases, so each case counts from where the previous one
        // ended.
        const std::size_t before = m_server.requests().size();
        if (c.failure) {
            expectPairingError(*c.failure, appLink);
        } else {
            EXPECT_EQ(redeem(appLink), vectors::credentials);
        }
        const auto requests = m_server.requests();
        ASSERT_EQ(requests.size() - before, c.requests);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_TRUE(requests[i].starts_with("GET /")) << requests[i];
            // Each hop must send the same fields as the first request of its case; a cookie or
            // referrer added on the way would show as a difference.
            EXPECT_EQ(headerFields(requests[i]), headerFields(requests[before])) << requests[i];
        }
    }
}

// A loop, a chain too long or a way out of https is the host's fault, told apart from a used code: the HTTP
// layer's own failure, with its text, as for any other broken exchange.
TEST_F(PairingRedeemTest, RedirectLoopsLongChainsAndPlainHttpFail) {
    // This server would hand out a valid record, so a fetch that followed the step down to http
    // would succeed and be caught.
    testing::LoopbackServer plain([](const std::string&, std::size_t) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(vectors::recordJson().size()) +
               "\r\nConnection: close\r\n\r\n" + vectors::recordJson();
    });
    struct Case {
        std::string name;
        std::map<std::string, std::string> routes;
        std::size_t requests;
        int curlCode;
    };
    // The chain that is one hop too long and the loop both end after maxRedirects + 1 requests:
    // the last redirect is received but not followed. The loop is not recognised as such, it
    // simply uses up the limit. A step to http is refused at once, with no request beyond those
    // already made.
    const std::vector<Case> cases = {
        {"one hop past the limit", redirectChain(PairingFetch::maxRedirects + 1, recordAnswer),
         PairingFetch::maxRedirects + 1, CURLE_TOO_MANY_REDIRECTS},
        {"a loop",
         {{fetchTarget, redirectTo(fetchTarget, 301)}},
         PairingFetch::maxRedirects + 1,
         CURLE_TOO_MANY_REDIRECTS},
        {"to http", {{fetchTarget, redirectTo(plain.url("/pair?id=rec42"), 301)}}, 1, CURLE_UNSUPPORTED_PROTOCOL},
        {"to http after an https hop",
         {{fetchTarget, redirectTo("/v2", 308)}, {"/v2", redirectTo(plain.url("/pair?id=rec42"), 307)}},
         2,
         CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        route(c.routes);
        const std::size_t before = m_server.requests().size();
        try {
            redeem(appLink);
            ADD_FAILURE() << "redeemed";
        } catch (const PairingFetch::TransportError& error) {
            EXPECT_EQ(error.curlCode(), c.curlCode) << error.what();
            EXPECT_STRNE(error.what(), "");
        } catch (const PairingError& error) {
            // A PairingError would mix up a broken host with a used or expired code, so it counts
            // as a failure even though the redemption was refused.
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(m_server.requests().size() - before, c.requests);
    }
    EXPECT_TRUE(plain.requests().empty()) << "the record went out over plain http";
}

// Each hop is quick, but together they take longer than the one limit the whole exchange has.
TEST_F(PairingRedeemTest, OneTimeLimitCoversAllHops) {
    // Four hops make five requests of 150 ms, 750 ms in all, against a limit of 450 ms. A limit
    // that started anew at each hop would never run out.
    constexpr auto hopTime = std::chrono::milliseconds(150);
    constexpr int hops = 4;
    const auto routes = redirectChain(hops, recordAnswer);
    // A server of its own is used because the fixture's handler answers at once. Its handler reads
    // the routes without a lock, which works because they are const.
    TlsTestServer slow([&](const std::string& head) -> std::optional<std::string> {
        std::this_thread::sleep_for(hopTime);
        const auto found = routes.find(requestTarget(head));
        return found != routes.end() ? found->second : TlsTestServer::httpResponse(404);
    });
    try {
        PairingInput::redeem(appLink, PairingFetch({hopTime * 3, slow.caFile(), {slow.connectTo()}}));
        ADD_FAILURE() << "redeemed";
    } catch (const PairingFetch::TransportError& error) {
        EXPECT_EQ(error.curlCode(), CURLE_OPERATION_TIMEDOUT) << error.what();
    }
}

TEST_F(PairingRedeemTest, AnswerThatIsNotHttpIsNotFound) {
    // A foreign banner, a status line without a number and bare JSON: something answered, but not
    // with HTTP. This is told to the user as not found, unlike the transport errors for hosts that
    // cannot be reached or do not answer.
    for (const char* reply : {"SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 abc\r\n\r\n", "{\"v\":1}\n"}) {
        answer(std::string(reply));
        SCOPED_TRACE(reply);
        expectPairingError(PairingError::Kind::notFound, appLink);
    }
}

TEST_F(PairingRedeemTest, UnusableInputFailsBeforeAnyRequest) {
    // Blank text, a link without its code, and tokens with a port or a path behind the host. They
    // fail while the input is read, before a host is contacted.
    for (const char* input : {"", " \t\n ", "hello", "quandrel://pair?h=bot.example&i=rec42",
                              "rec42/K7QP@bot.example:8443", "rec42/K7QP@evil.example/x?"}) {
        expectPairingError(PairingError::Kind::badInput, input);
    }
    EXPECT_TRUE(m_server.requests().empty());
}

// A status of 200 does not make the body a record. Errors from decoding it reach the caller with
// the type the decoder gave them, which lets a web page, a missing key and bad hex be told apart.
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

    // The last digit is "g", which is not hex, so the JSON is read without trouble and the field
    // is then refused.
    answer(TlsTestServer::httpResponse(200, vectors::recordJson("5a17c3e09b4d2f6618a0e5c7d3b21f9g")));
    expectPairingError(PairingError::Kind::invalidBlob, appLink);
}

TEST_F(PairingRedeemTest, WrongCodeFailsWithTheCiphersOwnError) {
    // The server cannot tell that the code is wrong, as it is never sent; the record arrives and
    // the failure shows only when it is opened.
    EXPECT_THROW(redeem("quandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZY"), Crypto::AeadError);
}

TEST_F(PairingRedeemTest, TransportFailuresPassThroughWithCurlsText) {
    struct Case {
        const char* name;
        PairingFetch fetch;
        int curlCode;
        const char* text;
    };
    // The form is host, port, then the address and port to connect to instead. It leads the bot's
    // usual address to a port where nothing listens.
    const std::string nowhere = "bot.example:443:127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
    // The second fetch reaches the running server but is given no CA file, so the test certificate
    // fails the check. Both the curl code and curl's text must come through.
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
        // 300 ms replace the default of 20 seconds, since this test always waits for the limit to
        // run out.
        PairingInput::redeem(appLink, trustingFetch(std::chrono::milliseconds(300)));
        ADD_FAILURE() << "redeemed";
    } catch (const PairingFetch::TransportError& error) {
        EXPECT_EQ(error.curlCode(), CURLE_OPERATION_TIMEDOUT) << error.what();
    }
}

// Each call to redeem builds its own PairingFetch, so the threads share only the server and its
// locked script.
TEST_F(PairingRedeemTest, SeveralPairingsMayRunAtOnce) {
    // The vector has its full size before the threads start and never grows, so the reference each
    // thread writes through stays valid and no two threads write the same element.
    std::vector<CredentialMap> results(3);
    std::vector<std::thread> threads;
    for (CredentialMap& result : results) {
        threads.emplace_back([this, &result] { result = redeem(appLink); });
    }
    for (std::thread& thread : threads) {
        // The results are read only after all joins, which is what makes the threads' writes
        // visible here without a lock.
        thread.join();
    }
    for (const CredentialMap& result : results) {
        EXPECT_EQ(result, vectors::credentials);
    }
}

} // namespace
} // namespace quandrel
