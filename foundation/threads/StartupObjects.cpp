/*
 * Builds the process-wide objects before main and derives the seed for the random generator.
 * Initialising a constant through Objects() forces the construction, and the function-local static
 * lets a static initialiser in another unit trigger it earlier, still only once. Seeding reads the
 * clocks into a plain struct and leaves the arithmetic to a separate function that depends on its
 * input alone.
 */
#include "foundation/threads/StartupObjects.h"

#include "foundation/core/XRandom.h"
#include "foundation/threads/KTThread.h"

#include <csignal>
#include <ctime>

namespace {

struct RandomStart {
    RandomStart() { SeedRandom(ProcessRandomSeed()); }
};

struct NetworkStart {
    NetworkStart() { std::signal(SIGPIPE, SIG_IGN); }
};

// Members are made in declaration order and destroyed in reverse.
struct ProcessObjects {
    RandomStart random;
    NetworkStart network;
    KT::threadPool globalPool{1, KT::threadPriorityLowest, KT::threadPool::abortPolicy::ownAborter};
};

ProcessObjects& Objects()
{
    static ProcessObjects objects;
    return objects;
}

// Makes the objects before main runs.
[[maybe_unused]] const bool created = (Objects(), true);

} // namespace

KT::threadPool& GlobalThreadPool()
{
    return Objects().globalPool;
}

std::uint32_t ComputeRandomSeed(const RandomSeedInputs& in)
{
    std::uint32_t s = in.milliseconds * in.milliseconds + in.seconds * in.seconds + in.minutes * in.minutes
        + in.hours * in.hours + in.year * in.year;
    // The low half scales the sum and the high half is added, wrapping at 32 bits: s = 10 with
    // counter 0x100000002 gives 10 * 2 + 1 = 21.
    if (in.haveCounter)
        s = s * static_cast<std::uint32_t>(in.counter) + static_cast<std::uint32_t>(in.counter >> 32);
    return s + in.tickMs;
}

std::uint32_t ProcessRandomSeed()
{
    RandomSeedInputs in{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    in.milliseconds = static_cast<std::uint32_t>(now.tv_nsec / 1000000);
    in.seconds = static_cast<std::uint32_t>(utc.tm_sec);
    in.minutes = static_cast<std::uint32_t>(utc.tm_min);
    in.hours = static_cast<std::uint32_t>(utc.tm_hour);
    in.year = static_cast<std::uint32_t>(utc.tm_year + 1900);
    timespec counter{};
    // On failure counter stays zero, so tickMs is 0 too and the seed rests on the UTC fields
    // alone.
    in.haveCounter = ::clock_gettime(CLOCK_MONOTONIC, &counter) == 0;
    std::uint64_t ns = static_cast<std::uint64_t>(counter.tv_sec) * 1000000000u + static_cast<std::uint64_t>(counter.tv_nsec);
    in.counter = ns;
    in.tickMs = static_cast<std::uint32_t>(ns / 1000000u);
    return ComputeRandomSeed(in);
}
