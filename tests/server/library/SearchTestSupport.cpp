/*
 * Turns a parsed search request into plain text that a test can compare with a literal. Describe
 * first walks the condition tokens, numbering each condition from 1 and spelling it with the two
 * name functions, then replays the compiled program on a stack of strings to get an infix
 * expression. The replay looks up the numbers given in the token walk, so that walk has to come
 * first. TestName stands apart from this and turns a free-text case name into one word.
 */
#include "SearchTestSupport.h"

#include "foundation/core/XUtf8.h"
#include "server/library/SearchConditions.h"

#include <cctype>
#include <map>

namespace searchtest {

namespace {

const char* PropertyName(int32_t property)
{
    switch (property) {
    case SearchCondition::ArtistProperty:
        return "artist";
    case SearchCondition::ComposerProperty:
        return "composer";
    case SearchCondition::AlbumProperty:
        return "album";
    case SearchCondition::TitleProperty:
        return "title";
    case SearchCondition::GenreProperty:
        return "genre";
    default:
        return "-";
    }
}

const char* OperatorName(int32_t op)
{
    switch (op) {
    case SearchCondition::Equal:
        return "=";
    case SearchCondition::NotEqual:
        return "!=";
    case SearchCondition::Less:
        return "<";
    case SearchCondition::LessOrEqual:
        return "<=";
    case SearchCondition::Greater:
        return ">";
    case SearchCondition::GreaterOrEqual:
        return ">=";
    case SearchCondition::Contains:
        return "contains";
    case SearchCondition::DoesNotContain:
        return "doesNotContain";
    case SearchCondition::ExistsTrue:
        return "exists-true";
    case SearchCondition::ExistsFalse:
        return "exists-false";
    case SearchCondition::StartsWith:
        return "startsWith";
    case SearchCondition::DerivedFrom:
        return "derivedfrom";
    default:
        return "?";
    }
}

} // namespace

Parsed Describe(const SearchRequest& request)
{
    Parsed parsed;
    parsed.classText = request.ClassText.ToUtf8();
    const auto& tokens = request.Conditions.Tokens;
    std::map<size_t, int> numbers;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const SearchCondition& token = *tokens[i];
        std::string word;
        switch (token.Kind) {
        case SearchCondition::OpenParenthesis:
            word = "(";
            break;
        case SearchCondition::CloseParenthesis:
            word = ")";
            break;
        case SearchCondition::And:
            word = "and";
            break;
        case SearchCondition::Or:
            word = "or";
            break;
        // A kind that is no parenthesis and no connective counts as a condition. The map goes from
        // token index to condition number: for the tokens ( a and b ) it holds 1 -> 1 and 3 -> 2.
        default: {
            const int number = static_cast<int>(numbers.size()) + 1;
            numbers[i] = number;
            word = std::to_string(number);
            const std::string value = token.Value.ToUtf8();
            std::string text = std::string(PropertyName(token.Property)) + " " + OperatorName(token.Operator) + " \"" +
                               value + "\"";
            const std::string plain = Utf16ToUtf8(token.PlainValue);
            if (!plain.empty() && plain != value)
                text += " plain \"" + plain + "\"";
            if (token.FixedResult)
                text += *token.FixedResult ? " -> true" : " -> false";
            parsed.conditions.push_back(text);
        }
        }
        parsed.tokens += (parsed.tokens.empty() ? "" : " ") + word;
    }

    std::vector<std::string> stack;
    for (int32_t step : request.Conditions.Program) {
        // The program is in postfix order. A step of zero or more is a token index, a negative one
        // joins the two topmost entries. With the tokens above, the steps 1, 3, kAndStep give "(1
        // and 2)".
        if (step >= 0) {
            const auto found = numbers.find(static_cast<size_t>(step));
            stack.push_back(found == numbers.end() ? "?" : std::to_string(found->second));
            continue;
        }
        // Popping an empty vector is undefined, so a connective without two operands leaves a "?"
        // in the text instead.
        if (stack.size() < 2) {
            stack.push_back("?");
            continue;
        }
        const std::string right = stack.back();
        stack.pop_back();
        stack.back() = "(" + stack.back() + (step == SearchConditionList::kAndStep ? " and " : " or ") + right + ")";
    }
    // A well-formed program leaves one entry. Leftover operands are joined by blanks, so they show
    // up in the comparison.
    for (const std::string& part : stack)
        parsed.program += (parsed.program.empty() ? "" : " ") + part;
    return parsed;
}

std::string TestName(const char* name)
{
    std::string out;
    bool upper = true;
    // "one level with key 1" becomes "OneLevelWithKey1". The cast matters because std::isalnum is
    // undefined for negative char values.
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) {
            upper = true;
            continue;
        }
        out.push_back(upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
        upper = false;
    }
    return out;
}

} // namespace searchtest
