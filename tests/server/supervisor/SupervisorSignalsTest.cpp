// The real programs of the test build (the supervisor Tundo-UPnP, the scanner
// Ferndex and its tag reader), run as the README runs them, in a network
// namespace with two interfaces: the loopback and one end of a veth pair.
// What is watched is what players see: the MediaServer's SSDP announcements
// on each interface.
#include "platform/ChildProcess.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"
#include "platform/UniqueFd.h"
#include "tests/server/supervisor/SupervisorTestSupport.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/QuitEvent.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using supervisortest::Process;
using testsupport::SetQuitEvent;

constexpr const char* kSecondInterface = "tundo-v0";
constexpr const char* kSecondInterfacePeer = "tundo-v1";
constexpr const char* kSecondAddress = "10.77.0.1";
constexpr uint32_t kSsdpGroup = 0xEFFFFFFAu; // 239.255.255.250
// How long a test waits for an event before it gives up: a bound against
// hanging, generous for a loaded machine under the sanitizers.
constexpr auto kPatience = 60s;

// The MediaServer:1 announcements (alive and byebye) seen on the discovery
// group, each with the interface it came in on, from the moment of
// construction.
class AnnouncementWatch {
public:
    struct Seen {
        Clock::time_point at;
        unsigned interfaceIndex;
        bool alive;
    };

    explicit AnnouncementWatch(const std::vector<std::string>& interfaceAddresses)
    {
        if (!platform::OpenMulticastListener(1900, fd_) || !platform::EventFd::Create(stop_)) {
            ADD_FAILURE() << "discovery listener: " << errno;
            return;
        }
        for (const std::string& text : interfaceAddresses) {
            uint32_t address = 0;
            EXPECT_TRUE(platform::ParseIPv4Address(text, address));
            EXPECT_TRUE(platform::JoinMulticastGroup(fd_.Get(), kSsdpGroup, address)) << text << ": " << errno;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~AnnouncementWatch()
    {
        if (thread_.joinable()) {
            stop_.Signal();
            thread_.join();
        }
    }

    std::vector<Seen> All()
    {
        std::lock_guard lock(lock_);
        return seen_;
    }

    // Waits until check holds for the announcements seen so far.
    bool WaitUntil(const std::function<bool(const std::vector<Seen>&)>& check, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, limit, [&] { return check(seen_); });
    }

    // Whether an announcement of that kind came in on each interface at or
    // after since.
    static bool OnEach(const std::vector<Seen>& seen, const std::vector<unsigned>& interfaces, bool alive,
        Clock::time_point since)
    {
        return std::all_of(interfaces.begin(), interfaces.end(), [&](unsigned index) {
            return std::any_of(seen.begin(), seen.end(),
                [&](const Seen& s) { return s.interfaceIndex == index && s.alive == alive && s.at >= since; });
        });
    }

    static size_t CountByebyes(const std::vector<Seen>& seen)
    {
        return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return !s.alive; }));
    }

private:
    void Run()
    {
        char buffer[8192];
        for (;;) {
            pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            platform::Datagram d;
            while (platform::ReceiveDatagram(fd_.Get(), buffer, sizeof buffer - 1, d)) {
                std::string text(buffer, d.length);
                std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
                if (text.rfind("notify ", 0) != 0 || text.find("\r\nnt: urn:schemas-upnp-org:device:mediaserver:1\r\n") == std::string::npos)
                    continue;
                const bool alive = text.find("\r\nnts: ssdp:alive\r\n") != std::string::npos;
                const bool byebye = text.find("\r\nnts: ssdp:byebye\r\n") != std::string::npos;
                if (!alive && !byebye)
                    continue;
                std::lock_guard lock(lock_);
                seen_.push_back({Clock::now(), d.interfaceIndex, alive});
                changed_.notify_all();
            }
        }
    }

    platform::UniqueFd fd_;
    platform::EventFd stop_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// A mono 16-bit PCM WAV file of a tenth of a second.
