/*
 * Reads one-bit DSD sound from DSF and DSDIFF files and delivers it in blocks, either packed as
 * DSD over PCM or converted to 32-bit float PCM. The reader hides the layouts of both formats
 * behind one planar byte order, so the decoder above it works by byte index alone. StartDsd takes
 * the reader over and fixes the output format and frame count; it has to succeed before NextBlock
 * delivers anything. NextBlock and Seek share the position in State: packed output reads straight
 * from that position, while PCM passes through libavcodec, libswresample and a queue of pending
 * frames.
 */
#include "plugins/dsd/DsdDecoder.h"

#include "foundation/files/XFile.h"
#include "foundation/audio/ChunkFiles.h"
#include "plugins/ffmpeg/FfmpegOwners.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr DecodesEntry kDsdFileDecodes[] = {
    {u".dsf", u"DSD Stream File"},
    {u".dff", u"DSD Interchange File Format"},
};

constexpr uint32_t kPcmRate = 176400;
constexpr uint32_t kBlockFrames = 4096;
// The bits are 01101001, four ones and four zeros, so the byte averages to zero level.
constexpr uint8_t kDsdSilence = 0x69;
// PCM output frames decoded before a seek target and dropped: the DSD
// filter's and the resampler's history is complete by then.
constexpr int64_t kPcmPreroll = 2048;

// Bit b of the index moves to bit 7 - b: 0x01 becomes 0x80 and 0x16 becomes 0x68.
std::array<uint8_t, 256> MakeBitReversal()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t reversed = 0;
        for (int bit = 0; bit < 8; ++bit)
            reversed = static_cast<uint8_t>(reversed | (((i >> bit) & 1) << (7 - bit)));
        table[static_cast<size_t>(i)] = reversed;
    }
    return table;
}

const std::array<uint8_t, 256> kBitReversal = MakeBitReversal();

// DSF (blocks of each channel in turn, the oldest sample in the lowest bit
// or, rarely, the highest) and DSDIFF (one byte of each channel in turn, the
// oldest sample in the highest bit).
class DsdFileReader : public DsdReader {
public:
    bool Open(const XStr& path, uint64_t& fileSize, std::string& error)
    {
        if (!file_.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
            error = "the file cannot be opened";
            return false;
        }
        const int64_t size = file_.GetSize();
        if (size < 0)
            return false;
        fileSize = static_cast<uint64_t>(size);
        // The chunk parsers fetch what they need by absolute offset through this, so they depend
        // on no file position.
        const ByteReader read = [this](uint64_t offset, uint8_t* out, size_t length) {
            return ReadAt(offset, out, length);
        };
        uint8_t head[16] = {};
        if (!ReadAt(0, head, sizeof head)) {
            error = "the file is too short";
            return false;
        }
        // The format is taken from the leading bytes, not from the path's extension, and Read
        // later picks the byte layout by it.
        kind_ = SniffChunkFile(head, sizeof head);
        const bool parsed = kind_ == ChunkFileKind::Dsf   ? ReadDsfChunks(read, fileSize, info_, error)
                            : kind_ == ChunkFileKind::Dff ? ReadDffChunks(read, fileSize, info_, error)
                                                          : false;
        if (!parsed) {
            // A message from a parser is kept; the general one is for files of neither kind or a
            // parser that gave no reason.
            if (error.empty())
                error = "neither DSF nor DSDIFF";
            return false;
        }
        if (info_.compressed || info_.soundOffset == 0 || info_.channels > 8) {
            error = "DST-compressed or without DSD sound";
            return false;
        }
        return true;
    }

    uint16_t Channels() const override { return info_.channels; }
    uint32_t DsdRate() const override { return info_.sampleRate; }
    // BytesPerChannel divides by the channel count, so that count must be known to be above zero
    // before this is called.
    uint64_t SampleCount() const override
    {
        // A header that claims more than the file holds is held to the file.
        return std::min<uint64_t>(info_.sampleCount, BytesPerChannel() * 8);
    }

