// Calls run on a detached thread and waited for only until a deadline: the
// result or exception of a call in time, a call left behind that finishes on
// its own, the stop of the call's own waits, and a process that ends while a
// call is still running.

#include "foundation/threads/KTDetachedCall.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far enough that no test meets it unless it means to.
Clock::time_point Later()
{
    return Clock::now() + std::chrono::seconds(60);
}

bool ThreadsBackTo(int count)
{
    return concurrencytest::Eventually([count] { return testsupport::ThreadsAlive() == count; });
}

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
