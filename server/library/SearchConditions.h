#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class TagValueList;

// The parsed criteria of the Search request being answered, which the browse
// tree's node builders test every candidate against: for each condition token
// they collect the candidate's values of its property and call Test, then
// Evaluate combines the results by the criteria's and, or and parentheses.
// ParseSearchCriteria (SearchCriteria.h) fills it.

// At most this many conditions in one criteria text; the evaluation's stack
// of partial results has room for exactly this many.
inline constexpr int32_t kMaxSearchConditions = 64;

// One token of the criteria: a parenthesis, "and", "or", or a condition on
// one property.
struct SearchCondition {
    enum : int32_t { OpenParenthesis = 0, CloseParenthesis = 1, And = 2, Or = 3, Condition = 4 };
    // The properties whose values a candidate has; 0 for the other kinds and
    // for conditions whose outcome does not depend on the candidate.
    enum : int32_t {
        NoProperty = 0,
        ArtistProperty = 1, // dc:creator, upnp:artist
        ComposerProperty = 2, // upnp:artist with the role "composer"
        AlbumProperty = 3,
        TitleProperty = 4,
        GenreProperty = 5,
    };
    enum : int32_t {
        Equal = 0,
        NotEqual = 1,
        Less = 2,
        LessOrEqual = 3,
        Greater = 4,
        GreaterOrEqual = 5,
        Contains = 6,
        DoesNotContain = 7,
        ExistsTrue = 8,
        ExistsFalse = 9,
        NoOperator = 10, // the other kinds
        StartsWith = 11,
        DerivedFrom = 12, // upnp:class only, whose conditions have a FixedResult
    };

    int32_t Kind = OpenParenthesis;
    XStr Value;            // the compared text of a condition; empty for the other kinds and for exists
    int32_t Property = NoProperty;
    int32_t Operator = NoOperator;
    bool Result = false;   // the outcome of the last test
    // Value in the plain form that the case- and accent-blind operators
    // compare with (XTextFold::PlainForm), made once by the parser.
    std::u16string PlainValue;
    // The outcome of a condition that no candidate's values change: a class
    // condition (true for the kind of object listed), or a property that the
    // library does not hold, which every candidate lacks.
    std::optional<bool> FixedResult;

    // Whether a candidate's values of the property satisfy the condition:
    // "=", "!=", contains, doesNotContain and startsWith compare case- and
    // accent-blind with any value; the ordering operators compare the first
    // value by UTF-16 units; exists asks for a non-empty value.
    bool Match(const TagValueList& values) const;

    // How Match combines the outcomes of the values taken one at a time:
    // true when some value passes (the empty list fails), when every value
    // passes (the negated operators: the empty list passes), or as the first
    // value does (the ordering operators: the empty list fails).
    enum class ListRule { Some, Every, First };
    ListRule Rule() const;
    // Match of a candidate whose only value is value (NUL-terminated).
    // Match of any list is Rule() applied to this outcome of each value,
    // so a search may test each distinct value once.
    bool MatchOne(const char16_t* value) const;
    // Sets Result to Match of the values and returns it.
    bool Test(const TagValueList& values)
    {
        Result = Match(values);
        return Result;
    }
};

class SearchConditionList {
public:
    // One step of the compiled expression: a position in Tokens (>= 0) pushes
    // that condition's Result; kAndStep and kOrStep combine the two results
    // on top of the stack.
    static constexpr int32_t kAndStep = -1;
    static constexpr int32_t kOrStep = -2;

    // Sets Result of every token to false, in order; the current token ends at
    // the last one.
    void ClearResults();
    bool HasTokens() const { return !Tokens.empty(); }
    // Whether the tokens' results, combined by the expression, admit the
    // candidate just tested. Runs Program without allocating; false when
    // there is no program.
    bool Evaluate() const;
    void Clear();

    std::vector<std::unique_ptr<SearchCondition>> Tokens;
    SearchCondition* CurrentToken = nullptr;
    // The expression in postfix order over the condition tokens, "and" before
    // "or", both grouping from the left: compiled once per request.
    std::vector<int32_t> Program;
};

// The criteria of one Search: the kind of object listed and the tokens.
struct SearchRequest {
    static constexpr int32_t kNoSearchClass = 4;

    int32_t SearchClass = kNoSearchClass; // 0 tracks, 1 artists, 2 albums, 3 genres, 4 none
    XStr ClassText;                       // the value of the last usable "upnp:class" condition
    SearchConditionList Conditions;
};
