/*
 * Runs tables of inputs through the URL parser, the URL encoder and decoder, and the HTTP header
 * functions. In the URL half an XUrlParts is filled by Parse and then read or turned back into
 * text by ToText. The header half works on an XStrList with one header line per entry, which the
 * lookups search and SplitHeaderLines fills from raw bytes. Results are compared as UTF-8, and
 * SCOPED_TRACE adds the row to a failure message in the table loops.
 */
#include "foundation/net/XHttpClient.h"
#include "foundation/net/XUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Utf8(const XStr& s) { return s.ToUtf8(); }

TEST(XUrlParts, ParsesAddresses)
{
    // The defaults let a row for a refused address give just its name, its text and ok = false.
    // The loop stops before the other fields for such a row, so their defaults are not compared
    // with anything.
    struct Case {
        const char* name = "";
        const char16_t* text = u"";
        bool ok = false;
        // The host keeps its letters as written, "Host" staying capital, although the scheme
        // beside it is matched without regard to case.
        const char* host = "";
        // A missing port becomes 80, or 443 for https. Zero and 70000 are out of range, and
        // 4294967376 is 2^32 + 80, so a parser that let a 32-bit number wrap would take it for
        // port 80.
        int port = 0;
        // The path includes the query, as in "/a/b?c=1", and an address without a path gets "/".
        const char* path = "";
        bool https = false;
    } const cases[] = {
        {.name = "capital https scheme", .text = u"HTTPS://Host:8443/a/b?c=1", .ok = true, .host = "Host", .port = 8443,
         .path = "/a/b?c=1", .https = true},
        {.name = "bare host", .text = u"radio.example", .ok = true, .host = "radio.example", .port = 80, .path = "/",
         .https = false},
        {.name = "https default port", .text = u"https://h/x", .ok = true, .host = "h", .port = 443, .path = "/x",
         .https = true},
        {.name = "http with port", .text = u"http://h:8080/x", .ok = true, .host = "h", .port = 8080, .path = "/x",
         .https = false},
        {.name = "no scheme with port and path", .text = u"h:81/p", .ok = true, .host = "h", .port = 81, .path = "/p",
         .https = false},
        {.name = "colon in path is not a port", .text = u"http://h/a:b", .ok = true, .host = "h", .port = 80,
         .path = "/a:b", .https = false},
        {.name = "ftp scheme", .text = u"ftp://h/x", .ok = false},
        {.name = "begins with slash", .text = u"/local/file", .ok = false},
        {.name = "no host", .text = u"http:///x", .ok = false},
        {.name = "colon first", .text = u":80/x", .ok = false},
        {.name = "port zero", .text = u"http://h:0/", .ok = false},
        {.name = "port too large", .text = u"http://h:70000/", .ok = false},
        {.name = "port wrapping into range", .text = u"http://h:4294967376/", .ok = false},
        {.name = "line break in path", .text = u"http://h/a\r\nX-Injected: 1", .ok = false},
        {.name = "control character in host", .text = u"http://h\x01/", .ok = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XUrlParts parts;

        bool ok = parts.Parse(XStr(c.text));

        ASSERT_EQ(ok, c.ok);
        // After a refused address the contents of parts are left open, so nothing more is checked.
        if (!c.ok)
            continue;
        EXPECT_EQ(Utf8(parts.host), c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(Utf8(parts.path), c.path);
        EXPECT_EQ(parts.https, c.https);
    }
}

TEST(XUrlParts, ToTextResolvesPaths)
{
    struct Case {
        const char* name;
        const char16_t* base;
        // A path that begins with a slash replaces the whole base path. Any other replaces what
        // follows the last slash, so "/dir/a.m3u" with "next.mp3" gives "/dir/next.mp3".
        const char16_t* path;
        const char* expected;
    } const cases[] = {
        {.name = "relative to folder", .base = u"http://h/dir/a.m3u", .path = u"next.mp3",
         .expected = "http://h/dir/next.mp3"},
        {.name = "absolute path", .base = u"http://h/dir/a.m3u", .path = u"/b", .expected = "http://h/b"},
        {.name = "keeps scheme and port", .base = u"https://h:8443/dir/a", .path = u"/b",
         .expected = "https://h:8443/b"},
        {.name = "default https port left out", .base = u"https://h:443/a", .path = u"b", .expected = "https://h/b"},
        {.name = "port 443 over http kept", .base = u"http://h:443/a", .path = u"b", .expected = "http://h:443/b"},
        {.name = "root base", .base = u"http://h", .path = u"x", .expected = "http://h/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XUrlParts parts;
        ASSERT_TRUE(parts.Parse(XStr(c.base)));

        // The port is written unless it is the default of the scheme in use: 443 disappears from
        // an https address but stays in an http one.
        EXPECT_EQ(Utf8(parts.ToText(XStr(c.path))), c.expected);
    }
}

TEST(XUrl, IsHttpUrlIgnoresCase)
{
    struct Case {
        const char16_t* text;
        bool expected;
    } const cases[] = {
        {u"HTTP://host/x", true}, {u"https://h", true},     {u"HtTpS://h", true},
        {u"http:/h", false},      {u"/music/a.mp3", false}, {u"ftp://h", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.text).ToUtf8());
        EXPECT_EQ(IsHttpUrl(XStr(c.text)), c.expected);
    }
}

TEST(XUrl, UrlEncodeAndDecode)
{
    struct Case {
        const char* name;
        const char16_t* text;
        const char16_t* encoded;
    } const encodeCases[] = {
        {.name = "space slash umlaut", .text = u"a b/\u00fc", .encoded = u"a+b%2F%C3%BC"},
        {.name = "kept characters", .text = u"Az09-._", .encoded = u"Az09-._"},
        {.name = "tilde is encoded", .text = u"~x", .encoded = u"%7Ex"},
        {.name = "non-BMP character", .text = u"\U0001F3B5", .encoded = u"%F0%9F%8E%B5"},
    };
    // Decoding starts from the table's own encoded text, not from the encoder's result, so a
    // mistake made alike in both directions still shows.
    for (const Case& c : encodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlEncode(XStr(c.text)).ToUtf8(), XStr(c.encoded).ToUtf8());
        EXPECT_EQ(UrlDecode(XStr(c.encoded)).ToUtf8(), XStr(c.text).ToUtf8());
    }

    // These rows test decoding alone, since UrlEncode would not write such input. In "%4a+%zz" the
    // first escape is byte 0x4A, "J", the plus becomes a space, and "%zz" is copied because z is
    // no hex digit. The last row holds a lone surrogate, and its literal is split because the b
    // after it would otherwise be read as part of the hex escape.
    const Case decodeCases[] = {
        {.name = "lower hex, plus, bad escape", .text = u"J %zz", .encoded = u"%4a+%zz"},
        {.name = "percent at the end", .text = u"a%", .encoded = u"a%"},
        {.name = "percent with one digit at the end", .text = u"a%4", .encoded = u"a%4"},
        {.name = "non-ASCII kept as itself", .text = u"M\u00fcller \u00e9t\u00e9", .encoded = u"M\u00fcller+\u00e9t\u00e9"},
        {.name = "non-BMP kept", .text = u"\U0001F3B5!", .encoded = u"\U0001F3B5%21"},
        {.name = "escaped UTF-8 beside raw text", .text = u"\u00fc\u00fc", .encoded = u"%C3%BC\u00fc"},
        {.name = "byte of an undecodable name kept", .text = u"a\xDCFF" u"b", .encoded = u"a\xDCFF" u"b"},
    };
    for (const Case& c : decodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlDecode(XStr(c.encoded)).ToUtf8(), XStr(c.text).ToUtf8());
    }
}

