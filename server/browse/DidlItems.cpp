/*
 * Turns one child of a listing into the text of a DIDL item, in two stages. The first gathers into
 * a DidlItemSource what has to come from clsDBInterface: the stored row of a URL entry, the
 * parent's short id and the parent's streaming option. The second, WriteDidlItem, works from that
 * source and its arguments without the database object: it picks the formats to offer, then makes
 * one resource for each format and server address. BuildDidlItem runs both stages under
 * BrowseMutex, while PrepareListedTrack fills a source from a parent memo read earlier.
 * ParentIdMemo and ItemTypeMemo carry repeated lookups from one item to the next.
 */
#include "server/browse/DidlItems.h"

#include "foundation/audio/WaveFormat.h"
#include "foundation/core/XStrList.h"
#include "foundation/core/XUtf8.h"
#include "foundation/net/XUrl.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/SettingsStore.h"
#include "server/common/StreamRules.h"
#include "server/didl/MediaObject.h"
#include "server/didl/ServerAddresses.h"
#include "server/library/ItemClasses.h"
#include "server/library/ProtocolInfo.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The source of a text line: no real file, only its extension matters.
constexpr const char16_t* kTextLineSource = u"c:\\a.txt";
constexpr const char16_t* kBroadcastClass = u"object.item.audioItem.audioBroadcast";
// DSD over PCM: 24-bit frames at 176400 Hz.
constexpr int32_t kDopBits = 24;
constexpr int32_t kDopRate = 176400;

constexpr std::u16string_view kPlaylist = u".m3u";

// The id prefix of an entry kind; null for a kind no builder makes.
const char* KindPrefix(int32_t kind)
{
    switch (kind) {
    case ChildEntry::LibraryTrack:
        return "d";
    case ChildEntry::TextLine:
        return "_ignore";
    case ChildEntry::FixedUrl:
        return "f";
    case ChildEntry::RadioStation:
        return "r";
    case ChildEntry::CaptureInput:
        return "w";
    default:
        return nullptr;
    }
}

// Entries of these kinds have no stored file to offer: they get a fixed stream format, no size or
// bitrate, and the broadcast class.
bool IsStationOrInput(int32_t kind)
{
    return kind == ChildEntry::RadioStation || kind == ChildEntry::CaptureInput;
}

bool StartsWithNoCase(const XStr& text, const char16_t* start)
{
    return text.StartsWith(start, true);
}

// The protocolInfo of a direct resource (a URL the player fetches itself),
// by the stream format of the entry.
const char* DirectProtocolInfo(const XStr& streamFormat)
{
    const std::u16string_view format = streamFormat.View();
    if (ExtensionEquals(format, u".aac"))
        return "http-get:*:audio/aac:*";
    if (ExtensionEquals(format, u".ogg"))
        return "http-get:*:audio/ogg:*";
    if (ExtensionEquals(format, u".mp4") || ExtensionEquals(format, u".m4a"))
        return "http-get:*:audio/mp4:*";
    // Any other format, an empty one included, is announced as MPEG audio.
    return "http-get:*:audio/mpeg:*";
}