    // Fills planar with silence first and then overwrites the part the file holds, so a request
    // that runs past the end, or lies wholly beyond it, still succeeds with full length.
    bool Read(uint64_t first, uint32_t count, std::vector<uint8_t>& planar) override
    {
        const uint16_t channels = info_.channels;
        planar.assign(static_cast<size_t>(count) * channels, kDsdSilence);
        const uint64_t available = BytesPerChannel();
        // Testing first against available keeps the unsigned subtraction from wrapping. With 10500
        // bytes per channel, a request for 8192 bytes from 10000 finds 500 present.
        const uint32_t present = first >= available ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, available - first));
        if (present == 0)
            return true;
        if (kind_ == ChunkFileKind::Dff) {
            interleaved_.resize(static_cast<size_t>(present) * channels);
            if (!ReadAt(info_.soundOffset + first * channels, interleaved_.data(), interleaved_.size()))
                return false;
            // Channel c starts at c * count in planar, not at c * present, so a short read leaves
            // each channel's silent tail in its own place.
            for (uint32_t i = 0; i < present; ++i) {
                for (uint16_t c = 0; c < channels; ++c)
                    planar[static_cast<size_t>(c) * count + i] = interleaved_[static_cast<size_t>(i) * channels + c];
            }
            return true;
        }
        const uint32_t block = info_.blockPerChannel;
        for (uint16_t c = 0; c < channels; ++c) {
            uint8_t* out = planar.data() + static_cast<size_t>(c) * count;
            uint32_t done = 0;
            while (done < present) {
                const uint64_t byte = first + done;
                // Skips the whole groups of blocks before this byte, then the blocks of lower
                // channels in its own group. With 4096-byte blocks in stereo, byte 5000 of channel
                // 1 is in group 1, at (1 * 2 + 1) * 4096 + 904 = 13192 from the start of the
                // sound.
                const uint64_t offset = info_.soundOffset + ((byte / block) * channels + c) * block + byte % block;
                // A run stops at the end of the block, because the next bytes in the file belong
                // to another channel. From byte 5000 with 4096-byte blocks that is at most 3192
                // bytes.
                const uint32_t run = std::min<uint32_t>(present - done, block - static_cast<uint32_t>(byte % block));
                if (!ReadAt(offset, out + done, run))
                    return false;
                done += run;
            }
            // Only the bytes read from the file are turned to oldest-bit-highest order. The silent
            // tail is already in that order and would become 0x96 if it were reversed too.
            if (info_.lsbFirst) {
                for (uint32_t i = 0; i < present; ++i)
                    out[i] = kBitReversal[out[i]];
            }
        }
        return true;
    }

private:
    uint64_t BytesPerChannel() const
    {
        if (kind_ == ChunkFileKind::Dff)
            return info_.soundBytes / info_.channels;
        // Whole blocks of every channel; the last may be cut short.
        const uint64_t group = static_cast<uint64_t>(info_.blockPerChannel) * info_.channels;
        return info_.soundBytes / group * info_.blockPerChannel;
    }

    // Seeks before each read, so calls may come in any order. Fewer bytes than asked for count as
    // a failure, which is why Read limits its request to what is present.
    bool ReadAt(uint64_t offset, uint8_t* out, size_t length)
    {
        bool failed = false;
        return file_.Seek(static_cast<int64_t>(offset), XFile::kStart) &&
               file_.Read(out, static_cast<uint32_t>(length), &failed) == length && !failed;
    }

    XFile file_;
    ChunkFileKind kind_ = ChunkFileKind::None;
    DsdStreamInfo info_;
    std::vector<uint8_t> interleaved_;
};

} // namespace

std::unique_ptr<DsdReader> OpenDsdFile(const XStr& path, uint64_t& fileSize, std::string& error)
{
    auto reader = std::make_unique<DsdFileReader>();
    if (!reader->Open(path, fileSize, error))
        return nullptr;
    return reader;
}

// Everything that lasts between calls. The PCM members are rebuilt at each start and seek, while
// reader, channels, byteRate, dop and count stay fixed from one StartDsd to the next.
struct DsdDecoder::State {
    ~State() { ClosePcm(); }

    void ClosePcm()
    {
        swr.reset();
        codec.reset();
        frame.reset();
        packet.reset();
    }

