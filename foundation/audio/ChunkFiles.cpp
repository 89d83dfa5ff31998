/*
 * Finds the audio data, format and ID3v2 tag in DSF, DSDIFF and Wave64 files, and writes a copy of
 * such a file with its tag replaced. The readers get their bytes through a ByteReader and the file
 * size, so they hold no file themselves and keep no state between calls. A rewrite first sniffs
 * the kind, lists the chunks as spans, computes the new header sizes, and then copies the spans
 * that are not tags. Sizes have to be known before the header is written because the output is
 * appended from front to back. The output is marked for commit only after the last write has
 * succeeded.
 */
#include "foundation/audio/ChunkFiles.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/core/XStr.h"
#include "foundation/files/XFile.h"

#include <algorithm>
#include <cstring>

namespace {

// The smallest ID3v2 tag: its 10-byte header.
constexpr uint64_t kId3HeaderBytes = 10;
// DSDIFF chunks never nest deeper than the sound property chunk; a file with
// more chunks than this is not a music file.
constexpr int kMaxChunks = 4096;

// Returns false in every case, so a reader can set the reason and leave in one return statement.
bool Fail(std::string& error, const char* reason)
{
    error = reason;
    return false;
}

// Compares exactly four bytes without looking for a terminator, so the caller must have at least
// four readable bytes at both pointers.
bool IsMark(const uint8_t* bytes, const char* mark)
{
    return std::memcmp(bytes, mark, 4) == 0;
}

// One DSDIFF chunk header: its id, where its data start and how long they are
// (cut to the end of the enclosing range when the header claims more).
struct Chunk {
    uint8_t id[4];
    uint64_t dataOffset;
    uint64_t dataLength;
    // Set when the header claimed more than the range holds. Nothing can follow such a chunk, so
    // the loops over a whole form stop at it.
    bool cut;
};

// The chunk at offset inside [offset, end); false when no header fits.
bool ReadChunkHeader(const ByteReader& read, uint64_t offset, uint64_t end, Chunk& chunk)
{
    uint8_t header[12];
    // Testing end < offset first keeps the subtraction from wrapping. The case does occur: the pad
    // byte of an odd last chunk can put the next offset one past end.
    if (end < offset || end - offset < sizeof header || !read(offset, header, sizeof header))
        return false;
    std::memcpy(chunk.id, header, 4);
    chunk.dataOffset = offset + sizeof header;
    const uint64_t claimed = ReadUInt64BE(header + 4);
    // Compares against the room left instead of adding claimed to the offset, which could overflow
    // with a huge length. With a header at 100 and end at 200 the data start at 112 and 88 bytes
    // remain, so a claim of 90 is cut to 88.
    chunk.cut = claimed > end - chunk.dataOffset;
    chunk.dataLength = chunk.cut ? end - chunk.dataOffset : claimed;
    return true;
}

// The offset after a chunk: its data, padded to an even length.
uint64_t NextChunk(const Chunk& chunk)
{
    // Five data bytes advance by six, four by four. The result may lie one past the enclosing
    // range, which ReadChunkHeader answers with false.
    return chunk.dataOffset + chunk.dataLength + (chunk.dataLength & 1);
}

// Takes the rate, channel count and compression from the nested chunks and skips ids it does not
// know. A missing rate or channel chunk is no error here: the fields stay 0 and ReadDffChunks
// rejects them after its loop.
bool ReadSoundProperties(const ByteReader& read, const Chunk& prop, DsdStreamInfo& info, std::string& error)
{
    uint8_t kind[4];
    if (prop.dataLength < 4 || !read(prop.dataOffset, kind, 4) || !IsMark(kind, "SND "))
        return Fail(error, "DSDIFF property chunk is not a sound property chunk");
    const uint64_t end = prop.dataOffset + prop.dataLength;
    // The four bytes of the property kind count as chunk data, so the nested chunks start right
    // after them.
    uint64_t offset = prop.dataOffset + 4;
    Chunk chunk{};
    for (int n = 0; n < kMaxChunks && ReadChunkHeader(read, offset, end, chunk); ++n) {
        if (IsMark(chunk.id, "FS  ")) {
            uint8_t rate[4];
            if (chunk.dataLength < 4 || !read(chunk.dataOffset, rate, 4))
                return Fail(error, "DSDIFF sample rate chunk is too short");
            info.sampleRate = ReadUInt32BE(rate);
        } else if (IsMark(chunk.id, "CHNL")) {
            uint8_t count[2];
            if (chunk.dataLength < 2 || !read(chunk.dataOffset, count, 2))
                return Fail(error, "DSDIFF channel chunk is too short");
            info.channels = ReadUInt16BE(count);
        } else if (IsMark(chunk.id, "CMPR")) {
            uint8_t type[4];
            if (chunk.dataLength < 4 || !read(chunk.dataOffset, type, 4))
                return Fail(error, "DSDIFF compression chunk is too short");
            if (IsMark(type, "DST "))
                info.compressed = true;
            else if (!IsMark(type, "DSD "))
                return Fail(error, "DSDIFF compression type is unknown");
        }
        offset = NextChunk(chunk);
    }
    return true;
}

// The frame count and rate of DST-compressed sound data ("FRTE").
bool ReadDstFrames(const ByteReader& read, const Chunk& dst, uint32_t& frames, uint16_t& frameRate)
{
    const uint64_t end = dst.dataOffset + dst.dataLength;
    Chunk chunk{};
    // The frame chunk must be the very first one inside the sound data; it is not searched for
    // further on. Its six bytes are a 32-bit frame count followed by a 16-bit rate.
    if (!ReadChunkHeader(read, dst.dataOffset, end, chunk) || !IsMark(chunk.id, "FRTE") || chunk.dataLength < 6)
        return false;
    uint8_t bytes[6];
    if (!read(chunk.dataOffset, bytes, 6))
        return false;
    frames = ReadUInt32BE(bytes);
    frameRate = ReadUInt16BE(bytes + 4);
    return true;
}

} // namespace

