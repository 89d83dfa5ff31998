#pragma once

#include "foundation/core/KTException.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KT {

// A JSON value as five optional parts: number, string, object, array and
// boolean. A value read from text has exactly one part; a value with none is
// null. Copies are deep; a moved-from value has no parts left.
class jsonValue {
public:
    // Members ordered by byte-wise comparison of their names.
    using objectType = std::map<std::string, jsonValue, std::less<>>;
    using arrayType = std::vector<jsonValue>;

    jsonValue() = default;
    jsonValue(const jsonValue& other);
    jsonValue(jsonValue&& other) noexcept;
    jsonValue& operator=(const jsonValue& other);
    jsonValue& operator=(jsonValue&& other) noexcept;
    ~jsonValue();

    std::optional<double> number;
    std::optional<std::string> string;
    std::optional<bool> boolean;

    // The object and array parts; null when absent.
    const objectType* object() const { return object_.get(); }
    const arrayType* array() const { return array_.get(); }
    objectType* object() { return object_.get(); }
    arrayType* array() { return array_.get(); }
    // Makes the part present (empty when it was absent) and returns it.
    objectType& setObject();
    arrayType& setArray();

    bool isNull() const { return !number && !string && !boolean && !object_ && !array_; }

    // The member of that name when this value has an object part holding it;
    // otherwise the fallback, so that chains of look-ups never meet a missing value.
    const jsonValue* member(std::string_view name, const jsonValue* fallback) const;

private:
    std::unique_ptr<objectType> object_;
    std::unique_ptr<arrayType> array_;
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
jsonValue jsonParse(const char* text, size_t& position);

// Resolves the escapes of a string's raw text (the bytes between its quotes),
// up to the first NUL byte.
std::string jsonUnescape(std::string_view raw);

} // namespace KT
