/*
 * Pins two conversions onto one rating scale of 0 to 10, with -1 for input that gives no rating;
 * both tables sit on the edges of the steps.
 */
#include "foundation/audio/TagFileReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Rating, FromThePopularimeterByte)
{
    struct Case {
        int value;
        int rating;
    };
    const Case cases[] = {
        {0, -1}, {1, 2}, {31, 2}, {32, 4}, {95, 4}, {96, 6}, {159, 6}, {160, 8}, {223, 8}, {224, 10}, {255, 10},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);

        EXPECT_EQ(c.rating, RatingFromPopularimeter(c.value));
    }
}

TEST(Rating, FromAPercentText)
{
    struct Case {
        const char* text;
        int rating;
    };
    // "5" gives 1 and "87" gives 9, so tenths round half up; a fraction or a leading zero is
    // refused.
    const Case cases[] = {
        {"0", 0}, {"4", 0}, {"5", 1}, {"87", 9}, {"100", 10}, {"101", -1}, {"-5", -1}, {"", -1}, {"8.5", -1},
        {"0100", -1}, {"abc", -1},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);

        EXPECT_EQ(c.rating, RatingFromPercent(c.text));
    }
}

} // namespace
