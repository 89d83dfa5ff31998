/*
 * Checks when a change of the local addresses calls for a restart: first the rule alone, then
 * AddressWatcher over scripted lists, then over the real interface list. The watcher is given a
 * period, a function that reads the addresses and one that is called for a restart. From Start to
 * Stop it calls them on a thread of its own, so what the tests share with them is atomic or behind
 * a mutex. The tests follow its progress by the reads it makes, not by assuming how long a look
 * takes.
 */
#include "server/supervisor/AddressWatcher.h"

#include "foundation/net/XLocalAddresses.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/ListOf.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

using testsupport::ListOf;

namespace {

// The rule these cases pin down: restart when there is a usable address now and none of the
// previous usable ones is left. The 127 addresses do not count as usable, and the order plays no
// part.
TEST(AddressWatcher, RestartRule)
{
    struct Case {
        const char* name;
        XStrList previous;
        XStrList current;
        bool restart;
    } const cases[] = {
        {"a second address while the first stays", ListOf({u"192.168.1.5"}), ListOf({u"192.168.1.5", u"10.0.0.2"}), false},
        {"the only usable address replaced", ListOf({u"192.168.1.5"}), ListOf({u"192.168.7.9"}), true},
        {"loopback only, changing", ListOf({u"127.0.0.1"}), ListOf({u"127.0.0.1", u"127.0.1.1"}), false},
        {"first usable address comes up", ListOf({u"127.0.0.1"}), ListOf({u"127.0.0.1", u"10.1.1.1"}), true},
        {"empty previous list", ListOf({}), ListOf({u"10.1.1.1"}), true},
        {"all addresses gone", ListOf({u"10.1.1.1"}), ListOf({}), false},
        {"unchanged", ListOf({u"127.0.0.1", u"10.1.1.1"}), ListOf({u"10.1.1.1", u"127.0.0.1"}), false},
        {"one of two usable remains", ListOf({u"10.1.1.1", u"10.2.2.2"}), ListOf({u"10.2.2.2", u"10.3.3.3"}), false},
        {"exact text, not a prefix", ListOf({u"10.1.1.1"}), ListOf({u"10.1.1.10"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AddressesCallForRestart(c.previous, c.current), c.restart);
    }
}

TEST(AddressWatcher, PostsOnceWhenTheAddressesMoveAndStopsAtOnce)
{
    std::mutex mutex;
    std::vector<XStrList> script = {ListOf({u"127.0.0.1", u"192.168.1.5"}), ListOf({u"127.0.0.1", u"192.168.1.5"}),
                                    ListOf({u"127.0.0.1", u"192.168.1.5", u"10.0.0.2"}), ListOf({u"127.0.0.1", u"10.0.0.2"}),
                                    ListOf({u"127.0.0.1", u"172.16.0.9"})};
    size_t next = 0;
    std::atomic<int> restarts{0};
    std::atomic<bool> done{false};
    AddressWatcher watcher({20ms,
                            [&] {
                                std::lock_guard lock(mutex);
                                // Asked once more after the last list: that
                                // one has been compared with its previous.
                                if (next >= script.size())
                                    done = true;
                                return script[std::min(next++, script.size() - 1)];
                            },
                            [&] { ++restarts; }});

    watcher.Start();
    for (auto until = std::chrono::steady_clock::now() + 30s; !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    watcher.Stop();

    EXPECT_TRUE(done);
    // Only the move from 10.0.0.2 to 172.16.0.9 leaves no old usable address.
    EXPECT_EQ(restarts, 1);

    // With a period of a minute, a stop that waited for the next look would
    // take a minute; it ends the wait instead.
    std::atomic<int> reads{0};
    AddressWatcher patient({60s,
                            [&] {
                                ++reads;
                                return ListOf({u"127.0.0.1"});
                            },
                            [] {}});
    patient.Start();
    for (auto until = std::chrono::steady_clock::now() + 30s; reads == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(reads, 1) << "the first look, before the wait";
    auto begin = std::chrono::steady_clock::now();
    patient.Stop();
    // Half the period: far more than a prompt stop needs, and still well short of the minute a
    // full wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(reads, 1);
}

// The real interface list in a private network namespace of a forked child.
TEST(AddressWatcher, NoticesAMovedAddressInANetworkNamespace)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();

    // Runs in the child, where failed assertions would not reach this process, so each outcome is
    // an exit code. Beside those named at the end, 4, 6 and 8 mean that an ip command failed.
    const int code = testsupport::RunInPrivateNetworkNamespace([] {
        if (std::system("ip addr add 192.168.7.7/24 dev lo") != 0)
            return 4;
        std::atomic<int> restarts{0};
        std::atomic<int> looks{0};
        AddressWatcher watcher({50ms,
                                [&] {
                                    ++looks;
                                    return GetLocalIPv4Addresses();
                                },
                                [&] { ++restarts; }});
        // Waits until the watcher has begun two more looks: the first of them
        // began after what came before this wait, and its comparison (and
        // any restart) ended before the second began.
        const auto lookedTwiceMore = [&looks] {
            const int from = looks;
            // One look more would not be enough: with from at 3, look 4 may have only begun, while
            // the start of look 5 shows that the comparison after look 4 is done.
            return concurrencytest::Eventually([&] { return looks >= from + 2; });
        };
        watcher.Start();
        if (!concurrencytest::Eventually([&] { return looks >= 1; }) || !lookedTwiceMore())
            return 10;
        if (restarts != 0)
            return 5;
        if (std::system("ip addr add 10.9.9.9/24 dev lo") != 0) // a second address: nothing
            return 6;
        if (!lookedTwiceMore())
            return 10;
        if (restarts != 0)
            return 7;
        if (std::system("ip addr del 192.168.7.7/24 dev lo && ip addr del 10.9.9.9/24 dev lo && "
                        "ip addr add 172.20.0.1/24 dev lo") != 0)
            return 8;
        for (int i = 0; i < 1500 && restarts == 0; ++i) // at least 30 s
            ::usleep(20000);
        watcher.Stop();
        return restarts == 1 ? 0 : 9;
    });

    EXPECT_EQ(code, 0) << "exit codes: 5/7 restart too early, 9 none or several, 10 the watcher stopped looking";
}

} // namespace
