/*
 * Reads the tags, cover pictures and audio figures of a music file into a TagFileResult, through
 * TagLib or, for DSD and Wave64 files, through the chunk readers. ReadTagFile picks the format,
 * from the extension if the content bears it out and otherwise from the content alone, and
 * ReadFormat hands the stream to the reader for it. A reader fills a Collector in a fixed order:
 * the text properties, then the pictures, encoder and ratings of the format's own tags, and last
 * Finish, which writes what the Collector held back until then. That order decides which encoder
 * wins and how the pictures are numbered. A failed read leaves an empty result and a message in
 * errors.
 */
#include "foundation/audio/TagFileReader.h"

#include "foundation/audio/PictureKinds.h"
#include "foundation/audio/ChunkFiles.h"
#include "foundation/audio/internal/DescriptorStream.h"
#include "foundation/audio/internal/GaplessLength.h"
#include "foundation/image/ImageSniff.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/flacproperties.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/popularimeterframe.h>
#include <taglib/speexfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

using ReadStyle = TagLib::AudioProperties::ReadStyle;
constexpr ReadStyle kReadStyle = TagLib::AudioProperties::Average;

// The UTF-8 form of text, at most limit bytes of it, cut before the
// character that would cross the limit. A character takes at most four
// bytes, so only the first limit characters are ever converted, however long
// the text a file holds.
std::string BoundedUtf8(const TagLib::String& text, size_t limit)
{
    // The first cut counts characters and the second counts bytes, since one character can take
    // several bytes of UTF-8.
    std::string utf8 = (text.size() > limit ? text.substr(0, static_cast<unsigned>(limit)) : text).to8Bit(true);
    if (utf8.size() > limit) {
        size_t cut = limit;
        // utf8[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx),
        // the character it belongs to began earlier and has to go as a whole. With a limit of 2,
        // "aé" is 61 C3 A9: cut moves from 2 to 1, where C3 starts a character, and "a" remains.
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
            --cut;
        utf8.resize(cut);
    }
    return utf8;
}

// For single values such as descriptions, encoders and numbers; a tag with a list of values goes
// through Joined instead.
XStr ToXStr(const TagLib::String& text)
{
    return XStr(BoundedUtf8(text, kMaxTagValueBytes).c_str(), true);
}

// The values of one tag, separated by carriage returns: at most
// kMaxTagValues of them and kMaxTagValueBytes of UTF-8 in all; the value
// that reaches the limit is cut there and the rest are left out.
XStr Joined(const TagLib::StringList& values)
{
    std::string text;
    size_t count = 0;
    for (const auto& value : values) {
        // The size test leaves room for the separator and at least one byte of the next value, so
        // the subtraction below cannot wrap. It is skipped for the first value, which has no
        // separator.
        if (count == kMaxTagValues || (count > 0 && text.size() + 1 >= kMaxTagValueBytes))
            break;
        if (count > 0)
            text += '\r';
        text += BoundedUtf8(value, kMaxTagValueBytes - text.size());
        ++count;
    }
    return XStr(text.c_str(), true);
}

// Tags whose items carry the names the tag mapping reads.
struct MappedKey {
    const char* key;
    const char16_t* name;
};
// AddProperties reads this table from key to name and lists the items in its order;
// TagLibPropertyOf reads it from name to key. A changed row therefore changes both directions.
constexpr MappedKey kMappedKeys[] = {
    {"TITLE", u"title"},
    {"ARTIST", u"artist"},
    {"ALBUMARTIST", u"album artist"},
    {"ALBUM", u"album"},
    {"GENRE", u"genre"},
    {"COMPOSER", u"composer"},
    {"CONDUCTOR", u"conductor"},
    {"STYLE", u"style"},
    {"WORK", u"work"},
    {"MOVEMENTNAME", u"movement name"},
    {"MOVEMENTNUMBER", u"movement number"},
    {"DATE", u"year"},
    {"COMPILATION", u"compilation"},
    {"REPLAYGAIN_TRACK_GAIN", u"replaygain_track_gain"},
    {"REPLAYGAIN_TRACK_PEAK", u"replaygain_track_peak"},
    {"REPLAYGAIN_ALBUM_GAIN", u"replaygain_album_gain"},
    {"REPLAYGAIN_ALBUM_PEAK", u"replaygain_album_peak"},
    {"TITLESORT", u"title Sort"},
    {"ARTISTSORT", u"artist Sort"},
    {"ALBUMARTISTSORT", u"album artist Sort"},
    {"ALBUMSORT", u"album Sort"},
    {"COMPOSERSORT", u"composer Sort"},
};

// Number and total, which formats keep in one tag ("3/12") or two.
struct NumberKeys {
    const char* number;
    const char* total;
    const char* otherTotal;
    const char16_t* name;
};
// Two spellings of the total are known for each number; otherTotal is looked up only when total is
// absent or empty.
constexpr NumberKeys kNumberKeys[] = {
    {"TRACKNUMBER", "TRACKTOTAL", "TOTALTRACKS", u"track"},
    {"DISCNUMBER", "DISCTOTAL", "TOTALDISCS", u"disc"},
};

