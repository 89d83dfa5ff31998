#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The texts of DIDL-Lite: the Filter mask, the escaper, durations and the
// document's root element. DIDL-Lite is written as UTF-8 with no line breaks
// or indentation anywhere.

// Bits of the Filter mask: each lets the writer emit one property. The object
// id, parent id, restricted flag, dc:title and upnp:class are always written.
inline constexpr uint32_t kFilterCreator = 0x1;
inline constexpr uint32_t kFilterArtist = 0x2;
inline constexpr uint32_t kFilterAlbum = 0x4;
inline constexpr uint32_t kFilterGenre = 0x8;
inline constexpr uint32_t kFilterAlbumArtURI = 0x10; // with its dlna:profileID
inline constexpr uint32_t kFilterLongDescription = 0x20;
inline constexpr uint32_t kFilterSearchable = 0x40; // container attribute
inline constexpr uint32_t kFilterChildCount = 0x80; // container attribute
inline constexpr uint32_t kFilterOriginalTrackNumber = 0x100;
inline constexpr uint32_t kFilterActor = 0x200;
inline constexpr uint32_t kFilterAuthor = 0x400;
inline constexpr uint32_t kFilterDate = 0x800;
inline constexpr uint32_t kFilterOriginalDiscNumber = 0x1000;
inline constexpr uint32_t kFilterOriginalDiscCount = 0x2000;
inline constexpr uint32_t kFilterSortTitle = 0x4000;
inline constexpr uint32_t kFilterRes = 0x10000;
inline constexpr uint32_t kFilterResDuration = 0x20000;
inline constexpr uint32_t kFilterResSize = 0x40000;
inline constexpr uint32_t kFilterResProtection = 0x80000;
inline constexpr uint32_t kFilterResResolution = 0x100000;
inline constexpr uint32_t kFilterResBitrate = 0x200000;
inline constexpr uint32_t kFilterResBitsPerSample = 0x400000;
inline constexpr uint32_t kFilterResNrAudioChannels = 0x800000;
inline constexpr uint32_t kFilterResSampleFrequency = 0x1000000;
inline constexpr uint32_t kFilterToc = 0x2000000; // no token: only "*" brings it
inline constexpr uint32_t kFilterPublisher = 0x4000000;
// What "*" gives: everything but the sort title, which a control point gets
// only by naming "dc:sorttitle".
inline constexpr uint32_t kFilterAll = 0xFFFFBFFF;

// The Filter argument of Browse or Search as a mask. Tokens are separated by
// commas and match their texts exactly, in the same case and untrimmed (" dc:date"
// matches nothing); unknown tokens add nothing. A token beginning with "*"
// gives kFilterAll whatever came before it. "" gives 0.
uint32_t ParseDidlFilter(std::string_view filter);

// Appends text to output escaped for XML element content and attribute values
// alike: '"' '&' '\'' '<' '>' become "&quot;" "&amp;" "&apos;" "&lt;" "&gt;".
// So that any bytes make well-formed XML, control characters other than tab,
// LF and CR are dropped, and each byte that does not belong to a UTF-8
// sequence (overlong forms, surrogates and values beyond U+10FFFF included),
// as well as U+FFFE and U+FFFF, becomes U+FFFD. Other UTF-8, characters
// beyond U+FFFF included, passes unchanged.
void AppendXmlEscaped(std::string& output, std::string_view text);

// "H:MM:SS.000": hours unpadded, minutes and seconds as two digits
// (205 gives "0:03:25.000", 360000 gives "100:00:00.000").
std::string FormatDidlDuration(uint32_t seconds);

// The inverse of FormatDidlDuration: everything from the last '.' on is
// dropped, then the parts between colons are read from the right as seconds,
// minutes and hours, each digits after optional blanks and tabs. Fewer parts
// count as 0 ("3:25" is 205, "42" is 42). False, with seconds untouched, when
// a part holds anything else or is empty, when there are more than three
// parts, or when the total does not fit in 32 bits.
bool ParseDidlDuration(std::string_view text, uint32_t& seconds);

// The root element around the objects of one answer, with the DIDL-Lite,
// Dublin Core, UPnP and DLNA namespaces, and its end.
inline constexpr std::string_view kDidlLiteOpen =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
inline constexpr std::string_view kDidlLiteClose = "</DIDL-Lite>";

// The namespace URIs of those four prefixes.
inline constexpr std::string_view kDidlLiteNamespace = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
inline constexpr std::string_view kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view kUpnpNamespace = "urn:schemas-upnp-org:metadata-1-0/upnp/";
inline constexpr std::string_view kDlnaNamespace = "urn:schemas-dlna-org:metadata-1-0/";
