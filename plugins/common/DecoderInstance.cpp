/*
 * Carries out the calls of a decoder plug-in's entry points on one source and builds the format
 * records handed to the caller. Open has to succeed first: it takes the format and other facts
 * from OpenSource and points the request at buffers the instance keeps. DecodeBlock then works one
 * block ahead of what it delivers, so it knows whether another follows. SetPosition drops that
 * waiting block and lets decoding go on, even after the end.
 */
#include "plugins/common/DecoderInstance.h"

#include "plugins/common/PluginTags.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The usual speaker positions for a channel count (front left, right,
// centre, low frequency, back left, right, side left, right).
uint32_t DefaultChannelMask(uint16_t channels)
{
    // The index is the channel count: 2 gives 0x3 (the front pair), 6 gives 0x3F, and 8 gives
    // 0x63F, which adds the side pair. A count above 8 gets 0, which names no speaker.
    static constexpr uint32_t kMasks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    return channels < std::size(kMasks) ? kMasks[channels] : 0;
}

bool IsStreamAddress(const XStr& path)
{
    return path.Find(u"://") != 0;
}

} // namespace

XStr TextOf(const char16_t* text)
{
    return text ? XStr(text) : XStr();
}

WaveFormat PcmFormat(uint16_t channels, uint32_t rate, uint16_t bits, bool isFloat, uint32_t channelMask)
{
    WAVEFORMATEXTENSIBLE record{};
    record.Format.wFormatTag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    record.Format.nChannels = channels;
    record.Format.nSamplesPerSec = rate;
    record.Format.wBitsPerSample = bits;
    if (channels > 2) {
        record.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        // The extensible record is 40 bytes and its WAVEFORMATEX part 18, so 22 bytes follow.
        record.Format.cbSize = 22;
        record.Samples.wValidBitsPerSample = bits;
        record.dwChannelMask = channelMask ? channelMask : DefaultChannelMask(channels);
        record.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    }
    return WaveFormat(&record.Format, sizeof record);
}

void SetBlockFormat(DecodedBlock& block, const WaveFormat& format)
{
    std::memset(&block.format, 0, sizeof block.format);
    const size_t size = std::min(format.GetSize(), sizeof block.format);
    std::memcpy(&block.format, format.Get(), size);
    // A source shorter than 40 bytes leaves no full extension in the block, so cbSize must not
    // announce one.
    if (size < sizeof block.format && block.format.Format.cbSize != 0)
        block.format.Format.cbSize = 0;
}

DecoderInstance::DecoderInstance(const DebugLogContext* log)
{
    if (log)
        log_ = *log;
}

DecoderInstance::~DecoderInstance() = default;

void DecoderInstance::Trace(const XStr& text) const
{
    if (log_.writeTrace)
        log_.writeTrace(log_.owner, text.GetText(), 1);
}

int32_t DecoderInstance::Get(std::u16string_view name, CodecProperty& property)
{
    const bool streaming = name == kPropertyStreamingDecodes;
    if (streaming || name == kPropertyDecodes) {
        const std::span<const DecodesEntry> entries = streaming ? StreamingDecodes() : Decodes();
        // An index outside the table answers 0, so a caller can count up from 0 until the list
        // ends.
        if (property.index < 0 || static_cast<size_t>(property.index) >= entries.size())
            return 0;
        property.text1 = entries[static_cast<size_t>(property.index)].type;
        property.text2 = entries[static_cast<size_t>(property.index)].description;
        return 1;
    }
    return GetOther(name, property) ? 1 : 0;
}

int32_t DecoderInstance::Set(std::u16string_view name, CodecProperty& property)
{
    if (name == kPropertyIdTags) {
        // text1 holds the path of the file. Null data is accepted only with length 0, which stands
        // for an empty tag list.
        if (!property.text1 || (!property.data && property.dataLength != 0))
            return 0;
        XTagList tags;
        ParseTagList(tags, property.data, property.dataLength);
        return WriteFileTags(XStr(property.text1), tags) ? 1 : 0;
    }
    return SetOther(name, property) ? 1 : 0;
}

int32_t DecoderInstance::Open(DecoderOpenRequest& request)
{
    // Cleared before anything can fail, so that after a failed Open both DecodeBlock and
    // SetPosition answer 0.
    opened_ = false;
    ended_ = false;
    havePending_ = false;
    if (!request.path)
        return 0;
    const XStr path(request.path);
    OpenedSource source;
    if (!OpenSource(path, request.flags, source))
        return 0;
    format_ = source.format;

    tags_ = XBuffer();
    if ((request.flags & kDecoderOpenTags) != 0) {
        // The result is not needed: ReadFileTags leaves the list empty on failure, and the file
        // still opens.
        if (!source.tagsRead && !IsStreamAddress(path))
            ReadFileTags(path, source.tags);
        SerializeTagList(source.tags, tags_);
        request.tags = tags_.GetData();
        request.tagsLength = static_cast<uint32_t>(tags_.dataLength);
    }
    XTagList properties;
    // An unknown count (-1) adds no item, so the caller can tell it from a real count of 0.
    if (source.sampleCount >= 0)
        properties.Add(kSampleCountItem, XStr::FromInt64(source.sampleCount).GetText());
    SerializeTagList(properties, properties_);
    request.properties = properties_.GetData();
    request.propertiesLength = static_cast<uint32_t>(properties_.dataLength);

    AudioInfo& audio = request.audio;
    std::memset(&audio, 0, sizeof audio);
    std::memcpy(&audio, format_.Get(), std::min<size_t>(format_.GetSize(), 40));
    audio.bitrate = source.bitrate;
    audio.lengthMs = source.lengthMs;
    audio.fileSize = source.fileSize;
    opened_ = true;
    return 1;
}

bool DecoderInstance::FetchInto(XBuffer& buffer)
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    do {
        if (!NextBlock(data, length))
            return false;
    } while (length == 0 || !data);
    return buffer.Assign(data, length);
}

int32_t DecoderInstance::DecodeBlock(DecodedBlock& block)
{
    if (!opened_ || ended_)
        return 0;
    if (!havePending_ && !FetchInto(ahead_)) {
        ended_ = true;
        return 0;
    }
    // With blocks A and B, the first call delivers A while B is read into the other buffer, so A's
    // bytes stay intact for the caller. The second call delivers B, finds nothing more and sets
    // last; a third returns 0.
    std::swap(delivered_, ahead_);
    havePending_ = FetchInto(ahead_);
    block.data = delivered_.GetData();
    block.length = static_cast<uint32_t>(delivered_.dataLength);
    SetBlockFormat(block, format_);
    block.last = havePending_ ? 0 : 1;
    ended_ = !havePending_;
    return 1;
}

int32_t DecoderInstance::SetPosition(int64_t sample)
{
    if (!opened_)
        return 0;
    Seek(std::max<int64_t>(0, sample));
    // The block read ahead belongs to the old position and would otherwise be played first after
    // the jump.
    havePending_ = false;
    ended_ = false;
    return 1;
}
