#include "kit/PltUPnP.h"
#include "kit/internal/LoopFaults.h"

#include "foundation/core/CallOnDestroy.h"

#include "tests/kit/KitTestSupport.h"
#include "tests/kit/TestDevice.h"
#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using kit::internal::LoopFaults;
using kittest::NetworkTest;
using namespace std::chrono_literals;
using kittest::TestDevice;

namespace {

constexpr const char* kUuid = "0a1b2c3d-4e5f-6a7b-1-123456789abc";
constexpr const char* kDeviceType = "urn:schemas-tundo-test:device:Tester:1";

// One datagram and the address it came from.
struct Received {
    std::string text;
    std::string from;
};

// The datagrams that reach fd within ms.
std::vector<Received> ReceiveFor(int fd, int ms)
{
    std::vector<Received> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return out;
        char buffer[2048];
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        char address[INET_ADDRSTRLEN] = {};
        if (n > 0)
            out.push_back({std::string(buffer, static_cast<size_t>(n)),
                           ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address)});
    }
}

// A UDP socket on one of this machine's addresses (the loopback unless
// said) that sends a search to the discovery group from there and collects
// the answers.
struct Searcher {
    explicit Searcher(const char* source = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
            && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) == 0;
    }
    ~Searcher() { ::close(fd); }

    void Search(const std::string& st, int mx)
    {
        const std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
            + std::to_string(mx) + "\r\nST: " + st + "\r\n\r\n";
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        to.sin_addr.s_addr = htonl(0xEFFFFFFA);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<std::string> Collect(int ms)
    {
        std::vector<std::string> answers;
        for (Received& r : ReceiveFor(fd, ms))
            answers.push_back(std::move(r.text));
        return answers;
    }
    // The first answer; empty when none came within ms (a bound against
    // hanging only: it returns as soon as one arrives).
    std::string FirstAnswer(int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return {};
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    int fd;
    bool bound = false;
};

std::string HeaderOf(const std::string& message, const std::string& name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const size_t start = at + name.size() + 4;
    return message.substr(start, message.find("\r\n", start) - start);
}

// A socket that joins the discovery group on the interface of an address
// (the loopback unless said) and collects what is sent there.
struct GroupListener {
    explicit GroupListener(const char* interfaceAddress = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        ip_mreq m {};
        m.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
        ::inet_pton(AF_INET, interfaceAddress, &m.imr_interface);
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    ~GroupListener() { ::close(fd); }
    // The source addresses of the searches that arrive within ms.
    std::vector<std::string> SearchSources(int ms)
    {
        std::vector<std::string> sources;
        for (const Received& r : ReceiveFor(fd, ms)) {
            if (r.text.rfind("M-SEARCH", 0) == 0)
                sources.push_back(r.from);
        }
        return sources;
    }
    // Announcements of the given NTS that arrive within ms.
    int Count(const std::string& nts, int ms)
    {
        const std::vector<Received> all = ReceiveFor(fd, ms);
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const Received& r) { return HeaderOf(r.text, "NTS") == nts; }));
    }
    int fd;
};

class FakeClock : public PLT_AnnounceClock {
public:
    std::chrono::steady_clock::time_point Now() override
    {
        std::lock_guard guard(lock);
        return now;
    }
    bool WaitUntil(std::chrono::steady_clock::time_point at, int stopFd) override
    {
        std::unique_lock guard(lock);
        waiting = true;
        changed.notify_all();
        while (now < at) {
            guard.unlock();
            pollfd p = {stopFd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0)
                return false;
            guard.lock();
        }
        waiting = false;
        return true;
    }
    void Advance(std::chrono::seconds by)
    {
        std::lock_guard guard(lock);
        now += by;
    }
    bool WaitForWaiter()
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return waiting; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point now {};
    bool waiting = false;
};

} // namespace

