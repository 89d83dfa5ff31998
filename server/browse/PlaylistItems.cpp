// Capture inputs and playlist entries as items: each on a FixedURLs row of
// the cache database, whose row id names the item and its stream.

#include "server/browse/PlaylistItems.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XNamingTemplate.h"
#include "foundation/formats/XTagList.h"
#include "foundation/net/XUrl.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/PlaylistFile.h"
#include "server/common/UserFileCalls.h"
#include "server/library/PlaylistEntryCheck.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The pseudo file whose type names the decoder plug-in of the capture inputs.
constexpr const char16_t* kCaptureProbe = u"c:\\a.WASAPI";

XStr CodecProgramFolder(const clsDBInterface& db)
{
    return db.Services.programFolder.IsEmpty() ? GetProgramFolder() : db.Services.programFolder;
}

// The values of a tag split at carriage returns into list; nothing for an
// empty value.
void SetValues(EntryValues& list, const XStr& value)
{
    XStrList values;
    if (!value.IsEmpty())
        values.Split(value.GetText(), u"\r");
    list.Assign(values);
}

// The name of a path or address after its last "/" or "\".
XStr LastPathPart(const XStr& path)
{
    const std::u16string_view text = path.View();
    const size_t separator = text.find_last_of(u"/\\");
    return separator == std::u16string_view::npos ? path : XStr(text.substr(separator + 1));
}

int32_t ClampToInt32(int64_t value)
{
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// What a playlist entry outside the library shows, read from its file.
struct PlaylistEntryExam {
    bool Accepted = false;
    XStr Reason;           // why it was refused
    bool TagsRead = false; // Entry holds what the file's tags say
    ChildEntry Entry;
};

// Checks a playlist entry and reads its tags (see IsAcceptedPlaylistEntry
// and ReadFileTagsIntoEntry), on a thread that may outlive the request.
PlaylistEntryExam ExaminePlaylistEntry(const XStr& path, const XStrList& extensions, const XStr& programFolder)
{
    PlaylistEntryExam exam;
    exam.Accepted = IsAcceptedPlaylistEntry(extensions, path, &exam.Reason);
    if (exam.Accepted)
        exam.TagsRead = ReadFileTagsIntoEntry(path, exam.Entry, programFolder);
    return exam;
}

} // namespace

bool ReadFileTagsIntoEntry(const XStr& path, ChildEntry& entry, const XStr& programFolder)
{
    if (IsHttpUrl(path))
        return false;
    AssertNotUnderBrowseMutex("a file's tags");
    XTagList tags;
    AudioInfo audio{};
    {
        clTwDecoder decoder;
        if (!FindDecoderForFile(path, decoder, nullptr, false, programFolder))
            return false;
        DecoderOpenRequest request{};
        request.path = path.GetText();
        request.flags = kDecoderOpenForItem;
        if (decoder.Open(decoder.instance, &request) == 0)
            return false;
        // The block stays the plug-in's: read it before the instance goes.
        ParseTagList(tags, request.tags, request.tagsLength);
        audio = request.audio;
    }

    XStr artist = tags.GetValue(u"artist");
    if (artist.IsEmpty())
        artist = tags.GetValue(u"album artist");
    XStr title = tags.GetValue(u"title");
    if (title.IsEmpty())
        title = LastPathPart(path);
    entry.Title = artist.IsEmpty() ? title : XStr::Formatted(u"%s - %s", artist, title);
    entry.SampleRate = static_cast<int32_t>(audio.samplesPerSec);
    entry.Bits = static_cast<int16_t>(audio.bitsPerSample);
    entry.Channels = static_cast<int16_t>(audio.channels);
    entry.Bitrate = ClampToInt32(audio.bitrate);
    entry.LengthMs = ClampToInt32(audio.lengthMs);
    // A copy: the record is packed, so its fields take no references.
    const uint64_t fileSize = audio.fileSize;
    entry.Size = static_cast<int64_t>(std::min<uint64_t>(fileSize, std::numeric_limits<int64_t>::max()));

    entry.Year = static_cast<int16_t>(ParseInt64(tags.GetValue(u"year")));
    entry.TrackNumber = static_cast<int16_t>(ParseInt64(tags.GetValue(u"track")));
    int64_t disc = 0;
    int64_t discs = 0;
    ParseNumberOfTotal(tags.GetValue(u"disc"), disc, discs);
    entry.DiscNumber = static_cast<int16_t>(disc);
    entry.DiscTotal = static_cast<int16_t>(discs);

    SetValues(entry.Artists, tags.GetValue(u"artist"));
    SetValues(entry.Albums, tags.GetValue(u"album"));
    SetValues(entry.AlbumArtists, tags.GetValue(u"album artist"));
    SetValues(entry.Composers, tags.GetValue(u"composer"));
    SetValues(entry.Conductors, tags.GetValue(u"conductor"));
    SetValues(entry.Genres, tags.GetValue(u"genre"));
    if (entry.Genres.GetCount() == 0)
        entry.Genres.Add(UnknownValueText(u"genre").GetText());
    return true;
}

