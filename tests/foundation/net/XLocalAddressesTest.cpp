/*
 * Checks how a machine's IPv4 addresses are chosen, parsed, formatted and listed. Most tests are
 * pure: they pass hand-made lists or strings in and compare text or numbers. The last one asks the
 * running system through GetLocalIPv4Addresses, inside a forked child whose findings return to the
 * parent over a pipe and an exit code.
 */
#include "foundation/net/XLocalAddresses.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/ListOf.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

using testsupport::ListOf;

namespace {

std::string Joined(const XStrList& list) { return list.Join(u",").ToUtf8(); }

TEST(XLocalAddresses, PreferredRangeIsTheFirstThatHasAnAddress)
{
    struct Case {
        const char* name;
        XStrList all;
        const char* expected;
    } const cases[] = {
        {"192.168 beats 10", ListOf({u"10.1.2.3", u"192.168.1.20"}), "192.168.1.20"},
        {"172.16/12 beats 10", ListOf({u"172.31.0.5", u"10.0.0.7"}), "172.31.0.5"},
        {"172.32 is outside 172.16/12", ListOf({u"172.32.0.1"}), ""},
        {"link-local alone", ListOf({u"169.254.10.20"}), "169.254.10.20"},
        {"public and loopback give nothing", ListOf({u"8.8.4.4", u"127.0.0.1"}), ""},
        {"all of the range in system order", ListOf({u"10.9.9.9", u"10.0.0.1", u"192.0.2.1"}), "10.9.9.9,10.0.0.1"},
        {"empty", ListOf({}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Joined(SelectPreferredAddresses(c.all)), c.expected);
    }
}

TEST(XLocalAddresses, ParseAndFormat)
{
    // Zero stands for text that does not have exactly four parts, whether there are too few or too
    // many.
    EXPECT_EQ(ParseIPv4(XStr(u"1.2.3")), 0u);
    // The first octet lands in the highest byte: 192 is 0xC0 and 168 is 0xA8.
    EXPECT_EQ(ParseIPv4(XStr(u"192.168.0.1")), 0xC0A80001u);
    EXPECT_EQ(ParseIPv4(XStr(u"1.2.3.4.5")), 0u);
    EXPECT_EQ(FormatIPv4(10, 0, 0, 7).ToUtf8(), "10.0.0.7");
}

TEST(XLocalAddresses, ListHelpers)
{
    XStrList list = ListOf({u"127.0.0.1", u"10.0.0.1", u"127.0.0.10", u"127.1.0.1"});

    EXPECT_TRUE(list.IsLoopbackAt(0));
    EXPECT_FALSE(list.IsLoopbackAt(1));
    // The list has four entries, so 4 is just past the end; an index outside the list answers
    // false.
    EXPECT_FALSE(list.IsLoopbackAt(4));
    EXPECT_FALSE(list.IsLoopbackAt(-1));

    list.RemoveStartingWith(u"127.0.0.1");
    EXPECT_EQ(Joined(list), "10.0.0.1,127.1.0.1");
}

// Runs in a private network namespace of a forked child: only the interfaces
// the test makes there exist.
TEST(XLocalAddresses, InterfacesThatAreUpAreListed)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    concurrencytest::Pipe pipe;

    // The lambda runs in the child, so a failure there can reach the parent only as an exit code:
    // 4 for the interface setup, 5 for an incomplete write.
    const int code = testsupport::RunInPrivateNetworkNamespace(
        [&] {
            // The semicolon separates the list taken before loopback is up from the one taken
            // after.
            std::string seen = Joined(GetLocalIPv4Addresses()) + ";";
            if (!testsupport::BringInterfaceUp("lo") || std::system("ip addr add 192.168.7.7/24 dev lo") != 0)
                return 4;
            seen += Joined(GetLocalIPv4Addresses());
            ssize_t n = ::write(pipe.writeEnd, seen.data(), seen.size());
            return n == static_cast<ssize_t>(seen.size()) ? 0 : 5;
        },
        testsupport::Loopback::Down);
    // While the parent still holds a write end, the read loop below would never see end of file.
    pipe.closeWrite();
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe.readEnd, buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));

    ASSERT_EQ(code, 0);
    // The loopback interface starts down in a new namespace, so nothing is listed.
    EXPECT_EQ(seen, ";127.0.0.1,192.168.7.7");
}

} // namespace
