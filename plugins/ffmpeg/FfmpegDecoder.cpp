#include "plugins/ffmpeg/FfmpegDecoder.h"

#include "plugins/ffmpeg/FfmpegOwners.h"

#include "foundation/core/XByteOrder.h"
#include "foundation/files/XFile.h"
#include "foundation/net/XUrlFile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DecodesEntry kDecodes[] = {
    {u".flac", u"FLAC"},
    {u".mp3", u"MPEG Layer 3"},
    {u".mp2", u"MPEG Layer 2"},
    {u".m4a", u"MPEG-4 Audio (AAC, ALAC)"},
    {u".m4b", u"MPEG-4 Audio Book"},
    {u".mp4", u"MPEG-4 Audio"},
    {u".aac", u"AAC (ADTS)"},
    {u".wav", u"Wave"},
    {u".aif", u"AIFF"},
    {u".aiff", u"AIFF"},
    {u".w64", u"Wave64"},
    {u".ogg", u"Ogg Vorbis"},
    {u".oga", u"Ogg Audio"},
    {u".opus", u"Opus"},
    {u".ape", u"Monkey's Audio"},
    {u".mpc", u"Musepack"},
    {u".wma", u"Windows Media Audio"},
};

constexpr DecodesEntry kStreamingDecodes[] = {
    {u"audio/mpeg", u"MPEG audio stream"},
    {u"audio/mp3", u"MPEG Layer 3 stream"},
    {u"audio/x-mpeg", u"MPEG audio stream"},
    {u"audio/aac", u"AAC stream"},
    {u"audio/aacp", u"AAC+ stream"},
    {u"audio/x-aac", u"AAC stream"},
    {u"audio/mp4", u"MPEG-4 audio stream"},
    {u"audio/ogg", u"Ogg stream"},
    {u"application/ogg", u"Ogg stream"},
    {u"audio/opus", u"Opus stream"},
    {u"audio/flac", u"FLAC stream"},
    {u"audio/x-flac", u"FLAC stream"},
    {u"audio/wav", u"Wave stream"},
    {u"audio/x-wav", u"Wave stream"},
    {u"audio/x-ms-wma", u"Windows Media Audio stream"},
};

// The demuxers and decoders FFmpeg may use; nothing else is probed or opened.
constexpr const char* kFormatWhitelist = "flac,mp3,mov,aac,wav,aiff,w64,ogg,ape,mpc,mpc8,asf";
constexpr const char* kCodecWhitelist =
    "flac,mp3,mp3float,mp2,mp2float,mp1,mp1float,aac,aac_fixed,alac,vorbis,opus,ape,mpc7,mpc8,"
    "wmav1,wmav2,wmapro,wmalossless,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,"
    "pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_u8,pcm_s8";

// Decoding restarts this many frames before a seek target and drops them:
// the decoder's state (overlap, MP3 bit reservoir) is complete by then.
int64_t PrerollFrames(AVCodecID codec)
{
    switch (codec) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP1:
        return 1152 * 10;
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2:
    case AV_CODEC_ID_WMAPRO:
        return 4096 * 2;
    case AV_CODEC_ID_OPUS:
        return 3840 * 2;
    case AV_CODEC_ID_MUSEPACK7:
    case AV_CODEC_ID_MUSEPACK8:
        return 1152 * 8;
    default:
        return 0;
    }
}

// Where the bytes come from: a local file or an HTTP stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int Read(uint8_t* buffer, int size) = 0;
    // As lseek; whence AVSEEK_SIZE asks for the size. -1 when not possible.
    virtual int64_t Seek(int64_t offset, int whence) = 0;
    virtual bool IsSeekable() const = 0;
};