    // A fresh DSD decoder and resampler whose first output frame is frame
    // start (rounded down to whole input bytes).
    bool StartPcm(int64_t start)
    {
        ClosePcm();
        // This codec takes planar bytes with the oldest sample in the highest bit, which is
        // exactly what DsdReader::Read delivers, so packets need no rearranging.
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_DSD_MSBF_PLANAR);
        if (!decoder)
            return false;
        codec.reset(avcodec_alloc_context3(decoder));
        frame.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
        if (!codec || !frame || !packet)
            return false;
        av_channel_layout_default(&codec->ch_layout, channels);
        // The decoder gives one float sample for each DSD byte of a channel, so its rate is the
        // byte rate: 352800 for DSD at 2822400 Hz. The resampler below takes it from there to
        // kPcmRate.
        codec->sample_rate = static_cast<int>(byteRate);
        codec->thread_count = 1;
        if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
            return false;
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, channels);
        SwrContext* made = nullptr;
        const int result = swr_alloc_set_opts2(&made, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(kPcmRate), &layout,
            AV_SAMPLE_FMT_FLTP, static_cast<int>(byteRate), 0, nullptr);
        av_channel_layout_uninit(&layout);
        swr.reset(made);
        if (result < 0 || swr_init(swr.get()) < 0)
            return false;
        // A start below zero, as after a seek close to the beginning, becomes 0. At a byte rate of
        // 352800, frame 97952 maps to byte 195904.
        nextByte = static_cast<uint64_t>(av_rescale(std::max<int64_t>(0, start), byteRate, kPcmRate));
        // Computed back from the byte actually chosen, as not every frame falls on a byte
        // boundary; NextBlock relies on this number to know how many frames to drop.
        pendingStart = av_rescale(static_cast<int64_t>(nextByte), kPcmRate, byteRate);
        pending.clear();
        pendingOffset = 0;
        inputEnded = false;
        return true;
    }

    // Decodes one more piece of DSD into pending; false when nothing more comes.
    bool ProducePcm()
    {
        if (inputEnded)
            return false;
        // Rounded up, so a last byte that is only partly filled with samples is decoded as well.
        const uint64_t totalBytes = (reader->SampleCount() + 7) / 8;
        std::vector<float> out;
        if (nextByte >= totalBytes) {
            // The resampler's last frames.
            const int room = swr_get_out_samples(swr.get(), 0) + 16;
            out.resize(static_cast<size_t>(room) * channels);
            uint8_t* outPlanes[] = {reinterpret_cast<uint8_t*>(out.data())};
            const int got = swr_convert(swr.get(), outPlanes, room, nullptr, 0);
            // Set before the result is checked, so that a resampler with nothing left counts as
            // the end and not as an error.
            inputEnded = true;
            if (got <= 0)
                return false;
            out.resize(static_cast<size_t>(got) * channels);
        } else {
            // 8192 bytes per channel make about 4096 output frames at a byte rate of 352800,
            // roughly one block for NextBlock.
            const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(8192, totalBytes - nextByte));
            if (!reader->Read(nextByte, bytes, planar) || av_new_packet(packet.get(), static_cast<int>(planar.size())) < 0)
                return false;
            std::memcpy(packet->data, planar.data(), planar.size());
            nextByte += bytes;
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            // One packet is expected to give one frame at once; a decoder that asks for more input
            // here is treated as failed.
            if (sent < 0 || avcodec_receive_frame(codec.get(), frame.get()) < 0)
                return false;
            const int room = swr_get_out_samples(swr.get(), frame->nb_samples) + 16;
            out.resize(static_cast<size_t>(room) * channels);
            uint8_t* outPlanes[] = {reinterpret_cast<uint8_t*>(out.data())};
            const int got = swr_convert(
                swr.get(), outPlanes, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame.get());
            if (got < 0)
                return false;
            out.resize(static_cast<size_t>(got) * channels);
        }
        // Keep only what is not yet handed out.
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(pendingOffset));
        // Must come before pendingOffset is cleared: pendingStart has to name the frame now at the
        // front of pending. In stereo, 8192 samples handed out move it on by 4096 frames.
        pendingStart += static_cast<int64_t>(pendingOffset / channels);
        pendingOffset = 0;
        pending.insert(pending.end(), out.begin(), out.end());
        return true;
    }

    std::unique_ptr<DsdReader> reader;
    uint16_t channels = 0;
    uint64_t byteRate = 0; // DSD bytes per second and channel
    // Copied from forceDop_ when the source starts, so a property set later cannot change the
    // format in the middle of a stream.
    bool dop = false;
    int64_t count = 0;     // output frames
    int64_t position = 0;  // next output frame to hand out
    std::vector<uint8_t> planar;
    std::vector<uint8_t> output;

    // PCM path.
    AvCodecContextPtr codec;
    AvFramePtr frame;
    AvPacketPtr packet;
    SwrContextPtr swr;
    uint64_t nextByte = 0;
    std::vector<float> pending; // interleaved output frames from pendingStart
    size_t pendingOffset = 0;   // samples of pending already handed out or dropped
    int64_t pendingStart = 0;
    bool inputEnded = false;
};

