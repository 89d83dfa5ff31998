#include "platform/SecureRandom.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

TEST(SecureRandom, FillsEveryByteWithFreshValues)
{
    // 64 KiB: every byte value turns up unless a byte is left unfilled (the
    // chance that a value is missing from a random block is below 1e-100).
    std::vector<uint8_t> first(65536, 0);
    std::vector<uint8_t> second(65536, 0);
    ASSERT_TRUE(platform::FillSecureRandom(first.data(), first.size()));
    ASSERT_TRUE(platform::FillSecureRandom(second.data(), second.size()));

    std::array<bool, 256> seen {};
    for (uint8_t b : first)
        seen[b] = true;
    for (size_t value = 0; value < seen.size(); ++value)
        EXPECT_TRUE(seen[value]) << value;
    EXPECT_NE(first, second);
    EXPECT_TRUE(platform::FillSecureRandom(nullptr, 0));
}

} // namespace
