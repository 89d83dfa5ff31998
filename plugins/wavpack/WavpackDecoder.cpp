/*
 * Decodes WavPack files to little-endian PCM, or hands their DSD to the base class. OpenSource
 * opens the file through WavpackFile, whose callbacks let libwavpack read from our file class, and
 * then picks a path: DSD audio goes to DsdDecoder through a WavpackDsdReader, anything else fills
 * pcm_. From then on pcm_ is the switch: NextBlock and Seek serve PCM while it is set and forward
 * to DsdDecoder while it is null. Each path keeps its own position beside libwavpack's.
 */
#include "plugins/wavpack/WavpackDecoder.h"

#include "foundation/files/XFile.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr DecodesEntry kDecodes[] = {
    {u".wv", u"WavPack"},
};

constexpr int32_t kBlockFrames = 4096;

// libwavpack reads through our file class.
class WavpackFile {
public:
    // This body runs before file_ is destroyed, so the context is closed while its callbacks still
    // have a file.
    ~WavpackFile()
    {
        if (context)
            WavpackCloseFile(context);
    }

    bool Open(const XStr& path, int flags, std::string& error)
    {
        if (!file_.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
            error = "the file cannot be opened";
            return false;
        }
        size = file_.GetSize();
        char message[80] = {};
        // libwavpack keeps "this" as the stream's id, so the object must stay at its address while
        // the context lives; its users hold it by unique_ptr. The null is the correction stream: a
        // hybrid file is decoded without one.
        context = WavpackOpenFileInputEx64(&kReader, this, nullptr, message, flags, 0);
        if (!context)
            error = message;
        return context != nullptr;
    }

    WavpackContext* context = nullptr;
    int64_t size = 0;

private:
    static WavpackFile* Of(void* id) { return static_cast<WavpackFile*>(id); }

    static int32_t ReadBytes(void* id, void* data, int32_t count)
    {
        WavpackFile& self = *Of(id);
        auto* out = static_cast<uint8_t*>(data);
        int32_t placed = 0;
        // A pushed-back byte is delivered first and counts towards the request: for 10 bytes with
        // one held, 9 are read from the file and 10 are reported.
        if (count > 0 && self.pushedBack_ >= 0) {
            *out++ = static_cast<uint8_t>(self.pushedBack_);
            self.pushedBack_ = -1;
            ++placed;
        }
        bool failed = false;
        placed += static_cast<int32_t>(self.file_.Read(out, static_cast<uint32_t>(count - placed), &failed));
        return failed ? 0 : placed;
    }
    // The stream is read-only: writing reports no bytes, and Truncate fails.
    static int32_t WriteBytes(void*, void*, int32_t) { return 0; }
    static int64_t GetPos(void* id)
    {
        WavpackFile& self = *Of(id);
        // With a byte held, the file is one ahead of what the library has consumed: at file
        // position 33 this reports 32.
        return self.file_.GetPosition() - (self.pushedBack_ >= 0 ? 1 : 0);
    }
    static int SetPosAbs(void* id, int64_t position)
    {
        // The held byte belongs to the old position and must not turn up after a seek.
        Of(id)->pushedBack_ = -1;
        return Of(id)->file_.Seek(position, XFile::kStart) ? 0 : -1;
    }
    static int SetPosRel(void* id, int64_t delta, int mode)
    {
        WavpackFile& self = *Of(id);
        // A relative move counts from the library's position, not the file's. With a byte held and
        // the file at 101, the library is at 100; moving by 10 must reach 110, so the file moves
        // by 9.
        if (mode == SEEK_CUR && self.pushedBack_ >= 0)
            --delta;
        self.pushedBack_ = -1;
        const int origin = mode == SEEK_CUR ? XFile::kCurrent : mode == SEEK_END ? XFile::kEnd : XFile::kStart;
        return self.file_.Seek(delta, origin) ? 0 : -1;
    }
    static int PushBackByte(void* id, int c)
    {
        // There is one slot, so a second push before a read replaces the first.
        Of(id)->pushedBack_ = c;
        return c;
    }
    static int64_t GetLength(void* id) { return Of(id)->size; }
    static int CanSeek(void*) { return 1; }
    static int Truncate(void*) { return -1; }
    // The file belongs to WavpackFile, so closing the context leaves it alone.
    static int CloseReader(void*) { return 0; }