class FileSource : public ByteSource {
public:
    bool Open(const XStr& path)
    {
        if (!file_.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
            return false;
        size_ = file_.GetSize();
        return size_ >= 0;
    }
    int64_t Size() const { return size_; }
    int Read(uint8_t* buffer, int size) override
    {
        bool failed = false;
        const uint32_t got = file_.Read(buffer, static_cast<uint32_t>(size), &failed);
        if (failed)
            return AVERROR(EIO);
        return got == 0 ? AVERROR_EOF : static_cast<int>(got);
    }
    int64_t Seek(int64_t offset, int whence) override
    {
        if (whence == AVSEEK_SIZE)
            return size_;
        const int origin = whence == SEEK_CUR ? XFile::kCurrent : whence == SEEK_END ? XFile::kEnd : XFile::kStart;
        if (!file_.Seek(offset, origin))
            return -1;
        return file_.GetPosition();
    }
    bool IsSeekable() const override { return true; }

private:
    XFile file_;
    int64_t size_ = -1;
};

class StreamSource : public ByteSource {
public:
    // An address the user entered is dialled as written; any other may not
    // lead to this machine or a special address.
    bool Open(const XStr& address, bool userChosen)
    {
        url_.SetUserAgent(XStr(u"Tundo UPnP"));
        // A station plays for as long as it sends; only each wait is bounded.
        url_.SetBodyTime(XUrlFile::BodyTime::EachWait);
        return userChosen ? url_.OpenUrl(address) : url_.OpenPickedUrl(address);
    }
    int Read(uint8_t* buffer, int size) override
    {
        const int32_t got = url_.Read(buffer, size);
        if (got < 0)
            return AVERROR(EIO);
        return got == 0 ? AVERROR_EOF : got;
    }
    int64_t Seek(int64_t, int) override { return -1; }
    bool IsSeekable() const override { return false; }

private:
    XUrlFile url_;
};

int ReadPacket(void* opaque, uint8_t* buffer, int size)
{
    return static_cast<ByteSource*>(opaque)->Read(buffer, size);
}

int64_t SeekSource(void* opaque, int64_t offset, int whence)
{
    return static_cast<ByteSource*>(opaque)->Seek(offset, whence & ~AVSEEK_FORCE);
}

// Demuxers that would open further resources (playlists, references in MP4
// files) are refused: every byte comes through our reader.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// The demuxer over one reader, closed with everything it holds.
struct Demuxer {
    Demuxer() = default;
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;
    ~Demuxer() { Close(); }

    void Close()
    {
        if (format)
            avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool Open(ByteSource& source, bool live)
    {
        Close();
        constexpr int kBufferSize = 64 * 1024;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
        if (!buffer)
            return false;
        io = avio_alloc_context(
            buffer, kBufferSize, 0, &source, ReadPacket, nullptr, source.IsSeekable() ? SeekSource : nullptr);
        if (!io) {
            av_free(buffer);
            return false;
        }
        io->seekable = source.IsSeekable() ? AVIO_SEEKABLE_NORMAL : 0;
        format = avformat_alloc_context();
        if (!format)
            return false;
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->io_open = RefuseOpen;
        format->protocol_whitelist = av_strdup("");
        format->format_whitelist = av_strdup(kFormatWhitelist);
        format->codec_whitelist = av_strdup(kCodecWhitelist);
        if (live) {
            format->probesize = 256 * 1024;
            format->max_analyze_duration = AV_TIME_BASE;
        }
        if (avformat_open_input(&format, "", nullptr, nullptr) < 0) {
            format = nullptr; // freed by avformat_open_input
            return false;
        }
        if (avformat_find_stream_info(format, nullptr) < 0)
            return false;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        return stream >= 0;
    }

    AVStream* Stream() const { return format->streams[stream]; }
    const char* Name() const { return format->iformat->name; }

    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    int stream = -1;
};

bool IsWhitelisted(const char* list, const char* name)
{
    const std::string needle = std::string(",") + name + ",";
    return (std::string(",") + list + ",").find(needle) != std::string::npos;
}

// A decoder for the demuxer's stream; null when FFmpeg has none we allow.
// With manualSkip the decoder keeps the encoder delay and padding that the
// file marks, for the caller to drop.
AvCodecContextPtr OpenCodec(const Demuxer& demuxer, bool manualSkip = false)
{
    const AVCodecParameters* parameters = demuxer.Stream()->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder || !IsWhitelisted(kCodecWhitelist, decoder->name))
        return nullptr;
    AvCodecContextPtr codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0)
        return nullptr;
    codec->pkt_timebase = demuxer.Stream()->time_base;
    codec->thread_count = 1;
    if (manualSkip)
        codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return nullptr;
    return codec;
}

// A packet read from the demuxer: its frames' place in the output.
struct IndexEntry {
    int64_t position; // byte offset of the packet
    int64_t start;    // output frame of the packet's first sample (negative within the encoder delay)
};

enum class SampleKind { S16, S24, S32, Float };

constexpr int64_t kMaxFrames = int64_t{1} << 40;