// A real control point (GUPnP) finds the device on the loopback and on a veth
// interface, each with that interface's address, introspects it, calls an
// action, gets the faults, receives the first and the moderated
// notifications, and sees the device leave when the engine stops.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, GupnpControlPointFindsAndUsesTheDeviceOnEveryInterface)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "no /usr/bin/python3";
    ASSERT_TRUE(AddVethPair());
    PLT_UPnP engine;
    auto device = std::make_shared<TestDevice>(kUuid);
    ASSERT_EQ(engine.AddDevice(device), NPT_SUCCESS);
    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    const std::string port = std::to_string(device->GetPort());
    const std::string command = std::string("/usr/bin/python3 ") + KIT_TEST_SOURCE_DIR "/gupnp_client.py " + kDeviceType
        + " lo vk0 2>&1";
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    std::vector<std::string> lines;
    char line[4096];
    int bumped = 0;
    bool stopped = false;
    while (std::fgets(line, sizeof line, client)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        lines.push_back(text);
        if (text.rfind("NOTIFY", 0) == 0 && text.find("bump3") != std::string::npos)
            ++bumped;
        if (bumped >= 2 && !stopped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            engine.Stop();
            stopped = true;
        }
    }
    ::pclose(client);
    engine.Stop();
    auto has = [&](const std::string& wanted) {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    };
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    SCOPED_TRACE(all);
    EXPECT_TRUE(has("FOUND lo http://127.0.0.1:" + port + "/DeviceDescription.xml Test <Device>"));
    EXPECT_TRUE(has("FOUND vk0 http://192.0.2.1:" + port + "/DeviceDescription.xml Test <Device>"));
    for (const char* iface : {"lo", "vk0"}) {
        SCOPED_TRACE(iface);
        const std::string i = iface;
        EXPECT_TRUE(has("ACTIONS " + i + " Browse,Echo,Fail"));
        EXPECT_TRUE(has("ECHO " + i + " OK hello " + i));
        EXPECT_TRUE(has("FAIL-UNKNOWN " + i + " FAULT 401"));
        EXPECT_TRUE(has("FAIL-MISSING " + i + " FAULT 402"));
        // The first notification carries the value at subscription time:
        // "initial", or "bump3" when the other interface's client bumped first.
        const std::string prefix = "NOTIFY " + i + " Moderated ";
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        ASSERT_NE(first, lines.end());
        const std::string initial = first->substr(prefix.size());
        EXPECT_TRUE(initial == "initial" || initial == "bump3") << initial;
        EXPECT_TRUE(has("NOTIFY " + i + " Moderated bump3"));
        EXPECT_FALSE(has("NOTIFY " + i + " Moderated bump1"));
        EXPECT_TRUE(has("BYEBYE " + i));
    }
}

TUNDO_TEST_F(PLT_UPnP, NetworkTest, StartFailsWithBindFailureWhenASocketHoldsPort1900)
{
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    PLT_UPnP engine;
    engine.AddDevice(std::make_shared<TestDevice>(kUuid));

    EXPECT_EQ(engine.Start(), NPT_ERROR_BIND_FAILED);
    EXPECT_EQ(engine.Start(), -20409);

    ::close(holder);
    EXPECT_EQ(engine.Start(), NPT_SUCCESS);
    EXPECT_EQ(engine.Stop(), NPT_SUCCESS);
    EXPECT_EQ(engine.Stop(), NPT_SUCCESS);
}

// A device whose port is taken moves to a random port and says so in its
// answers; without port rebinding it stays unannounced while Start succeeds.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, BusyPortGivesAFallbackLocation)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    ::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(holder, 1);
    socklen_t length = sizeof any;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length);
    const uint16_t busy = ntohs(any.sin_port);
    PLT_UPnP engine;
    auto moving = std::make_shared<TestDevice>(kUuid, busy, true);
    auto stuck = std::make_shared<TestDevice>("0a1b2c3d-4e5f-6a7b-2-123456789abc", busy, false);
    engine.AddDevice(moving);
    engine.AddDevice(stuck);
    Searcher searcher;

    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    searcher.Search("upnp:rootdevice", 1);
    const std::vector<std::string> answers = searcher.Collect(1500);

    EXPECT_TRUE(moving->IsStarted());
    EXPECT_FALSE(stuck->IsStarted());
    EXPECT_GE(moving->GetPort(), 50000);
    EXPECT_LE(moving->GetPort(), 64999);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(HeaderOf(answers[0], "LOCATION"),
              "http://127.0.0.1:" + std::to_string(moving->GetPort()) + "/DeviceDescription.xml");
    EXPECT_EQ(HeaderOf(answers[0], "USN"), std::string("uuid:") + kUuid + "::upnp:rootdevice");
    EXPECT_EQ(HeaderOf(answers[0], "CACHE-CONTROL"), "max-age=1800");
    engine.Stop();
    ::close(holder);
}

