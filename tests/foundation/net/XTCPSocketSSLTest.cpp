/*
 * Runs the TLS client socket against an in-process server: receiving by record, refusing bad
 * certificates, sending in full records, the ways a peer can end, stapled revocation answers, and
 * plain traffic with TLS off. The fixture makes a CA and points OpenSSL's trust variables at it
 * before a socket connects, and the server contexts come from the same certificate set. Each
 * handler lambda plays the peer, and where the test needs to know what the peer saw, a promise
 * carries it back.
 */
#include "foundation/net/XTCPSocketSSL.h"
#include "tests/support/NetTestServer.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <vector>

namespace {

using nettest::CertificateSet;
using nettest::Connection;
using nettest::ScopedEnv;
using nettest::Server;

// Every test trusts only the CA it made itself.
class TlsSocket : public ::testing::Test {
protected:
    // Must stay the first member: trustedFile calls CaFile() in its initializer, and members are
    // built in declaration order.
    CertificateSet certificates;
    ScopedEnv trustedFile{"SSL_CERT_FILE", certificates.CaFile()};
    // A directory that does not exist keeps the system's certificate directory out of the trust
    // store; SSL_CERT_FILE replaces only the default file.
    ScopedEnv trustedDir{"SSL_CERT_DIR", "/nonexistent-tundo-test-dir"};

    // Connects with TLS to the server as "localhost".
    static bool Connect(XTCPSocket_SSL& socket, const Server& server)
    {
        // TLS is chosen before connecting, because the handshake is part of ConnectTo. The name
        // passed there is also the one the certificate has to carry.
        socket.SetUseTls(true);
        return socket.ConnectTo("localhost", server.Port());
    }
};

TEST_F(TlsSocket, GoodCertificateExchangesDataRecordByRecord)
{
    // Declared before the server, so it outlives the handler that refers to it.
    std::promise<std::string> request;
    Server server(
        [&](Server&, Connection& c, int) {
            request.set_value(c.ReadExactly(5));
            c.Write(std::string(30, 'a')); // one record of 30 bytes
            c.Write(std::string(50, 'b')); // then one of 50
        },
        certificates.ServerContext("localhost", -1, 30, true));
    XTCPSocket_SSL socket;

    ASSERT_TRUE(Connect(socket, server)) << KT::lastSocketError();
    EXPECT_TRUE(socket.IsEstablished());
    ASSERT_TRUE(socket.Send("hello", 5));
    // Blocks until the handler has read all five bytes, which shows that the text arrived
    // decrypted.
    EXPECT_EQ(request.get_future().get(), "hello");

    char buffer[100];
    // The buffer has room for 100 bytes, yet one call returns only the 30 of the first record.
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), 30);
    EXPECT_EQ(buffer[29], 'a');
    // The 50-byte record is taken in two calls: 20 bytes fill the offered space, and the remaining
    // 30 are kept for the next call.
    EXPECT_EQ(socket.Receive(buffer, 20, nullptr), 20);
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), 30);
    EXPECT_EQ(buffer[0], 'b');
    // The server ends with close_notify.
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), 0);
}

TEST_F(TlsSocket, BadCertificatesFailBeforeAnyData)
{
    // Days count from now, so -30 to -1 has already ended and 1 to 30 has not begun. Each row
    // spoils one property and leaves the others good, so a refusal can be put down to that
    // property.
    struct Case {
        const char* name;
        const char* certificateHost;
        int notBeforeDays;
        int notAfterDays;
        bool trustedIssuer;
    } const cases[] = {
        {"expired", "localhost", -30, -1, true},
        {"not yet valid", "localhost", 1, 30, true},
        {"names another host", "radio.example", -1, 30, true},
        {"untrusted issuer", "localhost", -1, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([](Server& s, Connection& conn, int) { s.Record(conn.ReadHead()); },
                      certificates.ServerContext(c.certificateHost, c.notBeforeDays, c.notAfterDays, c.trustedIssuer));
        XTCPSocket_SSL socket;

        bool ok = Connect(socket, server);

        EXPECT_FALSE(ok);
        EXPECT_FALSE(socket.IsEstablished());
        char buffer[8];
        // A socket whose handshake failed must not fall back to plain traffic: receiving and
        // sending both fail.
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), -1);
        EXPECT_EQ(KT::lastSocketError(), kSocketInvalid);
        EXPECT_FALSE(socket.Send("x", 1));
        server.Stop();
        // The certificate could only reach the client over an accepted TCP connection, so a count
        // of zero means that failed handshakes are left out of it.
        EXPECT_EQ(server.Accepted(), 0);
    }
}

