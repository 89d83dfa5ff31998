#pragma once

#include "server/didl/MediaObject.h"

#include <string>

// Objects and documents that several DIDL test files share.

// A music track with every property set (sort title included), two artists
// (one with a role), an actor, an author, two genres and two written resources
// plus one without protocolInfo, which is never written.
PLT_MediaItem FullTrack();

// A container with every common property and a child count.
PLT_MediaContainer FullContainer();

// The objects' texts inside the DIDL-Lite root element.
std::string DidlDocument(const std::string& objects);
