/*
 * Packs a tag reader's findings into one byte string and unpacks them again. Writer and parser
 * take the three blocks in the same fixed order. The parser moves one offset through the data and
 * fills its outputs after the last check, so a refused input changes none of them.
 */
#include "scanner/readtags/TagResult.h"

#include "foundation/core/XBuffer.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/formats/XTagList.h"

#include <cstring>

namespace {

// The record travels as raw memory, so writer and reader must agree on the layout of AudioInfo.
constexpr uint32_t kAudioInfoLength = sizeof(AudioInfo);

void AppendMark(std::string& out, const char* mark, uint32_t length)
{
    uint8_t lengthBytes[4];
    WriteUInt32LE(lengthBytes, length);
    out.append(mark, 4);
    out.append(reinterpret_cast<const char*>(lengthBytes), 4);
}

// The list is serialised first because its length goes in front of its bytes.
void AppendBlock(std::string& out, const char* mark, const XTagList& list)
{
    XBuffer block;
    SerializeTagList(list, block);
    AppendMark(out, mark, static_cast<uint32_t>(block.GetSize()));
    out.append(reinterpret_cast<const char*>(block.GetData()), block.GetSize());
}

// A block of the layout: its mark and length at offset, its bytes after them.
// Fails when fewer than 9 bytes remain or the mark differs; the length is cut
// to what remains.
bool TakeBlock(const uint8_t* bytes, uint64_t size, uint64_t& offset, const char* mark, uint64_t& blockStart,
    uint64_t& blockLength)
{
    // offset must not exceed size, or the unsigned subtraction would wrap; the cut below keeps
    // that true for the next call.
    if (size - offset <= 8 || std::memcmp(bytes + offset, mark, 4) != 0)
        return false;
    blockLength = ReadUInt32LE(bytes + offset + 4);
    blockStart = offset + 8;
    // With size 40, offset 0 and a stored length of 100, the block is cut to 32 bytes and offset
    // becomes 40, so the next block finds nothing and the parse fails.
    if (blockLength > size - blockStart)
        blockLength = size - blockStart;
    offset = blockStart + blockLength;
    return true;
}

} // namespace

std::string BuildTagResult(const XTagList& tags, const XTagList& properties, const AudioInfo& info)
{
    std::string out;
    AppendBlock(out, "IDTG", tags);
    AppendBlock(out, "AUDP", properties);
    AppendMark(out, "AUDI", kAudioInfoLength);
    out.append(reinterpret_cast<const char*>(&info), kAudioInfoLength);
    return out;
}

TagResultCheck ParseTagResult(const uint8_t* bytes, size_t size, XTagList& tags, XTagList& properties, AudioInfo& info)
{
    if (size == 0)
        return TagResultCheck::empty;
    uint64_t offset = 0;
    uint64_t tagsStart = 0;
    uint64_t tagsLength = 0;
    uint64_t propertiesStart = 0;
    uint64_t propertiesLength = 0;
    if (!TakeBlock(bytes, size, offset, "IDTG", tagsStart, tagsLength))
        return TagResultCheck::malformed;
    if (!TakeBlock(bytes, size, offset, "AUDP", propertiesStart, propertiesLength))
        return TagResultCheck::malformed;
    if (size - offset <= 8 || std::memcmp(bytes + offset, "AUDI", 4) != 0)
        return TagResultCheck::malformed;
    const uint32_t infoLength = ReadUInt32LE(bytes + offset + 4);
    offset += 8;
    // This length is compared exactly instead of being cut, which also refuses trailing bytes.
    if (infoLength != kAudioInfoLength || size - offset != infoLength)
        return TagResultCheck::malformed;
    ParseTagList(tags, bytes + tagsStart, static_cast<int64_t>(tagsLength));
    ParseTagList(properties, bytes + propertiesStart, static_cast<int64_t>(propertiesLength));
    std::memcpy(&info, bytes + offset, kAudioInfoLength);
    return TagResultCheck::ok;
}
