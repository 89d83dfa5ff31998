// Feeds arbitrary bytes to the OPML directory's outline walk as a directory
// answer, and checks that whatever it reports stays within what a directory
// may make the server list: public http(s) stations, http(s) art, and links on
// the endpoint's own origin only.
#include "foundation/net/XPublicAddress.h"
#include "foundation/net/XUrl.h"
#include "server/browse/OpmlDirectory.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    static const XStr endpoint(u"https://opml.example.org/Browse.ashx");
    static const XStr sentFormats = OpmlSentFormatText();
    try {
        WalkOpmlOutlines(
            body, endpoint, sentFormats,
            [](const OpmlStation& station) {
                if (!IsPublicHttpUrl(station.url) || station.streamFormat.IsEmpty() ||
                    (!station.artUrl.IsEmpty() && !IsHttpUrl(station.artUrl)))
                    __builtin_trap();
            },
            [](const OpmlLink& link) {
                if (!link.url.StartsWith(u"https://opml.example.org/") &&
                    !link.url.StartsWith(u"https://opml.example.org?") &&
                    !link.url.StartsWith(u"https://opml.example.org#"))
                    __builtin_trap();
            });
    } catch (const std::exception&) {
        // Broken documents end the walk; what was reported stays.
    }
    return 0;
}