    static inline WavpackStreamReader64 kReader = {ReadBytes, WriteBytes, GetPos, SetPosAbs, SetPosRel,
        PushBackByte, GetLength, CanSeek, Truncate, CloseReader};

    XFile file_;
    int pushedBack_ = -1;
};

// The DSD of a WavPack file opened with its DSD as bytes (8 samples each,
// the oldest in the highest bit).
class WavpackDsdReader : public DsdReader {
public:
    explicit WavpackDsdReader(std::unique_ptr<WavpackFile> file) : file_(std::move(file))
    {
        channels_ = static_cast<uint16_t>(WavpackGetNumChannels(file_->context));
        bytes_ = WavpackGetNumSamples64(file_->context);
    }

    uint16_t Channels() const override { return channels_; }
    uint32_t DsdRate() const override { return WavpackGetNativeSampleRate(file_->context); }
    // One libwavpack sample here is a byte per channel, so 1000 of them are 8000 DSD samples. A
    // negative count, meaning an unknown length, becomes 0.
    uint64_t SampleCount() const override { return bytes_ < 0 ? 0 : static_cast<uint64_t>(bytes_) * 8; }

    bool Read(uint64_t first, uint32_t count, std::vector<uint8_t>& planar) override
    {
        // Filled beforehand so that a short unpack, as at the end of the file, leaves 0x69 in the
        // remaining places; the call still returns true.
        planar.assign(static_cast<size_t>(count) * channels_, 0x69);
        // Consecutive reads carry on without a seek; first, count and next_ are all in bytes per
        // channel.
        if (static_cast<int64_t>(first) != next_) {
            if (!WavpackSeekSample64(file_->context, static_cast<int64_t>(first)))
                return false;
            next_ = static_cast<int64_t>(first);
        }
        samples_.resize(static_cast<size_t>(count) * channels_);
        const uint32_t got = WavpackUnpackSamples(file_->context, samples_.data(), count);
        next_ += got;
        // Interleaved samples become one run per channel: with a count of 4096, byte i of channel
        // 1 lands at 4096 + i.
        for (uint32_t i = 0; i < got; ++i) {
            for (uint16_t c = 0; c < channels_; ++c)
                planar[static_cast<size_t>(c) * count + i] = static_cast<uint8_t>(samples_[static_cast<size_t>(i) * channels_ + c]);
        }
        return true;
    }

private:
    std::unique_ptr<WavpackFile> file_;
    uint16_t channels_ = 0;
    int64_t bytes_ = 0;
    int64_t next_ = 0;
    std::vector<int32_t> samples_;
};

} // namespace

// State of an open PCM file. The count and position are in frames, while samples holds one entry
// per channel: 100 stereo frames take 200.
struct WavpackDecoder::Pcm {
    std::unique_ptr<WavpackFile> file;
    uint16_t channels = 0;
    int bytesPerSample = 2; // of the output
    bool isFloat = false;
    int shift = 0;          // 8-bit samples become 16-bit
    int64_t count = 0;
    int64_t position = 0;
    std::vector<int32_t> samples;
    std::vector<uint8_t> output;
};

WavpackDecoder::WavpackDecoder(const DebugLogContext* log) : DsdDecoder(log) {}

WavpackDecoder::~WavpackDecoder() = default;

std::span<const DecodesEntry> WavpackDecoder::Decodes() const
{
    return kDecodes;
}