bool clsDBInterface::AddCaptureInputs(int32_t index, BrowseResult& result)
{
    XStrList names;
    {
        clTwDecoder decoder;
        if (FindDecoderForFile(XStr(kCaptureProbe), decoder, nullptr, false, CodecProgramFolder(*this))) {
            CodecProperty answer{};
            // An empty text names no input (Split gives nothing for it).
            if (decoder.Get(decoder.instance, kPropertyCaptureInputs, &answer) != 0 && answer.text1)
                names.Split(answer.text1, u"\r");
            decoder.DestroyInstance();
        }
    }
    for (int64_t i = 0; i < names.GetCount(); ++i) {
        const XStr& name = names.At(i);
        const int64_t id =
            AddOrUpdateFixedUrl(XStr::Formatted(u"c:\\%s.WASAPI", name), XStr(), name, 0, XStr(), 0);
        if (id == 0)
            continue;
        ChildEntry& entry = AddChild(result);
        entry.Kind = ChildEntry::CaptureInput;
        entry.Parent = index;
        entry.Title = name;
        entry.ItemId = id;
    }
    SortChildEntries(result);
    return true;
}

void clsDBInterface::AddPlaylistItems(const PlaylistFile& playlist, int32_t parent, BrowseResult& result)
{
    DebugPrint(u"Loaded %u playlist items", static_cast<uint32_t>(playlist.Rows.size()));
    for (const auto& row : playlist.Rows) {
        const XStr path = row->GetValue(u"filename");
        DebugPrint(u"  %s", path);
        AddPlaylistItem(row->GetValue(u"title"), row->GetValue(u"length"), path, parent, result);
    }
    // The files of the entries outside the library are read without
    // BrowseMutex, all at once, and the listing is made again with them.
    ThrowIfUserFilesWanted();
}

void clsDBInterface::AddPlaylistItem(const XStr& title, const XStr& length, const XStr& path, int32_t parent,
                                     BrowseResult& result)
{
    XStr shown = title;
    if (shown.IsEmpty()) {
        if (path.Find(u"://") > 0) {
            shown = path;
        } else {
            shown = NameWithoutExtension(LastPathPart(path));
        }
    }

    const size_t before = result.Entries.size();
    AddTrackItemsForIds(*this, parent, result, {PathHash(path)}, 0, true);
    if (result.Entries.size() != before)
        return;

    // Only an address the player fetches itself or an audio file is ever
    // offered (and only such a file is opened to read its tags). The file is
    // read once per request, without BrowseMutex: a request that has not
    // read it yet notes it, and AddPlaylistItems lets the lock go for it.
    const XStrList extensions = DecoderExtensions;
    const XStr programFolder = CodecProgramFolder(*this);
    const std::shared_ptr<const PlaylistEntryExam> exam = FindUserFileAnswer<PlaylistEntryExam>(
        std::u16string(u"entry:") + std::u16string(path.View()), path,
        [path, extensions, programFolder] { return ExaminePlaylistEntry(path, extensions, programFolder); });
    if (!exam)
        return;
    if (!exam->Accepted) {
        DebugPrint(u"Playlist entry not listed (%s): %s", exam->Reason, path);
        return;
    }
    // The playlist's length in milliseconds; "-1" (or no length at all) means
    // it gives none.
    const int64_t playlistLength = length.IsEmpty() ? -1 : ParseInt64(length);
    ChildEntry entry;
    if (exam->TagsRead) {
        entry = exam->Entry;
    } else {
        entry.Title = shown;
        entry.LengthMs = playlistLength < 0 ? 0 : ClampToInt32(playlistLength);
    }
    // The item shows the row: the playlist's own text and length. Where the
    // playlist gives no length, the decoder's stands in (0 when the file
    // could not be read), never "-1" read as a length of 49 days.
    const int32_t decoderLength = entry.LengthMs;
    const int64_t rowLength = playlistLength < 0 ? std::max(decoderLength, 0) : ClampToInt32(playlistLength);
    const int64_t id = AddOrUpdateFixedUrl(path, XStr(), shown, static_cast<uint32_t>(rowLength), XStr(), 0);
    if (id == 0)
        return;
    ChildEntry& child = AddChild(result);
    child = std::move(entry);
    child.Kind = ChildEntry::FixedUrl;
    child.Parent = parent;
    child.ItemId = id;
}
