/*
 * Checks how XCommandLine turns an argument array into two parallel lists, where the value at an
 * index belongs to the name at the same index. Parsed runs the parser on a made-up program path
 * plus the arguments of a case and returns the pairs for comparison. Other tests cover lookup by
 * name, parsing again with the same object, and the default constructor, which takes the arguments
 * of the running process.
 */
#include "foundation/core/XCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Options = std::vector<std::pair<std::u16string, std::u16string>>;

// Puts a program path in front because the parser skips the first argument. The pairs hold copies
// of the text, so they stay valid after the parser object is gone.
Options Parsed(const std::vector<const char*>& args)
{
    std::vector<const char*> argv{"/usr/lib/tundo/Tundo-UPnP"};
    argv.insert(argv.end(), args.begin(), args.end());
    XCommandLine line(static_cast<int>(argv.size()), argv.data());
    Options out;
    EXPECT_EQ(line.GetNames().GetCount(), line.GetValues().GetCount());
    for (int64_t i = 0; i < line.GetNames().GetCount(); ++i)
        out.emplace_back(line.GetNames().At(i).View(), line.GetValues().At(i).View());
    return out;
}

TEST(XCommandLine, ParsesArgvIntoNamesAndValues)
{
    // A name ends at a blank, '=' or quote, and the value may follow in the same argument or the
    // next. A dash at the start of the next argument opens a new option, so "--n" "-5" gives two
    // options with empty values, while "--n=-5" keeps "-5" as the value. An option without a
    // usable value still gets an empty entry, which keeps the lists equally long.
    struct Case {
        const char* name;
        std::vector<const char*> args;
        Options expected;
    } const cases[] = {
        {"only the program path", {}, {}},
        {"instance and mutex", {"--iswatched", "3", "--mutex", "1A2B"}, {{u"iswatched", u"3"}, {u"mutex", u"1A2B"}}},
        {"single dash, value with blanks", {"-crashed", "/home/u/crash dumps/crash-7.dmp"},
         {{u"crashed", u"/home/u/crash dumps/crash-7.dmp"}}},
        {"value after '='", {"--name=value"}, {{u"name", u"value"}}},
        {"option without value", {"--a", "--b", "x"}, {{u"a", u""}, {u"b", u"x"}}},
        {"'=' then a separate value", {"--x=", "1 2"}, {{u"x", u"1 2"}}},
        {"value with blanks after '='", {"--x=1 2"}, {{u"x", u"1 2"}}},
        {"lone double dash", {"--"}, {}},
        {"lone dash at the end", {"--a", "b", "-"}, {{u"a", u"b"}}},
        {"blanks and '=' between name and value", {"--a", "=", "b"}, {{u"a", u"b"}}},
        {"blanks and '=' inside one argument", {"--a = b"}, {{u"a", u"b"}}},
        {"'=b' as the next argument", {"--a", "=b"}, {{u"a", u"b"}}},
        {"value starting with a dash is an option", {"--n", "-5"}, {{u"n", u""}, {u"5", u""}}},
        {"dash value attached with '='", {"--n=-5"}, {{u"n", u"-5"}}},
        {"unclosed quote gives no value", {"--a", "\"word"}, {{u"a", u""}}},
        {"quoted value loses its quotes", {"--ErrorFile=\"/tmp/e r.txt\""}, {{u"ErrorFile", u"/tmp/e r.txt"}}},
        {"name ends at a quote", {"--na\"me\""}, {{u"na", u"me"}}},
        {"empty name with '='", {"--=x"}, {}},
        {"stray words are ignored", {"stray", "--a", "1", "word-with-dash"}, {{u"a", u"1"}}},
        {"empty argument is an empty value", {"--a", "", "--b"}, {{u"a", u""}, {u"b", u""}}},
        {"option at the end", {"--webconfig"}, {{u"webconfig", u""}}},
        {"names keep their case", {"--ISWATCHED", "1"}, {{u"ISWATCHED", u"1"}}},
        {"UTF-8 value", {"--path=/m\xC3\xBCsic"}, {{u"path", u"/m\u00fcsic"}}},
        {"invalid UTF-8 keeps its bytes", {"--path=/a\xFF"}, {{u"path", u"/a\xDCFF"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(Parsed(c.args), c.expected);
    }
}

TEST(XCommandLine, FindsNamesWithoutRegardToAsciiCase)
{
    const char* argv[] = {"prog", "--ISWATCHED", "4", "--iswatched", "5", "--Mutex", "ABC"};
    XCommandLine line(7, argv);

    // Find returns the index of the first match, or -1 if there is none or the name is null.
    // GetValue returns a pointer that is null when the name is missing, so it has to be checked
    // before use.
    EXPECT_EQ(line.Find(u"iswatched"), 0);
    ASSERT_NE(line.GetValue(u"IsWatched"), nullptr);
    EXPECT_EQ(line.GetValue(u"IsWatched")->View(), u"4"); // the first match wins
    EXPECT_EQ(line.GetValue(u"mutex")->View(), u"ABC");
    EXPECT_EQ(line.Find(u"webconfig"), -1);
    EXPECT_EQ(line.GetValue(u"webconfig"), nullptr);
    EXPECT_EQ(line.Find(nullptr), -1);
}

TEST(XCommandLine, ParseClearsBeforeFilling)
{
    const char* first[] = {"prog", "--a", "1"};
    const char* second[] = {"prog", "--b", "2"};
    XCommandLine line(3, first);

    // Parsing again replaces the old options; if it appended, "a" would still be found.
    line.Parse(3, second);

    EXPECT_EQ(line.Find(u"a"), -1);
    EXPECT_EQ(line.GetValue(u"b")->View(), u"2");
}

TEST(XCommandLine, ReadsTheArgumentsOfThisProcess)
{
    // GoogleTest keeps a copy of the argv this program was started with.
    const std::vector<std::string> args = ::testing::internal::GetArgvs();
    // These pointers borrow the text of args, so args must outlive the parsing below and must not
    // change meanwhile.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    const XCommandLine expected(static_cast<int>(argv.size()), argv.data());

    const XCommandLine line;

    // Stops the test on different counts, since the loop uses the index of one list for the other
    // as well.
    ASSERT_EQ(line.GetNames().GetCount(), expected.GetNames().GetCount());
    for (int64_t i = 0; i < line.GetNames().GetCount(); ++i) {
        EXPECT_EQ(line.GetNames().At(i).View(), expected.GetNames().At(i).View());
        EXPECT_EQ(line.GetValues().At(i).View(), expected.GetValues().At(i).View());
    }
}

} // namespace
