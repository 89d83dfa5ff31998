/*
 * Checks how criteria text becomes a SearchRequest and which text is turned away. One table holds
 * criteria that must parse; ParseSearchCriteria fills the request and Describe turns it into text
 * that is compared with the row. A second table holds criteria that must be refused, and there one
 * request is parsed three times, to show that a refusal wipes an earlier search and does not spoil
 * the next one. Two plain tests follow, for the limits on size and nesting and for the mapping
 * from class text to kind.
 */
#include "server/library/SearchCriteria.h"

#include "SearchTestSupport.h"
#include "server/library/SearchConditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using searchtest::Describe;
using searchtest::Parsed;

struct ListedCase {
    // Also becomes the suffix of the generated test's name, so it has to stay unique within the
    // table.
    const char* name;
    std::string criteria;
    // The rows use 0 for items, 1 for persons, 2 for albums and 3 for genres. Criteria that name
    // no class at all also give 0, so a bare title or artist condition searches the tracks.
    int32_t searchClass;
    // The text of the last class condition that names a usable kind, in the letter case it was
    // written in. It stays empty when the criteria has no class condition or only class exists.
    std::string classText;
    // A leading - marks a condition that is not tested against tag values; its fixed result
    // follows the arrow. The word plain introduces the folded search text and appears in rows
    // where folding changes it, as with "Juno" and "juno". Several properties can share a name:
    // dc:creator, upnp:artist and its AlbumArtist role come out as artist, and the composer role
    // of upnp:artist as composer.
    std::vector<std::string> conditions; // in criteria order, as searchtest::Describe writes them
    // Numbers start at 1 and follow the text. Parentheses are kept even when they change nothing,
    // so ( 1 ) and ( 2 ) differs here from 1 and 2.
    std::string tokens;                  // every token, conditions by number
    // Shows the grouping that Evaluate will follow, with needless parentheses gone. The tokens 1
    // or 2 and 3 give (1 or (2 and 3)), since and binds tighter, while 1 and 2 and 3 gives ((1 and
    // 2) and 3), since equal operators group from the left.
    std::string program;                 // the compiled expression, fully parenthesised
};

