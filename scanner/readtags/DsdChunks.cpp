/*
 * Finds the audio format, the sound data size and the ID3v2 tag position of DSD files by reading
 * chunk headers through a caller's read function; the sound data are measured, not loaded. The DSF
 * reader takes its fields from a fixed 80-byte head and then follows two offsets. The DSDIFF
 * reader walks a chain of chunks, going one level down for the sound properties and the DST frame
 * header, and judges after the walk whether enough was found. Both reset info first and fill it as
 * they go, so after a failure it may be partly filled.
 */
#include "scanner/readtags/DsdChunks.h"

#include "foundation/core/XByteOrder.h"

#include <cstring>

namespace {

// The smallest ID3v2 tag: its 10-byte header.
constexpr uint64_t kId3HeaderBytes = 10;
// DSDIFF chunks never nest deeper than the sound property chunk; a file with
// more chunks than this is not a music file.
constexpr int kMaxChunks = 4096;

bool Fail(std::string& error, const char* reason)
{
    error = reason;
    return false;
}

bool IsMark(const uint8_t* bytes, const char* mark)
{
    // Compares exactly four bytes without looking for a terminator, so shorter ids are written
    // padded with spaces, as in "FS  ".
    return std::memcmp(bytes, mark, 4) == 0;
}

// One DSDIFF chunk header: its id, where its data start and how long they are
// (cut to the end of the enclosing range when the header claims more).
struct Chunk {
    uint8_t id[4];
    uint64_t dataOffset;
    uint64_t dataLength;
    bool cut;
};

// The chunk at offset inside [offset, end); false when no header fits.
bool ReadChunkHeader(const ByteReader& read, uint64_t offset, uint64_t end, Chunk& chunk)
{
    uint8_t header[12];
    // The padding byte of an odd chunk can put offset one past end, so that is tested before the
    // unsigned subtraction, which would otherwise wrap to a huge room.
    if (end < offset || end - offset < sizeof header || !read(offset, header, sizeof header))
        return false;
    std::memcpy(chunk.id, header, 4);
    chunk.dataOffset = offset + sizeof header;
    const uint64_t claimed = ReadUInt64BE(header + 4);
    // Compares the claim with the room left instead of adding it to the offset, since a claim near
    // the 64-bit maximum would overflow the sum.
    chunk.cut = claimed > end - chunk.dataOffset;
    chunk.dataLength = chunk.cut ? end - chunk.dataOffset : claimed;
    return true;
}

// The offset after a chunk: its data, padded to an even length.
uint64_t NextChunk(const Chunk& chunk)
{
    // Data of 5 bytes at offset 28 put the next header at 28 + 5 + 1 = 34.
    return chunk.dataOffset + chunk.dataLength + (chunk.dataLength & 1);
}

bool ReadSoundProperties(const ByteReader& read, const Chunk& prop, DsdStreamInfo& info, std::string& error)
{
    uint8_t kind[4];
    if (prop.dataLength < 4 || !read(prop.dataOffset, kind, 4) || !IsMark(kind, "SND "))
        return Fail(error, "DSDIFF property chunk is not a sound property chunk");
    const uint64_t end = prop.dataOffset + prop.dataLength;
    // The nested chunks start after the four-byte property kind.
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
        // Chunks of other ids are stepped over. After a cut chunk the offset is at or past end, so
        // the next header read stops the loop.
        offset = NextChunk(chunk);
    }
    // Succeeds even when no rate or channel chunk was met; the fields then keep their old values,
    // and ReadDffChunks refuses a zero in either.
    return true;
}

// The frame count and rate of DST-compressed sound data ("FRTE").
bool ReadDstFrames(const ByteReader& read, const Chunk& dst, uint32_t& frames, uint16_t& frameRate)
{
    const uint64_t end = dst.dataOffset + dst.dataLength;
    Chunk chunk{};
    // The frame header counts only as the very first chunk inside the sound data.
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
    // Whole seconds are split off first so that a large sample count is not multiplied by 1000.
    // With 4233600 samples at 2822400 per second this gives 1 * 1000 + 1411200 * 1000 / 2822400 =
    // 1500.
    return sampleCount / sampleRate * 1000 + (sampleCount % sampleRate) * 1000 / sampleRate;
}

