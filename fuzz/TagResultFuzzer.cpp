#include "foundation/formats/XTagList.h"
#include "scanner/readtags/TagResult.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The scanner reads the tag-reader program's result file back. Whatever the
// file holds, the check must stay inside it, and a result it accepts must be
// one that the writer's layout could have produced: written again from what
// was read, it is accepted again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    XTagList tags;
    XTagList properties;
    AudioInfo info{};
    if (ParseTagResult(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), tags, properties, info)
        != TagResultCheck::ok)
        return 0;
    const std::string again = BuildTagResult(tags, properties, info);
    XTagList tags2;
    XTagList properties2;
    AudioInfo info2{};
    if (ParseTagResult(reinterpret_cast<const uint8_t*>(again.data()), again.size(), tags2, properties2, info2)
            != TagResultCheck::ok
        || tags2.GetCount() != tags.GetCount() || properties2.GetCount() != properties.GetCount())
        __builtin_trap();
    return 0;
}
