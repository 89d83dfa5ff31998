#include "foundation/net/XUrlFile.h"
#include "foundation/threads/KTThread.h"
#include "tests/support/AbortTiming.h"
#include "tests/support/NetTestServer.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::CertificateSet;
using nettest::Connection;
using nettest::Reply;
using nettest::ScopedEnv;
using nettest::Server;
using Clock = std::chrono::steady_clock;

XStr X(const std::string& utf8) { return XStr(utf8.c_str(), true); }

// Reads the whole body; result -1 when a Read failed (after what came before).
struct Body {
    std::string bytes;
    int32_t last = 0;
};

Body ReadAll(XUrlFile& file, int32_t piece = 65536)
{
    Body body;
    std::vector<char> buffer(static_cast<size_t>(piece));
    for (;;) {
        int32_t n = file.Read(buffer.data(), piece);
        body.last = n;
        if (n <= 0)
            return body;
        body.bytes.append(buffer.data(), static_cast<size_t>(n));
        if (n < piece) {
            body.last = file.Read(buffer.data(), piece);
            return body;
        }
    }
}

// A whole fetch a byte at a time, with the socket error of each step and
// how long the whole took.
struct TimedFetch {
    bool opened = false;
    int openError = 0;
    Body body;
    int readError = 0;
    long long elapsedMs = 0;
};

TimedFetch FetchByteByByte(XUrlFile& file, const std::string& url)
{
    TimedFetch fetch;
    const auto start = std::chrono::steady_clock::now();
    fetch.opened = file.Open(X(url));
    fetch.openError = KT::lastSocketError();
    if (fetch.opened)
        fetch.body = ReadAll(file, 1);
    fetch.readError = KT::lastSocketError();
    fetch.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return fetch;
}

std::string Response(const std::string& statusAndHeaders, const std::string& body)
{
    return statusAndHeaders + "\r\n\r\n" + body;
}

TEST(XUrlFile, SendsTheExactRequest)
{
    Server server(Reply(Response("HTTP/1.0 200 OK\r\nContent-Length: 2", "hi")));
    XUrlFile file;

    ASSERT_TRUE(file.Open(X(server.Url("/x?y=1"))));

    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], "GET /x?y=1 HTTP/1.0\r\nuser-agent: Tonewright\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(ReadAll(file).bytes, "hi");

    // A request from an offset asks for the rest with a range.
    ASSERT_TRUE(file.RequestFrom(1234));
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1],
              "GET /x?y=1 HTTP/1.0\r\nuser-agent: Tonewright\r\nrange: bytes=1234-\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(XUrlFile, CallerUserAgentAndNoPortInHost)
{
    Server server(Reply(Response("HTTP/1.0 200 OK", "")));
    XUrlFile file;
    file.SetUserAgent(XStr(u"Tundo UPnP"));

    ASSERT_TRUE(file.Open(X(server.Url("/", false, "localhost"))));

    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], "GET / HTTP/1.0\r\nuser-agent: Tundo UPnP\r\nHost: localhost\r\n\r\n");
}

TEST(XUrlFile, BodyForms)
{
    struct Case {
        const char* name;
        std::string response;
        std::string body;
        std::string contentType;
    } const cases[] = {
        {"content length", Response("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5", "12345extra"),
         "12345", "audio/mpeg"},
        {"chunked with extension", Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "4;x=y\r\nabcd\r\n0\r\n\r\n"),
         "abcd", ""},
        {"chunked, several chunks and a trailer",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n"),
         "abc0123456789", ""},
        {"until the server closes", Response("HTTP/1.0 200 OK\r\nContent-Type: text/plain", "runs to the end"),
         "runs to the end", "text/plain"},
        {"negative length read as absent", Response("HTTP/1.0 200 OK\r\nContent-Length: -5", "all of it"), "all of it",
         ""},
        {"zero length", Response("HTTP/1.0 200 OK\r\nContent-Length: 0", "ignored"), "", ""},
        {"204 no content", Response("HTTP/1.1 204 No Content\r\nContent-Length: 0", ""), "", ""},
        {"206 partial", Response("HTTP/1.1 206 Partial Content\r\nContent-Length: 3", "abc"), "abc", ""},
        {"ICY answer of a radio server", Response("ICY 200 OK\r\nicy-name: x\r\ncontent-type: audio/aacp", "aac"),
         "aac", "audio/aacp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Reply(c.response));
        XUrlFile file;

        ASSERT_TRUE(file.Open(X(server.Url("/stream"))));

        EXPECT_TRUE(file.IsHttp());
        EXPECT_EQ(file.GetContentType().ToUtf8(), c.contentType);
        Body body = ReadAll(file);
        EXPECT_EQ(body.bytes, c.body);
        EXPECT_EQ(body.last, 0);
        char more[4];
        EXPECT_EQ(file.Read(more, sizeof(more)), 0);
    }
}