TEST(XHttpHeaders, LookUps)
{
    // The list holds near misses on purpose: "X-Content-Type" ends in the name looked up, and a
    // second Content-Type follows the first, whose value must win. The values also differ in the
    // spaces around them, which the lookup trims.
    XStrList headers;
    for (const char16_t* line : {u"Content-Type:  audio/mpeg ", u"content-length: 1234", u"Transfer-Encoding: Chunked",
                                 u"X-Content-Type: wrong", u"Location:next.mp3", u"Content-Type: second"})
        headers.Add(line);

    EXPECT_TRUE(HasHeader(headers, u"content-type"));
    EXPECT_TRUE(HasHeader(headers, u"LOCATION:"));
    EXPECT_FALSE(HasHeader(headers, u"Content"));
    EXPECT_EQ(GetHeaderValue(headers, u"content-type").ToUtf8(), "audio/mpeg");
    EXPECT_EQ(GetHeaderValue(headers, u"location").ToUtf8(), "next.mp3");
    // A missing header gives an empty value, just as a header with nothing after its colon would,
    // so HasHeader is what tells the two apart.
    EXPECT_EQ(GetHeaderValue(headers, u"missing").ToUtf8(), "");
    EXPECT_EQ(GetHeaderContentLength(headers), 1234);
    EXPECT_TRUE(IsChunkedTransfer(headers));

    AddHeader(headers, XStr(u"user-agent"), XStr(u"Tonewright"));
    EXPECT_EQ(headers.At(headers.GetCount() - 1).ToUtf8(), "user-agent: Tonewright");
}

