// A restart asked for while the stopped processes left behind are at their
// cap, from the site to the supervisor, both in this process: the site's
// Restart and a settings change post to the control channel, which the
// supervisor's own handler serves, with its wait loop watching stand-in
// children (the supervisor tests' stand-in scanner in every role). The
// platform's test hook holds the children this process kills, as the kernel
// holds a process inside a call on a share that stopped answering.
#include "foundation/net/KTPipe.h"
#include "platform/ChildProcess.h"
#include "platform/Event.h"
#include "server/common/ControlCommands.h"
#include "server/common/SettingsStore.h"
#include "server/common/StatusFile.h"
#include "server/supervisor/Supervisor.h"
#include "server/webconfig/ConfigCallback.h"
#include "server/webconfig/StatusPages.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/RawLocalClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound against hanging only.
constexpr auto kPatience = 20s;

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RestartWaits : public webtest::SiteFixture {
protected:
    void SetUp() override
    {
        SiteFixture::SetUp();
        WriteInstances({{0, 0, 0}});
        fs::create_directories(logs_);
        ::setenv("TUNDO_TEST_STANDIN_LOG", logs_.c_str(), 1);
        ASSERT_TRUE(platform::EventFd::Create(state_.childrenChanged));
        ASSERT_TRUE(platform::EventFd::Create(state_.stopping));
        ASSERT_TRUE(platform::Event::Create("RestartWaitsQuit" + std::to_string(::getpid()), quit_));
        quit_.Reset();
        state_.serverProgram = XStr(TUNDO_TEST_STANDIN, true);
        state_.scannerProgram = state_.serverProgram;
        leftBefore_ = platform::ChildrenLeftBehind();
        {
            std::lock_guard lock(state_.lock);
            state_.instances.push_back(std::make_unique<InstanceRecord>());
            record_ = state_.instances.back().get();
            LaunchServerInstance(state_, *record_);
            LaunchLibraryScanner(state_, *record_, u'u');
            ASSERT_TRUE(record_->server.IsRunning());
        }
        {
            // Messages that earlier tests of this process posted with no
            // supervisor listening may still be queued: they go to a channel
            // that drops them, ahead of the supervisor's.
            KT::winPipeServer drop(KT::controlPipePath(), [](KT::streamIn& in, KT::streamOut& out) {
                ReadControlMessages(in, [&](const ControlMessage&) {
                    const char taken = static_cast<char>(ControlAnswer::taken);
                    out.write(&taken, 1);
                });
            });
            ASSERT_TRUE(SupervisorHasCaughtUp());
        }
        pipe_ = std::make_unique<KT::winPipeServer>(
            KT::controlPipePath(), [this](KT::streamIn& in, KT::streamOut& out) { HandleControlCommands(state_, in, out); });
        loop_ = std::thread([this] { SuperviseChildren(state_, quit_); });
        site_.Server().AddRequestHandler(new clsRequestHandlerAction(u"Restarting Tundo...", 'r'), "/restart",
                                         SiteMethods::Form);
        site_.Start();
    }

    void TearDown() override
    {
        // What each stand-in child was given, to tell which child did what.
        if (HasFailure()) {
            for (const auto& entry : fs::directory_iterator(logs_))
                std::cerr << entry.path().filename() << ":\n" << ReadText(entry.path());
        }
        quit_.Set();
        if (loop_.joinable())
            loop_.join();
        state_.stopping.Signal();
        pipe_.reset();
        held_.reset();
        StopAllChildren(state_);
        EXPECT_TRUE(concurrencytest::Eventually([&] { return platform::ChildrenLeftBehind() == leftBefore_; }));
        ::unsetenv("TUNDO_TEST_STANDIN_LOG");
        SiteFixture::TearDown();
    }

    pid_t ServerPid()
    {
        std::lock_guard lock(state_.lock);
        return record_->server.Pid();
    }

    // Fills the cap: children started here and killed, which the hook keeps
    // from ending. Returns their pids.
    std::vector<pid_t> LeaveChildrenBehindUpToTheCap()
    {
        held_.emplace();
        std::vector<platform::ChildProcess> stuck(kMaxChildrenLeftBehind);
        std::vector<platform::ChildProcess*> all;
        std::vector<pid_t> pids;
        for (platform::ChildProcess& child : stuck) {
            EXPECT_TRUE(platform::ChildProcess::Spawn({"/bin/sleep", "600"}, child)) << errno;
            all.push_back(&child);
            pids.push_back(child.Pid());
        }
        platform::ChildProcess::StopChildrenWithin(all, 0);
        EXPECT_EQ(platform::ChildrenLeftBehind(), leftBefore_ + kMaxChildrenLeftBehind);
        return pids;
    }

    // Waits until the supervisor has decided every message this process
    // posted before: the process posts in order, and this one's answer comes
    // only once the supervisor has come to it.
    static bool SupervisorHasCaughtUp()
    {
        return PostControlMessageForAnswer('#', 0, kPatience) == ControlAnswer::taken;
    }

    // What the stand-in of a child wrote at its start.
    std::string StartLog(pid_t pid) const { return ReadText(logs_ / ("scanner-" + std::to_string(pid))); }

    // The server children started so far.
    int ServerStarts() const
    {
        int starts = 0;
        for (const auto& entry : fs::directory_iterator(logs_)) {
            if (ReadText(entry.path()).find("--iswatched\n") != std::string::npos)
                ++starts;
        }
        return starts;
    }

    fs::path logs_ {tree.Path("standin-logs")};
    SupervisorState state_;
    InstanceRecord* record_ = nullptr;
    platform::Event quit_;
    std::unique_ptr<KT::winPipeServer> pipe_;
    std::thread loop_;
    webtest::TestSite site_;
    size_t leftBefore_ = 0;
    std::optional<platform::KilledChildrenHeldForTesting> held_;
};