// A class comparison takes its fixed result from the kind finally chosen, and the last usable
// class chooses it. In the row with album, container and person, person comes last, so the kind is
// 1: album is false, person is true, and object.container names no kind and is false. For
// properties the library lacks, !=, doesNotContain and exists false are true, while =, contains
// and exists true are false. In strings a backslash escapes a quote or a backslash, a doubled
// quote gives one quote, and g\nh keeps its backslash.
const ListedCase kListedCases[] = {
    {.name = "class and title, the shape most players send",
     .criteria = R"(upnp:class derivedfrom "object.item.audioItem" and dc:title contains "x")",
     .searchClass = 0,
     .classText = "object.item.audioItem",
     .conditions = {R"(- derivedfrom "object.item.audioItem" -> true)", R"(title contains "x")"},
     .tokens = "1 and 2",
     .program = "(1 and 2)"},
    {.name = "both in parentheses keeps the leading condition",
     .criteria = R"((upnp:class derivedfrom "object.item.audioItem") and (dc:title contains "x"))",
     .searchClass = 0,
     .classText = "object.item.audioItem",
     .conditions = {R"(- derivedfrom "object.item.audioItem" -> true)", R"(title contains "x")"},
     .tokens = "( 1 ) and ( 2 )",
     .program = "(1 and 2)"},
    {.name = "and binds tighter than or",
     .criteria = R"(dc:title = "a" or dc:title = "b" and dc:title = "c")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a")", R"(title = "b")", R"(title = "c")"},
     .tokens = "1 or 2 and 3",
     .program = "(1 or (2 and 3))"},
    {.name = "parentheses group first",
     .criteria = R"((dc:title = "a" or dc:title = "b") and dc:title = "c")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a")", R"(title = "b")", R"(title = "c")"},
     .tokens = "( 1 or 2 ) and 3",
     .program = "((1 or 2) and 3)"},
    {.name = "and groups from the left",
     .criteria = R"(dc:title = "a" and dc:title = "b" and dc:title = "c")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a")", R"(title = "b")", R"(title = "c")"},
     .tokens = "1 and 2 and 3",
     .program = "((1 and 2) and 3)"},
    {.name = "or groups from the left, and inside both sides",
     .criteria = R"(dc:title = "a" and dc:title = "b" or dc:title = "c" or dc:title = "d" and dc:title = "e")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a")", R"(title = "b")", R"(title = "c")", R"(title = "d")", R"(title = "e")"},
     .tokens = "1 and 2 or 3 or 4 and 5",
     .program = "(((1 and 2) or 3) or (4 and 5))"},
    {.name = "nested parentheses",
     .criteria = R"(((dc:title = "a")) and (dc:title = "b" or (dc:title = "c" and dc:title = "d")))",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a")", R"(title = "b")", R"(title = "c")", R"(title = "d")"},
     .tokens = "( ( 1 ) ) and ( 2 or ( 3 and 4 ) )",
     .program = "(1 and (2 or (3 and 4)))"},
    {.name = "keywords and property names in any case",
     .criteria = R"(UPNP:CLASS DerivedFrom "object.item.audioItem" AND DC:Title CONTAINS "x" OR Upnp:Album DOESNOTCONTAIN "y")",
     .searchClass = 0,
     .classText = "object.item.audioItem",
     .conditions = {R"(- derivedfrom "object.item.audioItem" -> true)", R"(title contains "x")",
                    R"(album doesNotContain "y")"},
     .tokens = "1 and 2 or 3",
     .program = "((1 and 2) or 3)"},
    {.name = "every separator",
     .criteria = "\t\n\v\f\rdc:title\t=\n\"x\"\vand\fupnp:album\r=  \"y\" \r\n",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "x")", R"(album = "y")"},
     .tokens = "1 and 2",
     .program = "(1 and 2)"},
    {.name = "no blanks around symbols and parentheses",
     .criteria = R"((dc:title="x")and(upnp:album!="y"))",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "x")", R"(album != "y")"},
     .tokens = "( 1 ) and ( 2 )",
     .program = "(1 and 2)"},
    {.name = "every comparison",
     .criteria = R"(dc:title = "a" and dc:title != "b" and dc:title < "c" and dc:title <= "d" and dc:title > "e" and )"
                 R"(dc:title >= "f" and dc:title contains "g" and dc:title doesNotContain "h" and )"
                 R"(dc:title startsWith "i" and dc:title exists true and dc:title exists false)",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a")", R"(title != "b")", R"(title < "c")", R"(title <= "d")", R"(title > "e")",
                    R"(title >= "f")", R"(title contains "g")", R"(title doesNotContain "h")",
                    R"(title startsWith "i")", R"(title exists-true "")", R"(title exists-false "")"},
     .tokens = "1 and 2 and 3 and 4 and 5 and 6 and 7 and 8 and 9 and 10 and 11",
     .program = "((((((((((1 and 2) and 3) and 4) and 5) and 6) and 7) and 8) and 9) and 10) and 11)"},
    {.name = "exists with a quoted or capital boolean",
     .criteria = R"(upnp:genre exists "true" or upnp:genre exists FALSE or upnp:genre exists "False")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(genre exists-true "")", R"(genre exists-false "")", R"(genre exists-false "")"},
     .tokens = "1 or 2 or 3",
     .program = "((1 or 2) or 3)"},
    {.name = "escapes and doubled quotes in strings",
     .criteria = R"(dc:title = "a\"b" or dc:title = "c\\d" or dc:title = "e""f" or dc:title = "" or )"
                 R"(dc:title = """" or dc:title = "g\nh")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title = "a"b")", R"(title = "c\d")", R"(title = "e"f")", R"(title = "")",
                    R"(title = """)", R"(title = "g\nh")"},
     .tokens = "1 or 2 or 3 or 4 or 5 or 6",
     .program = "(((((1 or 2) or 3) or 4) or 5) or 6)"},
    {.name = "strings hold blanks, parentheses and keywords",
     .criteria = R"(dc:title contains " (and) or ")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(title contains " (and) or ")"},
     .tokens = "1",
     .program = "1"},
    {.name = "non-ASCII letters in a string",
     .criteria = "dc:title = \"Caf\xC3\xA9 \xC3\x86on\"",
     .searchClass = 0,
     .classText = "",
     .conditions = {"title = \"Caf\xC3\xA9 \xC3\x86on\" plain \"cafe aeon\""},
     .tokens = "1",
     .program = "1"},
    {.name = "the properties and the composer role",
     .criteria = R"(dc:creator = "a" or upnp:artist = "b" or upnp:artist[@role="composer"] = "c" or )"
                 R"(upnp:artist[@role="Composer"] = "d" or upnp:artist[@role="AlbumArtist"] = "e" or )"
                 R"(upnp:album = "f" or upnp:genre = "g" or DC:TITLE = "h")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(artist = "a")", R"(artist = "b")", R"(composer = "c")", R"(composer = "d")",
                    R"(artist = "e")", R"(album = "f")", R"(genre = "g")", R"(title = "h")"},
     .tokens = "1 or 2 or 3 or 4 or 5 or 6 or 7 or 8",
     .program = "(((((((1 or 2) or 3) or 4) or 5) or 6) or 7) or 8)"},
    {.name = "properties the library does not hold are lacked by every object",
     .criteria = R"(@refID exists false and upnp:author[@role="composer"] = "a" or dc:creator[@role="composer"] != "b" )"
                 R"(or upnp:originalTrackNumber contains "1" or res@duration doesNotContain "2" or dc:date exists true)",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(- exists-false "" -> true)", R"(- = "a" -> false)", R"(- != "b" -> true)",
                    R"(- contains "1" -> false)", R"(- doesNotContain "2" -> true)", R"(- exists-true "" -> false)"},
     .tokens = "1 and 2 or 3 or 4 or 5 or 6",
     .program = "(((((1 and 2) or 3) or 4) or 5) or 6)",
    },
    {.name = "albums by an artist",
     .criteria = R"(upnp:class = "object.container.album.musicAlbum" and upnp:artist = "Juno")",
     .searchClass = 2,
     .classText = "object.container.album.musicAlbum",
     .conditions = {R"(- = "object.container.album.musicAlbum" -> true)", R"(artist = "Juno" plain "juno")"},
     .tokens = "1 and 2",
     .program = "(1 and 2)"},
    {.name = "artists by name",
     .criteria = R"(upnp:class derivedfrom "object.container.person" and dc:title contains "ju")",
     .searchClass = 1,
     .classText = "object.container.person",
     .conditions = {R"(- derivedfrom "object.container.person" -> true)", R"(title contains "ju")"},
     .tokens = "1 and 2",
     .program = "(1 and 2)"},
    {.name = "genres, class in any case",
     .criteria = R"(upnp:class = "OBJECT.CONTAINER.GENRE.musicGenre")",
     .searchClass = 3,
     .classText = "OBJECT.CONTAINER.GENRE.musicGenre",
     .conditions = {R"(- = "OBJECT.CONTAINER.GENRE.musicGenre" -> true)"},
     .tokens = "1",
     .program = "1"},
    {.name = "the last usable class wins; a class of another kind does not hold",
     .criteria = R"(upnp:class = "object.container.album" or upnp:class derivedfrom "object.container" or )"
                 R"(upnp:class = "object.container.person")",
     .searchClass = 1,
     .classText = "object.container.person",
     .conditions = {R"(- = "object.container.album" -> false)", R"(- derivedfrom "object.container" -> false)",
                    R"(- = "object.container.person" -> true)"},
     .tokens = "1 or 2 or 3",
     .program = "((1 or 2) or 3)"},
    {.name = "a negated class of the kind does not hold, of another kind does",
     .criteria = R"(upnp:class != "object.container.album" and upnp:class doesNotContain "object.item")",
     .searchClass = 0,
     .classText = "object.item",
     .conditions = {R"(- != "object.container.album" -> true)", R"(- doesNotContain "object.item" -> false)"},
     .tokens = "1 and 2",
     .program = "(1 and 2)"},
    {.name = "class exists names no kind",
     .criteria = R"(upnp:class exists true and upnp:class exists false)",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(- exists-true "" -> true)", R"(- exists-false "" -> false)"},
     .tokens = "1 and 2",
     .program = "(1 and 2)"},
    {.name = "a bare artist condition searches the tracks",
     .criteria = R"(upnp:artist contains "juno")",
     .searchClass = 0,
     .classText = "",
     .conditions = {R"(artist contains "juno")"},
     .tokens = "1",
     .program = "1"},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// of a failing test, so it must stay in the namespace of ListedCase. Without it the struct would