TEST(XHttpHeaders, ContentLengthAndChunkedValues)
{
    struct Case {
        const char16_t* line;
        // A length of -1 means that no usable length was given, whether the header is absent,
        // empty or negative. A number too large for the type is held at INT64_MAX.
        int64_t length;
        // The whole value has to be "chunked", so neither "gzip, chunked" nor "chunkedx" counts.
        bool chunked;
    } const cases[] = {
        {u"Content-Length: 0", 0, false},
        {u"Content-Length:", -1, false},
        {u"Content-Length: -5", -1, false},
        {u"Content-Length: 99999999999999999999999", INT64_MAX, false},
        {u"Transfer-Encoding: chunked", -1, true},
        {u"Transfer-Encoding: gzip, chunked", -1, false},
        {u"Transfer-Encoding: chunkedx", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.line).ToUtf8());
        XStrList headers;
        headers.Add(c.line);
        EXPECT_EQ(GetHeaderContentLength(headers), c.length);
        EXPECT_EQ(IsChunkedTransfer(headers), c.chunked);
    }
}

TEST(XHttpHeaders, StatusLines)
{
    struct Case {
        const char16_t* line;
        bool ok;
        const char* version;
        int code;
        // The reason may be missing and may contain spaces, as in "Not Found", but a line without
        // a code is refused.
        const char* reason;
    } const cases[] = {
        {u"HTTP/1.1 200 OK", true, "HTTP/1.1", 200, "OK"},
        {u"HTTP/1.0 404 Not Found", true, "HTTP/1.0", 404, "Not Found"},
        {u"ICY 200", true, "ICY", 200, ""},
        {u"HTTP/1.1", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.line).ToUtf8());
        XHttpStatus status;
        ASSERT_EQ(ParseStatusLine(status, XStr(c.line)), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(status.version.ToUtf8(), c.version);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.reason.ToUtf8(), c.reason);
        EXPECT_EQ(status.line.ToUtf8(), XStr(c.line).ToUtf8());
    }
}

TEST(XHttpHeaders, SplitHead)
{
    std::string text = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nIcy-Name: Caf\xC3\xA9\r\n\r\n";
    std::vector<uint8_t> head(text.begin(), text.end());
    XStr statusLine;
    XStrList headers;
    // This entry must be gone after the split, which shows that the list is replaced and not added
    // to.
    headers.Add(u"stale");

    ASSERT_TRUE(SplitHeaderLines(head, statusLine, headers));

    EXPECT_EQ(statusLine.ToUtf8(), "HTTP/1.0 200 OK");
    ASSERT_EQ(headers.GetCount(), 2);
    EXPECT_EQ(headers.At(0).ToUtf8(), "Content-Type: text/plain");
    EXPECT_EQ(headers.At(1).ToUtf8(), "Icy-Name: Caf\xC3\xA9");
    // A head made of blank lines has no status line, so the split reports failure.
    std::vector<uint8_t> blank = {'\r', '\n', '\r', '\n'};
    EXPECT_FALSE(SplitHeaderLines(blank, statusLine, headers));
}

} // namespace
