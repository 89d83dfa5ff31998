/*
 * Pins the exact markup and script text that the HTML writers produce, by running fixed inputs
 * through them and comparing the whole UTF-16 result. Most tests loop over a table of named cases,
 * and the name goes into the trace so that a failure tells which row broke. Builder output is read
 * back through View(), and a new builder is used per case so that no row sees the text of another.
 * Expected strings with a form token are put together at run time from the same token source the
 * builder uses. The last test compares no literals: it sends random text through several writers
 * at once and has the finished documents checked as XML.
 */
#include "server/webconfig/FormToken.h"
#include "server/webconfig/HtmlBuilder.h"
#include "server/webconfig/PageFramework.h"
#include "tests/support/ListOf.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using testsupport::Narrow;

// Copies the characters into an owning string, so the result outlives a temporary XStr argument
// and compares by value with a literal.
std::u16string Text(const XStr& s)
{
    return std::u16string(s.View());
}

// The token is read at run time because it cannot be written into the expected strings as a
// literal. Tests paste it in where a POST form has to carry it.
std::u16string Token()
{
    return std::u16string(XStr(SiteFormToken().c_str(), true).View());
}

// One input has three expected results because the three writers differ. An apostrophe becomes
// &apos; in content but stays bare in an attribute, and a CR LF pair is kept by both escapers
// while AppendText turns it into a br tag and one LF.
struct EscapeCase {
    const char* name;
    std::u16string input;
    std::u16string content;   // HtmlEscape
    std::u16string attribute; // HtmlEscapeAttribute
    std::u16string text;      // AppendText
};

// References are decimal and count code points, not UTF-16 units: U+1F600 is stored as the two
// units D83D DE00 and comes out as the single reference &#128512;. Input that XML cannot carry,
// such as U+0001, a lone surrogate or U+FFFE, is replaced by &#65533;, which is U+FFFD, so the
// text keeps a visible mark where the character stood.
TEST(HtmlEscape, EscapesMarkupAndWritesEveryOtherCharacterAsOneReference)
{
    const EscapeCase cases[] = {
        {.name = "markup characters",
         .input = u"Tom's <b>\r\nx & \"y\"",
         .content = u"Tom&apos;s &lt;b&gt;\r\nx &amp; &quot;y&quot;",
         .attribute = u"Tom's &lt;b&gt;\r\nx &amp; &quot;y&quot;",
         .text = u"Tom&apos;s &lt;b&gt;<br/>\nx &amp; &quot;y&quot;"},
        {.name = "e acute", .input = u"caf\u00E9", .content = u"caf&#233;", .attribute = u"caf&#233;", .text = u"caf&#233;"},
        {.name = "a character beyond the first plane is one reference",
         .input = u"\U0001F600!",
         .content = u"&#128512;!",
         .attribute = u"&#128512;!",
         .text = u"&#128512;!"},
        {.name = "a control other than TAB, LF and CR",
         .input = u"a\u0001b\tc",
         .content = u"a&#65533;b\tc",
         .attribute = u"a&#65533;b\tc",
         .text = u"a&#65533;b\tc"},
        {.name = "a C1 control (a reference would read as Windows-1252)",
         .input = u"\u0085",
         .content = u"&#65533;",
         .attribute = u"&#65533;",
         .text = u"&#65533;"},
        {.name = "a lone low surrogate (a file name byte that is not UTF-8)",
         .input = std::u16string(u"x") + char16_t(0xDC80),
         .content = u"x&#65533;",
         .attribute = u"x&#65533;",
         .text = u"x&#65533;"},
        {.name = "a lone high surrogate at the end",
         .input = std::u16string(1, char16_t(0xD83D)),
         .content = u"&#65533;",
         .attribute = u"&#65533;",
         .text = u"&#65533;"},
        {.name = "a noncharacter", .input = u"\uFFFE", .content = u"&#65533;", .attribute = u"&#65533;", .text = u"&#65533;"},
        {.name = "an end tag of a script",
         .input = u"</script>",
         .content = u"&lt;/script&gt;",
         .attribute = u"&lt;/script&gt;",
         .text = u"&lt;/script&gt;"},
        {.name = "line separator", .input = u"\u2028", .content = u"&#8232;", .attribute = u"&#8232;", .text = u"&#8232;"},
        {.name = "empty", .input = u"", .content = u"", .attribute = u"", .text = u""},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const XStr input(std::u16string_view(c.input));
        EXPECT_EQ(Text(HtmlEscape(input)), c.content);
        EXPECT_EQ(Text(HtmlEscapeAttribute(input)), c.attribute);
        // AppendText is checked through a builder because it escapes and breaks lines in one step,
        // unlike the two functions above, which return their result.
        htmlBuilder b;
        b.AppendText(input);
        EXPECT_EQ(std::u16string(b.View()), c.text);
    }
}