TEST(XUrlFile, ReadOfMoreThanTheBodyReturnsTheBodyThenZero)
{
    std::string body(1000, 'q');
    Server server(Reply(Response("HTTP/1.0 200 OK\r\nContent-Length: 1000", body)));
    XUrlFile file;
    ASSERT_TRUE(file.Open(X(server.Url("/a"))));
    std::vector<char> buffer(65536);

    EXPECT_EQ(file.Read(buffer.data(), 65536), 1000);
    EXPECT_EQ(file.Read(buffer.data(), 65536), 0);
}

TEST(XUrlFile, BrokenBodiesAreErrors)
{
    struct Case {
        const char* name;
        std::string response;
        std::string before; // bytes handed out before the failure
    } const cases[] = {
        {"ends before its length", Response("HTTP/1.0 200 OK\r\nContent-Length: 1000", std::string(500, 'p')),
         std::string(500, 'p')},
        {"chunked, ends inside a chunk", Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "a\r\n12345"),
         "12345"},
        {"chunked, ends without the last chunk",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "3\r\nabc\r\n"), "abc"},
        {"chunked, no line end after a chunk",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "3\r\nabcX\r\n0\r\n\r\n"), ""},
        {"chunked, size line without digits",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "zz\r\nabc\r\n0\r\n\r\n"), ""},
        {"chunked, size above 16 MiB",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "1000001\r\nabc\r\n0\r\n\r\n"), ""},
        // 2^68 + 4 would wrap to 4 in 64 bits and read as a tiny chunk.
        {"chunked, size that overflows 64 bits",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "100000000000000004\r\nabcd\r\n0\r\n\r\n"), ""},
        {"chunked, size line longer than 256 bytes",
         Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", std::string(300, '0') + "4\r\nabcd\r\n0\r\n\r\n"),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Reply(c.response));
        XUrlFile file;
        ASSERT_TRUE(file.Open(X(server.Url("/cut"))));

        Body body = ReadAll(file, 64);

        EXPECT_EQ(body.bytes, c.before);
        EXPECT_EQ(body.last, -1);
        char more[4];
        EXPECT_EQ(file.Read(more, sizeof(more)), -1);
    }
}

TEST(XUrlFile, FailedAnswers)
{
    Server typed(Reply(Response("HTTP/1.0 200 OK\r\nContent-Type: text/html", "")));
    struct Case {
        const char* name;
        std::string response;
    } const cases[] = {
        {"404", Response("HTTP/1.0 404 Not Found\r\nContent-Length: 9", "not found")},
        {"500", Response("HTTP/1.0 500 Oops", "")},
        {"199", Response("HTTP/1.0 199 Odd", "")},
        {"300 without location", Response("HTTP/1.0 300 Multiple", "")},
        {"status line without a blank", Response("HTTP/1.0", "")},
        {"closed before the head ended", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n"},
        {"closed at once", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Reply(c.response));
        XUrlFile file;
        ASSERT_TRUE(file.Open(X(typed.Url("/typed"))));

        EXPECT_FALSE(file.Open(X(server.Url("/x"))));

        EXPECT_FALSE(file.IsHttp());
        EXPECT_TRUE(file.GetContentType().IsEmpty());
        char buffer[16];
        EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);
    }
}

// Each connection i < redirects answers with a redirect to /hop<i+1>, the next
// one with a body.
Server::Handler RedirectChain(int redirects, int code = 302)
{
    return [=](Server& server, Connection& c, int index) {
        server.Record(c.ReadHead());
        if (index < redirects) {
            c.Write("HTTP/1.0 " + std::to_string(code) + " Moved\r\nLocation: /hop" + std::to_string(index + 1) +
                    "\r\n\r\n");
        } else {
            c.Write(Response("HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl", "final"));
        }
    };
}

TEST(XUrlFile, FollowsUpToThreeRedirects)
{
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        Server server(RedirectChain(3, code));
        XUrlFile file;

        ASSERT_TRUE(file.Open(X(server.Url("/start"))));

        EXPECT_EQ(file.GetAddress().ToUtf8(), server.Url("/hop3"));
        EXPECT_EQ(file.GetContentType().ToUtf8(), "audio/x-mpegurl");
        EXPECT_EQ(ReadAll(file).bytes, "final");
        ASSERT_EQ(server.Requests().size(), 4u);
        EXPECT_EQ(server.Requests()[3].substr(0, 14), "GET /hop3 HTTP");
        // Every request had a connection of its own.
        EXPECT_EQ(server.Accepted(), 4);
    }
}

