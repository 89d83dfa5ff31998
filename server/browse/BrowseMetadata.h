#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class clsDBInterface;
struct BrowseRequestContext;

// The root container's DIDL element as BrowseMetadata answers object id "0",
// with childCount the number of children the root lists for the asking
// control point (what a BrowseDirectChildren of "0" gives as TotalMatches).
std::string RootContainerDidl(uint32_t childCount);

// Answers a Browse with BrowseFlag BrowseMetadata: appends to didl (which
// holds the opening DIDL-Lite element) the object of objectId: "0" the root
// above (its children counted by the browse worker, which keeps the listing
// for the BrowseDirectChildren that usually follows), "playliststore" nothing (success), "co" and 16 hexadecimal digits
// its container object, "d" and a track id (optionally "-co..." naming the
// parent) the track's item, "f", "r" or "w" and a fixed URL row id that
// row's item. returned and total become 1 when an object was written. 0 on
// success; -1 for a refused control point and for an id that names nothing;
// kBrowseReadFailed when the track's row or values could not be read.
int BrowseMetadata(clsDBInterface& db, std::string& didl, const char* filter, std::string_view objectId,
                   uint32_t& returned, uint32_t& total, const BrowseRequestContext& context, int32_t& updateId);

// Lists container index once so that its children are registered: how the
// container-path walk meets a level it has not seen in this process.
void RegisterChildrenOnce(clsDBInterface& db, int32_t index);