TEST_F(TlsSocket, LargeSendGoesOutInFullRecords)
{
    const size_t size = 100000;
    std::string payload(size, '\0');
    // 16384 leaves a remainder of 8 when divided by 23, so neighbouring records start at different
    // letters and a swapped or repeated one would show.
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>('a' + i % 23);
    struct Received {
        std::string bytes;
        std::vector<int> records;
    };
    std::promise<Received> received;
    Server server(
        [&](Server&, Connection& c, int) {
            // One SSL_read never returns more than one record.
            Received r;
            // Larger than the 16384 bytes a TLS record may carry, so each count from SSL_read is a
            // whole record's size.
            std::vector<char> buffer(65536);
            while (r.bytes.size() < size) {
                int n = SSL_read(c.Ssl(), buffer.data(), static_cast<int>(buffer.size()));
                // Leaving the loop on failure still fulfils the promise, so the test sees a short
                // result and does not wait forever.
                if (n <= 0)
                    break;
                r.records.push_back(n);
                r.bytes.append(buffer.data(), static_cast<size_t>(n));
            }
            received.set_value(std::move(r));
        },
        certificates.ServerContext("localhost", -1, 30, true));
    XTCPSocket_SSL socket;
    ASSERT_TRUE(Connect(socket, server));

    ASSERT_TRUE(socket.EncryptAndSend(payload.data(), static_cast<int64_t>(payload.size())));

    Received r = received.get_future().get();
    EXPECT_TRUE(r.bytes == payload);
    // Six full records carry 6 * 16384 = 98304 bytes, which leaves 1696 for the last.
    EXPECT_EQ(r.records, (std::vector<int>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
}

TEST_F(TlsSocket, PeerClosingBetweenRecordsEndsCleanlyInsideOneFails)
{
    // Between records, without close_notify (as many HTTP/1.0 servers do).
    {
        Server server(
            [](Server&, Connection& c, int) {
                c.Write("abc");
                // Shutting down the descriptor itself bypasses the SSL layer, so no close_notify
                // is sent.
                shutdown(c.Fd(), SHUT_RDWR);
            },
            certificates.ServerContext("localhost", -1, 30, true));
        XTCPSocket_SSL socket;
        ASSERT_TRUE(Connect(socket, server));
        char buffer[16];
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), 3);
        // A bare TCP end on a record boundary reads as a normal end of data, not as an error.
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), 0);
    }
    // In the middle of a record: half of its encrypted bytes, then the end.
    {
        Server server(
            [](Server&, Connection& c, int) {
                // The memory BIO catches the encrypted record so that only part of it can be sent.
                // SSL_set0_wbio hands its ownership to the SSL object, so it must not be freed
                // here.
                BIO* held = BIO_new(BIO_s_mem());
                SSL_set0_wbio(c.Ssl(), held);
                std::string text(1000, 'z');
                SSL_write(c.Ssl(), text.data(), static_cast<int>(text.size()));
                char* bytes = nullptr;
                // Yields a pointer into the BIO's own buffer, not a copy, so it is used while the
                // connection still holds the BIO.
                long length = BIO_get_mem_data(held, &bytes);
                send(c.Fd(), bytes, static_cast<size_t>(length / 2), MSG_NOSIGNAL);
                shutdown(c.Fd(), SHUT_RDWR);
            },
            certificates.ServerContext("localhost", -1, 30, true));
        XTCPSocket_SSL socket;
        ASSERT_TRUE(Connect(socket, server));
        char buffer[16];
        // None of the 1000 bytes may be delivered, since a record can be authenticated only when
        // complete.
        EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), -1);
        EXPECT_EQ(KT::lastSocketError(), kSocketInvalid);
    }
}

TEST_F(TlsSocket, StapledRevocationAnswerIsHonoured)
{
    // A missing answer is tolerated, and a revoked one blocks the connection only when it concerns
    // the certificate the server presents.
    struct Case {
        const char* name;
        bool staple;
        bool revoked;
        bool aboutAnotherCertificate;
        bool connects;
    } const cases[] = {
        {"no answer stapled", false, false, false, true},
        {"stapled good", true, false, false, true},
        {"stapled revoked", true, true, false, false},
        {"stapled revoked, about another certificate", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        certificates.ServerContext("localhost", -1, 30, true); // a leaf to say something about instead
        // Has to be taken before the next ServerContext call, which makes a new leaf the last one.
        std::string other = certificates.OcspAnswerForLastLeaf(c.revoked);
        SSL_CTX* context = certificates.ServerContext("localhost", -1, 30, true);
        if (c.staple)
            certificates.StapleOnLastContext(c.aboutAnotherCertificate ? other : certificates.OcspAnswerForLastLeaf(c.revoked));
        Server server([](Server&, Connection& conn, int) { conn.Write("ok"); }, context);
        XTCPSocket_SSL socket;

        EXPECT_EQ(Connect(socket, server), c.connects);
    }
}

TEST_F(TlsSocket, PlainWhenTlsIsOff)
{
    Server server([](Server&, Connection& c, int) { c.Write("plain"); });
    XTCPSocket_SSL socket;

    ASSERT_TRUE(socket.ConnectTo("127.0.0.1", server.Port()));
    char buffer[16];
    EXPECT_EQ(socket.Receive(buffer, sizeof(buffer), nullptr), 5);
    // Data flowed, yet this is false: it reports a TLS session, not an open connection.
    EXPECT_FALSE(socket.IsEstablished());
}

} // namespace
