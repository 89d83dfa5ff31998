/*
 * Writes a tag into a Wave64 file, replaces it, removes it again, and checks what the tag reader
 * finds after the replacement and after the removal. The work is done on a temporary copy of the
 * fixture, and each read loads the whole file into memory first, so a result reflects the file as
 * it stood at that moment. The original bytes are kept from before the first write for the final
 * comparison.
 */
#include "foundation/audio/ChunkFiles.h"
#include "foundation/audio/TagFileReader.h"

#include "tests/support/CodecFixtures.h"
#include "tests/support/TempFolder.h"

#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Id3Tag(const char* title)
{
    TagLib::ID3v2::Tag tag;
    tag.setTitle(title);
    const TagLib::ByteVector bytes = tag.render(TagLib::ID3v2::v4);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// EXPECT_TRUE is used because the fatal ASSERT macros need a function that returns void; after a
// failure the caller still gets the result object.
TagFileResult Read(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadAll(path);
    TagFileResult result;
    std::vector<std::string> errors;
    EXPECT_TRUE(ReadTagFileFromBytes(bytes.data(), bytes.size(), XStr(u".w64"), result, errors));
    return result;
}

} // namespace

// Wave64 files carry their tag in a chunk of our own; the tag reader reads
// it, and the format and length from the file's "fmt " and "data" chunks.
TEST(ChunkFiles, AWave64TagIsWrittenReplacedAndReadWithTheAudioUnchanged)
{
    testsupport::TempFolder temp;
    const std::string path = temp.Path("tagged.w64");
    std::filesystem::copy_file(codectest::Fixture("w6424.w64"), path);
    const std::vector<uint8_t> before = ReadAll(path);

    ASSERT_TRUE(ReplaceChunkFileTag(path, Id3Tag("first")));
    ASSERT_TRUE(ReplaceChunkFileTag(path, Id3Tag("second")));
    TagFileResult tagged = Read(path);
    // An empty tag means removal, so the tagged state must be read before this call.
    ASSERT_TRUE(ReplaceChunkFileTag(path, {}));
    const TagFileResult untagged = Read(path);

    EXPECT_EQ("second", tagged.tags.GetValue(u"title").ToUtf8());
    EXPECT_EQ(1, tagged.tags.GetCount());
    EXPECT_EQ(2, tagged.info.channels + 0);
    EXPECT_EQ(96000u, tagged.info.samplesPerSec + 0u);
    EXPECT_EQ(24, tagged.info.bitsPerSample + 0);
    EXPECT_EQ(2000, tagged.info.lengthMs + 0);
    EXPECT_EQ(0, untagged.tags.GetCount());
    EXPECT_TRUE(before == ReadAll(path)) << "removing the tag gives the file back byte for byte";
}