TEST(XUrlFile, FourthRedirectFails)
{
    Server server(RedirectChain(4));
    XUrlFile file;
    KT::setLastSocketError(0);

    EXPECT_FALSE(file.Open(X(server.Url("/start"))));

    EXPECT_EQ(KT::lastSocketError(), kHttpTooManyRedirects);
    EXPECT_EQ(NetErrorText(KT::lastSocketError()), "too many redirects");
    EXPECT_EQ(server.Requests().size(), 4u);
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);
}

TEST(XUrlFile, RelativeRedirects)
{
    struct Case {
        const char* location;
        const char* path;
    } const cases[] = {
        {"next.mp3", "/dir/next.mp3"},
        {"/b", "/b"},
        {"sub/c.pls", "/dir/sub/c.pls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Server server([&](Server& s, Connection& conn, int index) {
            s.Record(conn.ReadHead());
            if (index == 0)
                conn.Write(std::string("HTTP/1.0 302 Found\r\nlocation: ") + c.location + "\r\n\r\n");
            else
                conn.Write(Response("HTTP/1.0 200 OK", "x"));
        });
        XUrlFile file;

        ASSERT_TRUE(file.Open(X(server.Url("/dir/a.m3u"))));

        EXPECT_EQ(file.GetAddress().ToUtf8(), server.Url(c.path));
        ASSERT_EQ(server.Requests().size(), 2u);
        EXPECT_EQ(server.Requests()[1].substr(0, server.Requests()[1].find('\r')),
                  std::string("GET ") + c.path + " HTTP/1.0");
    }
}

TEST(XUrlFile, RedirectToAnotherSchemeFails)
{
    for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://host/"}) {
        SCOPED_TRACE(location);
        Server server(Reply(std::string("HTTP/1.0 302 Found\r\nLocation: ") + location + "\r\n\r\n"));
        XUrlFile file;
        KT::setLastSocketError(0);

        EXPECT_FALSE(file.Open(X(server.Url("/a"))));

        EXPECT_EQ(file.GetFileHandle(), -1);
        EXPECT_EQ(KT::lastSocketError(), kHttpRedirectScheme);
        EXPECT_EQ(NetErrorText(KT::lastSocketError()), "redirect to an address that is not http:// or https://");
        EXPECT_EQ(server.Accepted(), 1);
    }
}