// Collects the items of one file in the order the result lists them.
class Collector {
public:
    // Keeps a reference to result, which must outlive the collector. Text items go into it at
    // once; pictures, rating and encoder wait for Finish.
    explicit Collector(TagFileResult& result) : result_(result) {}

    // Adds the mapped names first, then number and total, then the remaining properties under
    // their own keys. The set of used keys stops the last pass from listing a property twice.
    void AddProperties(const TagLib::PropertyMap& map)
    {
        // RATING starts out as used because it is not listed as text: it is converted below and
        // added by Finish.
        std::set<std::string> used = {"RATING"};
        for (const MappedKey& mapped : kMappedKeys) {
            used.insert(mapped.key);
            auto it = map.find(mapped.key);
            if (it != map.end() && !it->second.isEmpty())
                AddText(mapped.name, Joined(it->second));
        }
        for (const NumberKeys& keys : kNumberKeys) {
            // All three keys count as used even if AddNumberOfTotal adds nothing, so a total
            // without a number does not turn up as an item of its own.
            used.insert(keys.number);
            used.insert(keys.total);
            used.insert(keys.otherTotal);
            AddNumberOfTotal(map, keys);
        }
        for (const auto& [key, values] : map) {
            const std::string name = key.to8Bit(true);
            if (used.count(name) || values.isEmpty())
                continue;
            AddText(XStr(name.c_str(), true).GetText(), Joined(values));
        }
        auto rating = map.find("RATING");
        if (rating != map.end() && !rating->second.isEmpty())
            percentRating_ = RatingFromPercent(rating->second.front().to8Bit(true));
    }

    // Takes only what the property map does not give in the wanted form: pictures, the
    // popularimeter rating and the encoder. A null tag is accepted, so callers need no test of
    // their own.
    void AddId3v2(TagLib::ID3v2::Tag* tag)
    {
        if (!tag)
            return;
        for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
            // A frame list is typed by the base class, so a frame that is not of the expected
            // class gives null here and is passed over.
            auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            if (picture)
                AddPicture(static_cast<int>(picture->type()), ToXStr(picture->description()), picture->picture());
        }
        for (TagLib::ID3v2::Frame* frame : tag->frameList("POPM")) {
            auto* popularimeter = dynamic_cast<TagLib::ID3v2::PopularimeterFrame*>(frame);
            // The first frame with a usable rating wins. A rating byte of 0 converts to -1, so the
            // search goes on to the next frame.
            if (popularimeter && popularimeterRating_ < 0)
                popularimeterRating_ = RatingFromPopularimeter(popularimeter->rating());
        }
        const TagLib::ID3v2::FrameList software = tag->frameList("TSSE");
        if (!software.isEmpty())
            SetEncoder(ToXStr(software.front()->toString()));
    }

    void AddFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures)
    {
        for (const TagLib::FLAC::Picture* picture : pictures)
            AddPicture(static_cast<int>(picture->type()), ToXStr(picture->description()), picture->data());
    }

    // Adds the pictures embedded in the comment itself; a FLAC file's own picture blocks come
    // separately through AddFlacPictures. The vendor string serves as encoder only if no earlier
    // tag named one.
    void AddXiph(TagLib::Ogg::XiphComment* comment)
    {
        if (!comment)
            return;
        AddFlacPictures(comment->pictureList());
        SetEncoder(ToXStr(comment->vendorID()));
    }

    void AddApe(TagLib::APE::Tag* tag)
    {
        if (!tag)
            return;
        // The upper-case spelling matches the keys of TagLib's item map. 3 and 4 are the front and
        // back cover in the picture numbering that ID3v2 and FLAC share.
        static constexpr std::pair<const char*, int> kCovers[] = {{"COVER ART (FRONT)", 3}, {"COVER ART (BACK)", 4}};
        const TagLib::APE::ItemListMap& items = tag->itemListMap();
        for (const auto& [key, kind] : kCovers) {
            auto it = items.find(key);
            if (it == items.end() || it->second.type() != TagLib::APE::Item::Binary)
                continue;
            // The value is a file name, a NUL, then the picture's bytes.
            const TagLib::ByteVector data = it->second.binaryData();
            // Without a NUL the start of the picture is unknown and the item is skipped. If the
            // NUL is the last byte, mid gives no bytes and AddPicture refuses them.
            const int nul = data.find('\0');
            if (nul >= 0)
                AddPicture(kind, XStr(), data.mid(static_cast<unsigned>(nul) + 1));
        }
    }

    void AddMp4(TagLib::MP4::Tag* tag)
    {
        if (!tag)
            return;
        if (tag->contains("covr")) {
            for (const TagLib::MP4::CoverArt& cover : tag->item("covr").toCoverArtList())
                AddPicture(-1, XStr(), cover.data());
        }
        // The octal escape \251 is the single byte 0xA9 that begins this atom's name.
        if (tag->contains("\251too"))
            SetEncoder(Joined(tag->item("\251too").toStringList()));
        // A rating already found by AddProperties is kept; the atom is only a fallback.
        if (percentRating_ < 0 && tag->contains("rate")) {
            const TagLib::StringList rate = tag->item("rate").toStringList();
            if (!rate.isEmpty())
                percentRating_ = RatingFromPercent(rate.front().to8Bit(true));
        }
    }

    // The first encoder that is not empty stays, so the order in which a reader visits the tags
    // sets their priority: in ReadFlac, the ID3v2 tag's encoder comes before the Xiph vendor
    // string.
    void SetEncoder(const XStr& encoder)
    {
        if (encoder_.IsEmpty())
            encoder_ = encoder;
    }

    // Ends the tag list with the rating and sets the properties.
    void Finish(const char16_t* codec)
    {
        // A popularimeter rating takes precedence over a percentage. Both are on the scale of 0 to
        // 10 by now, and -1 means none was found; a 0 from a percentage is a rating and is added.
        const int rating = popularimeterRating_ >= 0 ? popularimeterRating_ : percentRating_;
        if (rating >= 0)
            result_.tags.Add(XStr(u"rating"), XStr::FromInt64(rating));
        // Pictures were held back so that they follow all text items and the rating. Call Finish
        // once, after the last Add call, or the pictures would be missing or listed twice.
        for (const Picture& picture : pictures_)
            result_.tags.AddBinary(picture.name.GetText(), reinterpret_cast<const uint8_t*>(picture.bytes.data()),
                picture.bytes.size());
        result_.properties.Add(u"codec", codec);
        if (!encoder_.IsEmpty())
            result_.properties.Add(XStr(u"encoder"), encoder_);
    }

