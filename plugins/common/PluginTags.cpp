#include "plugins/common/PluginTags.h"

#include "foundation/audio/PictureKinds.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "plugins/common/ChunkFiles.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using TagLib::ByteVector;
using TagLib::PropertyMap;
using TagLib::String;
using TagLib::StringList;

// TagLib's property names and ours, both ways. Sort names are "<field> Sort".
struct NamePair {
    const char* property;
    const char16_t* name;
};
constexpr NamePair kNames[] = {
    {"TITLE", u"title"},
    {"ARTIST", u"artist"},
    {"ALBUMARTIST", u"album artist"},
    {"ALBUM", u"album"},
    {"GENRE", u"genre"},
    {"COMPOSER", u"composer"},
    {"CONDUCTOR", u"conductor"},
    {"DATE", u"year"},
    {"COMPILATION", u"compilation"},
    {"WORK", u"work"},
    {"MOVEMENTNAME", u"movement name"},
    {"MOVEMENTNUMBER", u"movement number"},
    {"TITLESORT", u"title Sort"},
    {"ARTISTSORT", u"artist Sort"},
    {"ALBUMARTISTSORT", u"album artist Sort"},
    {"ALBUMSORT", u"album Sort"},
    {"COMPOSERSORT", u"composer Sort"},
};

XStr FromTagLib(const String& text)
{
    return XStr(text.to8Bit(true).c_str(), true);
}

String ToTagLib(const XStr& text)
{
    return String(text.ToUtf8(), String::UTF8);
}

XStr Joined(const StringList& values)
{
    XStr out;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it != values.begin())
            out.AppendChar(u'\r');
        out += FromTagLib(*it);
    }
    return out;
}

XStr NameOfProperty(const String& key)
{
    for (const NamePair& pair : kNames) {
        if (key == pair.property)
            return XStr(pair.name);
    }
    return FromTagLib(key).ToLower();
}

String PropertyOfName(const XStr& name)
{
    for (const NamePair& pair : kNames) {
        if (CompareText(name.GetText(), pair.name, 0, true) == 0)
            return pair.property;
    }
    return ToTagLib(name).upper();
}

// The text tags of a property map; "n" and "total" pairs become "n/total".
void AddProperties(const PropertyMap& properties, XTagList& list)
{
    for (const auto& [key, values] : properties) {
        if (key == "TRACKTOTAL" || key == "DISCTOTAL" || key == "TOTALTRACKS" || key == "TOTALDISCS")
            continue;
        XStr value = Joined(values);
        if ((key == "TRACKNUMBER" || key == "DISCNUMBER") && value.FindChar(u'/') == 0) {
            static constexpr const char* kTrackTotals[] = {"TRACKTOTAL", "TOTALTRACKS"};
            static constexpr const char* kDiscTotals[] = {"DISCTOTAL", "TOTALDISCS"};
            for (const char* totalKey : key == "TRACKNUMBER" ? kTrackTotals : kDiscTotals) {
                if (properties.contains(totalKey) && !properties[totalKey].isEmpty()) {
                    value += u"/";
                    value += FromTagLib(properties[totalKey].front());
                    break;
                }
            }
        }
        const XStr name = key == "TRACKNUMBER" ? XStr(u"track") : key == "DISCNUMBER" ? XStr(u"disc") : NameOfProperty(key);
        list.Add(name, value);
    }
}

PropertyMap PropertiesOf(const XTagList& list)
{
    PropertyMap properties;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem& item = *list.At(i);
        if (item.name.IsEmpty() || item.data.dataLength != 0 || item.name.StartsWith(u"_albumart_", true))
            continue;
        String key = CompareText(item.name.GetText(), u"track", 0, true) == 0 ? String("TRACKNUMBER")
                   : CompareText(item.name.GetText(), u"disc", 0, true) == 0  ? String("DISCNUMBER")
                                                                             : PropertyOfName(item.name);
        StringList values;
        XStrList parts(item.value.GetText(), u"\r");
        for (int64_t k = 0; k < parts.GetCount(); ++k)
            values.append(ToTagLib(parts.At(k)));
        if (values.isEmpty())
            values.append(String());
        properties.insert(key, values);
    }
    return properties;
}