void WriteWav(const fs::path& path)
{
    const uint32_t rate = 8000;
    const uint32_t samples = rate / 10;
    const uint32_t dataBytes = samples * 2;
    std::string bytes = "RIFF";
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(v >> (8 * i));
    };
    auto put16 = [&](uint16_t v) {
        bytes += static_cast<char>(v);
        bytes += static_cast<char>(v >> 8);
    };
    put32(36 + dataBytes);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    bytes += "data";
    put32(dataBytes);
    for (uint32_t i = 0; i < samples; ++i)
        put16(static_cast<uint16_t>((i % 40) * 800));
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SupervisorSignals : public testing::Test {
protected:
    void SetUp() override
    {
        // Port 1900 and 26125, and a second interface: a network namespace of
        // this test's own.
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        ASSERT_TRUE(testsupport::EnableMulticast("lo"));
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"link", "add", kSecondInterface, "type", "veth", "peer", "name", kSecondInterfacePeer},
                 {"addr", "add", std::string(kSecondAddress) + "/24", "dev", kSecondInterface},
                 {"link", "set", kSecondInterface, "up"},
                 {"link", "set", kSecondInterfacePeer, "up"}}) {
            const testsupport::ProgramRun run = testsupport::RunProgram("/usr/sbin/ip", args);
            ASSERT_EQ(run.exitCode, 0) << "ip " << args[0] << " " << args[1] << ": " << run.err;
        }
        interfaces_ = {::if_nametoindex("lo"), ::if_nametoindex(kSecondInterface)};
        ASSERT_NE(interfaces_[0], 0u);
        ASSERT_NE(interfaces_[1], 0u);
        // Children whose supervisor has ended are handed to this process.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);

        root_ = fs::temp_directory_path() / ("supervisor-signals-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        music_ = root_ / "music";
        for (const fs::path& p : {music_, root_ / "home", root_ / "config"})
            fs::create_directories(p);
        // The smallest library: one short track.
        WriteWav(music_ / "tone.wav");
        std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music_.string() << "\"\n";
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        UseDataHome(root_ / "data");
        bin_ = testsupport::BuiltProgramFolder();
        SetQuitEvent(false);
    }

    void TearDown() override
    {
        StopSupervisor();
        SetQuitEvent(false);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A data folder of its own (a first start of the program when it is new).
    void UseDataHome(const fs::path& dataHome)
    {
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        dataFolder_ = dataHome / "Tonewright" / "Ferndex-r8";
    }

    // The supervisor in a process group of its own, as a terminal or a
    // service manager starts it (setsid execs the program in its place).
    void StartSupervisor()
    {
        ASSERT_TRUE(platform::ChildProcess::Spawn({"/usr/bin/setsid", (bin_ / "Tundo-UPnP").string()}, supervisor_)) << errno;
    }

    void StopSupervisor()
    {
        if (supervisor_.IsStarted()) {
            SetQuitEvent(true);
            if (!supervisor_.WaitForExit(60000))
                ::kill(-supervisor_.Pid(), SIGKILL);
            supervisor_.Kill();
            supervisor_ = platform::ChildProcess();
            SetQuitEvent(false);
        }
        EXPECT_TRUE(supervisortest::ReapOrphans(bin_, kPatience));
    }

    std::map<std::string, Process> WaitForRoles(std::vector<std::string> wanted)
    {
        return supervisortest::WaitForRoles(supervisor_.Pid(), bin_, std::move(wanted), kPatience);
    }

    // Waits until the device is announced on both interfaces (from since on).
    bool WaitForAliveOnEach(AnnouncementWatch& watch, Clock::time_point since)
    {
        return watch.WaitUntil(
            [&](const auto& seen) { return AnnouncementWatch::OnEach(seen, interfaces_, true, since); }, kPatience);
    }

    // Starts the supervisor and waits until its three children run and the
    // device is announced on both interfaces; gives the children by role
    // (nothing, with a test failure, when that never happens).
    std::map<std::string, Process> StartAndWaitUntilAnnounced(AnnouncementWatch& watch)
    {
        const auto began = Clock::now();
        StartSupervisor();
        auto roles = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
        if (roles.size() != 3u || !WaitForAliveOnEach(watch, began)) {
            ADD_FAILURE() << "the device was never announced on both interfaces";
            return {};
        }
        return roles;
    }

    std::vector<unsigned> interfaces_;
    fs::path root_;
    fs::path music_;
    fs::path dataFolder_;
    fs::path bin_;
    platform::ChildProcess supervisor_;
};

