#pragma once

#include <cstddef>
#include <cstdint>

// The byte streams the image header readers work on. Every read is
// bounds-checked: the exact forms throw KT::invalid_input when the data ends
// early, and a seek beyond the end throws it too.
namespace ImageSniff {

class Stream {
public:
    virtual ~Stream() = default;

    // Reads up to count bytes; fewer means the data ended.
    virtual size_t Read(uint8_t* buffer, size_t count) = 0;
    // Discards up to count bytes and returns how many were discarded.
    virtual uint64_t Skip(uint64_t count);
    // Moves to an absolute position; only the memory stream can.
    virtual void Seek(uint64_t position);

    void ReadExact(uint8_t* buffer, size_t count);
    void SkipExact(uint64_t count);
    uint8_t ReadByte();
    uint16_t ReadU16BE();
    uint32_t ReadU32BE();
    uint64_t ReadU64BE();
    uint16_t ReadU16LE();
    uint32_t ReadU32LE();
};

// A read-only seekable view of a caller's bytes.
class MemoryStream final : public Stream {
public:
    MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t Read(uint8_t* buffer, size_t count) override;
    uint64_t Skip(uint64_t count) override;
    void Seek(uint64_t position) override;

private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// Replays bytes already read for the format probe before the rest of the
// inner stream. The prefix must outlive the stream.
class PrefixedStream final : public Stream {
public:
    PrefixedStream(const uint8_t* prefix, size_t prefixSize, Stream& inner)
        : prefix_(prefix), prefixLeft_(prefixSize), inner_(inner)
    {
    }

    size_t Read(uint8_t* buffer, size_t count) override;
    uint64_t Skip(uint64_t count) override;

private:
    const uint8_t* prefix_;
    uint64_t prefixLeft_;
    Stream& inner_;
};

// Yields only the codestream bytes of a boxed JPEG XL file ("jxlc", or the
// "jxlp" parts in order), skipping every other box.
class JxlUnboxStream final : public Stream {
public:
    explicit JxlUnboxStream(Stream& inner) : inner_(inner) {}

    size_t Read(uint8_t* buffer, size_t count) override;

private:
    // Reads box headers until a codestream box starts; false at the clean
    // end of the data.
    bool NextCodestreamBox();

    Stream& inner_;
    uint64_t boxLeft_ = 0;
    bool toEnd_ = false;
    bool ended_ = false;
};

// An ISO-BMFF box header: 32-bit size and four-letter type, with the 64-bit
// size form. toEnd marks a box that runs to the end of the data.
struct BoxHeader {
    char type[4];
    uint64_t headerSize;
    uint64_t contentSize;
    bool toEnd;
};

// Reads a box header; sizes 2 to 7, and a 64-bit size below 16, are invalid.
BoxHeader ReadBoxHeader(Stream& stream);

bool TypeIs(const char (&type)[4], const char* name);

// Throws KT::user_abort when the calling thread has been told to stop.
void ThrowIfAborted();

} // namespace ImageSniff