std::string HeadOfSize(size_t size)
{
    std::string start = "HTTP/1.0 200 OK\r\nX-Fill: ";
    std::string end = "\r\nContent-Length: 2\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST(XUrlFile, HeadLimit)
{
    struct Case {
        size_t size;
        bool ok;
    } const cases[] = {{65536, true}, {65537, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string head = HeadOfSize(c.size);
        ASSERT_EQ(head.size(), c.size);
        Server server([&](Server& s, Connection& conn, int) {
            s.Record(conn.ReadHead());
            conn.Write(head + "ok");
            s.WaitForStop(30000);
        });
        XUrlFile file;

        EXPECT_EQ(file.Open(X(server.Url("/"))), c.ok);
        if (c.ok) {
            EXPECT_EQ(ReadAll(file).bytes, "ok");
        }
    }
}

TEST(XUrlFile, StalledServerTimesOut)
{
    struct Case {
        const char* name;
        std::string sent; // what the server sends before it stops sending
        bool opens;
    } const cases[] = {
        {"silent", "", false},
        {"half a head", "HTTP/1.0 200 OK\r\n", false},
        {"body stops", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
        {"body without length stops", "HTTP/1.0 200 OK\r\n\r\nabc", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](Server& s, Connection& conn, int) {
            s.Record(conn.ReadHead());
            conn.Write(c.sent);
            s.WaitForStop();
        });
        XUrlFile file;
        // Long enough that a loaded machine still delivers what the server
        // sent before the wait runs out.
        file.Connection().SetTimeout(2000);

        auto start = Clock::now();
        bool opened = file.Open(X(server.Url("/")));
        Body body;
        if (opened)
            body = ReadAll(file, 10);
        long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

        EXPECT_EQ(opened, c.opens);
        if (opened) {
            EXPECT_EQ(body.bytes, "abc");
            EXPECT_EQ(body.last, -1);
            EXPECT_EQ(KT::lastSocketError(), kSocketTimedOut);
        }
        EXPECT_GE(elapsed, 1950);
        EXPECT_LT(elapsed, 30000);
    }
}

// A server that sends a byte now and then restarts no wait: the connect and
// the whole head share one time-out, and so does a whole text body (each
// ends long before its trickle would); a stream's body keeps a time-out per
// wait, as a radio station never ends (it is read whole although the trickle
// takes longer than one time-out).
TEST(XUrlFile, ATricklingServerIsEndedByItsDeadline)
{
    struct Case {
        const char* name;
        std::string head;        // sent at once
        std::string trickled;    // then one byte every paceMs
        int paceMs;
        int32_t timeoutMs;       // the client's time-out
        XUrlFile::BodyTime bodyTime;
        bool opens;
        std::string body;        // read before the end
        int32_t last;            // the last Read's result
        long long atLeastMs;
    } const cases[] = {
        {.name = "head", .head = "", .trickled = "HTTP/1.0 200 OK\r\nX-Slow: " + std::string(60, 'x'), .paceMs = 100,
            .timeoutMs = 600, .bodyTime = XUrlFile::BodyTime::EachWait, .opens = false, .body = "", .last = 0,
            .atLeastMs = 550},
        {.name = "text body", .head = "HTTP/1.0 200 OK\r\nContent-Length: 60\r\n\r\n", .trickled = std::string(60, 'b'),
            .paceMs = 100, .timeoutMs = 600, .bodyTime = XUrlFile::BodyTime::Whole, .opens = true, .body = "",
            .last = -1, .atLeastMs = 550},
        // A pace far below the time-out, so that a loaded machine still
        // delivers each byte within it.
        {.name = "stream body", .head = "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n", .trickled = std::string(12, 's'),
            .paceMs = 400, .timeoutMs = 3000, .bodyTime = XUrlFile::BodyTime::EachWait, .opens = true,
            .body = std::string(12, 's'), .last = 0, .atLeastMs = 4400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> trickledAll{false};
        Server server([&](Server& s, Connection& conn, int) {
            s.Record(conn.ReadHead());
            if (!c.head.empty() && !conn.Write(c.head))
                return;
            for (char byte : c.trickled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.paceMs));
                if (!conn.Write(std::string(1, byte)))
                    return;
            }
            trickledAll = true;
            s.WaitForStop(30000);
        });
        XUrlFile file;
        file.Connection().SetTimeout(c.timeoutMs);
        file.SetBodyTime(c.bodyTime);

        const auto [opened, openError, body, readError, elapsed] = FetchByteByByte(file, server.Url("/slow"));
        const bool endedAfterTheTrickle = trickledAll;

        ASSERT_EQ(opened, c.opens);
        if (!opened) {
            EXPECT_EQ(openError, kSocketTimedOut);
        } else {
            EXPECT_EQ(body.last, c.last);
            if (c.last < 0) {
                EXPECT_EQ(readError, kSocketTimedOut);
                EXPECT_LT(body.bytes.size(), c.trickled.size()) << "the text body stopped at its deadline";
            } else {
                EXPECT_EQ(body.bytes, c.body);
            }
        }
        if (!c.opens || c.last < 0) {
            // A time-out per wait would have lasted until the trickle ended.
            EXPECT_FALSE(endedAfterTheTrickle) << "one deadline for the whole, not one per byte";
        }
        EXPECT_GE(elapsed, c.atLeastMs);
        EXPECT_LT(elapsed, 30000);
    }
}

// Writes the bytes one at a time, paceMs apart; false once the client is gone.
bool Trickle(Connection& conn, const std::string& bytes, int paceMs)
{
    for (char byte : bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
        if (!conn.Write(std::string(1, byte)))
            return false;
    }
    return true;
}

// A document's fetch has one budget for connect, redirects, heads and body
// together, which only the body bytes lengthen (a second per
// kDocumentMinBytesPerSecond): a server whose every part comes within one
// time-out, but not all of them together, is cut off, and so is one that
// trickles for ever. A fetch is a document unless its caller says otherwise.
TEST(XUrlFile, ADocumentFetchEndsWithinItsBudget)
{
    constexpr int kPaceMs = 20;          // one byte every kPaceMs: 50 bytes a second
    // Each trickled head or body below takes at most 1600 ms of the time-out,
    // leaving room for a loaded machine.
    constexpr int32_t kTimeoutMs = 2000;
    struct Case {
        const char* name;
        bool saysDocument;     // SetBodyTime(Whole), or the default
        int redirects;         // trickled redirect answers before the final one
        std::string head;      // the final head: sent at once, or trickled
        bool trickleHead;
        std::string body;      // trickled after the head
        bool opens;
    } const cases[] = {
        {.name = "redirects, each head within a time-out", .saysDocument = true, .redirects = 3,
            .head = "HTTP/1.0 200 OK\r\n\r\n", .trickleHead = true, .body = "", .opens = false},
        {.name = "head, then body, each within a time-out", .saysDocument = true, .redirects = 0,
            .head = "HTTP/1.0 200 OK\r\nContent-Length: 80\r\n\r\n", .trickleHead = true,
            .body = std::string(80, 'b'), .opens = true},
        {.name = "trickled body of a default fetch", .saysDocument = false, .redirects = 0,
            .head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", .trickleHead = false,
            .body = std::string(1000, 'b'), .opens = true},
        {.name = "trickled body without length", .saysDocument = true, .redirects = 0,
            .head = "HTTP/1.0 200 OK\r\n\r\n", .trickleHead = false, .body = std::string(1000, 'b'), .opens = true},
        {.name = "trickled chunked body", .saysDocument = true, .redirects = 0,
            .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", .trickleHead = false,
            .body = [] {
                std::string chunks;
                for (int i = 0; i < 200; ++i)
                    chunks += "1\r\nc\r\n";
                return chunks + "0\r\n\r\n";
            }(),
            .opens = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> sentAll{false};
        Server server([&](Server& s, Connection& conn, int index) {
            s.Record(conn.ReadHead());
            if (index < c.redirects) {
                (void)Trickle(conn, "HTTP/1.0 302 Found\r\nLocation: /hop" + std::to_string(index + 1) + "\r\n\r\n",
                    kPaceMs);
                return;
            }
            if (!(c.trickleHead ? Trickle(conn, c.head, kPaceMs) : conn.Write(c.head)))
                return;
            if (!Trickle(conn, c.body, kPaceMs))
                return;
            sentAll = true;
            s.WaitForStop(30000);
        });
        XUrlFile file;
        file.Connection().SetTimeout(kTimeoutMs);
        if (c.saysDocument)
            file.SetBodyTime(XUrlFile::BodyTime::Whole);

        const auto [opened, openError, body, readError, elapsed] = FetchByteByByte(file, server.Url("/doc"));

        EXPECT_EQ(opened, c.opens);
        if (opened != c.opens)
            continue;
        if (!opened) {
            EXPECT_EQ(openError, kSocketTimedOut);
            EXPECT_LT(server.Accepted(), c.redirects + 1) << "it ended before the last answer";
        } else {
            EXPECT_EQ(body.last, -1);
            EXPECT_EQ(readError, kSocketTimedOut);
            EXPECT_EQ(NetErrorText(readError), "timed out");
        }
        EXPECT_FALSE(sentAll) << "the fetch ended before the server had sent everything";
        EXPECT_GE(elapsed, kTimeoutMs - 50);
        EXPECT_LT(elapsed, 30000);
    }
}

// A document that arrives in bursts, pausing longer in all than one
// time-out but keeping far above the least rate, is read whole, and so is one
// sent at once.
TEST(XUrlFile, ADocumentThatKeepsTheRateIsReadWhole)
{
    constexpr int32_t kTimeoutMs = 1500;
    constexpr int kPauseMs = 500; // each pause well within one wait's time-out
    constexpr int kBursts = 6;    // 2.5 s of pauses in all
    const std::string burst(16384, 'z');
    std::string bursts;
    for (int i = 0; i < kBursts; ++i)
        bursts += burst;
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::string> pieces; // written kPauseMs apart
        std::string body;
    } const cases[] = {
        {.name = "at once", .head = "HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n",
            .pieces = {std::string(200000, 'a')}, .body = std::string(200000, 'a')},
        {.name = "in bursts", .head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bursts.size()) + "\r\n\r\n",
            .pieces = std::vector<std::string>(kBursts, burst), .body = bursts},
        {.name = "chunked in bursts", .head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            .pieces = [&] {
                std::vector<std::string> chunks(kBursts, "4000\r\n" + burst + "\r\n");
                chunks.back() += "0\r\n\r\n";
                return chunks;
            }(),
            .body = bursts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](Server& s, Connection& conn, int) {
            s.Record(conn.ReadHead());
            if (!conn.Write(c.head))
                return;
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                if (!conn.Write(c.pieces[i]))
                    return;
            }
        });
        XUrlFile file;
        file.Connection().SetTimeout(kTimeoutMs);
        file.SetBodyTime(XUrlFile::BodyTime::Whole);

        ASSERT_TRUE(file.Open(X(server.Url("/doc"))));
        Body body = ReadAll(file, 4096);

        EXPECT_EQ(body.last, 0) << NetErrorText(KT::lastSocketError());
        EXPECT_TRUE(body.bytes == c.body) << body.bytes.size() << " bytes";
    }
}