// "Sample Count" and the beginning-silence count of a Musepack SV8 stream
// header ("MPCK", then packets of a two-letter key and a variable-length
// size; "SH" holds a CRC, the version, the sample count and the silence).
bool ReadMusepack8Header(ByteSource& source, int64_t& samples, int64_t& silence)
{
    uint8_t head[64];
    if (source.Seek(0, SEEK_SET) != 0)
        return false;
    int filled = 0;
    while (filled < static_cast<int>(sizeof head)) {
        const int got = source.Read(head + filled, static_cast<int>(sizeof head) - filled);
        if (got <= 0)
            break;
        filled += got;
    }
    source.Seek(0, SEEK_SET);
    if (filled < 8 || std::memcmp(head, "MPCK", 4) != 0)
        return false;
    int at = 4;
    const auto number = [&](int64_t& value) {
        value = 0;
        for (int i = 0; i < 9 && at < filled; ++i) {
            const uint8_t byte = head[at++];
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0)
                return true;
        }
        return false;
    };
    if (at + 2 > filled || std::memcmp(head + at, "SH", 2) != 0)
        return false;
    at += 2;
    int64_t size = 0;
    if (!number(size))
        return false;
    at += 4 + 1; // CRC and version
    return number(samples) && number(silence);
}

} // namespace

struct FfmpegDecoder::State {
    ~State() { CloseDecoding(); }

    void CloseDecoding()
    {
        swr.reset();
        codec.reset();
        frame.reset();
        packet.reset();
        av_channel_layout_uninit(&swrInLayout);
        demuxer.Close();
    }

    // Opens demuxer and decoder at the start of the source.
    bool StartDecoding()
    {
        CloseDecoding();
        if (file && file->Seek(0, SEEK_SET) != 0)
            return false;
        if (!demuxer.Open(*source, file == nullptr))
            return false;
        // An indexed source counts its frames itself: the decoder trims nothing.
        codec = OpenCodec(demuxer, indexed && !restartToSeek);
        frame.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
        demuxEnded = false;
        failed = false;
        position = -delay;
        positionKnown = true;
        return codec && frame && packet;
    }

