/*
 * Turns a UTF-8 criteria text into the tokens and the postfix program of a SearchRequest, and
 * settles which kind of object the search lists. The parser is a recursive descent: one position
 * moves forward through the text, each level calls the next tighter one, and a finished condition
 * goes into both Tokens and Program. Conditions that compare the class are only noted on the way,
 * because their outcome depends on the kind chosen from the whole text; they get their FixedResult
 * after the parse. A parse that fails part way leaves tokens behind, so the request is emptied
 * again.
 */
#include "server/library/SearchCriteria.h"

#include "foundation/core/XUtf8.h"
#include "foundation/formats/XTextFold.h"
#include "server/library/SearchConditions.h"

#include <memory>
#include <string>
#include <vector>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsOperatorChar(char c)
{
    return c == '=' || c == '!' || c == '<' || c == '>';
}

// Characters that end a keyword or a property name (outside its bracketed
// qualifier).
bool EndsWord(char c)
{
    return IsBlank(c) || c == '(' || c == ')' || c == '"' || IsOperatorChar(c);
}

char16_t LowerAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Folds only A to Z. Text may be UTF-8 or UTF-16: a byte of 0x80 or above widens to a unit outside
// ASCII, whether char is signed or not, so it cannot equal a character of an ASCII keyword.
template <typename Char>
bool EqualsNoCase(std::basic_string_view<Char> text, std::string_view keyword)
{
    if (text.size() != keyword.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (LowerAscii(static_cast<char16_t>(text[i])) != LowerAscii(static_cast<char16_t>(keyword[i])))
            return false;
    }
    return true;
}

template <typename Char>
bool StartsWithNoCase(std::basic_string_view<Char> text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(std::u16string_view text, std::string_view part)
{
    // The sum on the left keeps a text shorter than part from entering the loop; a subtraction of
    // the unsigned sizes would wrap.
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (EqualsNoCase(text.substr(i, part.size()), part))
            return true;
    }
    return false;
}

// Classes whose objects the library never lists: a search that names one
// answers nothing, even when it names a listed class too.
constexpr std::string_view kUnlistedClasses[] = {
    "object.item.videoItem",
    "object.item.imageItem",
    "object.container.playlistContainer",
};

struct PropertyName {
    std::string_view name;
    int32_t property;
};
// The composer has no row of its own: PropertyOf derives it from the artist row and the qualifier.
constexpr PropertyName kProperties[] = {
    {"dc:title", SearchCondition::TitleProperty},   {"dc:creator", SearchCondition::ArtistProperty},
    {"upnp:artist", SearchCondition::ArtistProperty}, {"upnp:album", SearchCondition::AlbumProperty},
    {"upnp:genre", SearchCondition::GenreProperty},
};

// Properties whose bracketed qualifier is split off before the name is looked
// up; only upnp:artist is in the table, and its role may make it the composer.
constexpr std::string_view kQualifiedProperties[] = {"upnp:artist[", "upnp:actor[", "upnp:author["};

void SkipBlanksAt(std::string_view text, size_t& pos)
{
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
}

// Gives an empty word and leaves pos alone when a blank, parenthesis, quote or operator character
// stands there, or the text has ended. The word is a view into text, not a copy.
std::string_view ReadWordAt(std::string_view text, size_t& pos)
{
    const size_t start = pos;
    while (pos < text.size() && !EndsWord(text[pos]))
        ++pos;
    return text.substr(start, pos - start);
}

// A quoted string from the quote at pos: \" and \\ stand for a quote and a
// backslash (any other backslash is kept), two quotes in a row for one quote;
// false when the closing quote is missing.
bool ReadQuotedString(std::string_view text, size_t& pos, std::string& out)
{
    // Skips the opening quote without looking at it, so callers must have found a quote at pos.
    ++pos;
    while (pos < text.size()) {
        const char c = text[pos];
        // At the end of the text next is NUL, which matches neither a quote nor a backslash, so a
        // last quote counts as the closing one.
        const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
        if (c == '\\' && (next == '"' || next == '\\')) {
            out.push_back(next);
            pos += 2;
        } else if (c == '"' && next == '"') {
            // The pair has to be recognized before a single quote, which would end the string at
            // its first half: "a""b" reads as a"b.
            out.push_back('"');
            pos += 2;
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out.push_back(c);
            ++pos;
        }
    }
    return false;
}