private:
    struct Picture {
        XStr name;
        // Shares the bytes TagLib read: a picture is copied once, into the
        // result.
        TagLib::ByteVector bytes;
    };

    // Adds a value to the item of that name, or a new item.
    void AddText(const char16_t* name, const XStr& value)
    {
        // Properties that lead to the same name share one item, with a carriage return between the
        // values as in Joined.
        if (XTagItem* item = result_.tags.Find(name)) {
            // A second tag of the file adds its values within the same bound.
            if (item->value.ToUtf8().size() + 1 + value.ToUtf8().size() > kMaxTagValueBytes)
                return;
            item->value.AppendChar(u'\r');
            item->value += value;
            return;
        }
        result_.tags.Add(XStr(name), value);
    }

    // Builds one "number/total" text from whichever form the file uses. TRACKNUMBER 3 with
    // TRACKTOTAL 12 gives "3/12"; without a total the text is just "3", and without a number
    // nothing is added.
    void AddNumberOfTotal(const TagLib::PropertyMap& map, const NumberKeys& keys)
    {
        auto number = map.find(keys.number);
        if (number == map.end() || number->second.isEmpty())
            return;
        XStr text = ToXStr(number->second.front());
        // A result of 0 is taken as no slash. A number that already holds its total, such as
        // "3/12", is kept as it is and the separate total is ignored.
        if (text.FindChar(u'/') == 0) {
            auto total = map.find(keys.total);
            if (total == map.end() || total->second.isEmpty())
                total = map.find(keys.otherTotal);
            if (total != map.end() && !total->second.isEmpty()) {
                text.AppendChar(u'/');
                text += ToXStr(total->second.front());
            }
        }
        AddText(keys.name, text);
    }

    // kind -1: a picture without kind (MP4 cover art).
    void AddPicture(int kind, const XStr& description, const TagLib::ByteVector& bytes)
    {
        // pictureBytes_ never exceeds kMaxPictureBytes, because each accepted picture fits in what
        // was left, so the subtraction cannot wrap. The limit is for all pictures of the file
        // together: a picture too large for the rest is skipped, and a smaller one after it can
        // still be taken.
        if (bytes.isEmpty() || bytes.size() > kMaxPictureBytes - pictureBytes_
            || DeclaresTooManyPixels(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            return;
        pictureBytes_ += bytes.size();
        // Counted after the checks, so refused pictures leave no gap in the numbers.
        ++pictureNumber_;
        // The name carries the picture's details: its number, then for a picture with a kind the
        // kind's name, then the description behind the <subdesc> mark. MP4 covers pass kind -1 and
        // end after the number.
        XStr name = XStr::Formatted(u"_albumart_%d", pictureNumber_);
        if (kind >= 0) {
            name.AppendChar(u'_');
            name += PictureKindName(static_cast<uint32_t>(kind));
            if (!description.IsEmpty()) {
                name += u"<subdesc>";
                name += description;
            }
        }
        pictures_.push_back({name, bytes});
    }

    TagFileResult& result_;
    std::vector<Picture> pictures_;
    int pictureNumber_ = 0;
    size_t pictureBytes_ = 0;
    // -1 means no rating yet, in this field and the next. They stay apart because Finish prefers
    // this one whatever order the tags were read in.
    int popularimeterRating_ = -1;
    int percentRating_ = -1;
    XStr encoder_;
};

// Copies TagLib's figures, taking negative ones as 0. Callers pass bits above 0 only where a
// sample size is meaningful; with 0 the format tag and the PCM fields stay untouched. Null
// properties change nothing.
void SetAudio(AudioInfo& info, const TagLib::AudioProperties* audio, int bits)
{
    if (!audio)
        return;
    info.channels = static_cast<uint16_t>(audio->channels() > 0 ? audio->channels() : 0);
    info.samplesPerSec = static_cast<uint32_t>(audio->sampleRate() > 0 ? audio->sampleRate() : 0);
    // TagLib gives kilobits per second; info holds bits per second.
    info.bitrate = static_cast<uint32_t>(audio->bitrate() > 0 ? audio->bitrate() : 0) * 1000u;
    info.lengthMs = audio->lengthInMilliseconds() > 0 ? audio->lengthInMilliseconds() : 0;
    if (bits > 0) {
        info.formatTag = 1;
        info.bitsPerSample = static_cast<uint16_t>(bits);
        // A sample takes whole bytes, so 20 bits count as 3. For 16-bit stereo at 44100 Hz the
        // block is 2 x 2 = 4 bytes and the rate below 176400 bytes per second.
        info.blockAlign = static_cast<uint16_t>(info.channels * ((bits + 7) / 8));
        info.avgBytesPerSec = info.samplesPerSec * info.blockAlign;
    }
}

enum class Format { unknown, flac, mpeg, ogg, mp4, wav, aiff, ape, wavpack, mpc, asf, trueAudio, dsf, dff, wave64 };

// Expects the extension with its dot and ignores case. The answer is only a first guess, which
// ReadTagFile checks against the content.
Format FormatOfExtension(const XStr& extension)
{
    static constexpr std::pair<const char16_t*, Format> kExtensions[] = {
        {u".flac", Format::flac}, {u".mp3", Format::mpeg}, {u".mp2", Format::mpeg}, {u".ogg", Format::ogg},
        {u".oga", Format::ogg}, {u".opus", Format::ogg}, {u".spx", Format::ogg}, {u".m4a", Format::mp4},
        {u".m4b", Format::mp4}, {u".mp4", Format::mp4}, {u".wav", Format::wav}, {u".aif", Format::aiff},
        {u".aiff", Format::aiff}, {u".aifc", Format::aiff}, {u".ape", Format::ape}, {u".wv", Format::wavpack},
        {u".mpc", Format::mpc}, {u".wma", Format::asf}, {u".asf", Format::asf}, {u".tta", Format::trueAudio},
        {u".dsf", Format::dsf}, {u".dff", Format::dff}, {u".w64", Format::wave64},
    };
    for (const auto& [text, format] : kExtensions) {
        if (EqualsNoCase(extension.GetText(), text))
            return format;
    }
    return Format::unknown;
}

// Rewinds before and after, since the stream's position is shared by all the probes. The size test
// comes first so that a file shorter than four bytes is never compared past its end.
bool StartsWith(TagLib::IOStream& stream, const char* mark)
{
    stream.seek(0);
    const TagLib::ByteVector head = stream.readBlock(4);
    stream.seek(0);
    return head.size() == 4 && std::memcmp(head.data(), mark, 4) == 0;
}

// The formats in the order content detection tries them: those with a
// distinct mark first, MPEG (a frame sync anywhere) last.
bool Supports(Format format, TagLib::IOStream& stream)
{
    switch (format) {
    case Format::flac: return TagLib::FLAC::File::isSupported(&stream);
    // Ogg is a container, so any of the four codecs will do here; ReadOgg repeats the tests to
    // find out which one it is.
    case Format::ogg:
        return TagLib::Ogg::Vorbis::File::isSupported(&stream) || TagLib::Ogg::Opus::File::isSupported(&stream)
            || TagLib::Ogg::FLAC::File::isSupported(&stream) || TagLib::Ogg::Speex::File::isSupported(&stream);
    case Format::mp4: return TagLib::MP4::File::isSupported(&stream);
    case Format::wav: return TagLib::RIFF::WAV::File::isSupported(&stream);
    case Format::aiff: return TagLib::RIFF::AIFF::File::isSupported(&stream);
    case Format::ape: return TagLib::APE::File::isSupported(&stream);
    case Format::wavpack: return TagLib::WavPack::File::isSupported(&stream);
    case Format::mpc: return TagLib::MPC::File::isSupported(&stream);
    case Format::asf: return TagLib::ASF::File::isSupported(&stream);
    case Format::trueAudio: return TagLib::TrueAudio::File::isSupported(&stream);
    case Format::dsf: return StartsWith(stream, "DSD ");
    case Format::dff: return StartsWith(stream, "FRM8");
    case Format::wave64: {
        stream.seek(0);
        const TagLib::ByteVector head = stream.readBlock(16);
        stream.seek(0);
        // The head may be shorter than 16 bytes in a small file, so its real size is passed on.
        return SniffChunkFile(reinterpret_cast<const uint8_t*>(head.data()), head.size()) == ChunkFileKind::Wave64;
    }
    case Format::mpeg: return TagLib::MPEG::File::isSupported(&stream);
    case Format::unknown: return false;
    }
    return false;
}

// The first format that recognises the content is the one read, so a loose test must stand behind
// the strict ones. A format missing from this list can be reached only by its extension.
constexpr Format kDetectionOrder[] = {Format::dsf, Format::dff, Format::wave64, Format::flac, Format::ogg, Format::mp4, Format::wav,
    Format::aiff, Format::ape, Format::wavpack, Format::mpc, Format::asf, Format::trueAudio, Format::mpeg};

// Returns false so that a reader can report and leave in one statement.
bool Invalid(std::vector<std::string>& errors, const char* format)
{
    errors.push_back(std::string("Not a readable ") + format + " file.");
    return false;
}

// The ID3v2 tag is visited before the picture blocks and the Xiph comment, so its pictures get the
// lowest numbers and its encoder wins over the vendor string.
bool ReadFlac(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "FLAC");
    Collector collector(result);
    collector.AddProperties(file.properties());
    if (file.hasID3v2Tag())
        collector.AddId3v2(file.ID3v2Tag());
    collector.AddFlacPictures(file.pictureList());
    if (file.hasXiphComment())
        collector.AddXiph(file.xiphComment());
    const TagLib::FLAC::Properties* audio = file.audioProperties();
    SetAudio(result.info, audio, audio ? audio->bitsPerSample() : 0);
    collector.Finish(u"FLAC");
    return true;
}

