/*
 * Turns the raw tags of one audio file, in place, into normalised values ready to store.
 * ReadTagsForFile fetches the raw data and hands it to MapTags, which runs the helpers over the
 * same list in a fixed order. The order matters: the title fallback follows the preformat renames,
 * and a disc suffix leaves the album name before the disc number is worked in. The helpers keep no
 * state between calls; the calls share just the counter of forced failures.
 */
#include "scanner/TagMapping.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XNamingTemplate.h"
#include "foundation/formats/XTagList.h"
#include "scanner/LibraryContext.h"
#include "scanner/NameRules.h"
#include "scanner/ScanOptions.h"
#include "server/common/DiscFolders.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

// How many coming MapTags calls still have to throw; zero or less means none.
std::atomic<int> failingMappings{0};

// The folder is cut off before the last dot is sought, so dots in folder names do not count:
// "/a.b/01. Intro.flac" gives "01. Intro". A name without a dot stays whole.
XStr NameWithoutExtension(const XStr& path)
{
    const XStr name = GetFileName(path);
    const auto dot = name.View().find_last_of(u'.');
    return dot == std::u16string_view::npos ? name : XStr(name.View().substr(0, dot));
}

// Step 2: the audio format as tags, then the file's size and type.
void AddAudioTags(XTagList& tags, const AudioInfo& info, const XStr& path, std::optional<uint64_t> fileSize)
{
    const auto addNumber = [&tags](const char16_t* name, uint64_t value) {
        if (value != 0)
            tags.Add(XStr(name), XStr::FromUInt64(value));
    };
    addNumber(u"bits", info.bitsPerSample);
    addNumber(u"channels", info.channels);
    addNumber(u"frequency", info.samplesPerSec);
    addNumber(u"bitrate", info.bitrate);
    // A length is tested in full but written from its low 32 bits.
    if (info.lengthMs != 0)
        tags.Add(XStr(u"lengthms"), XStr::FromUInt64(static_cast<uint32_t>(info.lengthMs)));
    tags.Add(XStr(u"size"), XStr::FromUInt64(fileSize ? *fileSize : GetFileSizeOfPath(path)));
    XStr extension = GetExtension(path);
    tags.Add(XStr(u"type"), XStr(extension.View().substr(1)).ToUpper());
}

// Step 3: the preformat renames, all expanded over one working copy before
// any is stored.
void ApplyPreformatRenames(XTagList& tags, const XTagList& properties, const RenameLists& renames, const XStr& path)
{
    if (renames.preformat.empty())
        return;
    // Because the templates read this copy, two renames can swap fields: Artist from the title and
    // Title from the artist both see the old values. The copy also shows templates the properties,
    // origfilename and origpath without adding them to tags.
    XTagList working(tags);
    working.AddMissing(properties);
    working.Set(u"origfilename", NameWithoutExtension(path));
    working.Set(u"origpath", path);
    std::vector<std::pair<std::u16string, XStr>> results;
    for (const auto& [target, templateText] : renames.preformat) {
        // FindChar gives 0 for an absent character. Text without a percent sign, or with both
        // brackets, is a naming template; "%artist% - %title%" has percent signs but no brackets,
        // so it goes to ExpandPercentTemplate.
        const bool naming = templateText.FindChar(u'%') == 0
            || (templateText.FindChar(u'[') != 0 && templateText.FindChar(u']') != 0);
        results.emplace_back(target, naming ? ExpandNamingTemplate(templateText, working)
                                            : ExpandPercentTemplate(working, templateText.GetText()));
    }
    for (const auto& [target, value] : results)
        tags.Set(target.c_str(), value);
}

// Step 5: "A feat. B" credits become several values.
void SplitCombinedArtists(XTagList& tags)
{
    static constexpr std::pair<const char16_t*, const char16_t*> kFields[] = {
        {u"Artist", u"Split Multiple Artists: "},
        {u"Album Artist", u"Split Multiple Album Artists: "},
        {u"Composer", u"Split Multiple Composers: "},
    };
    for (const auto& [name, line] : kFields) {
        const XStr value = tags.Take(name);
        if (value.IsEmpty())
            continue;
        const XStr split = SplitFeaturedArtists(value);
        if (split != value)
            TraceLine(XStr(line) + value.GetText());
        // Take removed the value from the list, so it goes back even when the split changed
        // nothing.
        tags.Add(XStr(name), split);
    }
}

void NormaliseCompilation(XTagList& tags)
{
    // Leaves "1" or no tag at all: "2" and "YES" become "1", while "0" is dropped.
    const XStr value = tags.Take(u"Compilation");
    if (ParseInt64(value) != 0 || EqualsNoCase(value.GetText(), u"yes"))
        tags.Add(u"Compilation", u"1");
}