// A condition comparing upnp:class, noted until the whole text is read and the kind is known. The
// token is held by position, which stays right as the list grows.
struct ClassNaming {
    size_t token;   // position in the token list
    int32_t kind;   // SearchClassOf the value
    bool negated;   // != or doesNotContain
};

// Good for one parse into an empty list: it appends to Tokens and Program, and steps left from
// another parse would make Evaluate end with more than one result. It keeps a view of the text and
// a reference to the list, so both must outlive it.
class CriteriaParser {
public:
    CriteriaParser(std::string_view text, SearchConditionList& list) : text_(text), list_(list) {}

    // The expression must use up the whole text but for trailing blanks. Two conditions without a
    // keyword between them, or a stray closing parenthesis, stop the descent early and are refused
    // here.
    bool Parse()
    {
        if (!ParseOr(0))
            return false;
        SkipBlanks();
        return pos_ == text_.size();
    }

    const std::vector<ClassNaming>& ClassNamings() const { return classNamings_; }
    bool NamesUnlistedClass() const { return namesUnlistedClass_; }

private:
    // One level of the expression: the terms joined by its keyword, grouped
    // from the left. "or" joins and-expressions, "and" joins primaries, so
    // "and" binds tighter.
    enum class Level { Or, And };

    // The depth is the number of parentheses open around this expression.
    bool ParseOr(int32_t depth) { return ParseLevel(Level::Or, depth); }

    bool ParseLevel(Level level, int32_t depth)
    {
        const bool isOr = level == Level::Or;
        const auto term = [&] { return isOr ? ParseLevel(Level::And, depth) : ParsePrimary(depth); };
        if (!term())
            return false;
        while (TakeKeyword(isOr ? "or" : "and")) {
            AddToken(isOr ? SearchCondition::Or : SearchCondition::And);
            if (!term())
                return false;
            // The step follows both of its operands, which gives the postfix order and the
            // grouping from the left: "a and b and c" becomes 0, 2, and, 4, and. The positions
            // skip 1 and 3 because the keywords are tokens too.
            list_.Program.push_back(isOr ? SearchConditionList::kOrStep : SearchConditionList::kAndStep);
        }
        return true;
    }

