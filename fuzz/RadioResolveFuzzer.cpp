// Feeds arbitrary bytes to the station resolution as the texts a directory
// and a playlist server send: the first byte chooses the kind of station, the
// rest is split into the directory's text and the playlist's text, which a
// fake fetcher hands out. Nothing is dialled.
#include "foundation/net/XUrl.h"
#include "server/device/RadioResolve.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t kind = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t cut = rest.empty() ? 0 : (kind * 7919u) % (rest.size() + 1);
    const std::string directoryText(rest.substr(0, cut));
    const std::string playlistText(rest.substr(cut));
    int fetches = 0;
    StationFetcher fetch = [&](const XStr& url, AddressChoice, std::string& body) {
        ++fetches;
        if (!IsHttpUrl(url))
            __builtin_trap(); // only web addresses are ever fetched
        body = fetches == 1 && (kind & 1) ? directoryText : playlistText;
        return !body.empty() && body.size() <= kMaxStationTextBytes;
    };
    static const char* const kStations[] = {"http://dir.example/station", "http://pl.example/list.m3u",
                                            "http://pl.example/list.pls?x=1", "https://pl.example/a.M3U"};
    const XStr station(kStations[(kind >> 1) % 4], true);
    const ResolvedStation resolved = ResolveRadioUrl(station, (kind & 1) != 0, AddressChoice::UserListed, fetch);
    if (fetches > 2)
        __builtin_trap(); // one level of playlist at most
    if (!resolved.url.IsEmpty() && !(resolved.url == station) && !IsHttpUrl(resolved.url))
        __builtin_trap(); // an address from outside text is always a web address
    (void)FirstPlaylistEntry(rest, (kind & 2) != 0);
    return 0;
}
