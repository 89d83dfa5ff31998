#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <vector>

class TagValueList;

// The parsed criteria of the Search request being answered, which the browse
// tree's node builders test every candidate against. The parser and the
// evaluation of the conditions come with the search action; this is the
// record they fill and the helpers the node builders call.

// One token of the criteria: a parenthesis, "and", "or", or a condition on
// one property.
struct SearchCondition {
    enum : int32_t { OpenParenthesis = 0, CloseParenthesis = 1, And = 2, Or = 3, Condition = 4 };

    int32_t Kind = OpenParenthesis;
    XStr Value;            // the compared text of a condition
    int32_t Property = 0;  // 1 artist, 2 composer, 3 album, 4 title, 5 genre; 0 for the other kinds
    int32_t Operator = 10; // 0 "=" ... 9 exists false; 10 for the other kinds
    bool Result = false;   // the outcome of the last test

    // Whether a candidate's values of the property satisfy the condition
    // (built with the search evaluation).
    bool Match(const TagValueList& values) const;
    // Sets Result to Match of the values and returns it.
    bool Test(const TagValueList& values)
    {
        Result = Match(values);
        return Result;
    }
};

class SearchConditionList {
public:
    // Sets Result of every token to false, in order; the current token ends at
    // the last one.
    void ClearResults();
    bool HasTokens() const { return !Tokens.empty(); }
    // Whether the tokens' results, combined by the expression, admit the
    // candidate just tested (built with the search evaluation).
    bool Evaluate() const;
    void Clear();

    std::vector<std::unique_ptr<SearchCondition>> Tokens;
    SearchCondition* CurrentToken = nullptr;
};

// The criteria of one Search: the kind of object listed and the tokens.
struct SearchRequest {
    static constexpr int32_t kNoSearchClass = 4;

    int32_t SearchClass = kNoSearchClass; // 0 tracks, 1 artists, 2 albums, 3 genres, 4 none
    XStr ClassText;                       // the value of the last "upnp:class" condition
    SearchConditionList Conditions;
};
