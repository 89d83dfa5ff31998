#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class clsDBInterface;
struct BrowseRequestContext;

// The root container's DIDL element as BrowseMetadata answers object id "0".
inline constexpr std::string_view kRootContainerDidl =
    "<container id=\"0\" parentID=\"-1\" childCount=\"3\" restricted=\"0\" searchable=\"0\"><dc:title>root</dc:title>"
    "<upnp:searchClass includeDerived=\"1\">object</upnp:searchClass><upnp:artist>Unknown</upnp:artist>"
    "<upnp:genre>Unknown</upnp:genre><upnp:album>Unknown</upnp:album><dc:creator>Unknown</dc:creator>"
    "<upnp:class>object.container</upnp:class></container>";

// Answers a Browse with BrowseFlag BrowseMetadata: appends to didl (which
// holds the opening DIDL-Lite element) the object of objectId: "0" the root
// above, "playliststore" nothing (success), "co" and 16 hexadecimal digits
// its container object, "d" and a track id (optionally "-co..." naming the
// parent) the track's item, "f", "r" or "w" and a fixed URL row id that
// row's item. returned and total become 1 when an object was written. 0 on
// success; -1 for a refused control point and for an id that names nothing.
int BrowseMetadata(clsDBInterface& db, std::string& didl, const char* filter, std::string_view objectId,
                   uint32_t& returned, uint32_t& total, const BrowseRequestContext& context, int32_t& updateId);

// Lists container index once so that its children are registered: how the
// container-path walk meets a level it has not seen in this process.
void RegisterChildrenOnce(clsDBInterface& db, int32_t index);
