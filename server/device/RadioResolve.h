#pragma once

#include "foundation/core/XStr.h"
#include "server/device/StreamSources.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Station texts (a directory's station text, an M3U or PLS playlist) are a
// few hundred bytes; this cap keeps a hostile or broken server from filling
// memory.
inline constexpr uint32_t kMaxStationTextBytes = 1024 * 1024;
// How long a station text may take, head and body.
inline constexpr int32_t kStationFetchTimeoutMs = 30000;

// Reads a whole station text from an http or https address (never a local
// file): at most kMaxStationTextBytes, with or without an announced length.
// False for anything else, an empty body, a bigger one, or a failed fetch.
using StationFetcher = std::function<bool(const XStr& url, AddressChoice choice, std::string& body)>;
[[nodiscard]] bool FetchWholeUrl(const XStr& url, AddressChoice choice, std::string& body);

// The address of a station's audio stream and how it must be dialled: an
// address taken from outside text is always Picked.
struct ResolvedStation {
    XStr url;
    AddressChoice choice = AddressChoice::Picked;
};

// Resolves a station's stored address to its audio stream: a directory
// station's address names a text whose first line is the station (empty when
// that text cannot be fetched or is no http or https address); an address
// whose extension (query ignored) is ".m3u" or ".pls" is a playlist whose
// first entry is the station when it is an http or https address. Only one
// level is followed. choice says how the stored address itself is dialled.
ResolvedStation ResolveRadioUrl(const XStr& url, bool isDirectoryStation, AddressChoice choice,
                                const StationFetcher& fetch = FetchWholeUrl);

// The "filename" of the first entry of a playlist's text (M3U, or PLS with
// isPls), read by the browse tree's playlist readers; empty when it has none.
XStr FirstPlaylistEntry(std::string_view text, bool isPls);

// Whether a request path asks for a station as a playlist: more than three
// bytes, ending ".m3u" exactly.
bool IsStationPlaylistRequest(std::string_view path);