template <typename Number>
void AppendNumber(std::string& out, Number value)
{
    // The longest 64-bit integer, sign included, takes 20 characters, so std::to_chars has room
    // and its error code needs no check. It writes no terminator; the end pointer it returns
    // bounds the append.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The channels, bits and rate of one resource.
struct ResourceFormat {
    // In each field 0 means unknown: the resource then leaves the attribute out, while the URL
    // names the default from StreamedFormat.
    int32_t channels = 0;
    int32_t bits = 0;
    int32_t rate = 0;
};

// The format a stream URL names (its /c, /b and /f folders), which the
// stream converts to: a value the source does not give (a lossy source has
// no bits) is named by its default, 2 channels, 16 bits, 44100 Hz.
ResourceFormat StreamedFormat(const ResourceFormat& format)
{
    return {format.channels == 0 ? 2 : format.channels, format.bits == 0 ? 16 : format.bits,
            format.rate == 0 ? 44100 : format.rate};
}

// Sets the size (bytes) and bitrate (bytes per second) of a resource that is
// not a direct one, as the stream will send it: a converted stream by its PCM
// length (whole frames of the format its URL names), an MP3 by the MP3 bit
// rate, the stored file by its size.
void SetSizeAndBitrate(DidlResource& res, std::u16string_view suffix, const ResourceFormat& format, int64_t lengthMs,
                       int64_t fileSize, int32_t entryBitrate, int32_t mp3Kbps)
{
    // The suffix decides which length applies, because the same track is offered stored, as MP3
    // and as PCM, each with another byte count.
    const OutputMode mode = OutputModeOfName(suffix);
    if (mode == OutputMode::Mp3) {
        res.size = static_cast<uint64_t>(Mp3StreamLength(mp3Kbps, lengthMs));
        res.bitrate = static_cast<uint32_t>(Mp3BytesPerSecond(mp3Kbps));
        return;
    }
    if (mode == OutputMode::Untouched) {
        // Without a known file size both values stay unset.
        if (fileSize == 0)
            return;
        res.size = static_cast<uint64_t>(fileSize);
        // The entry's bitrate is in bits per second, hence the division by 8. Without one, the
        // average over the track is used: 5000000 bytes in 200000 ms give 25000 bytes per second.
        // The lower bound of 1 ms keeps an unknown length from dividing by zero.
        res.bitrate = entryBitrate != 0 ? static_cast<uint32_t>(entryBitrate / 8)
                                        : static_cast<uint32_t>(fileSize * 1000 / std::max<int64_t>(lengthMs, 1));
        return;
    }
    // With no channel count the PCM length is not worked out and size and bitrate stay unset. Past
    // this point just the bits and the rate can still take their defaults.
    if (format.channels == 0)
        return;
    const ResourceFormat streamed = StreamedFormat(format);
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = static_cast<uint16_t>(streamed.channels);
    pcm.nSamplesPerSec = static_cast<uint32_t>(streamed.rate);
    pcm.wBitsPerSample = static_cast<uint16_t>(streamed.bits);
    // The block size and byte rate are left 0 in pcm, so the bitrate below has to be read from
    // wave and not from pcm.
    WaveFormat wave(&pcm);
    const int64_t bytes = wave.MsToBytes(lengthMs);
    const bool lpcm = mode == OutputMode::Lpcm16 || mode == OutputMode::Lpcm24;
    // Raw LPCM is sent without a header, so its size is the PCM length alone; a WAVE stream adds
    // its header, and its body length goes through WaveBodyLength.
    res.size = static_cast<uint64_t>(lpcm ? bytes : WaveBodyLength(bytes) + kWaveHeaderLength);
    res.bitrate = wave->nAvgBytesPerSec;
}

XStr Joined(const EntryValues& list)
{
    return list.Join(u"; ");
}

// The same text as Joined(list).ToUtf8(), without the joined UTF-16 copy.
std::string JoinedUtf8(const EntryValues& list)
{
    const int64_t count = list.GetCount();
    std::string out;
    for (int64_t i = 0; i < count; ++i) {
        if (i > 0)
            out.append("; ");
        out.append(Utf16ToUtf8(list.At(i)));
    }
    return out;
}

// The metadata of the item: title, sort title, the people, album, genre,
// date and numbers.
void SetMetadata(PLT_MediaItem& item, const ChildEntry& entry, const XStr& title, const ControlPointProfile& profile)
{
    item.title = title.ToUtf8();
    item.sortTitle = entry.SortText.IsEmpty() ? item.title : entry.SortText.ToUtf8();
    const std::string artists = JoinedUtf8(entry.Artists);
    const std::string albumArtists = JoinedUtf8(entry.AlbumArtists);
    const bool hasArtists = entry.Artists.GetCount() > 0;
    const bool hasAlbumArtists = entry.AlbumArtists.GetCount() > 0;
    // A SimpleArtist profile gets a single person without a role, the artists or else the album
    // artists, and no creator, conductor or composer. Other profiles get each group under its own
    // role.
    if (!profile.SimpleArtist) {
        item.creator = hasArtists ? artists : albumArtists;
        // A single space stands in when there is neither an artist nor an album artist, so the
        // creator is not empty on this path.
        if (item.creator.empty())
            item.creator = " ";
        if (hasAlbumArtists)
            item.AddPersonWithRole(albumArtists, "AlbumArtist");
        if (hasArtists)
            item.AddPersonWithRole(artists, "");
        // "(Unknown conductor)" and the like stand for no value at all.
        for (const auto& [list, role] : {std::pair{&entry.Conductors, "Conductor"}, {&entry.Composers, "Composer"}}) {
            const XStr people = Joined(*list);
            if (!people.IsEmpty() && !StartsWithNoCase(people, u"(Unknown "))
                item.AddPersonWithRole(people.ToUtf8(), role);
        }
    } else if (hasArtists || hasAlbumArtists) {
        item.AddPersonWithRole(hasArtists ? artists : albumArtists, "");
    }
    item.album = JoinedUtf8(entry.Albums);
    if (entry.Genres.GetCount() > 0)
        item.genres.push_back(JoinedUtf8(entry.Genres));
    // Limits the date to plausible four-digit years: 1984 becomes "1984-01-01", while 0 or 1000
    // leaves the date empty. Both parts are appended, so item.date must be empty on entry, which
    // the caller's Reset sees to.
    if (entry.Year >= 1001 && entry.Year <= 2999) {
        AppendNumber(item.date, entry.Year);
        item.date.append("-01-01");
    }
    // The writer leaves out 0; a negative number is no number either.
    item.originalTrackNumber = static_cast<uint32_t>(std::max<int32_t>(entry.TrackNumber, 0));
    item.originalDiscNumber = static_cast<uint32_t>(std::max<int32_t>(entry.DiscNumber, 0));
    item.originalDiscCount = static_cast<uint32_t>(std::max<int32_t>(entry.DiscTotal, 0));
}

} // namespace

