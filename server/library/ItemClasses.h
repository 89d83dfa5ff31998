#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <string_view>

class DefinedAudioTypeTable;
class PLT_MediaObject;

// The UPnP classes of items and containers (clsDBInterface::GetItemClass and
// GetContainerClass) and the album-art URIs of both.

// The upnp:class of an item by its extension, by the rules of
// clsDBInterface::GetItemClass over the defined audio types of types. Takes
// no lock.
XStr ItemClassFor(const DefinedAudioTypeTable& types, const XStr& extension);

// The profile id every album-art URI carries.
inline constexpr std::string_view kAlbumArtProfileId = "JPEG_TN";

// Sets the object's album-art URI and its profile id "JPEG_TN". With an art
// text (a station's logo address) the URI is that text; otherwise the
// library-art form: the art base URL ("http://host:port/aa") for address,
// "/" and the art key in signed decimal, "/cover.jpg?size=" and the forced
// size (0 for none).
void MakeAlbumArtUri(int64_t artKey, PLT_MediaObject& object, std::string_view address, std::string_view artBaseUrl,
                     const XStr* artText, uint32_t forcedSize);
