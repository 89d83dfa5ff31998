// Feeds arbitrary bytes to the JSON radio directory's readers as an answer:
// the category lists and the station list, and checks what they keep.
#include "foundation/core/KTException.h"
#include "server/browse/RadioDirectory.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    KT::jsonValue value;
    try {
        value = ParseJsonBody(body);
    } catch (const KT::invalid_input&) {
        return 0;
    } catch (const KT::overflow&) {
        return 0;
    }
    for (const char* code : {static_cast<const char*>(nullptr), "iso_639", "iso_3166_1"}) {
        for (const DirectoryCategory& entry : ParseDirectoryCategories(value, code)) {
            if (entry.name.empty() || (code && entry.code.empty()))
                __builtin_trap();
        }
    }
    for (const DirectoryStation& station : ParseDirectoryStations(value)) {
        if (station.name.empty() || station.url.empty() || station.stationuuid.empty() ||
            static_cast<unsigned char>(station.name.front()) <= 32 ||
            static_cast<unsigned char>(station.name.back()) <= 32)
            __builtin_trap();
    }
    return 0;
}
