// The roles of the real Tundo-UPnP program: the exit codes of a server child.
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"
#include "platform/UniqueFd.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/RuntimeTestEnvironment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

namespace {

const auto* const kRuntime = testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);

constexpr const char* kMutexName = "0123456789ABCDEF0123456789ABCDEF";

class ProgramEntry : public testing::Test {
protected:
    void SetUp() override
    {
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
    }

    static std::string Program() { return testsupport::BuiltProgramFolder() + "/Tundo-UPnP"; }

    std::string StatusText() const
    {
        return filestest::ReadBytes(tree.Path("data/Tonewright/Ferndex-r8/TundoStatus.bin"));
    }

    // Starts a server child of instance 0 whose parent mutex the test holds,
    // waits until ready (when given) holds, checks that the child stays while
    // held, then frees the mutex and returns the child's exit code (-1 when
    // it did not end in time).
    int RunChildUntilReleased(const std::function<bool()>& ready = {})
    {
        platform::Mutex parent;
        if (!platform::Mutex::Create(kMutexName, parent) || parent.Acquire() != platform::Mutex::WaitResult::acquired) {
            ADD_FAILURE() << "parent mutex: errno " << errno;
            return -1;
        }
        platform::ChildProcess child;
        EXPECT_TRUE(platform::ChildProcess::Spawn({Program(), "--iswatched", "0", "--mutex", kMutexName}, child))
            << errno;
        if (ready) {
            EXPECT_TRUE(concurrencytest::Eventually(ready)) << "the child never got as far as the test waits for";
        }
        // Half a second for a child that would end while held to do so; one
        // that ends later fails the exit code's check instead.
        EXPECT_FALSE(child.WaitForExit(500)) << "the child ended while its mutex was held";
        parent.Release();
        if (!child.WaitForExit(30000))
            return -1;
        return WIFEXITED(child.WaitStatus()) ? WEXITSTATUS(child.WaitStatus()) : -1;
    }

    filestest::TempTree tree;
    filestest::IsolatedEnvironment environment {tree};
};

// The role's exit code is the service's result: 0 after a normal stop, also
// when the stop comes before the service thread has begun.
TEST_F(ProgramEntry, AServerChildWhoseMutexIsAlreadyFreeEndsWithZero)
{
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);

        testsupport::ProgramRun child = testsupport::RunProgram(Program(), {"--iswatched", "0", "--mutex", kMutexName});

        EXPECT_EQ(child.exitCode, 0) << child.err;
    }
}

TEST_F(ProgramEntry, AServerChildEndsWithZeroOnceItsMutexIsReleased)
{
    EXPECT_EQ(RunChildUntilReleased(), 0);
}

// A service that cannot start (another program holds the discovery port,
// without sharing it) leaves the child idle until its release, then it ends
// with -1 (255), having written why to the status file. The release comes
// once the status file is written: a child released before its service
// began ends with 0, as the test above shows.
TEST_F(ProgramEntry, AServerChildWhoseServiceFailsEndsWithMinusOneAfterItsRelease)
{
    platform::UniqueFd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in discovery {};
    discovery.sin_family = AF_INET;
    discovery.sin_port = htons(1900);
    discovery.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&discovery), sizeof discovery), 0) << errno;

    EXPECT_EQ(RunChildUntilReleased([this] { return !StatusText().empty(); }), 255);

    EXPECT_EQ(StatusText(), "Could not start UPnP service - port bind failure, please close other apps");
}

// A child role and the arguments that start it.
struct ChildCase {
    const char* name;
    std::vector<std::string> args;
};

// The two child roles, each told to stop through the mutex the test holds.
std::vector<ChildCase> ChildrenWithAMutex()
{
    return {{"server child", {"--iswatched", "0", "--mutex", kMutexName}},
            {"web-configuration child", {"--webconfig", "--mutex", kMutexName}}};
}

// Whether the process has a handler for both SIGTERM and SIGINT (the
// "SigCgt" mask of /proc/<pid>/status).
bool CatchesStopSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0)
            continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
        return (mask & wanted) == wanted;
    }
    return false;
}