    // The next decoded frame; false at the end of the data or on a failure.
    bool ReceiveFrame()
    {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == 0)
                return true;
            if (received != AVERROR(EAGAIN))
                return false;
            if (demuxEnded || failed)
                return false;
            if (av_read_frame(demuxer.format, packet.get()) < 0) {
                demuxEnded = true;
                avcodec_send_packet(codec.get(), nullptr);
                continue;
            }
            if (packet->stream_index != demuxer.stream) {
                av_packet_unref(packet.get());
                continue;
            }
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged file ends at the damage; a station goes on after a
            // bad packet, as it must resynchronise anyway.
            if (sent < 0 && sent != AVERROR(EAGAIN) && file)
                failed = true;
        }
    }

    // The position of a frame by its time stamp; -1 when it has none.
    int64_t FramePosition() const
    {
        const int64_t pts = frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE)
            return -1;
        return av_rescale_q(pts, demuxer.Stream()->time_base, AVRational{1, static_cast<int>(rate)});
    }

    // Converts frame samples [skip, skip + take) into output bytes.
    bool Convert(int64_t skip, int64_t take)
    {
        if (!swr || frame->format != swrInFormat || frame->sample_rate != swrInRate ||
            av_channel_layout_compare(&frame->ch_layout, &swrInLayout) != 0) {
            swr.reset();
            AVChannelLayout outLayout{};
            av_channel_layout_default(&outLayout, channels);
            const AVSampleFormat outFormat = kind == SampleKind::S16   ? AV_SAMPLE_FMT_S16
                                             : kind == SampleKind::Float ? AV_SAMPLE_FMT_FLT
                                                                         : AV_SAMPLE_FMT_S32;
            SwrContext* made = nullptr;
            const int result = swr_alloc_set_opts2(&made, &outLayout, outFormat, static_cast<int>(rate),
                &frame->ch_layout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&outLayout);
            swr.reset(made);
            if (result < 0 || swr_init(swr.get()) < 0)
                return false;
            swrInFormat = frame->format;
            swrInRate = frame->sample_rate;
            av_channel_layout_uninit(&swrInLayout);
            av_channel_layout_copy(&swrInLayout, &frame->ch_layout);
        }
        const int sampleBytes = kind == SampleKind::S16 ? 2 : 4;
        const int64_t room = swr_get_out_samples(swr.get(), static_cast<int>(frame->nb_samples)) + 16;
        converted.resize(static_cast<size_t>(room * channels * sampleBytes));
        uint8_t* out[] = {converted.data()};
        const int got = swr_convert(swr.get(), out, static_cast<int>(room), const_cast<const uint8_t**>(frame->extended_data),
            frame->nb_samples);
        if (got < 0)
            return false;
        const int64_t first = std::min<int64_t>(skip, got);
        const int64_t count = std::clamp<int64_t>(take, 0, got - first);
        const uint8_t* from = converted.data() + first * channels * sampleBytes;
        if (kind == SampleKind::S24) {
            // The upper three bytes of each 32-bit sample, little-endian.
            output.resize(static_cast<size_t>(count * channels * 3));
            const int64_t samples = count * channels;
            for (int64_t i = 0; i < samples; ++i)
                std::memcpy(output.data() + 3 * i, from + 4 * i + 1, 3);
        } else {
            output.assign(from, from + count * channels * sampleBytes);
        }
        return true;
    }

    // Builds the packet index of an indexed source and counts its frames, in
    // a demuxer of its own so the one that decodes stays at the start.
    bool BuildIndex(bool byDecoding)
    {
        FileSource side;
        Demuxer scan;
        if (!side.Open(path) || !scan.Open(side, false))
            return false;
        AvCodecContextPtr counter = byDecoding ? OpenCodec(scan) : nullptr;
        if (byDecoding && !counter)
            return false;
        AvPacketPtr read(av_packet_alloc());
        AvFramePtr decoded(av_frame_alloc());
        int64_t total = 0;
        int64_t skipStart = 0;
        int64_t skipEnd = 0;
        bool first = true;
        while (read && decoded && av_read_frame(scan.format, read.get()) >= 0) {
            if (read->stream_index == scan.stream) {
                index.push_back({read->pos, total});
                size_t sideSize = 0;
                const uint8_t* skip = av_packet_get_side_data(read.get(), AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
                if (byDecoding) {
                    if (avcodec_send_packet(counter.get(), read.get()) >= 0) {
                        while (avcodec_receive_frame(counter.get(), decoded.get()) == 0)
                            total += decoded->nb_samples;
                    }
                } else {
                    const int64_t duration =
                        av_rescale_q(read->duration, scan.Stream()->time_base, AVRational{1, static_cast<int>(rate)});
                    total += duration;
                    if (skip && sideSize >= 8) {
                        if (first)
                            skipStart += ReadUInt32LE(skip);
                        skipEnd += ReadUInt32LE(skip + 4);
                    }
                }
                first = false;
            }
            av_packet_unref(read.get());
        }
        if (byDecoding) {
            avcodec_send_packet(counter.get(), nullptr);
            while (avcodec_receive_frame(counter.get(), decoded.get()) == 0)
                total += decoded->nb_samples;
        }
        for (IndexEntry& entry : index)
            entry.start -= skipStart;
        delay = skipStart;
        count = std::max<int64_t>(0, total - skipStart - skipEnd);
        return true;
    }

    XStr path;
    std::unique_ptr<ByteSource> source;
    FileSource* file = nullptr; // source, when it is a file
    Demuxer demuxer;
    AvCodecContextPtr codec;
    AvFramePtr frame;
    AvPacketPtr packet;
    SwrContextPtr swr;
    int swrInFormat = -1;
    int swrInRate = 0;
    AVChannelLayout swrInLayout{};

    uint16_t channels = 0;
    uint32_t rate = 0;
    SampleKind kind = SampleKind::Float;
    bool indexed = false;         // counted by our own packet index (no exact time stamps)
    bool restartToSeek = false;   // seeks decode again from the start (WMA)
    std::vector<IndexEntry> index;
    int64_t preroll = 0;
    int64_t count = -1;           // frames the source delivers; -1 unknown (a station)
    int64_t origin = -1;          // time stamp (in frames) of the first decoded frame; -1 unknown
    int64_t delay = 0;            // decoded frames before the first output frame
    int64_t position = 0;         // output frame of the next decoded sample
    bool positionKnown = true;    // false right after a seek by time stamp
    int64_t target = 0;           // frames before this are dropped
    bool demuxEnded = false;
    bool failed = false;
    std::vector<uint8_t> converted;
    std::vector<uint8_t> output;
};

FfmpegDecoder::FfmpegDecoder(const DebugLogContext* log) : DecoderInstance(log), state_(std::make_unique<State>()) {}

FfmpegDecoder::~FfmpegDecoder() = default;

std::span<const DecodesEntry> FfmpegDecoder::Decodes() const
{
    return kDecodes;
}

std::span<const DecodesEntry> FfmpegDecoder::StreamingDecodes() const
{
    return kStreamingDecodes;
}