bool ReadMpeg(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kReadStyle);
    // Audio properties are required as well, because the layer that names the codec is read from
    // them below without a further test.
    if (!file.isValid() || !file.audioProperties())
        return Invalid(errors, "MPEG audio");
    Collector collector(result);
    collector.AddProperties(file.properties());
    if (file.hasID3v2Tag())
        collector.AddId3v2(file.ID3v2Tag());
    if (file.hasAPETag())
        collector.AddApe(file.APETag());
    SetAudio(result.info, file.audioProperties(), 0);
    // The length computed from the gapless data replaces TagLib's only when it is positive;
    // otherwise the one set by SetAudio stays.
    if (const int64_t gapless = Mp3GaplessLengthMs(file, file.firstFrameOffset()); gapless > 0)
        result.info.lengthMs = gapless;
    const int layer = file.audioProperties()->layer();
    collector.Finish(layer == 3 ? u"MP3" : layer == 2 ? u"MP2" : u"MP1");
    return true;
}

template <typename OggFile>
bool ReadOggFile(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors,
    const char16_t* codec, bool lossless)
{
    OggFile file(&stream, true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "Ogg");
    Collector collector(result);
    collector.AddProperties(file.properties());
    collector.AddXiph(file.tag());
    int bits = 0;
    // The codec is tested at compile time because only the Ogg FLAC properties have bitsPerSample;
    // with an ordinary if the other instances would not compile.
    if constexpr (std::is_same_v<OggFile, TagLib::Ogg::FLAC::File>)
        bits = file.audioProperties() ? file.audioProperties()->bitsPerSample() : 0;
    SetAudio(result.info, file.audioProperties(), lossless ? bits : 0);
    collector.Finish(codec);
    return true;
}

