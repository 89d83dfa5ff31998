#include "foundation/core/KTException.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/threads/KTStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Image headers come from files the scanner finds and tags it reads. The
// sniffer must only ever report KT::invalid_input for bad bytes, and its
// results must stay consistent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ImageInfo info = SniffImage(data, size);
    if ((info.name == nullptr) != (info.mime == nullptr))
        std::abort();
    if (info.name == nullptr && (info.formatIndex != 0 || info.width != 0 || info.height != 0))
        std::abort();
    if (info.formatIndex < 0 || info.formatIndex > 7)
        std::abort();

    KT::fileInMemRef stream(data, size);
    try {
        ImageSniffRecord record = SniffImageStream(stream);
        if (record.name == nullptr || std::strcmp(record.name, info.name) != 0)
            std::abort();
    } catch (const KT::invalid_input&) {
        if (info.name != nullptr)
            std::abort();
    }
    return 0;
}