// One picture read from or written to a file.
struct Picture {
    int32_t kind = 3; // ID3v2 picture type
    XStr description;
    ByteVector bytes;
};

// "_albumart_<n>_<kind>[<subdesc><description>]", or "_albumart_<n>".
void AddPictures(const std::vector<Picture>& pictures, bool withKinds, XTagList& list)
{
    int n = 0;
    for (const Picture& picture : pictures) {
        XStr name = XStr::Formatted(u"_albumart_%d", ++n);
        if (withKinds) {
            name += u"_";
            name += PictureKindName(static_cast<uint32_t>(picture.kind));
            if (!picture.description.IsEmpty()) {
                name += u"<subdesc>";
                name += picture.description;
            }
        }
        list.AddBinary(name.GetText(), reinterpret_cast<const uint8_t*>(picture.bytes.data()), picture.bytes.size());
    }
}

std::vector<Picture> PicturesOf(const XTagList& list)
{
    std::vector<Picture> pictures;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem& item = *list.At(i);
        if (item.data.dataLength == 0 || !item.name.StartsWith(u"_albumart_", true))
            continue;
        Picture picture;
        XStr kind;
        SplitAlbumArtName(item.name, kind, picture.description);
        const int32_t number = PictureKindFromName(kind.GetText());
        picture.kind = number >= 0 ? number : (item.name.StartsWith(u"_albumart_1", true) ? 3 : 0);
        picture.bytes = ByteVector(reinterpret_cast<const char*>(item.data.GetData()),
            static_cast<unsigned int>(item.data.dataLength));
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

String MimeTypeOf(const ByteVector& bytes)
{
    if (bytes.startsWith(ByteVector("\x89PNG", 4)))
        return "image/png";
    if (bytes.startsWith(ByteVector("GIF8", 4)))
        return "image/gif";
    if (bytes.startsWith(ByteVector("BM", 2)))
        return "image/bmp";
    return "image/jpeg";
}

// ID3v2 pictures.
std::vector<Picture> ReadId3Pictures(TagLib::ID3v2::Tag* tag)
{
    std::vector<Picture> pictures;
    if (!tag)
        return pictures;
    for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
        auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (apic)
            pictures.push_back({static_cast<int32_t>(apic->type()), FromTagLib(apic->description()), apic->picture()});
    }
    return pictures;
}

void ReplaceId3Tag(TagLib::ID3v2::Tag* tag, const XTagList& list)
{
    // A plain copy of the pointers: a copy of TagLib's list would share the
    // tag's list, which deletes its frames.
    const std::vector<TagLib::ID3v2::Frame*> frames(tag->frameList().begin(), tag->frameList().end());
    for (TagLib::ID3v2::Frame* frame : frames)
        tag->removeFrame(frame);
    tag->setProperties(PropertiesOf(list));
    for (const Picture& picture : PicturesOf(list)) {
        auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
        apic->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.kind));
        apic->setDescription(ToTagLib(picture.description));
        apic->setMimeType(MimeTypeOf(picture.bytes));
        apic->setPicture(picture.bytes);
        tag->addFrame(apic);
    }
}

// FLAC picture blocks (also Xiph comments' METADATA_BLOCK_PICTURE).
std::vector<Picture> ReadFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& list)
{
    std::vector<Picture> pictures;
    for (TagLib::FLAC::Picture* picture : list)
        pictures.push_back({static_cast<int32_t>(picture->type()), FromTagLib(picture->description()), picture->data()});
    return pictures;
}

