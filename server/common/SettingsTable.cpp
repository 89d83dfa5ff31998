/*
 * Keeps the table of settings as a compile-time array and answers questions about it: a setting's
 * entry, key or title, and which numbers a post may store in it. The array is indexed by the value
 * of Setting, so an enumerator and its entry have to move together; static assertions stop the
 * build when they don't. For a posted number, RangeOf gives the range and ReadPostedNumber parses
 * the text through ReadNumber, checks it and hands back the text to store. After a refusal,
 * DescribeNumberRange words the message from the same range. No function keeps state between
 * calls.
 */
#include "server/common/SettingsTable.h"

#include "foundation/core/KTText.h"
#include "server/common/StreamRules.h"

#include <array>
#include <cassert>
#include <limits>

namespace {

using enum SettingType;
using enum SettingFill;
using enum SettingChange;
using enum SettingWriter;

// The scanner counts the forced-rescan period in milliseconds in 64 bits.
constexpr int64_t kMaxRescanMinutes = std::numeric_limits<int64_t>::max() / 60000;
// The additional ReplayGain decibels. Streams send integer PCM of at most 24
// bits, whose whole range spans 144 dB: a larger gain only turns every sample
// into silence or full scale (and far beyond it the factor is no finite
// number).
constexpr int64_t kMaxGainDb = 144;

// The limits are the first and last entries of kMp3BitRates, 32 and 320, so that list has to stay
// in ascending order for the table's range to be right.
constexpr int64_t kLowestMp3BitRate = kMp3BitRates.front();
constexpr int64_t kHighestMp3BitRate = kMp3BitRates.back();
// Value 0 means no limit and each higher value picks a rate by position, so the count is itself
// the highest valid value: with three rates, 3 picks 96000 in MaxSampleRateOf. A rate added to the
// list widens the setting's range with it.
constexpr int64_t kSampleRateLimitCount = static_cast<int64_t>(kSampleRateLimits.size());

// In the order of Setting (checked below). Ranges of the settings a select
// offers are those of its choices; the options page's test posts every choice.
constexpr std::array<SettingInfo, kSettingCount> kSettings = {{
    {.id = Setting::MainArtworkSize, .key = u"MainArtworkSize", .type = Integer, .minimum = -2, .maximum = 3000,
     .fill = WhenEmpty, .fillValue = u"-1", .readers = kReadByScanner, .change = Rescan, .writer = OptionsCallback,
     .label = u"Album Art Size"},
    {.id = Setting::BrowseArtworkSize, .key = u"BrowseArtworkSize", .type = Integer, .minimum = -1, .maximum = 1000,
     .fill = WhenEmpty, .fillValue = u"250", .readers = kReadByScanner, .change = Rescan, .writer = OptionsCallback,
     .label = u"Album Art Thumbnail Size"},
    {.id = Setting::ArtworkFormat, .key = u"ArtworkFormat", .type = Text, .fill = WhenEmpty, .fillValue = u"JPEG",
     .readers = kReadByScanner | kReadByServer, .change = Rescan, .writer = OptionsCallback,
     .label = u"Album Art Convert to Format"},
    {.id = Setting::TundoName, .key = u"TundoName", .type = Text, .fill = WhenEmpty, .fillValue = nullptr,
     .readers = kReadByServer | kReadByWebConfig, .change = RestartServer, .writer = OptionsCallback,
     .label = u"Tundo UPnP Identification\nName of this Tundo"},
    {.id = Setting::TundoContributeArtWithMain, .key = u"TundoContributeArtWithMain", .type = Flag, .fill = WhenEmpty,
     .fillValue = u"1", .readers = kReadByBrowse, .writer = OptionsCallback,
     .label = u"Contributing Artists with Main Artists"},
    {.id = Setting::TundoDynamicPlaylistCnt, .key = u"TundoDynamicPlaylistCnt", .type = Integer, .minimum = 50,
     .maximum = 1600, .fill = WhenReadsAsZero, .fillValue = u"100", .readers = kReadByBrowse,
     .writer = OptionsCallback, .label = u"Dynamic Playlist Item Count"},
    {.id = Setting::TundoUPnPRPGactivedb, .key = u"TundoUPnPRPGactivedb", .type = Decimal, .minimum = -kMaxGainDb,
     .maximum = kMaxGainDb, .fill = WhenEmpty, .fillValue = u"0", .readers = kReadByStreams,
     .writer = OptionsCallback, .label = u"Additional gain with ReplayGain"},
    {.id = Setting::TundoUPnPRPGnonactivedb, .key = u"TundoUPnPRPGnonactivedb", .type = Decimal,
     .minimum = -kMaxGainDb, .maximum = kMaxGainDb, .fill = WhenEmpty, .fillValue = u"0", .readers = kReadByStreams,
     .writer = OptionsCallback, .label = u"Additional gain without ReplayGain"},
    {.id = Setting::TundoUPnPMp3BitRate, .key = u"TundoUPnPMp3BitRate", .type = Integer,
     .minimum = kLowestMp3BitRate, .maximum = kHighestMp3BitRate, .fill = WhenReadsAsZero, .fillValue = u"256",
     .readers = kReadByStreams | kReadByBrowse, .writer = OptionsCallback, .label = u"MP3 transcoding"},
    {.id = Setting::TundoHideAlbums, .key = u"TundoHideAlbums", .type = Integer, .minimum = 0, .maximum = 5,
     .readers = kReadByBrowse, .writer = OptionsCallback, .label = u"Hide Main-View Albums"},
    {.id = Setting::SortHandling, .key = u"SortHandling", .type = Integer, .minimum = 0, .maximum = 2,
     .readers = kReadByBrowse, .writer = OptionsCallback, .label = u"Sorting Tag Handling"},
    {.id = Setting::TundoGroupAtoZCount, .key = u"TundoGroupAtoZCount", .type = Integer, .minimum = 0, .maximum = 4,
     .readers = kReadByBrowse, .writer = OptionsCallback, .label = u"A to Z Selection Grouping"},
    {.id = Setting::TundoPrependTrackNumINV, .key = u"TundoPrependTrackNumINV", .type = Flag,
     .readers = kReadByBrowse, .writer = OptionsCallback, .inverted = true,
     .label = u"[track #] - [title] for album tracks"},
    {.id = Setting::TundoTrackWantFrontArtistINV, .key = u"TundoTrackWantFrontArtistINV", .type = Flag,
     .readers = kReadByBrowse, .writer = OptionsCallback, .inverted = true,
     .label = u"[artist] - [title] for Various Artist album tracks"},
    {.id = Setting::TundoTrackWantEndArtistINV, .key = u"TundoTrackWantEndArtistINV", .type = Flag,
     .readers = kReadByBrowse, .writer = OptionsCallback, .inverted = true,
     .label = u"[title] - [artist] for Title listing"},
    {.id = Setting::TundoAlbumArtistINV, .key = u"TundoAlbumArtistINV", .type = Flag, .readers = kReadByBrowse,
     .writer = OptionsCallback, .inverted = true, .label = u"[album] - [artist] for album listing"},
    {.id = Setting::TundoMultiDiscTrackTitle, .key = u"TundoMultiDiscTrackTitle", .type = Flag,
     .readers = kReadByBrowse, .writer = OptionsCallback,
     .label = u"Multi-Disc Albums show as '[Disc] [Track] [Title]'"},
    {.id = Setting::TundoAllTracksINV, .key = u"TundoAllTracksINV", .type = Flag, .readers = kReadByBrowse,
     .writer = OptionsCallback, .inverted = true, .label = u"Show [All Tracks] and [Shuffle Tracks] items"},
    {.id = Setting::TundoNoUpStreamArt, .key = u"TundoNoUpStreamArt", .type = Flag, .readers = kReadByBrowse,
     .writer = OptionsCallback, .inverted = true, .label = u"UpStream Artwork"},
    {.id = Setting::TundoPreloadUserImages, .key = u"TundoPreloadUserImages", .type = Flag, .readers = kReadByServer,
     .writer = OptionsCallback, .label = u"Preload user images to memory"},
    {.id = Setting::MenuIconsBackGround, .key = u"MenuIconsBackGround", .type = Colour, .readers = kReadByServer,
     .writer = OptionsCallback, .label = u"Menu Icons Background Color"},
    // No page shows it; the callback takes it all the same.
    {.id = Setting::TundoSupportAlbumArtResizeINV, .key = u"TundoSupportAlbumArtResizeINV", .type = Flag,
     .readers = kReadByServer, .writer = OptionsCallback, .inverted = true, .label = u"Resize served album art"},
    {.id = Setting::TundoRadioTimeUN, .key = u"TundoRadioTimeUN", .type = Text, .readers = kReadByBrowse,
     .writer = OptionsCallback, .label = u"TuneIn User Name\nInternet Radio"},
    // The radio directories' addresses and partner identifier: set in the
    // file by whoever runs the server, no page writes them.
    {.id = Setting::TundoRadioOpmlUrl, .key = u"TundoRadioOpmlUrl", .type = Text, .readers = kReadByBrowse,
     .label = u"OPML radio directory address"},
    {.id = Setting::TundoRadioPartnerId, .key = u"TundoRadioPartnerId", .type = Text, .readers = kReadByBrowse,
     .label = u"OPML radio directory partner identifier"},
    {.id = Setting::TundoRadioDirectoryHost, .key = u"TundoRadioDirectoryHost", .type = Text,
     .readers = kReadByBrowse, .label = u"Radio station directory host"},
    {.id = Setting::TundoUPnPRPGEnable, .key = u"TundoUPnPRPGEnable", .type = Flag,
     .readers = kReadByStreams | kReadByBrowse, .writer = OptionsCallback, .label = u"Use ReplayGain"},
    {.id = Setting::TundoUPnPRPGAlbumGain, .key = u"TundoUPnPRPGAlbumGain", .type = Integer, .minimum = 0,
     .maximum = 1, .readers = kReadByStreams, .writer = OptionsCallback, .label = u"ReplayGain Track or Album Gain"},
    {.id = Setting::TundoUPnPRPG24Bit, .key = u"TundoUPnPRPG24Bit", .type = Flag,
     .readers = kReadByStreams | kReadByBrowse, .writer = OptionsCallback, .label = u"Increase bit depth to 24-bit"},
    {.id = Setting::TundoUPnPMax16Bit, .key = u"TundoUPnPMax16Bit", .type = Integer, .minimum = 0, .maximum = 1,
     .readers = kReadByBrowse, .writer = OptionsCallback, .label = u"Maximum bits"},
    {.id = Setting::TundoUPnPMax48KHz, .key = u"TundoUPnPMax48KHz", .type = Integer, .minimum = 0,
     .maximum = kSampleRateLimitCount, .readers = kReadByBrowse, .writer = OptionsCallback,
     .label = u"Maximum frequency"},
    {.id = Setting::TundoUPnPMax2Chan, .key = u"TundoUPnPMax2Chan", .type = Integer, .minimum = 0, .maximum = 1,
     .readers = kReadByBrowse, .writer = OptionsCallback, .label = u"Maximum channels"},
    // No page shows it; the callback takes it all the same.
    {.id = Setting::TundoL24, .key = u"TundoL24", .type = Flag, .readers = kReadByBrowse, .writer = OptionsCallback,
     .label = u"24-bit LPCM"},
    {.id = Setting::TundoDebug, .key = u"TundoDebug", .type = Flag,
     .readers = kReadByScanner | kReadByServer | kReadByWebConfig, .writer = DebugPage, .label = u"Debug logging"},
    {.id = Setting::WebConfigAllowRemote, .key = u"WebConfigAllowRemote", .type = Flag, .readers = kReadByWebConfig,
     .writer = OptionsCallback, .siteWide = true,
     .label = u"Remote Configuration Access\nAllow other computers on the local network to configure Tundo"},
    {.id = Setting::TundoScanNewINV, .key = u"TundoScanNewINV", .type = Flag, .readers = kReadByScanner,
     .change = RestartScanner, .writer = OptionsCallback, .inverted = true,
     .label = u"Monitor Folders for Changes\nAutomatically detect changes in media folders"},
    {.id = Setting::TundoForcedRescanPeriodMinutes, .key = u"TundoForcedRescanPeriodMinutes", .type = Integer,
     .minimum = 0, .maximum = kMaxRescanMinutes, .readers = kReadByScanner, .change = RestartScanner,
     .writer = OptionsCallback,
     .label = u"Forcibly Check for New Tracks Interval (minutes)\nEnable only if changes are not detected "
              u"automatically"},
    {.id = Setting::TheHandling, .key = u"TheHandling", .type = Integer, .minimum = 0, .maximum = 2,
     .readers = kReadByScanner, .change = Rescan, .writer = OptionsCallback,
     .label = u"'The' Artist & Album Handling"},
    {.id = Setting::TundoCombineArtistINV, .key = u"TundoCombineArtistINV", .type = Flag, .readers = kReadByScanner,
     .change = Rescan, .writer = OptionsCallback, .inverted = true, .label = u"Combine Duplicate & Similar Artists"},
    {.id = Setting::TundoMultiDiscToAlbum, .key = u"TundoMultiDiscToAlbum", .type = Integer, .minimum = 0,
     .maximum = 3, .readers = kReadByScanner | kReadByServer, .change = Rescan, .writer = OptionsCallback,
     .label = u"Multi-Disc Album"},
    {.id = Setting::TundoAutoAlbumArtist, .key = u"TundoAutoAlbumArtist", .type = Flag, .readers = kReadByScanner,
     .change = Rescan, .writer = OptionsCallback,
     .label = u"Fill missing Album Artist tags\nCompilation albums: Album Artist = \"Various Artists\"\n"
              u"Other albums: Album Artist = Artist"},
    {.id = Setting::ArtistFromAlbumArtistINV, .key = u"ArtistFromAlbumArtistINV", .type = Flag,
     .readers = kReadByScanner, .change = Rescan, .writer = OptionsCallback, .inverted = true,
     .label = u"Fill missing Artist tags\nAffects files with Album Artist but no Artist set"},
    // A choice of three despite its name: never inverted.
    {.id = Setting::TundoUseAlbumFolderHashINV, .key = u"TundoUseAlbumFolderHashINV", .type = Integer, .minimum = 0,
     .maximum = 2, .readers = kReadByScanner | kReadByServer, .change = Rescan, .writer = OptionsCallback,
     .label = u"Album Defined by Folder\nTreat files in separate folders as separate albums, regardless of tags"},
    // Stored and asking for a rescan, though no program reads it yet.
    {.id = Setting::TPE2OptionOverride, .key = u"TPE2OptionOverride", .type = Flag, .readers = kReadByNobody,
     .change = Rescan, .writer = OptionsCallback, .label = u"Read ID3v2 TPE2 as Orchestra\nMP3-specific"},
}};

// InfoOf indexes the table without searching, so an entry out of place would hand out another
// setting's key, type and range. A missing entry is caught as well: the array's size is fixed at
// kSettingCount, so the elements left over at its end are zero-initialized, and their id 0 does
// not match their index.
constexpr bool InSettingOrder()
{
    for (size_t i = 0; i < kSettings.size(); ++i) {
        if (static_cast<size_t>(kSettings[i].id) != i)
            return false;
    }
    return true;
}
// A new setting needs its enumerator and its entry at the same position. An enumerator placed
// after TPE2OptionOverride also needs kSettingCount to be derived from it, because the count, and
// with it the size of the array, comes from that last name.
static_assert(InSettingOrder(), "kSettings must list every Setting in its order");

// Compares two zero-terminated strings in a constant expression. Neither pointer may be null, so a
// fillValue that is null, as in the entry of TundoName, must not be passed.
constexpr bool SameText(const char16_t* a, const char16_t* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // The loop stops at the first difference or at the end of a, and the units found there decide.
    // For "25" and "256" that is the terminator against '6', so a mere prefix does not count as
    // equal.
    return *a == *b;
}
// The table spells the default as text while Mp3BitRateOf returns it as a number, so the two
// cannot share one constant. Changing only one of them stops the build here.
static_assert(SameText(kSettings[static_cast<size_t>(Setting::TundoUPnPMp3BitRate)].fillValue, u"256") &&
                  kDefaultMp3BitRate == 256,
              "the filled MP3 bit rate is the streams' default");

// At most this many digits before the point: any such number fits int64_t.
constexpr size_t kMaxWholeDigits = 18;

// Reads [sign] digits [. digits] (the fraction only when allowed). whole is
// the integer part with its sign; fraction tells whether any fraction digit
// was not 0.
bool ReadNumber(std::u16string_view text, bool allowFraction, int64_t& whole, bool& fractionAboveZero)
{
    size_t i = 0;
    bool negative = false;
    // At most one sign is taken. In "+-5" the second sign is left where a digit is expected, no
    // digit is read, and the text is refused below.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    const size_t wholeStart = i;
    int64_t value = 0;
    while (i < text.size() && KT::isDigit(text[i])) {
        // Checked before another digit is added, so value never exceeds 999999999999999999 and
        // neither the multiplication nor the later negation can overflow. Leading zeros use up the
        // limit too: nineteen zeros are refused.
        if (i - wholeStart == kMaxWholeDigits)
            return false;
        value = value * 10 + (text[i] - u'0');
        ++i;
    }
    // Digits before and after the point are counted together. With a fraction allowed, ".5" and
    // "5." are therefore both numbers, while "." or a sign alone is not.
    size_t digits = i - wholeStart;
    fractionAboveZero = false;
    if (allowFraction && i < text.size() && text[i] == u'.') {
        ++i;
        const size_t fractionStart = i;
        while (i < text.size() && KT::isDigit(text[i])) {
            // The range check only needs to know whether the fraction is above 0, not its value,
            // so its digits are not accumulated and their number is not limited. "144.000" counts
            // as exactly 144, "144.001" as more.
            fractionAboveZero = fractionAboveZero || text[i] != u'0';
            ++i;
        }
        digits += i - fractionStart;
    }
    // The whole text has to be used up. "12a" stops at index 2 of 3 and is refused, and so are a
    // second point, a blank between digits and, for an Integer, any point at all.
    if (digits == 0 || i != text.size())
        return false;
    // Set only on success. The sign is lost when the integer part is 0: "-0.5" gives whole 0, so a
    // caller that cares has to look at the text itself.
    whole = negative ? -value : value;
    return true;
}

} // namespace

