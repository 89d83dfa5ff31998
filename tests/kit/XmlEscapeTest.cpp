// Escaping of element text and attribute values in the SOAP and description
// documents the kit writes.

#include "kit/internal/XmlTree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kit::internal::XmlAppendElement;
using kit::internal::XmlEscape;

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

} // namespace