TEST(XUrlFile, AbortEndsABlockedRead)
{
    Server server([](Server& s, Connection& conn, int) {
        s.Record(conn.ReadHead());
        conn.Write("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nfirst");
        s.WaitForStop();
    });
    KT::aborter abort;
    Body body;
    std::atomic<bool> opened{false};

    // The abort comes once the read after the open waits for more than
    // "first" (the server sent it with the head).
    long long latency = nettest::MsFromAbortToReturn(
        abort,
        [&] {
            KT::aborterScope scope(abort);
            XUrlFile file;
            if (file.Open(X(server.Url("/live")))) {
                opened = true;
                body = ReadAll(file, 100);
            }
        },
        [&] { return opened.load(); });

    EXPECT_EQ(body.bytes, "first");
    EXPECT_EQ(body.last, -1);
    EXPECT_LT(latency, nettest::kAbortLatencyBoundMs);
}

// The head and a chunked body arrive in random pieces; the result must not
// depend on where the pieces are cut.
TEST(XUrlFile, RandomlySplitResponses)
{
    const std::string response = Response("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nTransfer-Encoding: chunked",
                                          "5;ext=1\r\nhello\r\n1\r\n \r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
    std::random_device seeder;
    unsigned seed = seeder();
    std::printf("random splits from seed %u\n", seed);
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
        std::uniform_int_distribution<size_t> count(1, 8);
        std::uniform_int_distribution<size_t> at(1, response.size() - 1);
        std::vector<size_t> cuts(count(random));
        for (size_t& cut : cuts)
            cut = at(random);
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::ostringstream split;
        split << "seed " << seed << " round " << round << " cuts:";
        for (size_t cut : cuts)
            split << ' ' << cut;
        SCOPED_TRACE(split.str());
        Server server([&](Server& s, Connection& conn, int) {
            s.Record(conn.ReadHead());
            conn.WriteSplit(response, cuts);
        });
        XUrlFile file;

        ASSERT_TRUE(file.Open(X(server.Url("/"))));

        EXPECT_EQ(file.GetContentType().ToUtf8(), "audio/flac");
        Body body = ReadAll(file, 7);
        EXPECT_EQ(body.bytes, "hello abcdefghijklmnopqrstuvwxyz");
        EXPECT_EQ(body.last, 0);
    }
}

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/tundo-urlfile-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(XUrlFile, LocalFiles)
{
    TempFolder folder;
    std::string path = folder.Path() + "/a file.m3u";
    std::ofstream(path) << "local bytes";
    XUrlFile file;

    ASSERT_TRUE(file.Open(X(path)));
    EXPECT_FALSE(file.IsHttp());
    EXPECT_GE(file.GetFileHandle(), 0);
    EXPECT_EQ(ReadAll(file).bytes, "local bytes");

    EXPECT_FALSE(file.Open(X(folder.Path() + "/missing.m3u")));
    EXPECT_FALSE(file.Open(X(folder.Path())));
    file.Close();
    EXPECT_EQ(file.GetFileHandle(), -1);
}

