#include "foundation/net/XTCPSocketSSL.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

bool Fail(int code)
{
    KT::setLastSocketError(code);
    return false;
}

// One record's worth of decrypted bytes and how far it has been read.
struct TlsBuffer {
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

} // namespace

struct XTlsState {
    XTlsState() = default;
    XTlsState(const XTlsState&) = delete;
    XTlsState& operator=(const XTlsState&) = delete;
    ~XTlsState()
    {
        // The SSL object owns both memory buffers.
        SSL_free(ssl);
        SSL_CTX_free(context);
    }

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* input = nullptr;  // encrypted bytes received, waiting for the engine
    BIO* output = nullptr; // encrypted bytes the engine wants sent
    bool established = false;
    bool peerClosed = false; // the TCP connection has ended
    std::deque<TlsBuffer> plaintext;
};

XTCPSocket_SSL::XTCPSocket_SSL() = default;

XTCPSocket_SSL::~XTCPSocket_SSL() = default;

bool XTCPSocket_SSL::IsEstablished() const { return tls && tls->established; }

bool XTCPSocket_SSL::StartSession(bool server)
{
    if (useTls && GetHostName().IsEmpty())
        return Fail(kSocketInvalid);
    if (!XTCPSocketStd::StartSession(server))
        return false;
    if (!useTls)
        return true;
    return BeginTls(server);
}

bool XTCPSocket_SSL::Send(const void* data, int32_t length)
{
    if (!useTls)
        return SendAll(data, length);
    return EncryptAndSend(data, length);
}

int32_t XTCPSocket_SSL::Receive(void* buffer, int32_t length, const KT::waitable* abortEvent)
{
    if (!useTls)
        return ReceiveSome(buffer, length, abortEvent);
    if (!IsEstablished()) {
        Fail(kSocketInvalid);
        return -1;
    }
    if (tls->plaintext.empty()) {
        if (!ReceiveAndDecrypt(abortEvent))
            return -1;
        if (tls->plaintext.empty())
            return 0;
    }
    TlsBuffer& block = tls->plaintext.front();
    size_t count = std::min(static_cast<size_t>(std::max(length, 0)), block.bytes.size() - block.position);
    std::memcpy(buffer, block.bytes.data() + block.position, count);
    block.position += count;
    if (block.position == block.bytes.size())
        tls->plaintext.pop_front();
    return static_cast<int32_t>(count);
}

bool XTCPSocket_SSL::BeginTls(bool server)
{
    tls = std::make_unique<XTlsState>();
    ERR_clear_error();
    if (server)
        return Fail(kSocketInvalid);

    tls->context = SSL_CTX_new(TLS_client_method());
    if (!tls->context)
        return Fail(kSocketInvalid);
    // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR replace them.
    if (SSL_CTX_set_default_verify_paths(tls->context) != 1)
        return Fail(kSocketInvalid);
    SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER, nullptr);

    tls->ssl = SSL_new(tls->context);
    if (!tls->ssl)
        return Fail(kSocketInvalid);
    tls->input = BIO_new(BIO_s_mem());
    tls->output = BIO_new(BIO_s_mem());
    if (!tls->input || !tls->output) {
        BIO_free(tls->input);
        BIO_free(tls->output);
        tls->input = tls->output = nullptr;
        return Fail(kSocketInvalid);
    }
    // An empty input buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(tls->input, -1);
    SSL_set_bio(tls->ssl, tls->input, tls->output);
    SSL_set_connect_state(tls->ssl);

    std::string host = GetHostName().ToUtf8();
    // An address is checked against the certificate's IP entries; a name is
    // sent for the server to pick its certificate (SNI) and checked against
    // the certificate's DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), host.c_str()) != 1) {
        if (SSL_set_tlsext_host_name(tls->ssl, host.c_str()) != 1 || SSL_set1_host(tls->ssl, host.c_str()) != 1)
            return Fail(kSocketInvalid);
    }
    SSL_set_tlsext_status_type(tls->ssl, TLSEXT_STATUSTYPE_ocsp);

    if (!ClientHandshake(nullptr))
        return false;
    if (!VerifyPeerCertificate())
        return Fail(kSocketInvalid);
    tls->established = true;
    return true;
}

bool XTCPSocket_SSL::FlushTlsOutput()
{
    char* data = nullptr;
    long pending = BIO_get_mem_data(tls->output, &data);
    if (pending <= 0)
        return true;
    bool sent = SendAll(data, pending);
    (void)BIO_reset(tls->output);
    return sent;
}

