/*
 * Finds and replaces ID3 tags in Wave64, DSF and DSDIFF files, and reads the sound layout of the
 * two DSD formats. SniffChunkFile tells the kind from the first bytes, and that picks either a
 * fixed-header reader or a chunk walker. The walkers check each chunk against the space left
 * before listing it, and the tag search and the rewrite build on those bounds. A tag is never
 * replaced in place: ReplaceChunkFileTag writes a whole new copy and marks it for commit only when
 * every step succeeded.
 */
#include "plugins/common/ChunkFiles.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/core/XStr.h"
#include "foundation/files/XFile.h"

#include <algorithm>
#include <cstring>

namespace {

// Wave64 names its chunks by 16-byte ids: four readable letters, then a 12-byte tail. The chunks
// looked up here share this tail, while the outer header is recognised by the other one.
constexpr uint8_t kWave64Suffix[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint8_t kRiff64Suffix[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};

uint64_t ReadUInt64BE(const uint8_t* in)
{
    return (static_cast<uint64_t>(ReadUInt32BE(in)) << 32) | ReadUInt32BE(in + 4);
}

void WriteUInt64LE(uint8_t* out, uint64_t value)
{
    WriteUInt32LE(out, static_cast<uint32_t>(value));
    WriteUInt32LE(out + 4, static_cast<uint32_t>(value >> 32));
}

void WriteUInt64BE(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

bool IsWave64Guid(const uint8_t* guid, const char* fourcc)
{
    return std::memcmp(guid, fourcc, 4) == 0 && std::memcmp(guid + 4, kWave64Suffix, 12) == 0;
}

// One chunk of a file: where its header starts and how many bytes it takes
// with header and padding.
struct Chunk {
    // Wave64 fills all 16 bytes; DSDIFF uses the first four and leaves the rest zero.
    uint8_t id[16];
    uint64_t offset;
    // As padding is included, a payload length derived from this can exceed the size stored in the
    // chunk by the pad bytes.
    uint64_t size;
};

// The chunks of a Wave64 file after its 40-byte header.
bool ListWave64Chunks(const ByteReader& read, uint64_t fileSize, std::vector<Chunk>& chunks)
{
    uint64_t offset = 40;
    // A remainder too short for a chunk header ends the list without an error.
    while (offset + 24 <= fileSize) {
        Chunk chunk{};
        uint8_t header[24];
        if (!read(offset, header, sizeof header))
            return false;
        std::memcpy(chunk.id, header, 16);
        const uint64_t size = ReadUInt64LE(header + 16);
        // A Wave64 size includes its own 24-byte header, so a smaller value is invalid, and zero
        // would keep the loop in place. Comparing with the space left avoids a sum that could
        // overflow.
        if (size < 24 || size > fileSize - offset)
            return false;
        chunk.offset = offset;
        // Chunks start at multiples of 8: a size of 30 takes up 32 bytes. The last chunk may lack
        // its padding, so it is cut at the end of the file.
        chunk.size = std::min<uint64_t>((size + 7) & ~uint64_t{7}, fileSize - offset);
        chunks.push_back(chunk);
        offset += chunk.size;
    }
    return true;
}

// The chunks of a DSDIFF form after its 16-byte header ("FRM8", size, "DSD ").
bool ListDffChunks(const ByteReader& read, uint64_t fileSize, std::vector<Chunk>& chunks)
{
    uint8_t form[16];
    if (!read(0, form, sizeof form))
        return false;
    // The form's size leaves out the 12 bytes of its id and size field: a stored 1000 ends the
    // form at 1012. What lies behind that is not listed.
    const uint64_t formEnd = std::min<uint64_t>(fileSize, 12 + ReadUInt64BE(form + 4));
    uint64_t offset = 16;
    while (offset + 12 <= formEnd) {
        Chunk chunk{};
        uint8_t header[12];
        if (!read(offset, header, sizeof header))
            return false;
        std::memcpy(chunk.id, header, 4);
        const uint64_t size = ReadUInt64BE(header + 4);
        // Unlike in Wave64, the size excludes the chunk's 12-byte header. The loop condition keeps
        // this subtraction from going below zero.
        if (size > formEnd - offset - 12)
            return false;
        chunk.offset = offset;
        // Odd data is followed by one pad byte: 5 bytes of data take 12 + 5 + 1 = 18.
        chunk.size = std::min<uint64_t>(12 + size + (size & 1), formEnd - offset);
        chunks.push_back(chunk);
        offset += chunk.size;
    }
    return true;
}

bool ReadDsfLayout(const ByteReader& read, uint64_t fileSize, DsdLayout& layout, std::string& error)
{
    // The three fixed parts in a row: 28 bytes of file header, 52 of format chunk and the 12-byte
    // header of the data chunk, which thus starts at 80.
    uint8_t header[92];
    if (fileSize < sizeof header || !read(0, header, sizeof header)) {
        error = "the DSF header is cut short";
        return false;
    }
    if (std::memcmp(header + 28, "fmt ", 4) != 0 || std::memcmp(header + 80, "data", 4) != 0) {
        error = "not the DSF chunk order";
        return false;
    }
    const uint32_t formatId = ReadUInt32LE(header + 44);
    const uint32_t channels = ReadUInt32LE(header + 52);
    const uint32_t bits = ReadUInt32LE(header + 60);
    // The fields are filled before they are checked, so the layout may be used only after a true
    // result.
    layout.kind = ChunkFileKind::Dsf;
    layout.sampleRate = ReadUInt32LE(header + 56);
    layout.sampleCount = ReadUInt64LE(header + 64);
    layout.blockPerChannel = ReadUInt32LE(header + 72);
    layout.lsbFirst = bits == 1;
    const uint64_t dataSize = ReadUInt64LE(header + 84);
    // The lower limit on dataSize also protects the subtraction of 12 below.
    if (formatId != 0 || channels < 1 || channels > 8 || (bits != 1 && bits != 8) || layout.sampleRate == 0 ||
        layout.blockPerChannel == 0 || layout.blockPerChannel > (1u << 20) || dataSize < 12) {
        error = "an unsupported DSF format";
        return false;
    }
    layout.channels = static_cast<uint16_t>(channels);
    layout.dataOffset = 92;
    // The data chunk's size includes its 12-byte header, so 8204 means 8192 bytes of sound. A file
    // that was cut short gives what is there.
    layout.dataLength = std::min<uint64_t>(dataSize - 12, fileSize - 92);
    return true;
}

bool ReadDffLayout(const ByteReader& read, uint64_t fileSize, DsdLayout& layout, std::string& error)
{
    std::vector<Chunk> chunks;
    if (!ListDffChunks(read, fileSize, chunks)) {
        error = "broken DSDIFF chunks";
        return false;
    }
    layout.kind = ChunkFileKind::Dff;
    layout.lsbFirst = false;
    // DSDIFF interleaves its channels byte by byte, which is a block of one byte per channel.
    layout.blockPerChannel = 1;
    bool haveSound = false;
    for (const Chunk& chunk : chunks) {
        if (std::memcmp(chunk.id, "PROP", 4) == 0) {
            // "SND " and its sub-chunks.
            uint8_t kind[4];
            // 16 bytes are the chunk header and the four letters of the property type; the
            // sub-chunks start right after them.
            if (chunk.size < 16 || !read(chunk.offset + 12, kind, 4) || std::memcmp(kind, "SND ", 4) != 0)
                continue;
            uint64_t offset = chunk.offset + 16;
            const uint64_t end = chunk.offset + chunk.size;
            while (offset + 12 <= end) {
                uint8_t header[12];
                if (!read(offset, header, sizeof header))
                    return false;
                const uint64_t size = ReadUInt64BE(header + 4);
                // An oversized sub-chunk only ends this walk, and the values found so far still
                // count. A failed read, in contrast, gives up the whole file.
                if (size > end - offset - 12)
                    break;
                uint8_t body[8] = {};
                // The fields wanted lie in the first few bytes, so long bodies are not loaded. The
                // tests on want keep a short body from supplying a value it doesn't hold.
                const size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof body));
                if (!read(offset + 12, body, want))
                    return false;
                if (std::memcmp(header, "FS  ", 4) == 0 && want >= 4)
                    layout.sampleRate = ReadUInt32BE(body);
                else if (std::memcmp(header, "CHNL", 4) == 0 && want >= 2)
                    layout.channels = ReadUInt16BE(body);
                else if (std::memcmp(header, "CMPR", 4) == 0 && want >= 4)
                    layout.compressed = std::memcmp(body, "DSD ", 4) != 0;
                offset += 12 + size + (size & 1);
            }
        } else if (std::memcmp(chunk.id, "DSD ", 4) == 0) {
            layout.dataOffset = chunk.offset + 12;
            layout.dataLength = chunk.size - 12;
            haveSound = true;
        } else if (std::memcmp(chunk.id, "DST ", 4) == 0) {
            layout.compressed = true;
        }
    }
    // This comes before the check for missing sound, since a compressed file may have no "DSD "
    // chunk and would otherwise get the wrong message.
    if (layout.compressed) {
        error = "DST-compressed DSDIFF";
        return false;
    }
    if (!haveSound || layout.channels < 1 || layout.channels > 8 || layout.sampleRate == 0) {
        error = "a DSDIFF file without DSD sound";
        return false;
    }
    // Drops an incomplete last group of channel bytes. With 6 channels, 100 bytes become 96, and
    // 96 / 6 * 8 gives 128 one-bit samples per channel.
    layout.dataLength -= layout.dataLength % layout.channels;
    layout.sampleCount = layout.dataLength / layout.channels * 8;
    return true;
}

// Copies length bytes of source from offset to the end of destination.
bool CopyRange(XFile& source, XFileRewrite& destination, uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> buffer(1 << 20);
    if (!source.Seek(static_cast<int64_t>(offset), XFile::kStart))
        return false;
    while (length > 0) {
        // Copying in pieces of at most 1 MiB keeps memory use flat for large files and makes the
        // cast to 32 bits lossless.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, buffer.size()));
        bool failed = false;
        // A short read counts as failure, since the new headers already promise the full length.
        if (source.Read(buffer.data(), piece, &failed) != piece || failed)
            return false;
        if (!destination.Write(buffer.data(), piece, XFile::kEnd))
            return false;
        length -= piece;
    }
    return true;
}

} // namespace

