#pragma once

#include "foundation/net/XTCPSocket.h"

#include <memory>

struct XTlsState;

// A TCP client socket with TLS switched on per connection. The TLS engine
// (OpenSSL) runs over memory buffers, so every byte still passes the plain
// socket's waits, timeouts and aborts. The server's certificate chain is
// verified against the system's trusted store (SSL_CERT_FILE and
// SSL_CERT_DIR override it), with the host name, the validity times and a
// stapled revocation answer when the server sends one.
class XTCPSocket_SSL : public XTCPSocketStd {
public:
    // The most plaintext bytes one TLS record carries.
    static constexpr int32_t kMaxRecordPlaintext = 16384;

    XTCPSocket_SSL();
    ~XTCPSocket_SSL() override;

    // Set before connecting; with it off this is the plain socket.
    void SetUseTls(bool on) { useTls = on; }
    bool GetUseTls() const { return useTls; }
    // True once the handshake and the certificate checks have passed.
    bool IsEstablished() const;

    // Serves at most one decrypted record per call: the count, 0 when the peer
    // closed between records, -1 on failure (kSocketInvalid for TLS faults).
    int32_t Receive(void* buffer, int32_t length, const KT::waitable* abortEvent) override;
    bool Send(const void* data, int32_t length) override;
    // TLS on: the client handshake and the certificate checks. The server side
    // needs a certificate of its own, which nothing here provides, so it fails.
    bool StartSession(bool server) override;

    [[nodiscard]] bool EncryptAndSend(const void* data, int64_t length);
    // Reads and decrypts until at least one record of plaintext is queued, or
    // the peer has closed the connection between records (queue left empty).
    [[nodiscard]] bool ReceiveAndDecrypt(const KT::waitable* abortEvent);

private:
    [[nodiscard]] bool BeginTls(bool server);
    [[nodiscard]] bool ClientHandshake(const KT::waitable* abortEvent);
    [[nodiscard]] bool VerifyPeerCertificate();
    // Sends what the TLS engine has written to its output buffer.
    [[nodiscard]] bool FlushTlsOutput();

    bool useTls = false;
    std::unique_ptr<XTlsState> tls;
};