TagLib::FLAC::Picture* NewFlacPicture(const Picture& picture)
{
    auto* block = new TagLib::FLAC::Picture;
    block->setType(static_cast<TagLib::FLAC::Picture::Type>(picture.kind));
    block->setDescription(ToTagLib(picture.description));
    block->setMimeType(MimeTypeOf(picture.bytes));
    block->setData(picture.bytes);
    return block;
}

void ReplaceXiphComment(TagLib::Ogg::XiphComment* comment, const XTagList& list)
{
    const PropertyMap old = comment->properties();
    for (const auto& [key, values] : old)
        comment->removeFields(key);
    comment->removeAllPictures();
    comment->setProperties(PropertiesOf(list));
    for (const Picture& picture : PicturesOf(list))
        comment->addPicture(NewFlacPicture(picture));
}

// APEv2 pictures: "Cover Art (Front)" and the like, a file name, a NUL and
// the bytes.
struct ApeArtKey {
    int32_t kind;
    const char* key;
};
constexpr ApeArtKey kApeArt[] = {
    {3, "Cover Art (Front)"},
    {4, "Cover Art (Back)"},
    {0, "Cover Art (Other)"},
    {5, "Cover Art (Leaflet)"},
    {6, "Cover Art (Media)"},
    {7, "Cover Art (Lead Artist)"},
    {8, "Cover Art (Artist)"},
    {9, "Cover Art (Conductor)"},
    {10, "Cover Art (Band)"},
    {11, "Cover Art (Composer)"},
    {12, "Cover Art (Lyricist)"},
    {13, "Cover Art (Recording Location)"},
    {14, "Cover Art (During Recording)"},
    {15, "Cover Art (During Performance)"},
    {16, "Cover Art (Video Capture)"},
    {18, "Cover Art (Illustration)"},
    {19, "Cover Art (Band Logotype)"},
    {20, "Cover Art (Publisher Logotype)"},
};

// APEv2 keeps its items by key, without order: the pictures are taken in
// the order of the table, the front cover first.
std::vector<Picture> ReadApePictures(TagLib::APE::Tag* tag)
{
    std::vector<Picture> pictures;
    if (!tag)
        return pictures;
    const TagLib::APE::ItemListMap& items = tag->itemListMap();
    for (const ApeArtKey& art : kApeArt) {
        const auto found = items.find(String(art.key).upper());
        if (found == items.end() || found->second.type() != TagLib::APE::Item::Binary)
            continue;
        const ByteVector data = found->second.binaryData();
        const int nul = data.find('\0');
        if (nul >= 0)
            pictures.push_back({art.kind, XStr(), data.mid(static_cast<unsigned int>(nul) + 1)});
    }
    return pictures;
}

void ReplaceApeTag(TagLib::APE::Tag* tag, const XTagList& list)
{
    std::vector<String> keys;
    for (const auto& [key, item] : tag->itemListMap())
        keys.push_back(key);
    for (const String& key : keys)
        tag->removeItem(key);
    tag->setProperties(PropertiesOf(list));
    for (const Picture& picture : PicturesOf(list)) {
        const char* key = kApeArt[2].key;
        for (const ApeArtKey& art : kApeArt) {
            if (art.kind == picture.kind) {
                key = art.key;
                break;
            }
        }
        ByteVector data(MimeTypeOf(picture.bytes) == "image/png" ? "cover.png" : "cover.jpg");
        data.append('\0');
        data.append(picture.bytes);
        tag->setItem(key, TagLib::APE::Item(key, data, true));
    }
}

std::vector<Picture> ReadMp4Pictures(TagLib::MP4::Tag* tag)
{
    std::vector<Picture> pictures;
    if (!tag || !tag->contains("covr"))
        return pictures;
    for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList())
        pictures.push_back({3, XStr(), art.data()});
    return pictures;
}