// With the cap of processes left behind reached, the site's Restart answers
// that it waits, and the status file says so in place of the scanner's last
// message. A settings change that needs a restart, posted meanwhile, waits
// with it as the one restart kept for the server child. Once one of the
// processes left behind ends, the server child is replaced within 2 s, with
// the changed settings, and the status file gets its message back.
TEST_F(RestartWaits, ARestartAtTheCapWaitsAndIsCarriedOutOnceAChildLeftBehindEnds)
{
    const fs::path status = DataDir() + "/TundoStatus.bin";
    std::ofstream(status, std::ios::binary) << "Library Contains 3 Tracks, 1 Albums";
    const pid_t server = ServerPid();
    const std::vector<pid_t> stuck = LeaveChildrenBehindUpToTheCap();

    const kittest::RawResponse restart = site_.PostForm("/restart", "");
    const std::string statusAtTheCap = ReadText(status);
    clsConfigCallback settings;
    const webtest::PageAnswer changed = webtest::RunPage(settings, "POST", "/config-callback", "TundoName=Hall");
    ASSERT_TRUE(SupervisorHasCaughtUp());
    const pid_t serverWhileItWaits = ServerPid();
    const std::string statusWhileItWaits = ReadText(status);

    const auto released = Clock::now();
    platform::KilledChildrenHeldForTesting::LetEnd(stuck.front());
    pid_t replacement = server;
    const bool replaced = concurrencytest::Eventually(
        [&] {
            replacement = ServerPid();
            return replacement != server && replacement > 0;
        },
        kPatience);
    const auto spent = Clock::now() - released;

    EXPECT_EQ(restart.status, 200);
    EXPECT_NE(restart.body.find("Restart waits for stopped processes held by a share that does not answer<br/>"),
              std::string::npos)
        << restart.body;
    EXPECT_EQ(restart.body.find("Restarting Tundo..."), std::string::npos);
    EXPECT_EQ(statusAtTheCap, "Restart waits for stopped processes held by a share that does not answer");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(serverWhileItWaits, server) << "the server child was replaced at the cap";
    EXPECT_EQ(statusWhileItWaits, statusAtTheCap);
    ASSERT_TRUE(replaced) << "the restart was never carried out";
    EXPECT_LT(spent, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
    // The stand-in writes what it was given once it runs.
    EXPECT_TRUE(concurrencytest::Eventually(
        [&] { return StartLog(replacement).find("TundoName=") != std::string::npos; }, kPatience));
    EXPECT_NE(StartLog(replacement).find("TundoName=Hall\n"), std::string::npos) << StartLog(replacement);
    EXPECT_EQ(ReadText(status), "Library Contains 3 Tracks, 1 Albums");
    ASSERT_TRUE(SupervisorHasCaughtUp());
    EXPECT_EQ(ServerStarts(), 2) << "the restart and the settings change make one restart";
    {
        std::lock_guard lock(state_.lock);
        EXPECT_EQ(record_->keptServer, 0);
        EXPECT_EQ(record_->keptScanner, 0);
    }
}

// A client of the control channel that sends a thousand messages on one
// connection and reads none of their answers holds up neither the site nor
// the supervisor: the site's Restart, sent after them, is answered (before
// the page's 5 s wait for the answer runs out, which a page without an
// answer waits out whole) and has been carried out by then, since the answer
// comes once the new server child is started. The client is closed once its
// unread answers fill its connection.
TEST_F(RestartWaits, AClientThatLeavesItsAnswersUnreadHoldsUpNoRestart)
{
    const pid_t server = ServerPid();
    testsupport::RawLocalClient flood(KT::controlPipePath());
    ASSERT_TRUE(flood.Connected());
    const auto message = EncodeControlMessage('#', 0);
    std::string messages;
    for (int i = 0; i < 1000; ++i)
        messages.append(message.begin(), message.end());
    ASSERT_TRUE(flood.Send(messages));

    const auto posted = Clock::now();
    const kittest::RawResponse restart = site_.PostForm("/restart", "");
    const auto answeredAfter = Clock::now() - posted;
    const pid_t serverOnceAnswered = ServerPid();

    EXPECT_EQ(restart.status, 200);
    EXPECT_NE(restart.body.find("Restarting Tundo...<br/>"), std::string::npos) << restart.body;
    EXPECT_LT(answeredAfter, 5s) << "the site's Restart got no answer: "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(answeredAfter).count()
                                 << " ms";
    EXPECT_NE(serverOnceAnswered, server) << "the Restart was not carried out by the time it was answered";
    EXPECT_TRUE(flood.HungUpByServerWithin(kPatience)) << "the client that reads no answers was not closed";
}

} // namespace