// Looks up the profile's setting for one extension (stations ask with ".radio"). At most one flag
// comes back set; a missing or unknown value leaves them all false, which makes WriteDidlItem
// offer its full choice of formats.
ForcedStreamFormat GetForcedStreamFormat(const XStr& extension, const ControlPointProfile& profile)
{
    ForcedStreamFormat forced;
    const XStr value = profile.StreamFormats.Get(MakeStreamSettingKey(extension).GetText());
    const std::u16string_view text = value.View();
    if (ExtensionEquals(text, u"single"))
        forced.single = true;
    else if (ExtensionEquals(text, u"wave"))
        forced.wave = true;
    else if (ExtensionEquals(text, u"lpcm"))
        forced.lpcm = true;
    else if (ExtensionEquals(text, u"mp3"))
        forced.mp3 = true;
    else if (ExtensionEquals(text, u"dop"))
        forced.dop = true;
    return forced;
}

// Searches the kept texts first and works the text out on a miss. The result may refer to
// scratch_, which ItemClass shares and a later call of either method can overwrite, so a caller
// must copy the text before asking again.
const std::string& ItemTypeMemo::ProtocolInfo(const XStr& extension, int32_t channels, int32_t rate)
{
    for (const Protocol& kept : protocols_) {
        if (kept.Channels == channels && kept.Rate == rate && kept.Extension == extension)
            return kept.Text;
    }
    // A full memo stops growing: further combinations are worked out on each call and pass through
    // scratch_.
    if (protocols_.size() >= kMaxKept) {
        scratch_ = ProtocolInfoFor(types_, extension, channels, rate).ToUtf8();
        return scratch_;
    }
    protocols_.push_back({extension, channels, rate, ProtocolInfoFor(types_, extension, channels, rate).ToUtf8()});
    return protocols_.back().Text;
}

