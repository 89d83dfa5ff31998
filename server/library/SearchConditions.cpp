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

bool EqualsFolded(const XTextFold& fold, const XStr& value, const char16_t* plain)
{
    const char16_t* end = fold.MatchPrefix(value.GetText(), plain);
    return end != nullptr && *end == 0;
}

bool StartsWithFolded(const XTextFold& fold, const XStr& value, const char16_t* plain)
{
    return fold.MatchPrefix(value.GetText(), plain) != nullptr;
}

// A match may start at any character of the value; a surrogate pair is one
// character, so no match starts at its second unit. An empty value contains
// nothing, not even the empty text.
bool ContainsFolded(const XTextFold& fold, const XStr& value, const char16_t* plain)
{
    for (const char16_t* p = value.GetText(); *p != 0;) {
        if (fold.MatchPrefix(p, plain))
            return true;
        p += (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1])) ? 2 : 1;
    }
    return false;
}

template <typename Predicate>
bool AnyValue(const TagValueList& values, Predicate predicate)
{
    for (int64_t i = 0; i < values.GetCount(); ++i) {
        if (predicate(values.At(i)))
            return true;
    }
    return false;
}

} // namespace

bool SearchCondition::Match(const TagValueList& values) const
{
    if (FixedResult)
        return *FixedResult;
    if (values.GetCount() == 0)
        return Operator == NotEqual || Operator == DoesNotContain || Operator == ExistsFalse;

    const XTextFold& fold = XTextFold::Instance();
    const char16_t* plain = PlainValue.c_str();
    const auto ordered = [this, &values] { return values.At(0).View().compare(Value.View()); };
    switch (Operator) {
    case Equal:
        return AnyValue(values, [&](const XStr& v) { return EqualsFolded(fold, v, plain); });
    case NotEqual:
        return !AnyValue(values, [&](const XStr& v) { return EqualsFolded(fold, v, plain); });
    case Less:
        return ordered() < 0;
    case LessOrEqual:
        return ordered() <= 0;
    case Greater:
        return ordered() > 0;
    case GreaterOrEqual:
        return ordered() >= 0;
    case Contains:
        return AnyValue(values, [&](const XStr& v) { return ContainsFolded(fold, v, plain); });
    case DoesNotContain:
        return !AnyValue(values, [&](const XStr& v) { return ContainsFolded(fold, v, plain); });
    case StartsWith:
        return AnyValue(values, [&](const XStr& v) { return StartsWithFolded(fold, v, plain); });
    case ExistsTrue:
        return AnyValue(values, [](const XStr& v) { return !v.IsEmpty(); });
    case ExistsFalse:
        return !AnyValue(values, [](const XStr& v) { return !v.IsEmpty(); });
    default:
        return false;
    }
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
    CurrentToken = nullptr;
}
