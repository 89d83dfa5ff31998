/*
 * Runs the start-up file work of a server instance on real folders and compares the bytes that end
 * up on disk. A test lays out older or current files in the fixture's folders, calls
 * WriteDefaultConfigFiles, MigrateDataFolder or a smaller helper, then reads the result back
 * through ReadBytes, SettingsIn or FilesIn. The rules pinned are that a second run changes
 * nothing, that user content is kept, and that older lists are deleted only once their settings
 * are saved. Expected defaults come from the golden folder, so an intended change to a default has
 * to be made there too.
 */
#include "SettingsTestSupport.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/formats/XTagList.h"
#include "platform/FileStamp.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/InstancesFile.h"
#include "server/common/MediaFolders.h"
#include "server/common/SettingsStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kGoldenDir = TUNDO_SETTINGS_GOLDEN_DIR;

// Parses the file as a UTF-8 tag list and turns it into a map, so comparisons ignore the order of
// the entries. If a name occurs twice, the later value overwrites the earlier one and the
// duplicate goes unnoticed.
std::map<std::u16string, std::u16string> SettingsIn(const fs::path& file)
{
    const std::string bytes = ReadBytes(file);
    XTagList items;
    ParseTagListUtf8(items, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    std::map<std::u16string, std::u16string> out;
    for (int64_t i = 0; i < items.GetCount(); ++i)
        out[Text(items.At(i)->name)] = Text(items.At(i)->value);
    return out;
}

// A line-list file as the older versions wrote it.
std::string LineList(std::initializer_list<std::u16string_view> lines)
{
    // FF FE is the little-endian UTF-16 byte order mark. It is written even for an empty list, so
    // LineList({}) would give a file of two bytes.
    std::string bytes = "\xff\xfe";
    for (std::u16string_view line : lines)
        bytes += Utf16Le(line) + Utf16Le(u"\r\n");
    return bytes;
}

// Returns the names of the files directly in the folder. Subfolders are skipped and not entered,
// and directory_iterator throws if the folder does not exist, so callers need it to be there.
std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file())
            names.insert(entry.path().filename().string());
    }
    return names;
}

// Tests count on starting without a data folder: migration does nothing when it exists, and the
// test for ids out of range checks that it stays absent. Tests that need the folder get it by
// writing a file into it or by creating it themselves.
class DefaultFiles : public SettingsTestWithListener {};

} // namespace

TEST_F(DefaultFiles, InstanceZeroMatchesTheGoldenTree)
{
    // The browse tree is supplied through the function passed in, so the golden comparison covers
    // GetDefaultBrowseTree as well as the writer.
    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    const std::set<std::string> golden = FilesIn(kGoldenDir / "instance0");
    // Fixes the size of the golden set first. With an incomplete golden folder, the loop below
    // would compare fewer files and say less than it seems to.
    ASSERT_EQ(5u, golden.size());
    EXPECT_EQ(golden, FilesIn(DataDir()));
    for (const std::string& name : golden) {
        SCOPED_TRACE(name);
        // The comparison is byte for byte, so byte order marks, line ends and a missing final line
        // end all count.
        EXPECT_EQ(ReadBytes(kGoldenDir / "instance0" / name), ReadBytes(DataDir() / name));
    }
}