// Names from outside (playlist entries, directory answers) never reach the
// file system.
TEST(XUrlFile, UrlOnlyOpenRefusesLocalPaths)
{
    TempFolder folder;
    std::string path = folder.Path() + "/secret.txt";
    std::ofstream(path) << "secret";
    Server server(Reply(Response("HTTP/1.0 200 OK", "remote")));
    XUrlFile file;

    EXPECT_FALSE(file.OpenUrl(X(path)));
    EXPECT_EQ(file.GetFileHandle(), -1);
    char buffer[16];
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0);

    ASSERT_TRUE(file.OpenUrl(X(server.Url("/a"))));
    EXPECT_EQ(ReadAll(file).bytes, "remote");
}

// An address that outside text picked never leads to this machine or to
// a special address, directly or by a redirect; the same address typed by
// the user is dialled as written.
TEST(XUrlFile, PickedAddressesNeverReachThisMachine)
{
    Server local(Reply(Response("HTTP/1.0 200 OK", "local")));
    XUrlFile file;

    EXPECT_FALSE(file.OpenPickedUrl(X(local.Url("/a"))));
    EXPECT_FALSE(file.OpenPickedUrl(X(local.Url("/a", false, "127.1"))));
    EXPECT_FALSE(file.OpenPickedUrl(X("http://0.0.0.0:" + std::to_string(local.Port()) + "/a")));
    EXPECT_EQ(local.Accepted(), 0);
    ASSERT_TRUE(file.OpenUrl(X(local.Url("/a"))));
    EXPECT_EQ(ReadAll(file).bytes, "local");
}