void ReplaceMp4Tag(TagLib::MP4::Tag* tag, const XTagList& list)
{
    std::vector<String> keys;
    for (const auto& [key, item] : tag->itemMap())
        keys.push_back(key);
    for (const String& key : keys)
        tag->removeItem(key);
    tag->setProperties(PropertiesOf(list));
    TagLib::MP4::CoverArtList covers;
    for (const Picture& picture : PicturesOf(list)) {
        const String mime = MimeTypeOf(picture.bytes);
        covers.append(TagLib::MP4::CoverArt(mime == "image/png" ? TagLib::MP4::CoverArt::PNG
                                                                 : TagLib::MP4::CoverArt::JPEG,
            picture.bytes));
    }
    if (!covers.isEmpty())
        tag->setItem("covr", TagLib::MP4::Item(covers));
}

// The ID3v2 tag kept in a chunk file, parsed by TagLib from its bytes.
bool ReadId3Bytes(const ByteVector& bytes, XTagList& list)
{
    TagLib::ByteVectorStream stream(bytes);
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(false);
    if (!tag)
        return false;
    AddProperties(tag->properties(), list);
    AddPictures(ReadId3Pictures(tag), true, list);
    return true;
}

// The formats by their content, the unambiguous ones first (an MPEG frame
// sync can occur in any of them).
enum class Format { Unknown, Flac, Vorbis, Opus, Mp4, Ape, WavPack, Mpc, Wav, Aiff, Mpeg };

Format DetectFormat(TagLib::IOStream& stream)
{
    const auto is = [&](bool supported) {
        stream.seek(0);
        return supported;
    };
    if (is(TagLib::FLAC::File::isSupported(&stream)))
        return Format::Flac;
    if (is(TagLib::Ogg::Vorbis::File::isSupported(&stream)))
        return Format::Vorbis;
    if (is(TagLib::Ogg::Opus::File::isSupported(&stream)))
        return Format::Opus;
    if (is(TagLib::MP4::File::isSupported(&stream)))
        return Format::Mp4;
    if (is(TagLib::APE::File::isSupported(&stream)))
        return Format::Ape;
    if (is(TagLib::WavPack::File::isSupported(&stream)))
        return Format::WavPack;
    if (is(TagLib::MPC::File::isSupported(&stream)))
        return Format::Mpc;
    if (is(TagLib::RIFF::WAV::File::isSupported(&stream)))
        return Format::Wav;
    if (is(TagLib::RIFF::AIFF::File::isSupported(&stream)))
        return Format::Aiff;
    if (is(TagLib::MPEG::File::isSupported(&stream)))
        return Format::Mpeg;
    return Format::Unknown;
}

