/*
 * Checks how a parsed search is tested against an object's tag values and how the single results
 * become one answer. Most tests start from criteria text: ParseSearchCriteria fills a
 * SearchRequest, Test stores a Result in a condition, and Evaluate combines the stored results as
 * the compiled Program says. The two steps are also tested apart, by reading the outcome of Test
 * on one condition and by writing Result by hand before Evaluate. The last tests cover clearing a
 * list and the state of a new clsDBInterface.
 */
#include "server/library/SearchConditions.h"

#include "LibraryTestSupport.h"
#include "SearchTestSupport.h"
#include "server/library/SearchCriteria.h"
#include "server/library/SortTables.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Keeps the given order, which matters because the < and > cases look at the first value only. An
// empty vector gives an empty list, as for an object without that tag.
TagValueList ValuesOf(const std::vector<std::u16string>& texts)
{
    TagValueList values;
    for (const std::u16string& text : texts)
        values.Add(XStr(std::u16string_view(text)));
    return values;
}

// The condition tokens of a parsed criteria, in order.
std::vector<SearchCondition*> ConditionsOf(SearchRequest& request)
{
    // The pointers are borrowed: the token list owns the conditions through unique_ptr, so they
    // are good only while the request keeps its tokens. Parentheses and the joining words are
    // tokens too and are left out here.
    std::vector<SearchCondition*> conditions;
    for (const auto& token : request.Conditions.Tokens) {
        if (token->Kind == SearchCondition::Condition)
            conditions.push_back(token.get());
    }
    return conditions;
}

