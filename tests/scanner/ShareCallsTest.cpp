// The scanner's calls on the user's files: a call that does not answer in
// time is left behind, and what it was made under does not answer until it
// ends; a call of another share goes on meanwhile.
#include "scanner/ShareCalls.h"

#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Where a call waits until the test opens it (shared with the call's thread,
// which may outlive the test).
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;

    void Wait()
    {
        std::unique_lock guard(lock);
        opened.wait(guard, [this] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(ShareCalls, ACallThatDoesNotAnswerInTimeHoldsItsKeysBackUntilItEnds)
{
    ShareCalls calls(200ms, {});
    auto gate = std::make_shared<Gate>();
    auto startedAgain = std::make_shared<std::atomic<int>>(0);

    const std::optional<int> held = calls.Call<int>({"folder:1", "share:/srv"}, [gate] {
        gate->Wait();
        return 1;
    });
    const CallLeftBehind leftBehind = calls.Unanswered({"share:/srv"});
    const std::optional<int> again = calls.Call<int>({"share:/srv"}, [startedAgain] { return ++*startedAgain; });
    const std::optional<int> elsewhere = calls.Call<int>({"share:/other"}, [] { return 3; });

    EXPECT_FALSE(held);
    ASSERT_TRUE(leftBehind);
    EXPECT_FALSE(Ended(leftBehind));
    EXPECT_EQ(leftBehind, calls.Unanswered({"folder:1"}));
    EXPECT_FALSE(again);
    EXPECT_EQ(0, startedAgain->load()) << "no call is made on a share that does not answer";
    EXPECT_EQ(3, elsewhere);

    gate->Open();
    ASSERT_TRUE(concurrencytest::Eventually([&] { return Ended(leftBehind); }));
    EXPECT_FALSE(calls.Unanswered({"folder:1", "share:/srv"}));
    EXPECT_EQ(4, calls.Call<int>({"share:/srv"}, [] { return 4; }));
    EXPECT_TRUE(concurrencytest::Eventually([&] { return calls.Running() == 0; }));
}

} // namespace