bool ReadDsfChunks(const ByteReader& read, uint64_t fileSize, DsdStreamInfo& info, std::string& error)
{
    info = DsdStreamInfo{};
    // "DSD " (28 bytes) and "fmt " (52 bytes) come first, in that order.
    uint8_t head[28 + 52];
    if (fileSize < sizeof head || !read(0, head, sizeof head))
        return Fail(error, "DSF file is shorter than its headers");
    if (!IsMark(head, "DSD ") || ReadUInt64LE(head + 4) != 28)
        return Fail(error, "DSF file does not start with a DSD chunk");
    const uint8_t* fmt = head + 28;
    // A format chunk longer than 52 bytes is accepted, because the data chunk is looked for after
    // its stated size.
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

    const uint64_t fmtSize = ReadUInt64LE(fmt + 4);
    const uint64_t dataOffset = 28 + fmtSize;
    uint8_t data[12];
    // The size test comes first: a huge fmtSize could wrap dataOffset, and the later subtraction
    // relies on dataOffset being within the file. A missing data chunk is no failure; soundBytes
    // just stays 0.
    if (fmtSize <= fileSize - 28 && fileSize - dataOffset >= sizeof data && read(dataOffset, data, sizeof data)
        && IsMark(data, "data")) {
        const uint64_t claimed = ReadUInt64LE(data + 4);
        const uint64_t room = fileSize - dataOffset;
        // The stated size includes the chunk's own 12-byte header. A claim of 4108 with room for
        // 5000 gives 4096 bytes, one of 9000 is cut to 4988, and one below 12 gives 0.
        info.soundBytes = (claimed > room ? room : claimed) - (claimed >= 12 ? 12 : claimed);
    }

    const uint64_t metadata = ReadUInt64LE(head + 20);
    // A pointer of 0 means no tag. One that leaves less than a tag header before the end of the
    // file is ignored, and the file still counts as readable.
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
    // The form's size counts what follows its 12-byte header: in a file of 5000 bytes a claim of
    // 1000 ends the walk at 1012, and a claim of 6000 ends it at 5000.
    const uint64_t end = claimed > fileSize - 12 ? fileSize : 12 + claimed;

    bool haveProperties = false;
    bool haveSound = false;
    uint64_t offset = sizeof form;
    Chunk chunk{};
    for (int n = 0; n < kMaxChunks && ReadChunkHeader(read, offset, end, chunk); ++n) {
        if (IsMark(chunk.id, "PROP")) {
            if (!ReadSoundProperties(read, chunk, info, error))
                return false;
            haveProperties = true;
        } else if (IsMark(chunk.id, "DSD ")) {
            info.soundBytes = chunk.dataLength;
            haveSound = true;
        } else if (IsMark(chunk.id, "DST ")) {
            info.soundBytes = chunk.dataLength;
            info.compressed = true;
            uint32_t frames = 0;
            uint16_t frameRate = 0;
            // Needs the sample rate, so the property chunk has to come before the sound data. 750
            // frames at 75 per second and a rate of 2822400 give 28224000 samples. Without a
            // usable frame header the count stays 0 and the file is still accepted.
            if (ReadDstFrames(read, chunk, frames, frameRate) && frameRate > 0)
                info.sampleCount = static_cast<uint64_t>(frames) * info.sampleRate / frameRate;
            haveSound = true;
        } else if (IsMark(chunk.id, "ID3 ") && chunk.dataLength >= kId3HeaderBytes) {
            info.id3Offset = chunk.dataOffset;
            info.id3Length = chunk.dataLength;
        }
        // A cut chunk already reaches the end of the range, so nothing can follow it.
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
    // Each byte holds eight one-bit samples shared among the channels: 705600 bytes in 2 channels
    // are 2822400 samples each. This waits until after the zero check above, which keeps the
    // division valid.
    if (!info.compressed)
        info.sampleCount = info.soundBytes * 8 / info.channels;
    return true;
}
