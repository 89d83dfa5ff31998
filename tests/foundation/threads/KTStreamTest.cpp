/*
 * Exercises byte streams in two groups: over memory, where results depend only on the bytes, and
 * over pipe or socket descriptors, where timing matters too. The memory tests check positions,
 * budgets and counts after short, refused and exact reads. The descriptor tests mostly put a
 * helper thread on the other end to feed, drain, close or cancel while the test thread blocks in
 * the stream call. Helper threads capture locals by reference, so they are joined before the test
 * returns. Elapsed-time upper bounds are loose, 30 seconds, so that a busy machine does not fail
 * them.
 */
#include "foundation/threads/KTStream.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"

#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using concurrencytest::Pipe;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Repeats the alphabet, so a byte's value tells its offset modulo 26. Bytes(10) is "abcdefghij",
// which is why reading from offset 8 must give "ij".
std::string Bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// ---- streams over memory ----

TEST(KTStream, SkipStopsAtTheEndAndSkipExactThrows)
{
    std::string data = Bytes(300);
    KT::fileInMemRef stream(data.data(), data.size());

    EXPECT_EQ(stream.skip(1000), 300u);

    // The first stream now stands at its end, so the exact variant needs a fresh one with all 300
    // bytes ahead of it.
    KT::fileInMemRef again(data.data(), data.size());
    EXPECT_THROW(again.skipExact(1000), KT::invalid_input);
}

TEST(KTStream, BaseSkipReadsThroughReadInSmallSteps)
{
    // A stream that only implements read, to reach the base class's skip.
    struct Counting : KT::streamIn {
        std::size_t read(void* buffer, std::size_t count) override
        {
            // Recorded before clipping to what is left, so this holds the size the caller asked
            // for, not the size delivered.
            largest = std::max(largest, count);
            std::size_t n = std::min<std::size_t>(count, left);
            left -= n;
            return n;
        }
        std::size_t left = 1000;
        std::size_t largest = 0;
    } stream;

    // With steps of at most 256, the 1000 bytes take at least four reads. The skip must then stop
    // at the end of the data and report 1000, not the 5000 requested.
    EXPECT_EQ(stream.skip(5000), 1000u);
    EXPECT_EQ(stream.largest, 256u);
    EXPECT_EQ(stream.skipRaw(10), 0u);
}

TEST(KTStream, ReadExactThrowsOnAShortRead)
{
    std::string data = Bytes(5);
    KT::fileInMemRef stream(data.data(), data.size());
    char buffer[10];

    EXPECT_THROW(stream.readExact(buffer, 10), KT::invalid_input);
}