// A line break is written for LF, and CR is dropped wherever it stands. So "\r\n" gives one break
// and not two, and the CR at the very end leaves nothing behind.
TEST(HtmlEscape, TextToHtmlLinesBreaksLinesAndDropsCarriageReturns)
{
    EXPECT_EQ(Text(TextToHtmlLines(u"a\r\nb\nc\r")), u"a<br/>\nb<br/>\nc");
    // Markup passes through unchanged, so this function does not escape. Plain text needs its
    // escaping done separately, or a "<" in it would start a tag.
    EXPECT_EQ(Text(TextToHtmlLines(u"<kept>")), u"<kept>");
}

struct JsCase {
    const char* name;
    std::u16string input;
    std::u16string expected;
};

TEST(JsEscape, KeepsEveryTextInsideItsScriptString)
{
    const JsCase cases[] = {
        {.name = "quotes and line ends", .input = u"It's\n\"sure\"\r", .expected = u"It\\'s\\n\\\"sure\\\"\\r"},
        {.name = "backslash", .input = u"C:\\Music", .expected = u"C:\\\\Music"},
        {.name = "end tag of the script", .input = u"</script>", .expected = u"\\u003C/script\\u003E"},
        {.name = "ampersand", .input = u"a&amp;b", .expected = u"a\\u0026amp;b"},
        {.name = "line and paragraph separators", .input = u"\u2028\u2029", .expected = u"\\u2028\\u2029"},
        {.name = "controls", .input = u"\u0001\t\u007F", .expected = u"\\u0001\\u0009\\u007F"},
        {.name = "a lone surrogate", .input = std::u16string(1, char16_t(0xDC80)), .expected = u"\\uDC80"},
        {.name = "a surrogate pair and e acute stay", .input = u"\U0001F600\u00E9", .expected = u"\U0001F600\u00E9"},
    };
    for (const JsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(JsEscape(XStr(std::u16string_view(c.input)))), c.expected);
    }
}

// A null confirmation gives the bare submit call, and a pointer to a text wraps that call in
// confirm(). Both the form id and the text end up inside single-quoted script strings, so both
// have to go through the script escaping.
TEST(JsEscape, SubmitScriptsEscapeTheFormIdAndTheConfirmation)
{
    EXPECT_EQ(Text(MakeSubmitScript(u"restart", nullptr)), u"document.getElementById('restart').submit();");
    const XStr confirmation(u"It's\nsure?");
    EXPECT_EQ(Text(MakeSubmitScript(u"restart", &confirmation)),
              u"if (confirm('It\\'s\\nsure?')) document.getElementById('restart').submit();");
    // The id tries to close the string and start a second call. With its two quotes escaped it
    // stays one string argument, and the script looks up an element that has this odd id.
    EXPECT_EQ(Text(MakeSubmitScript(u"a');alert('x", nullptr)), u"document.getElementById('a\\');alert(\\'x').submit();");

    // In an attribute the script passes the attribute escaping as well.
    const XStr quoted(u"say \"no\"");
    htmlBuilder b;
    // The order of the two escapings matters. Script escaping first turns the quote into \" and
    // attribute escaping then turns that into \&quot;. A browser undoes them the other way round,
    // decoding the attribute before it parses the script. The single quotes around the strings
    // stay bare because attribute escaping leaves apostrophes alone.
    b.WriteCrossButton(u"f", &quoted);
    EXPECT_EQ(std::u16string(b.View()),
              u"<button onclick=\"if (confirm('say \\&quot;no\\&quot;')) document.getElementById('f').submit();\">x</button>");
}

// The attributes are plain text that WriteElement escapes, while content is finished markup that
// it writes as given. A caller with plain text for the content has to escape it first.
struct ElementCase {
    const char* name;
    std::u16string tag;
    HtmlAttributes attributes;
    std::u16string content;
    std::u16string expected;
};