// Reads a chunk file's ID3v2 tag; false when the file is no chunk file.
bool ReadChunkFileTags(const XStr& path, XTagList& list, bool& isChunkFile)
{
    isChunkFile = false;
    XFile file;
    if (!file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    const int64_t size = file.GetSize();
    const ByteReader read = [&](uint64_t offset, uint8_t* out, size_t length) {
        bool failed = false;
        return size >= 0 && offset + length <= static_cast<uint64_t>(size) &&
               file.Seek(static_cast<int64_t>(offset), XFile::kStart) &&
               file.Read(out, static_cast<uint32_t>(length), &failed) == length && !failed;
    };
    uint8_t head[16];
    if (!read(0, head, sizeof head))
        return false;
    const ChunkFileKind kind = SniffChunkFile(head, sizeof head);
    if (kind == ChunkFileKind::None)
        return false;
    isChunkFile = true;
    TagPlace place;
    if (!FindChunkFileTag(read, static_cast<uint64_t>(size), kind, place))
        return false;
    // An ID3v2 tag is at most 256 MB by its own size field.
    if (place.length == 0 || place.length > (256u << 20))
        return true;
    ByteVector bytes(static_cast<unsigned int>(place.length));
    if (!read(place.offset, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()))
        return false;
    ReadId3Bytes(bytes, list);
    return true;
}

bool WriteChunkFileTags(const XStr& path, const XTagList& list)
{
    TagLib::ID3v2::Tag tag;
    ReplaceId3Tag(&tag, list);
    const ByteVector rendered = tag.render(TagLib::ID3v2::v4);
    return ReplaceChunkFileTag(path.ToUtf8(), std::vector<uint8_t>(rendered.begin(), rendered.end()));
}

bool ReadWithTagLib(TagLib::FileStream& stream, XTagList& list)
{
    switch (DetectFormat(stream)) {
    case Format::Flac: {
        TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid())
            return false;
        AddProperties(file.properties(), list);
        AddPictures(ReadFlacPictures(file.pictureList()), true, list);
        return true;
    }
    case Format::Vorbis:
    case Format::Opus: {
        std::unique_ptr<TagLib::Ogg::File> file;
        TagLib::Ogg::XiphComment* comment = nullptr;
        if (DetectFormat(stream) == Format::Vorbis) {
            auto* vorbis = new TagLib::Ogg::Vorbis::File(&stream, false);
            file.reset(vorbis);
            comment = vorbis->tag();
        } else {
            auto* opus = new TagLib::Ogg::Opus::File(&stream, false);
            file.reset(opus);
            comment = opus->tag();
        }
        if (!file->isValid() || !comment)
            return false;
        AddProperties(comment->properties(), list);
        AddPictures(ReadFlacPictures(comment->pictureList()), true, list);
        return true;
    }
    case Format::Mp4: {
        TagLib::MP4::File file(&stream, false);
        if (!file.isValid())
            return false;
        AddProperties(file.properties(), list);
        AddPictures(ReadMp4Pictures(file.tag()), false, list);
        return true;
    }
    case Format::Ape:
    case Format::WavPack:
    case Format::Mpc: {
        const Format format = DetectFormat(stream);
        std::unique_ptr<TagLib::File> file;
        TagLib::APE::Tag* ape = nullptr;
        if (format == Format::Ape) {
            auto* f = new TagLib::APE::File(&stream, false);
            file.reset(f);
            ape = f->APETag(false);
        } else if (format == Format::WavPack) {
            auto* f = new TagLib::WavPack::File(&stream, false);
            file.reset(f);
            ape = f->APETag(false);
        } else {
            auto* f = new TagLib::MPC::File(&stream, false);
            file.reset(f);
            ape = f->APETag(false);
        }
        if (!file->isValid())
            return false;
        AddProperties(file->properties(), list);
        AddPictures(ReadApePictures(ape), true, list);
        return true;
    }
    case Format::Wav: {
        TagLib::RIFF::WAV::File file(&stream, false);
        if (!file.isValid())
            return false;
        AddProperties(file.properties(), list);
        AddPictures(ReadId3Pictures(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr), true, list);
        return true;
    }
    case Format::Aiff: {
        TagLib::RIFF::AIFF::File file(&stream, false);
        if (!file.isValid())
            return false;
        AddProperties(file.properties(), list);
        AddPictures(ReadId3Pictures(file.hasID3v2Tag() ? file.tag() : nullptr), true, list);
        return true;
    }
    case Format::Mpeg: {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid())
            return false;
        AddProperties(file.properties(), list);
        AddPictures(ReadId3Pictures(file.ID3v2Tag(false)), true, list);
        return true;
    }
    case Format::Unknown:
        break;
    }
    return false;
}