TEST(KTStream, MemRefSeeksUpToTheEndAndNotBeyond)
{
    std::string data = Bytes(10);
    KT::fileInMemRef stream(data.data(), data.size());
    char buffer[4];

    stream.seek(10);
    EXPECT_EQ(stream.read(buffer, 4), 0u);
    EXPECT_THROW(stream.seek(11), KT::invalid_input);
    // The refused seek must leave the position where the last valid one put it.
    EXPECT_EQ(stream.getPosition(), 10u);
    stream.seek(8);
    EXPECT_EQ(stream.read(buffer, 4), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ij");
    EXPECT_TRUE(stream.isSeekable());
    EXPECT_FALSE(stream.isSequential());
    EXPECT_EQ(stream.getSize(), 10u);
}

TEST(KTStream, LimitedStreamKeepsToItsBudget)
{
    std::string data = Bytes(100);
    KT::fileInMemRef inner(data.data(), data.size());
    KT::streamInLimited limited(inner, 10);
    char buffer[100];

    EXPECT_EQ(limited.read(buffer, 100), 10u);
    EXPECT_EQ(limited.budget(), 0u);
}

TEST(KTStream, LimitedReadExactBeyondTheBudgetThrowsWithoutReading)
{
    std::string data = Bytes(100);
    KT::fileInMemRef inner(data.data(), data.size());
    KT::streamInLimited limited(inner, 10);
    char buffer[100];

    EXPECT_THROW(limited.readExact(buffer, 11), KT::invalid_input);
    EXPECT_THROW(limited.skipExact(11), KT::invalid_input);

    // A refusal must come before anything is consumed, so both the inner position and the budget
    // are untouched. After that, 4 bytes leave a budget of 6, skip(100) is cut to 6, and the inner
    // stream ends at 4 + 6 = 10.
    EXPECT_EQ(inner.getPosition(), 0u);
    EXPECT_EQ(limited.budget(), 10u);
    EXPECT_EQ(limited.readExact(buffer, 4), 4u);
    EXPECT_EQ(limited.budget(), 6u);
    EXPECT_EQ(limited.skip(100), 6u);
    EXPECT_EQ(inner.getPosition(), 10u);
}

TEST(KTStream, RestoreLimitedBudgetGivesTheBytesBack)
{
    std::string data = Bytes(100);
    KT::fileInMemRef inner(data.data(), data.size());
    KT::streamInLimited limited(inner, 10);

    {
        KT::RestoreLimitedBudget restore(limited, 5);
        limited.skipExact(10);
        EXPECT_EQ(limited.budget(), 0u);
    }

    // Leaving the block gives back 5 of the 10 bytes spent, so the budget is 5 and not the
    // original 10.
    EXPECT_EQ(limited.budget(), 5u);
}

TEST(KTStream, PrefixedStreamReplaysThePrefixFirst)
{
    std::string rest = "0123456789";
    KT::fileInMemRef inner(rest.data(), rest.size());
    const char prefix[] = "WXYZ";
    char buffer[10];

    KT::streamPrefixed some(prefix, 4, inner);
    // readSome may return short, so it stops where the prefix ends. The read below has to fill the
    // buffer and carries on into the inner stream: 4 prefix bytes plus 6 more.
    EXPECT_EQ(some.readSome(buffer, 10), 4u);
    EXPECT_EQ(std::string(buffer, 4), "WXYZ");

    KT::fileInMemRef inner2(rest.data(), rest.size());
    KT::streamPrefixed whole(prefix, 4, inner2);
    EXPECT_EQ(whole.read(buffer, 10), 10u);
    EXPECT_EQ(std::string(buffer, 10), "WXYZ012345");
}

TEST(KTStream, PrefixedReadChecksTheAborter)
{
    std::string rest = "0123456789";
    KT::fileInMemRef inner(rest.data(), rest.size());
    KT::streamPrefixed stream("AB", 2, inner);
    KT::aborter a;
    KT::aborterScope scope(a);
    // Signalled before the read starts, so the outcome does not depend on timing and no second
    // thread is needed.
    a.signal();
    char buffer[4];

    EXPECT_THROW(stream.read(buffer, 4), KT::user_abort);
}

TEST(KTStream, MemoryOutputCollectsWrites)
{
    KT::streamOutMem out;

    out.write("abc", 3);
    EXPECT_EQ(out.writeAll("de", 2), 2u);

    EXPECT_EQ(out.data(), "abcde");
}

// A small positive limit may round down to 0 ms, but must not become -1, which stands for no limit
// and is kept for zero and negative seconds. So 0.4 ms gives 0, and 1.5 ms gives 2.
TEST(KTStream, TransferLimitsRoundToMilliseconds)
{
    struct Case {
        double seconds;
        int ms;
    } cases[] = {
        {.seconds = 0.0004, .ms = 0},
        {.seconds = 0.0015, .ms = 2},
        {.seconds = 2.0, .ms = 2000},
        {.seconds = 0, .ms = -1},
        {.seconds = -3, .ms = -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(KT::transferLimitMs(c.seconds), c.ms);
    }
}

// ---- streams over descriptors ----

TEST(KTStreamOverlapped, ReadGathersBytesThatArriveInPieces)
{
    Pipe pipe;
    std::thread writer([&] {
        // The pieces hold 3 + 4 + 3 bytes, so a read that returned after the first arrival would
        // report 3 instead of 10.
        for (const char* piece : {"abc", "defg", "hij"}) {
            std::this_thread::sleep_for(milliseconds(5));
            ASSERT_GT(::write(pipe.writeEnd, piece, std::strlen(piece)), 0);
        }
    });
    KT::streamInOverlapped in(pipe.readEnd, 30.0);
    char buffer[10];

    EXPECT_EQ(in.read(buffer, 10), 10u);

    writer.join();
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
}

TEST(KTStreamOverlapped, OtherEndClosingYieldsTheBytesReceivedSoFar)
{
    Pipe pipe;
    ASSERT_EQ(::write(pipe.writeEnd, "abc", 3), 3);
    std::thread closer([&] {
        // The pause gives the read time to take "abc" and block for more before the end of the
        // stream arrives.
        std::this_thread::sleep_for(milliseconds(20));
        pipe.closeWrite();
    });
    KT::streamInOverlapped in(pipe.readEnd, 30.0);
    char buffer[10];

    EXPECT_EQ(in.read(buffer, 10), 3u);

    closer.join();
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(KTStreamOverlapped, ATinyLimitTimesOutAtOnce)
{
    Pipe pipe;
    KT::streamInOverlapped in(pipe.readEnd, 0.0004);
    char buffer[1];
    auto start = Clock::now();

    EXPECT_THROW(in.read(buffer, 1), KT::network_error_timeout);

    // No bytes will ever come: a limit taken for "none" would wait for ever.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(KTStreamOverlapped, ALimitAppliesToEachWait)
{
    Pipe pipe;
    KT::streamInOverlapped in(pipe.readEnd, 0.05);
    char buffer[1];
    auto start = Clock::now();

    EXPECT_THROW(in.read(buffer, 1), KT::network_error_timeout);

    auto waited = Clock::now() - start;
    // One millisecond below the 50 ms limit, which tolerates a wait that ends marginally early.
    EXPECT_GE(waited, milliseconds(49));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(KTStreamOverlapped, LargeWritesLoopOverPartialWrites)
{
    Pipe pipe;
    // Far more than a pipe holds by default, so the writer has to wait for the reader again and
    // again. The odd 17 bytes keep the total from being a multiple of the page size.
    std::string payload = Bytes(4 * 1024 * 1024 + 17);
    std::string received;
    std::thread reader([&] {
        char chunk[7000];
        for (;;) {
            ssize_t got = ::read(pipe.readEnd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    KT::streamOutOverlapped out(pipe.writeEnd, 30.0);

    EXPECT_EQ(out.writeAll(payload.data(), payload.size()), payload.size());

    // The reader's loop ends only when its read returns 0 or fails, so the write end must be
    // closed before the join, or the join would wait for ever.
    pipe.closeWrite();
    reader.join();
    EXPECT_EQ(received.size(), payload.size());
    // Compared as a bool, so a mismatch does not print two strings of 4 MiB.
    EXPECT_TRUE(received == payload);
}

TEST(KTStreamOverlapped, AWriteBlockedOnAFullPipeTimesOutOrIsAborted)
{
    Pipe pipe;
    std::string payload = Bytes(1024 * 1024);
    KT::streamOutOverlapped out(pipe.writeEnd, 0.05);

    EXPECT_THROW(out.write(payload.data(), payload.size()), KT::network_error_timeout);

    // Nobody drains the pipe, so the timed-out write has left it full and this one blocks too.
    // With limit 0, only the signal can end it.
    KT::streamOutOverlapped unlimited(pipe.writeEnd, 0);
    KT::aborter a;
    KT::aborterScope scope(a);
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(30));
        a.signal();
    });
    EXPECT_THROW(unlimited.write(payload.data(), payload.size()), KT::user_abort);
    canceller.join();
}

TEST(KTStreamOverlapped, WritingToASocketWhosePeerHasGoneFails)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    KT::streamOutOverlapped out(fds[0], 1.0);

    // Writing to a socket with a closed peer raises SIGPIPE by default, which would end the test
    // process. The failure has to arrive as an exception instead.
    EXPECT_THROW(out.write("x", 1), KT::file_access_error);

    ::close(fds[0]);
}

TEST(KTStreamOverlapped, WritingNothingDoesNothing)
{
    // A system call on descriptor -1 fails with EBADF, so not throwing shows that a zero count
    // never turns into a descriptor error.
    KT::streamOutOverlapped out(-1, 1.0);

    EXPECT_NO_THROW(out.write("", 0));
}

} // namespace