// The reference points into the constant table, so it stays valid for as long as the program runs
// and may be kept. The index is checked only in builds with assertions; a Setting cast from an
// arbitrary number must be checked before it gets here.
const SettingInfo& InfoOf(Setting setting)
{
    const auto index = static_cast<size_t>(setting);
    assert(index < kSettings.size() && "a Setting outside the table");
    return kSettings[index];
}

const char16_t* SettingKey(Setting setting)
{
    return InfoOf(setting).key;
}

// The span views the table itself, without a copy, and can be kept like the references from
// InfoOf.
std::span<const SettingInfo> AllSettings()
{
    return kSettings;
}

// Searches the table from the front and returns the first match, so keys have to be unique; no
// assertion checks that. Per-format stream keys have no entries and give null like an unknown key,
// so IsStreamSettingKey is needed to tell the two apart.
const SettingInfo* FindSetting(std::u16string_view key)
{
    for (const SettingInfo& info : kSettings) {
        if (key == info.key)
            return &info;
    }
    return nullptr;
}

XStr SettingTitle(const SettingInfo& info)
{
    const std::u16string_view label(info.label);
    // Without a line feed, find returns npos and substr keeps the whole label, so "Debug logging"
    // comes back unchanged. "Tundo UPnP Identification\nName of this Tundo" is cut to its first
    // line.
    return XStr(label.substr(0, label.find(u'\n')));
}

