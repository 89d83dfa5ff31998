/*
 * Checks how the table of playable extensions is built: what the decoders list goes in, and what
 * the user's exclusion file names comes out. The first test gives the filter plain lists. The
 * fixture's tests go through BuildAudioExtensionList, which takes the decoders' side from a
 * callback and the exclusions from MediaExcludeExts.txt, first with a handwritten callback and
 * then with one made from plug-ins in a program folder. The file counts from the next build on, so
 * the order of writing and building matters.
 */
#include "scanner/AudioExtensions.h"

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"
#include "tests/support/CodecPluginFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

TEST(RemoveExcludedExtensions, WholeExtensionsGoWhateverTheirCase)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> decoders;
        std::vector<std::u16string> excluded;
        std::vector<std::u16string> table;
    };
    // Order and duplicates in the decoders' list carry over to the table, so the expected lists
    // are compared element by element.
    const Case cases[] = {
        {"two decoders of .flac, both kept", {u".flac", u".mp3", u".flac"}, {}, {u".flac", u".mp3", u".flac"}},
        {"one line removes both", {u".flac", u".mp3", u".flac"}, {u".FLAC"}, {u".mp3"}},
        {"a line without its dot excludes nothing", {u".flac", u".ogg"}, {u"flac", u"ogg"}, {u".flac", u".ogg"}},
        {"a part of an extension excludes nothing", {u".m4a", u".wav"}, {u".m4"}, {u".m4a", u".wav"}},
        {"every extension excluded", {u".wav"}, {u".wav", u".mp3"}, {}},
        {"no decoders", {}, {u".flac"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.table, Items(RemoveExcludedExtensions(LinesOf(c.decoders), LinesOf(c.excluded))));
    }
}

class AudioExtensionTable : public ScannerTest {};

TUNDO_TEST_F(BuildAudioExtensionList, AudioExtensionTable, TheDecodersExtensionsMinusTheUsersExclusionFile)
{
    const DecoderExtensionSource decoders = [](XStrList& extensions) {
        for (const char16_t* extension : {u".flac", u".ogg", u".FLAC", u".wv"})
            extensions.Add(extension);
    };

    // Has to run before WriteLines below, as it shows the table without an exclusion file.
    const std::vector<std::u16string> withoutFile = Items(BuildAudioExtensionList(decoders));
    // The .flac line takes out .flac and .FLAC, the .WV line takes out .wv, and the blank line
    // takes out nothing, which leaves .ogg.
    WriteLines("MediaExcludeExts.txt", {u".flac", u"", u".WV"});
    const std::vector<std::u16string> withFile = Items(BuildAudioExtensionList(decoders));
    const std::vector<std::u16string> withoutDecoders = Items(BuildAudioExtensionList(nullptr));

    EXPECT_EQ((std::vector<std::u16string>{u".flac", u".ogg", u".FLAC", u".wv"}), withoutFile);
    EXPECT_EQ((std::vector<std::u16string>{u".ogg"}), withFile);
    EXPECT_TRUE(withoutDecoders.empty());
}

TUNDO_TEST_F(InstalledDecoderExtensions, AudioExtensionTable, TheTableOfTheInstalledDecoderPlugins)
{
    const std::vector<std::string> plugins = {"test_decoder_flac", "test_decoder_mp3", "test_decoder_ogg",
        "test_decoder_m4a", "test_decoder_wav", "test_decoder_unlisted", "test_decoder_ignore",
        "test_decoder_missing_entry", "test_decoder_null_create", "test_decoder_flac_again"};
    const XStr program(testsupport::MakeProgramFolder(Folder("install").string(), plugins).c_str(), true);
    WriteLines("MediaExcludeExts.txt", {u".FLAC", u".oga"});

    const std::vector<std::u16string> table = Items(BuildAudioExtensionList(InstalledDecoderExtensions(program)));

    // Plug-ins come in the order the folder lists them, each with its entries
    // in order. The exclusion removes both plug-ins' .flac; the unlisted, the
    // broken and the instance-less plug-ins and the ".IGNORE" entry add nothing.
    const std::map<std::string, std::vector<std::u16string>> contributes = {
        {"test_decoder_flac", {u".fla"}},
        {"test_decoder_mp3", {u".mp3"}},
        {"test_decoder_ogg", {u".ogg"}},
        {"test_decoder_m4a", {u".m4a"}},
        {"test_decoder_wav", {u".wav"}},
        {"test_decoder_ignore", {u".mpc", u".wv.ignore"}},
    };
    std::vector<std::u16string> expected;
    // The order of a directory listing is unspecified, so the expected table is put together by
    // walking the same folder instead of being written out in a fixed order.
    for (const auto& entry : std::filesystem::directory_iterator(Folder("install") / "program" / "decoder")) {
        // The stem drops the library's suffix, so one key fits every platform. A plug-in without a
        // key is expected to add nothing.
        auto found = contributes.find(entry.path().stem().string());
        if (found != contributes.end())
            expected.insert(expected.end(), found->second.begin(), found->second.end());
    }
    EXPECT_EQ(expected, table);
}

} // namespace
