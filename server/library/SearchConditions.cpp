/*
 * Decides whether a candidate passes the parsed criteria. Match reduces the candidate's values of
 * a property to one outcome, which Test stores in the token's Result, and Evaluate runs the
 * postfix Program over those stored results. Evaluate tests nothing itself: every condition needs
 * its Result set for the current candidate first, or the outcome of an earlier candidate counts.
 */
#include "server/library/SearchConditions.h"

#include "foundation/formats/XTextFold.h"
#include "server/library/SortTables.h"

#include <array>
#include <string_view>

namespace {

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool EqualsFolded(const XTextFold& fold, const char16_t* value, const char16_t* plain)
{
    const char16_t* end = fold.MatchPrefix(value, plain);
    return end != nullptr && *end == 0;
}

bool StartsWithFolded(const XTextFold& fold, const char16_t* value, const char16_t* plain)
{
    return fold.MatchPrefix(value, plain) != nullptr;
}

// A match may start at any character of the value; a surrogate pair is one
// character, so no match starts at its second unit. An empty value contains
// nothing, not even the empty text.
bool ContainsFolded(const XTextFold& fold, const char16_t* value, const char16_t* plain)
{
    for (const char16_t* p = value; *p != 0;) {
        if (fold.MatchPrefix(p, plain))
            return true;
        // p[0] is not the terminator here, so p[1] is at worst the terminating NUL and never lies
        // beyond it.
        p += (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1])) ? 2 : 1;
    }
    return false;
}

} // namespace

SearchCondition::ListRule SearchCondition::Rule() const
{
    // A negated operator has to hold for every value: for the values "Abba" and "Queen", !=
    // "Queen" passes the first but fails the second, so the candidate fails.
    switch (Operator) {
    case NotEqual:
    case DoesNotContain:
    case ExistsFalse:
        return ListRule::Every;
    case Less:
    case LessOrEqual:
    case Greater:
    case GreaterOrEqual:
        return ListRule::First;
    default:
        return ListRule::Some;
    }
}

bool SearchCondition::MatchOne(const char16_t* value) const
{
    // Taken before the operator is looked at: DerivedFrom has no case below and would give false.
    if (FixedResult)
        return *FixedResult;
    const XTextFold& fold = XTextFold::Instance();
    const char16_t* plain = PlainValue.c_str();
    // Compares with Value, not PlainValue, so case counts: "a" (0x61) sorts after "Z" (0x5A).
    const auto ordered = [this, value] { return std::u16string_view(value).compare(Value.View()); };
    switch (Operator) {
    case Equal:
        return EqualsFolded(fold, value, plain);
    case NotEqual:
        return !EqualsFolded(fold, value, plain);
    case Less:
        return ordered() < 0;
    case LessOrEqual:
        return ordered() <= 0;
    case Greater:
        return ordered() > 0;
    case GreaterOrEqual:
        return ordered() >= 0;
    case Contains:
        return ContainsFolded(fold, value, plain);
    case DoesNotContain:
        return !ContainsFolded(fold, value, plain);
    case StartsWith:
        return StartsWithFolded(fold, value, plain);
    case ExistsTrue:
        return *value != 0;
    case ExistsFalse:
        return *value == 0;
    default:
        return false;
    }
}

bool SearchCondition::Match(const TagValueList& values) const
{
    // A fixed outcome holds for an empty list too, which the rules below would judge by the
    // operator.
    if (FixedResult)
        return *FixedResult;
    const int64_t count = values.GetCount();
    switch (Rule()) {
    case ListRule::First:
        return count > 0 && MatchOne(values.At(0).GetText());
    case ListRule::Every:
        for (int64_t i = 0; i < count; ++i) {
            if (!MatchOne(values.At(i).GetText()))
                return false;
        }
        return true;
    case ListRule::Some:
        break;
    }
    for (int64_t i = 0; i < count; ++i) {
        if (MatchOne(values.At(i).GetText()))
            return true;
    }
    return false;
}

void SearchConditionList::ClearResults()
{
    for (const auto& token : Tokens) {
        token->Result = false;
        CurrentToken = token.get();
    }
}

bool SearchConditionList::Evaluate() const
{
    // The program holds at most kMaxSearchConditions pushes, so the stack of
    // partial results never needs more room; a program that would overflow
    // or underflow it (none the parser makes) admits nothing.
    std::array<bool, kMaxSearchConditions> stack{};
    size_t depth = 0;
    // For "a or b and c" the tokens are a, or, b, and, c and the program is 0, 2, 4, and, or. With
    // the results false, true, true the stack grows to three entries, "and" leaves false, true,
    // and "or" leaves true.
    for (int32_t step : Program) {
        if (step >= 0) {
            if (depth == stack.size() || static_cast<size_t>(step) >= Tokens.size())
                return false;
            stack[depth++] = Tokens[static_cast<size_t>(step)]->Result;
            continue;
        }
        if (depth < 2)
            return false;
        const bool right = stack[--depth];
        bool& left = stack[depth - 1];
        left = step == kAndStep ? (left && right) : (left || right);
    }
    return depth == 1 && stack[0];
}

void SearchConditionList::Clear()
{
    Tokens.clear();
    Program.clear();
    // CurrentToken does not own its token, so it must not outlive the tokens destroyed above.
    CurrentToken = nullptr;
}
