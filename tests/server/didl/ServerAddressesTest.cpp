/*
 * Tests which IPv4 addresses the server names itself by and how such an address is put into a base
 * URL. The choice is tested twice: as a plain function over given interface lists, and against
 * real interfaces in a network namespace of its own. Results are joined with commas, so order and
 * count are compared in one string.
 */
#include "server/didl/ServerAddresses.h"

#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string Joined(const std::vector<std::string>& list)
{
    std::string text;
    for (const std::string& a : list)
        text += (text.empty() ? "" : ",") + a;
    return text;
}

TEST(GetServerAddresses, RequestAddressOrTheInterfaces)
{
    // The first part of an address is the highest byte: 0x7F000001 is 127.0.0.1.
    const std::vector<uint32_t> machine = {0x7F000001, 0xC0A80114, 0x0A000003}; // 127.0.0.1 192.168.1.20 10.0.0.3
    struct Case {
        const char* name;
        std::string local;
        std::vector<uint32_t> interfaces;
        const char* expected;
    } const cases[] = {
        {"the request's address alone", "192.168.1.20", machine, "192.168.1.20"},
        {"any request address, loopback too", "127.0.0.1", machine, "127.0.0.1"},
        {"written in its plain form", "010.000.000.001", machine, "10.0.0.1"},
        {"0.0.0.0 gives the interfaces without loopback", "0.0.0.0", machine, "192.168.1.20,10.0.0.3"},
        {"no request gives the same", "", machine, "192.168.1.20,10.0.0.3"},
        {"loopback alone without other interfaces", "", {0x7F000001}, "127.0.0.1"},
        {"loopback alone without any interface", "", {}, "127.0.0.1"},
        {"unspecified interface address left out", "", {0, 0x7F000001, 0xC0A80114}, "192.168.1.20"},
        {"one other interface", "", {0xC0A80114, 0x7F000001}, "192.168.1.20"},
        {"other loopback addresses stay", "", {0x7F000001, 0x7F000101}, "127.0.1.1"},
        {"not an IPv4 address: IPv6", "::1", machine, "192.168.1.20,10.0.0.3"},
        {"not an IPv4 address: three parts", "1.2.3", machine, "192.168.1.20,10.0.0.3"},
        {"not an IPv4 address: part above 255", "256.1.1.1", machine, "192.168.1.20,10.0.0.3"},
        {"not an IPv4 address: blank", " 10.0.0.1", machine, "192.168.1.20,10.0.0.3"},
        {"not an IPv4 address: trailing dot", "10.0.0.1.", machine, "192.168.1.20,10.0.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> addresses = {"stale"};

        SelectServerAddresses(addresses, c.local, c.interfaces);

        EXPECT_EQ(Joined(addresses), c.expected);
    }
}

// Runs in a private network namespace of a forked child: only the interfaces
// the test makes there exist.
TEST(GetServerAddresses, ReadsTheMachinesInterfaces)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    concurrencytest::Pipe pipe;

    // The work happens in a child process, where a failed expectation would not reach this test.
    // The child therefore sends the texts through the pipe and reports trouble by its exit code: 4
    // for the interface set-up, 5 for an incomplete write.
    const int code = testsupport::RunInPrivateNetworkNamespace(
        [&] {
            std::vector<std::string> addresses;
            GetServerAddresses(addresses, "");
            std::string seen = Joined(addresses) + ";";
            if (!testsupport::BringInterfaceUp("lo")
                || std::system("ip addr add 192.168.7.7/24 dev lo && ip addr add 10.1.2.3/8 dev lo") != 0)
                return 4;
            GetServerAddresses(addresses, "0.0.0.0");
            seen += Joined(addresses) + ";";
            GetServerAddresses(addresses, "192.168.1.20");
            seen += Joined(addresses);
            ssize_t n = ::write(pipe.writeEnd, seen.data(), seen.size());
            return n == static_cast<ssize_t>(seen.size()) ? 0 : 5;
        },
        testsupport::Loopback::Down);
    // The parent's own write end must be closed before reading, or the loop below would never see
    // the end of the data.
    pipe.closeWrite();
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe.readEnd, buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));

    ASSERT_EQ(code, 0);
    // Nothing is up in a new namespace, so the loopback address stands alone;
    // once other addresses exist it is left out.
    EXPECT_EQ(seen, "127.0.0.1;192.168.7.7,10.1.2.3;192.168.1.20");
}

TEST(MakeServerUrl, TheBaseWithTheAddressAsItsHost)
{
    struct Case {
        const char* base;
        const char* address;
        const char* url;
    };
    // The scheme, port and path stay and the host alone is exchanged, including a bracketed IPv6
    // host. A base without a scheme works too. A percent sign becomes %25, so a base that is
    // already encoded would be encoded a second time.
    const Case cases[] = {
        {"http://0.0.0.0:26125/content", "192.168.1.20", "http://192.168.1.20:26125/content"},
        {"http://127.0.0.1:26126/aa", "10.0.0.5", "http://10.0.0.5:26126/aa"},
        {"http://host/content", "10.0.0.5", "http://10.0.0.5/content"},
        {"http://host:8080", "10.0.0.5", "http://10.0.0.5:8080"},
        {"http://[::1]:26125/content", "10.0.0.5", "http://10.0.0.5:26125/content"},
        {"host:26125/content", "10.0.0.5", "10.0.0.5:26125/content"},
        // Space ! " < > \ ^ ` { | } and the percent sign are encoded, and so
        // are control bytes and bytes above 126; the rest stays.
        {"http://h:1/a b!\"<>\\^`{|}%~/\x01\x7F\xC3\xA9'()*", "10.0.0.5",
         "http://10.0.0.5:1/a%20b%21%22%3C%3E%5C%5E%60%7B%7C%7D%25~/%01%7F%C3%A9'()*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(c.url, MakeServerUrl(c.base, c.address));
    }
}

} // namespace