bool IsStreamSettingKey(std::u16string_view key)
{
    // The prefix alone, with no extension after it, also counts.
    return key.starts_with(kStreamSettingPrefix);
}

// Only number settings have limits in the table. The other types leave both at 0, and a range made
// from them would take nothing but 0, hence the assertion. The type is copied along because it
// decides later whether a fraction is allowed.
NumberRange RangeOf(const SettingInfo& info)
{
    assert((info.type == SettingType::Integer || info.type == SettingType::Decimal) && "not a number setting");
    return {info.type, info.minimum, info.maximum};
}

// stored is written only when the result is true; after a refusal it still holds what the caller
// had in it. An Integer is rebuilt from the number read, so "+007" is stored as "7", while a
// Decimal keeps its posted spelling, so " +1.50 " is stored as "+1.50".
bool ReadPostedNumber(const NumberRange& range, const XStr& posted, XStr& stored)
{
    assert((range.type == SettingType::Integer || range.type == SettingType::Decimal) && "not a number range");
    // The number without the spaces around it.
    XStr trimmed(posted);
    trimmed.Trim();
    // text is a view into trimmed, so trimmed must stay alive and unchanged until the last use of
    // text below.
    const std::u16string_view text = trimmed.View();
    // An empty post is accepted before the range is looked at, so it also clears a setting whose
    // minimum is above 0, such as TundoDynamicPlaylistCnt with its 50.
    if (text.empty()) {
        stored = XStr();
        return true;
    }
    int64_t whole = 0;
    bool fractionAboveZero = false;
    if (!ReadNumber(text, range.type == SettingType::Decimal, whole, fractionAboveZero))
        return false;
    // A fraction lies beyond its whole part: -144.5 is below -144 and 144.5
    // above 144.
    const bool negative = text.front() == u'-';
    // whole has lost its fraction towards zero, so equality with the limit needs a second look at
    // fraction and sign. "-144.0" passes at a minimum of -144. With a minimum of 0, "-0.5" arrives
    // as 0 and is refused only because of its sign.
    if (whole < range.minimum || (whole == range.minimum && fractionAboveZero && negative))
        return false;
    // The mirror case: the fraction counts only for a number without a minus sign. With a maximum
    // of 0, "-0.5" also arrives as whole 0, but it lies below the limit and passes.
    if (whole > range.maximum || (whole == range.maximum && fractionAboveZero && !negative))
        return false;
    stored = range.type == SettingType::Integer ? XStr::FromInt64(whole) : XStr(text);
    return true;
}

