#include "server/library/SearchConditions.h"

#include "LibraryTestSupport.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

namespace {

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

TEST_F(SearchConditionsOfTheObject, AreEmptyWithNoSearchClassBetweenRequests)
{
    clsDBInterface db;

    EXPECT_FALSE(db.SearchConditions.Conditions.HasTokens());
    EXPECT_EQ(SearchRequest::kNoSearchClass, db.SearchConditions.SearchClass);
    EXPECT_TRUE(db.SearchConditions.ClassText.IsEmpty());
}

} // namespace