bool XTCPSocket_SSL::ClientHandshake(const KT::waitable* abortEvent)
{
    std::vector<uint8_t> incoming(kMaxRecordPlaintext + 2048);
    for (;;) {
        int rc = SSL_do_handshake(tls->ssl);
        // Whatever the engine produced (including an alert) goes out first.
        if (!FlushTlsOutput())
            return false;
        if (rc == 1)
            return true;
        if (SSL_get_error(tls->ssl, rc) != SSL_ERROR_WANT_READ)
            return Fail(kSocketInvalid);
        int32_t got = ReceiveSome(incoming.data(), static_cast<int32_t>(incoming.size()), abortEvent);
        if (got < 0)
            return false;
        if (got == 0)
            return Fail(kSocketInvalid);
        if (BIO_write(tls->input, incoming.data(), got) != got)
            return Fail(kSocketInvalid);
    }
}

bool XTCPSocket_SSL::VerifyPeerCertificate()
{
    // The chain, the validity times and the host name were checked during
    // the handshake; the result is read back here.
    X509* leaf = SSL_get0_peer_certificate(tls->ssl);
    if (!leaf || SSL_get_verify_result(tls->ssl) != X509_V_OK)
        return false;

    const unsigned char* stapled = nullptr;
    long stapledLength = SSL_get_tlsext_status_ocsp_resp(tls->ssl, &stapled);
    if (stapledLength <= 0 || !stapled)
        return true; // no revocation answer: nothing more to check

    // A stapled answer must be signed for this chain; one that says the
    // certificate is revoked fails the connection. An answer that says
    // nothing about this certificate counts as no answer.
    bool passed = false;
    OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &stapled, stapledLength);
    OCSP_BASICRESP* basic = nullptr;
    OCSP_CERTID* id = nullptr;
    STACK_OF(X509)* chain = SSL_get0_verified_chain(tls->ssl);
    do {
        if (!response)
            break;
        if (OCSP_response_status(response) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
            passed = true;
            break;
        }
        basic = OCSP_response_get1_basic(response);
        if (!basic || !chain || sk_X509_num(chain) < 2)
            break;
        if (OCSP_basic_verify(basic, chain, SSL_CTX_get_cert_store(tls->context), 0) <= 0)
            break;
        id = OCSP_cert_to_id(nullptr, leaf, sk_X509_value(chain, 1));
        if (!id)
            break;
        int status = V_OCSP_CERTSTATUS_UNKNOWN;
        int reason = 0;
        ASN1_GENERALIZEDTIME* revokedAt = nullptr;
        ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
        ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
        if (OCSP_resp_find_status(basic, id, &status, &reason, &revokedAt, &thisUpdate, &nextUpdate) != 1) {
            passed = true;
            break;
        }
        passed = status != V_OCSP_CERTSTATUS_REVOKED;
    } while (false);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(response);
    return passed;
}

bool XTCPSocket_SSL::EncryptAndSend(const void* data, int64_t length)
{
    if (!IsEstablished())
        return Fail(kSocketInvalid);
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        int piece = static_cast<int>(std::min<int64_t>(length, kMaxRecordPlaintext));
        ERR_clear_error();
        if (SSL_write(tls->ssl, bytes, piece) != piece)
            return Fail(kSocketInvalid);
        if (!FlushTlsOutput())
            return false;
        bytes += piece;
        length -= piece;
    }
    return true;
}

bool XTCPSocket_SSL::ReceiveAndDecrypt(const KT::waitable* abortEvent)
{
    if (!IsEstablished())
        return Fail(kSocketInvalid);
    std::vector<uint8_t> incoming(kMaxRecordPlaintext + 2048);
    while (tls->plaintext.empty()) {
        TlsBuffer block;
        block.bytes.resize(kMaxRecordPlaintext);
        ERR_clear_error();
        int got = SSL_read(tls->ssl, block.bytes.data(), static_cast<int>(block.bytes.size()));
        int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(tls->ssl, got);
        // Post-handshake messages (a key update, a renegotiation) may need an answer.
        if (!FlushTlsOutput())
            return false;
        if (got > 0) {
            block.bytes.resize(static_cast<size_t>(got));
            tls->plaintext.push_back(std::move(block));
            break;
        }
        if (error == SSL_ERROR_ZERO_RETURN)
            return true; // the peer ended TLS cleanly
        if (error != SSL_ERROR_WANT_READ)
            return Fail(kSocketInvalid);
        if (tls->peerClosed) {
            // Ended between records: a normal end. Inside a record: a fault.
            if (BIO_ctrl_pending(tls->input) > 0 || SSL_has_pending(tls->ssl))
                return Fail(kSocketInvalid);
            return true;
        }
        int32_t received = ReceiveSome(incoming.data(), static_cast<int32_t>(incoming.size()), abortEvent);
        if (received < 0)
            return false;
        if (received == 0) {
            tls->peerClosed = true;
            continue;
        }
        if (BIO_write(tls->input, incoming.data(), received) != received)
            return Fail(kSocketInvalid);
    }
    return true;
}