bool FfmpegDecoder::OpenSource(const XStr& path, int32_t flags, OpenedSource& opened)
{
    av_log_set_level(AV_LOG_QUIET);
    State& s = *state_;
    s.CloseDecoding();
    s.index.clear();
    s.file = nullptr;
    s.path = path;
    const bool live = path.Find(u"://") != 0;
    if (live) {
        auto stream = std::make_unique<StreamSource>();
        if (!stream->Open(path, (flags & kDecoderOpenUserAddress) != 0))
            return false;
        s.source = std::move(stream);
    } else {
        auto file = std::make_unique<FileSource>();
        if (!file->Open(path))
            return false;
        opened.fileSize = static_cast<uint64_t>(file->Size());
        s.file = file.get();
        s.source = std::move(file);
        // Tags alone need nothing of FFmpeg.
        if ((flags & (kDecoderOpenAudio | kDecoderOpenInfo)) == 0)
            return true;
    }
    if (!s.StartDecoding())
        return false;

    const AVStream* stream = s.demuxer.Stream();
    const AVCodecParameters* parameters = stream->codecpar;
    s.channels = static_cast<uint16_t>(std::clamp(s.codec->ch_layout.nb_channels, 1, 8));
    s.rate = static_cast<uint32_t>(s.codec->sample_rate);
    if (s.rate == 0 || s.codec->ch_layout.nb_channels < 1 || s.codec->ch_layout.nb_channels > 8)
        return false;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters->codec_id);
    const bool lossless = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0;
    const AVSampleFormat decoded = s.codec->sample_fmt;
    const bool floatSamples = decoded == AV_SAMPLE_FMT_FLT || decoded == AV_SAMPLE_FMT_FLTP ||
                              decoded == AV_SAMPLE_FMT_DBL || decoded == AV_SAMPLE_FMT_DBLP;
    if (lossless && !floatSamples) {
        int bits = s.codec->bits_per_raw_sample;
        if (bits <= 0)
            bits = parameters->bits_per_raw_sample;
        if (bits <= 0)
            bits = parameters->bits_per_coded_sample;
        if (bits <= 0)
            bits = av_get_bytes_per_sample(decoded) * 8;
        s.kind = bits <= 16 ? SampleKind::S16 : bits <= 24 ? SampleKind::S24 : SampleKind::S32;
    } else {
        s.kind = SampleKind::Float;
    }
    const uint16_t bits = s.kind == SampleKind::S16 ? 16 : s.kind == SampleKind::S24 ? 24 : 32;
    uint32_t mask = 0;
    if (s.codec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
        mask = static_cast<uint32_t>(s.codec->ch_layout.u.mask);
    opened.format = PcmFormat(s.channels, s.rate, bits, s.kind == SampleKind::Float, mask);
    opened.bitrate = static_cast<uint32_t>(
        std::clamp<int64_t>(parameters->bit_rate > 0 ? parameters->bit_rate : s.demuxer.format->bit_rate, 0, UINT32_MAX));

    const std::string name = s.demuxer.Name();
    s.preroll = PrerollFrames(parameters->codec_id);
    // Musepack's synthesis filter delays the signal by 481 samples, which
    // its own decoder drops and FFmpeg's does not.
    const bool musepack = parameters->codec_id == AV_CODEC_ID_MUSEPACK7 || parameters->codec_id == AV_CODEC_ID_MUSEPACK8;
    s.delay = musepack ? 481 : 0;
    s.position = -s.delay;
    s.origin = -1;
    s.target = 0;
    s.positionKnown = true;
    if (!live) {
        const int64_t duration = stream->duration != AV_NOPTS_VALUE
            ? av_rescale_q(stream->duration, stream->time_base, AVRational{1, static_cast<int>(s.rate)})
            : av_rescale(s.demuxer.format->duration, s.rate, AV_TIME_BASE);
        s.indexed = name == "mp3" || name == "aac" || name == "asf";
        // WMA packets hold frames of several lengths that the decoder hands
        // out with a delay: no packet has a known first frame to seek to.
        s.restartToSeek = name == "asf";
        if (s.indexed && (flags & kDecoderOpenAudio) != 0) {
            // No exact length or time stamps in these: the packets are
            // counted (WMA's by decoding them, their lengths vary); the delay
            // and padding the file records are dropped here.
            if (!s.BuildIndex(name == "asf") || !s.StartDecoding())
                return false;
        } else if (name == "mpc8") {
            int64_t samples = 0;
            int64_t silence = 0;
            FileSource side;
            s.count = side.Open(path) && ReadMusepack8Header(side, samples, silence) && samples > silence &&
                    samples <= kMaxFrames
                ? samples - silence
                : duration;
        } else {
            int64_t padding = 0;
            if (name == "ogg" && parameters->codec_id == AV_CODEC_ID_OPUS)
                padding = parameters->initial_padding;
            s.count = std::max<int64_t>(0, duration - padding);
        }
        // A damaged header can claim any length; no real file has more
        // frames than this (about 290 days at 44.1 kHz).
        if (s.count < 0 || s.count > kMaxFrames)
            return false;
        opened.sampleCount = s.count;
        opened.lengthMs = av_rescale(s.count, 1000, s.rate);
        if (!s.indexed && (flags & kDecoderOpenAudio) != 0) {
            // Seeks by time stamp need the stamp of the first output frame.
            if (s.ReceiveFrame())
                s.origin = s.FramePosition();
            if (!s.StartDecoding())
                return false;
        }
    } else {
        s.count = -1;
        s.indexed = false;
    }
    return true;
}

