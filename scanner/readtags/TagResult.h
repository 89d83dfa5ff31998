#pragma once

#include "foundation/audio/CodecAbi.h"

#include <cstddef>
#include <cstdint>
#include <string>

class XTagList;

// The result file of the tag-reader program: "IDTG", the length L1 and the
// file's tags as a UTF-16LE tag block; "AUDP", L2 and the audio properties as
// a second block; "AUDI", L3 = 68 and the AudioInfo record. Lengths are
// little-endian 32-bit; the file holds exactly 24 + L1 + L2 + 68 bytes.

// The bytes of a result file.
std::string BuildTagResult(const XTagList& tags, const XTagList& properties, const AudioInfo& info);

enum class TagResultCheck {
    ok,
    empty,     // no bytes at all
    malformed, // a wrong mark, a length beyond the data, L3 not 68, bytes left over
};

// Checks a result file's bytes in the order the layout gives and, when they
// are sound, fills the three outputs (the lists are replaced). The outputs are
// left alone otherwise.
TagResultCheck ParseTagResult(const uint8_t* bytes, size_t size, XTagList& tags, XTagList& properties, AudioInfo& info);
