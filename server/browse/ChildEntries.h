#pragma once

#include <cstdint>

class clsDBInterface;
struct BrowseResult;
struct ChildRef;

// The two orders of a browse answer and the library-details lines.
//
// Both orders compare keys with CompareNatural (accents folded, A to Z case
// ignored, digit runs by value); a container's key is its sort text, or its
// name when that is empty; an entry's key is its SortText, or its Title.

// -1, 0 or 1 comparing the keys of two registered containers.
int CompareContainers(const clsDBInterface& db, int32_t a, int32_t b);
// -1, 0 or 1 comparing the keys of two children of result: a full entry's
// key, or a listed track's sort key (while the listing is built).
int CompareChildEntries(const BrowseResult& result, const ChildRef& a, const ChildRef& b);
// Sorts result's Containers by CompareContainers, ascending or descending.
// Equal keys keep their listed order.
void SortContainers(const clsDBInterface& db, BrowseResult& result, bool descending);
// Sorts result's Order by CompareChildEntries, ascending. Equal keys keep
// their listed order.
void SortChildEntries(BrowseResult& result);

// Two text lines under parent: the number of tracks and " Tracks", then the
// number of albums that have tracks and " Albums" (both 0 without a media
// database).
void AddLibraryDetails(clsDBInterface& db, int32_t parent, BrowseResult& result);
