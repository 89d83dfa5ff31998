/*
 * Tests a listening Unix-domain socket from both ends: connecting, accepting with a limit or an
 * abort descriptor, reading the peer's user id and taking over a stale socket file. Each test uses
 * a path in a temporary folder, and the socket file appears there only once the test starts to
 * listen. Most tests play server and client in one process, while the last forks a client that
 * runs as another user.
 */
#include "platform/LocalSocket.h"

#include "platform/EventFd.h"
#include "tests/support/TempFolder.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class LocalSocket : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        path_ = (dir_ / "control").string();
    }

    // Initialised after the base class and before SetUp, which builds path_ from it.
    const fs::path dir_ = dir();
    std::string path_;
};

TEST_F(LocalSocket, ClientReachesTheServerAndItsUidIsKnown)
{
    platform::UniqueFd server;
    ASSERT_EQ(platform::ListenLocalSocket(path_, server), platform::LocalListenResult::Listening);

    // The kernel queues the connection on the listening socket, so connecting returns before
    // accept is called and one thread can do both.
    platform::UniqueFd client;
    ASSERT_TRUE(platform::ConnectLocalSocket(path_, client));
    platform::UniqueFd accepted;
    ASSERT_EQ(platform::AcceptLocalClient(server.Get(), -1, 5000, accepted), platform::WaitResult::Ready);

    uid_t uid = 12345;
    ASSERT_TRUE(platform::GetPeerUid(accepted.Get(), uid));
    EXPECT_EQ(uid, ::geteuid());
    ASSERT_EQ(::write(client.Get(), "ab", 2), 2);
    char buf[2];
    EXPECT_EQ(::read(accepted.Get(), buf, 2), 2);
}

TEST_F(LocalSocket, SecondServerFindsTheFirstInUseAndAStaleFileIsReclaimed)
{
    platform::UniqueFd first;
    ASSERT_EQ(platform::ListenLocalSocket(path_, first), platform::LocalListenResult::Listening);

    platform::UniqueFd second;
    EXPECT_EQ(platform::ListenLocalSocket(path_, second), platform::LocalListenResult::InUse);

    // Closing a Unix socket leaves its file behind, so the next listen must tell a dead server
    // from a live one.
    first.Reset(); // the server ends without removing its socket file
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(platform::ListenLocalSocket(path_, second), platform::LocalListenResult::Listening);
    platform::UniqueFd client;
    EXPECT_TRUE(platform::ConnectLocalSocket(path_, client));
}

TEST_F(LocalSocket, AcceptEndsOnAbortAndOnTimeout)
{
    platform::UniqueFd server;
    ASSERT_EQ(platform::ListenLocalSocket(path_, server), platform::LocalListenResult::Listening);
    platform::EventFd abort;
    ASSERT_TRUE(platform::EventFd::Create(abort)) << errno;
    platform::UniqueFd accepted;

    // The abort has not been signalled yet, so only the 50 ms limit can end this call.
    EXPECT_EQ(platform::AcceptLocalClient(server.Get(), abort.Fd(), 50, accepted), platform::WaitResult::TimedOut);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abort.Signal();
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::AcceptLocalClient(server.Get(), abort.Fd(), -1, accepted), platform::WaitResult::Aborted);
    setter.join();
    // The accept has no limit: only the abort can end it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST_F(LocalSocket, NoServerMeansNoConnection)
{
    platform::UniqueFd client;

    EXPECT_FALSE(platform::ConnectLocalSocket(path_, client));

    // ENOENT means the socket file does not exist; a file without a listener would give
    // ECONNREFUSED.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(LocalSocket, PeerOfAnotherUserIsSeenAsSuch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chmod(dir_.c_str(), 0777);
    // To connect, the other user needs search permission on the folder, given above, and write
    // permission on the socket file, given once listening has created it.
    platform::UniqueFd server;
    ASSERT_EQ(platform::ListenLocalSocket(path_, server), platform::LocalListenResult::Listening);
    ::chmod(path_.c_str(), 0777);

    pid_t pid = testsupport::ForkWithOneThread("peer-uid client");
    if (pid == 0) {
        // The group must change first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(3);
        platform::UniqueFd client;
        ::_exit(platform::ConnectLocalSocket(path_, client) ? 0 : 4);
    }
    platform::UniqueFd accepted;
    ASSERT_EQ(platform::AcceptLocalClient(server.Get(), -1, 10000, accepted), platform::WaitResult::Ready);
    // Starts as the server's own id, 0, so a value that was never written cannot match.
    uid_t uid = 0;
    ASSERT_TRUE(platform::GetPeerUid(accepted.Get(), uid));
    int status = 0;
    ::waitpid(pid, &status, 0);

    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(uid, nobody->pw_uid);
}

} // namespace
