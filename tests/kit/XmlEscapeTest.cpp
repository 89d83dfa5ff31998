// Escaping of element text and attribute values in the SOAP and description
// documents the kit writes.

#include "kit/internal/Soap.h"
#include "kit/internal/XmlTree.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kit::internal::FormatSoapResponse;
using kit::internal::SoapResponseStream;
using kit::internal::XmlAppendElement;
using kit::internal::XmlEscape;

// The whole stream, read in pieces of at most piece bytes.
std::string ReadAll(SoapResponseStream& stream, NPT_Size piece)
{
    std::string text;
    std::vector<char> buffer(piece);
    for (;;) {
        NPT_Size got = 0;
        const NPT_Result r = stream.Read(buffer.data(), piece, &got);
        if (r == NPT_ERROR_EOS)
            return text;
        EXPECT_EQ(r, NPT_SUCCESS);
        EXPECT_GT(got, 0u);
        EXPECT_LE(got, piece);
        if (r != NPT_SUCCESS || got == 0)
            return text;
        text.append(buffer.data(), got);
    }
}

TEST(XmlEscape, MarkupIsEscapedAndControlBytesLeftOut)
{
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } const cases[] = {
        {"empty", "", ""},
        {"plain", "Abc 123", "Abc 123"},
        {"markup", "A&B <C> \"D\" 'E'", "A&amp;B &lt;C&gt; &quot;D&quot; &apos;E&apos;"},
        {"only specials", "<>&", "&lt;&gt;&amp;"},
        {"entity-like text", "&amp;", "&amp;amp;"},
        {"tab, LF and CR kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"control bytes and DEL left out", std::string("a\x01") + '\0' + "b\x1f\x7f" + "c", "abc"},
        {"UTF-8 bytes kept", "Caf\xc3\xa9 \xe2\x99\xab", "Caf\xc3\xa9 \xe2\x99\xab"},
        {"a DIDL fragment", "<item id=\"d5-co1\"><dc:title>R&B</dc:title></item>",
         "&lt;item id=&quot;d5-co1&quot;&gt;&lt;dc:title&gt;R&amp;B&lt;/dc:title&gt;&lt;/item&gt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, XmlEscape(c.input));
    }
}

TEST(XmlEscape, AnElementIsAppendedAfterWhatIsThere)
{
    std::string out = "<a>";

    XmlAppendElement(out, "Result", "<x>&\x02");

    EXPECT_EQ("<a><Result>&lt;x&gt;&amp;</Result>", out);
}

// An answer read from the stream in pieces of any size, entities cut at
// their ends, is the answer FormatSoapResponse writes; so is what follows a
// seek to any place, and the stream's size is that answer's length.
TEST(SoapResponseStream, GivesTheFormattedAnswerInPiecesOfAnySize)
{
    std::string result;
    for (int i = 0; i < 500; ++i)
        result += "<item id=\"d" + std::to_string(i) + "\">R&B 'x'\x01</item>";
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"Result", result}, {"NumberReturned", "500"}, {"TotalMatches", "<&>"}, {"UpdateId", ""}};
    std::vector<std::pair<std::string_view, std::string_view>> views;
    for (const auto& [name, value] : outputs)
        views.emplace_back(name, value);
    const std::string expected = FormatSoapResponse("urn:a&b:service:X:1", "Browse", views);

    for (const NPT_Size piece : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 13u, 4096u, 1u << 20}) {
        SCOPED_TRACE(piece);
        SoapResponseStream stream("urn:a&b:service:X:1", "Browse", outputs);
        NPT_LargeSize size = 0;
        ASSERT_EQ(stream.GetSize(size), NPT_SUCCESS);
        EXPECT_EQ(size, expected.size());

        EXPECT_EQ(ReadAll(stream, piece), expected);
    }
    const size_t inEntity = expected.find("&amp;") + 2;
    for (const size_t offset : {size_t{0}, inEntity, expected.size() / 2, expected.size() - 1, expected.size()}) {
        SCOPED_TRACE(offset);
        SoapResponseStream stream("urn:a&b:service:X:1", "Browse", outputs);
        (void)ReadAll(stream, 4096); // a seek back from the end, then
        ASSERT_EQ(stream.Seek(offset), NPT_SUCCESS);
        NPT_Position at = 0;
        ASSERT_EQ(stream.Tell(at), NPT_SUCCESS);
        EXPECT_EQ(at, offset);

        EXPECT_EQ(ReadAll(stream, 5), expected.substr(offset));
    }
}

} // namespace
