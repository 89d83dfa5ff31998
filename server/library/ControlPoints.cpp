/*
 * Works out which control point sent a request, whether it may be served and which options apply
 * to it. IdentifyControlPoint stores the current name and address and keeps a list of recent
 * control points. ResolveControlPointOptions reads that stored name, so it has to run afterwards,
 * and it needs the rows that LoadControlPointOverrides fills. Its profile starts from the
 * settings, and the option lines of one override row are then laid over them. ApplyChangedSettings
 * separately renews what was derived from settings that have changed.
 */
#include "server/library/ControlPoints.h"

#include "foundation/core/XUtf8.h"
#include "foundation/files/XPath.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsTable.h"
#include "server/library/clsDBInterface.h"

#include <string>

namespace {

constexpr const char16_t* kKnownControlPointsFile = u"KnownControlPoints.txt";
constexpr std::u16string_view kForceAlbumArtPrefix = u"[ForceAlbumArt=";

bool IsControlCharacter(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool IsDottedIPv4(std::string_view text)
{
    int parts = 0;
    size_t i = 0;
    // The end position is let in on purpose: after a closing dot, as in "1.2.3.", one more round
    // finds no digits and rejects the text.
    while (i <= text.size()) {
        size_t digits = 0;
        unsigned value = 0;
        // Stopping after four digits keeps value from overflowing on a long run, while the fourth
        // digit is still counted so that the test below can refuse it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.')
            return false;
        ++i;
    }
    return false;
}

// Whole-line comparison of an option line with an option word, A to Z folded.
bool IsOption(const XStr& line, const char16_t* word)
{
    return line.CompareNoCase(word) == 0;
}

// The settings key of every extension of an option's extension list: the
// line split at ";", or every decoded extension for "*".
XStrList ExtensionsOf(const XStr& line, const XStrList& decoderExtensions)
{
    // "*" stands for all decoded extensions only when it is the whole line; inside a list such as
    // "flac;*" it is just another entry.
    if (line.Equals(u"*"))
        return decoderExtensions;
    XStrList extensions;
    extensions.Split(line.GetText(), u";");
    return extensions;
}

void SetStreamFormat(ControlPointProfile& profile, const XStr& extensionLine, const XStrList& decoderExtensions,
                     const char16_t* format)
{
    // Each extension gets its own key, and a later option line replaces what an earlier one or the
    // settings stored there. "[ForceToWAVE]" with "*" followed by "[ForceToMP3]" with "flac"
    // leaves flac at MP3 and the other decoded extensions at WAVE.
    const XStrList extensions = ExtensionsOf(extensionLine, decoderExtensions);
    for (int64_t i = 0; i < extensions.GetCount(); ++i)
        profile.StreamFormats.Set(MakeStreamSettingKey(extensions.At(i)), XStr(format));
}

// Applies one option line that is not a force or no-force word.
void ApplyFlagOption(ControlPointProfile& profile, const XStr& line)
{
    struct Flag {
        const char16_t* word;
        bool ControlPointProfile::*field;
    };
    // These words can only switch a flag on. A flag that the settings have already set cannot be
    // cleared by an option line.
    static constexpr Flag kFlags[] = {
        {u"[NoTundoPrependTrackNum]", &ControlPointProfile::NoPrependTrackNum},
        {u"[NoTundoTrackWantFrontArtist]", &ControlPointProfile::NoTrackFrontArtist},
        {u"[NoTundoTrackWantEndArtist]", &ControlPointProfile::NoTrackEndArtist},
        {u"[NoTundoAlbumArtist]", &ControlPointProfile::NoAlbumArtist},
        {u"[NoTundoMultiDiscTrackTitle]", &ControlPointProfile::NoMultiDiscTrackTitle},
        {u"[NoAllTracksItems]", &ControlPointProfile::NoAllTracksItems},
        {u"[NoAlbumPrependYear]", &ControlPointProfile::NoAlbumPrependYear},
        {u"[SimpleArtist]", &ControlPointProfile::SimpleArtist},
        {u"[L24]", &ControlPointProfile::SupportL24},
        {u"[SupportL24]", &ControlPointProfile::SupportL24},
        {u"[SimpleBrowse]", &ControlPointProfile::SimpleBrowse},
        {u"[NoBrowse]", &ControlPointProfile::NoBrowse},
    };
    struct Limit {
        const char16_t* word;
        uint32_t ControlPointProfile::*field;
        uint32_t value;
    };
    static constexpr Limit kLimits[] = {
        {u"[StreamMax16Bit]", &ControlPointProfile::StreamMaxBits, 16},
        {u"[StreamMax2Channels]", &ControlPointProfile::StreamMaxChannels, 2},
        {u"[StreamMax48KHz]", &ControlPointProfile::StreamMaxRate, 48000},
    };
    for (const Flag& flag : kFlags) {
        if (IsOption(line, flag.word))
            profile.*flag.field = true;
    }
    for (const Limit& limit : kLimits) {
        if (IsOption(line, limit.word))
            profile.*limit.field = limit.value;
    }
    // This option carries a value, so only its start is compared, and the length test makes sure
    // that the line is long enough for substr.
    if (line.GetLength() >= static_cast<int>(kForceAlbumArtPrefix.size()) &&
        CompareText(line.GetText(), kForceAlbumArtPrefix.data(), static_cast<int>(kForceAlbumArtPrefix.size()),
                    true) == 0) {
        // Leading blanks, a sign and digits up to the first other character,
        // so "[ForceAlbumArt=300]" reads 300.
        profile.ForceAlbumArtSize =
            static_cast<uint32_t>(ParseInt64(XStr(line.View().substr(kForceAlbumArtPrefix.size()))));
    }
}

} // namespace

XStr CleanControlPointName(std::string_view headerValue)
{
    const std::u16string decoded = Ansi8ToUtf16(headerValue);
    std::u16string name;
    size_t characters = 0;
    // The limit counts characters, not UTF-16 units. Dropped control characters do not count and a
    // surrogate pair counts once, so the name can hold up to twice kMaxControlPointNameLength
    // units.
    for (size_t i = 0; i < decoded.size() && characters < kMaxControlPointNameLength; ++i) {
        const char16_t c = decoded[i];
        if (IsControlCharacter(c))
            continue;
        name.push_back(c);
        // Both halves are taken together, so the limit can never cut a pair in two.
        if (IsHighSurrogate(c) && i + 1 < decoded.size() && IsLowSurrogate(decoded[i + 1]))
            name.push_back(decoded[++i]);
        ++characters;
    }
    return XStr(std::u16string_view(name));
}

XStr ControlPointAddressText(std::string_view address)
{
    constexpr std::string_view kMapped = "::ffff:";
    if (address.size() > kMapped.size()) {
        std::string prefix(address.substr(0, kMapped.size()));
        for (char& c : prefix)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const std::string_view rest = address.substr(kMapped.size());
        // The view need not end in a zero, so it is copied into a string before its characters are
        // passed on as a C text.
        if (prefix == kMapped && IsDottedIPv4(rest))
            return XStr(std::string(rest).c_str(), true);
    }
    return XStr(std::string(address).c_str(), true);
}

bool HasBrowseSettingChanged(const SettingsMap& changed)
{
    bool browse = false;
    changed.ForEach([&browse](const XStr& key, const XStr&) {
        // A key that has no entry in the settings table gives null here and can still count as a
        // stream setting, so both tests are made.
        const SettingInfo* info = FindSetting(key.View());
        if ((info && (info->readers & kReadByBrowse) != 0) || IsStreamSettingKey(key.View()))
            browse = true;
    });
    return browse;
}

void clsDBInterface::ApplyChangedSettings()
{
    const SettingsMap changed = GetChangedSettings();
    if (changed.GetCount() > 0) {
        if (changed.Has(Setting::MenuIconsBackGround) || changed.Has(Setting::TundoPreloadUserImages))
            LoadUserImages();
        // The group count is renewed before the result cache callback below, so whatever that
        // callback does already meets the new value.
        if (changed.Has(Setting::TundoGroupAtoZCount))
            AtoZGroupCount = AtoZGroupCountFor(GetSettingInt(Setting::TundoGroupAtoZCount));
        if (HasBrowseSettingChanged(changed) && Services.emptyResultCache)
            Services.emptyResultCache(*this);
    }
    // Every request, changed settings or not: the clear-log event is
    // honoured at the next request.
    UpdateDebugLog();
}

void clsDBInterface::IdentifyControlPoint(const ControlPointRequest& request)
{
    XStr name;
    if (request.userAgent)
        name = CleanControlPointName(*request.userAgent);
    // The client info header wins over the user agent whenever it is present, even if cleaning
    // leaves it empty.
    if (request.clientInfo)
        name = CleanControlPointName(*request.clientInfo);
    CurrentControlPointName = name;
    CurrentControlPointAddress = ControlPointAddressText(request.remoteAddress);

    // The placeholder goes into the list only. CurrentControlPointName stays empty, and
    // ResolveControlPointOptions relies on that to skip the name matching.
    XStr line = name.IsEmpty() ? XStr(u"[unnamed]") : name;
    line.Append(u"\t");
    line.Append(CurrentControlPointAddress.View());
    // The newest entry stands first, so repeated requests from one control point end here without
    // touching the file.
    if (KnownControlPoints.GetCount() > 0 && KnownControlPoints.At(0) == line)
        return;
    // The web site deletes the file to clear the list.
    if (!PathExists(GetCollectionFilePath(kKnownControlPointsFile)))
        KnownControlPoints.Clear();
    (void)KnownControlPoints.RemoveAll(line.GetText());
    // With the old copy removed first, a returning control point moves to the front instead of
    // appearing twice, and the trimming below drops those not seen for longest.
    KnownControlPoints.InsertAt(0, line.GetText());
    while (KnownControlPoints.GetCount() > kMaxKnownControlPoints)
        KnownControlPoints.RemoveAt(KnownControlPoints.GetCount() - 1);
    // A list that cannot be written stays in use in memory.
    (void)WriteLineListFile(XStr(kKnownControlPointsFile), KnownControlPoints, false);
}

bool clsDBInterface::IsControlPointAllowed(const XStr& name, const XStr& address) const
{
    // Blocking is tested first and wins: a control point on both lists is refused. Either its name
    // or its address is enough for a match.
    if (BlockedControlPoints.Contains(name.GetText(), false) || BlockedControlPoints.Contains(address.GetText(), false))
        return false;
    // An empty allow list means no restriction, so entering the first name shuts out all control
    // points that are not listed.
    if (AllowedControlPoints.GetCount() == 0)
        return true;
    return AllowedControlPoints.Contains(name.GetText(), false) ||
           AllowedControlPoints.Contains(address.GetText(), false);
}

void clsDBInterface::LoadControlPointOverrides()
{
    XStrList lines;
    ReadLineListFile(XStr(u"OverrideSettings.txt"), lines, false);
    // The built-in rows are used only when reading gave no lines at all; they are not merged with
    // the user's own.
    if (lines.GetCount() == 0) {
        DefaultControlPointOverrides(lines);
        (void)lines.RemoveAll(u"");
    }
    ControlPointOverrides.Clear();
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        const XStr& line = lines.At(i);
        // A line marked with "=" opens a new row, named by what follows its first character. Other
        // lines become options of the row opened last, and lines before the first row are dropped.
        if (line.CharAt(1) == u'=')
            ControlPointOverrides.AddRow(line.GetText() + 1);
        else if (ControlPointOverrides.GetCount() > 0)
            ControlPointOverrides.GetRow(ControlPointOverrides.GetCount() - 1).Add(line.GetText());
    }
}