DsdDecoder::DsdDecoder(const DebugLogContext* log) : DecoderInstance(log), state_(std::make_unique<State>()) {}

DsdDecoder::~DsdDecoder() = default;

// The name alone decides and the property's value is not looked at. The choice takes effect at the
// next StartDsd.
bool DsdDecoder::SetOther(std::u16string_view name, const CodecProperty&)
{
    if (name == kPropertyForceDop) {
        forceDop_ = true;
        return true;
    }
    if (name == kPropertyForceNoneDop) {
        forceDop_ = false;
        return true;
    }
    return false;
}

bool DsdDecoder::HasDsd() const
{
    return state_->reader != nullptr;
}

bool DsdDecoder::StartDsd(std::unique_ptr<DsdReader> reader, OpenedSource& source)
{
    State& s = *state_;
    s.ClosePcm();
    s.reader = std::move(reader);
    s.channels = s.reader->Channels();
    const uint32_t dsdRate = s.reader->DsdRate();
    // Checked before SampleCount is called, which divides by the channel count. The lowest rate,
    // 128000, still gives 8000 frames a second when 16 samples are packed into a frame.
    if (s.channels < 1 || s.channels > 8 || dsdRate < 16 * 8000 || dsdRate % 8 != 0)
        return false;
    s.byteRate = dsdRate / 8;
    s.dop = forceDop_;
    s.position = 0;
    if (s.dop) {
        // Sixteen DSD samples fill one frame and a remainder of fewer than 16 is left out. DSD at
        // 2822400 Hz becomes 24-bit frames at 176400 Hz.
        s.count = static_cast<int64_t>(s.reader->SampleCount() / 16);
        source.format = PcmFormat(s.channels, dsdRate / 16, 24, false);
        source.sampleCount = s.count;
        source.lengthMs = av_rescale(s.count, 1000, dsdRate / 16);
    } else {
        // Ten seconds at 2822400 Hz are 28224000 DSD samples and so 1764000 frames. NextBlock
        // keeps to this count even if the resampler gives slightly more or fewer.
        s.count = av_rescale(static_cast<int64_t>(s.reader->SampleCount()), kPcmRate, dsdRate);
        source.format = PcmFormat(s.channels, kPcmRate, 32, true);
        source.sampleCount = s.count;
        source.lengthMs = av_rescale(s.count, 1000, kPcmRate);
        if (!s.StartPcm(0))
            return false;
    }
    source.bitrate = dsdRate * s.channels;
    return true;
}

