#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"

#include <cstdint>
#include <span>
#include <string_view>

// One "Decodes" or "StreamingDecodes" entry of a decoder plug-in.
struct DecodesEntry {
    const char16_t* type; // ".flac", "audio/mpeg"
    const char16_t* description;
};

// What a decoder learned when it opened a source.
struct OpenedSource {
    WaveFormat format;         // the format of every block it will deliver
    uint32_t bitrate = 0;      // bits per second of the source
    int64_t sampleCount = -1;  // exact frames it will deliver; -1 when unknown (a live stream)
    int64_t lengthMs = 0;      // 0 when unknown
    uint64_t fileSize = 0;
    bool tagsRead = false;     // tags were filled by the decoder itself
    XTagList tags;
};

// The instance behind the entry points of one decoder plug-in. It answers
// the list properties from the plug-in's tables, writes tags for "IDTags",
// and keeps the blocks Open hands back (tag and property blocks, valid until
// the next call). A plug-in implements the source-specific parts.
class DecoderInstance {
public:
    explicit DecoderInstance(const DebugLogContext* log);
    virtual ~DecoderInstance();
    DecoderInstance(const DecoderInstance&) = delete;
    DecoderInstance& operator=(const DecoderInstance&) = delete;

    // The entry points' work; exceptions are caught by the entry points.
    int32_t Get(std::u16string_view name, CodecProperty& property);
    int32_t Set(std::u16string_view name, CodecProperty& property);
    int32_t Open(DecoderOpenRequest& request);
    int32_t DecodeBlock(DecodedBlock& block);
    int32_t SetPosition(int64_t sample);

protected:
    virtual std::span<const DecodesEntry> Decodes() const = 0;
    virtual std::span<const DecodesEntry> StreamingDecodes() const { return {}; }
    // Properties beyond the common ones; false when not answered.
    virtual bool GetOther(std::u16string_view name, CodecProperty& property) { return false; }
    virtual bool SetOther(std::u16string_view name, const CodecProperty& property) { return false; }
    // Opens path (flags: kDecoderOpen*) and describes it in source. Tags are
    // read by the caller unless the decoder sets source.tagsRead.
    virtual bool OpenSource(const XStr& path, int32_t flags, OpenedSource& source) = 0;
    // The next block of whole frames in the opened format (valid until the
    // next call). False at the end of the data or on a failure. The base
    // reads one block ahead, so that the final block carries "last".
    virtual bool NextBlock(const uint8_t*& data, uint32_t& length) = 0;
    // Continues at frame sample (clamped to the source).
    virtual void Seek(int64_t sample) = 0;

    // Writes a debug line through the caller's log context.
    void Trace(const XStr& text) const;

private:
    // Copies the decoder's next non-empty block into buffer; false at the end.
    bool FetchInto(XBuffer& buffer);

    DebugLogContext log_{};
    WaveFormat format_;
    XBuffer tags_;
    XBuffer properties_;
    XBuffer delivered_; // the block handed out last
    XBuffer ahead_;     // the block after it, when havePending_
    bool havePending_ = false;
    bool opened_ = false;
    bool ended_ = false;
};

// Fills a block's 40-byte format from a format holder (the plain part with
// cbSize 0 when it is not extensible).
void SetBlockFormat(DecodedBlock& block, const WaveFormat& format);
// The format of integer PCM or float samples: plain up to two channels,
// extensible with the channel mask (the usual one for the count when mask is
// 0) for more.
WaveFormat PcmFormat(uint16_t channels, uint32_t rate, uint16_t bits, bool isFloat, uint32_t channelMask = 0);
// The UTF-8 text of a UTF-16 text from the caller (empty for null).
XStr TextOf(const char16_t* text);
