#pragma once

#include <cstdint>

namespace KT {
class threadPool;
}

// Process-wide objects that every process of both programs uses.
//
// They are made before main runs (during the static initialisation of this
// unit), in this order, and destroyed at exit in the reverse order:
//   1. the random generator, seeded once with ProcessRandomSeed();
//   2. network start-up: SIGPIPE is ignored, so writing to a peer that has
//      gone is an error result, never the end of the process;
//   3. the global task pool.
// Objects of other modules keep their own process-wide state (the debug log's
// lock, the settings state, the window registry).

// The process's global task pool: at most one worker, of the lowest
// priority, with an aborter of its own. One worker means the tasks one
// process posts (the control commands it sends) run one after another in the
// order posted. Shut down at process exit, dropping tasks still queued and
// aborting the one running; a post after that returns false.
KT::threadPool& GlobalThreadPool();

// What the start-up seed of the random generator is made from.
struct RandomSeedInputs {
    std::uint32_t milliseconds; // of the current UTC time
    std::uint32_t seconds;
    std::uint32_t minutes;
    std::uint32_t hours;
    std::uint32_t year;
    bool haveCounter;           // a high-resolution counter could be read
    std::uint64_t counter;      // its value
    std::uint32_t tickMs;       // milliseconds since boot, wrapping
};

// The seed, in 32-bit unsigned arithmetic: the sum of the squares of the time
// fields; times the counter's low 32 bits plus its high 32 bits when there is
// a counter; plus the tick count. Two processes started in the same
// millisecond get different seeds as long as their counters differ.
std::uint32_t ComputeRandomSeed(const RandomSeedInputs& inputs);

// ComputeRandomSeed of the current UTC time, the monotonic clock in
// nanoseconds as the counter, and the monotonic milliseconds as the tick.
std::uint32_t ProcessRandomSeed();
