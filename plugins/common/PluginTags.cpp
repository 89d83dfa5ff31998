/*
 * Reads an audio file's tags into a tag list, and writes such a list back in place of the tags the
 * file had. Writing first singles out the chunk files, whose ID3v2 tag is rendered in memory and
 * passed to ReplaceChunkFileTag. Other files are copied, the copy's format is found from its
 * content, and TagLib edits the copy before it takes the original's place. The functions that fill
 * the different tag kinds share one pattern: remove the old entries, set the text from
 * PropertiesOf, then add the images from PicturesOf.
 */
#include "plugins/common/PluginTags.h"

#include "foundation/audio/PictureKinds.h"
#include "foundation/audio/TagFileReader.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/audio/ChunkFiles.h"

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

String ToTagLib(const XStr& text)
{
    return String(text.ToUtf8(), String::UTF8);
}

// Collects the text items only; items with binary data and the album art are left to PicturesOf.
PropertyMap PropertiesOf(const XTagList& list)
{
    PropertyMap properties;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem& item = *list.At(i);
        if (item.name.IsEmpty() || item.data.dataLength != 0 || item.name.StartsWith(u"_albumart_", true))
            continue;
        const String key(TagLibPropertyOf(item.name), String::UTF8);
        StringList values;
        // One item can hold several values separated by carriage returns: "A\rB" becomes the two
        // values A and B under one key.
        XStrList parts(item.value.GetText(), u"\r");
        for (int64_t k = 0; k < parts.GetCount(); ++k)
            values.append(ToTagLib(parts.At(k)));
        // A name without a value still gets one empty string, so the key does not stand with an
        // empty list.
        if (values.isEmpty())
            values.append(String());
        // TagLib's insert appends to a key that is already there, so two items that map to the
        // same property name keep the values of both.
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

// Takes the items that have both an album art name and data. The picture kind and the description
// are read from the name, as the list has no other place for them.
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
        // When the name holds no known kind, a name that begins with "_albumart_1" counts as a
        // front cover (3) and the others as "other" (0).
        picture.kind = number >= 0 ? number : (item.name.StartsWith(u"_albumart_1", true) ? 3 : 0);
        picture.bytes = ByteVector(reinterpret_cast<const char*>(item.data.GetData()),
            static_cast<unsigned int>(item.data.dataLength));
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// Judges by the first bytes alone, because the list does not say what type an image has. Bytes
// that match none of the three signatures, empty ones included, are reported as JPEG.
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

// ID3v2 tags (MP3, WAV, AIFF and the chunk files).
void ReplaceId3Tag(TagLib::ID3v2::Tag* tag, const XTagList& list)
{
    // A plain copy of the pointers: a copy of TagLib's list would share the
    // tag's list, which deletes its frames.
    const std::vector<TagLib::ID3v2::Frame*> frames(tag->frameList().begin(), tag->frameList().end());
    // removeFrame also deletes the frame, so the pointers in the copy must not be used after this
    // loop.
    for (TagLib::ID3v2::Frame* frame : frames)
        tag->removeFrame(frame);
    tag->setProperties(PropertiesOf(list));
    for (const Picture& picture : PicturesOf(list)) {
        auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
        apic->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.kind));
        apic->setDescription(ToTagLib(picture.description));
        apic->setMimeType(MimeTypeOf(picture.bytes));
        apic->setPicture(picture.bytes);
        // The tag takes ownership of the frame and deletes it later, so it is not freed here.
        tag->addFrame(apic);
    }
}

// FLAC picture blocks (also Xiph comments' METADATA_BLOCK_PICTURE).
TagLib::FLAC::Picture* NewFlacPicture(const Picture& picture)
{
    // The caller must pass the block on to a comment or a FLAC file, which then owns it.
    auto* block = new TagLib::FLAC::Picture;
    block->setType(static_cast<TagLib::FLAC::Picture::Type>(picture.kind));
    block->setDescription(ToTagLib(picture.description));
    block->setMimeType(MimeTypeOf(picture.bytes));
    block->setData(picture.bytes);
    return block;
}

void ReplaceXiphComment(TagLib::Ogg::XiphComment* comment, const XTagList& list)
{
    // The properties are held as a copy, because removeFields changes the comment's own fields
    // while the loop runs.
    const PropertyMap old = comment->properties();
    for (const auto& [key, values] : old)
        comment->removeFields(key);
    // Pictures are kept apart from the text fields in TagLib's comment, so removing the fields
    // does not reach them.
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
// The kinds are the ID3v2 picture types. Types 1, 2 and 17 have no entry and end up under the
// "Other" key. ReplaceApeTag takes that key from index 2, so the third entry must keep its place.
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

void ReplaceApeTag(TagLib::APE::Tag* tag, const XTagList& list)
{
    // The keys are gathered first, since removing an item while walking the tag's own map would
    // invalidate the iterator.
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
        // The file name only tells PNG from the rest: a GIF is stored as "cover.jpg" too. The text
        // is added without its terminator, which is why the NUL is appended separately.
        ByteVector data(MimeTypeOf(picture.bytes) == "image/png" ? "cover.png" : "cover.jpg");
        data.append('\0');
        data.append(picture.bytes);
        // An APE tag holds one item per key, so of two pictures with the same key the later one
        // stays. The last argument marks the item as binary.
        tag->setItem(key, TagLib::APE::Item(key, data, true));
    }
}