TEST(XUrlFile, APickedAddressMayNotRedirectToThisMachine)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    const int result = testsupport::RunInPrivateNetworkNamespace([] {
        if (std::system("ip addr add 10.77.0.1/32 dev lo") != 0)
            return 10;
        Server local(Reply(Response("HTTP/1.0 200 OK", "local")));
        const std::string target = local.Url("/secret");
        Server outside(
            [target](Server& server, Connection& c, int) {
                const std::string head = c.ReadHead();
                server.Record(head);
                c.Write(Response(head.find("/moved") != std::string::npos
                        ? "HTTP/1.0 302 Found\r\nLocation: " + target
                        : "HTTP/1.0 200 OK",
                    "outside"));
            },
            nullptr, 16, "10.77.0.1");
        XUrlFile file;
        if (!file.OpenPickedUrl(X(outside.Url("/plain", false, "10.77.0.1"))) || ReadAll(file).bytes != "outside")
            return 11;
        if (file.OpenPickedUrl(X(outside.Url("/moved", false, "10.77.0.1"))) || local.Accepted() != 0)
            return 12;
        return 0;
    });
    EXPECT_EQ(0, result);
}

TEST(XUrlFile, UnparsableAddressFails)
{
    XUrlFile file;
    EXPECT_FALSE(file.Open(XStr(u"http://h:99999/x")));
    EXPECT_FALSE(file.OpenUrl(XStr(u"ftp://h/x")));
}

class XUrlFileHttps : public ::testing::Test {
protected:
    CertificateSet certificates;
    ScopedEnv trustedFile{"SSL_CERT_FILE", certificates.CaFile()};
    ScopedEnv trustedDir{"SSL_CERT_DIR", "/nonexistent-tundo-test-dir"};
};

TEST_F(XUrlFileHttps, GoodCertificateFetches)
{
    std::string body(70000, 'r'); // more than one TLS record
    Server server(Reply(Response("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000", body)),
                  certificates.ServerContext("localhost", -1, 30, true));
    XUrlFile file;

    ASSERT_TRUE(file.Open(X(server.Url("/json/stations", true, "localhost"))));

    EXPECT_EQ(file.GetContentType().ToUtf8(), "application/json");
    EXPECT_TRUE(ReadAll(file).bytes == body);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], "GET /json/stations HTTP/1.0\r\nuser-agent: Tonewright\r\nHost: localhost\r\n\r\n");
}

TEST_F(XUrlFileHttps, BadCertificatesFailBeforeTheRequest)
{
    struct Case {
        const char* name;
        const char* host;
        int notBefore;
        int notAfter;
        bool trusted;
    } const cases[] = {
        {"expired", "localhost", -30, -1, true},
        {"wrong host", "radio.example", -1, 30, true},
        {"untrusted", "localhost", -1, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Reply(Response("HTTP/1.0 200 OK", "secret")),
                      certificates.ServerContext(c.host, c.notBefore, c.notAfter, c.trusted));
        XUrlFile file;

        EXPECT_FALSE(file.Open(X(server.Url("/", true, "localhost"))));

        server.Stop();
        EXPECT_TRUE(server.Requests().empty());
    }
}

TEST_F(XUrlFileHttps, RedirectFromHttpsToHttpIsRefused)
{
    Server plain(Reply(Response("HTTP/1.0 200 OK", "downgraded")));
    Server secure(Reply("HTTP/1.0 302 Found\r\nLocation: " + plain.Url("/x", false, "localhost") + "\r\n\r\n"),
                  certificates.ServerContext("localhost", -1, 30, true));
    XUrlFile file;

    KT::setLastSocketError(0);

    EXPECT_FALSE(file.Open(X(secure.Url("/a", true, "localhost"))));

    EXPECT_EQ(KT::lastSocketError(), kHttpRedirectToHttp);
    EXPECT_EQ(NetErrorText(KT::lastSocketError()), "redirect from https:// to plain http://");
    EXPECT_EQ(secure.Requests().size(), 1u);
    EXPECT_EQ(plain.Accepted(), 0);
}

TEST_F(XUrlFileHttps, RedirectsWithinHttpsAndUpFromHttp)
{
    Server secure(RedirectChain(1), certificates.ServerContext("localhost", -1, 30, true));
    Server plain(Reply("HTTP/1.0 301 Moved\r\nLocation: " + secure.Url("/a", true, "localhost") + "\r\n\r\n"));
    XUrlFile file;

    ASSERT_TRUE(file.Open(X(plain.Url("/start"))));

    EXPECT_EQ(file.GetAddress().ToUtf8(), secure.Url("/hop1", true, "localhost"));
    EXPECT_EQ(ReadAll(file).bytes, "final");
}

