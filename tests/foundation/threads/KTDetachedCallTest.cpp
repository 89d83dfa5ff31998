// Calls run on a detached thread and waited for only until a deadline: the
// result or exception of a call in time, a call left behind that finishes on
// its own, the stop of the call's own waits, and a process that ends while a
// call is still running.

#include "foundation/threads/KTDetachedCall.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTRequestContext.h"
#include "foundation/threads/KTThread.h"
#include "platform/EventFd.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far enough that no test meets it unless it means to.
Clock::time_point Later()
{
    return Clock::now() + std::chrono::seconds(60);
}

// The wait of a request's call: held once silent for a grace of 200 ms,
// given up once silent for 20 s.
KT::detachedWait HeldRequestWait()
{
    KT::detachedWait wait;
    wait.until = Later();
    wait.silence = std::chrono::seconds(20);
    wait.requestGrace = milliseconds(200);
    return wait;
}

bool ThreadsBackTo(int count)
{
    return concurrencytest::Eventually([count] { return testsupport::ThreadsAlive() == count; });
}

// A call that the pipe holds until the test writes a byte into it.
std::function<int()> HeldBy(const std::shared_ptr<concurrencytest::Pipe>& pipe)
{
    return [pipe] {
        char byte = 0;
        (void)::read(pipe->readEnd, &byte, 1);
        return 1;
    };
}

// A TCP connection on loopback: the server's end, as a request's connection,
// and the client's.
struct Connection {
    Connection()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        ::close(listener);
    }
    ~Connection()
    {
        if (client >= 0)
            ::close(client);
        ::close(server);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes the client's end with a reset rather than an orderly end.
    void Reset()
    {
        const linger abort {1, 0};
        EXPECT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        ::close(client);
        client = -1;
    }

    int server = -1;
    int client = -1;
};

TEST(KTDetachedCall, GivesTheResultOrTheExceptionOfACallThatEndsInTime)
{
    const int before = testsupport::ThreadsAlive();

    const std::optional<std::string> text = KT::callDetached<std::string>([] { return std::string("answer"); }, Later());
    const std::optional<int> number = KT::callDetached<int>([] { return 7; }, Clock::time_point::max());

    EXPECT_EQ(text, std::optional<std::string>("answer"));
    EXPECT_EQ(number, std::optional<int>(7)) << "no deadline";
    EXPECT_THROW((void)KT::callDetached<int>([]() -> int { throw KT::invalid_input(); }, Later()), KT::invalid_input);
    EXPECT_TRUE(ThreadsBackTo(before)) << "each thread ends with its call";
}

// A call that nothing interrupts (a read of a pipe here, as a name look-up
// waits for the name service) is left behind at the deadline. It finishes
// later on its own, writes its result into what it shares with the call
// (AddressSanitizer would see a write into anything freed), and its thread
// ends.
TEST(KTDetachedCall, ACallThatOutlastsTheDeadlineIsLeftBehindAndEndsOnItsOwn)
{
    const int before = testsupport::ThreadsAlive();
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    const auto start = Clock::now();

    const std::optional<std::string> result = KT::callDetached<std::string>(
        [pipe] {
            char byte = 0;
            (void)::read(pipe->readEnd, &byte, 1);
            return std::string(4096, byte);
        },
        start + milliseconds(200));
    const auto waited = Clock::now() - start;

    EXPECT_FALSE(result.has_value());
    EXPECT_GE(waited, milliseconds(200));
    EXPECT_EQ(testsupport::ThreadsAlive(), before + 1) << "the call is still running";
    ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);
    EXPECT_TRUE(ThreadsBackTo(before)) << "the call left behind ended once its read did";
}

