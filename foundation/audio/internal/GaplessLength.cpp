#include "foundation/audio/internal/GaplessLength.h"

#include <taglib/mp4atom.h>
#include <taglib/tfile.h>
#include <taglib/mpegheader.h>
#include <taglib/tbytevector.h>

#include <algorithm>
#include <cstring>

namespace {

// The samples an MP3 decoder's synthesis delays its output by (528 + 1).
constexpr int64_t kDecoderDelay = 529;

int64_t RoundedMs(int64_t samples, int64_t rate)
{
    return (samples * 1000 + rate / 2) / rate;
}

bool HasAt(const TagLib::ByteVector& data, size_t at, const char* mark)
{
    return data.size() >= at + 4 && std::memcmp(data.data() + at, mark, 4) == 0;
}

// The bytes of an atom after its 8-byte head; empty when it is not whole.
TagLib::ByteVector AtomBody(TagLib::File& file, const TagLib::MP4::Atom* atom)
{
    if (!atom || atom->length <= 8)
        return {};
    file.seek(atom->offset + 8);
    const auto wanted = static_cast<unsigned long>(atom->length - 8);
    TagLib::ByteVector body = file.readBlock(wanted);
    return body.size() == wanted ? body : TagLib::ByteVector();
}

uint64_t ReadBig(const TagLib::ByteVector& data, size_t at, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | static_cast<uint8_t>(data[static_cast<unsigned int>(at + i)]);
    return value;
}

} // namespace

int64_t Mp3GaplessLengthMs(TagLib::File& file, long offset)
{
    if (offset < 0)
        return -1;
    const TagLib::MPEG::Header header(&file, offset, false);
    if (!header.isValid() || header.sampleRate() <= 0 || header.samplesPerFrame() <= 0)
        return -1;
    // The Xing or Info frame follows the side information of the first frame.
    const bool mono = header.channelMode() == TagLib::MPEG::Header::SingleChannel;
    const size_t side = header.version() == TagLib::MPEG::Header::Version1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    file.seek(offset);
    const TagLib::ByteVector data = file.readBlock(4 + 32 + 8 + 4 + 4 + 100 + 4 + 24);
    size_t at = 4 + side;
    if (!HasAt(data, at, "Xing") && !HasAt(data, at, "Info"))
        return -1;
    if (data.size() < at + 8)
        return -1;
    const uint64_t flags = ReadBig(data, at + 4, 4);
    at += 8;
    if ((flags & 1) == 0 || data.size() < at + 4)
        return -1;
    const auto frames = static_cast<int64_t>(ReadBig(data, at, 4));
    at += 4;
    if (flags & 2)
        at += 4; // bytes
    if (flags & 4)
        at += 100; // table of contents
    if (flags & 8)
        at += 4; // quality
    // The extension as LAME and FFmpeg write it: a 9-byte encoder name, then
    // 12 more bytes, then the delay and padding in 12 bits each.
    if (data.size() < at + 24 || !(HasAt(data, at, "LAME") || HasAt(data, at, "Lavf") || HasAt(data, at, "Lavc")))
        return -1;
    const uint64_t pads = ReadBig(data, at + 21, 3);
    const auto delay = static_cast<int64_t>(pads >> 12);
    const auto padding = static_cast<int64_t>(pads & 0xFFF);
    // The decoder's own delay is dropped with the encoder's at the start, so
    // at the end at least that much goes, even when less padding is recorded.
    const int64_t samples = frames * header.samplesPerFrame() - delay - std::max(padding, kDecoderDelay);
    if (frames == 0 || samples <= 0)
        return -1;
    return RoundedMs(samples, header.sampleRate());
}

int64_t Mp4EditedLengthMs(TagLib::File& file)
{
    TagLib::MP4::Atoms atoms(&file);
    TagLib::MP4::Atom* moov = atoms.find("moov");
    if (!moov)
        return -1;
    // The movie's time scale, in which edit durations count.
    const TagLib::ByteVector mvhd = AtomBody(file, moov->find("mvhd"));
    if (mvhd.size() < 4)
        return -1;
    const bool wide = mvhd[0] == 1;
    const size_t scaleAt = wide ? 20 : 12;
    if (mvhd.size() < scaleAt + 4)
        return -1;
    const auto timescale = static_cast<int64_t>(ReadBig(mvhd, scaleAt, 4));
    if (timescale <= 0)
        return -1;
    for (TagLib::MP4::Atom* trak : moov->findall("trak")) {
        const TagLib::ByteVector hdlr = AtomBody(file, trak->find("mdia", "hdlr"));
        if (!HasAt(hdlr, 8, "soun"))
            continue;
        // TagLib does not look inside "edts": its first child is read here.
        const TagLib::ByteVector edts = AtomBody(file, trak->find("edts"));
        const uint64_t elstSize = edts.size() >= 16 ? ReadBig(edts, 0, 4) : 0;
        if (elstSize < 16 || elstSize > edts.size() || !HasAt(edts, 4, "elst"))
            return -1;
        const TagLib::ByteVector elst = edts.mid(8, static_cast<unsigned int>(elstSize - 8));
        if (elst.size() < 8)
            return -1;
        const bool wideEntries = elst[0] == 1;
        const size_t entry = wideEntries ? 20 : 12;
        if (ReadBig(elst, 4, 4) != 1 || elst.size() < 8 + entry)
            return -1;
        const size_t field = wideEntries ? 8 : 4;
        const auto duration = static_cast<int64_t>(ReadBig(elst, 8, field));
        const uint64_t mediaTime = ReadBig(elst, 8 + field, field);
        const bool empty = mediaTime == (wideEntries ? UINT64_MAX : 0xFFFFFFFFu);
        if (empty || duration <= 0)
            return -1;
        return RoundedMs(duration, timescale);
    }
    return -1;
}