// A document's fetch ends within four time-outs, never more than five
// minutes, whatever its time-out.
TEST(XUrlFile, TheLimitOfADocumentFetch)
{
    using std::chrono::milliseconds;
    struct Case {
        int32_t timeoutMs;
        milliseconds limit;
    } const cases[] = {
        {.timeoutMs = 300, .limit = milliseconds(1200)},
        {.timeoutMs = 30000, .limit = milliseconds(120000)},
        {.timeoutMs = 75000, .limit = milliseconds(300000)},
        {.timeoutMs = 100000, .limit = milliseconds(300000)},
        {.timeoutMs = 3600000, .limit = milliseconds(300000)},
        {.timeoutMs = 0, .limit = milliseconds(300000)},
        {.timeoutMs = -1, .limit = milliseconds(300000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        EXPECT_EQ(XUrlFile::DocumentTimeLimit(c.timeoutMs).count(), c.limit.count());
    }
}

// No sender stretches a document's fetch past its limit. Chunk-size lines
// with long extensions around single body bytes (1.2 KB a second on the wire,
// 5 body bytes a second), over TLS or not, lengthen nothing: the fetch ends
// about one time-out after its start, long before its limit. A plain body
// at 2 KB a second keeps ahead of its budget, and the limit ends it, or the
// caller's deadline when that comes first.
class XUrlFileTrickled : public XUrlFileHttps {};

TEST_F(XUrlFileTrickled, NoSenderStretchesADocumentFetchPastItsLimit)
{
    // What a loaded machine may add to a fetch's end; a sender that held the
    // fetch would hold it for its whole minute.
    constexpr long long kSlackMs = 5000;
    constexpr int kSendingMs = 60000;
    struct Case {
        nettest::Trickle sender;
        bool https;
        int32_t timeoutMs;
        long long latestMs; // the fetch has ended by then
        long long deadlineMs = 0; // the caller's deadline from the start; 0 none
    } const cases[] = {
        // Ended by its budget of one time-out: half the limit leaves room
        // for a loaded machine, and a fetch lengthened by the framing would
        // run to the limit.
        {.sender = nettest::Trickle::ChunkExtensions, .https = false, .timeoutMs = 2000, .latestMs = 4000},
        {.sender = nettest::Trickle::ChunkExtensions, .https = true, .timeoutMs = 2000, .latestMs = 4000},
        // Ended by the limit, four time-outs.
        {.sender = nettest::Trickle::PlainBody, .https = false, .timeoutMs = 500,
            .latestMs = XUrlFile::DocumentTimeLimit(500).count() + kSlackMs},
        // Ended by the caller's deadline, after one time-out (so the body's
        // budget is what it cuts short) and long before the limit of 12 s.
        {.sender = nettest::Trickle::PlainBody, .https = true, .timeoutMs = 3000, .latestMs = 3500 + kSlackMs,
            .deadlineMs = 3500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nettest::TrickleName(c.sender)) + (c.https ? " over TLS" : ""));
        std::atomic<bool> sentAll{false};
        Server server(
            [&](Server& s, Connection& conn, int) {
                s.Record(conn.ReadHead());
                sentAll = nettest::SendTrickle(s, conn, c.sender, kSendingMs);
            },
            c.https ? certificates.ServerContext("localhost", -1, 30, true) : nullptr);
        XUrlFile file;
        file.Connection().SetTimeout(c.timeoutMs);
        file.SetBodyTime(XUrlFile::BodyTime::Whole);
        if (c.deadlineMs != 0)
            file.SetDocumentDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(c.deadlineMs));

        const auto [opened, openError, body, readError, elapsed] =
            FetchByteByByte(file, server.Url("/doc", c.https, "localhost"));
        const bool serverWasSending = !sentAll;

        ASSERT_TRUE(opened) << NetErrorText(openError);
        EXPECT_FALSE(body.bytes.empty());
        EXPECT_EQ(body.last, -1);
        EXPECT_EQ(readError, kSocketTimedOut) << NetErrorText(readError);
        EXPECT_TRUE(serverWasSending) << "the fetch ended by its own deadline, not by the server";
        EXPECT_GE(elapsed, std::max<long long>(c.timeoutMs, c.deadlineMs) - 50);
        EXPECT_LT(elapsed, c.latestMs);
    }
}

} // namespace
