#include "foundation/net/KTPipe.h"

#include "foundation/core/KTException.h"
#include "tests/support/RawLocalClient.h"
#include "tests/support/SafeFork.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::RawLocalClient;

class KTPipe : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        path_ = (dir_ / "TundoUPnPControlServer").string();
    }

    // A handler that records, per call, the bytes of the messages it gets.
    KT::winPipeServer::handler Recorder()
    {
        return [this](KT::streamIn& in, KT::streamOut&) {
            std::string all;
            char buf[64];
            for (std::size_t n; (n = in.read(buf, sizeof buf)) > 0;)
                all.append(buf, n);
            std::lock_guard lock(mutex_);
            received_.push_back(all);
            arrivals_.push_back(Clock::now());
        };
    }

    std::vector<std::string> Received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::string ReceivedText()
    {
        std::string all;
        for (const std::string& r : Received())
            all += r;
        return all;
    }

    // When the handler first got a call holding message (or never).
    std::optional<Clock::time_point> ArrivalOf(const std::string& message)
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < received_.size(); ++i) {
            if (received_[i].find(message) != std::string::npos)
                return arrivals_[i];
        }
        return std::nullopt;
    }

    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s)
    {
        for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
            if (done())
                return true;
        }
        return done();
    }

    void Send(const std::string& bytes)
    {
        KT::winPipeClient client(30);
        ASSERT_TRUE(client.open(path_));
        client.write(bytes.data(), bytes.size());
    }

    const fs::path dir_ = dir();
    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<Clock::time_point> arrivals_;
};

TEST_F(KTPipe, WholeMessagesOfEachClientAreHandledAndShortTailsDropped)
{
    KT::winPipeServer server(path_, Recorder());

    Send("message1");
    { // a client that connects and closes without writing
        KT::winPipeClient silent;
        ASSERT_TRUE(silent.open(path_));
    }
    Send("five!");                  // shorter than a message: dropped
    Send("message2message3tail"); // two messages and a tail
    {                              // one message written in pieces
        RawLocalClient pieces(path_);
        ASSERT_TRUE(pieces.Connected());
        for (const char* piece : {"me", "ss", "age", "4"}) {
            ASSERT_TRUE(pieces.Send(piece));
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(WaitFor([&] { return ArrivalOf("message4").has_value(); }));
    }
    Send("message5");

    ASSERT_TRUE(WaitFor([&] { return ArrivalOf("message5").has_value(); }));
    EXPECT_EQ(ReceivedText(), "message1message2message3message4message5");
}

TEST_F(KTPipe, StoppingAWaitingServerReturnsPromptly)
{
    // The client's limits are long: a stop that waited for them would take
    // a minute.
    auto server = std::make_unique<KT::winPipeServer>(path_, Recorder(),
        KT::winPipeServer::limits{.messageSeconds = 60, .connectionSeconds = 120, .maxClients = 8});
    RawLocalClient idle(path_); // a connected client does not hold the stop up either
    ASSERT_TRUE(idle.Connected());
    std::this_thread::sleep_for(50ms);
    auto begin = Clock::now();

    server.reset();

    EXPECT_LT(Clock::now() - begin, 30s) << "the stop waited for the client's limits";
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
    } catch (const KT::pipe_creation_failure& e) {
        EXPECT_STREQ(e.what(), "pipe creation failure");
        EXPECT_EQ(e.code(), EADDRINUSE);
    }
    Send("still ok");
    ASSERT_TRUE(WaitFor([&] { return ArrivalOf("still ok").has_value(); }));
}

