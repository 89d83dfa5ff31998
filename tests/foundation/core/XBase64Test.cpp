/*
 * Checks base64 encoding of bytes and of UTF-16 units, and the URL form that stores '-' in place
 * of '/'. UrlForm chains the encoding steps, text to UTF-8 to base64 to dashes, and
 * Base64DecodeFromUrl has to undo the whole chain in one call. The remaining tests pin what the
 * decoder tolerates: blanks, missing or misplaced padding, foreign characters and null.
 */
#include "foundation/core/XBase64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Text(const XStr& s) { return std::u16string(s.View()); }

TEST(XBase64, EncodeBytes)
{
    // Three, two and one input bytes end in no, one and two '='. The encoder itself leaves '/' in
    // place: FF FE FD splits into the 6-bit values 63, 63, 59 and 61, which gives "//79".
    struct Case {
        const char* bytes;
        std::u16string expected;
    } const cases[] = {
        {"abc", u"YWJj"},
        {"ab", u"YWI="},
        {"a", u"YQ=="},
        {"", u""},
        {"\xC3\xA9/?>", u"w6kvPz4="},
        {"\xFF\xFE\xFD", u"//79"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);

        EXPECT_EQ(Text(Base64Encode(c.bytes)), c.expected);
    }
    EXPECT_TRUE(Base64Encode(nullptr).IsEmpty());
}

TEST(XBase64, EncodeUtf16LittleEndianUnits)
{
    // Units go in low byte first, so 'A' is 41 00. The lone surrogate is encoded as its raw bytes
    // 80 DC instead of being replaced.
    struct Case {
        const char* name;
        const char16_t* text;
        std::u16string expected;
    } const cases[] = {
        {"one unit", u"A", u"QQA="},
        {"non-BMP and a lone surrogate", u"\U0001F3B5\xDC80x", u"PNi134DceAA="},
        {"empty", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(Text(Base64EncodeUtf16(c.text)), c.expected);
    }
}

TEST(XBase64, SlashesAndDashesSwap)
{
    XStr s(u"a/b/-c");

    SlashesToDashes(s);
    EXPECT_EQ(Text(s), u"a-b--c");
    // The way back turns every dash into a slash, so the original '-' before c is lost. Standard
    // base64 has no '-' of its own, so encoded text survives both steps.
    DashesToSlashes(s);
    EXPECT_EQ(Text(s), u"a/b//c");
}

// The URL form of album-art links: UTF-8 bytes, base64, '/' turned into '-'.
XStr UrlForm(XStr text)
{
    XStr encoded = Base64Encode(text.GetUtf8());
    SlashesToDashes(encoded);
    return encoded;
}

TEST(XBase64, UrlFormRoundTrips)
{
    struct Case {
        const char* name;
        const char16_t* text;
    } const cases[] = {
        {"plain path", u"C:\\Music\\Album\\cover.jpg"},
        {"slashes in the base64", u"\u00e9/?>\u00ff\u00fe?"},
        {"accents", u"/m\u00fcsic/Bj\u00f6rk/Hom\u00f6genic"},
        {"non-BMP", u"\U0001F3B5 notes \U00010400"},
        {"lone surrogate of a raw file-name byte", u"/music/\xDC80\xDCFF.mp3"},
        {"empty", u""},
        {"one to three bytes", u"a"},
        {"two bytes", u"ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XStr form = UrlForm(XStr(c.text));

        const XStr back = Base64DecodeFromUrl(form.GetUtf8());

        EXPECT_EQ(Text(back), std::u16string(c.text));
        EXPECT_EQ(Text(form).find(u'/'), std::u16string::npos);
    }
}

TEST(XBase64, DecodeSkipsBlanksAndLineBreaks)
{
    XStr form = UrlForm(XStr(u"/music/\u00c9t\u00e9 \U0001F3B5/track 01.flac"));
    std::string spaced;
    const std::string plain = form.GetUtf8();
    for (size_t i = 0; i < plain.size(); ++i) {
        spaced += plain[i];
        // A separator follows each character, so blanks also fall inside groups of four and the
        // decoder must carry its partial bits across them.
        spaced += (i % 3 == 0) ? " " : (i % 3 == 1) ? "\r\n" : "\t";
    }

    const XStr back = Base64DecodeFromUrl(spaced.c_str());

    EXPECT_EQ(Text(back), u"/music/\u00c9t\u00e9 \U0001F3B5/track 01.flac");
}

TEST(XBase64, DecodeLeniently)
{
    // A character carries 6 bits. "YWI" holds 18, enough for two bytes, while the final Z of
    // "YWJjZ" adds only 6 and is dropped. "YQBi" decodes to 61 00 62, and the text ends before the
    // zero.
    struct Case {
        const char* name;
        const char* text;
        std::u16string expected;
    } const cases[] = {
        {"without padding", "YWI", u"ab"},
        {"'=' is skipped wherever it stands", "YW=Jj=", u"abc"},
        {"single last character gives nothing", "YWJjZ", u"abc"},
        {"stops at a decoded zero", "YQBi", u"a"},
        {"dash stands for slash", "w6kvPz4=", u"\u00e9/?>"},
        {"empty", "", u""},
        {"nothing of the alphabet", "!!**", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(Text(Base64DecodeFromUrl(c.text)), c.expected);
    }
    EXPECT_TRUE(Base64DecodeFromUrl(nullptr).IsEmpty());
}

} // namespace