TUNDO_TEST_F(PLT_UPnP, NetworkTest, AnswersSearchesForEachTargetOfTheDevice)
{
    PLT_UPnP engine;
    auto device = std::make_shared<TestDevice>(kUuid);
    engine.AddDevice(device);
    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    struct Case {
        const char* st;
        size_t answers;
        const char* usn;
    };
    const Case cases[] = {
        {"ssdp:all", 4, nullptr},
        {"upnp:rootdevice", 1, "::upnp:rootdevice"},
        {"uuid:0a1b2c3d-4e5f-6a7b-1-123456789abc", 1, ""},
        {"urn:schemas-tundo-test:device:Tester:1", 1, "::urn:schemas-tundo-test:device:Tester:1"},
        {"urn:schemas-tundo-test:service:Echo:1", 1, "::urn:schemas-tundo-test:service:Echo:1"},
        {"urn:schemas-tundo-test:service:Echo:2", 0, nullptr},
        {"urn:schemas-other:device:Tester:1", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.st);
        Searcher searcher;
        searcher.Search(c.st, 1);
        const std::vector<std::string> answers = searcher.Collect(1300);

        EXPECT_EQ(answers.size(), c.answers);
        if (c.usn && !answers.empty()) {
            EXPECT_EQ(HeaderOf(answers[0], "USN"), std::string("uuid:") + kUuid + c.usn);
            EXPECT_EQ(HeaderOf(answers[0], "ST"), c.st);
        }
    }
    engine.Stop();
}

// Searches reach the device's veth interface from two addresses of a peer
// network namespace: one in the interface's subnet is answered with the
// interface's LOCATION, one from outside it (routed there, so an answer
// could reach it) is ignored, though its search arrives like the other.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, IgnoresSearchesFromOutsideTheInterfacesSubnets)
{
    ASSERT_TRUE(AddVethPair());
    ASSERT_EQ(std::system("ip route add 198.51.100.0/24 dev vk0"), 0);
    GroupListener watcher("192.0.2.1");
    PLT_UPnP engine;
    auto device = std::make_shared<TestDevice>(kUuid);
    engine.AddDevice(device);
    ASSERT_EQ(engine.Start(), NPT_SUCCESS);

    // The peer: a thread in a namespace of its own, which vk1 moves into.
    std::mutex lock;
    std::condition_variable changed;
    int peerThread = 0;
    bool moved = false;
    std::string peerFailure;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
    std::thread peer([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::lock_guard guard(lock);
            peerFailure = "unshare failed";
            peerThread = -1;
            changed.notify_all();
            return;
        }
        {
            std::unique_lock guard(lock);
            peerThread = static_cast<int>(::gettid());
            changed.notify_all();
            changed.wait(guard, [&] { return moved; });
        }
        // Programs started from this thread run in its namespace.
        if (std::system("ip link set lo up && ip link set vk1 up && ip addr add 192.0.2.2/24 dev vk1 && "
                        "ip addr add 198.51.100.7/24 dev vk1") != 0) {
            peerFailure = "setting up vk1 failed";
            return;
        }
        Searcher near("192.0.2.2");
        Searcher far("198.51.100.7");
        if (!near.bound || !far.bound) {
            peerFailure = "binding the searchers failed";
            return;
        }
        near.Search("upnp:rootdevice", 1);
        far.Search("upnp:rootdevice", 1);
        inside = near.Collect(1500);
        outside = far.Collect(500);
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return peerThread != 0; });
    }
    const bool movedVeth =
        peerThread > 0 && std::system(("ip link set vk1 netns " + std::to_string(peerThread)).c_str()) == 0;
    {
        std::lock_guard guard(lock);
        moved = true;
        changed.notify_all();
    }
    const std::vector<std::string> seen = watcher.SearchSources(2500);
    peer.join();
    engine.Stop();

    ASSERT_TRUE(movedVeth) << peerFailure;
    ASSERT_EQ(peerFailure, "");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "192.0.2.2"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "198.51.100.7"), seen.end());
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(HeaderOf(inside[0], "LOCATION"),
              "http://192.0.2.1:" + std::to_string(device->GetPort()) + "/DeviceDescription.xml");
    EXPECT_TRUE(outside.empty());
}

