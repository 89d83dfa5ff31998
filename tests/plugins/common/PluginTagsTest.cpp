/*
 * Checks for a range of audio formats that writing tags replaces the earlier ones and leaves the
 * sound alone. The decoder found for a fixture writes six tag sets in turn into one copy of the
 * file, and each set is read back through a separate open before the next is written. At the end
 * the copy is decoded and compared with a decode of the untouched fixture. The whole sequence runs
 * twice, under two file extensions.
 */
#include "foundation/core/MD5.h"
#include "tests/support/CodecFixtures.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace codectest;

namespace {

std::vector<uint8_t> ReadAllBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small picture made by ImageMagick.
std::vector<uint8_t> Picture(const std::string& folder, const std::string& name, const std::string& color)
{
    const std::string path = folder + "/" + name;
    const testsupport::ProgramRun run =
        testsupport::RunProgram("/usr/bin/convert", {"-size", "24x16", "xc:" + color, path});
    // A failed conversion is reported here, but the run goes on with whatever bytes the file has.
    EXPECT_EQ(0, run.exitCode) << run.err;
    return ReadAllBytes(path);
}

// The six tag sets of the codec self-test.
std::vector<XTagList> TagSets(bool pictures, bool shortNames, const std::vector<uint8_t>& jpeg,
    const std::vector<uint8_t>& png)
{
    // With short names the description after the number is dropped; the caller asks for this for
    // .m4a files, where the names are compared in that form.
    const XStr first(shortNames ? u"_albumart_1" : u"_albumart_1_Front Album Cover");
    const XStr second(shortNames ? u"_albumart_2" : u"_albumart_2_Back Album Cover");
    std::vector<XTagList> sets(6);
    for (int n = 1; n <= 6; ++n) {
        XTagList& set = sets[static_cast<size_t>(n - 1)];
        set.Add(u"artist", XStr::Formatted(u"test artist %i", n).GetText());
        set.Add(u"title", XStr::Formatted(u"test title %i", n).GetText());
        if (!pictures)
            continue;
        // Sets 3, 5 and 6 carry pictures, the others only text. Going from 3 to 4 must remove two
        // pictures, and going from 5 to 6 must swap a JPEG for a PNG under the same name.
        if (n == 3) {
            set.AddBinary(first.GetText(), jpeg.data(), jpeg.size());
            set.AddBinary(second.GetText(), png.data(), png.size());
        } else if (n == 5) {
            set.AddBinary(first.GetText(), jpeg.data(), jpeg.size());
        } else if (n == 6) {
            set.AddBinary(first.GetText(), png.data(), png.size());
        }
    }
    return sets;
}

std::string Md5Of(const std::vector<uint8_t>& bytes)
{
    MD5Context context;
    MD5Init(context);
    MD5Update(context, bytes.data(), bytes.size());
    const MD5Digest digest = MD5Final(context);
    return XStr::HexFrom16Bytes(digest.data()).ToUtf8();
}

class PluginTags : public ::testing::TestWithParam<const char*> {
protected:
    PluginTags() : environment(temp) {}
    // Must stay above environment: members are constructed in the order of declaration, and
    // environment is built from this folder.
    testsupport::TempFolder temp;
    filestest::IsolatedEnvironment environment;
};

} // namespace

TEST_P(PluginTags, SixTagSetsReplaceOneAnotherAndTheAudioStays)
{
    const std::string fixture = Fixture(GetParam());
    const std::string extension = std::filesystem::path(fixture).extension().string();
    const bool m4a = extension == ".m4a";
    // Pictures are left out for .w64, so its six sets hold only artist and title.
    const std::vector<XTagList> sets = TagSets(extension != ".w64", m4a, Picture(temp.Root(), "p.jpg", "red"),
        Picture(temp.Root(), "p.png", "blue"));
    clTwDecoder decoder;
    ASSERT_TRUE(FindDecoderForFile(XStr(fixture.c_str(), true), decoder, nullptr, false, BuiltProgramFolder()));
    // Decoded before anything is tagged, as the reference for the audio comparison at the end.
    const Decoded original = DecodeWith(decoder.dllPath, fixture);
    ASSERT_TRUE(original.opened);

    // The file's own extension, and one that names no format: the plug-in
    // chosen for the real name tags the file by its content.
    for (const std::string& suffix : {extension, std::string("._")}) {
        SCOPED_TRACE(suffix);
        const std::string copy = temp.Path("tagged" + suffix);
        // Copied once for each suffix, not once for each set, so every set after the first meets
        // the tags of the one before it.
        std::filesystem::copy_file(fixture, copy, std::filesystem::copy_options::overwrite_existing);
        const XStr wideCopy(copy.c_str(), true);
        for (size_t n = 0; n < sets.size(); ++n) {
            SCOPED_TRACE("set " + std::to_string(n + 1));
            XBuffer block;
            SerializeTagList(sets[n], block);
            CodecProperty property{};
            // The property only points to the path and to the serialized block, so wideCopy and
            // block have to live until Set returns.
            property.text1 = wideCopy.GetText();
            property.data = block.GetData();
            property.dataLength = static_cast<uint32_t>(block.dataLength);

            ASSERT_NE(0, decoder.Set(decoder.instance, kPropertyIdTags, &property)) << "Writing tags failed";
            const Decoded read = DecodeWith(decoder.dllPath, copy, DecodeOptions::Flags(kDecoderOpenForTags));

            ASSERT_TRUE(read.opened);
            XTagList tags = read.tags;
            // Counts the pictures found in the file, not just the expected ones. A leftover from
            // an earlier set would otherwise go unnoticed, since the loop below looks up only the
            // names of the current set.
            int pictures = 0;
            for (int64_t i = 0; i < tags.GetCount(); ++i)
                pictures += tags.At(i)->name.StartsWith(u"_albumart_", true) ? 1 : 0;
            int expectedPictures = 0;
            for (int64_t i = 0; i < sets[n].GetCount(); ++i) {
                const XTagItem& expected = *sets[n].At(i);
                XTagItem* found = tags.Find(expected.name.GetText());
                ASSERT_NE(nullptr, found) << "Tag not found: " << expected.name.ToUtf8();
                // Binary data marks a picture, which must come back byte for byte; a tag without
                // it is compared as text.
                if (expected.data.dataLength != 0) {
                    ++expectedPictures;
                    // Equal lengths are required before memcmp, which would otherwise read past
                    // the shorter picture.
                    ASSERT_EQ(expected.data.dataLength, found->data.dataLength);
                    EXPECT_EQ(0, std::memcmp(expected.data.GetData(), found->data.GetData(), found->data.dataLength));
                } else {
                    EXPECT_EQ(expected.value.ToUtf8(), found->value.ToUtf8());
                }
            }
            EXPECT_EQ(expectedPictures, pictures) << "the pictures of the set before are gone";
        }
        // Runs after all six rewrites, so damage to the audio by any of them shows up here, as a
        // changed frame count or a different MD5.
        const Decoded after = DecodeWith(decoder.dllPath, copy);
        ASSERT_TRUE(after.opened);
        EXPECT_EQ(original.Frames(), after.Frames());
        EXPECT_EQ(Md5Of(original.bytes), Md5Of(after.bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginTags,
    ::testing::Values("aac.m4a", "src16.wav", "w6416.w64", "flac16.flac", "vorbis.ogg", "opus.opus", "wv16.wv",
        "aiff16.aiff", "cbr.mp3", "mpc.mpc", "alac16.m4a", "tone.dsf", "tone.dff"),
    [](const ::testing::TestParamInfo<const char*>& info) { return TestNameOf(info.param); });
