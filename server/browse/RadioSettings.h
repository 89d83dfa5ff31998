#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <string>

class clsDBInterface;
struct BrowseResult;

// What the three radio builders (the two directories and the user's own
// stations) share.

// The text of UTF-8 bytes from a directory's answer.
XStr Utf8Text(const std::string& text);

// Records url as a FixedURLs row (art, title, stream format, IsRadioTime)
// and adds a station item (kind 3) under parent with that title and format.
// False, and nothing added, when the row cannot be written.
bool AddStationItem(clsDBInterface& db, int32_t parent, BrowseResult& result, const XStr& url, const XStr& artUrl,
                    const XStr& title, const XStr& streamFormat, bool isRadioTime);

// Whether a directory may list a station at url: an http or https address
// whose host is neither this machine nor a special address in any spelling
// (a directory's answer must not make the server call local services).
bool IsListableDirectoryStation(const XStr& url);

// The art address a directory gives, kept only when it is http or https.
XStr ListableArtUrl(const XStr& url);
