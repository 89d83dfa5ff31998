/*
 * Serves HTTP or HTTPS to tests from one background thread, which accepts clients in turn and
 * gives each to a handler that reads and writes through a Connection. The recorded requests and
 * the stopping flag share one mutex, and Stop wakes both the accepting thread and a handler in
 * WaitForStop. CertificateSet makes the keys, certificates and TLS contexts at run time. Its
 * contexts point to OCSP strings that it owns, so it must outlive the servers that use them.
 */
#include "tests/support/NetTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace nettest {

bool Connection::Write(std::string_view bytes)
{
    if (ssl_) {
        if (bytes.empty())
            return true;
        // Unless partial writes are enabled, SSL_write on a blocking socket returns success only
        // after taking all the bytes, so no loop is needed here.
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    while (!bytes.empty()) {
        // send may take only part of the text, so the loop drops what went out and sends the rest.
        ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool Connection::WriteSplit(std::string_view bytes, const std::vector<size_t>& cuts)
{
    size_t start = 0;
    // The cuts are offsets from the start, in ascending order and within the text: "abcdef" with
    // cuts 2 and 4 goes out as "ab", "cd" and "ef". The pause helps the pieces to reach the client
    // separately.
    for (size_t cut : cuts) {
        if (!Write(bytes.substr(start, cut - start)))
            return false;
        start = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Write(bytes.substr(start));
}

std::string Connection::ReadHead()
{
    std::string head;
    while (head.size() < 100000) {
        char c = 0;
        // Reading single bytes leaves everything behind the blank line in the connection, so that
        // ReadExactly can fetch the body afterwards. A client that closes before the blank line
        // yields an empty text.
        int got = ssl_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(recv(fd_, &c, 1, 0));
        if (got != 1)
            return {};
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return head;
    }
    return head;
}

std::string Connection::ReadExactly(size_t n)
{
    std::string out(n, '\0');
    size_t have = 0;
    // A peer that closes early ends the loop, and the result is then shorter than n.
    while (have < n) {
        int got = ssl_ ? SSL_read(ssl_, out.data() + have, static_cast<int>(n - have))
                       : static_cast<int>(recv(fd_, out.data() + have, n - have, 0));
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    out.resize(have);
    return out;
}

Server::Server(Handler handler, SSL_CTX* tlsContext, int backlog, const std::string& bindAddress)
    : handler_(std::move(handler)), tls_(tlsContext)
{
    // OpenSSL writes to the socket with plain write(); a client that has gone
    // must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    // The server holds a reference of its own, which its destructor releases, so the context's
    // creator may free its reference earlier.
    if (tls_)
        SSL_CTX_up_ref(tls_);
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("test server: bad address " + bindAddress);
    // Port 0 lets the system pick a free port, and getsockname below reads back which one it was,
    // for Url.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd_, backlog) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("test server cannot listen on " + bindAddress);
    port_ = ntohs(address.sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    // The thread starts last because Run uses both descriptors. Clients can connect even before it
    // runs, since the socket is already listening.
    thread_ = std::thread([this] { Run(); });
}

Server::~Server()
{
    // The thread must have ended before the descriptors are closed, because it may still be
    // polling them.
    Stop();
    if (thread_.joinable())
        thread_.join();
    close(listenFd_);
    close(wakeFd_);
    SSL_CTX_free(tls_);
}

std::string Server::Url(const std::string& path, bool https, const std::string& host) const
{
    return (https ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> Server::Requests()
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void Server::Record(const std::string& request)
{
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
}

bool Server::WaitForStop(int maxMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    // The flag is tested before waiting, so a stop that came earlier returns true at once; false
    // means that maxMs passed without one.
    return stopped_.wait_for(guard, std::chrono::milliseconds(maxMs), [this] { return stopping_; });
}

void Server::Stop()
{
    {
        // Setting the flag under the mutex keeps a handler from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    // Nothing reads the event, so it stays readable and Run still sees it when Stop comes while a
    // handler is busy.
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
}

void Server::Run()
{
    // The index also advances when a handshake fails, whereas accepted_ counts only the
    // connections that reach the handler.
    for (int index = 0;; ++index) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // The wake event is looked at before accepting, so a client still queued at the stop is
        // not served.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int on = 1;
        // Small writes go out at once instead of being gathered, which WriteSplit and the trickles
        // rely on.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                // The client refused the certificate (or the other way round).
                ERR_clear_error();
                SSL_free(ssl);
                close(fd);
                continue;
            }
        }
        ++accepted_;
        Connection connection(fd, ssl);
        handler_(*this, connection, index);
        if (ssl) {
            // This sends the TLS closing notice, by which a client can tell a finished answer from
            // one cut off.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }
}

Server::Handler Reply(std::string response)
{
    return [response](Server& server, Connection& connection, int) {
        server.Record(connection.ReadHead());
        connection.Write(response);
    };
}

const char* TrickleName(Trickle kind)
{
    switch (kind) {
    case Trickle::ChunkExtensions:
        return "chunk extensions";
    case Trickle::PlainBody:
        return "plain body";
    }
    return "?";
}

bool SendTrickle(Server& server, Connection& connection, Trickle kind, int maxMs)
{
    std::string head;
    std::string piece;
    int paceMs = 0;
    switch (kind) {
    case Trickle::ChunkExtensions:
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Each piece is 237 bytes on the wire (4 + 228 + 2 for the chunk's size line, 3 for its
        // data) but carries a single body byte, "Z". At one piece per 200 ms that makes about five
        // body bytes a second.
        piece = "1;x=" + std::string(228, 'a') + "\r\nZ\r\n";
        paceMs = 200;
        break;
    case Trickle::PlainBody:
        // No length is given, so the body lasts until the connection closes; 100 bytes every 50 ms
        // make about 2000 a second.
        head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        piece = std::string(100, 'p');
        paceMs = 50;
        break;
    }
    if (!connection.Write(head))
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (std::chrono::steady_clock::now() < end) {
        // The pause between pieces is the wait for the stop, so Stop ends a trickle without delay.
        // True is returned only when the full maxMs has run.
        if (server.WaitForStop(paceMs) || !connection.Write(piece))
            return false;
    }
    return true;
}

namespace {

EVP_PKEY* MakeKey() { return EVP_EC_gen("P-256"); }

// Without an issuer the certificate is signed with its own key and names itself as issuer. The two
// day counts are relative to now: -1 and 30 make it valid from yesterday for another 30 days,
// while two negative counts make it expired.
X509* MakeCertificate(const std::string& commonName, const std::string& dnsName, EVP_PKEY* key, X509* issuer,
                      EVP_PKEY* issuerKey, int notBeforeDays, int notAfterDays, bool isCa, long serial)
{
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(notBeforeDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(notAfterDays) * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // The subject must be filled in before this, because a self-signed certificate copies it as
    // its issuer name.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // X509_add_ext stores a copy, so the extension made here is freed right after.
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    };
    if (isCa) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_ext_key_usage, "serverAuth");
        add(NID_subject_alt_name, ("DNS:" + dnsName).c_str());
    }
    // Signing comes last, since the signature covers the names, dates and extensions set above.
    X509_sign(cert, issuer ? issuerKey : key, EVP_sha256());
    return cert;
}

void WritePem(const std::string& path, X509* cert)
{
    FILE* file = std::fopen(path.c_str(), "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
}

int StapleOcsp(SSL* ssl, void* arg)
{
    // The string is read at each handshake that asks for a status, so a test can fill or change it
    // after the context was made. While it is empty, no answer is stapled.
    const auto* answer = static_cast<const std::string*>(arg);
    if (answer->empty())
        return SSL_TLSEXT_ERR_NOACK;
    // OpenSSL takes over this buffer and frees it itself, so it needs a copy from its own
    // allocator.
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(answer->size()));
    std::memcpy(copy, answer->data(), answer->size());
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(answer->size()));
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

CertificateSet::CertificateSet()
{
    char pattern[] = "/tmp/tundo-net-certs-XXXXXX";
    folder_ = mkdtemp(pattern);
    caKey_ = MakeKey();
    caCert_ = MakeCertificate("Tundo Test CA", "", caKey_, nullptr, nullptr, -1, 30, true, 1);
    otherKey_ = MakeKey();
    // Only the first authority is written to caFile_, so a client that trusts just that file
    // rejects leaves issued by this second one.
    otherCert_ = MakeCertificate("Unknown Test CA", "", otherKey_, nullptr, nullptr, -1, 30, true, 1);
    caFile_ = folder_ + "/ca.pem";
    WritePem(caFile_, caCert_);
}

CertificateSet::~CertificateSet()
{
    for (SSL_CTX* context : contexts_)
        SSL_CTX_free(context);
    for (std::string* staple : staples_)
        delete staple;
    X509_free(lastLeaf_);
    X509_free(caCert_);
    EVP_PKEY_free(caKey_);
    X509_free(otherCert_);
    EVP_PKEY_free(otherKey_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

SSL_CTX* CertificateSet::ServerContext(const std::string& dnsName, int notBeforeDays, int notAfterDays,
                                       bool trustedIssuer)
{
    EVP_PKEY* key = MakeKey();
    X509* issuer = trustedIssuer ? caCert_ : otherCert_;
    EVP_PKEY* issuerKey = trustedIssuer ? caKey_ : otherKey_;
    // The counter is shared by all sets in the process and starts its leaves at 101, so that no
    // two carry the same serial number, by which OCSP tells them apart.
    static long serial = 100;
    X509* leaf = MakeCertificate(dnsName, dnsName, key, issuer, issuerKey, notBeforeDays, notAfterDays, false, ++serial);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, leaf);
    SSL_CTX_use_PrivateKey(context, key);
    SSL_CTX_add1_chain_cert(context, issuer);
    // The string lives on the heap because the context keeps its address, which must not move when
    // staples_ grows.
    auto* staple = new std::string();
    staples_.push_back(staple);
    SSL_CTX_set_tlsext_status_cb(context, StapleOcsp);
    SSL_CTX_set_tlsext_status_arg(context, staple);
    contexts_.push_back(context);

    // The context holds its own references to leaf and key, so the key can be released; the leaf
    // is kept for OcspAnswerForLastLeaf, until the next call replaces it.
    X509_free(lastLeaf_);
    lastLeaf_ = leaf;
    EVP_PKEY_free(key);
    return context;
}

std::string CertificateSet::OcspAnswerForLastLeaf(bool revoked)
{
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    // The id names caCert_ as the issuer, so the answer fits only a leaf made with trustedIssuer,
    // and ServerContext must have been called before.
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), lastLeaf_, caCert_);
    ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
    ASN1_TIME* later = X509_gmtime_adj(nullptr, 86400);
    ASN1_TIME* earlier = X509_gmtime_adj(nullptr, -3600);
    // The answer is valid from now for 86400 seconds, one day; a revoked leaf is dated 3600
    // seconds, one hour, back.
    OCSP_basic_add1_status(basic, id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                           revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1, revoked ? earlier : nullptr, now, later);
    OCSP_basic_sign(basic, caCert_, caKey_, EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    // With der null, the encoder allocates the buffer itself, which is why it is freed below after
    // copying.
    int length = i2d_OCSP_RESPONSE(response, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    ASN1_TIME_free(now);
    ASN1_TIME_free(later);
    ASN1_TIME_free(earlier);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name)
{
    if (const char* old = std::getenv(name)) {
        // This flag keeps a variable that was unset apart from one set to an empty text, so that
        // the destructor removes the former and restores the latter.
        had_ = true;
        old_ = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace nettest
