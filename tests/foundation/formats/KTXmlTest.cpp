/*
 * Exercises an XML parser that reports one level of markup at a time: an element reaches its
 * callback with its content still raw, so going deeper means parsing that content again. A
 * recording subclass turns callbacks into lines of text, and tables of inputs are compared with
 * the expected list or error. Because raw content no longer carries the declarations of its
 * ancestors, the namespaces reported for an element have to be passed into the parse of its
 * content. The later tests use what is built on the parser: collectors that gather elements by
 * name, and element records whose child lookups walk a document level by level.
 */
#include "foundation/formats/KTXml.h"

#include "foundation/threads/KTThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Records every callback as one line, so a whole parse compares as a list.
// Elements: "E {uri}local [name=value ...] content" with content "-" for an
// empty-element tag; text runs: "T text".
class RecordingParser : public KT::xmlParser {
public:
    // Both callbacks append here, so the lines stand in document order.
    std::vector<std::string> events;
    // One entry per element and none for a text run, so an index into events fits here only while
    // no text came before that element.
    std::vector<KT::xmlNamespaces> contexts;

protected:
    // A null content pointer and a zero length mean different things: <a/> passes null, while
    // <b></b> passes an empty run. The recorded line keeps the two apart.
    void onElement(const KT::xmlNamespaces& namespaces, const std::string& uri, const std::string& localName,
        const KT::xmlAttributes& attributes, const char* content, size_t length) override
    {
        std::string line = "E {" + uri + "}" + localName + " [";
        bool first = true;
        for (const auto& [name, value] : attributes) {
            line += (first ? "" : " ") + name + "=" + value;
            first = false;
        }
        line += "] ";
        // The pointer is tested, not the length, so <a/> ends in "-" and <b></b> ends in nothing
        // after the blank. Content that is itself a single "-" would look like an empty-element
        // tag, so inputs should avoid it.
        line += content ? std::string(content, length) : std::string("-");
        events.push_back(line);
        contexts.push_back(namespaces);
    }
    void onText(const char* text, size_t length) override { events.push_back("T " + std::string(text, length)); }
};

// Starts with a fresh parser on each call, so no events carry over between cases. When the parse
// throws, the exception passes through and the events recorded so far are lost with the parser;
// error tests can therefore check the exception but not what was reported before it.
std::vector<std::string> Parse(const std::string& text, const KT::xmlNamespaces& namespaces = {})
{
    RecordingParser parser;
    parser.parse(namespaces, text.data(), text.size());
    return parser.events;
}

// Nested(2) gives "<a><a></a></a>". However deep the result, a parse of it that succeeds reports
// one element, because the inner tags are just its raw content.
std::string Nested(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    for (int i = 0; i < levels; ++i)
        text += "</a>";
    return text;
}

