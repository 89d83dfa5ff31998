#include "foundation/formats/UstarReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Restore archives are uploaded to the web site by any client that reaches
// it. The reader must stay inside the archive, name nothing longer than a
// header can hold, and either read to the end or say why it stopped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    size_t entries = 0;
    const UstarReadResult result = ReadUstarArchive(archive, [&](const UstarEntry& entry) {
        if (!entry.data.empty()
            && (entry.data.data() < archive.data() || entry.data.data() + entry.data.size() > archive.data() + size))
            __builtin_trap();
        if (entry.name.size() > 256 || (!entry.IsRegularFile() && !entry.data.empty()))
            __builtin_trap();
        // Every entry takes a header block of its own.
        if (++entries > size / 512)
            __builtin_trap();
        return true;
    });
    if (result.complete == !result.error.empty())
        __builtin_trap();
    return 0;
}