// Once its caller stops waiting, by the deadline or by the caller's own
// aborter, the call's own KT waits end at once (a minute's wait here).
TEST(KTDetachedCall, TheCallsOwnWaitsEndOnceItsCallerStopsWaiting)
{
    struct Case {
        const char* name;
        bool callerAborted;
    } const cases[] = {
        {.name = "the deadline passed", .callerAborted = false},
        {.name = "the caller's aborter was signalled", .callerAborted = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = testsupport::ThreadsAlive();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto stoppedByAbort = std::make_shared<std::atomic<bool>>(false);
        KT::aborter callerAborter;
        const KT::aborterScope scope(callerAborter);
        std::jthread signaller;
        if (c.callerAborted) {
            signaller = std::jthread([&] {
                if (concurrencytest::Eventually([&] { return started->load(); }))
                    callerAborter.signal();
            });
        }
        const auto deadline = c.callerAborted ? Later() : Clock::now() + milliseconds(200);
        const auto work = [started, stoppedByAbort]() -> int {
            started->store(true);
            try {
                (void)KT::waitAny({}, 60.0);
            } catch (const KT::user_abort&) {
                stoppedByAbort->store(true);
                throw;
            }
            return 1;
        };

        std::optional<int> result;
        bool callerGotAbort = false;
        try {
            result = KT::callDetached<int>(work, deadline);
        } catch (const KT::user_abort&) {
            callerGotAbort = true;
        }
        if (signaller.joinable())
            signaller.join();

        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(callerGotAbort, c.callerAborted);
        EXPECT_TRUE(concurrencytest::Eventually([&] { return stoppedByAbort->load(); }));
        EXPECT_TRUE(ThreadsBackTo(before));
    }
}

// Calls of one limit run at most its ceiling at once: a call past it returns
// at once without running (as at its deadline), and once the running calls
// end, even those whose callers stopped waiting, calls run again. A call
// whose deadline has passed starts no thread either.
TEST(KTDetachedCall, CallsPastTheLimitOrTheirDeadlineStartNoThread)
{
    const int before = testsupport::ThreadsAlive();
    const KT::detachedCallLimit limit(2);
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    const auto blocked = [pipe] {
        char byte = 0;
        (void)::read(pipe->readEnd, &byte, 1);
        return 1;
    };
    // Two calls that the pipe holds: their callers give up after 50 ms and
    // leave them running.
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(KT::callDetached<int>(blocked, Clock::now() + milliseconds(50), limit).has_value());
    ASSERT_EQ(limit.running(), 2u);
    auto ran = std::make_shared<std::atomic<int>>(0);
    const auto counted = [ran] { return ++*ran; };

    const std::optional<int> pastTheLimit = KT::callDetached<int>(counted, Later(), limit);
    const std::optional<int> pastTheDeadline =
        KT::callDetached<int>(counted, Clock::now() - milliseconds(1), KT::detachedCallLimit(2));
    const int alive = testsupport::ThreadsAlive();
    ASSERT_EQ(::write(pipe->writeEnd, "xx", 2), 2);
    const bool heldOnesEnded = concurrencytest::Eventually([&] { return limit.running() == 0; });
    const std::optional<int> afterwards = KT::callDetached<int>(counted, Later(), limit);

    EXPECT_FALSE(pastTheLimit.has_value());
    EXPECT_FALSE(pastTheDeadline.has_value());
    EXPECT_EQ(alive, before + 2) << "only the two held calls run";
    EXPECT_TRUE(heldOnesEnded);
    EXPECT_EQ(afterwards, std::optional<int>(1)) << "the first call to run at all";
    EXPECT_TRUE(ThreadsBackTo(before));
}

// A call that goes on saying that it gets on (each step of a slow share
// answering) is waited for past the silence, until its deadline; a call that
// gives no sign is given up once the silence has passed.
TEST(KTDetachedCall, ACallThatGetsOnIsWaitedForPastTheSilenceAndASilentOneIsNot)
{
    const KT::detachedCallLimit limit(4);
    KT::detachedWait wait;
    wait.until = Later();
    wait.silence = milliseconds(1000);
    const auto steps = [] {
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(milliseconds(100));
            KT::noteDetachedProgress();
        }
        return 15;
    };
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    KT::detachedEnd slowEnd {};
    KT::detachedEnd silentEnd {};

    const auto slowStart = Clock::now();
    const std::optional<int> slow = KT::callDetached<int>(steps, wait, limit, &slowEnd);
    const auto slowTook = Clock::now() - slowStart;
    const auto silentStart = Clock::now();
    const std::optional<int> silent = KT::callDetached<int>(HeldBy(pipe), wait, limit, &silentEnd);
    const auto silentTook = Clock::now() - silentStart;
    const size_t leftBehind = limit.leftBehind();
    ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);

    EXPECT_EQ(slow, std::optional<int>(15));
    EXPECT_EQ(slowEnd, KT::detachedEnd::Answered);
    EXPECT_GE(slowTook, milliseconds(1500));
    EXPECT_FALSE(silent.has_value());
    EXPECT_EQ(silentEnd, KT::detachedEnd::Late);
    EXPECT_GE(silentTook, milliseconds(1000));
    EXPECT_LT(silentTook, std::chrono::seconds(30));
    EXPECT_EQ(leftBehind, 1u) << "the silent call was left behind";
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
}