uint64_t DsdStreamInfo::LengthMs() const
{
    if (sampleRate == 0)
        return 0;
    // Whole seconds and the remainder are converted apart, so that a large sample count is never
    // multiplied by 1000 as a whole. At 2822400 samples per second, 7056000 samples give 2 * 1000
    // plus 1411200 * 1000 / 2822400 = 500, so 2500 ms.
    return sampleCount / sampleRate * 1000 + (sampleCount % sampleRate) * 1000 / sampleRate;
}

bool ReadDsfChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error)
{
    // Clears what an earlier call left behind. After a failure info may be partly filled, so it is
    // only meaningful when true is returned.
    info = DsdStreamInfo{};
    // "DSD " (28 bytes) and "fmt " (52 bytes) come first, in that order.
    uint8_t head[28 + 52];
    if (fileSize < sizeof head || !read(0, head, sizeof head))
        return Fail(error, "DSF file is shorter than its headers");
    if (!IsMark(head, "DSD ") || ReadUInt64LE(head + 4) != 28)
        return Fail(error, "DSF file does not start with a DSD chunk");
    const uint8_t* fmt = head + 28;
    // A format chunk longer than 52 bytes is accepted; its first 52 bytes are used and its stated
    // size then leads to the data chunk.
    if (!IsMark(fmt, "fmt ") || ReadUInt64LE(fmt + 4) < 52)
        return Fail(error, "DSF format chunk is missing");
    if (ReadUInt32LE(fmt + 16) != 0)
        return Fail(error, "DSF format is not raw DSD");
    const uint32_t channels = ReadUInt32LE(fmt + 24);
    info.sampleRate = ReadUInt32LE(fmt + 28);
    const uint32_t bits = ReadUInt32LE(fmt + 32);
    info.sampleCount = ReadUInt64LE(fmt + 36);
    if (channels < 1 || channels > 6)
        return Fail(error, "DSF channel count is out of range");
    if (info.sampleRate == 0)
        return Fail(error, "DSF sample rate is 0");
    if (bits != 1 && bits != 8)
        return Fail(error, "DSF bits per sample is neither 1 nor 8");
    info.channels = static_cast<uint16_t>(channels);

    info.blockPerChannel = ReadUInt32LE(fmt + 44);
    info.lsbFirst = bits == 1;
    if (info.blockPerChannel == 0 || info.blockPerChannel > (1u << 20))
        return Fail(error, "DSF block size is out of range");

    const uint64_t fmtSize = ReadUInt64LE(fmt + 4);
    const uint64_t dataOffset = 28 + fmtSize;
    uint8_t data[12];
    // The size test must come first: once fmtSize is known to fit in the file, dataOffset cannot
    // have wrapped and fileSize - dataOffset cannot go below zero. Without a valid data chunk the
    // function still succeeds, with soundOffset and soundBytes left at 0.
    if (fmtSize <= fileSize - 28 && fileSize - dataOffset >= sizeof data && read(dataOffset, data, sizeof data)
        && IsMark(data, "data")) {
        const uint64_t claimed = ReadUInt64LE(data + 4);
        const uint64_t room = fileSize - dataOffset;
        info.soundOffset = dataOffset + sizeof data;
        // The stored length includes the 12-byte chunk header, and so does room. A claim of 1012
        // with 5000 bytes left gives 1000 sound bytes; a claim below 12 gives 0 when it fits, not
        // a wrapped number.
        info.soundBytes = (claimed > room ? room : claimed) - (claimed >= 12 ? 12 : claimed);
    }

    const uint64_t metadata = ReadUInt64LE(head + 20);
    // A pointer of 0, one past the file or one with less than a tag header behind it means no tag,
    // not a broken file. Otherwise everything up to the end of the file counts as the tag's range.
    if (metadata != 0 && metadata < fileSize && fileSize - metadata >= kId3HeaderBytes) {
        info.id3Offset = metadata;
        info.id3Length = fileSize - metadata;
    }
    return true;
}