// be printed as raw bytes.
void PrintTo(const ListedCase& c, std::ostream* os)
{
    *os << c.criteria;
}

class ParseSearchCriteriaListed : public testing::TestWithParam<ListedCase> {};

TEST_P(ParseSearchCriteriaListed, GivesTheKindTheConditionsAndTheProgram)
{
    const ListedCase& c = GetParam();
    SearchRequest request;

    const SearchCriteriaOutcome outcome = ParseSearchCriteria(request, c.criteria);

    // Fatal, because a refused request is left empty and the comparisons below would only add
    // misleading failures.
    ASSERT_EQ(outcome, SearchCriteriaOutcome::Listed);
    const Parsed parsed = Describe(request);
    // The kind is compared on the request itself; the other expectations go through the text that
    // Describe makes, so a change to its format breaks the rows without any change in the parser.
    EXPECT_EQ(request.SearchClass, c.searchClass);
    EXPECT_EQ(parsed.classText, c.classText);
    EXPECT_EQ(parsed.conditions, c.conditions);
    EXPECT_EQ(parsed.tokens, c.tokens);
    EXPECT_EQ(parsed.program, c.program);
}

// Each row becomes a test of its own, so one failing row does not stop the others. GoogleTest
// accepts only letters, digits and underscores in the suffix, and the row names contain blanks and
// commas, hence the pass through TestName.
INSTANTIATE_TEST_SUITE_P(Table, ParseSearchCriteriaListed, testing::ValuesIn(kListedCases),
                         [](const testing::TestParamInfo<ListedCase>& info) { return searchtest::TestName(info.param.name); });