ControlPointProfile clsDBInterface::ResolveControlPointOptions()
{
    ControlPointProfile profile;
    profile.NoPrependTrackNum = GetSettingInt(Setting::TundoPrependTrackNumINV) != 0;
    profile.NoTrackFrontArtist = GetSettingInt(Setting::TundoTrackWantFrontArtistINV) != 0;
    profile.NoTrackEndArtist = GetSettingInt(Setting::TundoTrackWantEndArtistINV) != 0;
    profile.NoAlbumArtist = GetSettingInt(Setting::TundoAlbumArtistINV) != 0;
    // This setting is tested the other way round from its neighbours: zero sets the flag here,
    // while the INV settings set theirs when they are not zero.
    profile.NoMultiDiscTrackTitle = GetSettingInt(Setting::TundoMultiDiscTrackTitle) == 0;
    profile.NoAllTracksItems = GetSettingInt(Setting::TundoAllTracksINV) != 0;
    ReadCurrentSettings(
        [&profile](const SettingsMap& settings) { profile.StreamFormats = CollectStreamKeys(settings); });

    XStrList* entry = nullptr;
    if (!CurrentControlPointName.IsEmpty()) {
        // The first matching row wins and the search stops there, so a specific match text must
        // stand above a more general one. Rows are not combined.
        for (int64_t i = 0; i < ControlPointOverrides.GetCount() && !entry; ++i) {
            // A case-sensitive substring; an empty match text is in every name.
            if (CurrentControlPointName.Find(ControlPointOverrides.GetName(i).GetText()) > 0 ||
                ControlPointOverrides.GetName(i).IsEmpty())
                entry = ControlPointOverrides.SelectRow(i);
        }
    }
    // Reached by a request without a name and also by a named control point that no row matches.
    if (!entry)
        entry = ControlPointOverrides.SelectNoIdentification();
    if (!entry)
        return profile;

    static constexpr struct {
        const char16_t* word;
        const char16_t* format;
    } kForceWords[] = {{u"[ForceToWAVE]", u"WAVE"},
                       {u"[ForceToMP3]", u"MP3"},
                       {u"[ForceToDoP]", u"DoP"},
                       {u"[ForceToLPCM]", u"LPCM"},
                       {u"[ForceToSINGLE]", u"single"}};
    const int64_t count = entry->GetCount();
    for (int64_t i = 0; i < count; ++i) {
        // A row is read as a sequence, because a force word takes the next line as its extension
        // list. For "[ForceToLPCM]", "flac;ape", "[L24]" the first round handles two lines and the
        // next one starts at "[L24]".
        const XStr& line = entry->At(i);
        const bool last = i + 1 == count;
        bool forced = false;
        for (const auto& force : kForceWords) {
            if (!IsOption(line, force.word))
                continue;
            forced = true;
            // A force word on the last line has no list to apply to.
            if (!last) {
                SetStreamFormat(profile, entry->At(i + 1), DecoderExtensions, force.format);
                ++i; // the extension line is used up
            }
            break;
        }
        if (forced)
            continue;
        // The line after "[NoForce]" is also read as an option line.
        if (IsOption(line, u"[NoForce]")) {
            // The empty format is stored over whatever the settings held for these extensions. As
            // above, the word has no effect on the last line.
            if (!last)
                SetStreamFormat(profile, entry->At(i + 1), DecoderExtensions, u"");
            continue;
        }
        // A line that matches no known word changes nothing, so unknown options are passed over
        // without an error.
        ApplyFlagOption(profile, line);
    }
    return profile;
}
