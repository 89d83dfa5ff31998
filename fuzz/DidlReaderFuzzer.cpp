// DIDL-Lite documents may come from any control point or server. The reader
// must take any bytes without harm, and what it reads must write back as a
// document the reader takes again.
#include "server/didl/DidlText.h"
#include "server/didl/DidlXmlTree.h"
#include "server/didl/MediaObject.h"

#include "foundation/core/KTException.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void ReadAndWriteBack(PLT_MediaObject& object, DidlXmlElement element)
{
    if (object.FromDidl(element) != kDidlReadOk)
        return;
    std::string written(kDidlLiteOpen);
    object.ToDidl(kFilterAll | kFilterSortTitle, written);
    written.append(kDidlLiteClose);
    DidlXmlElement again = ParseDidlXml(written);
    if (again.children.size() != 1)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DidlXmlElement root;
    try {
        root = ParseDidlXml(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const KT::invalid_input&) {
        return 0;
    }
    for (const DidlXmlElement& child : root.children) {
        PLT_MediaItem item;
        PLT_MediaContainer container;
        ReadAndWriteBack(item, child);
        ReadAndWriteBack(container, child);
    }
    return 0;
}
