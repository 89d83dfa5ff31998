/*
 * Holds JSON values in a compact tagged union and parses text into them by recursive descent.
 * jsonParse starts a Reader, whose readValue picks a method by the first byte; arrays and objects
 * call it again for their parts. Finished parts wait on the stacks of one jsonBuilder until their
 * container closes, when they move into a block of exact size that the value adopts and later
 * frees. The builder also sorts members and drops repeated names, which the binary search in
 * member() relies on. setArray and setObject go through the same builder, so values built by hand
 * keep the same rules.
 */
#include "foundation/formats/KTJson.h"

#include "foundation/core/KTText.h"
#include "foundation/core/KTUtf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

namespace KT {

jsonValue::jsonValue(const jsonValue& other)
{
    copyFrom(other);
}

jsonValue::jsonValue(jsonValue&& other) noexcept
{
    takeFrom(other);
}

jsonValue& jsonValue::operator=(const jsonValue& other)
{
    if (this != &other) {
        // The copy is complete before the old part is freed, so a failed allocation leaves this
        // value unchanged, and other may even be an item inside this value.
        jsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

jsonValue& jsonValue::operator=(jsonValue&& other) noexcept
{
    if (this != &other) {
        clear();
        takeFrom(other);
    }
    return *this;
}

jsonValue::~jsonValue()
{
    clear();
}

// Frees the part that kind_ names and leaves the value null. For arrays and objects delete[] runs
// the destructor of each child, which calls clear() again, so the recursion goes as deep as the
// nesting. The union itself needs no reset, since kind_ decides which of its members may be read.
void jsonValue::clear() noexcept
{
    switch (kind_) {
    case Kind::LongString:
        delete[] longText_;
        break;
    case Kind::Array:
        delete[] items_;
        break;
    case Kind::Object:
        delete[] members_;
        break;
    default:
        break;
    }
    kind_ = Kind::Null;
    small_ = 0;
    count_ = 0;
}

// Overwrites this value without freeing anything, so it must hold no allocation: the move
// constructor calls it on a fresh value, move assignment after clear().
void jsonValue::takeFrom(jsonValue& other) noexcept
{
    kind_ = other.kind_;
    small_ = other.small_;
    count_ = other.count_;
    switch (kind_) {
    case Kind::Number:
        number_ = other.number_;
        break;
    case Kind::ShortString:
        std::memcpy(shortText_, other.shortText_, kShortString);
        break;
    case Kind::LongString:
        longText_ = other.longText_;
        break;
    case Kind::Array:
        items_ = other.items_;
        break;
    case Kind::Object:
        members_ = other.members_;
        break;
    default:
        break;
    }
    // The parts now belong here; the source is left null without freeing them.
    other.kind_ = Kind::Null;
    other.small_ = 0;
    other.count_ = 0;
}

// Runs on the fresh value of the copy constructor and recurses through the assignment of each
// child. The unique_ptr owns the new block while it is being filled, so an exception from a nested
// copy frees it; release() hands it over only when all children are in place.
void jsonValue::copyFrom(const jsonValue& other)
{
    switch (other.kind_) {
    case Kind::Null:
        break;
    case Kind::Number:
        setNumber(other.number_);
        break;
    case Kind::Boolean:
        setBoolean(other.small_ != 0);
        break;
    case Kind::ShortString:
    case Kind::LongString:
        setString(*other.string());
        break;
    case Kind::Array: {
        auto items = std::make_unique<jsonValue[]>(other.count_);
        for (size_t i = 0; i < other.count_; ++i)
            items[i] = other.items_[i];
        adoptArray(items.release(), other.count_);
        break;
    }
    case Kind::Object: {
        auto members = std::make_unique<jsonMember[]>(other.count_);
        for (size_t i = 0; i < other.count_; ++i)
            members[i] = other.members_[i];
        adoptObject(members.release(), other.count_);
        break;
    }
    }
}

std::optional<double> jsonValue::number() const
{
    if (kind_ != Kind::Number)
        return std::nullopt;
    return number_;
}

std::optional<std::string_view> jsonValue::string() const
{
    if (kind_ == Kind::ShortString)
        return std::string_view(shortText_, small_);
    if (kind_ == Kind::LongString)
        return std::string_view(longText_, count_);
    return std::nullopt;
}

std::optional<bool> jsonValue::boolean() const
{
    if (kind_ != Kind::Boolean)
        return std::nullopt;
    return small_ != 0;
}

std::optional<std::span<const jsonMember>> jsonValue::object() const
{
    if (kind_ != Kind::Object)
        return std::nullopt;
    // An empty object still counts as an object: the caller gets an empty span, not nullopt. The
    // same holds for array().
    return std::span<const jsonMember>(count_ ? members_ : nullptr, count_);
}

std::optional<std::span<const jsonValue>> jsonValue::array() const
{
    if (kind_ != Kind::Array)
        return std::nullopt;
    return std::span<const jsonValue>(count_ ? items_ : nullptr, count_);
}

std::span<jsonValue> jsonValue::arrayItems()
{
    if (kind_ != Kind::Array || count_ == 0)
        return {};
    return std::span<jsonValue>(items_, count_);
}

void jsonValue::setNumber(double value)
{
    clear();
    kind_ = Kind::Number;
    number_ = value;
}

void jsonValue::setBoolean(bool value)
{
    clear();
    kind_ = Kind::Boolean;
    small_ = value ? 1 : 0;
}

// Text of up to 8 bytes goes into the union itself with its length in small_; from 9 bytes on it
// gets a heap block with its length in count_. Neither form adds a terminating NUL, so the text
// must be read through its length. The argument must not view this value's own bytes, because the
// old part is cleared before the copy.
void jsonValue::setString(std::string_view text)
{
    // Lengths are kept in the 32-bit count_, so a longer text is refused before the old part is
    // touched.
    if (text.size() > UINT32_MAX)
        throw invalid_input();
    clear();
    if (text.size() <= kShortString) {
        kind_ = Kind::ShortString;
        small_ = static_cast<uint8_t>(text.size());
        std::memset(shortText_, 0, kShortString);
        std::memcpy(shortText_, text.data(), text.size());
        return;
    }
    char* copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    kind_ = Kind::LongString;
    count_ = static_cast<uint32_t>(text.size());
    longText_ = copy;
}

// The caller must have checked that count fits 32 bits, as the cast would cut it. A null pointer
// with count 0 is the form of an empty array, and clear() can pass it to delete[] without harm.
void jsonValue::adoptArray(jsonValue* items, size_t count)
{
    clear();
    kind_ = Kind::Array;
    count_ = static_cast<uint32_t>(count);
    items_ = items;
}

void jsonValue::adoptObject(jsonMember* members, size_t count)
{
    clear();
    kind_ = Kind::Object;
    count_ = static_cast<uint32_t>(count);
    members_ = members;
}

const jsonValue* jsonValue::member(std::string_view name, const jsonValue* fallback) const
{
    if (kind_ != Kind::Object)
        return fallback;
    // For an empty object begin and end are equal, so the search finds nothing and the fallback is
    // returned.
    const jsonMember* begin = members_;
    const jsonMember* end = begin + count_;
    // The comparison must stay the same as the sort order in closeObject, or the binary search
    // misses names that are there.
    const jsonMember* it = std::lower_bound(begin, end, name,
        [](const jsonMember& m, std::string_view n) { return m.nameText() < n; });
    return it != end && it->nameText() == name ? &it->value : fallback;
}

// Builds arrays and objects from values gathered on a stack shared by the
// whole document: each array or object gets one allocation of exactly its
// size when it closes, and the stack grows in fixed blocks (never copied),
// so no value is moved more than twice and no memory is held twice over.
class jsonBuilder {
public:
    void pushItem(jsonValue&& value) { items_.push_back(std::move(value)); }
    // A container notes the stack height before its first item and on closing takes everything
    // above it. For [1,[2,3],4] the outer mark is 0 and the inner one 1: the inner array takes 2
    // and 3, leaving the stack at height 1, then is pushed itself; after 4 the outer array takes
    // three items.
    size_t itemMark() const { return items_.size(); }
    void pushMember(jsonValue&& name, jsonValue&& value)
    {
        members_.emplace_back();
        members_.back().name = std::move(name);
        members_.back().value = std::move(value);
    }
    size_t memberMark() const { return members_.size(); }

    // The items from mark on become the array part of value.
    void closeArray(size_t mark, jsonValue& value)
    {
        const size_t count = items_.size() - mark;
        if (count > UINT32_MAX)
            throw invalid_input();
        jsonValue* block = count ? new jsonValue[count] : nullptr;
        for (size_t i = 0; i < count; ++i)
            block[i] = std::move(items_[mark + i]);
        // Drops the moved-from items, so the stack is back at the height where this array began
        // and the enclosing array can go on pushing.
        items_.resize(mark);
        value.adoptArray(block, count);
    }

    // The members from mark on become the object part of value, sorted by
    // name; of members with one name the last in the document stays.
    void closeObject(size_t mark, jsonValue& value)
    {
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(mark);
        // The sort must be stable: equal names keep their document order, so the last of each run
        // is the latest. Members b:1, a:2, b:3 become a:2, b:1, b:3, and the loops below count two
        // names and keep a:2 and b:3.
        std::stable_sort(first, members_.end(),
            [](const jsonMember& a, const jsonMember& b) { return a.nameText() < b.nameText(); });
        size_t unique = 0;
        for (auto it = first; it != members_.end(); ++it)
            unique += (it + 1 == members_.end() || (it + 1)->nameText() != it->nameText()) ? 1 : 0;
        if (unique > UINT32_MAX)
            throw invalid_input();
        jsonMember* block = unique ? new jsonMember[unique] : nullptr;
        size_t n = 0;
        for (auto it = first; it != members_.end(); ++it) {
            // This is the same test as in the counting loop, so exactly as many members are moved
            // as the block has room for.
            if (it + 1 == members_.end() || (it + 1)->nameText() != it->nameText())
                block[n++] = std::move(*it);
        }
        members_.resize(mark);
        value.adoptObject(block, unique);
    }

private:
    std::deque<jsonValue> items_;
    std::deque<jsonMember> members_;
};

void jsonValue::setObject(std::vector<jsonMember> members)
{
    jsonBuilder builder;
    for (jsonMember& m : members) {
        // A name without a string part is refused before closeObject runs, so this value keeps its
        // old part when the call throws.
        if (!m.name.string())
            throw invalid_input();
        builder.pushMember(std::move(m.name), std::move(m.value));
    }
    builder.closeObject(0, *this);
}

void jsonValue::setArray(std::vector<jsonValue> items)
{
    jsonBuilder builder;
    for (jsonValue& item : items)
        builder.pushItem(std::move(item));
    builder.closeArray(0, *this);
}

namespace {

// NUL is not whitespace, which makes skipping stop at the end of the text.
bool isWhitespace(char c) { return c >= 0x01 && c <= 0x20; }

void appendUtf8(uint32_t cp, std::string& out)
{
    uint8_t bytes[8];
    size_t n = utf8Encode(cp, bytes);
    out.append(reinterpret_cast<const char*>(bytes), n);
}

// Reads the up to four hexadecimal digits after "\u" at raw[i]; i moves past them.
uint32_t readHexUnit(std::string_view raw, size_t& i)
{
    // Fewer than four digits are accepted: "41" followed by a quote gives 0x41, and no digit at
    // all gives 0.
    uint32_t value = 0;
    for (int n = 0; n < 4 && i < raw.size(); ++n, ++i) {
        int digit = hexValue(static_cast<unsigned char>(raw[i]));
        if (digit < 0)
            break;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Only picks the bytes that belong to a number's run; their order is not checked here, so "1-2" is
// passed to parseDouble as one run.
bool isNumberByte(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The recursive reader; depth counts the arrays and objects around the value.
class Reader {
public:
    Reader(const char* text, size_t& position)
        : text(text)
        , pos(position)
    {
    }

    // The value itself stands at depth, and a container it opens at depth + 1. Starting from 0,
    // 256 nested containers are read and the 257th throws. At the end of the text the NUL matches
    // none of the cases, so readKeyword throws.
    jsonValue readValue(size_t depth)
    {
        skipWhitespace();
        char c = text[pos];
        if (c == '"')
            return readString();
        if ((c >= '0' && c <= '9') || c == '+' || c == '-')
            return readNumber();
        if (c == '[')
            return readArray(depth + 1);
        if (c == '{')
            return readObject(depth + 1);
        return readKeyword();
    }

private:
    void skipWhitespace()
    {
        while (isWhitespace(text[pos]))
            ++pos;
    }

    static void checkDepth(size_t depth)
    {
        if (depth > kJsonMaxDepth)
            throw invalid_input();
    }

    jsonValue readString()
    {
        size_t start = ++pos;
        bool escaped = false;
        while (text[pos] != '"' && text[pos] != '\0') {
            if (text[pos] == '\\') {
                escaped = true;
                // Steps over the escaped byte so that \" does not end the string. A backslash just
                // before the NUL is not paired with it, which keeps the loop from running past the
                // end.
                if (text[pos + 1] != '\0')
                    ++pos;
            }
            ++pos;
        }
        const std::string_view raw(text + start, pos - start);
        jsonValue value;
        // Text without escapes is stored as it stands, with no copy between.
        if (escaped)
            value.setString(jsonUnescape(raw));
        else
            value.setString(raw);
        // At an unterminated string pos stays on the NUL, so a container around it then fails for
        // want of a comma or closing bracket.
        if (text[pos] == '"')
            ++pos;
        return value;
    }

    jsonValue readNumber()
    {
        size_t start = pos;
        while (isNumberByte(text[pos]))
            ++pos;
        jsonValue value;
        value.setNumber(parseDouble(text + start, pos - start));
        return value;
    }

    jsonValue readArray(size_t depth)
    {
        checkDepth(depth);
        ++pos;
        jsonValue value;
        const size_t mark = builder.itemMark();
        skipWhitespace();
        if (text[pos] == ']') {
            ++pos;
            builder.closeArray(mark, value);
            return value;
        }
        for (;;) {
            // After a comma a value must follow: in "[1,]" readValue meets the ']' and throws.
            builder.pushItem(readValue(depth));
            skipWhitespace();
            if (text[pos] == ']') {
                ++pos;
                builder.closeArray(mark, value);
                return value;
            }
            if (text[pos] != ',')
                throw invalid_input();
            ++pos;
        }
    }

    jsonValue readObject(size_t depth)
    {
        checkDepth(depth);
        ++pos;
        jsonValue value;
        const size_t mark = builder.memberMark();
        skipWhitespace();
        if (text[pos] == '}') {
            ++pos;
            builder.closeObject(mark, value);
            return value;
        }
        for (;;) {
            // The name is read like any other value and checked afterwards, so {1:2} throws after
            // the 1 has been read.
            jsonValue name = readValue(depth);
            if (!name.string())
                throw invalid_input();
            skipWhitespace();
            if (text[pos] != ':')
                throw invalid_input();
            ++pos;
            jsonValue member = readValue(depth);
            // Name and value are pushed together once both are complete. By then an object inside
            // the value has taken its own members off the shared stack, so only finished members
            // lie above mark.
            builder.pushMember(std::move(name), std::move(member));
            skipWhitespace();
            if (text[pos] == '}') {
                ++pos;
                builder.closeObject(mark, value);
                return value;
            }
            if (text[pos] != ',')
                throw invalid_input();
            ++pos;
        }
    }

    // "true", "false" and "null" in any letter case; the byte after the word is
    // not looked at.
    jsonValue readKeyword()
    {
        struct Keyword {
            std::string_view word;
            int kind;
        };
        static constexpr Keyword kKeywords[] = {{"true", 1}, {"false", 0}, {"null", -1}};
        for (const Keyword& keyword : kKeywords) {
            size_t n = 0;
            // The NUL differs from every keyword letter, so the comparison stops there and reads
            // nothing beyond the text.
            while (n < keyword.word.size() && lowerAscii(text[pos + n]) == keyword.word[n])
                ++n;
            if (n < keyword.word.size())
                continue;
            pos += n;
            jsonValue value;
            // For "null" the kind is -1 and the value stays as it was constructed.
            if (keyword.kind >= 0)
                value.setBoolean(keyword.kind == 1);
            return value;
        }
        throw invalid_input();
    }

    const char* text;
    // Refers to the caller's position, so progress is visible there even when reading throws.
    size_t& pos;
    jsonBuilder builder;
};

} // namespace

jsonValue jsonParse(const char* text, size_t& position)
{
    // Reading begins at position and stops after one value, so what follows it is left for the
    // caller to check.
    Reader reader(text, position);
    return reader.readValue(0);
}

std::string jsonUnescape(std::string_view raw)
{
    size_t end = raw.find('\0');
    if (end != std::string_view::npos)
        raw = raw.substr(0, end);
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i++];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A single backslash at the very end has nothing to escape and is dropped.
        if (i == raw.size())
            break;
        char e = raw[i++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out.push_back(e);
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u':
        case 'U': {
            uint32_t unit = readHexUnit(raw, i);
            if (unit == 0)
                break;
            if (isHighSurrogate(unit) && i + 1 < raw.size() && raw[i] == '\\' && (raw[i + 1] == 'u' || raw[i + 1] == 'U')) {
                // The second escape is read through a separate index; when it is no low surrogate,
                // i has not moved and the loop reads that escape again on its own.
                size_t next = i + 2;
                uint32_t low = readHexUnit(raw, next);
                if (isLowSurrogate(low)) {
                    appendUtf8(0x10000 + ((unit & 0x3FF) << 10) + (low & 0x3FF), out);
                    i = next;
                    break;
                }
            }
            appendUtf8(unit, out);
            break;
        }
        default:
            // An escape of any other byte drops both bytes.
            break;
        }
    }
    return out;
}

} // namespace KT
