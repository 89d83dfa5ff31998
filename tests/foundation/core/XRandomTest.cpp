/*
 * Pins the generator to the well-known 32-bit Mersenne Twister sequence for seed 5489 and checks
 * how a bounded draw scales it; the state is shared, so both tests seed first.
 */
#include "foundation/core/XRandom.h"

#include <gtest/gtest.h>

namespace {

TEST(XRandom, SeedGivesTheReferenceSequence)
{
    SeedRandom(5489);

    EXPECT_EQ(NextRandom32(), 3499211612u);
    EXPECT_EQ(NextRandom32(), 581869302u);
    EXPECT_EQ(NextRandom32(), 3890346734u);
}

TEST(XRandom, RandomNumberScalesIntoTheRange)
{
    SeedRandom(5489);
    EXPECT_EQ(RandomNumber(0), 3499211612u) << "0 gives the raw output";
    EXPECT_EQ(RandomNumber(10), 1u) << "581869302 / 2^32 * 10 = 1.35";
    // A range of 2^31 halves the third raw output.
    EXPECT_EQ(RandomNumber(0x80000000u), 3890346734u / 2);

    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(RandomNumber(1), 0u);
        ASSERT_LT(RandomNumber(7), 7u);
    }
}

} // namespace