// The = and contains rows fold case and accents and accept a match in any value; the ordering rows
// compare the UTF-16 units of the first value. For < "B" on Beta, Alpha the answer is false,
// because Beta sorts after B and Alpha is not looked at. With no values at all, =, ordering,
// contains, startsWith and exists true fail, while !=, doesNotContain and exists false hold.
TEST(SearchCondition, MatchByOperator)
{
    struct Case {
        const char* name;
        const char* criteria; // one condition
        std::vector<std::u16string> values;
        bool expected;
    } const cases[] = {
        {"= is true for any value, folded", R"(dc:title = "alpha")", {u"Beta", u"Alpha"}, true},
        {"= must reach the end of the value", R"(dc:title = "love")", {u"Lovely"}, false},
        {"= folds the value's accents", R"(dc:title = "Beyonce")", {u"Beyoncé"}, true},
        {"= folds the search text's capitals and accents", R"(dc:title = "BEYONCÉ")", {u"beyonce"}, true},
        {"= folds sharp s both ways", R"(dc:title = "Straße")", {u"STRASSE"}, true},
        {"= folds ae both ways", R"(dc:title = "aeon")", {u"Æon"}, true},
        {"= on the empty text finds an empty value", R"(dc:title = "")", {u"x", u""}, true},
        {"!= is false when some value equals", R"(dc:title != "a")", {u"b", u"A"}, false},
        {"!= is true when none equals", R"(dc:title != "a")", {u"b", u"ab"}, true},
        {"< compares the first value only", R"(dc:title < "B")", {u"Beta", u"Alpha"}, false},
        {"> compares the first value only", R"(dc:title > "B")", {u"Beta", u"Alpha"}, true},
        {"< is strict", R"(dc:title < "B")", {u"B"}, false},
        {"<= takes the equal value", R"(dc:title <= "B")", {u"B"}, true},
        {">= takes the equal value", R"(dc:title >= "B")", {u"B"}, true},
        {"> is strict", R"(dc:title > "B")", {u"B"}, false},
        {"a proper prefix sorts before", R"(dc:title < "Bet")", {u"Be"}, true},
        {"a longer text sorts after its prefix", R"(dc:title > "Be")", {u"Beta"}, true},
        {"ordering is case-sensitive", R"(dc:title < "a")", {u"Z"}, true},
        {"ordering does not fold accents", R"(dc:title > "e")", {u"é"}, true},
        // U+1F600 is D83D DE00 in UTF-16, below U+FF21 by units though above it by code point.
        {"ordering by UTF-16 units", "dc:title < \"\xEF\xBC\xA1\"", {u"\U0001F600"}, true},
        {"contains anywhere, folded", R"(dc:title contains "Love")", {u"I love you"}, true},
        {"contains folds the value", R"(dc:title contains "strasse")", {u"Die Straße"}, true},
        {"contains folds the search text", R"(dc:title contains "Straße")", {u"DIE STRASSE"}, true},
        {"contains after a surrogate pair", R"(dc:title contains "x")", {u"𝄞x"}, true},
        {"contains a surrogate pair", "dc:title contains \"\xF0\x9D\x84\x9E\"", {u"a\U0001D11Eb"}, true},
        {"contains needs all of the text", R"(dc:title contains "loves")", {u"I love you"}, false},
        {"contains in a later value", R"(upnp:artist contains "dell")", {u"Juno Barrow", u"Kim Dell"}, true},
        {"an empty value contains nothing", R"(dc:title contains "")", {u""}, false},
        {"the empty text is in any other value", R"(dc:title contains "")", {u"a"}, true},
        {"doesNotContain is false when a value contains", R"(dc:title doesNotContain "x")", {u"abc", u"xyz"}, false},
        {"doesNotContain is true when none contains", R"(dc:title doesNotContain "x")", {u"abc"}, true},
        {"startsWith at the start only", R"(dc:title startsWith "the")", {u"The Band"}, true},
        {"startsWith not in the middle", R"(dc:title startsWith "the")", {u"Band, The"}, false},
        {"exists true with one non-empty value", R"(dc:title exists true)", {u"", u"x"}, true},
        {"exists true with empty values", R"(dc:title exists true)", {u""}, false},
        {"exists false with empty values", R"(dc:title exists false)", {u""}, true},
        {"exists false with a non-empty value", R"(dc:title exists false)", {u"", u"x"}, false},
        {"empty list: =", R"(dc:title = "a")", {}, false},
        {"empty list: !=", R"(dc:title != "a")", {}, true},
        {"empty list: <", R"(dc:title < "a")", {}, false},
        {"empty list: >=", R"(dc:title >= "a")", {}, false},
        {"empty list: contains", R"(dc:title contains "a")", {}, false},
        {"empty list: doesNotContain", R"(dc:title doesNotContain "a")", {}, true},
        {"empty list: startsWith", R"(dc:title startsWith "a")", {}, false},
        {"empty list: exists true", R"(dc:title exists true)", {}, false},
        {"empty list: exists false", R"(dc:title exists false)", {}, true},
        {"a property no object has ignores the values", R"(@refID exists false)", {u"x"}, true},
        {"the listed class holds whatever the values", R"(upnp:class derivedfrom "object.item")", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchRequest request;
        ASSERT_EQ(ParseSearchCriteria(request, c.criteria), SearchCriteriaOutcome::Listed);
        // Both assertions are fatal and leave the test function at once, because indexing [0] on
        // an empty vector would be undefined. Rows after a failing one are then not run.
        ASSERT_EQ(ConditionsOf(request).size(), 1u);
        SearchCondition& condition = *ConditionsOf(request)[0];
        const TagValueList values = ValuesOf(c.values);

        const bool matched = condition.Test(values);

        EXPECT_EQ(matched, c.expected);
        EXPECT_EQ(condition.Result, c.expected);
    }
}

// Every combination of the conditions' results against the expression the
// criteria means.
TEST(SearchConditionList, EvaluateCombinesTheResultsAsTheCriteriaGroups)
{
    using Bits = std::vector<bool>;
    struct Case {
        const char* criteria;
        std::function<bool(const Bits&)> meaning;
    } const cases[] = {
        {R"(dc:title = "a")", [](const Bits& b) { return b[0]; }},
        {R"(dc:title = "a" or dc:title = "b" and dc:title = "c")", [](const Bits& b) { return b[0] || (b[1] && b[2]); }},
        {R"((dc:title = "a" or dc:title = "b") and dc:title = "c")", [](const Bits& b) { return (b[0] || b[1]) && b[2]; }},
        {R"(dc:title = "a" and dc:title = "b" or dc:title = "c" and dc:title = "d")",
         [](const Bits& b) { return (b[0] && b[1]) || (b[2] && b[3]); }},
        {R"(dc:title = "a" and (dc:title = "b" or (dc:title = "c" and dc:title = "d")))",
         [](const Bits& b) { return b[0] && (b[1] || (b[2] && b[3])); }},
        {R"(((dc:title = "a")) or dc:title = "b" or dc:title = "c")",
         [](const Bits& b) { return b[0] || b[1] || b[2]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.criteria);
        SearchRequest request;
        ASSERT_EQ(ParseSearchCriteria(request, c.criteria), SearchCriteriaOutcome::Listed);
        const std::vector<SearchCondition*> conditions = ConditionsOf(request);

        // Bit i of the mask is the result of condition i, so n conditions give 2 to the power n
        // runs, 16 for the rows with four. Mask 1 tells the second and third rows apart: with only
        // b[0] true, a or (b and c) is true, but (a or b) and c is false.
        for (unsigned mask = 0; mask < (1u << conditions.size()); ++mask) {
            SCOPED_TRACE(testing::Message() << "results mask " << mask);
            Bits bits;
            request.Conditions.ClearResults();
            for (size_t i = 0; i < conditions.size(); ++i) {
                bits.push_back(((mask >> i) & 1u) != 0);
                // Writing Result directly bypasses Test, so the quoted texts play no part and only
                // the grouping counts.
                conditions[i]->Result = bits.back();
            }

            EXPECT_EQ(request.Conditions.Evaluate(), c.meaning(bits));
        }
    }
}

// A true Result is not enough: with an empty Program the list answers false, so conditions that
// were never compiled let no object through.
TEST(SearchConditionList, EvaluateWithoutAProgramAdmitsNothing)
{
    SearchConditionList list;
    auto token = std::make_unique<SearchCondition>();
    token->Kind = SearchCondition::Condition;
    token->Result = true;
    list.Tokens.push_back(std::move(token));

    EXPECT_FALSE(list.Evaluate());
    // The token list has one entry, so the program entry 0 stands for it and its true Result
    // becomes the answer.
    list.Program = {0};
    EXPECT_TRUE(list.Evaluate());
}

// The way the node builders use a parsed request: test every condition with
// the candidate's values of its property, then evaluate.
TEST(SearchConditionList, ClassAndTitleOverCandidates)
{
    SearchRequest request;
    ASSERT_EQ(ParseSearchCriteria(request,
                                  R"((upnp:class derivedfrom "object.item.audioItem") and (dc:title contains "LOVE" )"
                                  R"(or upnp:artist = "beyonce") and @refID exists false)"),
              SearchCriteriaOutcome::Listed);
    // The class and @refID conditions hold whatever the values, so title and artists decide each
    // row. For Halo by Beyoncé Knowles the title lacks love, and = must match the whole artist
    // value, so the inner or is false and with it the whole expression.
    struct Candidate {
        std::u16string title;
        std::vector<std::u16string> artists;
        bool admitted;
    } const candidates[] = {
        {u"Crazy in Love", {u"Someone"}, true},
        {u"Halo", {u"Beyoncé"}, true},
        {u"Halo", {u"Kim Dell", u"BEYONCÉ"}, true},
        {u"Halo", {u"Beyoncé Knowles"}, false},
        {u"Lov", {}, false},
    };
    for (const Candidate& candidate : candidates) {
        SCOPED_TRACE(testing::Message() << "candidate " << (&candidate - candidates));
        request.Conditions.ClearResults();

        for (SearchCondition* condition : ConditionsOf(request)) {
            // Stays empty for the class and @refID conditions, which have neither property; their
            // Test ignores the values.
            TagValueList values;
            if (condition->Property == SearchCondition::TitleProperty)
                values = ValuesOf({candidate.title});
            else if (condition->Property == SearchCondition::ArtistProperty)
                values = ValuesOf(candidate.artists);
            // The return value can be dropped because Test also stores it in Result, where
            // Evaluate finds it.
            condition->Test(values);
        }

        EXPECT_EQ(request.Conditions.Evaluate(), candidate.admitted);
    }
}

// The tokens start with Result true, parentheses included, so the check shows that clearing
// reaches more than the conditions. ClearResults leaves CurrentToken on the last token; Clear sets
// it to null, as the token it pointed to is no longer in the list.
TEST(SearchConditionList, ClearResultsSetsEveryResultFalseAndEndsAtTheLastToken)
{
    SearchConditionList list;
    EXPECT_FALSE(list.HasTokens());
    for (int32_t kind : {SearchCondition::OpenParenthesis, SearchCondition::Condition, SearchCondition::CloseParenthesis}) {
        auto token = std::make_unique<SearchCondition>();
        token->Kind = kind;
        token->Result = true;
        list.Tokens.push_back(std::move(token));
    }

    list.ClearResults();

    EXPECT_TRUE(list.HasTokens());
    for (const auto& token : list.Tokens)
        EXPECT_FALSE(token->Result);
    EXPECT_EQ(list.Tokens.back().get(), list.CurrentToken);
    list.Clear();
    EXPECT_FALSE(list.HasTokens());
    EXPECT_EQ(nullptr, list.CurrentToken);
}

class SearchConditionsOfTheObject : public LibraryTest {};

// A newly built clsDBInterface must hold the same state that a refused parse leaves behind: no
// tokens, no search class and no class text.
TEST_F(SearchConditionsOfTheObject, AreEmptyWithNoSearchClassBetweenRequests)
{
    clsDBInterface db;

    EXPECT_FALSE(db.SearchConditions.Conditions.HasTokens());
    EXPECT_EQ(SearchRequest::kNoSearchClass, db.SearchConditions.SearchClass);
    EXPECT_TRUE(db.SearchConditions.ClassText.IsEmpty());
}

} // namespace