ChunkFileKind SniffChunkFile(const uint8_t* head, size_t length)
{
    // The length is tested before each comparison, so a short head is never read past its end.
    // "DSD " at the start means DSF; at byte 12 of an "FRM8" form it means DSDIFF.
    if (length >= 16 && std::memcmp(head, "riff", 4) == 0 && std::memcmp(head + 4, kRiff64Suffix, 12) == 0)
        return ChunkFileKind::Wave64;
    if (length >= 4 && std::memcmp(head, "DSD ", 4) == 0)
        return ChunkFileKind::Dsf;
    if (length >= 16 && std::memcmp(head, "FRM8", 4) == 0 && std::memcmp(head + 12, "DSD ", 4) == 0)
        return ChunkFileKind::Dff;
    return ChunkFileKind::None;
}

bool ReadDsdLayout(const ByteReader& read, uint64_t fileSize, DsdLayout& layout, std::string& error)
{
    // Clears what an earlier call left, because the DSDIFF reader sets several fields only when it
    // meets their chunk.
    layout = DsdLayout();
    uint8_t head[16];
    if (fileSize < sizeof head || !read(0, head, sizeof head)) {
        error = "the file is too short";
        return false;
    }
    switch (SniffChunkFile(head, sizeof head)) {
    case ChunkFileKind::Dsf:
        return ReadDsfLayout(read, fileSize, layout, error);
    case ChunkFileKind::Dff:
        return ReadDffLayout(read, fileSize, layout, error);
    case ChunkFileKind::Wave64:
    case ChunkFileKind::None:
        break;
    }
    error = "neither DSF nor DSDIFF";
    return false;
}

