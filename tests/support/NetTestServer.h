#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Test servers on 127.0.0.1 with a port chosen by the system, plus the
// certificates the TLS tests need, made here with the OpenSSL library.
namespace nettest {

// One accepted connection as a handler sees it: plain, or TLS once the server
// handshake has passed.
class Connection {
public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Writes all bytes (one TLS record per call with TLS); false when the peer
    // is gone.
    bool Write(std::string_view bytes);
    // Writes the bytes in pieces at the given cut points, pausing between them
    // so that each piece arrives on its own.
    bool WriteSplit(std::string_view bytes, const std::vector<size_t>& cuts);
    // Reads up to CR LF CR LF (at most 100000 bytes); empty when the peer closed.
    std::string ReadHead();
    // Reads exactly n bytes; fewer when the peer closed.
    std::string ReadExactly(size_t n);
    int Fd() const { return fd_; }
    SSL* Ssl() const { return ssl_; }

private:
    int fd_;
    SSL* ssl_;
};

// Accepts connections one after another on its own thread and hands each to
// the handler with its index (0-based). The handler's return closes the
// connection. Stop (also the destructor) releases handlers that wait in
// WaitForStop, closes the listener and joins.
class Server {
public:
    using Handler = std::function<void(Server&, Connection&, int index)>;

    // tlsContext: null for plain TCP; otherwise the server side of TLS (the
    // server takes a reference). It listens on bindAddress (an IPv4 address of
    // this machine; another address on "lo" in a private network namespace).
    explicit Server(Handler handler, SSL_CTX* tlsContext = nullptr, int backlog = 16,
        const std::string& bindAddress = "127.0.0.1");
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path, bool https = false, const std::string& host = "127.0.0.1") const;
    // Connections accepted so far (TLS ones only after their handshake passed).
    int Accepted() const { return accepted_.load(); }
    // Requests whose head was read by ReadHead through Record.
    std::vector<std::string> Requests();
    void Record(const std::string& request);
    // Blocks a handler until Stop, or at most the given milliseconds; true
    // when the server is stopping.
    bool WaitForStop(int maxMs = 60000);
    void Stop();
    // Stops accepting new connections, without accepting the queued ones.
    int ListenFd() const { return listenFd_; }

private:
    void Run();

    Handler handler_;
    SSL_CTX* tls_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A handler for the common case: reads the head, records it, writes the
// response bytes.
Server::Handler Reply(std::string response);

// Senders that never finish a body: after a 200 head they write at their own
// pace until the client leaves, the server stops or maxMs have passed.
enum class Trickle {
    // Chunks of one body byte, each behind a chunk-size line with a 230-byte
    // extension ("1;x=aaa...\r\nZ\r\n"), five a second: about 1.2 KB a
    // second on the wire but 5 body bytes.
    ChunkExtensions,
    // A body without a length at about 2 KB a second.
    PlainBody,
};
const char* TrickleName(Trickle kind);
// How GoogleTest prints a sender in a failed test's name.
inline void PrintTo(Trickle kind, std::ostream* out) { *out << TrickleName(kind); }
// Sends that answer on the connection; true when it ran for the whole of
// maxMs (the client never left).
bool SendTrickle(Server& server, Connection& connection, Trickle kind, int maxMs);

// Makes certificates in a fresh temporary folder: a CA, and leaf certificates
// signed by it or by another CA, each with a key, as PEM files.
class CertificateSet {
public:
    CertificateSet();
    ~CertificateSet();

    // The trusted CA's PEM file (point SSL_CERT_FILE at it).
    const std::string& CaFile() const { return caFile_; }
    // A server context with a leaf for dnsName, valid from notBeforeDays to
    // notAfterDays relative to now, signed by the trusted CA or by an unknown
    // one. The context is owned by this object.
    SSL_CTX* ServerContext(const std::string& dnsName, int notBeforeDays, int notAfterDays, bool trustedIssuer);
    // A DER OCSP answer from the trusted CA about the last leaf made by
    // ServerContext: revoked or good.
    std::string OcspAnswerForLastLeaf(bool revoked);
    // Makes the last context staple this answer when a client asks for one.
    void StapleOnLastContext(std::string answer) { *staples_.back() = std::move(answer); }

private:
    std::string folder_;
    std::string caFile_;
    EVP_PKEY* caKey_ = nullptr;
    X509* caCert_ = nullptr;
    EVP_PKEY* otherKey_ = nullptr;
    X509* otherCert_ = nullptr;
    X509* lastLeaf_ = nullptr;
    std::vector<SSL_CTX*> contexts_;
    std::vector<std::string*> staples_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

} // namespace nettest
