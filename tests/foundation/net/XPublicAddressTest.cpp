// Which station addresses name this machine or a special address, in every
// spelling the resolver reads as a number.

#include "foundation/net/XPublicAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XPublicAddress, SpecialHostsInEverySpelling)
{
    struct Case {
        const char* host;
        bool special;
    };
    const Case cases[] = {
        {.host = "127.0.0.1", .special = true},
        {.host = "127.1", .special = true},
        {.host = "0x7f.0.0.1", .special = true},
        {.host = "2130706433", .special = true},
        {.host = "0177.0.0.1", .special = true},
        {.host = "0.0.0.0", .special = true},
        {.host = "169.254.1.1", .special = true},
        {.host = "224.0.0.251", .special = true},
        {.host = "255.255.255.255", .special = true},
        {.host = "::1", .special = true},
        {.host = "[::1]", .special = true},
        {.host = "::", .special = true},
        {.host = "fe80::1", .special = true},
        {.host = "ff02::1", .special = true},
        {.host = "::ffff:127.0.0.1", .special = true},
        {.host = "[::ffff:169.254.0.9]", .special = true},
        {.host = "localhost", .special = true},
        {.host = "LocalHost.", .special = true},
        {.host = "api.localhost", .special = true},
        {.host = "", .special = true},
        {.host = "8.8.8.8", .special = false},
        {.host = "192.168.1.20", .special = false},
        {.host = "::ffff:8.8.8.8", .special = false},
        {.host = "2001:db8::1", .special = false},
        {.host = "radio.example.org", .special = false},
        {.host = "notlocalhost", .special = false},
        {.host = "localhost.example.org", .special = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.special, IsSpecialHostText(c.host));
    }
}

TEST(XPublicAddress, HostOfAnAddress)
{
    struct Case {
        const char16_t* url;
        const char* host;
    };
    const Case cases[] = {
        {.url = u"http://radio.example.org/stream", .host = "radio.example.org"},
        {.url = u"HTTPS://radio.example.org:8443?x=1", .host = "radio.example.org"},
        {.url = u"http://user:pw@127.0.0.1:8000/", .host = "127.0.0.1"},
        {.url = u"http://radio.example.org@127.1/", .host = "127.1"},
        {.url = u"http://[::1]:8000/live", .host = "::1"},
        {.url = u"http://[fe80::1]/", .host = "fe80::1"},
        {.url = u"http://host#frag", .host = "host"},
        {.url = u"ftp://radio.example.org/", .host = ""},
        {.url = u"file:///etc/passwd", .host = ""},
    };
    for (const Case& c : cases) {
        // The UTF-16 address is converted so that a failing row shows up readably in the trace.
        SCOPED_TRACE(std::string(XStr(c.url).ToUtf8()));
        EXPECT_EQ(c.host, UrlHostText(XStr(c.url)));
    }
}

// Puts both ideas together: the address must be http or https, and its host must not be special.
TEST(XPublicAddress, OnlyPublicHttpAddressesPass)
{
    EXPECT_TRUE(IsPublicHttpUrl(XStr(u"http://radio.example.org/live.mp3")));
    EXPECT_TRUE(IsPublicHttpUrl(XStr(u"https://8.8.8.8/")));
    EXPECT_FALSE(IsPublicHttpUrl(XStr(u"http://127.1:8000/")));
    EXPECT_FALSE(IsPublicHttpUrl(XStr(u"http://[::1]/")));
    EXPECT_FALSE(IsPublicHttpUrl(XStr(u"http://localhost:631/")));
    EXPECT_FALSE(IsPublicHttpUrl(XStr(u"http://example.org@169.254.169.254/latest")));
    // For the ftp and file schemes UrlHostText gives an empty host, which IsSpecialHostText counts
    // as special.
    EXPECT_FALSE(IsPublicHttpUrl(XStr(u"ftp://radio.example.org/")));
    EXPECT_FALSE(IsPublicHttpUrl(XStr(u"file:///etc/passwd")));
}

} // namespace