// Step 8: each disc of a set becomes an album of its own.
void DiscToAlbumName(XTagList& tags)
{
    int64_t number = 0;
    int64_t total = 0;
    ParseNumberOfTotal(tags.GetValue(u"disc"), number, total);
    // Both numbers must be at most 1 to stop here, so disc 1 of 2 is renamed, and so is a disc 2
    // without a total.
    if (total <= 1 && number <= 1)
        return;
    const XStr album = tags.Take(u"album");
    if (album.IsEmpty())
        return;
    XStr named = album;
    named += u", Disc ";
    // The zero keeps ten or more discs in text order: disc 3 of 12 of "Live" becomes "Live, Disc
    // 03", but disc 3 of 4 becomes "Live, Disc 3".
    if (total > 9 && number < 10)
        named += u"0";
    named += XStr::FromInt64(number);
    tags.Add(XStr(u"album"), named);
}

// Step 9: disc 2 track 5 becomes track 205, so the discs of a set sort as
// one album.
void DiscIntoTrackNumber(XTagList& tags)
{
    const XStr disc = tags.GetValue(u"Disc");
    if (disc.IsEmpty())
        return;
    XStr number;
    XStr total;
    disc.SplitAt(u"/", number, total);
    // A missing total does not stop the step, but one of 1 or less does: "1/1" leaves track 5
    // alone, while "2/3" gives 5 + 100 * 2 = 205.
    if (!total.IsEmpty() && ParseInt64(total) <= 1)
        return;
    const int64_t track = ParseInt64(tags.GetValue(u"track")) + 100 * ParseInt64(number);
    tags.Set(u"track", XStr::FromInt64(track));
}

void NormaliseYear(XTagList& tags)
{
    // A value that parses to 0 is removed and not replaced; "85" becomes 1985.
    int64_t year = ParseInt64(tags.Take(u"Year"));
    if (year == 0)
        return;
    if (year < 100)
        year += 1900;
    tags.Add(XStr(u"Year"), XStr::FromInt64(year));
}

void NormaliseReplayGain(XTagList& tags)
{
    static constexpr std::pair<const char16_t*, int> kTags[] = {
        {u"replaygain_track_gain", 2},
        {u"replaygain_track_peak", 6},
        {u"replaygain_album_gain", 2},
        {u"replaygain_album_peak", 6},
    };
    for (const auto& [name, decimals] : kTags) {
        // Without this test, a tag the file does not have would be added.
        if (!tags.Find(name))
            continue;
        const double value = XStr::ToDouble(tags.Take(name).GetText());
        tags.Add(XStr(name), XStr::FromDouble(value, decimals, true));
    }
}

// Step 12: a track by "Various Artists" belongs to a compilation.
void MarkVariousArtists(XTagList& tags)
{
    for (const char16_t* name : {u"Artist", u"Album Artist"}) {
        const XStr value = tags.GetValue(name);
        if (EqualsNoCase(value.GetText(), u"Various Artists") || EqualsNoCase(value.GetText(), u"Various")) {
            tags.RemoveAll(u"Compilation");
            tags.Add(u"Compilation", u"1");
        }
    }
}

// When Artist is filled from Album Artist, the second part is skipped, as Album Artist is not
// empty. Otherwise AutoAlbumArtist copies the artist of a track outside a compilation and gives
// one inside "Various Artists".
void DeriveArtists(XTagList& tags, const ScanOptions& options)
{
    if (options.ArtistFromAlbumArtist) {
        const XStr albumArtist = tags.GetValue(u"Album Artist");
        if (!albumArtist.IsEmpty() && tags.GetValue(u"Artist").IsEmpty())
            tags.Add(XStr(u"Artist"), albumArtist);
    }
    if (options.AutoAlbumArtist && tags.GetValue(u"Album Artist").IsEmpty()) {
        const XStr artist = tags.GetValue(u"Artist");
        if (ParseInt64(tags.GetValue(u"Compilation")) == 0) {
            if (!artist.IsEmpty()) {
                tags.RemoveAll(u"Album Artist");
                tags.Add(XStr(u"Album Artist"), artist);
            }
        } else {
            tags.Add(u"Album Artist", u"Various Artists");
        }
    }
}

// Must run after DeriveArtists, which would take these texts for real names, and before
// ApplyPerFieldRenames, which can then rename them too.
void FillUnknownValues(XTagList& tags, const XDbFieldList& fields)
{
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XDbField* field = fields.At(i);
        if (field->browse && tags.GetValue(field->name.GetText()).IsEmpty())
            tags.Set(field->name.GetText(), UnknownValueText(field->name.GetText()));
    }
}