// A request whose call gives no sign for the grace is held: it takes one of
// the held places of its class of tasks, tells the places' owner once that
// it left its class's count of tasks (however many of its calls are held),
// waits on until its call answers, and keeps the place after the wait (its
// server gives it back when the request ends). Past the ceiling, the wait of
// a request that would be held ends at the grace, and its call, given up for
// lack of a place, is not counted as left behind (it has not been silent for
// its wait's leftBehindAfter). Calls that answer within the grace take no
// place, however many there are.
TEST(KTDetachedCall, ARequestHeldByItsCallLeavesItsTasksForOneOfTheHeldPlacesUntilItEnds)
{
    KT::heldTaskPlaces places(1);
    std::atomic<int> left {0};
    places.setOnTaken([&left] { ++left; });
    const KT::detachedCallLimit limit(8);
    KT::detachedWait wait;
    wait.until = Later();
    wait.requestGrace = milliseconds(200);
    wait.leftBehindAfter = std::chrono::seconds(20);
    auto firstPipe = std::make_shared<concurrencytest::Pipe>();
    auto secondPipe = std::make_shared<concurrencytest::Pipe>();
    struct HeldRequest {
        std::optional<int> first;
        std::optional<int> second;
        size_t takenAfterItsWaits = 0;
        bool holdsPlace = false;
    };
    std::future<HeldRequest> held = std::async(std::launch::async, [&] {
        KT::requestContext request {.clientSocket = -1, .held = &places};
        const KT::requestScope scope(request);
        HeldRequest seen;
        seen.first = KT::callDetached<int>(HeldBy(firstPipe), wait, limit);
        seen.second = KT::callDetached<int>(HeldBy(secondPipe), wait, limit);
        seen.takenAfterItsWaits = places.taken();
        seen.holdsPlace = request.holdsPlace;
        if (request.holdsPlace)
            places.giveBack(); // as its server does once it has answered
        return seen;
    });
    ASSERT_TRUE(concurrencytest::Eventually([&] { return places.taken() == 1; }));
    const int leftOnTaking = left.load();
    ASSERT_EQ(::write(firstPipe->writeEnd, "x", 1), 1);

    KT::requestContext other {.clientSocket = -1, .held = &places};
    std::vector<std::optional<int>> quick;
    KT::detachedEnd refusedEnd {};
    std::optional<int> refused;
    Clock::duration refusedTook {};
    {
        const KT::requestScope scope(other);
        for (int i = 0; i < 5; ++i)
            quick.push_back(KT::callDetached<int>([] { return 2; }, wait, limit));
        auto pipe = std::make_shared<concurrencytest::Pipe>();
        const auto start = Clock::now();
        refused = KT::callDetached<int>(HeldBy(pipe), wait, limit, &refusedEnd);
        refusedTook = Clock::now() - start;
        ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);
    }
    const size_t leftBehindByTheRefused = limit.leftBehind();
    // The held request's second call is held by now too (its grace passed).
    ASSERT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 1; }));
    std::this_thread::sleep_for(milliseconds(400));
    ASSERT_EQ(::write(secondPipe->writeEnd, "x", 1), 1);
    const HeldRequest seen = held.get();

    EXPECT_EQ(leftOnTaking, 1) << "the owner was told when the place was taken";
    for (const std::optional<int>& answer : quick)
        EXPECT_EQ(answer, std::optional<int>(2)) << "a call that answers within the grace";
    EXPECT_FALSE(other.holdsPlace);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refusedEnd, KT::detachedEnd::NoHeldPlace);
    EXPECT_GE(refusedTook, milliseconds(200));
    EXPECT_LT(refusedTook, std::chrono::seconds(20)) << "refused at its grace, not at its deadline";
    EXPECT_EQ(leftBehindByTheRefused, 0u) << "a call given up for lack of a place says nothing of its share";
    EXPECT_EQ(seen.first, std::optional<int>(1)) << "the held request waits on";
    EXPECT_EQ(seen.second, std::optional<int>(1)) << "its next held call needs no other place";
    EXPECT_EQ(left.load(), 1) << "a request leaves its tasks once";
    EXPECT_TRUE(seen.holdsPlace);
    EXPECT_EQ(seen.takenAfterItsWaits, 1u) << "the place stays taken until the request ends";
    EXPECT_EQ(places.taken(), 0u);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
}

