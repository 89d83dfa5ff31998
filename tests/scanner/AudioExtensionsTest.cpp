#include "scanner/AudioExtensions.h"

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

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

    const std::vector<std::u16string> withoutFile = Items(BuildAudioExtensionList(decoders));
    WriteLines("MediaExcludeExts.txt", {u".flac", u"", u".WV"});
    const std::vector<std::u16string> withFile = Items(BuildAudioExtensionList(decoders));
    const std::vector<std::u16string> withoutDecoders = Items(BuildAudioExtensionList(nullptr));

    EXPECT_EQ((std::vector<std::u16string>{u".flac", u".ogg", u".FLAC", u".wv"}), withoutFile);
    EXPECT_EQ((std::vector<std::u16string>{u".ogg"}), withFile);
    EXPECT_TRUE(withoutDecoders.empty());
}

} // namespace
