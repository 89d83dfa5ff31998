#include "kit/internal/LoopFaults.h"

#include "tests/kit/KitTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <vector>

using kit::internal::LoopFaults;
using namespace std::chrono_literals;

namespace {

// A loop whose pauses after failed rounds are noted rather than waited, and
// whose thread is asked to stop in its pause number stopAt.
class NotedPauses {
public:
    explicit NotedPauses(size_t stopAt)
        : faults_("a test loop's round failed", [this, stopAt](std::chrono::milliseconds pause) {
              pauses.push_back(pause);
              return pauses.size() < stopAt;
          })
    {
    }

    // Runs round(faults) as the loop's rounds; a round that does not throw
    // ends the loop (so that a loop that never pauses still ends).
    template <typename Round>
    void Run(Round&& round)
    {
        faults_.Run(round);
    }

    std::vector<std::chrono::milliseconds> pauses;
    kittest::ErrorLines errors;

private:
    LoopFaults faults_;
};

// Rounds that keep throwing are each followed by a pause, longer after each
// failure in a row up to a bound; the loop ends, without another round, when
// a pause says the thread is to stop.
TEST(LoopFaults, RoundsThatKeepFailingPauseLongerEachTimeUpToABound)
{
    NotedPauses loop(16);
    int rounds = 0;

    loop.Run([&rounds](LoopFaults&) {
        if (++rounds < 100)
            throw std::bad_alloc();
    });

    EXPECT_EQ(16, rounds) << "no round after the pause that stopped the loop";
    const std::vector<std::chrono::milliseconds>& pauses = loop.pauses;
    ASSERT_EQ(16u, pauses.size());
    EXPECT_GT(pauses[0], 0ms) << "the first failure is followed by a pause too";
    for (size_t i = 1; i < pauses.size(); ++i) {
        EXPECT_GE(pauses[i], pauses[i - 1]) << "pause " << i;
        if (pauses[i - 1] < kit::internal::kLongestRoundPause) {
            EXPECT_GT(pauses[i], pauses[i - 1]) << "pause " << i << " grows until the bound";
        }
    }
    EXPECT_EQ(kit::internal::kLongestRoundPause, pauses.back()) << "the pauses reach their bound and stay there";
    EXPECT_EQ(1u, loop.errors.Taken().size()) << "a fault that repeats is reported once";
}

// A round that ends normally starts the pauses again from the first.
TEST(LoopFaults, AGoodRoundStartsThePausesAgain)
{
    NotedPauses loop(6);
    int calls = 0;

    // Three rounds fail, then one passes and the round after it fails, then
    // two more fail.
    loop.Run([&calls](LoopFaults& faults) {
        if (++calls == 4)
            faults.RoundPassed();
        if (calls < 100)
            throw std::bad_alloc();
    });

    const std::vector<std::chrono::milliseconds>& pauses = loop.pauses;
    ASSERT_EQ(6u, pauses.size());
    EXPECT_GT(pauses[2], pauses[0]);
    EXPECT_EQ(pauses[0], pauses[3]) << "after the good round";
    EXPECT_EQ(pauses[1], pauses[4]);
    EXPECT_EQ(2u, loop.errors.Taken().size()) << "the failure after the good round is reported again";
}

} // namespace