bool WavpackDecoder::OpenSource(const XStr& path, int32_t flags, OpenedSource& source)
{
    // Dropped first, so that neither a failed open nor a DSD file leaves NextBlock serving the
    // previous PCM file.
    pcm_.reset();
    auto file = std::make_unique<WavpackFile>();
    std::string error;
    if (!file->Open(path, OPEN_DSD_NATIVE, error)) {
        Trace(XStr::Formatted(u"WavPack file not opened: %s", XStr(error.c_str(), true)));
        return false;
    }
    source.fileSize = static_cast<uint64_t>(std::max<int64_t>(0, file->size));
    WavpackContext* context = file->context;
    const int64_t samples = WavpackGetNumSamples64(context);
    const int channels = WavpackGetNumChannels(context);
    if (samples < 0 || samples > MAX_WAVPACK_SAMPLES || channels < 1 || channels > 8)
        return false;
    if ((WavpackGetQualifyMode(context) & QMODE_DSD_AUDIO) != 0)
        return StartDsd(std::make_unique<WavpackDsdReader>(std::move(file)), source);

    auto pcm = std::make_unique<Pcm>();
    const int bits = WavpackGetBitsPerSample(context);
    const uint32_t rate = WavpackGetSampleRate(context);
    pcm->channels = static_cast<uint16_t>(channels);
    pcm->isFloat = (WavpackGetMode(context) & MODE_FLOAT) != 0;
    // Integer depths round up to whole bytes, with 2 as the least: 12 bits take 2 bytes, 20 bits
    // take 3.
    pcm->bytesPerSample = pcm->isFloat ? 4 : bits <= 16 ? 2 : bits <= 24 ? 3 : 4;
    pcm->shift = !pcm->isFloat && bits <= 8 ? 8 : 0;
    pcm->count = samples;
    // The length in milliseconds below divides by the rate.
    if (rate == 0)
        return false;
    source.format = PcmFormat(pcm->channels, rate, static_cast<uint16_t>(pcm->bytesPerSample * 8), pcm->isFloat,
        static_cast<uint32_t>(WavpackGetChannelMask(context)));
    source.sampleCount = samples;
    source.lengthMs = samples * 1000 / rate;
    source.bitrate = static_cast<uint32_t>(std::max(0.0, WavpackGetAverageBitrate(context, 0)));
    pcm->file = std::move(file);
    // Set last, so a refused file leaves pcm_ null.
    pcm_ = std::move(pcm);
    return true;
}

bool WavpackDecoder::NextBlock(const uint8_t*& data, uint32_t& length)
{
    if (!pcm_)
        return DsdDecoder::NextBlock(data, length);
    Pcm& p = *pcm_;
    if (p.position >= p.count)
        return false;
    const uint32_t frames = static_cast<uint32_t>(std::min<int64_t>(kBlockFrames, p.count - p.position));
    p.samples.resize(static_cast<size_t>(frames) * p.channels);
    const uint32_t got = WavpackUnpackSamples(p.file->context, p.samples.data(), frames);
    // Data that ends before the promised count ends the stream here.
    if (got == 0)
        return false;
    p.position += got;
    const size_t count = static_cast<size_t>(got) * p.channels;
    p.output.resize(count * static_cast<size_t>(p.bytesPerSample));
    uint8_t* out = p.output.data();
    for (size_t i = 0; i < count; ++i) {
        // Unsigned, so that shifting a negative sample is well defined: an 8-bit -1 becomes
        // 0xFFFFFF00, whose low two bytes are -256 in 16 bits. Float samples arrive as their bit
        // patterns and pass through unshifted.
        const uint32_t value = static_cast<uint32_t>(p.samples[i]) << p.shift;
        for (int b = 0; b < p.bytesPerSample; ++b)
            *out++ = static_cast<uint8_t>(value >> (8 * b));
    }
    // The block points into p.output, which the next call overwrites.
    data = p.output.data();
    length = static_cast<uint32_t>(p.output.size());
    return true;
}

void WavpackDecoder::Seek(int64_t sample)
{
    if (!pcm_) {
        DsdDecoder::Seek(sample);
        return;
    }
    Pcm& p = *pcm_;
    // A target past the end is held to the count, so the next NextBlock reports the end.
    p.position = std::min(sample, p.count);
    if (!WavpackSeekSample64(p.file->context, p.position))
        p.position = p.count; // a damaged file ends here
}
