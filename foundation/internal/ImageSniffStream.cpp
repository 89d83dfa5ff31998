/*
 * Gives image header readers bounds-checked bytes from memory, from a replayed prefix followed by
 * another stream, or from the codestream boxes of a JPEG XL container. The fixed-width readers all
 * go through ReadExact, which turns a short Read into KT::invalid_input. The two wrapping streams
 * pull from an inner stream they hold by reference, so using them moves that stream's position
 * too. The unboxer parses box headers through ReadBoxHeader and keeps its place in the current box
 * between reads.
 */
#include "foundation/internal/ImageSniffStream.h"

#include "foundation/KTException.h"
#include "foundation/KTThread.h"

#include <algorithm>
#include <cstring>

namespace ImageSniff {

uint64_t Stream::Skip(uint64_t count)
{
    // Plain streams discard through a small scratch area, stopping at the end.
    uint8_t scratch[256];
    uint64_t done = 0;
    while (done < count) {
        // A skip of 600 runs as 256, 256 and 88.
        size_t step = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, count - done));
        size_t got = Read(scratch, step);
        done += got;
        if (got < step)
            break;
    }
    return done;
}

void Stream::Seek(uint64_t)
{
    throw KT::invalid_input();
}

void Stream::ReadExact(uint8_t* buffer, size_t count)
{
    // The bytes of a short read are already consumed when this throws; the position is not put
    // back.
    if (Read(buffer, count) != count)
        throw KT::invalid_input();
}

void Stream::SkipExact(uint64_t count)
{
    if (Skip(count) != count)
        throw KT::invalid_input();
}

uint8_t Stream::ReadByte()
{
    uint8_t b;
    ReadExact(&b, 1);
    return b;
}

uint16_t Stream::ReadU16BE()
{
    uint8_t b[2];
    ReadExact(b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Stream::ReadU32BE()
{
    uint8_t b[4];
    ReadExact(b, 4);
    // Each byte is widened before its shift, because a promoted int would overflow when the top
    // byte is 0x80 or more.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

uint64_t Stream::ReadU64BE()
{
    // The high half gets its own statement because the operands of | have no fixed order of
    // evaluation.
    uint64_t high = ReadU32BE();
    return high << 32 | ReadU32BE();
}

uint16_t Stream::ReadU16LE()
{
    uint8_t b[2];
    ReadExact(b, 2);
    return static_cast<uint16_t>(b[1] << 8 | b[0]);
}

uint32_t Stream::ReadU32LE()
{
    uint8_t b[4];
    ReadExact(b, 4);
    return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}

size_t MemoryStream::Read(uint8_t* buffer, size_t count)
{
    // position_ never exceeds size_, so the subtraction cannot wrap.
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - position_));
    if (n > 0)
        std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

uint64_t MemoryStream::Skip(uint64_t count)
{
    uint64_t n = std::min(count, size_ - position_);
    position_ += n;
    return n;
}

void MemoryStream::Seek(uint64_t position)
{
    // Seeking exactly to the end is allowed; the next Read then returns 0.
    if (position > size_)
        throw KT::invalid_input();
    position_ = position;
}

size_t PrefixedStream::Read(uint8_t* buffer, size_t count)
{
    // One call can span both sources: with 8 prefix bytes left, a request for 12 takes 8 from the
    // prefix and 4 from the inner stream.
    size_t done = 0;
    while (done < count) {
        ThrowIfAborted();
        size_t got;
        if (prefixLeft_ > 0) {
            got = static_cast<size_t>(std::min<uint64_t>(count - done, prefixLeft_));
            std::memcpy(buffer + done, prefix_, got);
            prefix_ += got;
            prefixLeft_ -= got;
        } else {
            got = inner_.Read(buffer + done, count - done);
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

uint64_t PrefixedStream::Skip(uint64_t count)
{
    uint64_t fromPrefix = std::min(count, prefixLeft_);
    prefix_ += fromPrefix;
    prefixLeft_ -= fromPrefix;
    if (fromPrefix == count)
        return count;
    return fromPrefix + inner_.Skip(count - fromPrefix);
}

bool JxlUnboxStream::NextCodestreamBox()
{
    for (;;) {
        // A clean end between boxes ends the codestream; a header cut short
        // is a broken file.
        uint8_t first;
        if (inner_.Read(&first, 1) == 0)
            return false;
        uint8_t rest[7];
        inner_.ReadExact(rest, sizeof rest);
        uint8_t header[8] = {first, rest[0], rest[1], rest[2], rest[3], rest[4], rest[5], rest[6]};
        // ReadBoxHeader needs the header from its start, so the 8 consumed bytes are replayed. A
        // 64-bit size then comes straight from inner_, which is left at the box's content.
        PrefixedStream replay(header, sizeof header, inner_);
        BoxHeader box = ReadBoxHeader(replay);
        if (TypeIs(box.type, "jxlc")) {
            boxLeft_ = box.contentSize;
            toEnd_ = box.toEnd;
            return true;
        }
        if (TypeIs(box.type, "jxlp")) {
            // Without this check the subtraction of the index below would wrap to a huge length.
            if (!box.toEnd && box.contentSize < 4)
                throw KT::invalid_input();
            inner_.SkipExact(4); // part index
            boxLeft_ = box.toEnd ? 0 : box.contentSize - 4;
            toEnd_ = box.toEnd;
            return true;
        }
        // A box running to the end leaves no room for a later codestream box.
        if (box.toEnd)
            throw KT::invalid_input();
        inner_.SkipExact(box.contentSize);
    }
}

size_t JxlUnboxStream::Read(uint8_t* buffer, size_t count)
{
    size_t done = 0;
    // boxLeft_ starts at 0, so the first pass looks for a box, and an empty box simply leads to
    // the next.
    while (done < count && !ended_) {
        ThrowIfAborted();
        if (toEnd_) {
            size_t got = inner_.Read(buffer + done, count - done);
            done += got;
            if (got == 0)
                ended_ = true;
            continue;
        }
        if (boxLeft_ == 0) {
            if (!NextCodestreamBox())
                ended_ = true;
            continue;
        }
        size_t step = static_cast<size_t>(std::min<uint64_t>(count - done, boxLeft_));
        size_t got = inner_.Read(buffer + done, step);
        done += got;
        boxLeft_ -= got;
        // A box cut short ends the stream quietly here; the exact readers turn that into an error.
        if (got < step)
            ended_ = true;
    }
    return done;
}

BoxHeader ReadBoxHeader(Stream& stream)
{
    BoxHeader box{};
    uint32_t size = stream.ReadU32BE();
    stream.ReadExact(reinterpret_cast<uint8_t*>(box.type), 4);
    box.headerSize = 8;
    if (size == 0) {
        box.toEnd = true;
    } else if (size == 1) {
        uint64_t large = stream.ReadU64BE();
        if (large < 16)
            throw KT::invalid_input();
        box.headerSize = 16;
        // The large size counts its own 16 header bytes, so 24 means 8 bytes of content.
        box.contentSize = large - 16;
    } else if (size < 8) {
        throw KT::invalid_input();
    } else {
        box.contentSize = size - 8;
    }
    return box;
}

bool TypeIs(const char (&type)[4], const char* name)
{
    // type has no terminator, so exactly four bytes are compared.
    return std::memcmp(type, name, 4) == 0;
}

void ThrowIfAborted()
{
    KT::checkAbort();
}

} // namespace ImageSniff