// Works as ProtocolInfo does, but the extension alone is the key, since the class does not depend
// on channels or rate.
const std::string& ItemTypeMemo::ItemClass(const XStr& extension)
{
    for (const Class& kept : classes_) {
        if (kept.Extension == extension)
            return kept.Text;
    }
    if (classes_.size() >= kMaxKept) {
        scratch_ = ItemClassFor(types_, extension).ToUtf8();
        return scratch_;
    }
    classes_.push_back({extension, ItemClassFor(types_, extension).ToUtf8()});
    return classes_.back().Text;
}

// The first stage for an entry of any kind. It returns false for a kind without an id prefix and
// for a URL entry whose row does not load. The source keeps a plain pointer to entry, so entry
// must outlive it.
bool PrepareDidlItem(clsDBInterface& db, const ChildEntry& entry, DidlItemSource& source, ParentIdMemo* parentIds)
{
    const int32_t kind = entry.Kind;
    if (!KindPrefix(kind))
        return false;
    source.Entry = &entry;
    // A source may be used for one item after another. A row left from the last one would replace
    // this entry's title, length and size, because WriteDidlItem goes by Row.Loaded.
    source.Row.Clear();
    // Tracks and text lines carry everything in the entry; the other kinds hold in ItemId the key
    // of a stored row with the URL, length and shown text.
    if (kind != ChildEntry::LibraryTrack && kind != ChildEntry::TextLine) {
        source.Row = db.LoadFixedURL(entry.ItemId);
        if (!source.Row.Loaded)
            return false;
    }
    ParentIdMemo own;
    ParentIdMemo& parent = parentIds ? *parentIds : own;
    // Siblings share a parent, so with a memo from the caller the id and options are read once for
    // a run of them. Without one, own lives for this call and is read each time.
    if (!parent.Known || parent.Parent != entry.Parent)
        ReadParentMemo(db, entry.Parent, parent);
    source.ParentId = parent.Id;
    source.StreamAs = parent.StreamAs;
    return true;
}

// Fills all of the memo's fields, so one that held another parent can be reused.
void ReadParentMemo(clsDBInterface& db, int32_t parent, ParentIdMemo& memo)
{
    memo.Id = db.GetShortContainerId(parent).ToUtf8();
    memo.Parent = parent;
    memo.Known = true;
    // The first option found wins, in the order MP3, LPCM, WAVE, when the text holds several.
    const XStr& options = db.GetContainer(parent).OptionText;
    if (options.Find(u"streamasmp3") > 0)
        memo.StreamAs = ContainerStreamAs::Mp3;
    else if (options.Find(u"streamaslpcm") > 0)
        memo.StreamAs = ContainerStreamAs::Lpcm;
    else if (options.Find(u"streamaswave") > 0)
        memo.StreamAs = ContainerStreamAs::Wave;
    else
        memo.StreamAs = ContainerStreamAs::None;
}

// The first stage for a library track that has already been read. It touches no database, so
// parent must have been filled by ReadParentMemo for the container the track is listed under;
// nothing here compares the two.
void PrepareListedTrack(const std::shared_ptr<const ChildEntry>& entry, const ParentIdMemo& parent,
                        DidlItemSource& source)
{
    source.Entry = entry.get();
    // Sharing ownership keeps the entry alive until the source is written, even if the listing
    // lets go of it meanwhile.
    source.Owner = entry;
    source.Row.Clear();
    source.ParentId = parent.Id;
    source.StreamAs = parent.StreamAs;
}

bool BuildDidlItem(clsDBInterface& db, const ChildEntry& entry, DidlBuffer& out,
                   const std::vector<std::string>& addresses, std::string_view filter, std::string_view artBaseUrl,
                   const ItemFormatSettings& settings, std::string_view contentBaseUrl,
                   const ControlPointProfile& profile, ParentIdMemo* parentIds)
{
    // The lock covers the database reads and the update of a caller's parentIds, and is held until
    // the text is written.
    std::lock_guard lock(BrowseMutex);
    DidlItemSource source;
    if (!PrepareDidlItem(db, entry, source, parentIds))
        return false;
    // This memo lasts for one item. A caller that writes many items gains by calling WriteDidlItem
    // with a shared one.
    ItemTypeMemo types(db.DefinedAudioTypes);
    WriteDidlItem(source, out, addresses, filter, artBaseUrl, settings, contentBaseUrl, profile, types);
    return true;
}