struct RefusedCase {
    const char* name;
    std::string criteria;
    // Tells text that breaks the grammar, Invalid, from well-formed text whose class has nothing
    // to list, NothingListed.
    SearchCriteriaOutcome outcome;
};

// A playlist class refuses the whole criteria even when or joins it to a usable class, while
// object.container beside a usable class is accepted, as kListedCases shows, and its condition is
// just false. Kinds are matched by prefix, so audioItem without object.item in front names none.
// Among the malformed rows, a string ending in two quotes fails because the pair is read as one
// quote inside the string, which then has no end; a backslash before the closing quote has the
// same effect.
const RefusedCase kRefusedCases[] = {
    // Classes that list nothing.
    {"playlist class", R"(upnp:class = "object.container.playlistContainer")", SearchCriteriaOutcome::NothingListed},
    {"video class", R"(upnp:class derivedfrom "object.item.videoItem" and dc:title contains "x")",
     SearchCriteriaOutcome::NothingListed},
    {"image class in any case", R"(upnp:class derivedfrom "OBJECT.ITEM.IMAGEITEM.photo")",
     SearchCriteriaOutcome::NothingListed},
    {"playlist class beside a usable one",
     R"(upnp:class derivedfrom "object.item.audioItem" or upnp:class = "object.container.playlistContainer")",
     SearchCriteriaOutcome::NothingListed},
    {"only unusable classes", R"(upnp:class = "object.container.storageFolder" and dc:title contains "x")",
     SearchCriteriaOutcome::NothingListed},
    {"class named without its dots", R"(upnp:class contains "audioItem")", SearchCriteriaOutcome::NothingListed},
    // Malformed.
    {"empty", "", SearchCriteriaOutcome::Invalid},
    {"blanks only", " \t\r\n", SearchCriteriaOutcome::Invalid},
    {"asterisk", "*", SearchCriteriaOutcome::Invalid},
    {"open parenthesis left open", R"((dc:title = "x")", SearchCriteriaOutcome::Invalid},
    {"close parenthesis without open", R"(dc:title = "x"))", SearchCriteriaOutcome::Invalid},
    {"one of two parentheses left open", R"(((dc:title = "x") and (dc:album = "y"))", SearchCriteriaOutcome::Invalid},
    {"empty parentheses", "()", SearchCriteriaOutcome::Invalid},
    {"empty parentheses beside a condition", R"(dc:title = "x" and ())", SearchCriteriaOutcome::Invalid},
    {"missing value", "dc:title =", SearchCriteriaOutcome::Invalid},
    {"missing property", R"(= "x")", SearchCriteriaOutcome::Invalid},
    {"missing operator", R"(dc:title "x")", SearchCriteriaOutcome::Invalid},
    {"missing and between conditions", R"(dc:title = "a" dc:album = "b")", SearchCriteriaOutcome::Invalid},
    {"operator glued to the property", R"(dc:titlecontains "x")", SearchCriteriaOutcome::Invalid},
    {"unterminated string", R"(dc:title = "x)", SearchCriteriaOutcome::Invalid},
    {"escaped closing quote", R"(dc:title = "x\")", SearchCriteriaOutcome::Invalid},
    {"doubled closing quote", R"(dc:title = "x"")", SearchCriteriaOutcome::Invalid},
    {"unquoted value", "dc:title = x", SearchCriteriaOutcome::Invalid},
    {"unquoted value after contains", "dc:title contains love", SearchCriteriaOutcome::Invalid},
    {"dangling and", R"(dc:title = "x" and)", SearchCriteriaOutcome::Invalid},
    {"dangling or inside parentheses", R"((dc:title = "x" or))", SearchCriteriaOutcome::Invalid},
    {"leading or", R"(or dc:title = "x")", SearchCriteriaOutcome::Invalid},
    {"leading and", R"(and dc:title = "x")", SearchCriteriaOutcome::Invalid},
    {"two operators in a row", R"(dc:title = "x" or or dc:album = "y")", SearchCriteriaOutcome::Invalid},
    {"derivedfrom on the title", R"(dc:title derivedfrom "object.item")", SearchCriteriaOutcome::Invalid},
    {"derivedfrom on an unknown property", R"(@refID derivedfrom "x")", SearchCriteriaOutcome::Invalid},
    {"exists without a boolean", "dc:title exists", SearchCriteriaOutcome::Invalid},
    {"exists with another word", "dc:title exists maybe", SearchCriteriaOutcome::Invalid},
    {"exists with another string", R"(dc:title exists "yes")", SearchCriteriaOutcome::Invalid},
    {"exclamation mark alone", R"(dc:title ! "x")", SearchCriteriaOutcome::Invalid},
    {"double equals", R"(dc:title == "x")", SearchCriteriaOutcome::Invalid},
    {"unknown operator word", R"(dc:title like "x")", SearchCriteriaOutcome::Invalid},
    {"qualifier left open", R"(upnp:artist[@role="composer" = "x")", SearchCriteriaOutcome::Invalid},
    {"NUL inside", std::string("dc:title = \"a\0b\"", 15), SearchCriteriaOutcome::Invalid},
};