// Once a call of a limit ran out of its caller's time and is still running
// (what it calls on stopped answering), a request whose call of that limit
// gives no sign for the grace is not held: its wait ends at the grace and
// takes no place. A call that answers within the grace is still answered
// (the share may be back). Once the call left behind ends, a slow call holds
// its request again and is waited for.
TEST(KTDetachedCall, ARequestIsNotHeldByALimitWithACallThatRanOutOfItsTime)
{
    KT::heldTaskPlaces places(4);
    const KT::detachedCallLimit limit(8);
    const KT::detachedWait wait = HeldRequestWait();
    auto stuck = std::make_shared<concurrencytest::Pipe>();
    KT::detachedWait shortWait = wait;
    shortWait.silence = milliseconds(100);
    KT::detachedEnd stuckEnd {};
    ASSERT_FALSE(KT::callDetached<int>(HeldBy(stuck), shortWait, limit, &stuckEnd).has_value());
    ASSERT_EQ(stuckEnd, KT::detachedEnd::Late);
    const size_t leftBehind = limit.leftBehind();

    KT::requestContext request {.clientSocket = -1, .held = &places};
    std::optional<int> quick;
    std::optional<int> refused;
    KT::detachedEnd refusedEnd {};
    Clock::duration refusedTook {};
    size_t takenWhileRefused = 0;
    std::optional<int> slow;
    KT::detachedEnd slowEnd {};
    bool endedInTime = false;
    {
        const KT::requestScope scope(request);
        quick = KT::callDetached<int>([] { return 2; }, wait, limit);
        auto pipe = std::make_shared<concurrencytest::Pipe>();
        const auto start = Clock::now();
        refused = KT::callDetached<int>(HeldBy(pipe), wait, limit, &refusedEnd);
        refusedTook = Clock::now() - start;
        takenWhileRefused = places.taken();
        ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);
        ASSERT_EQ(::write(stuck->writeEnd, "x", 1), 1);
        endedInTime = concurrencytest::Eventually([&] { return limit.leftBehind() == 0; });
        slow = KT::callDetached<int>(
            [] {
                std::this_thread::sleep_for(milliseconds(600));
                return 3;
            },
            wait, limit, &slowEnd);
    }
    if (request.holdsPlace)
        places.giveBack();

    EXPECT_EQ(leftBehind, 1u) << "a call that ran out of its time is left behind";
    EXPECT_EQ(quick, std::optional<int>(2)) << "a call that answers within the grace";
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refusedEnd, KT::detachedEnd::NotAnswering);
    EXPECT_GE(refusedTook, milliseconds(200));
    EXPECT_LT(refusedTook, std::chrono::seconds(10)) << "refused at its grace, not after the silence";
    EXPECT_EQ(takenWhileRefused, 0u);
    EXPECT_TRUE(endedInTime);
    EXPECT_EQ(slow, std::optional<int>(3)) << "a slow call is waited for past the grace";
    EXPECT_EQ(slowEnd, KT::detachedEnd::Answered);
    EXPECT_TRUE(request.holdsPlace);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
}