bool FfmpegDecoder::NextBlock(const uint8_t*& data, uint32_t& length)
{
    State& s = *state_;
    if (!s.codec)
        return false;
    for (;;) {
        if (s.count >= 0 && s.positionKnown && s.position >= s.count)
            return false;
        if (!s.ReceiveFrame()) {
            // A seek that lands past the end decodes again from the start.
            if (!s.positionKnown && s.StartDecoding())
                continue;
            return false;
        }
        const int64_t stamp = s.FramePosition();
        if (s.origin < 0 && s.position == -s.delay && s.positionKnown && stamp >= 0)
            s.origin = stamp;
        if (!s.positionKnown) {
            // The first frame after a seek by time stamp tells where we are.
            if (stamp < 0 || s.origin < 0 || stamp - s.origin - s.delay > s.target) {
                if (!s.StartDecoding())
                    return false;
                continue;
            }
            s.position = stamp - s.origin - s.delay;
            s.positionKnown = true;
        }
        const int64_t frames = s.frame->nb_samples;
        const int64_t skip = std::clamp<int64_t>(s.target - s.position, 0, frames);
        int64_t take = frames - skip;
        if (s.count >= 0)
            take = std::min(take, s.count - s.position - skip);
        s.position += frames;
        if (take <= 0)
            continue;
        if (!s.Convert(skip, take))
            return false;
        if (s.output.empty())
            continue;
        data = s.output.data();
        length = static_cast<uint32_t>(s.output.size());
        return true;
    }
}

void FfmpegDecoder::Seek(int64_t sample)
{
    State& s = *state_;
    if (!s.file || !s.codec)
        return;
    if (s.count >= 0)
        sample = std::min(sample, s.count);
    const int64_t from = sample - s.preroll;
    s.target = sample;
    if (s.indexed && s.restartToSeek) {
        s.StartDecoding();
        s.target = sample;
        return;
    }
    if (s.indexed) {
        // The last packet that starts at or before the restart point; the
        // first ones, within the encoder delay, restart the file.
        auto after = std::upper_bound(s.index.begin(), s.index.end(), from,
            [](int64_t value, const IndexEntry& entry) { return value < entry.start; });
        if (after == s.index.begin() || std::prev(after)->start <= 0 || std::prev(after) == s.index.begin()) {
            s.StartDecoding();
            s.target = sample;
            return;
        }
        const IndexEntry& entry = *std::prev(after);
        avcodec_flush_buffers(s.codec.get());
        if (av_seek_frame(s.demuxer.format, s.demuxer.stream, entry.position, AVSEEK_FLAG_BYTE) < 0) {
            s.StartDecoding();
            s.target = sample;
            return;
        }
        s.demuxEnded = false;
        s.failed = false;
        s.position = entry.start;
        s.positionKnown = true;
        return;
    }
    if (from <= 0 || s.origin < 0) {
        s.StartDecoding();
        s.target = sample;
        return;
    }
    const AVStream* stream = s.demuxer.Stream();
    const int64_t stamp =
        av_rescale_q(from + s.origin + s.delay, AVRational{1, static_cast<int>(s.rate)}, stream->time_base);
    avcodec_flush_buffers(s.codec.get());
    if (avformat_seek_file(s.demuxer.format, s.demuxer.stream, INT64_MIN, stamp, stamp, 0) < 0) {
        s.StartDecoding();
        s.target = sample;
        return;
    }
    s.demuxEnded = false;
    s.failed = false;
    s.positionKnown = false;
}
