#pragma once

#include "foundation/core/KTException.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KT {

struct jsonMember;

// A JSON value: a number, a string, an object, an array, a boolean, or null
// when it holds none of them. A value holds one part at a time; setting a
// part replaces the one it had. Copies are deep; a moved-from value is null.
//
// A value is 16 bytes whatever it holds, strings of up to 8 bytes included;
// longer strings, arrays and objects add exactly one allocation of their own
// size. Documents of many small values (a radio directory's answer may be
// tens of megabytes) thus cost memory in proportion to their text.
class jsonValue {
public:
    jsonValue() = default;
    jsonValue(const jsonValue& other);
    jsonValue(jsonValue&& other) noexcept;
    jsonValue& operator=(const jsonValue& other);
    jsonValue& operator=(jsonValue&& other) noexcept;
    ~jsonValue();

    // The parts; absent unless the value holds that part.
    std::optional<double> number() const;
    std::optional<std::string_view> string() const;
    std::optional<bool> boolean() const;
    // Members ordered by byte-wise comparison of their names, one per name.
    std::optional<std::span<const jsonMember>> object() const;
    std::optional<std::span<const jsonValue>> array() const;
    // Mutable items of an array part (empty when there is none).
    std::span<jsonValue> arrayItems();

    void setNumber(double value);
    void setString(std::string_view text);
    void setBoolean(bool value);
    // Members in any order; when a name repeats, the later member's value
    // replaces the earlier one.
    void setObject(std::vector<jsonMember> members);
    void setArray(std::vector<jsonValue> items);

    bool isNull() const { return kind_ == Kind::Null; }

    // The member of that name when this value has an object part holding it;
    // otherwise the fallback, so that chains of look-ups never meet a missing value.
    const jsonValue* member(std::string_view name, const jsonValue* fallback) const;

private:
    friend class jsonBuilder;

    enum class Kind : uint8_t { Null, Number, Boolean, ShortString, LongString, Array, Object };
    static constexpr size_t kShortString = 8;

    void clear() noexcept;
    void takeFrom(jsonValue& other) noexcept;
    void copyFrom(const jsonValue& other);
    // Takes ownership of count items (allocated with new[]).
    void adoptArray(jsonValue* items, size_t count);
    // Takes ownership of count members sorted by name, names unique.
    void adoptObject(jsonMember* members, size_t count);

    Kind kind_ = Kind::Null;
    uint8_t small_ = 0; // length of a short string; the boolean
    uint32_t count_ = 0; // length of a long string; items or members
    union {
        double number_;
        char shortText_[kShortString];
        char* longText_;
        jsonValue* items_;
        jsonMember* members_;
    };
};

// One member of an object: its name (a value with a string part) and value.
struct jsonMember {
    jsonValue name;
    jsonValue value;
    std::string_view nameText() const { return name.string().value_or(std::string_view()); }
};

// How deep arrays and objects may nest. Answers come from outside servers;
// deeper text is refused with KT::invalid_input rather than descended into.
inline constexpr size_t kJsonMaxDepth = 256;

// Reads one value of the NUL-terminated UTF-8 text from position, skipping
// whitespace (bytes 0x01 to 0x20) before it, and leaves position on the byte
// after the value. Malformed text throws KT::invalid_input, a number too long
// for its count KT::overflow; position then stands where reading failed.
// Lenient on purpose: keywords in any letter case, '+' before numbers, an
// unterminated string at the end of the text, unknown escapes dropped.
// Time and memory grow in proportion to the text.
jsonValue jsonParse(const char* text, size_t& position);

// Resolves the escapes of a string's raw text (the bytes between its quotes),
// up to the first NUL byte.
std::string jsonUnescape(std::string_view raw);

} // namespace KT
