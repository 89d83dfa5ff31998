/*
 * Tests the settings store at its three levels: the file, a tagged list of names and values; the
 * map loaded from it, with defaults filled in; and the settings shared by the whole process,
 * reloaded when the file's stamp or the current instance changes. Tests write a file, then load it
 * directly or let the shared settings pick it up. Changes are reported as the difference from the
 * settings held before, so a first call to GetChangedSettings has to set the baseline. The last
 * test runs readers on several threads against a writer.
 */
#include "SettingsTestSupport.h"

#include "foundation/core/XBuffer.h"
#include "foundation/formats/XTagList.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/SettingsStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Helpers for both ways of producing a file: WriteSettings puts down exactly the given items,
// while ChangeSetting goes through the store's own load and save and so writes the defaults too.
class SettingsStore : public SettingsTestBase {
protected:
    // Writes a settings file of instance n from name/value pairs, in order.
    void WriteSettings(int n, const std::vector<std::pair<std::u16string, std::u16string>>& items)
    {
        // Built as a tag list and not as a SettingsMap, so the items reach the file in the given
        // order.
        XTagList list;
        for (const auto& [key, value] : items)
            list.Add(key.c_str(), value.c_str());
        XBuffer block;
        SerializeTagListUtf8(list, block);
        // A new file renamed over the old one, as every writer of the file
        // does, so the change is seen however fast it follows the last one.
        const fs::path target = InstanceDir(n) / "TundoConfigV2.bin";
        // The new file is made in the same folder as the target, so the rename stays within one
        // file system and replaces the old file in a single step.
        WriteBytes(target.string() + ".new",
                   std::string(reinterpret_cast<const char*>(block.GetData()), block.GetSize()));
        fs::rename(target.string() + ".new", target);
    }

    // Saves the current file with one key changed, as the web configuration
    // does: load, set, save.
    void ChangeSetting(const char16_t* key, const char16_t* value)
    {
        SettingsMap map = LoadSettingsFile(GetSettingsFilePath());
        map.Set(key, value);
        ASSERT_TRUE(SaveSettingsFile(map));
    }

    // Gives a map that can be compared whole, so an unexpected extra key fails a test just as a
    // missing one does.
    static std::map<std::u16string, std::u16string> AsStdMap(const SettingsMap& map)
    {
        std::map<std::u16string, std::u16string> out;
        map.ForEach([&out](const XStr& key, const XStr& value) { out[Text(key)] = Text(value); });
        return out;
    }

    // The value of a key in the process-wide settings.
    static std::u16string CurrentText(const char16_t* key)
    {
        std::u16string text;
        // The text is copied out inside the callback, so nothing here refers to the shared map
        // once the call has returned.
        ReadCurrentSettings([&](const SettingsMap& settings) { text = Text(settings.Get(key)); });
        return text;
    }
};

} // namespace

TEST_F(SettingsStore, MissingFileReadsAsTheNineDefaults)
{
    const SettingsMap map = LoadSettingsFile(GetSettingsFilePath());

    // Compared as a whole map: a tenth default, or one of these missing, fails the test.
    const std::map<std::u16string, std::u16string> expected = {
        {u"MainArtworkSize", u"-1"},
        {u"BrowseArtworkSize", u"250"},
        {u"ArtworkFormat", u"JPEG"},
        {u"TundoName", Text(DefaultServerName(0))},
        {u"TundoContributeArtWithMain", u"1"},
        {u"TundoDynamicPlaylistCnt", u"100"},
        {u"TundoUPnPRPGactivedb", u"0"},
        {u"TundoUPnPRPGnonactivedb", u"0"},
        {u"TundoUPnPMp3BitRate", u"256"},
    };
    EXPECT_EQ(expected, AsStdMap(map));
    EXPECT_EQ(PathText(DataDir() / "TundoConfigV2.bin"), GetSettingsFilePath());
}