// The second stage: builds the item from a prepared source. The entry's kind must be one that
// KindPrefix knows, because its prefix goes straight into a std::string, which must not be made
// from null. PrepareDidlItem checks this; PrepareListedTrack leaves it to its caller.
void WriteDidlItem(const DidlItemSource& source, DidlBuffer& out,
                   const std::vector<std::string>& addresses, std::string_view filter, std::string_view artBaseUrl,
                   const ItemFormatSettings& settings, std::string_view contentBaseUrl,
                   const ControlPointProfile& profile, ItemTypeMemo& types)
{
    const ChildEntry& entry = *source.Entry;
    const int32_t kind = entry.Kind;
    const char* prefix = KindPrefix(kind);
    const FixedURLRecord& row = source.Row;

    // 1. The source.
    XStr path;
    if (kind == ChildEntry::LibraryTrack)
        path = entry.FilePath;
    else if (kind == ChildEntry::TextLine)
        path = kTextLineSource;
    else
        path = row.URL;
    const bool radioTime = row.Loaded && row.IsRadioTime;
    // A loaded row takes precedence over the entry for the length and the size, as it does for the
    // title below.
    const int64_t lengthMs = row.Loaded ? row.LengthMS : entry.LengthMs;
    const int64_t fileSize = row.Loaded ? row.FileSize : entry.Size;

    // 2. Metadata.
    PLT_MediaItem item;
    item.Reset();
    const std::string& parentId = source.ParentId;
    // The id joins prefix, item number and parent id: track 42 under "co1f" becomes "d42-co1f".
    // The same track listed under two containers therefore has two ids, each leading back to its
    // own parent.
    std::string objectId(prefix);
    AppendNumber(objectId, entry.ItemId);
    objectId.push_back('-');
    objectId.append(parentId);
    item.id = objectId;
    item.parentID = parentId;
    item.restricted = false;
    SetMetadata(item, entry, row.Loaded ? row.ShownText : entry.Title, profile);

    // 3. The limits of the settings.
    ResourceFormat format{entry.Channels, entry.Bits, entry.SampleRate};
    if (settings.Max2Chan)
        format.channels = std::min(format.channels, kLimitedChannels);
    // An unknown value of 0 passes through these minimums unchanged, so a limit does not turn it
    // into a made-up format.
    format.bits = std::min(format.bits, settings.Max16Bit ? kLimitedBits : kMaxStreamBits);
    if (const int32_t highest = MaxSampleRateOf(settings.Max48KHz); highest != 0)
        format.rate = std::min(format.rate, highest);

    // 4. The formats offered, as suffixes of the object id.
    const XStr extension = PathExtension(path.View());
    // The suffix list holds views, not copies. This one points into extension, which therefore has
    // to live until the resources are built.
    const std::u16string_view ownSuffix = extension.View();
    std::vector<std::u16string_view> suffixes;
    // The stored form goes in first; the forced formats below replace the whole list with assign,
    // while the default choice adds to it.
    if (!IsStationOrInput(kind))
        suffixes.push_back(ownSuffix);
    bool directCapable = false;
    if (kind != ChildEntry::TextLine) {
        ForcedStreamFormat forced;
        // An option on the parent container outranks the control point's profile, which is asked
        // just when the container has none.
        if (source.StreamAs == ContainerStreamAs::Mp3)
            forced.mp3 = true;
        else if (source.StreamAs == ContainerStreamAs::Lpcm)
            forced.lpcm = true;
        else if (source.StreamAs == ContainerStreamAs::Wave)
            forced.wave = true;
        else
            forced = GetForcedStreamFormat(kind == ChildEntry::RadioStation ? XStr(u".radio") : extension, profile);

        // DoP needs its exact bits and rate to carry the DSD data, so they are set after the
        // settings' limits and the profile's limits are passed over. The channel count keeps the
        // settings' limit.
        if (forced.dop) {
            format.bits = kDopBits;
            format.rate = kDopRate;
            suffixes.assign(1, kForcedDopSuffix);
        } else {
            const bool converted = forced.wave || forced.lpcm || forced.mp3;
            // This replaces the bits chosen so far, for converted streams alone. It has to come
            // before the profile's limits, so that a player limited to 16 bits still gets 16.
            if (settings.RPGEnable && settings.RPG24Bit && converted)
                format.bits = kReplayGainBits;
            const auto limit = [](int32_t& value, uint32_t most) {
                // A limit of 0 means none. Comparing in 64 bits keeps a very large unsigned limit
                // from turning negative: with a limit of 48000, a rate of 96000 becomes 48000 and
                // 44100 stays.
                if (most != 0 && static_cast<int64_t>(value) > static_cast<int64_t>(most))
                    value = static_cast<int32_t>(most);
            };
            limit(format.channels, profile.StreamMaxChannels);
            limit(format.bits, profile.StreamMaxBits);
            limit(format.rate, profile.StreamMaxRate);
            // Chosen after the limits, because 24-bit LPCM is offered just when the bits are still
            // 24: a 24-bit track under a profile limit of 16 bits gets the 16-bit suffix.
            const std::u16string_view lpcm =
                format.bits == 24 && settings.L24 ? kForcedLpcm24Suffix : kForcedLpcm16Suffix;
            // A station set to "single" is offered as a playlist suffix and may be given to the
            // player by its own URL, which is decided further down.
            if (kind == ChildEntry::RadioStation && forced.single) {
                suffixes.assign(1, kPlaylist);
                directCapable = true;
            } else if (IsStationOrInput(kind) && !converted) {
                // With no stored form to begin with, a station or input offers the three converted
                // streams, MP3 first.
                suffixes = {kForcedMp3Suffix, kForcedWaveSuffix, lpcm};
            } else if (forced.wave) {
                suffixes.assign(1, kForcedWaveSuffix);
            } else if (forced.lpcm) {
                suffixes.assign(1, lpcm);
            } else if (forced.mp3) {
                suffixes.assign(1, kForcedMp3Suffix);
            } else if (!forced.single) {
                // The stored file first and last.
                if (!ExtensionEquals(ownSuffix, u".wav"))
                    suffixes.push_back(kForcedWaveSuffix);
                // A .flac track ends up with .flac, WAVE, LPCM, .flac, and a .wav track with .wav,
                // LPCM, .wav. With "single" this branch is not reached and the stored suffix stays
                // alone.
                suffixes.push_back(lpcm);
                suffixes.push_back(ownSuffix);
            }
        }
    }

    // 5. One resource per suffix and server address.
    const int32_t mp3Kbps = Mp3BitRateOf(settings.Mp3BitRate);
    // Built once, in the order of addresses, so that bases[a] belongs to addresses[a] for every
    // suffix.
    std::vector<std::string> bases;
    bases.reserve(addresses.size());
    for (const std::string& address : addresses)
        bases.push_back(MakeServerUrl(contentBaseUrl, address));
    const XStr artText = (kind == ChildEntry::FixedUrl || kind == ChildEntry::RadioStation) && row.Loaded
                             ? row.ArtWorkURL
                             : XStr();
    // Decides whether the player fetches the source itself. A station needs the "single" setting
    // and must not be a RadioTime one; for other kinds an HTTP path is enough.
    const bool direct = kind == ChildEntry::RadioStation ? directCapable && !radioTime : IsHttpUrl(path);
    for (std::u16string_view suffix : suffixes) {
        // With no server address there is nothing to build a URL on, so the item is written
        // without resources or art, and this loop gives it no class.
        if (addresses.empty())
            break;
        // The extension of the object id and suffix: the object id holds no
        // dot, and every suffix begins with one.
        const XStr nameExtension(suffix.substr(std::min(suffix.rfind(u'.'), suffix.size())));
        // Stays all 0 for a direct resource, so rate, channels and bits are left out of it below.
        ResourceFormat resource{};
        std::string protocolInfo;
        if (direct) {
            protocolInfo = DirectProtocolInfo(entry.StreamFormat);
        } else {
            resource = format;
            // The 16-bit LPCM resource is announced as stereo whatever the source has, so a mono
            // track is listed with 2 channels; the 24-bit one keeps its channels up to a maximum.
            if (ExtensionEquals(nameExtension.View(), u".l16")) {
                resource.bits = 16;
                resource.channels = 2;
            } else if (ExtensionEquals(nameExtension.View(), u".l24") && resource.channels > kMaxLpcm24Channels) {
                resource.channels = kMaxLpcm24Channels;
            }
            // Stations and inputs are announced as 16-bit stereo at 44100 Hz. This comes last so
            // that it overrides the values set above, and before the protocolInfo, which depends
            // on channels and rate.
            if (IsStationOrInput(kind)) {
                resource.bits = 16;
                resource.channels = 2;
                resource.rate = 44100;
            }
            protocolInfo = types.ProtocolInfo(nameExtension, resource.channels, resource.rate);
        }
        // The URL needs a full format even where the resource has gaps. A stored .mp3 with 2
        // channels, unknown bits and 44100 Hz gets "/c2/b16/f44100/d42-co1f.mp3", while its bits
        // attribute is still left out.
        const ResourceFormat named = StreamedFormat(resource);
        std::string folders("/c");
        AppendNumber(folders, named.channels);
        folders.append("/b");
        AppendNumber(folders, named.bits);
        folders.append("/f");
        AppendNumber(folders, named.rate);
        folders.push_back('/');
        folders.append(objectId);
        folders.append(XStr(suffix).ToUtf8());

        // The addresses differ just in the base of the URL, so the format texts worked out above
        // are shared by all of them.
        for (size_t a = 0; a < addresses.size(); ++a) {
            DidlResource res;
            res.protocolInfo = protocolInfo;
            if (direct) {
                // The source's own URL is used unchanged, without a server address or format
                // folders.
                res.uri = path.ToUtf8();
            } else {
                res.uri = bases[a];
                res.uri.append(folders);
                // Stations and inputs are left without a size and bitrate.
                if (!IsStationOrInput(kind))
                    SetSizeAndBitrate(res, suffix, resource, lengthMs, fileSize, entry.Bitrate, mp3Kbps);
            }
            if (resource.rate != 0)
                res.sampleFrequency = static_cast<uint32_t>(resource.rate);
            if (resource.channels != 0)
                res.nrAudioChannels = static_cast<uint32_t>(resource.channels);
            if (resource.bits != 0)
                res.bitsPerSample = static_cast<uint32_t>(resource.bits);
            // Whole seconds, rounded down: 215900 ms gives 215. An unknown length of 0 sets no
            // duration.
            if (lengthMs != 0)
                res.duration = static_cast<uint32_t>(lengthMs / 1000);
            // Album art once, with the first resource's address.
            if (item.albumArtURI.empty() && (entry.ArtKey != 0 || !artText.IsEmpty()))
                MakeAlbumArtUri(entry.ArtKey, item, addresses[a], artBaseUrl, artText.IsEmpty() ? nullptr : &artText,
                                profile.ForceAlbumArtSize);
            // The first resource decides the class, unless it gave the plain
            // "object.item".
            if (item.objectClass.empty() || item.objectClass == "object.item") {
                // The class comes from the extension of the offered format, not from the stored
                // file, so a track forced to MP3 is classed by the MP3 suffix.
                if (kind == ChildEntry::TextLine)
                    item.objectClass = "object.item";
                else if (IsStationOrInput(kind))
                    item.objectClass = XStr(kBroadcastClass).ToUtf8();
                else
                    item.objectClass = types.ItemClass(nameExtension);
            }
            item.resources.push_back(std::move(res));
            // A direct resource is the item's only one.
            if (direct)
                break;
        }
        if (direct)
            break;
    }

    // 6. The item's text.
    std::string text;
    // The filter is applied at this point, to the finished item; the steps above fill in
    // properties whether or not the request asked for them.
    item.ToDidlFiltered(filter, text);
    out.Append(text);
}
