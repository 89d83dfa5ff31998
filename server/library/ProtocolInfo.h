#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <string>
#include <string_view>

class DefinedAudioTypeTable;

// The protocolInfo texts, DLNA parameters and content types of everything the
// server offers, and the reading of a stream URL's format folders. The
// protocolInfo of one resource is clsDBInterface::MakeProtocolInfo (it reads
// the defined audio types of the library object), or ProtocolInfoFor over a
// table given.

// The protocolInfo of a resource of extension with the channel count and rate
// of linear PCM, by the rules of clsDBInterface::MakeProtocolInfo over the
// defined audio types of types. Takes no lock.
XStr ProtocolInfoFor(const DefinedAudioTypeTable& types, const XStr& extension, int32_t channels, int32_t rate);

// The extension of a path or URL: from its last '.' that lies after its last
// '/' and its last '\' to the end, dot included; "." when there is none.
XStr PathExtension(std::u16string_view path);

// The SourceProtocolInfo of the ConnectionManager: the protocolInfo of every
// defined audio type once, in table order, with the plain "/L16" row given as
// its four rate and channel variants, joined with ",". Empty when the server
// child has no library object. Takes BrowseMutex.
XStr GetSourceProtocolList();

// The Content-Type of the entity sent for a request path (UTF-8 text): audio
// "audio/L16" or "audio/L24" with the rate and channels of the path's format
// folders, the MIME type of the first defined audio type the path ends with,
// "audio/mpegurl" for ".m3u", a few fixed types by the path's end, else
// "application/octet-stream". The type holds printable ASCII only (other
// characters of a user's MIME type are left out). False, with type untouched,
// when the server child has no library object. Takes BrowseMutex.
[[nodiscard]] bool GetEntityContentType(std::string_view path, std::string& type);

// Sets the Content-Type of the kit's HTTP entity (anything with
// SetContentType(const char*)) for the request path, before the response
// headers are written; does nothing without a library object.
template <typename Entity>
void SetEntityContentType(Entity& entity, std::string_view path)
{
    std::string type;
    if (GetEntityContentType(path, type))
        entity.SetContentType(type.c_str());
}

// Reads channels, bits and rate from the three format folders of a stream
// URL path ("/content/c2/b16/f44100/d12-co00A1B2C3D4E5F607.forced.l16"): the
// last three folders must begin with exactly "c", "b" and "f" (lower case),
// each followed by a number read leniently (blanks, a sign, digits up to the
// first other character; none gives 0). The outputs are 0 first and are set
// only when true is returned. '/' and '\' both separate folders. Nothing is
// range-checked here: the stream checks what it uses.
bool ParsePcmFormatFromPath(const char* path, int32_t& bits, int32_t& channels, int32_t& rate);

// Whether a protocolInfo's DLNA.ORG_FLAGS parameter (in its fourth field; the
// first 8 of its hexadecimal digits are the primary flags) has the
// connection-stalling flag, bit 21: the server promises to keep a connection
// whose client stops reading (a paused player). False without the parameter
// or with fewer than 8 hexadecimal digits in it.
bool PromisesConnectionStalling(std::string_view protocolInfo);