bool ReadDffChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error)
{
    info = DsdStreamInfo{};
    uint8_t form[16];
    if (fileSize < sizeof form || !read(0, form, sizeof form))
        return Fail(error, "DSDIFF file is shorter than its form header");
    if (!IsMark(form, "FRM8") || !IsMark(form + 12, "DSD "))
        return Fail(error, "DSDIFF file does not start with a DSD form");
    const uint64_t claimed = ReadUInt64BE(form + 4);
    // The form size counts from byte 12, after the id and the size field. In a file of 1000 bytes
    // a claim of 988 ends at 1000, and a claim of 5000 is cut to 1000. The size check above keeps
    // fileSize - 12 from wrapping.
    const uint64_t end = claimed > fileSize - 12 ? fileSize : 12 + claimed;

    bool haveProperties = false;
    bool haveSound = false;
    uint64_t offset = sizeof form;
    Chunk chunk{};
    // Ends when no further header fits, so a few stray bytes at the end are ignored. Even an empty
    // chunk moves the offset on by its 12-byte header.
    for (int n = 0; n < kMaxChunks && ReadChunkHeader(read, offset, end, chunk); ++n) {
        if (IsMark(chunk.id, "PROP")) {
            if (!ReadSoundProperties(read, chunk, info, error))
                return false;
            haveProperties = true;
        } else if (IsMark(chunk.id, "DSD ")) {
            info.soundOffset = chunk.dataOffset;
            info.soundBytes = chunk.dataLength;
            haveSound = true;
        } else if (IsMark(chunk.id, "DST ")) {
            info.soundOffset = chunk.dataOffset;
            info.soundBytes = chunk.dataLength;
            info.compressed = true;
            uint32_t frames = 0;
            uint16_t frameRate = 0;
            // Uses the sample rate, so the property chunk has to come before the sound data for a
            // count other than 0. For 750 frames at 75 per second and a rate of 2822400 the count
            // is 28224000. The product of two 32-bit values fits in 64 bits.
            if (ReadDstFrames(read, chunk, frames, frameRate) && frameRate > 0)
                info.sampleCount = static_cast<uint64_t>(frames) * info.sampleRate / frameRate;
            haveSound = true;
        } else if (IsMark(chunk.id, "ID3 ") && chunk.dataLength >= kId3HeaderBytes) {
            info.id3Offset = chunk.dataOffset;
            info.id3Length = chunk.dataLength;
        }
        if (chunk.cut)
            break;
        offset = NextChunk(chunk);
    }
    if (!haveProperties)
        return Fail(error, "DSDIFF file has no sound property chunk");
    if (info.channels == 0 || info.sampleRate == 0)
        return Fail(error, "DSDIFF file names no channels or no sample rate");
    if (!haveSound)
        return Fail(error, "DSDIFF file has no sound data");
    // Every byte holds eight one-bit samples of one channel: 1000 bytes for two channels are 4000
    // samples each. This waits until after the loop because the chunks that give the channels and
    // the sound length are both needed.
    if (!info.compressed)
        info.sampleCount = info.soundBytes * 8 / info.channels;
    return true;
}

