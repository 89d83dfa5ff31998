/*
 * Checks how field names are written for display, which node types a browse tree may use and how
 * integer settings are read from text. The first two belong together: a line of the field list
 * file becomes a node type under its display name, unless that name is already among the fixed
 * ones. The list file is read anew at each call, so the cases can replace it without building a
 * database.
 */
#include "server/browse/NodeTypes.h"

#include "BrowseTestSupport.h"
#include "server/common/SettingsStore.h"

#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using browsetest::BrowseTest;
using testsupport::ItemsUtf8;

namespace {

TEST(FieldDisplayName, UpperCasesEachWordsFirstLetter)
{
    struct Case {
        const char16_t* name;
        const char* shown;
    };
    // Words are parted by spaces, and runs of spaces are kept. The letters after the first become
    // lower case, a digit does not start a new word, and an accented first letter stays as it is.
    // "lengthms" has a fixed spelling of its own.
    const Case cases[] = {
        {u"album artist", "Album Artist"}, {u"movement NUMBER", "Movement Number"}, {u"lengthms", "LengthMS"},
        {u"LENGTHMS", "LengthMS"},         {u"a  b", "A  B"},                       {u"\u00E9t\u00E9", "\u00E9t\u00E9"},
        {u"", ""},                         {u" lead", " Lead"},                     {u"bpm2go", "Bpm2go"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.shown, FieldDisplayName(XStr(c.name)).ToUtf8());
    }
}

class NodeTypes : public BrowseTest {};

TEST_F(NodeTypes, TheFixedNamesComeFirstThenTheFieldsNotAmongThem)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> fieldLines; // empty: no field list file
        std::vector<std::string> added;
    };
    const Case cases[] = {
        {"no field list file", {}, {}},
        {"the default fields",
         {u"artist", u"album artist", u"album", u"genre", u"composer", u"conductor", u"title,TEXT", u"year,INTEGER",
          u"track,TEXT", u"disc,TEXT", u"type,TEXT", u"rating,INTEGER", u"compilation,INTEGER", u"bits,INTEGER",
          u"channels,INTEGER", u"frequency,INTEGER", u"bitrate,INTEGER", u"lengthms,INTEGER", u"size,INTEGER",
          u"work", u"movement name,TEXT", u"movement number,INTEGER", u"style"},
         {"Track", "Disc", "Channels", "Frequency", "Bitrate", "LengthMS", "Size", "Work", "Movement Name",
          "Movement Number"}},
        {"a fixed name in capitals and a new field", {u"ARTIST", u"bpm"}, {"Bpm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the file of the previous case would still be read by a case that has no
        // field lines.
        std::filesystem::remove(Instance() / "MediaDatabaseFieldsv7a.txt");
        if (!c.fieldLines.empty())
            WriteList("MediaDatabaseFieldsv7a.txt", c.fieldLines);
        XStrList list;
        // The entry shows that names are appended to the caller's list and that the list is not
        // cleared first.
        list.Add(u"kept");

        ListBrowseTreeNodeTypes(list);

        const std::vector<std::string> names = ItemsUtf8(list);
        // 45 is the "kept" entry plus 44 fixed names, at indexes 1 to 44. Added fields follow from
        // index 45 in the order of the file, without the type after the comma.
        ASSERT_EQ(45 + c.added.size(), names.size());
        EXPECT_EQ("kept", names[0]);
        EXPECT_EQ("Additional", names[1]);
        EXPECT_EQ("Playlists  ", names[26]);
        EXPECT_EQ("root", names[44]);
        EXPECT_EQ(c.added, std::vector<std::string>(names.begin() + 45, names.end()));
    }
}

TEST_F(NodeTypes, IntegerSettingsReadTheirLow32Bits)
{
    struct Case {
        Setting setting;
        const char16_t* stored; // null: absent
        int32_t value;
    };
    // Leading space is skipped and reading stops at the first character that is no digit, so
    // "12abc" gives 12 and "x1" gives 0. Larger values keep their low 32 bits: 4294967297 is 2^32
    // + 1, and -4294967295 is 1 - 2^32, so both give 1.
    const Case cases[] = {
        {Setting::TundoHideAlbums, u"-3", -3},           {Setting::SortHandling, u" 7", 7},
        {Setting::TundoGroupAtoZCount, u"4294967297", 1}, {Setting::TundoUPnPMax48KHz, u"12abc", 12},
        {Setting::TundoUPnPMax16Bit, u"x1", 0},           {Setting::TundoUPnPMax2Chan, u"-4294967295", 1},
        {Setting::TheHandling, nullptr, 0},
    };
    std::vector<std::pair<const char16_t*, const char16_t*>> stored;
    for (const Case& c : cases) {
        // A null value is left out of the settings altogether, so that case tests an absent
        // setting and not an empty one.
        if (c.stored)
            stored.emplace_back(SettingKey(c.setting), c.stored);
    }
    WriteSettings(stored);
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(SettingKey(c.setting)).ToUtf8());
        EXPECT_EQ(c.value, GetSettingInt32(c.setting));
    }
}

} // namespace