// The codecs share one container, so each is probed for in turn and the first match names both the
// TagLib class and the codec.
bool ReadOgg(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    if (TagLib::Ogg::Vorbis::File::isSupported(&stream))
        return ReadOggFile<TagLib::Ogg::Vorbis::File>(stream, result, errors, u"Vorbis", false);
    if (TagLib::Ogg::Opus::File::isSupported(&stream))
        return ReadOggFile<TagLib::Ogg::Opus::File>(stream, result, errors, u"Opus", false);
    if (TagLib::Ogg::FLAC::File::isSupported(&stream))
        return ReadOggFile<TagLib::Ogg::FLAC::File>(stream, result, errors, u"FLAC", true);
    if (TagLib::Ogg::Speex::File::isSupported(&stream))
        return ReadOggFile<TagLib::Ogg::Speex::File>(stream, result, errors, u"Speex", false);
    return Invalid(errors, "Ogg");
}

// TagLib names only some of iTunes' free-form items; the others (such as
// "----:com.apple.iTunes:replaygain_track_gain") count under the name after
// the prefix, upper-cased as other formats' keys are.
TagLib::PropertyMap WithFreeformItems(TagLib::MP4::File& file)
{
    static const TagLib::String kPrefix = "----:com.apple.iTunes:";
    TagLib::PropertyMap map = file.properties();
    TagLib::MP4::Tag* tag = file.tag();
    if (!tag)
        return map;
    for (const TagLib::String& key : map.unsupportedData()) {
        // Keys with another prefix, and keys the tag does not hold, are passed over.
        if (!key.startsWith(kPrefix) || !tag->contains(key))
            continue;
        const TagLib::String name = key.substr(kPrefix.size()).upper();
        // A property TagLib already named keeps its value. An added one is found by AddProperties
        // like any other: replaygain_track_gain becomes REPLAYGAIN_TRACK_GAIN, which kMappedKeys
        // maps.
        if (!name.isEmpty() && !map.contains(name))
            map.insert(name, tag->item(key).toStringList());
    }
    return map;
}