// Pins down how tolerant the parser is. An end tag matches without regard to case, and the start
// tag's spelling is reported. A declaration ends at its first '>', so the rest of a DOCTYPE with
// an internal subset comes out as the text "]>". An end tag inside a comment or CDATA section does
// not close the element around it.
TEST(KTXml, ParseReportsTopLevelElementsAndText)
{
    // Among the reference rows, "&67;" counts as a number even without '#' and gives C, "&AMP;"
    // shows that entity names ignore case, and the unknown "&foo;" stays as written.
    // "&#4294967296;", one more than 32 bits can hold, stays as written too, whereas the largest
    // 32-bit value is an error in the next test.
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> expected;
    } const cases[] = {
        {.name = "empty text", .input = "", .expected = {}},
        {.name = "text without markup", .input = "just text", .expected = {"T just text"}},
        {.name = "one element", .input = "<a>hi</a>", .expected = {"E {}a [] hi"}},
        {.name = "content is raw and untrimmed",
            .input = "<a> <b x=\"1\">&amp;</b> </a>",
            .expected = {"E {}a []  <b x=\"1\">&amp;</b> "}},
        {.name = "text between elements",
            .input = "x<a/>y<b></b>z",
            .expected = {"T x", "E {}a [] -", "T y", "E {}b [] ", "T z"}},
        {.name = "end tag differing in case closes", .input = "<Item>v</ITEM>", .expected = {"E {}Item [] v"}},
        {.name = "attributes decoded",
            .input = "<a k=\"v\"  w = \"2\"/>",
            .expected = {"E {}a [k=v w=2] -"}},
        {.name = "no blank needed after a value", .input = "<a x=\"1\"y=\"2\"/>", .expected = {"E {}a [x=1 y=2] -"}},
        {.name = "'>' inside a quoted value",
            .input = "<a v=\"1>2\">c</a>",
            .expected = {"E {}a [v=1>2] c"}},
        {.name = "references",
            .input = "<a v=\"&#x41;&#66;&67;&lt;&AMP;&foo;\"/>",
            .expected = {"E {}a [v=ABC<&&foo;] -"}},
        {.name = "more references",
            .input = "<a v=\"&gt;&apos;&quot;&nbsp;&#0;&#4294967296;&;&#;&#xZZ;\"/>",
            .expected = {"E {}a [v=>'\"\xC2\xA0&#4294967296;&;&#;&#xZZ;] -"}},
        {.name = "references at the edges of the character range",
            .input = "<a v=\"&#xD7FF;&#xE000;&#x10FFFF;&#1114111;\"/>",
            .expected = {"E {}a [v=\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF] -"}},
        {.name = "many ampersands share one semicolon",
            .input = "<a v=\"&&&&&amp;&&#65;\"/>",
            .expected = {"E {}a [v=&&&&&&A] -"}},
        {.name = "non-ASCII UTF-8 names and values",
            .input = "<caf\xC3\xA9 t=\"\xE2\x82\xAC\"/>",
            .expected = {"E {}caf\xC3\xA9 [t=\xE2\x82\xAC] -"}},
        {.name = "comment and CDATA give no text",
            .input = "<a/><!-- c --><![CDATA[<x>]]><b/>",
            .expected = {"E {}a [] -", "E {}b [] -"}},
        {.name = "declaration skipped to its first '>'",
            .input = "<!DOCTYPE x [<!ENTITY e \"y\">]><a/>",
            .expected = {"T ]>", "E {}a [] -"}},
        {.name = "child tags with tab and line break",
            .input = "<a><b\tx=\"1\">1</b><c\n>2</c ></a>",
            .expected = {"E {}a [] <b\tx=\"1\">1</b><c\n>2</c >"}},
        {.name = "nested same names", .input = "<a><a><a/></a></a>", .expected = {"E {}a [] <a><a/></a>"}},
        {.name = "markup inside content skipped",
            .input = "<a><!-- </a> --><![CDATA[</a>]]></a>",
            .expected = {"E {}a [] <!-- </a> --><![CDATA[</a>]]>"}},
        {.name = "quoted '>' in a child tag", .input = "<a><b v=\">\"/></a>", .expected = {"E {}a [] <b v=\">\"/>"}},
    };
    for (const Case& c : cases) {
        // The rows share the same check lines, so a failure message would not tell which row it
        // belongs to without this name.
        SCOPED_TRACE(c.name);

        std::vector<std::string> events = Parse(c.input);

        // Comparing whole lists also catches a callback that is extra, missing or out of order.
        EXPECT_EQ(events, c.expected);
    }
}