TEST_F(DefaultFiles, TemplatesAreUtf16WithoutAFinalLineEnd)
{
    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    const std::string rename = ReadBytes(DataDir() / "TundoUPnPUserRenameList.txt");
    const std::string exclusions = ReadBytes(DataDir() / "TundoUPnPExclusions.txt");
    const std::string tree = ReadBytes(DataDir() / "TundoUPnPDefinedBrowseTreev7.txt");

    // rfind with position 0 can match only at the very start, so this tests a prefix without
    // searching the rest of the text.
    auto startsWith = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
    auto endsWith = [](const std::string& text, const std::string& tail) {
        // The size test has to come first: the sizes are unsigned, and a text shorter than the
        // tail would make the subtraction wrap to a huge position.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(startsWith(rename, "\xff\xfe" + Utf16Le(u"#  Specify tag or display mappings in this form:\r\n#\r\n")));
    EXPECT_TRUE(endsWith(rename, Utf16Le(u"requires a 'Refresh All' rescan.")));
    EXPECT_TRUE(startsWith(exclusions, "\xff\xfe" + Utf16Le(u"#  Specify exclusions, based on tag values.")));
    EXPECT_TRUE(endsWith(exclusions, Utf16Le(u"[>44khz] [>48khz], type one per line.")));
    EXPECT_TRUE(startsWith(tree, "\xff\xfe" + Utf16Le(u"Album Artist{_a_to_z_}{_no_track_list_}\r\nAlbum Artist\\Album\r\n")));
    // Unlike the two commented templates, the tree does end with a line end after its last entry.
    EXPECT_TRUE(endsWith(tree, Utf16Le(u"\r\nTop Artists\\Album\r\nTop Albums\r\n")));
    // With no older settings to carry over, the new settings file is exactly four zero bytes. The
    // string is built with a count because a literal would stop at its first zero.
    EXPECT_EQ(std::string(4, '\0'), ReadBytes(DataDir() / "TundoConfigV2.bin"));
    EXPECT_EQ(LineList({u"/srv/tundo-music/"}), ReadBytes(DataDir() / "MediaFoldersWatch.txt"))
        << "a new instance lists the user's music folder";
}

TEST_F(DefaultFiles, SecondRunChangesNothing)
{
    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);
    std::map<std::string, platform::FileStamp> before;
    // Stamps are compared instead of contents. Both maps are keyed by file name, so a file added
    // or removed by the second run also makes them differ.
    for (const std::string& name : FilesIn(DataDir()))
        before[name] = platform::GetFileStamp((DataDir() / name).string());

    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    std::map<std::string, platform::FileStamp> after;
    for (const std::string& name : FilesIn(DataDir()))
        after[name] = platform::GetFileStamp((DataDir() / name).string());
    EXPECT_EQ(before, after);
}