// The block handed out lies in State's output buffer, so data holds only until the next call
// refills it.
bool DsdDecoder::NextBlock(const uint8_t*& data, uint32_t& length)
{
    State& s = *state_;
    if (!s.reader || s.position >= s.count)
        return false;
    const uint16_t channels = s.channels;
    if (s.dop) {
        const uint32_t frames = static_cast<uint32_t>(std::min<int64_t>(kBlockFrames, s.count - s.position));
        // A frame takes two bytes of each channel, so frame and byte positions differ by a factor
        // of two.
        if (!s.reader->Read(static_cast<uint64_t>(s.position) * 2, frames * 2, s.planar))
            return false;
        s.output.resize(static_cast<size_t>(frames) * channels * 3);
        uint8_t* out = s.output.data();
        for (uint32_t f = 0; f < frames; ++f) {
            // The marker follows the absolute frame number, not the place in the block, so the
            // alternation carries on unbroken from one block to the next: even frames get 0x05,
            // odd ones 0xFA.
            const uint8_t marker = (s.position + f) % 2 == 0 ? 0x05 : 0xFA;
            for (uint16_t c = 0; c < channels; ++c) {
                const uint8_t* bytes = s.planar.data() + static_cast<size_t>(c) * frames * 2 + 2 * f;
                *out++ = bytes[1]; // the newer eight samples
                *out++ = bytes[0]; // the older eight
                *out++ = marker;
            }
        }
        s.position += frames;
        data = s.output.data();
        length = static_cast<uint32_t>(s.output.size());
        return true;
    }
    // Each round drops frames before the target, hands out a block, or decodes more input and
    // looks again.
    for (;;) {
        const int64_t available = static_cast<int64_t>((s.pending.size() - s.pendingOffset) / channels);
        // The absolute number of the first frame not yet used. After a seek to frame 100000 it
        // begins at 97952, and the 2048 frames up to the target are dropped, in several rounds if
        // they arrive in pieces.
        const int64_t at = s.pendingStart + static_cast<int64_t>(s.pendingOffset / channels);
        if (available > 0 && at < s.position) {
            // Frames before the target (after a seek) are dropped.
            s.pendingOffset += static_cast<size_t>(std::min(available, s.position - at)) * channels;
            continue;
        }
        // Short blocks are held back until the input has ended, so up to then each block is a full
        // 4096 frames unless the count cuts it.
        if (available >= kBlockFrames || (available > 0 && s.inputEnded)) {
            // Limiting by the count cuts off surplus frames from the resampler. The result is
            // above zero, since position is below count here.
            const int64_t frames = std::min<int64_t>({available, kBlockFrames, s.count - s.position});
            const float* from = s.pending.data() + s.pendingOffset;
            s.output.assign(reinterpret_cast<const uint8_t*>(from),
                reinterpret_cast<const uint8_t*>(from + frames * channels));
            // Only the offset moves; ProducePcm later removes the used samples in one go.
            s.pendingOffset += static_cast<size_t>(frames) * channels;
            s.position += frames;
            data = s.output.data();
            length = static_cast<uint32_t>(s.output.size());
            return true;
        }
        if (!s.ProducePcm()) {
            // Without inputEnded the cause was a read or decode failure, which must not be covered
            // with silence.
            if (!s.inputEnded)
                return false;
            // The resampler gave a few frames fewer than the count: the rest
            // is silence, so the count holds; a larger gap is an early end.
            const int64_t missing = s.count - s.position;
            if (missing <= 0 || missing > 64)
                return false;
            s.output.assign(static_cast<size_t>(missing) * channels * sizeof(float), 0);
            s.position = s.count;
            data = s.output.data();
            length = static_cast<uint32_t>(s.output.size());
            return true;
        }
    }
}

void DsdDecoder::Seek(int64_t sample)
{
    State& s = *state_;
    if (!s.reader)
        return;
    // A target past the end stops at the count, so the next NextBlock reports the end.
    s.position = std::min(sample, s.count);
    // PCM restarts with a new decoder and resampler ahead of the target, while position stays on
    // the target itself. Packed DSD keeps no history, so there the new position is enough.
    if (!s.dop)
        s.StartPcm(s.position - kPcmPreroll);
}

std::span<const DecodesEntry> DsdFileDecoder::Decodes() const
{
    return kDsdFileDecodes;
}

bool DsdFileDecoder::OpenSource(const XStr& path, int32_t, OpenedSource& source)
{
    std::string error;
    std::unique_ptr<DsdReader> reader = OpenDsdFile(path, source.fileSize, error);
    if (!reader) {
        // The reason for a failure goes only to the trace; the caller just gets false.
        Trace(XStr::Formatted(u"DSD file not opened: %s", XStr(error.c_str(), true)));
        return false;
    }
    return StartDsd(std::move(reader), source);
}