namespace {

// The last 12 bytes shared by the chunk GUIDs looked up here; the first four bytes tell the chunks
// apart. The GUID that opens the file ends differently and has its own table below.
constexpr uint8_t kWave64Suffix[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kRiff64Suffix[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};

void WriteUInt64BE(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

bool IsWave64Guid(const uint8_t* guid, const char* fourcc)
{
    return std::memcmp(guid, fourcc, 4) == 0 && std::memcmp(guid + 4, kWave64Suffix, 12) == 0;
}

// One chunk of a file for a rewrite: its id and the bytes it takes from the
// start of its header, padding included.
struct Span {
    // Wide enough for a Wave64 GUID. DSDIFF ids fill the first four bytes and leave the rest zero.
    uint8_t id[16];
    uint64_t offset;
    uint64_t size;
};

// The chunks of a Wave64 file after its 40-byte header.
bool ListWave64Chunks(const ByteReader& read, uint64_t fileSize, std::vector<Span>& chunks)
{
    uint64_t offset = 40;
    for (int n = 0; n < kMaxChunks && offset + 24 <= fileSize; ++n) {
        Span chunk{};
        uint8_t header[24];
        if (!read(offset, header, sizeof header))
            return false;
        std::memcpy(chunk.id, header, 16);
        const uint64_t size = ReadUInt64LE(header + 16);
        // A Wave64 size includes the 24-byte header, so a smaller one is invalid and could keep
        // the loop from advancing. Unlike a DSDIFF chunk, one that runs past the file is refused,
        // not cut.
        if (size < 24 || size > fileSize - offset)
            return false;
        chunk.offset = offset;
        // Chunks start on multiples of eight, so a size of 30 takes up 32 bytes. The last chunk
        // may lack its padding, hence the limit at the end of the file.
        chunk.size = std::min<uint64_t>((size + 7) & ~uint64_t{7}, fileSize - offset);
        chunks.push_back(chunk);
        offset += chunk.size;
    }
    return true;
}

// The chunks of a DSDIFF form after its 16-byte header.
bool ListDffSpans(const ByteReader& read, uint64_t fileSize, std::vector<Span>& chunks)
{
    uint8_t form[16];
    if (fileSize < sizeof form || !read(0, form, sizeof form))
        return false;
    const uint64_t claimed = ReadUInt64BE(form + 4);
    const uint64_t end = claimed > fileSize - 12 ? fileSize : 12 + claimed;
    uint64_t offset = sizeof form;
    Chunk chunk{};
    for (int n = 0; n < kMaxChunks && ReadChunkHeader(read, offset, end, chunk); ++n) {
        Span span{};
        std::memcpy(span.id, chunk.id, 4);
        span.offset = offset;
        // The pad byte of the last chunk may be absent, so the span stops at the end of the form
        // and a copy never asks for bytes beyond it.
        span.size = std::min(NextChunk(chunk), end) - offset;
        chunks.push_back(span);
        if (chunk.cut)
            break;
        offset = NextChunk(chunk);
    }
    return true;
}

// Copies length bytes of source from offset to the end of destination.
bool CopyRange(XFile& source, XFileRewrite& destination, uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> buffer(1 << 20);
    // Positions the source itself because the ByteReader of the rewrite shares this handle and
    // moves it. After this one seek the pieces are read in sequence.
    if (!source.Seek(static_cast<int64_t>(offset), XFile::kStart))
        return false;
    while (length > 0) {
        // At most 1 MiB per round, so the cast to 32 bits loses nothing however long the range is.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, buffer.size()));
        bool failed = false;
        if (source.Read(buffer.data(), piece, &failed) != piece || failed)
            return false;
        if (!destination.Write(buffer.data(), piece, XFile::kEnd))
            return false;
        length -= piece;
    }
    return true;
}

} // namespace

// Each length test stands before its compare, so a short head is never read past its end. DSF is
// recognised from four bytes, the other two need 16.
ChunkFileKind SniffChunkFile(const uint8_t* head, size_t length)
{
    if (length >= 16 && std::memcmp(head, "riff", 4) == 0 && std::memcmp(head + 4, kRiff64Suffix, 12) == 0)
        return ChunkFileKind::Wave64;
    if (length >= 4 && std::memcmp(head, "DSD ", 4) == 0)
        return ChunkFileKind::Dsf;
    if (length >= 16 && std::memcmp(head, "FRM8", 4) == 0 && std::memcmp(head + 12, "DSD ", 4) == 0)
        return ChunkFileKind::Dff;
    return ChunkFileKind::None;
}

bool ReadWave64Chunks(const ByteReader& read, uint64_t fileSize, Wave64Info& info, std::string& error)
{
    info = Wave64Info{};
    std::vector<Span> chunks;
    if (!ListWave64Chunks(read, fileSize, chunks))
        return Fail(error, "Wave64 chunks run past the file");
    bool haveData = false;
    for (const Span& chunk : chunks) {
        if (IsWave64Guid(chunk.id, "fmt ") && chunk.size >= 24 + 16) {
            // The span includes padding, so format may carry a few bytes more than the structure:
            // 18 bytes of format make a chunk of 42, padded to 48, and 24 bytes are kept.
            info.format.resize(static_cast<size_t>(std::min<uint64_t>(chunk.size - 24, 40)));
            if (!read(chunk.offset + 24, info.format.data(), info.format.size()))
                return Fail(error, "Wave64 format chunk cannot be read");
        } else if (IsWave64Guid(chunk.id, "data")) {
            uint8_t header[24];
            if (!read(chunk.offset, header, sizeof header))
                return Fail(error, "Wave64 data chunk cannot be read");
            // The length is read again from the header because the span's size is rounded up. For
            // 1001 data bytes the header says 1025 and the span 1032; taking 24 from the header's
            // value gives 1001 without the padding.
            info.dataBytes = std::min<uint64_t>(ReadUInt64LE(header + 16), chunk.size) - 24;
            haveData = true;
        }
    }
    if (info.format.empty() || !haveData)
        return Fail(error, "Wave64 file without format or data");
    return true;
}

bool FindChunkFileTag(const ByteReader& read, uint64_t fileSize, ChunkFileKind kind, TagPlace& place)
{
    // Reset first, so a failed call leaves length 0. A readable file without a tag also has length
    // 0 but returns true.
    place = TagPlace();
    DsdStreamInfo dsd;
    std::string error;
    std::vector<Span> chunks;
    switch (kind) {
    case ChunkFileKind::Dsf:
    case ChunkFileKind::Dff:
        if (!(kind == ChunkFileKind::Dsf ? ReadDsfChunks(read, fileSize, dsd, error)
                                          : ReadDffChunks(read, fileSize, dsd, error)))
            return false;
        place.offset = dsd.id3Offset;
        place.length = dsd.id3Offset != 0 ? dsd.id3Length : 0;
        return true;
    case ChunkFileKind::Wave64:
        if (!ListWave64Chunks(read, fileSize, chunks))
            return false;
        for (const Span& chunk : chunks) {
            if (IsWave64Guid(chunk.id, "id3 ") && chunk.size >= 24 + kId3HeaderBytes) {
                place.offset = chunk.offset + 24;
                // Includes the chunk's padding, so up to seven bytes may follow the tag itself.
                // When several tag chunks exist, the last one wins.
                place.length = chunk.size - 24;
            }
        }
        return true;
    case ChunkFileKind::None:
        break;
    }
    return false;
}

bool ReplaceChunkFileTag(const std::string& path, const std::vector<uint8_t>& tag)
{
    const XStr target(path.c_str(), true);
    XFile source;
    if (!source.OpenPath(target, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    const int64_t size = source.GetSize();
    if (size < 16)
        return false;
    const uint64_t fileSize = static_cast<uint64_t>(size);
    const ByteReader read = [&](uint64_t offset, uint8_t* out, size_t length) {
        bool failed = false;
        return offset + length <= fileSize && source.Seek(static_cast<int64_t>(offset), XFile::kStart) &&
               source.Read(out, static_cast<uint32_t>(length), &failed) == length && !failed;
    };
    // Sized for the DSF headers: 28 + 52 + 12 bytes. The first 16 are enough to tell the kind and
    // are also the whole DSDIFF form header; the DSF case loads the rest.
    uint8_t head[92] = {};
    if (!read(0, head, 16))
        return false;
    const ChunkFileKind kind = SniffChunkFile(head, 16);

    XFileRewrite out;
    if (!out.Begin(target))
        return false;
    // Stays false until the outcome is known, and every break below that leaves early keeps
    // written false.
    out.commit = false;
    bool written = false;
    std::vector<Span> chunks;
    DsdStreamInfo dsd;
    std::string error;
    switch (kind) {
    case ChunkFileKind::Dsf: {
        // Header, format and data chunks stay; the tag follows the data.
        if (!ReadDsfChunks(read, fileSize, dsd, error) || dsd.soundOffset != 92 || !read(0, head, 92))
            break;
        const uint64_t dataEnd = dsd.soundOffset + dsd.soundBytes;
        // Three fields depend on the new layout: the total file size at 12, the tag pointer at 20
        // and the data chunk's size at 84, which counts its own 12-byte header. With 8192 sound
        // bytes and a tag of 100, dataEnd is 8284, the total 8384 and the data size 8204.
        WriteUInt64LE(head + 12, dataEnd + tag.size());
        // A pointer of 0 is what ReadDsfChunks takes as no tag.
        WriteUInt64LE(head + 20, tag.empty() ? 0 : dataEnd);
        WriteUInt64LE(head + 84, 12 + dsd.soundBytes);
        // Copies the sound bytes and nothing after them, so an old tag behind the data is dropped.
        written = out.Write(head, 92, XFile::kEnd) && CopyRange(source, out, 92, dsd.soundBytes) &&
                  (tag.empty() || out.Write(tag.data(), static_cast<uint32_t>(tag.size()), XFile::kEnd));
        break;
    }
    case ChunkFileKind::Dff: {
        if (!ListDffSpans(read, fileSize, chunks))
            break;
        // Starts at 4 for the form type, which lies after the size field and is therefore part of
        // the form's size.
        uint64_t formSize = 4;
        for (const Span& chunk : chunks)
            formSize += std::memcmp(chunk.id, "ID3 ", 4) == 0 ? 0 : chunk.size;
        // The form size counts the pad byte: a tag of 101 bytes adds 12 + 101 + 1 = 114.
        const uint64_t tagChunk = tag.empty() ? 0 : 12 + tag.size() + (tag.size() & 1);
        WriteUInt64BE(head + 4, formSize + tagChunk);
        written = out.Write(head, 16, XFile::kEnd);
        for (const Span& chunk : chunks) {
            if (written && std::memcmp(chunk.id, "ID3 ", 4) != 0)
                written = CopyRange(source, out, chunk.offset, chunk.size);
        }
        if (written && !tag.empty()) {
            uint8_t header[12] = {'I', 'D', '3', ' '};
            // The chunk's own length leaves the pad byte out, as NextChunk adds it again when
            // reading.
            WriteUInt64BE(header + 4, tag.size());
            const uint8_t pad = 0;
            written = out.Write(header, 12, XFile::kEnd) &&
                      out.Write(tag.data(), static_cast<uint32_t>(tag.size()), XFile::kEnd) &&
                      ((tag.size() & 1) == 0 || out.Write(&pad, 1, XFile::kEnd));
        }
        break;
    }
    case ChunkFileKind::Wave64: {
        uint8_t riff[40];
        if (!read(0, riff, sizeof riff) || !ListWave64Chunks(read, fileSize, chunks))
            break;
        // Unlike the DSDIFF form size, the Wave64 total covers the whole file, its 40-byte header
        // included.
        uint64_t total = 40;
        for (const Span& chunk : chunks)
            total += IsWave64Guid(chunk.id, "id3 ") ? 0 : chunk.size;
        // Rounded up to a multiple of eight: a tag of 101 bytes makes 125 with its header and
        // takes up 128.
        const uint64_t tagChunk = tag.empty() ? 0 : (24 + tag.size() + 7) & ~uint64_t{7};
        WriteUInt64LE(riff + 16, total + tagChunk);
        written = out.Write(riff, sizeof riff, XFile::kEnd);
        for (const Span& chunk : chunks) {
            if (written && !IsWave64Guid(chunk.id, "id3 "))
                written = CopyRange(source, out, chunk.offset, chunk.size);
        }
        if (written && !tag.empty()) {
            uint8_t header[24] = {'i', 'd', '3', ' '};
            std::memcpy(header + 4, kWave64Suffix, 12);
            // The size without padding, here 125 for a tag of 101 bytes; ListWave64Chunks does the
            // rounding when it reads the chunk.
            WriteUInt64LE(header + 16, 24 + tag.size());
            const uint8_t padding[8] = {};
            // The rounding leaves at most seven bytes to fill, so the eight zero bytes are always
            // enough.
            written = out.Write(header, 24, XFile::kEnd) &&
                      out.Write(tag.data(), static_cast<uint32_t>(tag.size()), XFile::kEnd) &&
                      out.Write(padding, static_cast<uint32_t>(tagChunk - 24 - tag.size()), XFile::kEnd);
        }
        break;
    }
    case ChunkFileKind::None:
        break;
    }
    out.commit = written;
    // Finish stands first so that it runs after a failed write too; with the operands swapped, a
    // false written would skip it.
    return out.Finish() && written;
}
