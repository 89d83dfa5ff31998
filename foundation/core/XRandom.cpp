/*
 * Hands out random numbers from one mutex-guarded engine that is built on first use. SeedRandom
 * and each draw hold the lock for a single step, so concurrent draws share one sequence;
 * NewGuidText bypasses the engine and takes its bytes from std::random_device.
 */
#include "foundation/core/XRandom.h"

#include "foundation/core/XStr.h"

#include <mutex>
#include <random>

namespace {

struct Generator {
    std::mutex lock;
    std::mt19937 engine; // the published MT19937, 624 words of state
};

Generator& GetGenerator()
{
    static Generator generator;
    return generator;
}

} // namespace

void SeedRandom(uint32_t seed)
{
    Generator& generator = GetGenerator();
    std::lock_guard guard(generator.lock);
    generator.engine.seed(seed);
}

uint32_t NextRandom32()
{
    Generator& generator = GetGenerator();
    std::lock_guard guard(generator.lock);
    return static_cast<uint32_t>(generator.engine());
}

uint32_t RandomNumber(uint32_t n)
{
    uint32_t r = NextRandom32();
    // The draw comes before this test, so n = 0 advances the sequence too. With n = 10, an output
    // of 2147483648 scales to 5.
    if (n == 0)
        return r;
    // r / 2^32 is exact as a double and below 1, so the product stays below n.
    auto scaled = static_cast<uint32_t>(static_cast<double>(r) / 4294967296.0 * static_cast<double>(n));
    return scaled < n ? scaled : n - 1;
}

XStr NewGuidText()
{
    std::random_device random;
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t r = random();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return XStr::HexFrom16Bytes(bytes);
}
