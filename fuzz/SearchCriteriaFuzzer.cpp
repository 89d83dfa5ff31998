#include "server/library/SearchConditions.h"
#include "server/library/SearchCriteria.h"
#include "server/library/SortTables.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

// SearchCriteria comes from any control point. Whatever the text, the parse
// ends in bounded time with either a refusal that leaves the request empty or
// a request whose program is well-formed over at most 64 conditions, and every
// condition can be tested and the program run.
namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    __builtin_trap();
}

void CheckEmpty(const SearchRequest& request)
{
    if (request.SearchClass != SearchRequest::kNoSearchClass || !request.ClassText.IsEmpty() ||
        request.Conditions.HasTokens() || !request.Conditions.Program.empty())
        Fail("a refused criteria left conditions behind");
}

// Every condition token is pushed exactly once, in criteria order, and every
// and/or step finds two results on the stack, leaving one at the end.
void CheckProgram(const SearchRequest& request)
{
    const auto& tokens = request.Conditions.Tokens;
    size_t conditions = 0;
    for (const auto& token : tokens)
        conditions += token->Kind == SearchCondition::Condition ? 1 : 0;
    if (conditions == 0 || conditions > static_cast<size_t>(kMaxSearchConditions))
        Fail("condition count out of range");
    size_t depth = 0;
    size_t pushes = 0;
    int32_t lastPush = -1;
    for (int32_t step : request.Conditions.Program) {
        if (step >= 0) {
            if (static_cast<size_t>(step) >= tokens.size() || tokens[static_cast<size_t>(step)]->Kind !=
                                                                   SearchCondition::Condition)
                Fail("program pushes a token that is no condition");
            if (step <= lastPush)
                Fail("program pushes conditions out of order");
            lastPush = step;
            ++pushes;
            ++depth;
        } else {
            if (step != SearchConditionList::kAndStep && step != SearchConditionList::kOrStep)
                Fail("unknown program step");
            if (depth < 2)
                Fail("program step without two results");
            --depth;
        }
    }
    if (pushes != conditions || depth != 1)
        Fail("program does not reduce to one result");
    if (request.SearchClass < 0 || request.SearchClass > 3)
        Fail("no kind of object for listed criteria");
}

// A condition's own text is one of its values: the case- and accent-blind
// operators must find it, their negations must not.
void CheckSelfMatch(SearchCondition& condition)
{
    if (condition.FixedResult || condition.Kind != SearchCondition::Condition)
        return;
    TagValueList own;
    own.Add(condition.Value);
    const bool matched = condition.Match(own);
    switch (condition.Operator) {
    case SearchCondition::Equal:
    case SearchCondition::StartsWith:
    case SearchCondition::LessOrEqual:
    case SearchCondition::GreaterOrEqual:
        if (!matched)
            Fail("a condition does not match its own text");
        break;
    case SearchCondition::Contains:
        if (!matched && !condition.Value.IsEmpty())
            Fail("a condition does not contain its own text");
        break;
    case SearchCondition::NotEqual:
    case SearchCondition::Less:
    case SearchCondition::Greater:
        if (matched)
            Fail("a negated condition matches its own text");
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view criteria(reinterpret_cast<const char*>(data), size);
    SearchRequest request;
    const SearchCriteriaOutcome outcome = ParseSearchCriteria(request, criteria);
    if (outcome != SearchCriteriaOutcome::Listed) {
        CheckEmpty(request);
        return 0;
    }
    CheckProgram(request);

    // Test every condition against the criteria's own bytes and its own text,
    // then run the program over those results.
    TagValueList values;
    XStr whole;
    whole.SetFromUtf8(criteria);
    values.Add(whole);
    for (const auto& token : request.Conditions.Tokens) {
        if (token->Kind != SearchCondition::Condition)
            continue;
        CheckSelfMatch(*token);
        (void)token->Test(values);
    }
    (void)request.Conditions.Evaluate();
    return 0;
}