// Covers both broken structure and characters that may not occur. References are checked after
// decoding: "&#57343;" is 0xDFFF, a low surrogate, and is refused in decimal just as the others
// are in hexadecimal, in names as well as in values.
TEST(KTXml, MalformedMarkupIsXmlError)
{
    struct Case {
        const char* name;
        // A std::string rather than a C string, because the NUL row needs its explicit length of
        // 12. Cut at the NUL, the input would end inside the quotes and test an unclosed value
        // instead.
        std::string input;
    } const cases[] = {
        {.name = "end tag of another name", .input = "<a>x</b>"},
        {.name = "value in single quotes", .input = "<a v='1'/>"},
        {.name = "unquoted value", .input = "<a v=1/>"},
        {.name = "attribute without '='", .input = "<a v/>"},
        {.name = "attribute given twice", .input = "<a v=\"1\" v=\"2\"/>"},
        {.name = "empty attribute name", .input = "<a =\"1\"/>"},
        {.name = "unclosed value", .input = "<a v=\"1/>"},
        {.name = "missing end tag", .input = "<a>text"},
        {.name = "'<' as the last byte", .input = "<a>text<"},
        {.name = "end tag at top level", .input = "</a>"},
        {.name = "empty tag name", .input = "<>"},
        {.name = "blank before the name", .input = "< a/>"},
        {.name = "'<' inside the name", .input = "<a<b/>"},
        {.name = "unterminated comment", .input = "<!-- never closed"},
        {.name = "unterminated CDATA", .input = "<![CDATA[ never closed"},
        {.name = "unterminated declaration", .input = "<!DOCTYPE"},
        {.name = "unterminated tag", .input = "<a"},
        {.name = "child closed by another name", .input = "<a><b></c></a>"},
        {.name = "invalid UTF-8 in a value", .input = "<a v=\"\xC3\x28\"/>"},
        {.name = "overlong UTF-8 in a name", .input = std::string("<a\xC0\x80/>")},
        {.name = "NUL in a value", .input = std::string("<a v=\"x\0y\"/>", 12)},
        {.name = "reference to a high surrogate", .input = "<a v=\"&#xD800;\"/>"},
        {.name = "reference to a low surrogate, decimal", .input = "<a v=\"&#57343;\"/>"},
        {.name = "reference to a surrogate in a name", .input = "<a&#xDC00;/>"},
        {.name = "reference beyond U+10FFFF", .input = "<a v=\"&#x110000;\"/>"},
        {.name = "reference to the largest 32-bit value", .input = "<a v=\"&#4294967295;\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        // Written out instead of using EXPECT_THROW because the message is checked as well as the
        // type.
        try {
            Parse(c.input);
            // Reached only when Parse returned normally. It records a failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "no error for: " << c.input;
        } catch (const KT::xmlParser::error& e) {
            // Malformed markup gives this one general message whatever the cause; an unsupported
            // encoding, tested further down, is named in its message.
            EXPECT_STREQ(e.what(), "XML error");
        }
    }
}

// Every '&' looks for its ';' only as far as the previous search went: a
// megabyte of them reads in a blink (it took seconds when each searched to
// the end of the text). The limit is far above the time needed, far below
// the time a search per '&' takes.
TEST(KTXml, AmpersandsWithoutSemicolonsDecodeInLinearTime)
{
    const std::string ampersands(2 * 1024 * 1024, '&');
    // One ampersand fewer, for the row that appends "#65;": the last '&' joins it to form "&#65;"
    // and becomes A, and the others stay as they are.
    const std::string allButLast = ampersands.substr(1);
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } const cases[] = {
        {.name = "attribute value", .input = "<a v=\"" + ampersands + "\"/>", .expected = "E {}a [v=" + ampersands + "] -"},
        {.name = "ampersands, then one reference at the end",
            .input = "<a v=\"" + ampersands + "#65;\"/>",
            .expected = "E {}a [v=" + allButLast + "A] -"},
        {.name = "attribute name", .input = "<a " + ampersands + "=\"1\"/>", .expected = "E {}a [" + ampersands + "=1] -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The steady clock does not jump when the system time is set, so the measured span is the
        // real one.
        const auto begin = std::chrono::steady_clock::now();

        std::vector<std::string> events = Parse(c.input);

        // With 2,097,152 ampersands, a search to the end for each would look at about a million
        // bytes on average, some two trillion in all.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
        // Has to be an ASSERT, since the next check reads events[0].
        ASSERT_EQ(events.size(), 1u);
        // Compares inside EXPECT_TRUE so that a mismatch does not print two strings of two
        // megabytes.
        EXPECT_TRUE(events[0] == c.expected) << "decoded differently";
    }
    const auto begin = std::chrono::steady_clock::now();

    // The same input once more, straight through the decoding function and without a parser around
    // it.
    const std::string text = KT::xmlDecodeText(ampersands.data(), ampersands.size());

    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(text, ampersands);
}

// EXPECT_THROW also accepts derived types. As a missing end tag is caught as xmlParser::error in
// the malformed cases, this shows that a handler for KT::invalid_input catches parser errors too.
TEST(KTXml, ErrorIsAnInvalidInput)
{
    EXPECT_THROW(Parse("<a>"), KT::invalid_input);
}

// Depth counts inside a single parse, even though only the outermost element is reported, because
// the parser has to follow the nested tags to find the matching end tag. The first two checks fix
// the limit exactly: kMaxDepth levels pass and one more fails.
TEST(KTXml, NestingIsCapped)
{
    EXPECT_EQ(Parse(Nested(static_cast<int>(KT::xmlParser::kMaxDepth))).size(), 1u);
    EXPECT_THROW(Parse(Nested(static_cast<int>(KT::xmlParser::kMaxDepth) + 1)), KT::xmlParser::error);
    // Far deeper than any stack could take if each level cost a frame.
    EXPECT_THROW(Parse(Nested(200000)), KT::xmlParser::error);
}

// What may precede the root is skipped together: a byte-order mark, blanks and several
// instructions in a row. The encoding is judged by its label: UTF-8 passes in either case and
// UTF-16 passes with the text left as it was, while ISO-8859-1 is refused by name.
TEST(KTXml, SkipPrologChecksTheEncoding)
{
    struct Case {
        const char* name;
        std::string input;
        std::string rest = {};           // what is left when it passes
        const char* errorText = nullptr; // null when it passes
    } const cases[] = {
        {.name = "utf-8", .input = "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", .rest = "<a/>"},
        {.name = "UTF-8 in capitals", .input = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", .rest = "<a/>"},
        {.name = "UTF-16 in capitals", .input = "<?xml encoding=\"UTF-16\"?><a/>", .rest = "<a/>"},
        {.name = "no encoding", .input = "<?xml version=\"1.0\"?> <a/>", .rest = "<a/>"},
        {.name = "byte-order mark and blanks",
            .input = "\xEF\xBB\xBF \r\n<?xml version=\"1.0\"?>\r\n<?style href=\"x\"?>\n<a/>",
            .rest = "<a/>"},
        {.name = "no prolog", .input = "<a/>", .rest = "<a/>"},
        {.name = "other encoding",
            .input = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
            .errorText = "Unsupported XML encoding: ISO-8859-1"},
        {.name = "unclosed instruction", .input = "<?xml version=\"1.0\"", .errorText = "XML error"},
        {.name = "instruction that is no tag", .input = "<?xml 1.0?><a/>", .errorText = "XML error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // skipProlog changes both variables, moving the pointer forward and shortening the length,
        // so they are set anew for each row. The pointer refers into c.input and nothing is
        // copied.
        const char* text = c.input.data();
        size_t length = c.input.size();

        try {
            KT::xmlParser::skipProlog(text, length);
            // A row that expects an error but gets none stops here, before its empty rest is
            // compared.
            ASSERT_EQ(c.errorText, nullptr) << "no error";
            EXPECT_EQ(std::string(text, length), c.rest);
        } catch (const KT::xmlParser::error& e) {
            // Guards the next line from comparing with a null text, and shows the unexpected error
            // when a row should have passed.
            ASSERT_NE(c.errorText, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.errorText);
        }
    }
}

// Plays both halves of going down a level: the outer parse yields the context, and the content is
// then parsed with that context.
TEST(KTXml, NamespacesResolveAgainstTheContext)
{
    RecordingParser outer;
    std::string document =
        "<root xmlns:m=\"urn:media\" xmlns=\"urn:default\" id=\"1\"><m:item/><x:item/><plain/></root>";

    outer.parse({}, document.data(), document.size());

    ASSERT_EQ(outer.events.size(), 1u);
    // The declarations already apply to the element that carries them, so root is in urn:default.
    // They are left out of its attributes, where only id remains.
    EXPECT_EQ(outer.events[0], "E {urn:default}root [id=1] <m:item/><x:item/><plain/>");
    // The default namespace is stored under the empty prefix.
    const KT::xmlNamespaces expectedContext{{"", "urn:default"}, {"m", "urn:media"}};
    EXPECT_EQ(outer.contexts[0], expectedContext);

    std::string content = "<m:item/><x:item/><plain/>";
    // A declared prefix is replaced by its URI and a name without prefix takes the default one.
    // The undeclared x is no error: the name stays "x:item" whole, with an empty URI.
    EXPECT_EQ(Parse(content, expectedContext),
        (std::vector<std::string>{"E {urn:media}item [] -", "E {}x:item [] -", "E {urn:default}plain [] -"}));
}

// Unlike end tags, the names wanted here are matched by case, so neither collector takes
// <Outline>. The inner outline with a="5" is not collected either, as it lies one level deeper.
TEST(KTXml, CollectorsMatchNameAndNamespace)
{
    std::string text = "<outline a=\"1\"/><outline xmlns=\"urn:x\" a=\"2\"/><Outline a=\"3\"/><outline a=\"4\">"
                       "  <outline a=\"5\"/>\n</outline>";
    // The collectors fill these vectors, which are declared first and so outlive them.
    std::vector<KT::xmlElement> plain;
    std::vector<KT::xmlElement> namespaced;
    KT::xmlElementCollector plainCollector("outline", "", plain);
    // The trailing slash is deliberate: "urn:x/" must still match the "urn:x" that the document
    // declares.
    KT::xmlElementCollector namespacedCollector("outline", "urn:x/", namespaced);

    plainCollector.parse({}, text.data(), text.size());
    namespacedCollector.parse({}, text.data(), text.size());

    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].attributes.at("a"), "1");
    // In a record, the missing content of an empty-element tag becomes an empty string.
    EXPECT_EQ(plain[0].content, "");
    EXPECT_EQ(plain[1].attributes.at("a"), "4");
    // The blanks and the line break around the child are trimmed from the record, though the
    // parser itself reports content untouched.
    EXPECT_EQ(plain[1].content, "<outline a=\"5\"/>");
    ASSERT_EQ(namespaced.size(), 1u);
    EXPECT_EQ(namespaced[0].attributes.at("a"), "2");
    // A declaration ends up among the record's namespaces and not among its attributes.
    EXPECT_EQ(namespaced[0].attributes.count("xmlns"), 0u);
    EXPECT_EQ(namespaced[0].namespaces.at(""), "urn:x");
}

// None and several are errors alike, so a caller never gets an arbitrary first match. A grandchild
// does not count, nor does a child of the right name in a namespace.
TEST(KTXml, GetChildWantsExactlyOneDirectChild)
{
    struct Case {
        const char* name;
        std::string content;
        const char* expectedContent = nullptr; // null when it is an error
    } const cases[] = {
        {.name = "one child", .content = "<x/><body> in </body><y/>", .expectedContent = "in"},
        {.name = "two children", .content = "<body>1</body><body>2</body>"},
        {.name = "no child", .content = "<other/>"},
        {.name = "only a grandchild", .content = "<other><body/></other>"},
        {.name = "child in a namespace", .content = "<body xmlns=\"urn:x\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A record made from bare text has no tag of its own and serves as the parent of whatever
        // stands at the top level of that text.
        KT::xmlElement parent(c.content.data(), c.content.size());

        if (c.expectedContent) {
            EXPECT_EQ(parent.getChild("body").content, c.expectedContent);
        } else {
            EXPECT_THROW(parent.getChild("body"), KT::xmlParser::error);
        }
    }
}

// Goes through a station list the way a caller would: skip the prolog, wrap the rest in a record,
// then go down by name.
TEST(KTXml, OpmlDocumentWalk)
{
    std::string document = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<opml version=\"1\"><head><title>Stations</title></head>\n"
                           "<body>\n"
                           "  <outline type=\"link\" text=\"Genres\" URL=\"http://example.invalid/g?a=1&amp;b=2\">\n"
                           "    <outline type=\"audio\" text=\"Caf&#xE9; FM\" URL=\"http://example.invalid/1\"/>\n"
                           "    <outline type=\"audio\" text=\"Second\" URL=\"http://example.invalid/2\"/>\n"
                           "  </outline>\n"
                           "  <!-- a comment -->\n"
                           "  <outline type=\"audio\" text=\"Third\"/>\n"
                           "</body></opml>\n";
    const char* text = document.data();
    size_t length = document.size();

    KT::xmlParser::skipProlog(text, length);
    // This record stands above the root element, which is why opml is looked up as its child.
    KT::xmlElement root(text, length);
    // The records in between are temporaries that end with this statement; the outlines are kept
    // by value.
    std::vector<KT::xmlElement> outlines = root.getChild("opml").getChild("body").getOutlines();

    // The two nested stations and the comment do not count.
    ASSERT_EQ(outlines.size(), 2u);
    EXPECT_EQ(outlines[0].attributes.at("URL"), "http://example.invalid/g?a=1&b=2");
    EXPECT_EQ(outlines[1].attributes.at("text"), "Third");
    std::vector<KT::xmlElement> nested = outlines[0].getOutlines();
    ASSERT_EQ(nested.size(), 2u);
    // The reference &#xE9; arrives as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(nested[0].attributes.at("text"), "Caf\xC3\xA9 FM");
    EXPECT_EQ(nested[1].attributes.at("URL"), "http://example.invalid/2");
    // An outline without children gives an empty list, where getChild would throw.
    EXPECT_TRUE(outlines[1].getOutlines().empty());
}

TEST(KTXml, GetOutlinesStopsWhenTheThreadIsCancelled)
{
    std::string content = "<outline text=\"a\"/>";
    KT::xmlElement body(content.data(), content.size());
    KT::aborter cancel;
    // getOutlines takes no aborter as an argument; the scope makes this one current for the
    // thread, and that is how the call finds it.
    KT::aborterScope scope(cancel);
    // Shows that the call works under the scope before the signal, so the later exception can only
    // come from the signal.
    ASSERT_EQ(body.getOutlines().size(), 1u);

    cancel.signal();

    EXPECT_THROW(body.getOutlines(), KT::user_abort);
}

// Blanks go from both ends, and the one between the tag and x stays.
TEST(KTXml, ElementRecordTrimsContent)
{
    std::string content = " \t\r\n<a/> x \n";

    KT::xmlElement element(content.data(), content.size());

    EXPECT_EQ(element.content, "<a/> x");
    EXPECT_TRUE(element.attributes.empty());
    EXPECT_TRUE(element.namespaces.empty());
}

// Nothing is trimmed here, in contrast to element content: the last row keeps its blanks at both
// ends.
TEST(KTXml, TextRunsDecodeLikeAttributeValues)
{
    struct Case {
        const char* name;
        std::string raw;
        std::string decoded;
    } const cases[] = {
        {"plain", "Song 1", "Song 1"},
        {"entities", "A &amp; B &lt;x&gt; &quot;&apos;", "A & B <x> \"'"},
        {"numeric references", "&#65;&#x42;&#xe9;", "AB\xC3\xA9"},
        {"unknown entity stays", "&bogus; & alone", "&bogus; & alone"},
        {"UTF-8 passes", "caf\xC3\xA9 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
        {"blanks kept", " \t x \n", " \t x \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KT::xmlDecodeText(c.raw.data(), c.raw.size()), c.decoded);
    }
    // In order: a NUL, which needs the explicit length to survive; the first byte of a three-byte
    // UTF-8 sequence with nothing after it; a high surrogate; and a number beyond U+10FFFF. An
    // unknown entity stays as text, but these throw.
    const std::string bad[] = {std::string("a\0b", 3), "caf\xE9", "&#xDBFF;", "&#x7FFFFFFF;"};
    for (const std::string& raw : bad)
        EXPECT_THROW(KT::xmlDecodeText(raw.data(), raw.size()), KT::xmlParser::error);
}

} // namespace
