#pragma once

#include <cstdint>

class clsDBInterface;
struct BrowseResult;
struct ControlPointProfile;

// Lists the children of container index into result: the one entry through
// which the browse worker, the name-path resolver and the container-path walk
// list a container. A control point whose profile has NoBrowse gets one text
// line; a "[Details]" menu its details; any other container what the node
// builders and the track list give, then its child menus. A container whose
// only child is one menu shows that menu's children instead, re-parented to
// it.
void GetChildren(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile);