    bool ParsePrimary(int32_t depth)
    {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == '(') {
            // Bounds the recursion, and with it the call stack: kMaxSearchNesting parentheses may
            // be open at once, one more makes the criteria invalid.
            if (depth >= kMaxSearchNesting)
                return false;
            ++pos_;
            AddToken(SearchCondition::OpenParenthesis);
            if (!ParseOr(depth + 1))
                return false;
            SkipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != ')')
                return false;
            ++pos_;
            AddToken(SearchCondition::CloseParenthesis);
            return true;
        }
        return ParseRelation();
    }

    // Reads a property name, an operator and a value, and appends one token with its push step.
    // Nothing is appended until the condition has been read in full.
    bool ParseRelation()
    {
        std::string_view name;
        if (!ReadPropertyName(name))
            return false;
        int32_t op = SearchCondition::NoOperator;
        if (!ReadOperator(op))
            return false;
        std::string value;
        SkipBlanks();
        // ReadOperator reports ExistsTrue for the word "exists" whatever follows; the value read
        // here may turn it into ExistsFalse.
        if (op == SearchCondition::ExistsTrue) {
            // exists takes true or false, bare or quoted.
            std::string_view word;
            if (pos_ < text_.size() && text_[pos_] == '"') {
                if (!ReadString(value))
                    return false;
                // word now views the buffer of value, so value may be cleared only after the
                // comparisons below.
                word = value;
            } else {
                word = ReadWord();
            }
            if (EqualsNoCase(word, "false"))
                op = SearchCondition::ExistsFalse;
            else if (!EqualsNoCase(word, "true"))
                return false;
            value.clear();
        } else if (pos_ >= text_.size() || text_[pos_] != '"' || !ReadString(value)) {
            // The other operators need a quoted value, even an empty one. The quote is tested
            // before ReadString, which skips the character at pos_ unseen.
            return false;
        }
        // Counts conditions, not tokens: the 64th is accepted and the 65th refused, which matches
        // the 64 places of the stack in Evaluate.
        if (++conditions_ > kMaxSearchConditions)
            return false;

        auto token = std::make_unique<SearchCondition>();
        token->Kind = SearchCondition::Condition;
        token->Operator = op;
        const std::u16string wide = Utf8ToUtf16(value);
        // Value keeps the text as written for the ordering operators; the folded PlainValue is set
        // further down, for properties that the library holds.
        token->Value = XStr(std::u16string_view(wide));
        const bool exists = op == SearchCondition::ExistsTrue || op == SearchCondition::ExistsFalse;
        if (EqualsNoCase(name, "upnp:class")) {
            if (exists) {
                // Every object has a class.
                token->FixedResult = op == SearchCondition::ExistsTrue;
            } else {
                const bool negated = op == SearchCondition::NotEqual || op == SearchCondition::DoesNotContain;
                // The token is not in the list yet, so the present size is the position it will
                // take.
                classNamings_.push_back({list_.Tokens.size(), SearchClassOf(wide), negated});
                // Looks anywhere in the value and ignores case, so a subclass such as
                // "object.item.videoItem.movie" counts as unlisted as well.
                for (std::string_view unlisted : kUnlistedClasses)
                    namesUnlistedClass_ = namesUnlistedClass_ || ContainsNoCase(wide, unlisted);
            }
        } else {
            // Only a class can be derived from another; with any other property the criteria are
            // invalid.
            if (op == SearchCondition::DerivedFrom)
                return false;
            token->Property = PropertyOf(name);
            if (token->Property == SearchCondition::NoProperty) {
                // A property the library does not hold: every candidate
                // lacks it, as with an empty list of values.
                token->FixedResult = op == SearchCondition::NotEqual || op == SearchCondition::DoesNotContain ||
                                     op == SearchCondition::ExistsFalse;
            } else if (!exists) {
                token->PlainValue = XTextFold::Instance().PlainForm(wide);
            }
        }
        // Must come before the token is added: the size is its position now, and would be one too
        // high afterwards.
        list_.Program.push_back(static_cast<int32_t>(list_.Tokens.size()));
        list_.Tokens.push_back(std::move(token));
        return true;
    }

    // The property name runs up to a blank, a parenthesis, a quote or an
    // operator character; a bracketed qualifier ("[@role=\"composer\"]") may
    // hold any of them, quoted strings included.
    bool ReadPropertyName(std::string_view& name)
    {
        SkipBlanks();
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '[') {
                if (!SkipQualifier())
                    return false;
                // SkipQualifier has already moved past the closing bracket, so the loop must not
                // step again. The name goes on after it and keeps the qualifier for PropertyOf.
                continue;
            }
            if (EndsWord(c))
                break;
            ++pos_;
        }
        name = text_.substr(start, pos_ - start);
        // The name is empty when the text ends after a keyword, as in a criteria text ending with
        // "and", or when an operator stands where a name should.
        return !name.empty();
    }

    // Moves from the opening bracket to just past the closing one; false when there is none.
    // Quoted strings are skipped whole, so a bracket inside quotes does not end the qualifier.
    // Their text is dropped here, since PropertyOf reads the qualifier again from the name.
    bool SkipQualifier()
    {
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ']') {
                ++pos_;
                return true;
            }
            if (c == '"') {
                std::string ignored;
                if (!ReadString(ignored))
                    return false;
                continue;
            }
            ++pos_;
        }
        return false;
    }

    // Symbols need no blanks around them, as a property name ends at an operator character. Words
    // are compared whole and without regard to case.
    bool ReadOperator(int32_t& op)
    {
        SkipBlanks();
        if (pos_ >= text_.size())
            return false;
        const char c = text_[pos_];
        if (IsOperatorChar(c)) {
            const bool equalsFollows = pos_ + 1 < text_.size() && text_[pos_ + 1] == '=';
            if (c == '=') {
                op = SearchCondition::Equal;
            } else if (c == '!') {
                if (!equalsFollows)
                    return false;
                op = SearchCondition::NotEqual;
            } else if (c == '<') {
                op = equalsFollows ? SearchCondition::LessOrEqual : SearchCondition::Less;
            } else {
                op = equalsFollows ? SearchCondition::GreaterOrEqual : SearchCondition::Greater;
            }
            // A second character belongs only to !=, <= and >=. Of "==" just the first sign is
            // taken, and the other then stands where the value's quote is required, so the
            // criteria are refused.
            pos_ += (c != '=' && equalsFollows) ? 2 : 1;
            return true;
        }
        const std::string_view word = ReadWord();
        struct Named {
            std::string_view word;
            int32_t op;
        };
        static constexpr Named kWords[] = {
            {"contains", SearchCondition::Contains},       {"doesNotContain", SearchCondition::DoesNotContain},
            {"derivedfrom", SearchCondition::DerivedFrom}, {"startsWith", SearchCondition::StartsWith},
            {"exists", SearchCondition::ExistsTrue},
        };
        for (const Named& named : kWords) {
            if (EqualsNoCase(word, named.word)) {
                op = named.op;
                return true;
            }
        }
        return false;
    }

    bool ReadString(std::string& out) { return ReadQuotedString(text_, pos_, out); }

    std::string_view ReadWord() { return ReadWordAt(text_, pos_); }

    // Takes the keyword when it is the next word; otherwise nothing is taken.
    bool TakeKeyword(std::string_view keyword)
    {
        const size_t saved = pos_;
        SkipBlanks();
        // The whole word is compared, so "order" is not taken for "or", while "or(" works because
        // a word ends at a parenthesis.
        if (EqualsNoCase(ReadWord(), keyword))
            return true;
        // Gives back the blanks too, so that the caller at the next level can try its own keyword
        // from the same place.
        pos_ = saved;
        return false;
    }

    void SkipBlanks() { SkipBlanksAt(text_, pos_); }

    // Adds a parenthesis or a keyword, which gets no step in Program. These tokens still take up
    // positions: in "(a)" the condition a is number 1.
    void AddToken(int32_t kind)
    {
        auto token = std::make_unique<SearchCondition>();
        token->Kind = kind;
        list_.Tokens.push_back(std::move(token));
    }

    // Splits upnp:artist[@role="composer"] into the name upnp:artist and the qualifier
    // @role="composer", which gives the composer; any other role gives the artist. A bracket after
    // a name outside kQualifiedProperties is not split off, so dc:title[x] is found in no row and
    // gives NoProperty.
    static int32_t PropertyOf(std::string_view name)
    {
        std::string_view qualifier;
        for (std::string_view qualified : kQualifiedProperties) {
            if (StartsWithNoCase(name, qualified)) {
                const size_t open = name.find('[');
                // Searches from the end, so a closing bracket inside the quoted role does not cut
                // the qualifier short.
                const size_t close = name.rfind(']');
                if (close != std::string_view::npos && close > open)
                    qualifier = name.substr(open + 1, close - open - 1);
                name = name.substr(0, open);
                break;
            }
        }
        for (const PropertyName& property : kProperties) {
            if (EqualsNoCase(name, property.name))
                return property.property == SearchCondition::ArtistProperty && IsComposerRole(qualifier)
                           ? SearchCondition::ComposerProperty
                           : property.property;
        }
        return SearchCondition::NoProperty;
    }

    // Whether a qualifier reads @role="composer" (A to Z case-blind, blanks
    // allowed around the quoted role).
    static bool IsComposerRole(std::string_view qualifier)
    {
        size_t start = 0;
        SkipBlanksAt(qualifier, start);
        qualifier.remove_prefix(start);
        if (!StartsWithNoCase(qualifier, "@role="))
            return false;
        std::string role;
        // The 6 characters of "@role=" have just been matched, so reading goes on right after
        // them.
        size_t pos = 6;
        SkipBlanksAt(qualifier, pos);
        if (pos >= qualifier.size() || qualifier[pos] != '"' || !ReadQuotedString(qualifier, pos, role))
            return false;
        SkipBlanksAt(qualifier, pos);
        // Text left over after the quoted role makes it no composer role, even when the role
        // itself is right.
        return pos == qualifier.size() && EqualsNoCase(std::string_view(role), "composer");
    }

    std::string_view text_;
    SearchConditionList& list_;
    size_t pos_ = 0;
    int32_t conditions_ = 0;
    std::vector<ClassNaming> classNamings_;
    bool namesUnlistedClass_ = false;
};