// For the title "MP3 transcoding", the range 32 to 320 and a post of 999, the text reads: MP3
// transcoding: "999" is not accepted. Enter a whole number from 32 to 320.
XStr DescribeNumberRange(const XStr& title, const NumberRange& range, const XStr& posted)
{
    // The value is echoed for the user to recognise, not in full.
    constexpr size_t kShownUnits = 40;
    std::u16string_view text = posted.View();
    // Measured before the view is shortened, because afterwards its size no longer tells whether
    // the dots are due. A post of exactly 40 units is shown whole; one of 41 is cut and gets the
    // dots.
    const bool cut = text.size() > kShownUnits;
    if (cut) {
        // Only the view is narrowed; posted keeps its full text. If the 40th unit is the first
        // half of a surrogate pair it is dropped as well, which leaves 39.
        text = text.substr(0, kShownUnits);
        // Never half a surrogate pair.
        if (text.back() >= 0xD800 && text.back() <= 0xDBFF)
            text.remove_suffix(1);
    }
    XStr shown(text);
    if (cut)
        shown.Append(u"...");
    // Follows the type as ReadPostedNumber does: a refused "12.5" for an Integer is answered with
    // a request for a whole number.
    const char16_t* kind = range.type == SettingType::Integer ? u"a whole number" : u"a number";
    return XStr::Formatted(u"%s: \"%s\" is not accepted. Enter %s from %d to %d.", title, shown,
                           XStr(kind), range.minimum, range.maximum);
}
