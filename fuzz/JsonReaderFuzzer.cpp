// Feeds arbitrary bytes to the JSON reader as NUL-terminated text and walks
// the value it returns.
#include "foundation/formats/KTJson.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Adds one for each value to the sizes of member names and strings, recursing into objects and
// arrays, so [1, [2]] gives 4. Reading every size makes the walk touch the whole tree.
size_t Walk(const KT::jsonValue& value)
{
    size_t parts = 1;
    if (const auto object = value.object()) {
        for (const KT::jsonMember& member : *object)
            parts += member.nameText().size() + Walk(member.value);
    }
    if (const auto array = value.array()) {
        for (const KT::jsonValue& item : *array)
            parts += Walk(item);
    }
    if (value.string())
        parts += value.string()->size();
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    try {
        KT::jsonValue value = KT::jsonParse(text.c_str(), position);
        // Stopping on the terminating NUL, where position equals the size, is still in range.
        if (position > text.size())
            __builtin_trap();
        KT::jsonValue copy = value;
        if (Walk(copy) != Walk(value))
            __builtin_trap();
        // Passed as the fallback for a missing member, so the chained lookup still has a value to
        // work on.
        static const KT::jsonValue none{};
        value.member("name", &none)->member("url", &none);
    } catch (const KT::invalid_input&) {
    } catch (const KT::overflow&) {
    }
    // Runs on the whole input even after a refused parse, and outside the try, so an exception
    // from here is not caught.
    KT::jsonUnescape(text);
    return 0;
}