TEST_F(SettingsStore, DefaultsForEmptyZeroAndOddValues)
{
    struct Case {
        const char16_t* key;
        const char16_t* stored; // null: the key is absent
        const char16_t* read;
    };
    // Two rules show here. The playlist count and the bit rate fall back when their text reads as
    // the number zero, so "0", "many" and "" all give the default, while " 7x" reads as 7 and is
    // kept exactly as written. The other keys with a default fall back only when empty or absent,
    // so a size of "0" stays. TundoDebug has no default and reads as empty.
    const Case cases[] = {
        {u"TundoDynamicPlaylistCnt", u"0", u"100"},
        {u"TundoDynamicPlaylistCnt", u"many", u"100"},
        {u"TundoDynamicPlaylistCnt", u"", u"100"},
        {u"TundoDynamicPlaylistCnt", u"25", u"25"},
        {u"TundoDynamicPlaylistCnt", u" 7x", u" 7x"},
        {u"TundoUPnPMp3BitRate", u"0", u"256"},
        {u"TundoUPnPMp3BitRate", u"abc", u"256"},
        {u"TundoUPnPMp3BitRate", u"320", u"320"},
        {u"ArtworkFormat", u"", u"JPEG"},
        {u"ArtworkFormat", u"0", u"0"},
        {u"ArtworkFormat", u"WebP", u"WebP"},
        {u"MainArtworkSize", u"", u"-1"},
        {u"MainArtworkSize", u"0", u"0"},
        {u"BrowseArtworkSize", nullptr, u"250"},
        {u"TundoContributeArtWithMain", u"0", u"0"},
        {u"TundoUPnPRPGactivedb", u"", u"0"},
        {u"TundoUPnPRPGnonactivedb", u"-3.5", u"-3.5"},
        {u"TundoName", u"Living room", u"Living room"},
        {u"TundoDebug", nullptr, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.key).ToUtf8() + " = " + (c.stored ? XStr(c.stored).ToUtf8() : "(absent)"));
        if (c.stored)
            WriteSettings(0, {{c.key, c.stored}});
        else
            WriteSettings(0, {});

        const SettingsMap map = LoadSettingsFile(GetSettingsFilePath());

        EXPECT_EQ(std::u16string(c.read), Text(map.Get(c.key)));
    }
}

TEST_F(SettingsStore, DefaultServerNameFollowsTheCurrentInstance)
{
    // The default name is made for the instance that is current at the time of loading, so the
    // switch has to come first. The settings path follows the same global, here into subfolder 3.
    CurrentCollection = 3;

    const SettingsMap map = LoadSettingsFile(GetSettingsFilePath());

    EXPECT_EQ(Text(DefaultServerName(3)), Text(map.Get(u"TundoName")));
    EXPECT_NE(std::u16string::npos, Text(map.Get(u"TundoName")).find(u" #3"));
    EXPECT_EQ(PathText(DataDir() / "3" / "TundoConfigV2.bin"), GetSettingsFilePath());
}

