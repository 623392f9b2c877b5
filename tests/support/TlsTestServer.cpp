/*
 * Runs a small HTTPS server on a thread of its own, so that tests can drive a real TLS client
 * against answers they script. The constructor makes the certificates, loads them into the TLS
 * context and opens the listening socket, and starts the thread last. That thread takes one
 * connection at a time, reads a request head, records it under the mutex and sends what the
 * handler returns. The stop flag is polled every 50 ms while the thread waits for a connection or
 * holds one open, which is how the destructor gets it to finish.
 */
#include "support/TlsTestServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quandrel::testing {

namespace {

// The free function is a template argument, so the deleter holds no state and a unique_ptr can be
// made from the raw pointer alone.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

[[noreturn]] void fail(const std::string& what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error("TlsTestServer: " + what + ": " + text);
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    // The context gives OpenSSL the certificates behind symbolic values: "hash" is computed from
    // the subject's public key, and "keyid" is copied from the issuer's subject key identifier.
    // The key must therefore be set before extensions are added.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "certificate extension");
    check(X509_add_ext(cert, extension, -1) == 1, "adding an extension");
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// Signed by `issuerKey`; self-signed when `issuer` is null.
CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        const std::vector<std::pair<int, std::string>>& extensions) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, so a slightly differing clock does not reject
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be filled in before
    // it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    for (const auto& [nid, value] : extensions) {
        addExtension(cert.get(), signer, nid, value);
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

void writePem(const std::filesystem::path& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "writing the CA file");
    // The result is kept so that the file is closed before check() can throw.
    bool ok = PEM_write_X509(file, cert) == 1;
    std::fclose(file);
    check(ok, "writing the CA file");
}

std::filesystem::path makeTemporaryDirectory() {
    // mkdtemp replaces the X's in place, so the string needs to be writable and afterwards holds
    // the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "quandrel-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TlsTestServer: cannot make a temporary folder");
    }
    return pattern;
}

// Codes not listed still give a well-formed status line: 503 becomes "503 Status".
const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 404:
        return "Not Found";
    case 410:
        return "Gone";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

TlsTestServer::TlsTestServer(Handler handler, std::string hostName, std::string address, std::uint16_t port)
    : m_handler(std::move(handler)), m_hostName(std::move(hostName)), m_directory(makeTemporaryDirectory()),
      m_caFile(m_directory / "ca.pem") {
    // A client that hangs up mid-write must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    KeyPtr caKey = makeKey();
    CertPtr ca = makeCertificate(caKey.get(), "Quandrel Test CA", nullptr, caKey.get(), 1,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    KeyPtr serverKey = makeKey();
    CertPtr server = makeCertificate(serverKey.get(), m_hostName, ca.get(), caKey.get(), 2,
                                     {{NID_basic_constraints, "critical,CA:FALSE"},
                                      {NID_key_usage, "critical,digitalSignature"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, "DNS:" + m_hostName + ",IP:" + address},
                                      {NID_authority_key_identifier, "keyid"}});
    writePem(m_caFile, ca.get());

    m_context = SSL_CTX_new(TLS_server_method());
    check(m_context != nullptr, "TLS context");
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    // The context takes its own references to the certificate and key, so the local owners may
    // release theirs when the constructor ends.
    check(SSL_CTX_use_certificate(m_context, server.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(m_context, serverKey.get()) == 1, "server key");

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A fixed port is taken again by the next test's server while the last connection lingers in TIME_WAIT.
    const int reuse = 1;
    if (m_listener >= 0) {
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    }
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socklen_t length = sizeof socketAddress;
    // getsockname overwrites the requested address with the bound one, which is how port 0 turns
    // into the port the system chose.
    if (m_listener < 0 || ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0) {
        throw std::runtime_error("TlsTestServer: cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
    m_port = ntohs(socketAddress.sin_port);
    // Started last, since run() uses the listener and the TLS context at once.
    m_thread = std::thread([this] { run(); });
}

// The thread must be joined before the listener and context it uses are released. A client stalled
// in a read can delay this until the socket's timeout.
TlsTestServer::~TlsTestServer() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
    }
    SSL_CTX_free(m_context);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

std::string TlsTestServer::connectTo() const {
    return m_hostName + ":443:127.0.0.1:" + std::to_string(m_port);
}

// Returns a copy made under the lock, as the server thread may append meanwhile.
std::vector<std::string> TlsTestServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// For example, 404 with body "{}" gives "HTTP/1.1 404 Not Found" and Content-Length: 2.
// "Connection: close" matches serve(), which answers one request per connection.
std::string TlsTestServer::httpResponse(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

void TlsTestServer::run() {
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        // A timeout or an error leads back to the stop flag; accept4 is reached only when
        // something is waiting.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        serve(socket);
        ::close(socket);
    }
}

void TlsTestServer::serve(int socket) {
    // A silent client makes a blocked read or write fail after 5 seconds instead of holding the
    // thread.
    timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Freeing the SSL object leaves the descriptor open; run() closes it after serve() returns.
    std::unique_ptr<SSL, Deleter<SSL, SSL_free>> ssl(SSL_new(m_context));
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
        // The error queue belongs to the thread, so it is emptied lest one connection's errors
        // show up in the next.
        ERR_clear_error();
        return; // e.g. a client that does not trust the certificate
    }
    std::string head;
    char buffer[4096];
    // The whole head is searched each time because the blank line may be split between two reads.
    // Body bytes that arrive in the same read stay in the head, and at 65536 bytes it is passed on
    // even without a blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int count = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (count <= 0) {
            ERR_clear_error();
            return;
        }
        head.append(buffer, static_cast<std::size_t>(count));
    }
    {
        // Recorded before the handler runs, and unlocked again by then, so a handler may call
        // requests() without deadlock.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(head);
    }
    std::optional<std::string> answer = m_handler(head);
    if (!answer) {
        // Say nothing until the client hangs up or the server stops.
        while (!m_stop) {
            // Further data from the client is read and dropped; a failed read ends the wait.
            pollfd waiting{socket, POLLIN, 0};
            if (::poll(&waiting, 1, 50) > 0 && SSL_read(ssl.get(), buffer, sizeof buffer) <= 0) {
                break;
            }
        }
        ERR_clear_error();
        return;
    }
    std::size_t written = 0;
    // An empty answer, unlike none, skips this loop and closes the connection at once.
    while (written < answer->size()) {
        std::size_t count = 0;
        if (SSL_write_ex(ssl.get(), answer->data() + written, answer->size() - written, &count) != 1) {
            ERR_clear_error();
            return;
        }
        written += count;
    }
    // Sends the TLS close notice without waiting for the client's, so the client sees an orderly
    // end.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}

// Binds port 0 so that the system picks a free port, and reads the number back before closing the
// socket.
std::uint16_t unusedLoopbackPort() {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("unusedLoopbackPort: cannot bind 127.0.0.1");
    }
    ::close(socket);
    return ntohs(address.sin_port);
}

} // namespace quandrel::testing