// HTML parsers ignore the slash in "<div/>" or "<script/>" and would take what follows as the
// element's content, so such elements need their end tag even when empty. The last row shows that
// names and values are escaped differently: the apostrophe becomes &apos; in the name a' but stays
// bare in the title value. It also shows that repeated names are neither merged nor dropped.
TEST(HtmlBuilder, WritesVoidElementsShortAndEveryOtherElementWithAnEndTag)
{
    const ElementCase cases[] = {
        {.name = "br", .tag = u"br", .attributes = {}, .content = u"", .expected = u"<br/>"},
        {.name = "empty div", .tag = u"div", .attributes = {}, .content = u"", .expected = u"<div></div>"},
        {.name = "div with an attribute only",
         .tag = u"div",
         .attributes = HtmlAttributes::Make1(u"class", u"x"),
         .content = u"",
         .expected = u"<div class=\"x\"></div>"},
        {.name = "meta with attributes",
         .tag = u"meta",
         .attributes = HtmlAttributes::Make2(u"name", u"a", u"content", u"b"),
         .content = u"",
         .expected = u"<meta name=\"a\" content=\"b\"/>"},
        {.name = "script without content",
         .tag = u"script",
         .attributes = HtmlAttributes::Make1(u"src", u"/tundo.js"),
         .content = u"",
         .expected = u"<script src=\"/tundo.js\"></script>"},
        {.name = "content is markup",
         .tag = u"p",
         .attributes = {},
         .content = u"<b>x</b>",
         .expected = u"<p><b>x</b></p>"},
        {.name = "attribute order and escaping, duplicates kept",
         .tag = u"td",
         .attributes = HtmlAttributes::Make3(u"title", u"it's \"x\" & <y>", u"a'", u"1", u"a'", u"2"),
         .content = u"c",
         .expected = u"<td title=\"it's &quot;x&quot; &amp; &lt;y&gt;\" a&apos;=\"1\" a&apos;=\"2\">c</td>"},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.name);
        htmlBuilder b;
        b.WriteElement(c.tag, c.attributes, c.content);
        EXPECT_EQ(std::u16string(b.View()), c.expected);
    }
}