// Clients that stay silent, or send a byte now and then, hold back no one:
// 200 idle connections and a client trickling one byte every 1.5 s are all
// open while another client's message is handled before the trickler's
// message limit (5 s here) runs out. Each message has one time limit in all,
// so the trickler is closed when its limit runs out although it keeps
// sending: before it could send its whole message.
TEST_F(KTPipe, SilentAndTricklingClientsHoldBackNoOne)
{
    constexpr auto kMessageLimit = 5s;
    KT::winPipeServer server(path_, Recorder(), {.messageSeconds = 5, .connectionSeconds = 60, .maxClients = 32});
    std::vector<std::unique_ptr<RawLocalClient>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<RawLocalClient>(path_));
    // The trickler's limit counts from its acceptance, which comes after this.
    const auto tricklerConnecting = Clock::now();
    RawLocalClient trickler(path_);
    ASSERT_TRUE(trickler.Connected());
    ASSERT_TRUE(trickler.Send("t"));
    const std::string rest = "rickle!";
    std::atomic<bool> stop {false};
    std::atomic<size_t> trickled {0};
    std::thread trickle([&] {
        for (char c : rest) {
            for (int i = 0; i < 30 && !stop; ++i)
                std::this_thread::sleep_for(50ms);
            if (stop || !trickler.Send(std::string(1, c)))
                return;
            ++trickled;
        }
    });

    Send("command!");
    const bool handled = WaitFor([&] { return ArrivalOf("command!").has_value(); });
    const bool tricklerClosed = trickler.ClosedByServerWithin(30s);
    const size_t trickledBeforeTheClose = trickled;
    const auto tricklerEnd = Clock::now();
    stop = true;
    trickle.join();

    ASSERT_TRUE(handled);
    EXPECT_LT(*ArrivalOf("command!"), tricklerConnecting + kMessageLimit)
        << "a valid message waits for no other client: it came before the trickler's limit could run out";
    EXPECT_TRUE(tricklerClosed);
    EXPECT_GE(tricklerEnd - tricklerConnecting, kMessageLimit - 100ms) << "the trickler had its whole limit";
    EXPECT_LT(trickledBeforeTheClose, rest.size()) << "one limit for the whole message, not one per byte";
    EXPECT_EQ(ReceivedText(), "command!") << "the trickler's bytes never made a message";
}

// The number of connections is capped: beyond it the oldest is closed, so
// a crowd of idle connections cannot keep out a new client.
TEST_F(KTPipe, TheOldestConnectionMakesRoomBeyondTheCap)
{
    KT::winPipeServer server(path_, Recorder(), {.messageSeconds = 30, .connectionSeconds = 60, .maxClients = 4});
    std::vector<std::unique_ptr<RawLocalClient>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<RawLocalClient>(path_));
        ASSERT_TRUE(idle.back()->Connected());
        std::this_thread::sleep_for(20ms); // accepted in this order
    }

    Send("newcomer");

    ASSERT_TRUE(WaitFor([&] { return ArrivalOf("newcomer").has_value(); }));
    EXPECT_TRUE(idle[0]->ClosedByServerWithin(30s));
    EXPECT_TRUE(idle[1]->ClosedByServerWithin(30s));
    EXPECT_FALSE(idle[5]->ClosedByServerWithin(100ms)) << "the newest idle connections stay";
}

// A connection lives a bounded time, even when it sends a whole message well
// within every limit (shortened limits here).
TEST_F(KTPipe, AConnectionLivesABoundedTime)
{
    // The message limit is long so that a client slowed by a loaded machine
    // is still ended by the connection's limit, not by its message's.
    KT::winPipeServer server(path_, Recorder(), {.messageSeconds = 30, .connectionSeconds = 3, .maxClients = 8});
    // The connection's limit counts from its acceptance, which comes after this.
    const auto begin = Clock::now();
    RawLocalClient steady(path_);
    ASSERT_TRUE(steady.Connected());
    // It sends a message at least every 200 ms for as long as the server
    // keeps it: a limit that each message renewed would never end it.
    int sent = 0;
    bool closed = false;
    while (Clock::now() - begin < 30s) {
        if (!steady.Send("message" + std::to_string(sent % 10)) || steady.ClosedByServerWithin(200ms)) {
            closed = true;
            break;
        }
        ++sent;
    }
    const auto lived = Clock::now() - begin;

    EXPECT_TRUE(closed) << "the connection outlived its limit while it kept sending";
    EXPECT_GE(lived, 2900ms);
    ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }));
    EXPECT_GE(ReceivedText().size(), 3u * 8) << "its messages were handled while it lived";
}

