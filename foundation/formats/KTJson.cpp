#include "foundation/formats/KTJson.h"

#include "foundation/core/KTText.h"
#include "foundation/core/KTUtf8.h"

#include <cstdint>
#include <utility>

namespace KT {

jsonValue::jsonValue(const jsonValue& other)
    : number(other.number)
    , string(other.string)
    , boolean(other.boolean)
    , object_(other.object_ ? std::make_unique<objectType>(*other.object_) : nullptr)
    , array_(other.array_ ? std::make_unique<arrayType>(*other.array_) : nullptr)
{
}

jsonValue::jsonValue(jsonValue&& other) noexcept
    : number(std::exchange(other.number, std::nullopt))
    , string(std::exchange(other.string, std::nullopt))
    , boolean(std::exchange(other.boolean, std::nullopt))
    , object_(std::move(other.object_))
    , array_(std::move(other.array_))
{
}

jsonValue& jsonValue::operator=(const jsonValue& other)
{
    if (this != &other) {
        jsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

jsonValue& jsonValue::operator=(jsonValue&& other) noexcept
{
    if (this != &other) {
        number = std::exchange(other.number, std::nullopt);
        string = std::exchange(other.string, std::nullopt);
        boolean = std::exchange(other.boolean, std::nullopt);
        object_ = std::move(other.object_);
        array_ = std::move(other.array_);
    }
    return *this;
}

jsonValue::~jsonValue() = default;

jsonValue::objectType& jsonValue::setObject()
{
    if (!object_)
        object_ = std::make_unique<objectType>();
    return *object_;
}

jsonValue::arrayType& jsonValue::setArray()
{
    if (!array_)
        array_ = std::make_unique<arrayType>();
    return *array_;
}

const jsonValue* jsonValue::member(std::string_view name, const jsonValue* fallback) const
{
    if (!object_)
        return fallback;
    auto it = object_->find(name);
    return it == object_->end() ? fallback : &it->second;
}

namespace {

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
        while (text[pos] != '"' && text[pos] != '\0') {
            if (text[pos] == '\\' && text[pos + 1] != '\0')
                ++pos;
            ++pos;
        }
        jsonValue value;
        value.string = jsonUnescape(std::string_view(text + start, pos - start));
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
        value.number = parseDouble(text + start, pos - start);
        return value;
    }

    jsonValue readArray(size_t depth)
    {
        checkDepth(depth);
        ++pos;
        jsonValue value;
        jsonValue::arrayType& items = value.setArray();
        skipWhitespace();
        if (text[pos] == ']') {
            ++pos;
            return value;
        }
        for (;;) {
            items.push_back(readValue(depth));
            skipWhitespace();
            if (text[pos] == ']') {
                ++pos;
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
        jsonValue::objectType& members = value.setObject();
        skipWhitespace();
        if (text[pos] == '}') {
            ++pos;
            return value;
        }
        for (;;) {
            jsonValue name = readValue(depth);
            if (!name.string)
                throw invalid_input();
            skipWhitespace();
            if (text[pos] != ':')
                throw invalid_input();
            ++pos;
            members.insert_or_assign(std::move(*name.string), readValue(depth));
            skipWhitespace();
            if (text[pos] == '}') {
                ++pos;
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
            while (n < keyword.word.size() && lowerAscii(text[pos + n]) == keyword.word[n])
                ++n;
            if (n < keyword.word.size())
                continue;
            pos += n;
            jsonValue value;
            if (keyword.kind >= 0)
                value.boolean = keyword.kind == 1;
            return value;
        }
        throw invalid_input();
    }

    const char* text;
    size_t& pos;
};

} // namespace

jsonValue jsonParse(const char* text, size_t& position)
{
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