bool FindChunkFileTag(const ByteReader& read, uint64_t fileSize, ChunkFileKind kind, TagPlace& place)
{
    // A true result says that the file could be searched, not that it has a tag; without one,
    // place stays as it is set here.
    place = TagPlace();
    std::vector<Chunk> chunks;
    switch (kind) {
    case ChunkFileKind::Dsf: {
        uint8_t header[28];
        if (!read(0, header, sizeof header))
            return false;
        const uint64_t pointer = ReadUInt64LE(header + 20);
        // Zero stands for no tag, and a pointer past the end is treated the same way. The tag
        // reaches to the end of the file: in 10000 bytes, a pointer of 9000 gives a length of
        // 1000.
        if (pointer != 0 && pointer < fileSize) {
            place.offset = pointer;
            place.length = fileSize - pointer;
        }
        return true;
    }
    case ChunkFileKind::Dff:
        if (!ListDffChunks(read, fileSize, chunks))
            return false;
        for (const Chunk& chunk : chunks) {
            // The search goes on after a hit, so the last tag chunk wins. The length includes a
            // pad byte: a 21-byte tag is reported as 22.
            if (std::memcmp(chunk.id, "ID3 ", 4) == 0) {
                place.offset = chunk.offset + 12;
                place.length = chunk.size - 12;
            }
        }
        return true;
    case ChunkFileKind::Wave64:
        if (!ListWave64Chunks(read, fileSize, chunks))
            return false;
        for (const Chunk& chunk : chunks) {
            if (IsWave64Guid(chunk.id, "id3 ")) {
                // Padding is part of this length as well: a tag of 30 bytes sits in a chunk of 56
                // and is reported as 32.
                place.offset = chunk.offset + 24;
                place.length = chunk.size - 24;
            }
        }
        return true;
    case ChunkFileKind::None:
        break;
    }
    return false;
}

