#include "foundation/audio/ChunkFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// DSF and DSDIFF files come from anywhere in the music folders. The chunk
// readers must never read outside the file, whatever its lengths claim, and
// what they report of an ID3 tag must lie inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file(reinterpret_cast<const char*>(data), size);
    const ByteReader read = [&file](uint64_t offset, uint8_t* out, size_t length) {
        if (offset > file.size() || length > file.size() - offset)
            return false;
        std::memcpy(out, file.data() + offset, length);
        return true;
    };
    for (bool dsf : {true, false}) {
        DsdStreamInfo info;
        std::string error;
        const bool ok = dsf ? ReadDsfChunks(read, file.size(), info, error) : ReadDffChunks(read, file.size(), info, error);
        if (ok && (info.channels == 0 || info.sampleRate == 0))
            __builtin_trap();
        if (info.id3Offset != 0 && (info.id3Offset > file.size() || info.id3Length > file.size() - info.id3Offset))
            __builtin_trap();
        (void)info.LengthMs();
    }
    return 0;
}