void Empty(SearchRequest& request)
{
    request.SearchClass = SearchRequest::kNoSearchClass;
    request.ClassText = XStr();
    request.Conditions.Clear();
}

} // namespace

// Matches by the beginning of the text, so subclasses count: "object.item.audioItem.musicTrack"
// gives 0 and "object.container.person.musicArtist" gives 1. A bare "object.container" or an empty
// value gives kNoSearchClass. No prefix begins with another, so the order of the rows does not
// matter.
int32_t SearchClassOf(std::u16string_view classValue)
{
    struct Prefix {
        std::string_view prefix;
        int32_t kind;
    };
    static constexpr Prefix kPrefixes[] = {
        {"object.item", 0},
        {"object.container.album", 2},
        {"object.container.person", 1},
        {"object.container.genre", 3},
    };
    for (const Prefix& prefix : kPrefixes) {
        if (StartsWithNoCase(classValue, prefix.prefix))
            return prefix.kind;
    }
    return SearchRequest::kNoSearchClass;
}

// Parses first, then picks the kind, then fixes the outcome of each noted class condition. For
// upnp:class != "object.item" and upnp:class = "object.container.album" the kind is 2: the first
// names kind 0 and is negated, so it holds, and the second names kind 2 and holds too.
SearchCriteriaOutcome ParseSearchCriteria(SearchRequest& request, std::string_view criteria)
{
    Empty(request);
    // A NUL cannot come through a SOAP request; it would cut texts short.
    if (criteria.size() > kMaxSearchCriteriaBytes || criteria.find('\0') != std::string_view::npos)
        return SearchCriteriaOutcome::Invalid;

    CriteriaParser parser(criteria, request.Conditions);
    if (!parser.Parse()) {
        Empty(request);
        return SearchCriteriaOutcome::Invalid;
    }

    // The last usable class chooses the kind; criteria that name no class
    // search the tracks.
    int32_t kind = SearchRequest::kNoSearchClass;
    XStr classText;
    for (const ClassNaming& naming : parser.ClassNamings()) {
        // A class of no listed kind does not undo an earlier choice: after "object.item", a bare
        // "object.container" leaves the tracks chosen.
        if (naming.kind != SearchRequest::kNoSearchClass) {
            kind = naming.kind;
            classText = request.Conditions.Tokens[naming.token]->Value;
        }
    }
    // Criteria that name only unusable classes list nothing; they do not fall back to the tracks
    // as criteria without a class do.
    if (parser.NamesUnlistedClass() || (!parser.ClassNamings().empty() && kind == SearchRequest::kNoSearchClass)) {
        Empty(request);
        return SearchCriteriaOutcome::NothingListed;
    }
    if (parser.ClassNamings().empty())
        kind = 0;
    // Every listed object is of the chosen kind: a class condition holds
    // when it names that kind, and its negation when it names another.
    for (const ClassNaming& naming : parser.ClassNamings())
        request.Conditions.Tokens[naming.token]->FixedResult = (naming.kind == kind) != naming.negated;
    request.SearchClass = kind;
    request.ClassText = classText;
    return SearchCriteriaOutcome::Listed;
}