bool WriteWithTagLib(TagLib::FileStream& stream, const XTagList& list)
{
    switch (DetectFormat(stream)) {
    case Format::Flac: {
        TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid())
            return false;
        file.strip(TagLib::FLAC::File::ID3v1 | TagLib::FLAC::File::ID3v2);
        file.removePictures();
        ReplaceXiphComment(file.xiphComment(true), list);
        // The pictures go to FLAC picture blocks, not into the comment.
        file.xiphComment(true)->removeAllPictures();
        for (const Picture& picture : PicturesOf(list))
            file.addPicture(NewFlacPicture(picture));
        return file.save();
    }
    case Format::Vorbis: {
        TagLib::Ogg::Vorbis::File file(&stream, false);
        if (!file.isValid())
            return false;
        ReplaceXiphComment(file.tag(), list);
        return file.save();
    }
    case Format::Opus: {
        TagLib::Ogg::Opus::File file(&stream, false);
        if (!file.isValid())
            return false;
        ReplaceXiphComment(file.tag(), list);
        return file.save();
    }
    case Format::Mp4: {
        TagLib::MP4::File file(&stream, false);
        if (!file.isValid() || !file.tag())
            return false;
        ReplaceMp4Tag(file.tag(), list);
        return file.save();
    }
    case Format::Ape: {
        TagLib::APE::File file(&stream, false);
        if (!file.isValid())
            return false;
        file.strip(TagLib::APE::File::ID3v1);
        ReplaceApeTag(file.APETag(true), list);
        return file.save();
    }
    case Format::WavPack: {
        TagLib::WavPack::File file(&stream, false);
        if (!file.isValid())
            return false;
        file.strip(TagLib::WavPack::File::ID3v1);
        ReplaceApeTag(file.APETag(true), list);
        return file.save();
    }
    case Format::Mpc: {
        TagLib::MPC::File file(&stream, false);
        if (!file.isValid())
            return false;
        file.strip(TagLib::MPC::File::ID3v1 | TagLib::MPC::File::ID3v2);
        ReplaceApeTag(file.APETag(true), list);
        return file.save();
    }
    case Format::Wav: {
        TagLib::RIFF::WAV::File file(&stream, false);
        if (!file.isValid())
            return false;
        ReplaceId3Tag(file.ID3v2Tag(), list);
        return file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
    }
    case Format::Aiff: {
        TagLib::RIFF::AIFF::File file(&stream, false);
        if (!file.isValid())
            return false;
        ReplaceId3Tag(file.tag(), list);
        return file.save(TagLib::ID3v2::v4);
    }
    case Format::Mpeg: {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid())
            return false;
        ReplaceId3Tag(file.ID3v2Tag(true), list);
        return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
    }
    case Format::Unknown:
        break;
    }
    return false;
}

} // namespace

bool ReadFileTags(const XStr& path, XTagList& list)
{
    list.Clear();
    bool isChunkFile = false;
    if (ReadChunkFileTags(path, list, isChunkFile) || isChunkFile)
        return isChunkFile;
    const std::string utf8 = path.ToUtf8();
    TagLib::FileStream stream(utf8.c_str(), true);
    if (!stream.isOpen())
        return false;
    if (ReadWithTagLib(stream, list))
        return true;
    list.Clear();
    return false;
}

bool WriteFileTags(const XStr& path, const XTagList& list)
{
    {
        XTagList probe;
        bool isChunkFile = false;
        (void)ReadChunkFileTags(path, probe, isChunkFile);
        if (isChunkFile)
            return WriteChunkFileTags(path, list);
    }
    // TagLib rewrites a file in place; it works on a copy that then replaces
    // the file in one step, so a failure half-way never damages the file.
    static std::atomic<unsigned> counter{0};
    const XStr temp = path + XStr::Formatted(u".tags-%u-%u.tmp", static_cast<uint32_t>(getpid()),
                                    static_cast<uint32_t>(++counter))
                                 .GetText();
    if (!CopyFileByPath(path, temp))
        return false;
    bool written = false;
    {
        const std::string utf8 = temp.ToUtf8();
        TagLib::FileStream stream(utf8.c_str(), false);
        written = stream.isOpen() && !stream.readOnly() && WriteWithTagLib(stream, list);
    }
    if (written)
        written = MoveFileReplacing(temp, path);
    if (!written)
        (void)DeleteFileByPath(temp);
    return written;
}
