/*
 * Holds one wave format record of variable length, either in the inline WAVEFORMATEX or, when
 * extra bytes follow it, in a heap block; onHeap_ says which one counts, and Get() resolves it for
 * the other methods. Copies, and the shorter record ToPlain builds, go through Set, which limits
 * cbSize to the bytes really held and ends in Establish, where zero rates are raised to 1.
 * FormatTag looks through an extensible record to the tag of its sub-format, so PCM and float are
 * treated alike in either form. Pointers from Get() go stale once the record is set, assigned or
 * moved from.
 */
#include "foundation/audio/WaveFormat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr size_t kPlainBytes = sizeof(WAVEFORMATEX);
constexpr size_t kExtensibleBytes = sizeof(WAVEFORMATEXTENSIBLE);
constexpr uint16_t kExtensibleExtra = kExtensibleBytes - kPlainBytes; // 22

struct SubFormat {
    const GUID* guid;
    uint16_t tag;
};

// The order in which an extensible format's sub-format is looked up.
constexpr SubFormat kSubFormats[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, 0x0001},   {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x0003},
    {&KSDATAFORMAT_SUBTYPE_ALAW, 0x0006},  {&KSDATAFORMAT_SUBTYPE_MULAW, 0x0007},
    {&KSDATAFORMAT_SUBTYPE_ADPCM, 0x0002}, {&KSDATAFORMAT_SUBTYPE_MPEG, 0x0050},
};

// Whole bytes only: 16 bits in 2 channels give a block of 4, and at 44100 Hz 176400 bytes per
// second; 4 bits in 1 channel give 0 for both, which Establish raises to 1 but the setters leave.
void RecomputeRates(WAVEFORMATEX& f)
{
    // Unsigned arithmetic: the fields come from files and plug-ins, and the
    // products are stored in 16 and 32 bits as the record holds them.
    f.nBlockAlign = static_cast<uint16_t>(static_cast<uint32_t>(f.wBitsPerSample) * f.nChannels / 8);
    f.nAvgBytesPerSec = static_cast<uint32_t>(f.nBlockAlign) * f.nSamplesPerSec;
}

} // namespace

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

WaveFormat::WaveFormat() { Establish(); }

WaveFormat::WaveFormat(const WAVEFORMATEX* source, size_t available) { Set(source, available); }

// Reports no failure: if the block for the extra bytes can't be had, the new object holds just the
// plain part with cbSize 0.
WaveFormat::WaveFormat(const WaveFormat& other) { Set(other); }

WaveFormat& WaveFormat::operator=(const WaveFormat& other)
{
    Set(other);
    return *this;
}

// Clearing the source's onHeap_ sends its Get() back to the inline record, so it never reads the
// block it gave away. It is left as a zeroed format with both rates at 1, still usable.
WaveFormat::WaveFormat(WaveFormat&& other) noexcept
    : inline_(other.inline_), heap_(std::move(other.heap_)), onHeap_(std::exchange(other.onHeap_, false))
{
    other.inline_ = {};
    other.Establish();
}

WaveFormat& WaveFormat::operator=(WaveFormat&& other) noexcept
{
    if (this != &other) {
        inline_ = other.inline_;
        heap_ = std::move(other.heap_);
        onHeap_ = std::exchange(other.onHeap_, false);
        other.inline_ = {};
        other.Establish();
    }
    return *this;
}

const WAVEFORMATEX* WaveFormat::Get() const
{
    return onHeap_ ? reinterpret_cast<const WAVEFORMATEX*>(heap_.GetData()) : &inline_;
}

WAVEFORMATEX* WaveFormat::Get() { return onHeap_ ? reinterpret_cast<WAVEFORMATEX*>(heap_.GetData()) : &inline_; }

size_t WaveFormat::GetSize() const { return onHeap_ ? heap_.GetSize() : kPlainBytes; }

void WaveFormat::Set(const WAVEFORMATEX* source, size_t available)
{
    if (source == Get())
        return;
    if (!source || available < kPlainBytes) {
        inline_ = {};
        onHeap_ = false;
        Establish();
        return;
    }
    // The smaller of what the record claims and what the caller has: a cbSize of 22 with 28 bytes
    // available keeps 10, and the stored cbSize becomes 10.
    const size_t extra = std::min<size_t>(source->cbSize, available - kPlainBytes);
    if (extra > 0) {
        // A fresh block first: source may lie inside the old heap copy.
        XBuffer copy;
        if (copy.Assign(source, kPlainBytes + extra)) {
            heap_ = std::move(copy);
            onHeap_ = true;
            Get()->cbSize = static_cast<uint16_t>(extra);
            Establish();
            return;
        }
        // Without memory for the extra bytes the plain part is all that
        // can be held; cbSize says so, so no reader looks past it.
    }
    std::memcpy(&inline_, source, kPlainBytes);
    inline_.cbSize = 0;
    onHeap_ = false;
    Establish();
}

void WaveFormat::Set(const WaveFormat& other)
{
    if (&other != this)
        Set(other.Get(), other.GetSize());
}

// Goes by FormatTag, so extensible PCM and float get their rates recomputed too, whatever the
// source stated; other formats keep their own non-zero values. The zero checks must come after the
// recomputation, which can itself yield 0.
void WaveFormat::Establish()
{
    WAVEFORMATEX& f = *Get();
    const uint16_t tag = FormatTag();
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT)
        RecomputeRates(f);
    if (f.nAvgBytesPerSec == 0)
        f.nAvgBytesPerSec = 1;
    if (f.nBlockAlign == 0)
        f.nBlockAlign = 1;
}