bool ReadMp4(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::MP4::File file(&stream, true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "MP4");
    Collector collector(result);
    collector.AddProperties(WithFreeformItems(file));
    collector.AddMp4(file.tag());
    const TagLib::MP4::Properties* audio = file.audioProperties();
    // False when audio is null, which is why the sample size below can be read without another
    // test. Only ALAC passes its sample size on; AAC and the rest pass 0.
    const bool alac = audio && audio->codec() == TagLib::MP4::Properties::ALAC;
    SetAudio(result.info, audio, alac ? audio->bitsPerSample() : 0);
    // A positive length from the edit data replaces the one SetAudio stored, so this must come
    // after it.
    if (const int64_t edited = Mp4EditedLengthMs(file); edited > 0)
        result.info.lengthMs = edited;
    collector.Finish(alac ? u"ALAC" : audio && audio->codec() == TagLib::MP4::Properties::AAC ? u"AAC" : u"MP4");
    return true;
}

bool ReadWav(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::RIFF::WAV::File file(&stream, true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "WAV");
    Collector collector(result);
    collector.AddProperties(file.properties());
    if (file.hasID3v2Tag())
        collector.AddId3v2(file.ID3v2Tag());
    // The ID3v2 tag was visited first, so the ISFT field names the encoder only if that tag did
    // not.
    if (file.hasInfoTag())
        collector.SetEncoder(ToXStr(file.InfoTag()->fieldText("ISFT")));
    const TagLib::RIFF::WAV::Properties* audio = file.audioProperties();
    const int format = audio ? audio->format() : 0;
    // A null audio gives format 0 and so makes pcm false, which guards the use of audio in the
    // next statement. Other format tags leave the PCM fields unset and are listed with the codec
    // "WAV".
    const bool pcm = format == 1 || format == 3 || format == 0xFFFE;
    SetAudio(result.info, audio, pcm ? audio->bitsPerSample() : 0);
    collector.Finish(format == 3 ? u"PCM Float" : pcm ? u"PCM" : u"WAV");
    return true;
}

bool ReadAiff(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::RIFF::AIFF::File file(&stream, true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "AIFF");
    Collector collector(result);
    collector.AddProperties(file.properties());
    if (file.hasID3v2Tag())
        collector.AddId3v2(file.tag());
    const TagLib::RIFF::AIFF::Properties* audio = file.audioProperties();
    SetAudio(result.info, audio, audio ? audio->bitsPerSample() : 0);
    collector.Finish(u"PCM");
    return true;
}

// Shared by Monkey's Audio, WavPack and Musepack, whose TagLib classes offer the same calls for
// the APE tag. formatName goes into the error message, codec into the result.
template <typename ApeTaggedFile>
bool ReadApeTagged(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors,
    const char* formatName, const char16_t* codec, bool lossless)
{
    ApeTaggedFile file(&stream, true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, formatName);
    Collector collector(result);
    collector.AddProperties(file.properties());
    if (file.hasAPETag())
        collector.AddApe(file.APETag());
    int bits = 0;
    // The Musepack properties have no bitsPerSample, so that branch must not be compiled for them
    // and bits stays 0.
    if constexpr (!std::is_same_v<ApeTaggedFile, TagLib::MPC::File>)
        bits = file.audioProperties() ? file.audioProperties()->bitsPerSample() : 0;
    SetAudio(result.info, file.audioProperties(), lossless ? bits : 0);
    collector.Finish(codec);
    return true;
}

bool ReadAsf(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::ASF::File file(&stream, true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "WMA");
    Collector collector(result);
    collector.AddProperties(file.properties());
    const TagLib::ASF::Properties* audio = file.audioProperties();
    // Only the lossless codec passes its sample size on. The flag is false for null properties, so
    // audio is not used unchecked.
    const bool lossless = audio && audio->codec() == TagLib::ASF::Properties::WMA9Lossless;
    SetAudio(result.info, audio, lossless ? audio->bitsPerSample() : 0);
    collector.Finish(u"WMA");
    return true;
}

bool ReadTrueAudio(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    TagLib::TrueAudio::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kReadStyle);
    if (!file.isValid())
        return Invalid(errors, "TTA");
    Collector collector(result);
    collector.AddProperties(file.properties());
    if (file.hasID3v2Tag())
        collector.AddId3v2(file.ID3v2Tag());
    const TagLib::TrueAudio::Properties* audio = file.audioProperties();
    SetAudio(result.info, audio, audio ? audio->bitsPerSample() : 0);
    collector.Finish(u"TTA");
    return true;
}

