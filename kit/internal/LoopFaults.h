#pragma once

// The exception boundary of the kit's own threads: the SSDP listener and
// announcer, the GENA event thread and the HTTP watch thread. Their bodies run
// bare (platform::StartThread), so an exception leaving one, a std::bad_alloc
// say, would end the process. Each such loop runs its rounds through Run: a
// round that throws is reported to the kit's error sink and the loop goes on
// with its next round. A fault that repeats round after round is reported
// once, at the first round it fails; after a round that ends normally the
// next failure is reported again.
//
// A round that throws is followed by a pause before the next one, longer
// after each failure in a row (kFirstRoundPause, doubled each time, at most
// kLongestRoundPause), so that a fault that repeats (memory that stays short,
// a descriptor that keeps failing) does not turn the loop into one that
// spins a core. A round that ends normally starts the count again. The pause
// ends at once when the loop's thread is asked to stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace kit::internal {

// Short enough that one fault that passes costs the loop next to nothing.
inline constexpr std::chrono::milliseconds kFirstRoundPause{10};
// Long enough that a fault that stays costs a core next to nothing, short
// enough that the loop is back within a second once it passes.
inline constexpr std::chrono::milliseconds kLongestRoundPause{1000};

class LoopFaults {
public:
    // Waits pause and returns true, or returns false as soon as the loop's
    // thread is asked to stop (the loop then ends).
    using Pause = std::function<bool(std::chrono::milliseconds pause)>;

    // whatFailed starts the report line ("<whatFailed>: <exception text>");
    // a literal, kept by pointer. pause waits between a failed round and the
    // next; without one the next round starts at once (for a loop whose
    // rounds begin with a wait of their own).
    explicit LoopFaults(const char* whatFailed, Pause pause = nullptr)
        : whatFailed_(whatFailed), pause_(std::move(pause))
    {
    }
    LoopFaults(const LoopFaults&) = delete;
    LoopFaults& operator=(const LoopFaults&) = delete;

    // Calls rounds(*this) until it returns, which it does once its thread is
    // asked to stop. When it throws, the exception is reported (see above),
    // the loop pauses, and rounds is called again, to start its next round:
    // what a round holds (a lock, a buffer) was let go as the exception left
    // it. Returns without another round when the thread is asked to stop
    // during the pause.
    template <typename Rounds>
    void Run(Rounds&& rounds) noexcept
    {
        for (;;) {
            try {
                rounds(*this);
                return;
            } catch (...) {
                RoundFailed();
            }
            if (!PauseAfterFailure())
                return;
        }
    }

    // Said by the loop at the end of each round that did not throw.
    void RoundPassed() noexcept
    {
        failing_ = false;
        failedInRow_ = 0;
    }

    // The pause after the given number of failed rounds in a row (1 for the
    // first).
    static std::chrono::milliseconds PauseAfter(uint32_t failedInRow) noexcept;

private:
    // From the catch block of a round: reports the exception being handled
    // unless the round before failed too.
    void RoundFailed() noexcept;
    // The pause after a failed round; false when the thread is to stop.
    bool PauseAfterFailure() noexcept;

    const char* whatFailed_;
    Pause pause_;
    bool failing_ = false;
    uint32_t failedInRow_ = 0;
};

// Makes every loop's first pause after a failed round first (and the pauses
// after it no shorter) rather than kFirstRoundPause; 0 undoes it. For tests
// that need a loop to sit in a long pause.
void SetFirstRoundPauseForTesting(std::chrono::milliseconds first);

} // namespace kit::internal