// An empty tag removes the one in the file. For each kind the old tag is left out of the copy, the
// sizes in the header are computed anew and the new tag goes to the end.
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
    // Reads move the position of the shared source file, which is why CopyRange seeks for itself
    // before it starts.
    const ByteReader read = [&](uint64_t offset, uint8_t* out, size_t length) {
        bool failed = false;
        return offset + length <= fileSize && source.Seek(static_cast<int64_t>(offset), XFile::kStart) &&
               source.Read(out, static_cast<uint32_t>(length), &failed) == length && !failed;
    };
    uint8_t head[92] = {};
    if (!read(0, head, 16))
        return false;
    const ChunkFileKind kind = SniffChunkFile(head, 16);

    XFileRewrite out;
    if (!out.Begin(target))
        return false;
    // A break out of the switch before the writing leaves written false, so an unsuitable file
    // ends with nothing to commit.
    out.commit = false;
    bool written = false;
    std::vector<Chunk> chunks;
    switch (kind) {
    case ChunkFileKind::Dsf: {
        // Header, format and data chunks stay; the tag follows the data.
        if (fileSize < 92 || !read(0, head, 92))
            break;
        // The data chunk starts at 80 and its size includes its header: 8204 puts the end at 8284.
        // Whatever follows, such as an old tag, is not copied.
        const uint64_t dataEnd = 80 + ReadUInt64LE(head + 84);
        if (dataEnd > fileSize || dataEnd < 92)
            break;
        // The total file size and the tag's position have to match the new copy. With the data
        // ending at 8284, a tag of 1000 bytes gives 9284 and 8284.
        WriteUInt64LE(head + 12, dataEnd + tag.size());
        WriteUInt64LE(head + 20, tag.empty() ? 0 : dataEnd);
        written = out.Write(head, 92, XFile::kEnd) && CopyRange(source, out, 92, dataEnd - 92) &&
                  (tag.empty() || out.Write(tag.data(), static_cast<uint32_t>(tag.size()), XFile::kEnd));
        break;
    }
    case ChunkFileKind::Dff: {
        if (!ListDffChunks(read, fileSize, chunks))
            break;
        // The form's size counts the four letters of the form type but not the 12 bytes before
        // them. With 100 bytes of other chunks and a 21-byte tag it becomes 4 + 100 + 34 = 138.
        uint64_t formSize = 4;
        for (const Chunk& chunk : chunks)
            formSize += std::memcmp(chunk.id, "ID3 ", 4) == 0 ? 0 : chunk.size;
        const uint64_t tagChunk = tag.empty() ? 0 : 12 + tag.size() + (tag.size() & 1);
        WriteUInt64BE(head + 4, formSize + tagChunk);
        written = out.Write(head, 16, XFile::kEnd);
        for (const Chunk& chunk : chunks) {
            // The chunks keep their order and are copied with header and padding; after a failed
            // write the rest are skipped.
            if (written && std::memcmp(chunk.id, "ID3 ", 4) != 0)
                written = CopyRange(source, out, chunk.offset, chunk.size);
        }
        if (written && !tag.empty()) {
            uint8_t header[12] = {'I', 'D', '3', ' '};
            // The chunk states the bare tag size; the pad byte counts only in the size of the
            // form.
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
        // Here the total includes the 40-byte file header, unlike the form size of DSDIFF.
        uint64_t total = 40;
        for (const Chunk& chunk : chunks)
            total += IsWave64Guid(chunk.id, "id3 ") ? 0 : chunk.size;
        // Rounded up to a multiple of 8: a 30-byte tag needs 24 + 30 = 54 bytes and takes 56.
        const uint64_t tagChunk = tag.empty() ? 0 : (24 + tag.size() + 7) & ~uint64_t{7};
        WriteUInt64LE(riff + 16, total + tagChunk);
        written = out.Write(riff, sizeof riff, XFile::kEnd);
        for (const Chunk& chunk : chunks) {
            if (written && !IsWave64Guid(chunk.id, "id3 "))
                written = CopyRange(source, out, chunk.offset, chunk.size);
        }
        if (written && !tag.empty()) {
            uint8_t header[24] = {'i', 'd', '3', ' '};
            std::memcpy(header + 4, kWave64Suffix, 12);
            // The stored size includes the header but not the padding, 54 in that example; the 2
            // bytes left over are written as zeros. At most 7 are ever needed, so the padding
            // array suffices.
            WriteUInt64LE(header + 16, 24 + tag.size());
            const uint8_t padding[8] = {};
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
    // Finish comes first in the condition so that it runs after a failure too and ends the rewrite
    // that Begin started.
    return out.Finish() && written;
}