// Step 16: the user's renames of single values of a field.
void ApplyPerFieldRenames(XTagList& tags, const RenameLists& renames)
{
    if (renames.perField.empty())
        return;
    for (int64_t i = 0; i < tags.GetCount(); ++i) {
        XTagItem* item = tags.At(i);
        const auto field = renames.perField.find(RenameKey(item->name));
        if (field == renames.perField.end())
            continue;
        // One item holds several values separated by "\r", and each is looked up whole: with "Hip
        // Hop" renamed to "Rap", "Rock\rHip Hop" becomes "Rock\rRap". A new value is not looked up
        // again, so renames do not chain.
        XStrList pieces;
        pieces.Split(item->value.GetText(), u"\r");
        bool replaced = false;
        for (int64_t k = 0; k < pieces.GetCount(); ++k) {
            XStr& piece = pieces.At(k);
            const auto rename = field->second.find(RenameKey(piece));
            if (rename != field->second.end()) {
                piece = rename->second;
                replaced = true;
            }
        }
        if (replaced)
            item->value = pieces.Join(u"\r");
    }
}

} // namespace

void StripDiscFromAlbum(XTagList& tags)
{
    const XStr album = tags.GetValue(u"album");
    if (album.IsEmpty())
        return;
    const XStrList patterns = DiscSuffixPatterns();
    for (int64_t i = 0; i < patterns.GetCount(); ++i) {
        int cut = 0;
        XStr number;
        if (!MatchSuffixPattern(album, patterns.At(i), cut, number))
            continue;
        // The cut is the number of characters kept: 4 leaves "Live" of "Live, Disc 2". The album
        // is shortened even when "disc" keeps its own value.
        tags.Set(u"album", XStr(album.View().substr(0, static_cast<size_t>(cut))));
        if (tags.GetValue(u"disc").FindChar(u'/') == 0)
            tags.Set(u"disc", number);
        return;
    }
}

bool ReadTagsForFile(LibraryContext& context, const XStr& path, XTagList& tags)
{
    TracePrint(u"Getting tags from: %s", path);
    XTagList properties;
    AudioInfo info{};
    if (!context.tagReader.ReadFile(path, tags, properties, info)) {
        TraceLine(XStr(u"Getting tags failed"));
        if (GetDebugLogHandle() >= 0)
            TraceLine(context.tagReader.ReadDebugLog());
        return false;
    }
    TraceLine(XStr(u"Tags retrieved OK"));
    MapTags(context, path, tags, properties, info);
    return true;
}

void MapTags(LibraryContext& context, const XStr& path, XTagList& tags, const XTagList& properties,
    const AudioInfo& info, std::optional<uint64_t> fileSize)
{
    // The load spares ordinary calls an atomic write. fetch_sub returns the count before it, so if
    // two threads both load 1, one gets 1 and throws while the other gets 0 and goes on.
    if (failingMappings.load(std::memory_order_relaxed) > 0 && failingMappings.fetch_sub(1) > 0)
        throw std::bad_alloc();
    const ScanOptions& options = context.scanOptions;
    AddAudioTags(tags, info, path, fileSize);
    ApplyPreformatRenames(tags, properties, context.renames, path);
    if (tags.GetValue(u"title").IsEmpty()) {
        tags.RemoveAll(u"title");
        tags.Add(XStr(u"title"), NameWithoutExtension(path));
    }
    if (options.CombineArtist)
        SplitCombinedArtists(tags);
    NormaliseCompilation(tags);
    // A setting of 3 leaves the album name alone, 1 replaces its suffix with a uniform one, 0
    // moves the disc into the track number, and other values just strip. Stripping comes first so
    // that the later steps see a disc number found in the name.
    if (options.MultiDiscToAlbum != 3)
        StripDiscFromAlbum(tags);
    if (options.MultiDiscToAlbum == 1)
        DiscToAlbumName(tags);
    if (options.MultiDiscToAlbum == 0)
        DiscIntoTrackNumber(tags);
    NormaliseYear(tags);
    NormaliseReplayGain(tags);
    // Must precede DeriveArtists, which reads Compilation to choose the album artist.
    MarkVariousArtists(tags);
    DeriveArtists(tags, options);
    FillUnknownValues(tags, context.fields);
    ApplyPerFieldRenames(tags, context.renames);
}

void FailTagMappingsForTesting(int count)
{
    // Replaces whatever is left of an earlier count; 0 ends the failures.
    failingMappings.store(count);
}
