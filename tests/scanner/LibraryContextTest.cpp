/*
 * Checks what making a LibraryContext does with the files of its instance folder. Each test first
 * writes settings, lists or leftover files there, then calls MakeContext, and only afterwards
 * looks at the context's fields and the folder. That order matters, because the context takes in
 * the lists and clears out old files while it is being made. The debug log test goes one step
 * further and refreshes a living context after setting a named event.
 */
#include "scanner/LibraryContext.h"

#include "platform/Event.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class ContextStart : public ScannerTest {};

TUNDO_TEST_F(LibraryContext, ContextStart, ReadsTheListsOfItsInstance)
{
    WriteLines("TundoUPnPExclusions.txt", {u"genre:=Spoken Word"});
    WriteLines("TundoUPnPUserRenameList.txt", {u"preformat:=a:=b"});
    // The case differs from the decoder's ".ape" on purpose: the exclusion must still remove it,
    // which leaves ".flac" as the one extension.
    WriteLines("MediaExcludeExts.txt", {u".APE"});
    ScannerServices services;
    services.listDecoderExtensions = [](XStrList& extensions) {
        extensions.Add(u".flac");
        extensions.Add(u".ape");
    };

    auto context = MakeContext(std::move(services));

    EXPECT_EQ(1, context->exclusionList.GetCount());
    EXPECT_EQ(1u, context->renames.preformat.size());
    ASSERT_EQ(1, context->audioExtensions.GetCount());
    EXPECT_EQ(u".flac", std::u16string(context->audioExtensions.At(0).View()));
    EXPECT_TRUE(context->firstRun);
    EXPECT_TRUE(fs::exists(InstanceFile("MediaFoldersWatch.txt")));
    EXPECT_TRUE(fs::exists(InstanceFile("ArtStorev7.bin")));
    EXPECT_TRUE(context->artStore.IsOpen());
}

TUNDO_TEST_F(LibraryContext, ContextStart, OlderVersionsFilesGoWithoutFollowingLinks)
{
    const fs::path outside = Folder("outside");
    WriteBytes(outside / "keep.jpg", "picture");
    WriteBytes(outside / "keep.bin", "data");
    WriteBytes(InstanceFile("AlbumArt/a/cover.jpg"), "old art");
    // A link to a folder and a link to a file both carry names that the cleanup removes. Following
    // either would delete files outside the instance folder.
    fs::create_directory_symlink(outside, InstanceFile("AlbumArtv2"));
    fs::create_symlink(outside / "keep.bin", InstanceFile("FilenameHash.bin"));
    WriteBytes(InstanceFile("FerndexMainDBv5.bin"), "old database");
    WriteBytes(InstanceFile("FerndexMainDBv9.bin"), "not ours to delete");

    auto context = MakeContext();

    EXPECT_FALSE(fs::exists(InstanceFile("AlbumArt")));
    EXPECT_FALSE(fs::exists(InstanceFile("FerndexMainDBv5.bin")));
    // is_symlink looks at the link itself. exists follows it, so a link left behind with its
    // target deleted would wrongly count as gone.
    EXPECT_FALSE(fs::is_symlink(InstanceFile("FilenameHash.bin")));
    EXPECT_TRUE(fs::exists(InstanceFile("FerndexMainDBv9.bin")));
    EXPECT_EQ("picture", ReadBytes(outside / "keep.jpg"));
    EXPECT_EQ("data", ReadBytes(outside / "keep.bin"));
}

// The debug log's text (UTF-16LE lines) as UTF-8.
std::string DebugLogText(const fs::path& path)
{
    const std::string bytes = ReadBytes(path);
    std::u16string text;
    // Testing i + 1 leaves out an odd last byte and also copes with an empty file, where size() -
    // 1 would wrap around.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    // The low byte comes first, so 41 00 gives 0x0041, "A". Without the casts to uint8_t a byte
    // such as E9 could be sign-extended and spoil the high half.
    return XStr(std::u16string_view(text)).ToUtf8();
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TUNDO_TEST_F(LibraryContext, ContextStart, TheDebugLogOpensWithTheStartupReportAndAgainAfterItsClearEvent)
{
    WriteSettings({{u"TundoDebug", u"1"}});
    auto context = MakeContext();
    const std::string atStart = DebugLogText(InstanceFile("tundo-debug-lib.txt"));

    platform::Event clear;
    ASSERT_TRUE(platform::Event::Create("TundoEventClearLogsLibrary-0", clear)) << errno;
    // The event is set before the refresh, since the refresh is the step that notices it.
    clear.Set();
    RefreshSettingsAndDebugLog(*context);
    const std::string afterClear = DebugLogText(InstanceFile("tundo-debug-lib.txt"));

    EXPECT_EQ(1u, CountOf(atStart, "Library debug log opened"));
    EXPECT_EQ(1u, CountOf(atStart, "Tundo data location: " + InstanceDir(0).string()));
    EXPECT_EQ(1u, CountOf(atStart, "Process ID: " + std::to_string(::getpid())));
    EXPECT_EQ(1u, CountOf(atStart, "Free space in profile folder: "));
    // Position 0 means the whole earlier text is still the start of the log. The second report
    // therefore follows it, and the counts below rise from 1 to 2.
    EXPECT_EQ(0u, afterClear.find(atStart)) << "the log is kept and written on at its end";
    EXPECT_EQ(2u, CountOf(afterClear, "Library debug log opened"));
    EXPECT_EQ(2u, CountOf(afterClear, "Tundo install location: "));
}

} // namespace
