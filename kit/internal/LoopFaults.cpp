/*
 * Sets how long a loop waits after a failed round and reports the first failure of a run; Run
 * calls RoundFailed before PauseAfterFailure, which uses the count just raised.
 */
#include "kit/internal/LoopFaults.h"

#include "kit/NptErrorSink.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kit::internal {

namespace {

// A test's first pause in milliseconds; 0: kFirstRoundPause.
std::atomic<int64_t> testFirstPauseMs{0};

} // namespace

std::chrono::milliseconds LoopFaults::PauseAfter(uint32_t failedInRow) noexcept
{
    const int64_t test = testFirstPauseMs.load();
    const std::chrono::milliseconds first = test > 0 ? std::chrono::milliseconds(test) : kFirstRoundPause;
    const std::chrono::milliseconds longest = std::max(first, kLongestRoundPause);
    std::chrono::milliseconds pause = first;
    // From 10 ms the pauses run 10, 20, 40 up to 640, and the eighth failure's 1280 is cut to
    // 1000. Stopping at longest keeps a high count from overflowing pause.
    for (uint32_t i = 1; i < failedInRow && pause < longest; ++i)
        pause *= 2;
    return std::min(pause, longest);
}

void LoopFaults::RoundFailed() noexcept
{
    // Holds at the maximum, as a wrap to 0 would bring back the shortest pause.
    if (failedInRow_ < UINT32_MAX)
        ++failedInRow_;
    if (failing_)
        return;
    failing_ = true;
    NPT_ReportCurrentException(whatFailed_);
}

bool LoopFaults::PauseAfterFailure() noexcept
{
    if (!pause_)
        return true;
    try {
        return pause_(PauseAfter(failedInRow_));
    } catch (...) {
        // A pause that cannot wait lets the next round start.
        return true;
    }
}

void SetFirstRoundPauseForTesting(std::chrono::milliseconds first)
{
    testFirstPauseMs.store(first.count());
}

} // namespace kit::internal
