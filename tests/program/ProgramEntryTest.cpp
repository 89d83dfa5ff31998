// The roles of the real Tundo-UPnP program: the exit codes of a server child.
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"
#include "platform/UniqueFd.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/RuntimeTestEnvironment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <vector>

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
    // checks that it stays while held, then frees the mutex and returns the
    // child's exit code (-1 when it did not end in time).
    int RunChildUntilReleased()
    {
        platform::Mutex parent;
        if (!platform::Mutex::Create(kMutexName, parent) || parent.Acquire() != platform::Mutex::WaitResult::acquired) {
            ADD_FAILURE() << "parent mutex: errno " << errno;
            return -1;
        }
        platform::ChildProcess child;
        EXPECT_TRUE(platform::ChildProcess::Spawn({Program(), "--iswatched", "0", "--mutex", kMutexName}, child))
            << errno;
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
// with -1 (255), having written why to the status file.
TEST_F(ProgramEntry, AServerChildWhoseServiceFailsEndsWithMinusOneAfterItsRelease)
{
    platform::UniqueFd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in discovery {};
    discovery.sin_family = AF_INET;
    discovery.sin_port = htons(1900);
    discovery.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&discovery), sizeof discovery), 0) << errno;

    EXPECT_EQ(RunChildUntilReleased(), 255);

    EXPECT_EQ(StatusText(), "Could not start UPnP service - port bind failure, please close other apps");
}

} // namespace