// Announcements: alive at start, again each time the 60 s cadence comes
// round (here on a clock the test moves), and goodbye at stop.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, AnnouncesAtStartEverySixtySecondsAndSaysGoodbye)
{
    GroupListener group;
    auto clock = std::make_shared<FakeClock>();
    PLT_UPnP engine;
    engine.SetAnnounceClockForTesting(clock);
    engine.AddDevice(std::make_shared<TestDevice>(kUuid));

    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    EXPECT_EQ(group.Count("ssdp:alive", 300), 4); // root, uuid, device type, one service
    ASSERT_TRUE(clock->WaitForWaiter());
    clock->Advance(std::chrono::seconds(59));
    EXPECT_EQ(group.Count("ssdp:alive", 300), 0);
    clock->Advance(std::chrono::seconds(1));
    EXPECT_EQ(group.Count("ssdp:alive", 500), 4);

    engine.Stop();
    EXPECT_EQ(group.Count("ssdp:byebye", 300), 4);
}

// A listener round that keeps throwing is followed by a pause before the
// next one, longer after each failure in a row: the rounds do not follow
// one another at once.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, AListenerRoundThatKeepsThrowingWaitsLongerBeforeEachNextRound)
{
    kittest::ErrorLines errors;
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> starts;
    PLT_UPnP engine;
    constexpr size_t kRounds = 6;
    // The rounds the test waits for fail; the rounds after them pass.
    engine.SetListenRoundHookForTesting([&lock, &starts] {
        std::lock_guard guard(lock);
        starts.push_back(std::chrono::steady_clock::now());
        if (starts.size() <= kRounds)
            throw std::bad_alloc();
    });

    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    const bool ran = concurrencytest::Eventually([&] {
        std::lock_guard guard(lock);
        return starts.size() >= kRounds;
    });
    engine.Stop();

    ASSERT_TRUE(ran);
    std::lock_guard guard(lock);
    for (uint32_t i = 1; i < kRounds; ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], LoopFaults::PauseAfter(i))
            << "round " << i + 1 << " came too soon after the failure before it";
    }
}

// A listener that pauses after a failed round (here for a minute) stops at
// once when the engine stops, without another round.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, AListenerPausingAfterAFailedRoundStopsAtOnce)
{
    kittest::ErrorLines errors;
    kit::internal::SetFirstRoundPauseForTesting(60s);
    const CallOnDestroy undo([] { kit::internal::SetFirstRoundPauseForTesting(0ms); });
    std::atomic<int> rounds{0};
    PLT_UPnP engine;
    engine.SetListenRoundHookForTesting([&rounds] {
        if (++rounds == 1)
            throw std::bad_alloc();
    });

    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    ASSERT_TRUE(errors.WaitFor(1)) << "the first round failed";
    auto stopped = std::async(std::launch::async, [&engine] { engine.Stop(); });
    const bool atOnce = stopped.wait_for(10s) == std::future_status::ready;
    stopped.wait();

    EXPECT_TRUE(atOnce) << "the pause held the stop";
    EXPECT_EQ(1, rounds.load()) << "the next round ran before the pause ended";
}

// A round of the discovery listener that throws (here the first three in a
// row, as an allocation failing there would) is reported once, and the loop
// goes on with its next rounds: a search is still answered.
TUNDO_TEST_F(PLT_UPnP, NetworkTest, AListenerRoundThatThrowsIsReportedOnceAndTheNextRoundsRun)
{
    kittest::ErrorLines errors;
    std::atomic<int> rounds{0};
    PLT_UPnP engine;
    engine.SetListenRoundHookForTesting([&rounds] {
        if (++rounds <= 3)
            throw std::bad_alloc();
    });
    engine.AddDevice(std::make_shared<TestDevice>(kUuid));

    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    const bool roundsWentOn = concurrencytest::Eventually([&] { return rounds.load() > 3; });
    Searcher searcher;
    searcher.Search("upnp:rootdevice", 1);
    const std::string answer = searcher.FirstAnswer(30000);
    engine.Stop();

    EXPECT_TRUE(roundsWentOn);
    EXPECT_EQ(HeaderOf(answer, "ST"), "upnp:rootdevice") << answer;
    const std::vector<std::string> lines = errors.Taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "the SSDP listener's round failed: std::bad_alloc");
}