TEST_F(SettingsStore, SaveAndLoadRoundTripIsByteExact)
{
    fs::create_directories(DataDir());
    SettingsMap map;
    // The last character lies beyond U+FFFF: two UTF-16 units in memory, but four bytes, F0 9F 8E
    // B5, in the UTF-8 file.
    map.Set(u"TundoName", u"K\u00fcche \u266b \U0001F3B5");
    map.Set(u"Stream-.FLAC", u"LPCM");
    map.Set(u"Empty", u"");

    ASSERT_TRUE(SaveSettingsFile(map));
    const std::string bytes = ReadBytes(DataDir() / "TundoConfigV2.bin");
    XTagList items;
    // Parses the raw file beside the normal load, because a loaded map has its defaults filled in
    // and could not show what was really stored.
    ParseTagListUtf8(items, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    const SettingsMap back = LoadSettingsFile(GetSettingsFilePath());

    // Saving adds no defaults of its own: a map built by hand with three keys gives three items.
    ASSERT_EQ(3, items.GetCount());
    EXPECT_EQ(u"K\u00fcche \u266b \U0001F3B5", Text(items.GetValue(u"TundoName")));
    EXPECT_NE(std::string::npos, bytes.find("K\xc3\xbc" "che \xe2\x99\xab \xf0\x9f\x8e\xb5"));
    EXPECT_EQ(u"K\u00fcche \u266b \U0001F3B5", Text(back.Get(u"TundoName")));
    EXPECT_EQ(u"LPCM", Text(back.Get(u"Stream-.FLAC")));
    EXPECT_TRUE(back.Has(u"Empty"));
    // Saving the loaded map writes its filled defaults too.
    ASSERT_TRUE(SaveSettingsFile(back));
    const std::string again = ReadBytes(DataDir() / "TundoConfigV2.bin");
    ParseTagListUtf8(items, reinterpret_cast<const uint8_t*>(again.data()), static_cast<int64_t>(again.size()));
    EXPECT_EQ(u"JPEG", Text(items.GetValue(u"ArtworkFormat")));
}

TEST_F(SettingsStore, SingleSettingFileLayout)
{
    fs::create_directories(DataDir());
    SettingsMap map;
    map.Set(u"TundoDebug", u"1");

    ASSERT_TRUE(SaveSettingsFile(map));

    // After 8 leading bytes come the name and the value, each ended by a zero byte: 10 + 1 + 1 + 1
    // = 13 bytes, 21 in all. The explicit length 8 keeps the zero bytes of the literal from
    // cutting it short.
    const std::string expected = std::string("\x01\x00\x00\x00\x11\x00\x00\x00", 8) + "TundoDebug" +
                                 std::string(1, '\0') + "1" + std::string(1, '\0');
    EXPECT_EQ(expected, ReadBytes(DataDir() / "TundoConfigV2.bin"));
}

TEST_F(SettingsStore, LaterItemOfAKeyWinsAndDataIsIgnored)
{
    // The file is built as a tag list because a SettingsMap holds one value per key and could not
    // produce the repeated TundoDebug.
    XTagList list;
    list.Add(u"TundoDebug", u"0");
    const uint8_t bytes[] = {1, 2, 3};
    list.AddBinary(u"Blob", bytes, 3);
    list.Add(u"TundoDebug", u"1");
    XBuffer block;
    SerializeTagListUtf8(list, block);
    WriteBytes(DataDir() / "TundoConfigV2.bin", std::string(reinterpret_cast<const char*>(block.GetData()), block.GetSize()));

    const SettingsMap map = LoadSettingsFile(GetSettingsFilePath());

    EXPECT_EQ(u"1", Text(map.Get(u"TundoDebug")));
    // A binary item keeps its key but loses its data, so Has and Get must be told apart: the key
    // is present with an empty value.
    EXPECT_TRUE(map.Has(u"Blob"));
    EXPECT_EQ(u"", Text(map.Get(u"Blob")));
}

TEST_F(SettingsStore, TruncatedFileKeepsTheItemsBeforeTheCut)
{
    WriteSettings(0, {{u"TundoDebug", u"1"}, {u"TundoHideAlbums", u"3"}});
    std::string bytes = ReadBytes(DataDir() / "TundoConfigV2.bin");
    // The last three bytes are the zero after the name, the "3" and its closing zero, so the
    // second item is left without a value and is dropped as a whole. The first item still loads,
    // and defaults are filled in as usual.
    bytes.resize(bytes.size() - 3);
    WriteBytes(DataDir() / "TundoConfigV2.bin", bytes);

    const SettingsMap map = LoadSettingsFile(GetSettingsFilePath());

    EXPECT_EQ(u"1", Text(map.Get(u"TundoDebug")));
    EXPECT_FALSE(map.Has(u"TundoHideAlbums"));
    EXPECT_EQ(u"JPEG", Text(map.Get(u"ArtworkFormat")));
}

TEST_F(SettingsStore, GetSettingIntReadsLeniently)
{
    WriteSettings(0, {{u"TundoDebug", u"1"}, {u"TundoHideAlbums", u" 4 albums"}, {u"SortHandling", u"x"}});

    // No refresh is asked for here, as GetSettingInt picks up the file by itself. Leading spaces
    // and trailing text are tolerated, so " 4 albums" gives 4; text without a number gives 0, as
    // does an absent key unless it has a default, like the 100 below.
    EXPECT_EQ(1, GetSettingInt(Setting::TundoDebug));
    EXPECT_EQ(4, GetSettingInt(Setting::TundoHideAlbums));
    EXPECT_EQ(0, GetSettingInt(Setting::SortHandling));
    EXPECT_EQ(0, GetSettingInt(Setting::TundoGroupAtoZCount));
    EXPECT_EQ(100, GetSettingInt(Setting::TundoDynamicPlaylistCnt));
}

TEST_F(SettingsStore, ChangedSettingsDiff)
{
    WriteSettings(0, {{u"TundoDebug", u"0"}, {u"TundoHideAlbums", u"2"}, {u"SortHandling", u""}});

    // The first call only takes the file as the baseline and reports nothing, although the file
    // has three keys; the second finds no change.
    const SettingsMap first = GetChangedSettings();
    EXPECT_EQ(0u, first.GetCount());
    EXPECT_EQ(0u, GetChangedSettings().GetCount());

    ChangeSetting(u"TundoDebug", u"1");
    const SettingsMap one = GetChangedSettings();
    // ChangeSetting also wrote the filled defaults to the file, yet they are not reported, since
    // the baseline already held them with the same values.
    EXPECT_EQ((std::map<std::u16string, std::u16string>{{u"TundoDebug", u"1"}}), AsStdMap(one));

    // Two keys taken out of the file: only the one that had a value returns,
    // with the empty value.
    WriteSettings(0, {{u"TundoDebug", u"1"}});
    const SettingsMap removed = GetChangedSettings();
    std::map<std::u16string, std::u16string> got = AsStdMap(removed);
    EXPECT_EQ((std::map<std::u16string, std::u16string>{{u"TundoHideAlbums", u""}}), got);

    // Asking for the changes also moves the shared settings on to the new file.
    EXPECT_EQ(u"1", CurrentText(u"TundoDebug"));
}

TEST_F(SettingsStore, TwoQuickSavesAreBothSeen)
{
    WriteSettings(0, {{u"TundoDebug", u"0"}});
    // Sets the baseline; without it the first round would report nothing.
    ASSERT_EQ(0u, GetChangedSettings().GetCount());

    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        // The value alternates 1, 0, 1, 0, 1, so each save differs from the one before and a
        // missed reload shows in its own round.
        const std::u16string value = round % 2 ? u"1" : u"0";
        ChangeSetting(u"TundoDebug", value.c_str());

        const SettingsMap changed = GetChangedSettings();

        EXPECT_EQ((std::map<std::u16string, std::u16string>{{u"TundoDebug", value}}), AsStdMap(changed));
    }
}