bool WaveFormat::IsExtensible() const
{
    const WAVEFORMATEX* f = Get();
    // The size is checked besides cbSize because callers can change cbSize through the writable
    // Get(); the cast to the longer struct must stay within the bytes held.
    return f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= kExtensibleExtra && GetSize() >= kExtensibleBytes;
}

const WAVEFORMATEXTENSIBLE* WaveFormat::GetExtensible() const
{
    return IsExtensible() ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(Get()) : nullptr;
}

WAVEFORMATEXTENSIBLE* WaveFormat::GetExtensible()
{
    return IsExtensible() ? reinterpret_cast<WAVEFORMATEXTENSIBLE*>(Get()) : nullptr;
}

// An extensible record whose sub-format isn't in the table yields WAVE_FORMAT_EXTENSIBLE itself,
// which ToPlain takes as having no plain equivalent.
uint16_t WaveFormat::FormatTag() const
{
    const WAVEFORMATEXTENSIBLE* x = GetExtensible();
    if (!x)
        return Get()->wFormatTag;
    for (const SubFormat& s : kSubFormats)
        if (x->SubFormat == *s.guid)
            return s.tag;
    return WAVE_FORMAT_EXTENSIBLE;
}

bool WaveFormat::ToPlain()
{
    const uint16_t tag = FormatTag();
    if (!IsExtensible() || tag == WAVE_FORMAT_EXTENSIBLE)
        return false;
    const WAVEFORMATEX* old = Get();
    // Bytes after the extensible part are kept and move up behind the plain header: a cbSize of 30
    // leaves 8, while the usual 22 leaves 0 and the result goes back to the inline record.
    const size_t trailing = old->cbSize - kExtensibleExtra;
    XBuffer plain;
    if (!plain.Assign(nullptr, kPlainBytes + trailing))
        return false;
    auto* f = reinterpret_cast<WAVEFORMATEX*>(plain.GetData());
    std::memcpy(f, old, kPlainBytes);
    f->cbSize = static_cast<uint16_t>(trailing);
    std::memcpy(plain.GetData() + kPlainBytes, reinterpret_cast<const uint8_t*>(old) + kExtensibleBytes, trailing);
    f->wFormatTag = tag;
    Set(f, plain.GetSize());
    return true;
}

void WaveFormat::SetChannels(uint16_t channels)
{
    // The mask assigns speakers to the old number of channels, so it is cleared when the count
    // changes; 0 means no assignment is given.
    if (WAVEFORMATEXTENSIBLE* x = GetExtensible(); x && x->Format.nChannels != channels)
        x->dwChannelMask = 0;
    WAVEFORMATEX& f = *Get();
    f.nChannels = channels;
    RecomputeRates(f);
}

void WaveFormat::SetBits(uint16_t bits)
{
    // The valid bits share a union with fields of other meaning for other formats, so they are
    // changed for PCM and float only, and only when the container size really changes.
    const uint16_t tag = FormatTag();
    if (WAVEFORMATEXTENSIBLE* x = GetExtensible();
        x && (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) && x->Format.wBitsPerSample != bits)
        x->Samples.wValidBitsPerSample = bits;
    WAVEFORMATEX& f = *Get();
    f.wBitsPerSample = bits;
    RecomputeRates(f);
}

// An extensible record stays extensible when the tag is in the table, with only its sub-format
// replaced. Otherwise the outer tag is overwritten, and the extra bytes and cbSize stay as they
// are. Rates are not recomputed here.
void WaveFormat::SetFormatTag(uint16_t tag)
{
    if (WAVEFORMATEXTENSIBLE* x = GetExtensible()) {
        for (const SubFormat& s : kSubFormats)
            if (s.tag == tag) {
                x->SubFormat = *s.guid;
                return;
            }
    }
    Get()->wFormatTag = tag;
}

int64_t WaveFormat::MsToBytes(int64_t ms)
{
    // The setters recompute without Establish and can leave a block of 0, which would divide by
    // zero below.
    WAVEFORMATEX& f = *Get();
    if (f.nBlockAlign == 0)
        f.nBlockAlign = 1;
    // 128-bit product: a length from a file times any byte rate stays exact.
    const __int128 align = f.nBlockAlign;
    // Dividing by the block size and multiplying again drops a partial block: 5 ms at 176400 bytes
    // per second is 882 bytes, and with blocks of 4 the result is 880. Negative times round toward
    // zero as well.
    const __int128 bytes = static_cast<__int128>(ms) * f.nAvgBytesPerSec / 1000 / align * align;
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::clamp(bytes, kMin, kMax));
}

XStr WaveFormat::Describe() const
{
    // Copies of the packed fields: the formatter takes its arguments by reference.
    const WAVEFORMATEX f = *Get();
    const uint16_t tag = f.wFormatTag, channels = f.nChannels, bits = f.wBitsPerSample;
    const uint16_t align = f.nBlockAlign, extra = f.cbSize;
    const auto rate = static_cast<int32_t>(f.nSamplesPerSec);
    const auto byteRate = static_cast<int32_t>(f.nAvgBytesPerSec);
    XStr text = XStr::Formatted(u"Format Tag: %u  Channels: %u  Bits per Sample: %u  Samples Per Second: %d  "
                                u"Bytes Per Second: %d  Block Align: %u  CB Size: %u",
                                tag, channels, bits, rate, byteRate, align, extra);
    if (IsExtensible())
        text += XStr::Formatted(u"  Extensible Sub-Format: %u", FormatTag());
    return text;
}

// Never 0, even for 0 or 4 bits; above that, whole bytes rounded down, so 24 bits give 3.
uint32_t WaveFormat::BytesPerSample() const
{
    const uint16_t bits = Get()->wBitsPerSample;
    return bits < 8 ? 1 : bits / 8u;
}

uint32_t WaveFormat::FrameBytes() const { return BytesPerSample() * Get()->nChannels; }
