// Files whose tags are far larger than real ones: the tag reader keeps each
// tag within its bound and its own memory within a fixed ceiling.
#include "foundation/audio/TagFileReader.h"
#include "foundation/formats/XTagList.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path& HugeTagFiles()
{
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("tundo-hugetags-" + std::to_string(::getpid()));
        const auto run = testsupport::RunProgram("/usr/bin/python3", {MAKE_HUGE_TAG_FILES, made.string()});
        EXPECT_EQ(0, run.exitCode) << run.err;
        return made;
    }();
    return folder;
}

struct CleanUp {
    ~CleanUp()
    {
        std::error_code ignored;
        fs::remove_all(fs::temp_directory_path() / ("tundo-hugetags-" + std::to_string(::getpid())), ignored);
    }
} cleanUp;

// Splits an item's value at its carriage returns.
std::vector<std::string> ValuesOf(const std::string& text)
{
    std::vector<std::string> values;
    size_t start = 0;
    for (size_t cut; (cut = text.find('\r', start)) != std::string::npos; start = cut + 1)
        values.push_back(text.substr(start, cut - start));
    values.push_back(text.substr(start));
    return values;
}

constexpr int64_t kCeiling = int64_t{256} << 20;

TEST(HugeTags, ValuesAreCutAndTheReaderStaysUnderItsCeiling)
{
    struct Case {
        const char* file;
        const char* extension;
    };
    const Case cases[] = {{"title16m.mp3", ".mp3"}, {"title16m.flac", ".flac"}};
    const std::string euro = "\xE2\x82\xAC";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const int fd = ::open((HugeTagFiles() / c.file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        TagFileResult result;
        std::vector<std::string> errors;
        bool read = false;
        const int64_t peak = PeakHeapBytesDuring(
            [&] { read = ReadTagFileFromDescriptor(fd, XStr(c.extension, true), result, errors); });
        ::close(fd);
        ASSERT_TRUE(read) << (errors.empty() ? "" : errors.front());
        EXPECT_LT(peak, kCeiling);

        const std::string title = result.tags.GetValue(u"title").ToUtf8();
        // 64 KiB is 21,845 whole euro signs and one byte: the cut falls
        // before the sign that would cross the bound.
        EXPECT_EQ(title.size(), kMaxTagValueBytes / 3 * 3);
        EXPECT_EQ(title.substr(0, 3), euro);
        EXPECT_EQ(title.substr(title.size() - 3), euro);
    }
}

TEST(HugeTags, ManyValuesOfOneTagAreCapped)
{
    const int fd = ::open((HugeTagFiles() / "artists100k.flac").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TagFileResult result;
    std::vector<std::string> errors;
    bool read = false;
    const int64_t peak =
        PeakHeapBytesDuring([&] { read = ReadTagFileFromDescriptor(fd, XStr(".flac", true), result, errors); });
    ::close(fd);
    ASSERT_TRUE(read) << (errors.empty() ? "" : errors.front());
    EXPECT_LT(peak, kCeiling);

    EXPECT_EQ(result.tags.GetValue(u"title").ToUtf8(), "Many artists");
    const std::vector<std::string> artists = ValuesOf(result.tags.GetValue(u"artist").ToUtf8());
    ASSERT_EQ(artists.size(), kMaxTagValues);
    EXPECT_EQ(artists.front(), "Artist 000000");
    EXPECT_EQ(artists.back(), "Artist 000255");
}

} // namespace