// A TagLib file over a stream that only lends the stream to the ID3v2 tag
// reader, for the tags inside DSD files.
class StreamOnlyFile : public TagLib::File {
public:
    // TagLib does not take ownership of a stream passed this way, so the caller's stream stays
    // usable after this object is gone.
    explicit StreamOnlyFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

// Reads bytes of a TagLib stream for the chunk readers.
ByteReader ReaderOf(TagLib::IOStream& stream, uint64_t fileSize)
{
    // The stream is captured by reference, so the reader must not outlive it. A read succeeds only
    // if all count bytes were there; out is not written otherwise.
    return [&stream, fileSize](uint64_t offset, uint8_t* out, size_t count) {
        // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
        // overflow in offset + count. With a size of 100 and an offset of 90, 10 bytes pass and 20
        // are refused.
        if (offset > fileSize || count > fileSize - offset)
            return false;
        stream.seek(static_cast<long>(offset));
        const TagLib::ByteVector bytes = stream.readBlock(static_cast<unsigned long>(count));
        if (bytes.size() != count)
            return false;
        std::memcpy(out, bytes.data(), count);
        return true;
    };
}

uint64_t StreamSize(TagLib::IOStream& stream)
{
    // TagLib's length is signed. A negative one becomes 0, so that ReaderOf refuses any read of at
    // least one byte.
    const long length = stream.length();
    return length > 0 ? static_cast<uint64_t>(length) : 0;
}

// The ID3v2 tag a chunk file holds at offset.
void AddChunkFileTag(TagLib::IOStream& stream, uint64_t offset, Collector& collector)
{
    // 0 stands for no tag: a chunk file begins with its own mark, so a tag cannot lie there.
    if (offset == 0)
        return;
    // Declared before the tag and so destroyed after it, as the tag is given a pointer to it.
    // Pictures taken from the tag stay valid in the collector, because TagLib's byte vectors share
    // their data by reference count.
    StreamOnlyFile holder(&stream);
    TagLib::ID3v2::Tag tag(&holder, static_cast<long>(offset));
    collector.AddProperties(tag.properties());
    collector.AddId3v2(&tag);
}

// Fills the audio figures by hand from the chunk reader's result, since there are no TagLib
// properties for SetAudio to read.
bool ReadDsd(TagLib::IOStream& stream, Format format, TagFileResult& result, std::vector<std::string>& errors)
{
    const uint64_t fileSize = StreamSize(stream);
    const ByteReader read = ReaderOf(stream, fileSize);
    DsdStreamInfo dsd;
    std::string error;
    const bool ok = format == Format::dsf ? ReadDsfChunks(read, fileSize, dsd, error)
                                          : ReadDffChunks(read, fileSize, dsd, error);
    if (!ok) {
        errors.push_back(error);
        return false;
    }
    Collector collector(result);
    AddChunkFileTag(stream, dsd.id3Offset, collector);
    AudioInfo& info = result.info;
    info.channels = dsd.channels;
    info.samplesPerSec = dsd.sampleRate;
    info.bitsPerSample = 1;
    info.lengthMs = static_cast<int64_t>(dsd.LengthMs());
    // Plain DSD has one bit per sample, so the rate is exact: 2822400 Hz in stereo gives 5644800
    // bits per second. Compressed sound has no fixed rate and gets the average over its length, or
    // 0 if the length is 0.
    const uint64_t bitrate = dsd.compressed
        ? (dsd.LengthMs() > 0 ? dsd.soundBytes * 8 * 1000 / dsd.LengthMs() : 0)
        : static_cast<uint64_t>(dsd.sampleRate) * dsd.channels;
    // Computed in 64 bits and capped, so that a huge rate in the file does not wrap to a small
    // one.
    info.bitrate = bitrate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bitrate);
    collector.Finish(dsd.compressed ? u"DST" : u"DSD");
    return true;
}

// Wave64: the format of its "fmt " chunk and the tag of its "id3 " chunk.
bool ReadWave64(TagLib::IOStream& stream, TagFileResult& result, std::vector<std::string>& errors)
{
    const uint64_t fileSize = StreamSize(stream);
    const ByteReader read = ReaderOf(stream, fileSize);
    Wave64Info wave;
    std::string error;
    TagPlace tag;
    if (!ReadWave64Chunks(read, fileSize, wave, error) || !FindChunkFileTag(read, fileSize, ChunkFileKind::Wave64, tag)) {
        // The tag search has no error text of its own, so an empty error falls back to the general
        // message.
        errors.push_back(error.empty() ? "Broken Wave64 chunks." : error);
        return false;
    }
    Collector collector(result);
    // A tag of length 0 is turned into offset 0, the sign for no tag that AddChunkFileTag expects.
    AddChunkFileTag(stream, tag.length != 0 ? tag.offset : 0, collector);
    AudioInfo& info = result.info;
    // Relies on AudioInfo beginning with the fields of a "fmt " chunk in the same order and sizes;
    // moving those fields would break this copy. At most 40 bytes are taken, and a shorter chunk
    // fills only the first fields.
    std::memcpy(&info, wave.format.data(), std::min<size_t>(wave.format.size(), 40));
    // The fields before cbSize take 16 bytes and cbSize ends at byte 18, so a shorter chunk does
    // not hold all of it.
    if (wave.format.size() < 18)
        info.cbSize = 0;
    // Whole seconds and the remainder are converted apart, which avoids multiplying the full byte
    // count by 1000 yet keeps the milliseconds. 441000 bytes at 176400 per second give 2 x 1000 +
    // 88200 x 1000 / 176400 = 2500 ms. A rate of 0 is skipped, as it would divide by zero.
    if (info.avgBytesPerSec > 0)
        info.lengthMs = static_cast<int64_t>(wave.dataBytes / info.avgBytesPerSec * 1000 +
                                             wave.dataBytes % info.avgBytesPerSec * 1000 / info.avgBytesPerSec);
    const uint64_t bitrate = static_cast<uint64_t>(info.avgBytesPerSec) * 8;
    info.bitrate = bitrate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bitrate);
    collector.Finish(u"PCM");
    return true;
}

