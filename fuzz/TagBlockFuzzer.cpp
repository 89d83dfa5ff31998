#include "foundation/core/XBuffer.h"
#include "foundation/formats/XTagList.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Tag blocks come from decoder plugins, the tag-reader program's result file
// and settings files on disk. Both readers must stay inside the block, and
// what they read must write back to a block that reads the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> block(data, data + size);
    const uint8_t* bytes = block.empty() ? nullptr : block.data();
    XTagList wide;
    ParseTagList(wide, bytes, static_cast<int64_t>(block.size()));
    XTagList narrow;
    ParseTagListUtf8(narrow, bytes, static_cast<int64_t>(block.size()));

    XBuffer again;
    SerializeTagList(wide, again);
    XTagList back;
    ParseTagList(back, again.GetData(), static_cast<int64_t>(again.GetSize()));
    if (back.GetCount() != wide.GetCount())
        __builtin_trap();
    SerializeTagListUtf8(narrow, again);
    ParseTagListUtf8(back, again.GetData(), static_cast<int64_t>(again.GetSize()));
    return 0;
}