// A call given up before it had been silent for its wait's leftBehindAfter
// (at its deadline here) does not count among its limit's calls left behind
// while it gets on, nor once it ended: it counts once it has been silent that
// long, by its last sign, and until it ends.
TEST(KTDetachedCall, ACallGivenUpSoonerCountsAsLeftBehindOnceSilentForItsLeftBehindAfter)
{
    constexpr auto kAfter = std::chrono::seconds(2);
    const KT::detachedCallLimit limit(8);
    KT::detachedWait wait;
    wait.leftBehindAfter = kAfter;
    auto silentPipe = std::make_shared<concurrencytest::Pipe>();
    auto gettingOnPipe = std::make_shared<concurrencytest::Pipe>();
    auto stopSigns = std::make_shared<std::atomic<bool>>(false);
    // Says that it gets on every 50 ms until told to stop; then waits
    // silently for its pipe.
    const std::function<int()> gettingOn = [stopSigns, held = HeldBy(gettingOnPipe)] {
        while (!stopSigns->load()) {
            std::this_thread::sleep_for(milliseconds(50));
            KT::noteDetachedProgress();
        }
        return held();
    };
    const std::function<int()> endsSoon = [] {
        std::this_thread::sleep_for(milliseconds(300));
        return 3;
    };
    KT::detachedEnd ends[3] {};

    const auto silentGivenUp = Clock::now() + milliseconds(100);
    wait.until = silentGivenUp;
    const std::optional<int> silent = KT::callDetached<int>(HeldBy(silentPipe), wait, limit, &ends[0]);
    wait.until = Clock::now() + milliseconds(100);
    const std::optional<int> slow = KT::callDetached<int>(gettingOn, wait, limit, &ends[1]);
    const auto slowGivenUp = Clock::now();
    wait.until = Clock::now() + milliseconds(50);
    const std::optional<int> soon = KT::callDetached<int>(endsSoon, wait, limit, &ends[2]);
    const size_t atOnce = limit.leftBehind();
    const bool silentCounted = concurrencytest::Eventually([&] { return limit.leftBehind() >= 1; });
    const auto silentCountedAfter = Clock::now() - silentGivenUp;
    // Well past the time the call that gets on would be due, were it silent.
    std::this_thread::sleep_until(slowGivenUp + kAfter + milliseconds(500));
    const size_t whileGettingOn = limit.leftBehind();
    const auto signsStopped = Clock::now();
    stopSigns->store(true);
    const bool slowCounted = concurrencytest::Eventually([&] { return limit.leftBehind() >= 2; });
    const auto slowCountedAfter = Clock::now() - signsStopped;
    const size_t bothSilent = limit.leftBehind();
    ASSERT_EQ(::write(silentPipe->writeEnd, "x", 1), 1);
    ASSERT_EQ(::write(gettingOnPipe->writeEnd, "x", 1), 1);

    EXPECT_FALSE(silent.has_value());
    EXPECT_FALSE(slow.has_value());
    EXPECT_FALSE(soon.has_value());
    for (const KT::detachedEnd end : ends)
        EXPECT_EQ(end, KT::detachedEnd::Late);
    EXPECT_EQ(atOnce, 0u) << "a call was counted before it had been silent for its leftBehindAfter";
    EXPECT_TRUE(silentCounted);
    EXPECT_GE(silentCountedAfter, kAfter - milliseconds(100)) << "counted by its last sign, its start";
    EXPECT_EQ(whileGettingOn, 1u) << "a call that gets on, or one that ended, counts";
    EXPECT_TRUE(slowCounted);
    EXPECT_GE(slowCountedAfter, kAfter - milliseconds(500)) << "counted before it was silent for long enough";
    EXPECT_EQ(bothSilent, 2u) << "the call that ended counts";
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
}

// A request whose limit has a call given up at a shorter silence than its
// leftBehindAfter (a question a request can do without, given up at the
// grace) is still held by a slow call while that call has been silent less
// than its leftBehindAfter; once it has been, a request whose call gives no
// sign for the grace is refused at the grace.
TEST(KTDetachedCall, ARequestIsRefusedForACallGivenUpSoonerOnceItHasBeenSilentForItsLeftBehindAfter)
{
    KT::heldTaskPlaces places(4);
    const KT::detachedCallLimit limit(8);
    KT::detachedWait wait = HeldRequestWait();
    wait.leftBehindAfter = std::chrono::seconds(2);
    KT::detachedWait atTheGrace = wait;
    atTheGrace.silence = milliseconds(200);
    auto stuck = std::make_shared<concurrencytest::Pipe>();
    KT::detachedEnd stuckEnd {};
    ASSERT_FALSE(KT::callDetached<int>(HeldBy(stuck), atTheGrace, limit, &stuckEnd).has_value());
    ASSERT_EQ(stuckEnd, KT::detachedEnd::Late);

    KT::requestContext request {.clientSocket = -1, .held = &places};
    std::optional<int> slow;
    KT::detachedEnd slowEnd {};
    bool counted = false;
    std::optional<int> refused;
    KT::detachedEnd refusedEnd {};
    Clock::duration refusedTook {};
    {
        const KT::requestScope scope(request);
        slow = KT::callDetached<int>(
            [] {
                std::this_thread::sleep_for(milliseconds(600));
                return 3;
            },
            wait, limit, &slowEnd);
        counted = concurrencytest::Eventually([&] { return limit.leftBehind() == 1; });
        auto pipe = std::make_shared<concurrencytest::Pipe>();
        const auto start = Clock::now();
        refused = KT::callDetached<int>(HeldBy(pipe), wait, limit, &refusedEnd);
        refusedTook = Clock::now() - start;
        ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);
    }
    if (request.holdsPlace)
        places.giveBack();
    ASSERT_EQ(::write(stuck->writeEnd, "x", 1), 1);

    EXPECT_EQ(slow, std::optional<int>(3)) << "refused for a call given up at the grace that had not been silent long";
    EXPECT_EQ(slowEnd, KT::detachedEnd::Answered);
    EXPECT_TRUE(counted) << "the call given up was never counted";
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(refusedEnd, KT::detachedEnd::NotAnswering);
    EXPECT_LT(refusedTook, std::chrono::seconds(10)) << "refused at its grace, not after the silence";
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
}