// SIGTERM and SIGINT (a terminal's Ctrl-C or a service manager, signalling
// the whole process group) stop a child as its released mutex does: it ends
// by itself with its normal exit code, not by the signal. So does a child
// started without a mutex, which otherwise waits until it is ended.
TEST_F(ProgramEntry, AStopSignalEndsAChildAsItsReleaseDoes)
{
    std::vector<ChildCase> cases = ChildrenWithAMutex();
    cases.push_back({"server child without a mutex", {"--iswatched", "0"}});
    platform::Mutex parent;
    ASSERT_TRUE(platform::Mutex::Create(kMutexName, parent)) << errno;
    ASSERT_EQ(parent.Acquire(), platform::Mutex::WaitResult::acquired);
    for (const ChildCase& c : cases) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(c.name) + ", " + ::strsignal(signal));
            std::vector<std::string> argv = {Program()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            platform::ChildProcess child;
            ASSERT_TRUE(platform::ChildProcess::Spawn(argv, child)) << errno;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!CatchesStopSignals(child.Pid()) && !child.HasExited() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(CatchesStopSignals(child.Pid())) << "the child never took the signals";

            ASSERT_EQ(::kill(child.Pid(), signal), 0);

            ASSERT_TRUE(child.WaitForExit(30000)) << "the child did not end";
            EXPECT_TRUE(WIFEXITED(child.WaitStatus())) << "ended by the signal";
            EXPECT_EQ(WEXITSTATUS(child.WaitStatus()), 0);
        }
    }
    parent.Release();
}

// A child whose stop does not end (its service or site waits for ever, as one
// whose request is held in a call on a share that stopped answering) ends by
// itself with its normal exit code once the stop has had its time, so that
// nothing of it is left waiting when no supervisor is left to terminate it.
TEST_F(ProgramEntry, AChildWhoseStopDoesNotEndEndsByItselfAfterItsTime)
{
    const std::vector<ChildCase> cases = ChildrenWithAMutex();
    const std::string standIn = testsupport::BuiltProgramFolder() + "/program_role_standin";
    platform::Mutex parent;
    ASSERT_TRUE(platform::Mutex::Create(kMutexName, parent)) << errno;
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parent.Acquire(), platform::Mutex::WaitResult::acquired);
        testsupport::HelperProcess child(standIn, c.args);
        ASSERT_TRUE(child.Started());
        ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "serving");

        parent.Release();

        EXPECT_EQ(child.WaitExit(std::chrono::seconds(30)), 0) << "the child waited for its stop";
    }
}

// Whether the connection of fd ends (the peer's end of the stream, or a
// reset) within limitMs; bytes that arrive first are dropped.
bool ConnectionEnds(int fd, int limitMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// A child that cannot end (a request it answers is held inside a call that
// nothing ends, so that its stop never ends) and whose descriptors outlive
// its process (as those of a process whose thread the kernel holds inside a
// call on a share that stopped answering do, until that call returns)
// leaves no client connected: the held request's connection is shut down
// within the child's time to stop, and the child ends by itself.
TEST_F(ProgramEntry, AChildThatCannotEndLeavesNoConnectionOfItOpen)
{
    const std::vector<ChildCase> cases = ChildrenWithAMutex();
    const std::string standIn = testsupport::BuiltProgramFolder() + "/program_role_standin";
    platform::Mutex parent;
    ASSERT_TRUE(platform::Mutex::Create(kMutexName, parent)) << errno;
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(parent.Acquire(), platform::Mutex::WaitResult::acquired);
        std::vector<std::string> args = c.args;
        args.push_back("--heldrequest");
        testsupport::HelperProcess child(standIn, args);
        ASSERT_TRUE(child.Started());
        const std::string serving = child.ReadLine(std::chrono::seconds(30));
        ASSERT_EQ(serving.rfind("serving ", 0), 0u) << serving;
        const int port = std::stoi(serving.substr(8));
        platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
        const std::string request = "GET /held HTTP/1.1\r\nHost: test\r\n\r\n";
        ASSERT_EQ(::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");

        parent.Release();

        EXPECT_TRUE(ConnectionEnds(client.Get(), 15000)) << "the held request's connection was left open";
        EXPECT_EQ(child.WaitExit(std::chrono::seconds(30)), 0) << "the child waited for its stop";
    }
}

} // namespace
