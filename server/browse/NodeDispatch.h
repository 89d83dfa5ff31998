#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>

class clsDBInterface;
class XStrList;
struct BrowseResult;
struct ControlPointProfile;
struct SmartListFlags;

// The node dispatcher: which builder lists a container's children, chosen by
// words of its container path, and the most used listing of all, the values
// of a library field as containers (artists, albums of an artist, genres,
// years with their decades, bitrates, ratings, the album smart lists), with
// their A-to-Z limits, order and "[All Tracks]" entries.

// Lists the children of container index into result, or returns false when
// the container's tracks are to be listed instead (the track list). skip is
// set when the caller must not add the node's child menus. ownConditionOnly
// keeps the container's own filter out of the filters of the values listed
// (dynamic browsing combines them itself).
bool DispatchNodeChildren(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                          bool& skip, bool ownConditionOnly);

// The field value listing of container index for the menu field fieldName
// ("Album Artist", "Year", "Album by Release", "Contributing Artist"...), or
// for the album smart list that flags names. Registers one container per
// value and appends them to result. Lists nothing for a name that is no
// field of the library.
void ListFieldValues(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                     const XStr& fieldName, const SmartListFlags& flags, bool& skip, bool ownConditionOnly);

// Removes from result's Containers every container whose filter equals the
// one before it exactly.
void DropAdjacentDuplicates(const clsDBInterface& db, BrowseResult& result);

// The position in columns of the column named by the field's SQL name
// (spaces written "_s_"), exactly; -1 when absent.
int FindColumnIndex(const XStr& fieldName, const XStrList& columns);
