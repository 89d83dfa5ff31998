// Files whose tags are far larger than real ones: the tag reader keeps each
// tag and the pictures within their bounds and its own memory within a fixed
// ceiling.
#include "foundation/audio/TagFileReader.h"
#include "foundation/formats/XTagList.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A folder holding the named files of make_huge_tag_files.py, made once per
// test program.
const fs::path& HugeTagFiles(const std::vector<std::string>& names)
{
    std::string key = "hugetags";
    for (const std::string& name : names)
        key += "-" + name;
    std::vector<std::string> args = {MAKE_HUGE_TAG_FILES};
    args.insert(args.end(), names.begin(), names.end());
    return testsupport::FolderMadeOnce(key, "/usr/bin/python3", args);
}

std::string Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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

// Reads a file with the reader, in this process, and gives the most heap it
// held at once meanwhile.
int64_t ReadMeasured(const fs::path& file, TagFileResult& result)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    std::vector<std::string> errors;
    bool read = false;
    const int64_t peak = PeakHeapBytesDuring(
        [&] { read = ReadTagFileFromDescriptor(fd, XStr(file.extension().c_str(), true), result, errors); });
    ::close(fd);
    EXPECT_TRUE(read) << file << ": " << (errors.empty() ? "" : errors.front());
    return peak;
}

// The pictures of a result: name and bytes, in item order.
std::vector<std::pair<std::string, std::string>> PicturesOf(XTagList& tags)
{
    std::vector<std::pair<std::string, std::string>> pictures;
    for (int64_t i = 0; i < tags.GetCount(); ++i) {
        const XTagItem& item = *tags.At(i);
        if (item.name.StartsWith(u"_albumart_"))
            pictures.emplace_back(item.name.ToUtf8(),
                std::string(reinterpret_cast<const char*>(item.data.GetData()), item.data.GetSize()));
    }
    return pictures;
}

constexpr int64_t kCeiling = int64_t{256} << 20;

TEST(HugeTags, ValuesAreCutAndTheReaderStaysUnderItsCeiling)
{
    const char* const files[] = {"title16m.mp3", "title16m.flac"};
    const fs::path& folder = HugeTagFiles({std::begin(files), std::end(files)});
    const std::string euro = "\xE2\x82\xAC";
    for (const char* file : files) {
        SCOPED_TRACE(file);
        TagFileResult result;

        const int64_t peak = ReadMeasured(folder / file, result);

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
    TagFileResult result;

    const int64_t peak = ReadMeasured(HugeTagFiles({"artists100k.flac"}) / "artists100k.flac", result);

    EXPECT_LT(peak, kCeiling);
    EXPECT_EQ(result.tags.GetValue(u"title").ToUtf8(), "Many artists");
    const std::vector<std::string> artists = ValuesOf(result.tags.GetValue(u"artist").ToUtf8());
    ASSERT_EQ(artists.size(), kMaxTagValues);
    EXPECT_EQ(artists.front(), "Artist 000000");
    EXPECT_EQ(artists.back(), "Artist 000255");
}

TEST(HugeTags, APictureStatingTooManyPixelsIsLeftOut)
{
    const fs::path& folder = HugeTagFiles({"bomb60k.flac"});
    TagFileResult result;

    (void)ReadMeasured(folder / "bomb60k.flac", result);

    // The back cover, which follows the bomb, is picture 1.
    const auto pictures = PicturesOf(result.tags);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].first, "_albumart_1_Back Album Cover");
    EXPECT_EQ(pictures[0].second, Bytes(folder / "back.png"));
}

TEST(HugeTags, PicturesKeepTheirBoundInAllAndTheReaderItsCeiling)
{
    const fs::path& folder = HugeTagFiles({"pictures80m.flac"});
    TagFileResult result;

    const int64_t peak = ReadMeasured(folder / "pictures80m.flac", result);

    EXPECT_LT(peak, kCeiling);
    // Four pictures of 15 MiB fit in 64 MiB, a fifth would not; the small
    // one after it still does.
    const struct {
        const char* name;
        int file;
    } expected[] = {
        {"_albumart_1_Front Album Cover<subdesc>picture 1", 1},
        {"_albumart_2_Back Album Cover<subdesc>picture 2", 2},
        {"_albumart_3_Leaflet Page<subdesc>picture 3", 3},
        {"_albumart_4_Media<subdesc>picture 4", 4},
        {"_albumart_5_Other<subdesc>picture 6", 6},
    };
    const auto pictures = PicturesOf(result.tags);
    ASSERT_EQ(pictures.size(), std::size(expected));
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(pictures[i].first, expected[i].name);
        EXPECT_TRUE(pictures[i].second == Bytes(folder / ("pictures80m-" + std::to_string(expected[i].file) + ".png")));
    }
    EXPECT_EQ(result.tags.GetValue(u"title").ToUtf8(), "Large pictures");
}

} // namespace