// The wait of a request watches its client's connection: a reset ends it at
// once; an end of the client's sending side (a player that closed, or a
// client that only half-closed) ends it once the call has given no sign for
// the grace, and a call that answers within it is answered; a next request
// waiting on the connection is no end. A call given up because its client
// left is not counted as left behind by what it calls on before it has been
// silent for its wait's leftBehindAfter; one given up at its deadline after
// being silent that long is.
TEST(KTDetachedCall, ARequestsWaitEndsSoonAfterItsClientWent)
{
    struct Case {
        const char* name;
        std::function<void(Connection&)> act;
        milliseconds grace;
        bool callAnswers; // after 100 ms; else the pipe holds it
        KT::detachedEnd end;
        milliseconds atLeast;
        milliseconds leftBehindAfter;
        size_t leftBehind; // the calls of the limit counted as left behind after the wait
    };
    const Case cases[] = {
        {.name = "reset", .act = [](Connection& c) { c.Reset(); }, .grace = milliseconds(20000),
         .callAnswers = false, .end = KT::detachedEnd::ClientLeft, .atLeast = milliseconds(0),
         .leftBehindAfter = milliseconds(20000), .leftBehind = 0},
        {.name = "ended its sending side", .act = [](Connection& c) { ::shutdown(c.client, SHUT_WR); },
         .grace = milliseconds(300), .callAnswers = false, .end = KT::detachedEnd::ClientLeft,
         .atLeast = milliseconds(300), .leftBehindAfter = milliseconds(20000), .leftBehind = 0},
        {.name = "ended its sending side, and the call answers",
         .act = [](Connection& c) { ::shutdown(c.client, SHUT_WR); }, .grace = milliseconds(2000),
         .callAnswers = true, .end = KT::detachedEnd::Answered, .atLeast = milliseconds(100),
         .leftBehindAfter = milliseconds(20000), .leftBehind = 0},
        {.name = "sent its next request", .act = [](Connection& c) { (void)::write(c.client, "GET / HTTP/1.1\r\n", 16); },
         .grace = milliseconds(300), .callAnswers = false, .end = KT::detachedEnd::Late,
         .atLeast = milliseconds(800), .leftBehindAfter = milliseconds(500), .leftBehind = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        KT::requestContext request {.clientSocket = connection.server, .held = nullptr};
        const KT::detachedCallLimit limit(4);
        KT::detachedWait wait;
        wait.until = Clock::now() + milliseconds(800);
        if (c.end != KT::detachedEnd::Late)
            wait.until = Later();
        wait.requestGrace = c.grace;
        wait.leftBehindAfter = c.leftBehindAfter;
        auto pipe = std::make_shared<concurrencytest::Pipe>();
        const std::function<int()> work = c.callAnswers ? std::function<int()>([] {
            std::this_thread::sleep_for(milliseconds(100));
            return 1;
        })
                                                        : HeldBy(pipe);
        c.act(connection);
        KT::detachedEnd end {};

        const auto start = Clock::now();
        std::optional<int> result;
        {
            const KT::requestScope scope(request);
            result = KT::callDetached<int>(work, wait, limit, &end);
        }
        const auto took = Clock::now() - start;
        const size_t leftBehind = limit.leftBehind();
        ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);

        EXPECT_EQ(end, c.end);
        EXPECT_EQ(leftBehind, c.leftBehind);
        EXPECT_EQ(result.has_value(), c.callAnswers);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, std::chrono::seconds(10)) << "the wait ends long before its grace or deadline";
        EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0; }));
    }
    EXPECT_EQ(KT::requestWaitsInProgress(), 0u);
}