TEST_F(SettingsStore, AFileChangedInPlaceWithItsOldStampIsNotNoticed)
{
    WriteSettings(0, {{u"TundoDebug", u"0"}});
    const fs::path file = DataDir() / "TundoConfigV2.bin";
    // Loads the file once, so that the stamp and the value "0" are held before the file is
    // altered.
    RefreshSettings();
    const auto written = fs::last_write_time(file);

    // Same inode, same modification time: the stamp cannot tell.
    std::string bytes = ReadBytes(file);
    // The last byte is the zero that ends the value, so the one before it is the value's only
    // digit. The length stays the same.
    bytes[bytes.size() - 2] = '1';
    {
        // Opening for both reading and writing keeps the file and its inode without truncating it.
        // The inner scope closes the stream before the time is put back, as a later flush would
        // move the time again.
        std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
        io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::last_write_time(file, written);

    RefreshSettings();
    EXPECT_EQ(u"0", CurrentText(u"TundoDebug"));
    // Moving the time alone is enough: the content was already "1", and now the stamp differs.
    fs::last_write_time(file, written + std::chrono::seconds(1));
    RefreshSettings();
    EXPECT_EQ(u"1", CurrentText(u"TundoDebug"));
}

TEST_F(SettingsStore, RefreshFollowsTheCurrentInstance)
{
    WriteSettings(0, {{u"TundoName", u"zero"}});
    WriteSettings(2, {{u"TundoName", u"two"}});

    RefreshSettings();
    const std::u16string first = CurrentText(u"TundoName");
    // No file changes between these refreshes, so the new instance alone must cause the reload.
    CurrentCollection = 2;
    RefreshSettings();
    const std::u16string second = CurrentText(u"TundoName");
    // Instance 5 has no file, so its default name must appear and not the "two" held from before.
    CurrentCollection = 5;
    RefreshSettings();
    const std::u16string missing = CurrentText(u"TundoName");

    EXPECT_EQ(u"zero", first);
    EXPECT_EQ(u"two", second);
    EXPECT_EQ(Text(DefaultServerName(5)), missing);
}

TEST_F(SettingsStore, MissingFileIsLoadedAgainUntilItExists)
{
    // Loads the defaults while there is no file; this result must not be kept once the file
    // appears.
    EXPECT_EQ(0, GetSettingInt(Setting::TundoDebug));

    WriteSettings(0, {{u"TundoDebug", u"1"}});

    EXPECT_EQ(1, GetSettingInt(Setting::TundoDebug));
}

TEST_F(SettingsStore, StreamKeys)
{
    struct Case {
        const char16_t* extension;
        const char16_t* key;
    };
    const Case cases[] = {
        {u"flac", u"Stream-FLAC"}, {u"Flac", u"Stream-FLAC"}, {u"FLAC", u"Stream-FLAC"},
        {u".flac", u"Stream-.FLAC"}, {u"\u00e9x1", u"Stream-\u00e9X1"}, {u"", u"Stream-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.extension).ToUtf8());
        EXPECT_EQ(std::u16string(c.key), Text(MakeStreamSettingKey(XStr(c.extension))));
    }

    SettingsMap map;
    map.Set(u"Stream-MP3", u"LPCM");
    map.Set(u"stream-mp3", u"Wave");
    map.Set(u"Stream", u"x");
    map.Set(u"TundoDebug", u"1");
    // Keys are picked by the exact prefix "Stream-": the lower-case spelling is a different key,
    // and "Stream" lacks the dash.
    const SettingsMap streams = CollectStreamKeys(map);
    EXPECT_EQ((std::map<std::u16string, std::u16string>{{u"Stream-MP3", u"LPCM"}}), AsStdMap(streams));
}

TEST_F(SettingsStore, MapBasics)
{
    SettingsMap map;
    map.Set(u"Key", u"a");
    map.Set(u"Key", u"b");
    // Keys are case-sensitive, so this adds a third key beside "Key" and "Blank", while the second
    // Set of "Key" replaced its value.
    map.Set(u"key", u"c");
    map.Set(u"Blank", u"");

    SettingsMap moved(std::move(map));

    // The moved-from map must be empty, not merely valid, so its count may be read here.
    EXPECT_EQ(0u, map.GetCount());
    EXPECT_EQ(3u, moved.GetCount());
    EXPECT_EQ(u"b", Text(moved.Get(u"Key")));
    EXPECT_EQ(u"c", Text(moved.Get(u"key")));
    EXPECT_TRUE(moved.Has(u"Blank"));
    EXPECT_FALSE(moved.Has(u"Key "));
    EXPECT_EQ(u"", Text(moved.Get(u"Absent")));
}

TEST_F(SettingsStore, ReadersAndAWriterShareTheSettings)
{
    WriteSettings(0, {{u"TundoHideAlbums", u"1"}});
    // The readers only count bad values in an atomic, and the check comes after the join. Of the
    // shared settings they alone make use during the loop, while the main thread works on its own
    // loaded map and the file.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const int64_t value = GetSettingInt(Setting::TundoHideAlbums);
                // The file holds 1 at first and 2 to 20 later. Anything outside that range, such
                // as the 0 of a key not found, means that a reader saw the settings half replaced.
                if (value < 1 || value > 20)
                    ++bad;
                (void)GetChangedSettings();
            }
        });
    }

    for (int round = 2; round <= 20; ++round)
        ChangeSetting(u"TundoHideAlbums", XStr::Formatted(u"%d", round).GetText());
    // The flag must be set before the joins, or the readers would never leave their loops.
    done = true;
    for (std::thread& t : readers)
        t.join();

    EXPECT_EQ(0, bad.load());
    // The readers may have stopped before the last save; one more reload sees it.
    (void)GetChangedSettings();
    EXPECT_EQ(20, GetSettingInt(Setting::TundoHideAlbums));
}