// One message of a client per turn: a client that sends a thousand messages
// at once holds back no one. The other client connects only once the flood
// has been sent whole, so a server that carried out every message a client
// had sent before going on would handle its message after all of them.
TEST_F(KTPipe, AClientThatSendsManyMessagesAtOnceHoldsBackNoOne)
{
    KT::winPipeServer server(path_, Recorder());
    RawLocalClient flood(path_);
    ASSERT_TRUE(flood.Connected());
    std::string messages;
    for (int i = 0; i < 1000; ++i)
        messages += "flood" + std::to_string(i % 10) + "..";
    ASSERT_TRUE(flood.Send(messages));

    Send("command!");

    ASSERT_TRUE(WaitFor([&] { return ReceivedText().size() == messages.size() + 8; }));
    const std::string all = ReceivedText();
    EXPECT_LT(all.find("command!"), messages.size()) << "the command waited for the whole flood";
    std::string flooded = all;
    flooded.erase(all.find("command!"), 8);
    EXPECT_EQ(flooded, messages) << "every message of the flood is handled, in order";
}

// An answer is written only when it fits at once: a client that sends many
// messages and reads none of their answers is closed once its socket is
// full, while another client gets its answer. (A server that waited for
// room would hold everyone for the answer's time limit again and again.)
TEST_F(KTPipe, AClientThatLeavesItsAnswersUnreadIsClosedAndHoldsBackNoOne)
{
    std::atomic<int> handled {0};
    KT::winPipeServer server(path_, [&](KT::streamIn& in, KT::streamOut& out) {
        char message[KT::winPipeServer::kMessageBytes];
        while (in.read(message, sizeof message) == sizeof message) {
            ++handled;
            try {
                out.write("+", 1);
            } catch (const KT::network_error&) {
            }
        }
    });
    RawLocalClient flood(path_);
    ASSERT_TRUE(flood.Connected());
    std::string messages;
    for (int i = 0; i < 1000; ++i)
        messages += "message!";
    ASSERT_TRUE(flood.Send(messages));

    const bool floodClosed = flood.HungUpByServerWithin(30s);
    KT::winPipeClient client(30);
    ASSERT_TRUE(client.open(path_));
    client.write("command!", 8);
    client.finishWriting();
    char answer = 0;
    std::size_t got = 0;
    try {
        got = client.read(&answer, 1);
    } catch (const KT::network_error_timeout&) {
        // no answer within the client's limit: got stays 0
    }

    EXPECT_TRUE(floodClosed) << "the client that reads no answers was not closed";
    EXPECT_LT(handled.load(), 1000) << "the client was not closed when its answers filled its socket";
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(answer, '+');
}

TEST_F(KTPipe, ClientOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chmod(dir_.c_str(), 0777);
    // The client child is forked before the server's thread starts, since it
    // runs the client's code; it waits for the parent's word that the server
    // listens.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t pid = testsupport::ForkWithOneThread("ClientOfAnotherUserIsRefused");
    if (pid == 0) {
        ::close(go[1]);
        char word = 0;
        if (::read(go[0], &word, 1) != 1)
            ::_exit(5);
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(3);
        KT::winPipeClient client(30);
        if (!client.open(path_))
            ::_exit(4);
        try {
            client.write("S\0\0\0\0\0\0\0", 8);
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(go[0]);
    if (pid < 0)
        ::close(go[1]);
    ASSERT_GT(pid, 0);
    KT::winPipeServer server(path_, Recorder());
    ::chmod(path_.c_str(), 0777);
    const bool told = ::write(go[1], "g", 1) == 1;
    ::close(go[1]);
    EXPECT_TRUE(told);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Send("own user");

    ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }));
    EXPECT_EQ(Received(), (std::vector<std::string>{"own user"}));
}

TEST_F(KTPipe, ClientWithoutServerFailsToOpen)
{
    KT::winPipeClient client;

    EXPECT_FALSE(client.open(path_));
    EXPECT_THROW(client.write("x", 1), KT::file_access_error);
}

} // namespace
