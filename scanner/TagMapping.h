#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/core/XStr.h"

#include <cstdint>
#include <optional>

class XTagList;
struct LibraryContext;

// Turns what the tag-reader program found in an audio file into the tags the
// database writer stores: the audio properties as tags, the user's preformat
// renames, a title from the file name when there is none, split artist
// credits, normalised compilation, disc, track, year and ReplayGain values,
// artist and album artist derived from each other as the scan options say,
// an unknown-value text for every browse field the file leaves empty, and the
// user's per-field renames. The steps run in that order; later steps see the
// results of earlier ones.

// Reads and maps the tags of one file into tags (replaced). False when the
// tag-reader program failed for the file (the failure is logged; nothing
// else is done). Uses the context's tag reader, scan options, rename lists
// and field list.
bool ReadTagsForFile(LibraryContext& context, const XStr& path, XTagList& tags);

// The mapping alone: steps 2 to 16 over what the tag reader gave for path.
// The file's size is looked up unless the caller knows it already.
void MapTags(LibraryContext& context, const XStr& path, XTagList& tags, const XTagList& properties,
    const AudioInfo& info, std::optional<uint64_t> fileSize = std::nullopt);

// Makes the next count calls of MapTags throw std::bad_alloc, as running out
// of memory would. For tests of the callers' failure paths.
void FailTagMappingsForTesting(int count);

// Moves a disc number written at the end of the album name (", Disc 2",
// " (CD 1/2)", see DiscSuffixPatterns) into "disc", unless "disc" already
// holds a total ("1/2").
void StripDiscFromAlbum(XTagList& tags);