TEST(HtmlBuilder, WritesTheFormControls)
{
    const std::u16string token = Token();
    // The expected strings below are built from this same token, so an empty one would match an
    // empty value attribute and the rows would still pass. Stopping here on any length but 32
    // rules that out.
    ASSERT_EQ(token.size(), 32u);
    // One of the lambdas below captures this by reference and passes on its address, so it has to
    // be declared before the table and outlive the loop.
    const XStr sure(u"Sure?");
    // The writers take different arguments, so each row wraps its call in a function that only
    // needs the builder. That lets one loop run them all.
    struct Case {
        const char* name;
        std::function<void(htmlBuilder&)> write;
        std::u16string expected;
    };
    // Several rows pin what happens to optional parts. An empty form id or an empty checkbox label
    // leaves out the attribute or the label element instead of writing an empty one. The GET form
    // carries no token, while the POST forms get theirs in a div after the content. Extra
    // attributes follow the fixed ones on the inputs and the text area, but come first on the form
    // button.
    const Case cases[] = {
        {"submit input", [](htmlBuilder& b) { b.WriteSubmitInput(u"Go"); }, u"<input type=\"submit\" value=\"Go\"/>"},
        {"hidden input", [](htmlBuilder& b) { b.WriteHiddenInput(u"a", u"1"); },
         u"<input type=\"hidden\" name=\"a\" value=\"1\"/>"},
        {"hidden input with id", [](htmlBuilder& b) { b.WriteHiddenInputWithId(u"a", u"i", u"1"); },
         u"<input type=\"hidden\" name=\"a\" id=\"i\" value=\"1\"/>"},
        {"password input never carries a value", [](htmlBuilder& b) { b.WritePasswordInput(u"PIN"); },
         u"<input type=\"password\" name=\"PIN\" value=\"\"/>"},
        {"text input with extra attributes",
         [](htmlBuilder& b) { b.WriteTextInput(u"n", u"v\u00E9", HtmlAttributes::Make1(u"size", u"4")); },
         u"<input type=\"text\" name=\"n\" value=\"v&#233;\" size=\"4\"/>"},
        {"GET form without id", [](htmlBuilder& b) { b.WriteForm(XStr(), u"/x", u"GET", u"c"); },
         u"<form action=\"/x\" method=\"get\">c</form>"},
        {"POST form carries the form token",
         [](htmlBuilder& b) { b.WriteForm(u"f", u"/x", u"POST", u"c"); },
         u"<form action=\"/x\" method=\"post\" id=\"f\">c<div><input type=\"hidden\" name=\"TundoCSRF\" value=\"" + token
             + u"\"/></div></form>"},
        {"POST form of hidden fields",
         [](htmlBuilder& b) { b.WritePostForm(u"add-tundo", u"/instances", {{XStr(u"add"), XStr(u"1")}}); },
         u"<form action=\"/instances\" method=\"post\" id=\"add-tundo\"><div><input type=\"hidden\" name=\"add\" "
         u"value=\"1\"/></div><div><input type=\"hidden\" name=\"TundoCSRF\" value=\""
             + token + u"\"/></div></form>"},
        {"the form token alone, for a form written by hand", [](htmlBuilder& b) { b.WriteFormToken(); },
         u"<div><input type=\"hidden\" name=\"TundoCSRF\" value=\"" + token + u"\"/></div>"},
        {"form button with extra attributes and a confirmation",
         [&](htmlBuilder& b) { b.WriteFormButton(u"r", u"a\nb", HtmlAttributes::Make1(u"class", u"c"), &sure); },
         u"<button class=\"c\" type=\"button\" onclick=\"if (confirm('Sure?')) "
         u"document.getElementById('r').submit();\">a\nb</button>"},
        {"text area", [](htmlBuilder& b) { b.WriteTextArea(u"a<b\nc", HtmlAttributes::Make1(u"id", u"t")); },
         u"<textarea name=\"Settings\" cols=\"80\" rows=\"20\" id=\"t\">a&lt;b\nc</textarea>"},
        {"empty text area", [](htmlBuilder& b) { b.WriteTextArea(XStr(), HtmlAttributes()); },
         u"<textarea name=\"Settings\" cols=\"80\" rows=\"20\"></textarea>"},
        {"checkbox with a label",
         [](htmlBuilder& b) { b.WriteCheckbox(u"n", u"1", true, u"A & B", HtmlAttributes::Make1(u"id", u"n")); },
         u"<label><input type=\"checkbox\" name=\"n\" value=\"1\" checked=\"checked\" id=\"n\"/>A &amp; B</label>"},
        {"checkbox without a label", [](htmlBuilder& b) { b.WriteCheckbox(u"n", u"1", false, XStr(), HtmlAttributes()); },
         u"<input type=\"checkbox\" name=\"n\" value=\"1\"/>"},
        {"text link", [](htmlBuilder& b) { b.WriteTextLink(u"/a?b&c", u"x<y"); }, u"<a href=\"/a?b&amp;c\">x&lt;y</a>"},
        {"external link", [](htmlBuilder& b) { b.WriteExternalLink(u"https://x/", u"X"); },
         u"<a href=\"https://x/\" target=\"_blank\">X</a>"},
        {"submit link", [](htmlBuilder& b) { b.WriteSubmitTextLink(u"f", u"go"); },
         u"<a href=\"#\" onclick=\"document.getElementById('f').submit();\">go</a>"},
        {"cross button without confirmation", [](htmlBuilder& b) { b.WriteCrossButtonNoConfirm(u"f"); },
         u"<button onclick=\"document.getElementById('f').submit();\">x</button>"},
        {"set and submit button escapes ids and values",
         [](htmlBuilder& b) {
             b.WriteSetAndSubmitButtonSimple(u"f", u"Up", {{XStr(u"row"), XStr(u"it's")}, {XStr(u"op"), XStr(u"</x>")}});
         },
         u"<button onclick=\"document.getElementById('row').value = 'it\\'s';document.getElementById('op').value = "
         u"'\\u003C/x\\u003E';document.getElementById('f').submit();\">Up</button>"},
        {"empty row cell", [](htmlBuilder& b) { b.WriteRowCell(u""); }, u"<tr><td></td></tr>"},
        {"row cell with attributes",
         [](htmlBuilder& b) { b.WriteRowCellWithAttributes(HtmlAttributes::FromPairs({ColspanTwoPair()}), u"x"); },
         u"<tr><td colspan=\"2\">x</td></tr>"},
        {"text cell", [](htmlBuilder& b) { b.Append(MakeTextCell(u"a\nb")); }, u"<td>a<br/>\nb</td>"},
        {"formatted text", [](htmlBuilder& b) { b.AppendFormattedText(u"%i < %s", 3, XStr(u"four")); },
         u"3 &lt; four"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        htmlBuilder b;
        c.write(b);
        EXPECT_EQ(std::u16string(b.View()), c.expected);
    }
}

// The selected value is passed by pointer, so null can mean that nothing is selected, apart from
// an empty value. Options are compared by value without stopping at the first match: with "1"
// selected, both "one" and "uno" are marked.
TEST(HtmlBuilder, SelectMarksEveryOptionWhoseValueEqualsTheSelectedOne)
{
    const HtmlPairList options = {{XStr(u"1"), XStr(u"one")}, {XStr(u"2"), XStr(u"two")}, {XStr(u"1"), XStr(u"uno")}};
    htmlBuilder none;
    none.WriteSelect(u"s", options, nullptr, HtmlAttributes::Make1(u"id", u"s"));
    EXPECT_EQ(std::u16string(none.View()),
              u"<select id=\"s\" name=\"s\"><option value=\"1\">one</option><option value=\"2\">two</option>"
              u"<option value=\"1\">uno</option></select>");

    const XStr one(u"1");
    htmlBuilder marked;
    marked.WriteSelect(u"s", options, &one, HtmlAttributes());
    EXPECT_EQ(std::u16string(marked.View()),
              u"<select name=\"s\"><option value=\"1\" selected=\"selected\">one</option><option value=\"2\">two</option>"
              u"<option value=\"1\" selected=\"selected\">uno</option></select>");

    EXPECT_EQ(AtoZGroupingOptions().size(), 5u);
    EXPECT_EQ(Text(AtoZGroupingOptions()[4].value), u"ABCDE, FGHIJ, KLMNO..");
}

// Whatever a setting or a file name holds, the page stays well-formed: random
// UTF-16 (controls, surrogates in any order, markup characters) in text,
// attribute values and script strings.
TEST(HtmlBuilder, PagesOfAnyTextAreWellFormed)
{
    // A new seed on each run covers new texts over time. The trace prints it, so a failing run can
    // be repeated by putting that number here.
    const uint32_t seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes the number sequence of mt19937 for a given seed. Plain remainders are
    // used below instead of a distribution, whose results may differ between libraries, so a seed
    // gives the same texts everywhere.
    std::mt19937 random(seed);
    // Drawing single units at random yields both valid and broken surrogates. 0xD83D followed by
    // 0xDE00 or 0xDC80 is a valid pair, while in any other position each of the three is a lone
    // surrogate.
    const char16_t pool[] = {u'<', u'>', u'&', u'\'', u'"', u'\\', u'\n', u'\r', u'\t', 0x0001, 0x001F, 0x007F,
                             0x0085, 0x00E9, 0x2028, 0xD83D, 0xDE00, 0xDC80, 0xFFFE, 0xFFFF, 0xFDD0, u'a', u' '};
    std::vector<std::string> documents;
    for (int n = 0; n < 40; ++n) {
        std::u16string text;
        // Lengths run from 0 to 39, so an empty text can come up as well.
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
            text.push_back(pool[random() % std::size(pool)]);
        // The braces are needed: with round brackets this line would declare a function named
        // value that takes a parameter named text, not a variable.
        const XStr value {std::u16string_view(text)};
        htmlBuilder body;
        body.AppendText(value);
        body.WriteTextInput(u"n", value, HtmlAttributes());
        // The same text serves as label and as confirmation, so one call tests element content and
        // a script string inside an attribute.
        body.WriteFormButton(u"f", value, HtmlAttributes(), &value);
        body.WriteTextArea(value, HtmlAttributes());
        // WriteElement does not escape its content, so here the script escaping alone has to keep
        // < and & out of the document.
        body.WriteElement(u"script", HtmlAttributes(), (u"var a = '" + std::u16string(JsEscape(value).View()) + u"';"));
        documents.push_back(MakeDocument(value, htmlBuilder(), htmlBuilder(), body));
    }
    // The documents are checked in one batch after the loop. Results are matched by index, and an
    // empty string means that the document at that index is well-formed.
    const std::vector<std::string> problems = testsupport::CheckWellFormedXml(documents);
    for (size_t i = 0; i < problems.size(); ++i)
        EXPECT_EQ(problems[i], "") << documents[i];
}

} // namespace
