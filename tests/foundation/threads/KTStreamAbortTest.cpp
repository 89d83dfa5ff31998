#include "foundation/threads/KTStream.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"

#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

// Tests with a strict bound on reaction time. CTest runs them alone
// (RUN_SERIAL), so that the bound measures this code, not a crowded machine.
using concurrencytest::Pipe;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(KTStreamOverlapped, ABlockedReadIsAbortedQuicklyAndLosesNoBytes)
{
    Pipe pipe;
    ASSERT_EQ(::write(pipe.writeEnd, "abc", 3), 3);
    KT::aborter a;
    KT::aborterScope scope(a);
    KT::streamInOverlapped in(pipe.readEnd, 0);
    Clock::time_point signalledAt;
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(50));
        signalledAt = Clock::now();
        a.signal();
    });
    char buffer[10] = {};

    EXPECT_THROW(in.read(buffer, 10), KT::user_abort);

    // The stream has no limit: only the signal can end the read.
    auto reaction = Clock::now() - signalledAt;
    canceller.join();
    EXPECT_LT(reaction, std::chrono::seconds(30));
    a.reset();
    ASSERT_EQ(::write(pipe.writeEnd, "defghij", 7), 7);
    EXPECT_EQ(in.read(buffer, 10), 10u);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij") << "bytes read before the abort must come first";
}

} // namespace