bool ReadFormat(TagLib::IOStream& stream, Format format, TagFileResult& result, std::vector<std::string>& errors)
{
    // The probes may have left the stream anywhere, so each reader starts from the beginning.
    stream.seek(0);
    switch (format) {
    case Format::flac: return ReadFlac(stream, result, errors);
    case Format::mpeg: return ReadMpeg(stream, result, errors);
    case Format::ogg: return ReadOgg(stream, result, errors);
    case Format::mp4: return ReadMp4(stream, result, errors);
    case Format::wav: return ReadWav(stream, result, errors);
    case Format::aiff: return ReadAiff(stream, result, errors);
    case Format::ape: return ReadApeTagged<TagLib::APE::File>(stream, result, errors, "APE", u"Monkey's Audio", true);
    case Format::wavpack: return ReadApeTagged<TagLib::WavPack::File>(stream, result, errors, "WavPack", u"WavPack", true);
    case Format::mpc: return ReadApeTagged<TagLib::MPC::File>(stream, result, errors, "Musepack", u"Musepack", false);
    case Format::asf: return ReadAsf(stream, result, errors);
    case Format::trueAudio: return ReadTrueAudio(stream, result, errors);
    case Format::dsf:
    case Format::dff: return ReadDsd(stream, format, result, errors);
    case Format::wave64: return ReadWave64(stream, result, errors);
    case Format::unknown: break;
    }
    return false;
}

} // namespace

// The reverse of the mapping in AddProperties, ignoring case: "year" gives DATE and "track" gives
// TRACKNUMBER. A name in neither table is upper-cased as it stands, which matches how unmapped
// properties are listed.
std::string TagLibPropertyOf(const XStr& name)
{
    for (const MappedKey& mapped : kMappedKeys) {
        if (EqualsNoCase(name.GetText(), mapped.name))
            return mapped.key;
    }
    for (const NumberKeys& keys : kNumberKeys) {
        if (EqualsNoCase(name.GetText(), keys.name))
            return keys.number;
    }
    return TagLib::String(name.ToUtf8(), TagLib::String::UTF8).upper().to8Bit(true);
}

// Maps the rating byte of an ID3v2 popularimeter frame to even steps from 2 to 10: 1 gives 2, 128
// gives 6 and 255 gives 10. 0 gives -1, no rating, rather than the lowest one.
int RatingFromPopularimeter(int value)
{
    if (value <= 0)
        return -1;
    if (value < 32)
        return 2;
    if (value < 96)
        return 4;
    if (value < 160)
        return 6;
    if (value < 224)
        return 8;
    return 10;
}

// Accepts one to three digits and nothing else, with a value up to 100; other text gives -1.
// Limiting the length first also keeps the sum below from overflowing.
int RatingFromPercent(const std::string& text)
{
    if (text.empty() || text.size() > 3)
        return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    if (value > 100)
        return -1;
    // Rounds to the nearest ten, halves upward: 84 gives 8, 85 gives 9 and 100 gives 10. Values
    // under 5 give 0, which still counts as a rating.
    return (value + 5) / 10;
}

bool ReadTagFile(TagLib::IOStream& stream, const XStr& extension, TagFileResult& result,
    std::vector<std::string>& errors)
{
    result = TagFileResult{};
    const Format byName = FormatOfExtension(extension);
    bool ok = false;
    // The extension alone is not enough: the content must pass that format's probe. If it does but
    // the reader then fails, no other format is tried.
    if (byName != Format::unknown && Supports(byName, stream)) {
        ok = ReadFormat(stream, byName, result, errors);
    } else {
        for (Format format : kDetectionOrder) {
            // The format of the extension has already failed its probe if it gets here, so it is
            // not probed again.
            if (format != byName && Supports(format, stream)) {
                ok = ReadFormat(stream, format, result, errors);
                break;
            }
        }
        // A reader that failed has left its own message, so the general one is added only while
        // the list is empty.
        if (!ok && errors.empty())
            errors.push_back("Not an audio file of a known format.");
    }
    if (!ok) {
        // A reader can fail after filling part of the result; clearing it keeps half-read tags
        // from the caller.
        result = TagFileResult{};
        return false;
    }
    const long length = stream.length();
    result.info.fileSize = length > 0 ? static_cast<uint64_t>(length) : 0;
    return true;
}

bool ReadTagFileFromDescriptor(int fd, const XStr& extension, TagFileResult& result, std::vector<std::string>& errors)
{
    DescriptorStream stream(fd);
    // Leaves before ReadTagFile runs, so result keeps what it held before the call.
    if (!stream.isOpen()) {
        errors.push_back("Cannot read the file.");
        return false;
    }
    return ReadTagFile(stream, extension, result, errors);
}

bool ReadTagFileFromBytes(const uint8_t* bytes, size_t size, const XStr& extension, TagFileResult& result,
    std::vector<std::string>& errors)
{
    // The vector takes its own copy of the bytes, which the stream and any pictures found in it
    // then share.
    TagLib::ByteVector data(reinterpret_cast<const char*>(bytes), static_cast<unsigned>(size));
    TagLib::ByteVectorStream stream(data);
    return ReadTagFile(stream, extension, result, errors);
}
