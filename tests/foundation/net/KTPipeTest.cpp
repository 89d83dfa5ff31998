#include "foundation/net/KTPipe.h"

#include "foundation/core/KTException.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class KTPipe : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        path_ = (dir_ / "TundoUPnPControlServer").string();
    }

    // A handler that records everything each client sends until it closes.
    KT::winPipeServer::handler Recorder()
    {
        return [this](KT::streamIn& in, KT::streamOut&) {
            std::string all;
            char buf[64];
            for (std::size_t n; (n = in.read(buf, sizeof buf)) > 0;)
                all.append(buf, n);
            std::lock_guard lock(mutex_);
            received_.push_back(all);
        };
    }

    std::vector<std::string> Received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    bool WaitForClients(std::size_t n)
    {
        for (int i = 0; i < 1000; ++i) {
            if (Received().size() >= n)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void Send(const std::string& bytes)
    {
        KT::winPipeClient client(5);
        ASSERT_TRUE(client.open(path_));
        client.write(bytes.data(), bytes.size());
    }

    const fs::path dir_ = dir();
    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST_F(KTPipe, ClientsAreServedOneAfterAnother)
{
    KT::winPipeServer server(path_, Recorder());

    Send("first");
    { // a client that connects and closes without writing
        KT::winPipeClient silent;
        ASSERT_TRUE(silent.open(path_));
    }
    Send("second");

    ASSERT_TRUE(WaitForClients(3));
    EXPECT_EQ(Received(), (std::vector<std::string>{"first", "", "second"}));
}

TEST_F(KTPipe, StoppingAWaitingServerReturnsPromptly)
{
    auto server = std::make_unique<KT::winPipeServer>(path_, Recorder());
    std::this_thread::sleep_for(50ms);
    auto begin = std::chrono::steady_clock::now();

    server.reset();

    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(fs::exists(path_)) << "the socket file is removed on stop";
    KT::winPipeClient client;
    EXPECT_FALSE(client.open(path_));
}

TEST_F(KTPipe, SecondServerEndFailsWhileTheFirstLives)
{
    KT::winPipeServer first(path_, Recorder());

    try {
        KT::winPipeServer second(path_, Recorder());
        FAIL() << "a second server end was created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pipe creation failure");
    }
    Send("still served");
    ASSERT_TRUE(WaitForClients(1));
}

TEST_F(KTPipe, SilentClientIsDroppedAndTheNextIsServed)
{
    KT::winPipeServer server(path_, Recorder());
    KT::winPipeClient silent;
    ASSERT_TRUE(silent.open(path_)); // holds the connection open, sends nothing
    auto begin = std::chrono::steady_clock::now();

    Send("after the silent one");

    ASSERT_TRUE(WaitForClients(1));
    EXPECT_EQ(Received().back(), "after the silent one");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1500ms) << "the silent client was served first, up to its limit";
}

TEST_F(KTPipe, ClientOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chmod(dir_.c_str(), 0777);
    KT::winPipeServer server(path_, Recorder());
    ::chmod(path_.c_str(), 0777);

    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(3);
        KT::winPipeClient client(5);
        if (!client.open(path_))
            ::_exit(4);
        try {
            client.write("S\0\0\0\0\0\0\0", 8);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Send("own user");

    ASSERT_TRUE(WaitForClients(1));
    EXPECT_EQ(Received(), (std::vector<std::string>{"own user"}));
}

TEST_F(KTPipe, ClientWithoutServerFailsToOpen)
{
    KT::winPipeClient client;

    EXPECT_FALSE(client.open(path_));
    EXPECT_THROW(client.write("x", 1), KT::file_access_error);
}

} // namespace
