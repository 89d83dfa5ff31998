// The table of settings: one entry per key, defaults a post could store, and
// the strict reading of posted numbers.
#include "server/common/SettingsTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Each key must lead back to its own entry, and the fixed keys and the stream keys must not
// overlap.
TEST(SettingsTable, EveryKeyNamesOneSetting)
{
    std::set<std::u16string> keys;
    // Entries are taken by reference because the lookup below compares addresses: FindSetting has
    // to return the table's own entry, and an equal copy would fail.
    for (const SettingInfo& info : AllSettings()) {
        SCOPED_TRACE(XStr(info.key).ToUtf8());
        EXPECT_TRUE(keys.insert(info.key).second) << "a key listed twice";
        EXPECT_EQ(FindSetting(info.key), &info);
        EXPECT_FALSE(IsStreamSettingKey(info.key));
        EXPECT_FALSE(SettingTitle(info).IsEmpty()) << "a refusal could not name it";
    }
    EXPECT_EQ(FindSetting(u"tundoname"), nullptr) << "keys are case-sensitive";
    // A stream key has no entry in the table; IsStreamSettingKey alone recognises it, by a prefix
    // whose capital S matters.
    EXPECT_EQ(FindSetting(u"Stream-.FLAC"), nullptr);
    EXPECT_TRUE(IsStreamSettingKey(u"Stream-.FLAC"));
    EXPECT_FALSE(IsStreamSettingKey(u"stream-.flac"));
}

// A default must pass the same check as a posted value, or posting back an untouched default would
// be refused.
TEST(SettingsTable, EveryFilledDefaultIsAValueAPostMayStore)
{
    for (const SettingInfo& info : AllSettings()) {
        // Entries without a default are skipped here, so the XStr conversions below never see a
        // null fillValue.
        if (info.fill == SettingFill::Never || !info.fillValue)
            continue;
        SCOPED_TRACE(XStr(info.key).ToUtf8());
        switch (info.type) {
        case SettingType::Integer:
        case SettingType::Decimal: {
            XStr stored;
            EXPECT_TRUE(ReadPostedNumber(RangeOf(info), XStr(info.fillValue), stored));
            // The default must already be in its stored form. An integer default of "+0250" would
            // be accepted, yet fail here because it is stored as "250".
            EXPECT_EQ(stored, XStr(info.fillValue));
            break;
        }
        case SettingType::Flag:
            // Flags do not go through ReadPostedNumber; only the exact texts "0" and "1" pass, so
            // "01" or "true" would fail.
            EXPECT_TRUE(XStr(info.fillValue) == XStr(u"0") || XStr(info.fillValue) == XStr(u"1"));
            break;
        // Text and colour defaults get no check in this test.
        case SettingType::Text:
        case SettingType::Colour:
            break;
        }
    }
}

// Accepted integers are stored normalised ("+0250" becomes "250", "-0" becomes "0"), while
// accepted decimals keep their digits as posted ("-3.50", "6.").
TEST(PostedNumbers, AreReadStrictlyWithinTheirRange)
{
    // Both ends of a range are allowed: -2 and 3000 are taken, -3 and 3001 refused. The cases
    // refer to these three ranges, which therefore have to outlive the table.
    const NumberRange sizes{SettingType::Integer, -2, 3000};
    const NumberRange decibels{SettingType::Decimal, -144, 144};
    // This upper end is far beyond 32 bits. The case with too many digits posts 2^64 + 1, which
    // unsigned 64-bit arithmetic would wrap to 1, a value in range.
    const NumberRange minutes{SettingType::Integer, 0, 153722867280912};
    struct Case {
        const char* name;
        const NumberRange& range;
        const char16_t* posted;
        // An empty text differs from null: blank input is accepted and stored as empty.
        const char16_t* stored; // null: refused
    } const cases[] = {
        {.name = "the lowest", .range = sizes, .posted = u"-2", .stored = u"-2"},
        {.name = "the highest", .range = sizes, .posted = u"3000", .stored = u"3000"},
        {.name = "below", .range = sizes, .posted = u"-3", .stored = nullptr},
        {.name = "above", .range = sizes, .posted = u"3001", .stored = nullptr},
        {.name = "a plus sign and zeros", .range = sizes, .posted = u"+0250", .stored = u"250"},
        {.name = "blanks around", .range = sizes, .posted = u"  42 ", .stored = u"42"},
        {.name = "empty", .range = sizes, .posted = u"", .stored = u""},
        {.name = "blanks only", .range = sizes, .posted = u"   ", .stored = u""},
        {.name = "letters", .range = sizes, .posted = u"abc", .stored = nullptr},
        {.name = "letters after digits", .range = sizes, .posted = u"12abc", .stored = nullptr},
        {.name = "a blank inside", .range = sizes, .posted = u"1 2", .stored = nullptr},
        {.name = "a sign alone", .range = sizes, .posted = u"-", .stored = nullptr},
        {.name = "a fraction of an integer", .range = sizes, .posted = u"1.0", .stored = nullptr},
        {.name = "hexadecimal", .range = sizes, .posted = u"0x10", .stored = nullptr},
        {.name = "a full-width digit", .range = sizes, .posted = u"\uFF11", .stored = nullptr},
        {.name = "a tab", .range = sizes, .posted = u"\t5", .stored = nullptr},
        {.name = "a fraction", .range = decibels, .posted = u"-3.50", .stored = u"-3.50"},
        {.name = "a fraction alone", .range = decibels, .posted = u"-.5", .stored = u"-.5"},
        {.name = "a point without a fraction", .range = decibels, .posted = u"6.", .stored = u"6."},
        {.name = "the lowest with a zero fraction", .range = decibels, .posted = u"-144.000", .stored = u"-144.000"},
        {.name = "just below the lowest", .range = decibels, .posted = u"-144.001", .stored = nullptr},
        {.name = "just above the highest", .range = decibels, .posted = u"144.5", .stored = nullptr},
        {.name = "an exponent", .range = decibels, .posted = u"1e2", .stored = nullptr},
        {.name = "a point alone", .range = decibels, .posted = u".", .stored = nullptr},
        {.name = "two points", .range = decibels, .posted = u"1.2.3", .stored = nullptr},
        {.name = "a comma", .range = decibels, .posted = u"1,5", .stored = nullptr},
        {.name = "the reader's longest period", .range = minutes, .posted = u"153722867280912",
         .stored = u"153722867280912"},
        {.name = "one minute more", .range = minutes, .posted = u"153722867280913", .stored = nullptr},
        // 19 digits would wrap around to a number inside the range.
        {.name = "too many digits", .range = minutes, .posted = u"18446744073709551617", .stored = nullptr},
        {.name = "negative", .range = minutes, .posted = u"-1", .stored = nullptr},
        {.name = "negative zero", .range = minutes, .posted = u"-0", .stored = u"0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a text that no case expects, so a call that returns true without writing its
        // result fails the comparison below.
        XStr stored(u"unchanged");

        const bool taken = ReadPostedNumber(c.range, XStr(c.posted), stored);

        // Tests the pointer and not the text, so a case with an empty stored value still counts as
        // taken.
        EXPECT_EQ(taken, c.stored != nullptr);
        // After a refusal only the return value is checked; what is left in stored is not.
        if (c.stored) {
            EXPECT_EQ(stored.ToUtf8(), XStr(c.stored).ToUtf8());
        }
    }
}

} // namespace