// Needed beside the other overload, since GoogleTest picks PrintTo by the parameter's type.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.criteria;
}

class ParseSearchCriteriaRefused : public testing::TestWithParam<RefusedCase> {};

// Whatever the outcome, a refused criteria leaves the request as between
// requests, even one that held an earlier search, and the next parse works.
TEST_P(ParseSearchCriteriaRefused, LeavesTheRequestEmpty)
{
    const RefusedCase& c = GetParam();
    SearchRequest request;
    // Fills the class, the class text, the tokens and the program first. On a fresh request the
    // emptiness checks below would pass even if a refusal cleared nothing.
    ASSERT_EQ(ParseSearchCriteria(request, R"(upnp:class = "object.container.album" and dc:title = "x")"),
              SearchCriteriaOutcome::Listed);

    const SearchCriteriaOutcome outcome = ParseSearchCriteria(request, c.criteria);

    // Not fatal, so the state of the request is still checked when the outcome is the wrong one.
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(request.SearchClass, SearchRequest::kNoSearchClass);
    EXPECT_TRUE(request.ClassText.IsEmpty());
    EXPECT_FALSE(request.Conditions.HasTokens());
    EXPECT_TRUE(request.Conditions.Program.empty());
    // Uses the same request again, without any reset by the caller, to show that a refusal leaves
    // nothing that blocks a later parse.
    EXPECT_EQ(ParseSearchCriteria(request, R"(dc:title = "y")"), SearchCriteriaOutcome::Listed);
    // Comparing the whole vector also proves that no condition of the first search has survived
    // beside the new one.
    EXPECT_EQ(Describe(request).conditions, std::vector<std::string>{R"(title = "y")"});
}