// Ctrl-C in a terminal, or a service manager's stop: the signal reaches every
// process of the group at once. The supervisor and all its children end, and
// the server child, stopping as on its release, says byebye on every
// interface it announced on.
TEST_F(SupervisorSignals, ASignalToTheProcessGroupStopsEverythingWithAByebyeOnEveryInterface)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        AnnouncementWatch watch({"127.0.0.1", kSecondAddress});
        const auto roles = StartAndWaitUntilAnnounced(watch);
        ASSERT_EQ(roles.size(), 3u);

        const auto sent = Clock::now();
        ASSERT_EQ(::kill(-supervisor_.Pid(), signal), 0);
        ASSERT_TRUE(supervisor_.WaitForExit(60000)) << "the supervisor did not end";
        EXPECT_TRUE(supervisortest::ReapOrphans(bin_, kPatience)) << "a child outlived the supervisor";
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        std::cout << ::strsignal(signal) << " to the group: everything ended in " << spent.count() << " ms\n";

        EXPECT_TRUE(WIFEXITED(supervisor_.WaitStatus())) << "the supervisor ended by the signal";
        EXPECT_EQ(WEXITSTATUS(supervisor_.WaitStatus()), 0);
        // About two seconds under the sanitizers (the figure above); only the
        // waits above bound it, against hanging.
        for (const auto& [role, p] : roles)
            EXPECT_NE(::kill(p.pid, 0), 0) << role << " still runs";
        EXPECT_TRUE(watch.WaitUntil(
            [&](const auto& seen) { return AnnouncementWatch::OnEach(seen, interfaces_, false, sent); }, kPatience))
            << "no byebye on every interface";
        supervisor_ = platform::ChildProcess();
    }
}

// SIGTERM to one child alone ends that child only; the supervisor starts it
// again (the scanner with mode "u"), and the others keep their processes.
TEST_F(SupervisorSignals, SigtermToOneChildEndsOnlyThatChildAndItIsStartedAgain)
{
    AnnouncementWatch watch({"127.0.0.1", kSecondAddress});
    auto roles = StartAndWaitUntilAnnounced(watch);
    ASSERT_EQ(roles.size(), 3u);

    for (const char* target : {"server 0", "scanner 0 u", "webconfig"}) {
        SCOPED_TRACE(target);
        const pid_t old = roles.at(target).pid;
        const auto sent = Clock::now();
        ASSERT_EQ(::kill(old, SIGTERM), 0);

        std::map<std::string, Process> after = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
        const auto until = Clock::now() + kPatience;
        while (after.size() == 3 && after.at(target).pid == old && Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            after = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
        }
        ASSERT_EQ(after.size(), 3u);
        EXPECT_NE(after.at(target).pid, old) << "not started again";
        for (const auto& [role, p] : roles) {
            if (role != target) {
                EXPECT_EQ(after.at(role).pid, p.pid) << role << " was touched";
            }
        }
        if (std::string(target) == "server 0") {
            // It stopped in order and its successor is announced.
            EXPECT_TRUE(watch.WaitUntil(
                [&](const auto& seen) { return AnnouncementWatch::OnEach(seen, interfaces_, false, sent); }, kPatience));
            EXPECT_TRUE(WaitForAliveOnEach(watch, sent));
        }
        roles = after;
    }
}

// The first server child of a start is the one that keeps serving: nothing
// replaces it while the instance starts. The restart that happened came from
// the scanner creating the media database of a new data folder, before its
// first scan, so each start uses a new data folder and is watched until the
// scanner has finished that first scan ("Library Contains ..." in the status
// file); that makes a start cost a few seconds instead of ten.
TEST_F(SupervisorSignals, TheFirstServerChildIsNeverReplacedAtStartUp)
{
    constexpr int kStarts = 20;
    // The smallest library that tells the end of the first scan apart: one
    // short track ("Library Contains 1 Tracks" is also shown at the start).
    const auto first = Clock::now();
    for (int start = 0; start < kStarts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        UseDataHome(root_ / ("data-" + std::to_string(start)));
        AnnouncementWatch watch({"127.0.0.1", kSecondAddress});
        const auto roles = StartAndWaitUntilAnnounced(watch);
        ASSERT_EQ(roles.size(), 3u);

        const fs::path status = dataFolder_ / "TundoStatus.bin";
        const auto until = Clock::now() + 60s;
        while (ReadText(status).rfind("Library Contains 1 Tracks", 0) != 0 && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(ReadText(status).rfind("Library Contains 1 Tracks", 0), 0u) << ReadText(status);

        const auto now = WaitForRoles({"webconfig", "server 0", "scanner 0 u"});
        ASSERT_EQ(now.size(), 3u);
        EXPECT_EQ(now.at("server 0").pid, roles.at("server 0").pid) << "the first server child was replaced";
        EXPECT_EQ(AnnouncementWatch::CountByebyes(watch.All()), 0u) << "the device left the network";
        StopSupervisor();
        if (HasFailure())
            return;
    }
    std::cout << kStarts << " starts, each kept its first server child; "
              << (Clock::now() - first) / kStarts / 1ms << " ms per start\n";
}

} // namespace