void ReplaceMp4Tag(TagLib::MP4::Tag* tag, const XTagList& list)
{
    // As with APE tags, the keys are copied so that the map is not changed while it is being
    // walked.
    std::vector<String> keys;
    for (const auto& [key, item] : tag->itemMap())
        keys.push_back(key);
    for (const String& key : keys)
        tag->removeItem(key);
    tag->setProperties(PropertiesOf(list));
    // MP4 keeps all covers in the single item "covr", so they are collected and set together. Only
    // the bytes and a PNG or JPEG mark are stored; the kind and the description are not.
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

// The formats by their content, the unambiguous ones first (an MPEG frame
// sync can occur in any of them).
enum class Format { Unknown, Flac, Vorbis, Opus, Mp4, Ape, WavPack, Mpc, Wav, Aiff, Mpeg };

Format DetectFormat(TagLib::IOStream& stream)
{
    // The test is an argument and so has already run, moving the stream, when the body starts. The
    // seek puts the stream back at the start for the next test and for the file object opened
    // afterwards.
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
    // MPEG has to stay last: the first match wins, and a chance frame sync would otherwise claim a
    // file of another format.
    if (is(TagLib::MPEG::File::isSupported(&stream)))
        return Format::Mpeg;
    return Format::Unknown;
}

// Wave64, DSF and DSDIFF files, by their first bytes.
bool IsChunkFile(const XStr& path)
{
    XFile file;
    uint8_t head[16];
    bool failed = false;
    // A file that cannot be opened or has fewer than 16 bytes is no chunk file here, and
    // WriteFileTags goes on with the TagLib way.
    return file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting) &&
           file.Read(head, sizeof head, &failed) == sizeof head && !failed &&
           SniffChunkFile(head, sizeof head) != ChunkFileKind::None;
}

bool WriteChunkFileTags(const XStr& path, const XTagList& list)
{
    // The tag belongs to no file. It starts without frames, is filled like the others and exists
    // only to be rendered to bytes.
    TagLib::ID3v2::Tag tag;
    ReplaceId3Tag(&tag, list);
    const ByteVector rendered = tag.render(TagLib::ID3v2::v4);
    return ReplaceChunkFileTag(path.ToUtf8(), std::vector<uint8_t>(rendered.begin(), rendered.end()));
}

// Opens the file object that fits the detected format, replaces its tag and saves. The file
// objects do not own the stream, which the caller keeps open until this returns. False means an
// unknown format, an invalid file or a failed save.
bool WriteWithTagLib(TagLib::FileStream& stream, const XTagList& list)
{
    switch (DetectFormat(stream)) {
    case Format::Flac: {
        // The last argument turns off reading the audio properties, which writing tags does not
        // need; the other cases do the same.
        TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid())
            return false;
        // Older ID3 tags are dropped, so that a reader which prefers them does not show outdated
        // values next to the new comment.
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
        // Ogg files have no picture blocks of their own, so here the pictures stay inside the
        // comment.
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
        // Passing true creates the APE tag when the file has none, so the pointer can be used
        // directly.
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
        // Only the ID3v2 tag is written; StripOthers removes the RIFF INFO tag, which would still
        // hold the old text.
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
        // StripOthers removes ID3v1 and APE tags as well, leaving the new ID3v2 tag as the only
        // one.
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
    // The tag reader of the scanner's tag-reader program, so that the
    // server and the library name every tag alike.
    list.Clear();
    const std::string utf8 = path.ToUtf8();
    // Opened read-only, so reading also works on files the process may not change.
    TagLib::FileStream stream(utf8.c_str(), true);
    if (!stream.isOpen())
        return false;
    TagFileResult result;
    std::vector<std::string> errors;
    if (!ReadTagFile(stream, GetExtension(path), result, errors))
        return false;
    list.CopyFrom(result.tags);
    return true;
}

bool WriteFileTags(const XStr& path, const XTagList& list)
{
    // Chunk files must be caught before the copy is made, since DetectFormat has no case for them
    // and ReplaceChunkFileTag does its own replacing.
    if (IsChunkFile(path))
        return WriteChunkFileTags(path, list);
    // TagLib rewrites a file in place; it works on a copy that then replaces
    // the file in one step, so a failure half-way never damages the file.
    static std::atomic<unsigned> counter{0};
    // The copy lies beside the original, as in "song.flac.tags-1234-1.tmp", so the final move
    // stays within one directory. The process id keeps processes apart, the atomic counter the
    // threads and calls within one.
    const XStr temp = path + XStr::Formatted(u".tags-%u-%u.tmp", static_cast<uint32_t>(getpid()),
                                    static_cast<uint32_t>(++counter))
                                 .GetText();
    if (!CopyFileByPath(path, temp))
        return false;
    bool written = false;
    {
        const std::string utf8 = temp.ToUtf8();
        TagLib::FileStream stream(utf8.c_str(), false);
        // TagLib falls back to read-only access when a file cannot be opened for writing, so
        // isOpen alone would not be enough. The stream closes at the end of this block, before the
        // copy is moved.
        written = stream.isOpen() && !stream.readOnly() && WriteWithTagLib(stream, list);
    }
    if (written)
        written = MoveFileReplacing(temp, path);
    // This also covers a failed move, so the temporary copy does not stay behind in the user's
    // folder.
    if (!written)
        (void)DeleteFileByPath(temp);
    return written;
}
