#pragma once

#include "plugins/common/DecoderInstance.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The DSD audio of a source, read by byte: byte i of a channel holds DSD
// samples 8i to 8i + 7, the oldest in the highest bit.
class DsdReader {
public:
    virtual ~DsdReader() = default;
    virtual uint16_t Channels() const = 0;
    virtual uint32_t DsdRate() const = 0;       // one-bit samples per second and channel
    virtual uint64_t SampleCount() const = 0;   // DSD samples per channel
    // Reads bytes [first, first + count) of every channel, planar (all of
    // channel 0, then channel 1...), count bytes per channel; false on a
    // failure. Bytes past the end read as DSD silence (0x69).
    virtual bool Read(uint64_t first, uint32_t count, std::vector<uint8_t>& planar) = 0;
};

// A DSD decoder for any DsdReader: with "ForceDOP" it delivers DSD over PCM
// (24-bit frames at the DSD rate / 16, the markers 0x05 and 0xFA alternating
// per frame, 16 DSD bits oldest first in the upper two bytes); with
// "ForceNoneDOP" and by default PCM, through libavcodec's DSD decoder and
// libswresample, as 32-bit float at 176400 Hz.
class DsdDecoder : public DecoderInstance {
public:
    explicit DsdDecoder(const DebugLogContext* log);
    ~DsdDecoder() override;

protected:
    bool SetOther(std::u16string_view name, const CodecProperty& property) override;
    bool NextBlock(const uint8_t*& data, uint32_t& length) override;
    void Seek(int64_t sample) override;

    // Starts decoding reader and describes it in source (format, count,
    // length); false when it cannot be decoded.
    bool StartDsd(std::unique_ptr<DsdReader> reader, OpenedSource& source);
    bool HasDsd() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    bool forceDop_ = false;
};

// The DSF and DSDIFF reader of a file; null when the file is neither or
// cannot be read (error says why).
std::unique_ptr<DsdReader> OpenDsdFile(const XStr& path, uint64_t& fileSize, std::string& error);

// The DSF and DSDIFF decoder of the plug-in decoder/dsd.so.
class DsdFileDecoder : public DsdDecoder {
public:
    using DsdDecoder::DsdDecoder;

protected:
    std::span<const DecodesEntry> Decodes() const override;
    bool OpenSource(const XStr& path, int32_t flags, OpenedSource& source) override;
};