INSTANTIATE_TEST_SUITE_P(Table, ParseSearchCriteriaRefused, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return searchtest::TestName(info.param.name); });

// The limits hold exactly at their values: one step over is refused.
TEST(ParseSearchCriteria, LimitsOfNestingConditionsAndLength)
{
    // Wraps one condition in depth pairs of parentheses: nested(2) gives ((dc:title = "x")). The
    // pairs always balance, so depth alone decides the outcome.
    const auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '(') + R"(dc:title = "x")" +
               std::string(static_cast<size_t>(depth), ')');
    };
    // The first condition stands outside the loop, which therefore starts at 1: conditions(3)
    // makes two passes and gives three conditions joined by two or. A count below 1 would still
    // give one condition.
    const auto conditions = [](int count) {
        std::string text = R"(dc:title = "x")";
        for (int i = 1; i < count; ++i)
            text += R"( or dc:title = "x")";
        return text;
    };
    // Builds criteria of exactly the given number of bytes. The head takes 19 and the closing
    // quote 1, so sized(100) holds 80 letters, each a single byte. The size must be at least 20,
    // because the subtraction is unsigned and would wrap to a huge length below that.
    const auto sized = [](size_t bytes) {
        const std::string head = R"(dc:title contains ")";
        return head + std::string(bytes - head.size() - 1, 'a') + "\"";
    };
    // The criteria are built from the kMax constants, so the cases move along when a limit is
    // changed. The numbers in the names are plain text and have to be edited by hand.
    struct Case {
        const char* name;
        std::string criteria;
        SearchCriteriaOutcome outcome;
    } const cases[] = {
        {"32 levels of parentheses", nested(kMaxSearchNesting), SearchCriteriaOutcome::Listed},
        {"33 levels of parentheses", nested(kMaxSearchNesting + 1), SearchCriteriaOutcome::Invalid},
        {"64 conditions", conditions(kMaxSearchConditions), SearchCriteriaOutcome::Listed},
        {"65 conditions", conditions(kMaxSearchConditions + 1), SearchCriteriaOutcome::Invalid},
        {"16 KiB", sized(kMaxSearchCriteriaBytes), SearchCriteriaOutcome::Listed},
        {"16 KiB and a byte", sized(kMaxSearchCriteriaBytes + 1), SearchCriteriaOutcome::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request for each case, so neither an accepted nor a refused criteria can
        // influence the next one.
        SearchRequest request;

        EXPECT_EQ(ParseSearchCriteria(request, c.criteria), c.outcome);
    }
}

// The kind comes from how the text begins, and what follows the prefix may be anything the rows
// show: object.item.audioItem.musicTrack starts with object.item and gives 0. A text that stops
// short of a prefix, such as object.ite, gives kNoSearchClass, as does the empty text. The bare
// object.container names no kind either; album, person or genre has to follow it.
TEST(SearchClassOf, ThePrefixChoosesTheKind)
{
    struct Case {
        const char16_t* classValue;
        // The same numbering as SearchRequest::SearchClass, with kNoSearchClass where no prefix
        // fits.
        int32_t kind;
    } const cases[] = {
        {u"object.item", 0},
        {u"object.item.audioItem.musicTrack", 0},
        {u"OBJECT.ITEM.AUDIOITEM", 0},
        {u"object.container.album.musicAlbum", 2},
        {u"object.container.person.musicArtist", 1},
        {u"object.container.genre.musicGenre", 3},
        {u"object.container", SearchRequest::kNoSearchClass},
        {u"object.container.storageFolder", SearchRequest::kNoSearchClass},
        {u"object.ite", SearchRequest::kNoSearchClass},
        {u"", SearchRequest::kNoSearchClass},
        {u"object.\u0130tem", SearchRequest::kNoSearchClass}, // only A to Z are case-blind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);

        EXPECT_EQ(SearchClassOf(c.classValue), c.kind);
    }
}

} // namespace