// The wait of a request ends at once when its server stops (so that the
// request is answered before the process ends), its call left behind; a
// wait that starts after the stop ends before it starts a thread. A wait
// that is no request's, or a thread that answers no request, is not
// concerned.
TEST(KTDetachedCall, ARequestsWaitEndsAtOnceWhenItsServerStops)
{
    platform::EventFd serverStop;
    ASSERT_TRUE(platform::EventFd::Create(serverStop));
    KT::requestContext request {.clientSocket = -1, .held = nullptr, .stopFd = serverStop.Fd()};
    const KT::detachedCallLimit limit(4);
    KT::detachedWait wait;
    wait.until = Later();
    wait.requestGrace = std::chrono::seconds(20);
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    auto begun = std::make_shared<std::atomic<bool>>(false);
    const std::function<int()> heldCall = [begun, call = HeldBy(pipe)] {
        begun->store(true);
        return call();
    };
    std::future<std::pair<std::optional<int>, KT::detachedEnd>> held = std::async(std::launch::async, [&] {
        const KT::requestScope scope(request);
        KT::detachedEnd end {};
        std::optional<int> result = KT::callDetached<int>(heldCall, wait, limit, &end);
        return std::make_pair(result, end);
    });
    ASSERT_TRUE(concurrencytest::Eventually([&] { return begun->load(); }));

    serverStop.Signal();
    const bool ended = held.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const size_t leftBehind = limit.leftBehind();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    KT::detachedEnd afterEnd {};
    std::optional<int> after;
    std::optional<int> notARequestsWait;
    {
        const KT::requestScope scope(request);
        after = KT::callDetached<int>(
            [ran] {
                ran->store(true);
                return 2;
            },
            wait, limit, &afterEnd);
        notARequestsWait = KT::callDetached<int>([] { return 3; }, Later(), limit);
    }
    const std::optional<int> noRequest = KT::callDetached<int>([] { return 4; }, wait, limit);
    ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);

    ASSERT_TRUE(ended) << "the wait went on after the stop";
    const auto [result, end] = held.get();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(end, KT::detachedEnd::Stopped);
    EXPECT_EQ(leftBehind, 1u);
    EXPECT_FALSE(after.has_value());
    EXPECT_EQ(afterEnd, KT::detachedEnd::Stopped);
    EXPECT_FALSE(ran->load()) << "a thread was started after the stop";
    EXPECT_EQ(notARequestsWait, std::optional<int>(3));
    EXPECT_EQ(noRequest, std::optional<int>(4));
    EXPECT_TRUE(concurrencytest::Eventually([&] { return limit.running() == 0 && limit.leftBehind() == 0; }));
    EXPECT_EQ(KT::requestWaitsInProgress(), 0u);
}

// The name look-ups share the process's own limit.
TEST(KTDetachedCall, CallsThatNameNoLimitShareTheProcesssOwn)
{
    const KT::detachedCallLimit& own = KT::defaultDetachedCalls();
    auto pipe = std::make_shared<concurrencytest::Pipe>();
    const size_t before = own.running();

    EXPECT_FALSE(KT::callDetached<int>(
                     [pipe] {
                         char byte = 0;
                         (void)::read(pipe->readEnd, &byte, 1);
                         return 1;
                     },
                     Clock::now() + milliseconds(50))
                     .has_value());
    const size_t whileHeld = own.running();
    ASSERT_EQ(::write(pipe->writeEnd, "x", 1), 1);

    EXPECT_EQ(whileHeld, before + 1);
    EXPECT_GT(own.ceiling(), 0u);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return own.running() == before; }));
}

// A process may end while a call it left behind still runs (a name look-up
// that the name service holds): the call's thread holds what it shares, so
// LeakSanitizer, which runs at exit in the sanitizer builds, reports nothing,
// and the process exits normally.
TEST(KTDetachedCall, AProcessEndsCleanlyWhileACallLeftBehindStillRuns)
{
    concurrencytest::Pipe pipe;

    const pid_t child = testsupport::ForkWithOneThread("AProcessEndsCleanlyWhileACallLeftBehindStillRuns");
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int readEnd = pipe.readEnd;
        const std::optional<std::string> result = KT::callDetached<std::string>(
            [readEnd] {
                char byte = 0;
                (void)::read(readEnd, &byte, 1);
                return std::string(4096, byte);
            },
            Clock::now() + milliseconds(50));
        std::exit(result.has_value() ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the call was not left behind; any other: a report of a sanitizer at "
                                         "exit (a leak, in the child's standard error)";
}

} // namespace