TEST_F(DefaultFiles, OnlyMissingOrEmptyFilesAreWritten)
{
    struct Case {
        const char* file;
        std::string content;
        bool replaced;
    };
    // Empty means zero bytes: a template holding only the two bytes of a byte order mark counts as
    // content and stays. MediaFoldersWatch.txt differs from the templates in that even a file of
    // zero bytes is kept, so only a missing one is created.
    const Case cases[] = {
        {"TundoUPnPExclusions.txt", "", true},
        {"TundoUPnPExclusions.txt", "\xff\xfe", false},
        {"TundoUPnPUserRenameList.txt", "", true},
        {"TundoUPnPUserRenameList.txt", "mine", false},
        {"TundoUPnPDefinedBrowseTreev7.txt", "", true},
        {"TundoUPnPDefinedBrowseTreev7.txt", LineList({u"Album"}), false},
        {"MediaFoldersWatch.txt", "", false},
        {"MediaFoldersWatch.txt", LineList({u"/srv/music/"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.content.empty() ? " empty" : " with content"));
        // Starts each case with just the one file under test. Otherwise the defaults written for
        // the previous case would still be there.
        fs::remove_all(DataDir());
        WriteBytes(DataDir() / c.file, c.content);

        WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

        const std::string after = ReadBytes(DataDir() / c.file);
        if (c.replaced)
            EXPECT_EQ(ReadBytes(kGoldenDir / "instance0" / c.file), after);
        else
            EXPECT_EQ(c.content, after);
    }
}

TEST_F(DefaultFiles, OlderListsBecomeStreamSettings)
{
    // The list's file name decides the value and each line becomes a setting name in upper case,
    // dot included: ".flac" in the ForceToMP3 list turns into Stream-.FLAC with the value MP3.
    WriteBytes(DataDir() / "TundoUPnPForceToMP3.txt", LineList({u".flac", u".ape"}));

    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    const std::map<std::u16string, std::u16string> expected = {{u"Stream-.FLAC", u"MP3"}, {u"Stream-.APE", u"MP3"}};
    EXPECT_EQ(expected, SettingsIn(DataDir() / "TundoConfigV2.bin"));
    EXPECT_FALSE(fs::exists(DataDir() / "TundoUPnPForceToMP3.txt"));
}

TEST_F(DefaultFiles, LaterListWinsAndOlderSettingsAreCarried)
{
    // ".dsf" is listed here and, in capitals, in the DoP list below. Both give the name
    // Stream-.DSF, and the DoP list is applied later, so DoP replaces single. "wav" has no dot and
    // none is added, which gives Stream-WAV.
    WriteBytes(DataDir() / "TundoUPnPForceSingle.txt", LineList({u".dsf", u"wav"}));
    WriteBytes(DataDir() / "TundoUPnPForceToLPCM.txt", LineList({u".flac"}));
    WriteBytes(DataDir() / "TundoUPnPForceToWave.txt", LineList({u".aiff"}));
    WriteBytes(DataDir() / "TundoUPnPForceDoP.txt", LineList({u".DSF"}));
    XTagList older;
    // The umlaut checks that text outside ASCII survives the way from the older block to the new
    // settings file.
    older.Add(u"TundoName", u"Alte K\u00fcche");
    older.Add(u"TundoDebug", u"1");
    XBuffer block;
    SerializeTagList(older, block);
    // The size is passed along because the serialized block may contain zero bytes, which would
    // cut off a string built from the pointer alone.
    WriteBytes(DataDir() / "TundoConfig.bin", std::string(reinterpret_cast<const char*>(block.GetData()), block.GetSize()));

    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    const std::map<std::u16string, std::u16string> expected = {
        {u"TundoName", u"Alte K\u00fcche"}, {u"TundoDebug", u"1"},       {u"Stream-.DSF", u"DoP"},
        {u"Stream-WAV", u"single"},         {u"Stream-.FLAC", u"LPCM"}, {u"Stream-.AIFF", u"Wave"},
    };
    EXPECT_EQ(expected, SettingsIn(DataDir() / "TundoConfigV2.bin"));
    for (const char* gone : {"TundoConfig.bin", "TundoUPnPForceSingle.txt", "TundoUPnPForceToLPCM.txt",
                             "TundoUPnPForceToWave.txt", "TundoUPnPForceDoP.txt"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(fs::exists(DataDir() / gone));
    }
}

TEST_F(DefaultFiles, EveryInstanceConvertsItsOwnOlderSettings)
{
    WriteBytes(InstanceDir(2) / "TundoUPnPForceDoP.txt", LineList({u".dff"}));
    WriteBytes(DataDir() / "TundoUPnPForceToMP3.txt", LineList({u".ogg"}));
    // Gives instance 0 a settings file beside its older list. If the run for instance 2 touched
    // instance 0 as well, that list would be deleted, since an existing settings file makes the
    // older forms go.
    WriteBytes(DataDir() / "TundoConfigV2.bin", std::string(4, '\0'));

    WriteDefaultConfigFiles(2, GetDefaultBrowseTree);

    // The extra parentheses keep the preprocessor from taking the commas in the map type and its
    // braces as separators of macro arguments.
    EXPECT_EQ((std::map<std::u16string, std::u16string>{{u"Stream-.DFF", u"DoP"}}),
              SettingsIn(InstanceDir(2) / "TundoConfigV2.bin"));
    EXPECT_FALSE(fs::exists(InstanceDir(2) / "TundoUPnPForceDoP.txt"));
    // Instance 0 (the current instance) is left for its own start.
    EXPECT_TRUE(fs::exists(DataDir() / "TundoUPnPForceToMP3.txt"));
    EXPECT_EQ(std::string(4, '\0'), ReadBytes(DataDir() / "TundoConfigV2.bin"));
}

TEST_F(DefaultFiles, AFailedSaveKeepsTheOlderFiles)
{
    const std::string list = LineList({u".flac"});
    WriteBytes(DataDir() / "TundoUPnPForceToMP3.txt", list);
    // Every temporary name of the rewrite is taken, so the save cannot happen.
    const XStr target = PathText(DataDir() / "TundoConfigV2.bin");
    // The loop has to cover every attempt number the save tries. A single free name would let the
    // save succeed and the test would no longer reach the failure.
    for (int attempt = 0; attempt < 100; ++attempt)
        fs::create_directories(MakeRewriteTempName(target, attempt).ToUtf8());

    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    // The older list may be removed only after its settings are safely in the new file. Deleting
    // it first would lose the user's choice whenever the save fails.
    EXPECT_FALSE(fs::exists(DataDir() / "TundoConfigV2.bin"));
    EXPECT_EQ(list, ReadBytes(DataDir() / "TundoUPnPForceToMP3.txt"));

    // Frees the names again to show that the failure is not final: the next run finds the kept
    // list and converts it as if for the first time.
    for (int attempt = 0; attempt < 100; ++attempt)
        fs::remove(MakeRewriteTempName(target, attempt).ToUtf8());
    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);
    EXPECT_EQ((std::map<std::u16string, std::u16string>{{u"Stream-.FLAC", u"MP3"}}),
              SettingsIn(DataDir() / "TundoConfigV2.bin"));
    EXPECT_FALSE(fs::exists(DataDir() / "TundoUPnPForceToMP3.txt"));
}

TEST_F(DefaultFiles, AnExistingSettingsFileIsKeptAndTheOlderFormsGo)
{
    // An existing settings file wins as a whole. Its bytes stay as they are and nothing is merged
    // in, so the .flac entry of the Wave list is dropped along with the older files.
    WriteBytes(DataDir() / "TundoConfigV2.bin", "current");
    WriteBytes(DataDir() / "TundoUPnPForceToWave.txt", LineList({u".flac"}));
    WriteBytes(DataDir() / "TundoConfig.bin", "old");

    WriteDefaultConfigFiles(0, GetDefaultBrowseTree);

    EXPECT_EQ("current", ReadBytes(DataDir() / "TundoConfigV2.bin"));
    EXPECT_FALSE(fs::exists(DataDir() / "TundoUPnPForceToWave.txt"));
    EXPECT_FALSE(fs::exists(DataDir() / "TundoConfig.bin"));
}

TEST_F(DefaultFiles, DefaultServerNames)
{
    struct Case {
        int32_t n;
        const char16_t* computer;
        const char16_t* name;
    };
    // A computer name of 14 characters is still used, while one of 15 is left out together with
    // the colon, as is an empty one. The " #n" ending appears for ids other than 0 and does not
    // depend on whether the computer name was used.
    const Case cases[] = {
        {0, u"STUDIO", u"Tundo UPnP: STUDIO"},
        {2, u"STUDIO", u"Tundo UPnP: STUDIO #2"},
        {0, u"ABCDEFGHIJKLMNO", u"Tundo UPnP"},
        {3, u"ABCDEFGHIJKLMNO", u"Tundo UPnP #3"},
        {0, u"ABCDEFGHIJKLMN", u"Tundo UPnP: ABCDEFGHIJKLMN"},
        {0, u"", u"Tundo UPnP"},
        {65534, u"x", u"Tundo UPnP: x #65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.name).ToUtf8());
        EXPECT_EQ(std::u16string(c.name), Text(DefaultServerName(c.n, XStr(c.computer))));
    }
    // No computer name is passed here, so the middle of the result is not fixed by the test and
    // only the start and the " #1" ending are checked.
    EXPECT_EQ(0u, Text(DefaultServerName(1)).find(u"Tundo UPnP"));
    EXPECT_NE(std::u16string::npos, Text(DefaultServerName(1)).find(u" #1"));
}

TEST_F(DefaultFiles, ControlPointOverrides)
{
    XStrList lines;
    // The defaults are appended, not put in place of what is there. This entry keeps index 0, so
    // 39 added lines make 40 and the first default is at index 1.
    lines.Add(u"kept");

    DefaultControlPointOverrides(lines);

    // Has to stop the test on a wrong count, because the checks below read up to index 39.
    ASSERT_EQ(40, lines.GetCount());
    EXPECT_EQ(u"=Windows-Media-Player/12", Text(lines.At(1)));
    EXPECT_EQ(u"", Text(lines.At(3)));
    EXPECT_EQ(u"[ForceToWAVE]", Text(lines.At(5)));
    EXPECT_EQ(u"={no-identification}", Text(lines.At(15)));
    EXPECT_EQ(u"[ForceToWave]", Text(lines.At(38)));
    EXPECT_EQ(u".mpc", Text(lines.At(39)));
}

TEST_F(DefaultFiles, MigrationStopsWhenTheDataFolderExists)
{
    // The mere presence of the data folder ends the migration, even when it is empty, so creating
    // it too early would cost the user the older files.
    fs::create_directories(DataDir());
    WriteBytes(OlderDir() / "MediaFoldersWatch.txt", LineList({u"/music/"}));

    MigrateDataFolder();

    EXPECT_TRUE(FilesIn(DataDir()).empty());
}

TEST_F(DefaultFiles, MigrationCopiesTheListedInstancesThatExist)
{
    // The length of 36 is given explicitly because the data begins with a zero byte, where a plain
    // literal would end.
    WriteBytes(OlderDir() / "TundoUPnPCollections.bin",
               std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                           "\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                           "\x05\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00",
                           36));
    WriteBytes(OlderDir() / "MediaFoldersWatch.txt", LineList({u"/music/"}));
    WriteBytes(OlderDir() / "TundoConfig.bin", "old settings");
    WriteBytes(OlderDir() / "FerndexMainDBv8.bin", "database");
    WriteBytes(OlderDir() / "TundoUserUpstreamImages" / "a.png", "png");
    WriteBytes(OlderDir() / "crashes" / "x.dmp", "dump");
    WriteBytes(OlderDir() / "2" / "TundoUPnPExclusions.txt", "two");
    WriteBytes(OlderDir() / "3" / "TundoUPnPExclusions.txt", "three");

    MigrateDataFolder();

    // The database file stays behind while lists and settings are copied. Subfolders are chosen as
    // well: the image folder comes along, the crash folder does not.
    EXPECT_EQ((std::set<std::string>{"TundoUPnPCollections.bin", "MediaFoldersWatch.txt", "TundoConfig.bin"}),
              FilesIn(DataDir()));
    EXPECT_EQ(LineList({u"/music/"}), ReadBytes(DataDir() / "MediaFoldersWatch.txt"));
    EXPECT_EQ("png", ReadBytes(DataDir() / "TundoUserUpstreamImages" / "a.png"));
    EXPECT_FALSE(fs::exists(DataDir() / "crashes"));
    EXPECT_EQ("two", ReadBytes(DataDir() / "2" / "TundoUPnPExclusions.txt"));
    // Having a folder is not enough, since 3 exists in the older place and is still left out. Nor
    // is a folder made for an instance that had none there.
    EXPECT_FALSE(fs::exists(DataDir() / "3"));
    EXPECT_FALSE(fs::exists(DataDir() / "5"));
}

TEST_F(DefaultFiles, MigrationWithoutAnOlderFolderOnlyMakesTheDataFolder)
{
    // The data folder is created even when there is nothing to copy, and the lookup of the older
    // folder then gives an empty string.
    MigrateDataFolder();

    EXPECT_TRUE(fs::is_directory(DataDir()));
    EXPECT_TRUE(FilesIn(DataDir()).empty());
    EXPECT_EQ(u"", Text(FindOlderDataFolder()));
}

TEST_F(DefaultFiles, NewMediaFoldersFileListsTheUsersMusicFolder)
{
    const fs::path path = Root() / "MediaFoldersWatch.txt";

    CreateMediaFoldersFile(PathText(path));
    WriteBytes(Root() / "empty.txt", "");
    CreateMediaFoldersFile(PathText(Root() / "empty.txt"));

    // The music folder is listed even though it does not exist yet.
    EXPECT_EQ(LineList({u"/srv/tundo-music/"}), ReadBytes(path));
    EXPECT_EQ("", ReadBytes(Root() / "empty.txt")) << "an existing file is never rewritten";
    EXPECT_FALSE(IsWindowsHomeServer());
    EXPECT_FALSE(IsWindowsServerEssentials());
    EXPECT_EQ(u"", Text(GetMediaStreamingFolder()));
}

TEST_F(DefaultFiles, ShareMusicFolderChoice)
{
    struct Case {
        const char* name;
        std::vector<const char*> folders;
        const char* chosen;
    };
    // Preference follows the function's own order of names, not the order in which folders were
    // made: Musik wins although muzyka is created first. When no known name is present the answer
    // is Music/, whether or not that folder exists.
    const Case cases[] = {
        {"earlier name wins", {"muzyka", "Musik"}, "Musik/"},
        {"none present", {}, "Music/"},
        {"accented name", {"m\xc3\xba" "sica"}, "m\xc3\xba" "sica/"},
        {"a file is not a folder", {}, "Music/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path share = Root() / "share" / c.name;
        fs::create_directories(share);
        for (const char* folder : c.folders)
            fs::create_directories(share / folder);
        // The table can describe only folders, so this case is recognised by its name. Renaming it
        // in the table without changing this line would leave the share empty and the file
        // untested.
        if (std::string(c.name) == "a file is not a folder")
            WriteBytes(share / "Musique", "file");
        // The root is passed with its final slash, and the result is expected as one full path
        // that ends in a slash too.
        XStr root = PathText(share);
        root.Append(u"/");

        const XStr chosen = ChooseShareMusicFolder(root);

        EXPECT_EQ((share / c.chosen).string(), chosen.ToUtf8());
    }
}

TEST_F(DefaultFiles, IdsOutsideTheRangeGetNoFolder)
{
    // These are the nearest ids on either side of the accepted range. They must leave no trace,
    // not even an empty data folder.
    for (int32_t n : {-1, 65535}) {
        SCOPED_TRACE(n);

        WriteDefaultConfigFiles(n, GetDefaultBrowseTree);

        EXPECT_FALSE(fs::exists(DataDir()));
    }
}
