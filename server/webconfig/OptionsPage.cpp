#include "server/webconfig/OptionsPage.h"

#include "foundation/core/XStrList.h"
#include "foundation/threads/XCriticalSection.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/RequestParameters.h"
#include "server/webconfig/SiteAccess.h"

#include <array>
#include <optional>
#include <utility>

namespace {

// The settings the page shows, copied once per request.
class SettingsSnapshot {
public:
    explicit SettingsSnapshot(const SettingsMap& map)
    {
        map.ForEach([this](const XStr& key, const XStr& value) { values_.Set(key, value); });
    }
    XStr Get(const XStr& key) const { return values_.Get(key.GetText()); }

private:
    SettingsMap values_;
};

// What every control of the page shares: the settings and the callback path
// of the current instance.
struct OptionWriter {
    const SettingsSnapshot& settings;
    XStr callbackPath;

    HtmlAttributes CallbackAttributes(const char16_t* hook, const XStr& name) const
    {
        const XStr script = XStr::Formatted(u"%s('%s', '%s')", XStr(hook), JsEscape(name), JsEscape(callbackPath));
        return HtmlAttributes::Make2(u"id", name, u"onchange", script);
    }
    HtmlAttributes CheckboxAttributes(const XStr& name) const
    {
        return CallbackAttributes(u"handleCheckboxChange", name);
    }
    HtmlAttributes ChangeAttributes(const XStr& name) const { return CallbackAttributes(u"handleChange", name); }

    void Checkbox(htmlBuilder& out, const XStr& key, const XStr& label, bool trailingBreak) const
    {
        out.WriteCheckbox(key, u"true", IsOptionTicked(key, settings.Get(key)), label, CheckboxAttributes(key));
        if (trailingBreak)
            out.AppendText(u"\n");
    }
    htmlBuilder TextInput(const XStr& key) const
    {
        htmlBuilder out;
        out.WriteTextInput(key, settings.Get(key), ChangeAttributes(key));
        return out;
    }
    htmlBuilder Select(const XStr& key, const HtmlPairList& options) const
    {
        htmlBuilder out;
        const XStr stored = settings.Get(key);
        out.WriteSelect(key, options, &stored, ChangeAttributes(key));
        return out;
    }
};

// Options whose labels are text: the builder takes labels as markup.
HtmlPairList TextOptions(std::initializer_list<std::pair<const char16_t*, const char16_t*>> options)
{
    HtmlPairList out;
    for (const auto& [value, label] : options)
        out.push_back({XStr(value), MakeText(label).GetText()});
    return out;
}

enum class NumberLabel { Plain, Square, Kbps };

// Value N labelled N, "N x N" or "N kbps".
HtmlPairList NumberOptions(std::initializer_list<int> numbers, NumberLabel kind)
{
    HtmlPairList out;
    for (int n : numbers) {
        XStr label;
        switch (kind) {
        case NumberLabel::Plain:
            label = XStr::FromInt64(n);
            break;
        case NumberLabel::Square:
            label = XStr::Formatted(u"%i x %i", n, n);
            break;
        case NumberLabel::Kbps:
            label = XStr::Formatted(u"%i kbps", n);
            break;
        }
        out.push_back({XStr::FromInt64(n), MakeText(label).GetText()});
    }
    return out;
}

HtmlPairList Append(HtmlPairList first, const HtmlPairList& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// One row: the label (up to its first line feed) with the rest as a note
// below it, and the control.
void WriteOptionRow(htmlBuilder& rows, const XStr& label, const htmlBuilder& control)
{
    XStr title;
    XStr note;
    const bool hasNote = label.FindChar(u'\n') > 0;
    label.SplitAt(u"\n", title, note);
    htmlBuilder first;
    first.AppendText(title);
    if (hasNote)
        first.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tablenote"), MakeText(note));
    htmlBuilder row;
    row.WritePlainElement(u"td", first);
    row.WritePlainElement(u"td", control);
    rows.WritePlainElement(u"tr", row);
}

void WriteCheckboxRow(htmlBuilder& rows, const OptionWriter& w, const XStr& key, const XStr& label)
{
    htmlBuilder box;
    w.Checkbox(box, key, XStr(), false);
    WriteOptionRow(rows, label, box);
}

void WriteSection(htmlBuilder& out, const char16_t* title, const htmlBuilder& rows)
{
    htmlBuilder table;
    htmlBuilder heading;
    heading.WriteElement(u"th", HtmlAttributes::FromPairs({ColspanTwoPair()}), MakeText(title));
    table.WritePlainElement(u"tr", heading);
    table.Append(rows);
    out.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), table);
}

bool IsDsdExtension(const XStr& extension)
{
    for (const char16_t* dsd : {u".dsf", u".dff", u".dsd"}) {
        if (EqualsNoCase(extension.GetText(), dsd))
            return true;
    }
    return false;
}

void WriteGeneralSettings(htmlBuilder& out, const OptionWriter& w, bool local)
{
    htmlBuilder rows;
    WriteOptionRow(rows, u"Tundo UPnP Identification\nName of this Tundo", w.TextInput(u"TundoName"));
    if (local) {
        // One setting for the whole site: instance 0's value, whichever
        // instance the page shows.
        const SettingsMap siteSettings = LoadSettingsFile(GetSettingsFilePathOf(0));
        const XStr key(u"WebConfigAllowRemote");
        htmlBuilder box;
        box.WriteCheckbox(key, u"true", IsOptionTicked(key, siteSettings.Get(key.GetText())), XStr(),
                          w.CheckboxAttributes(key));
        WriteOptionRow(rows, u"Remote Configuration Access\nAllow other computers on the local network to configure Tundo",
                       box);
    }
    WriteOptionRow(rows, u"TuneIn User Name\nInternet Radio", w.TextInput(u"TundoRadioTimeUN"));
    WriteSection(out, u"General Settings", rows);
}

void WriteIndexingSettings(htmlBuilder& out, const OptionWriter& w, const XStrList& extensions)
{
    static const std::initializer_list<int> kArtSizes = {250, 300, 400, 500, 750, 1000, 1500, 2000, 3000};
    static const std::initializer_list<int> kThumbnailSizes = {100, 150, 200, 250, 300, 400, 500, 750, 1000};
    htmlBuilder rows;
    WriteCheckboxRow(rows, w, u"TundoScanNewINV",
                     u"Monitor Folders for Changes\nAutomatically detect changes in media folders");
    WriteOptionRow(rows,
                   u"Forcibly Check for New Tracks Interval (minutes)\nEnable only if changes are not detected automatically",
                   w.TextInput(u"TundoForcedRescanPeriodMinutes"));
    WriteOptionRow(rows, u"'The' Artist & Album Handling",
                   w.Select(u"TheHandling", TextOptions({{u"0", u"Smart: generate missing sorting tags"},
                                                         {u"1", u"Convert to [value], The"},
                                                         {u"2", u"Leave as is"}})));
    WriteCheckboxRow(rows, w, u"TundoCombineArtistINV", u"Combine Duplicate & Similar Artists");
    WriteOptionRow(rows, u"Multi-Disc Album",
                   w.Select(u"TundoMultiDiscToAlbum", TextOptions({{u"0", u"Combine Multi-Disc Albums as One"},
                                                                   {u"1", u"Show as 'Album, Disc x'"},
                                                                   {u"2", u"Remove 'Disc x' if Present"},
                                                                   {u"3", u"Leave Album Tag Untouched"}})));
    WriteCheckboxRow(rows, w, u"TundoAutoAlbumArtist",
                     u"Fill missing Album Artist tags\nCompilation albums: Album Artist = \"Various Artists\"\n"
                     u"Other albums: Album Artist = Artist");
    WriteCheckboxRow(rows, w, u"ArtistFromAlbumArtistINV",
                     u"Fill missing Artist tags\nAffects files with Album Artist but no Artist set");
    WriteOptionRow(rows, u"Album Defined by Folder\nTreat files in separate folders as separate albums, regardless of tags",
                   w.Select(u"TundoUseAlbumFolderHashINV",
                            TextOptions({{u"0", u"Auto (only albums with disc count not set or equal to 1)"},
                                         {u"1", u"No"},
                                         {u"2", u"Yes"}})));
    WriteCheckboxRow(rows, w, u"TPE2OptionOverride", u"Read ID3v2 TPE2 as Orchestra\nMP3-specific");
    WriteOptionRow(rows, u"Album Art Size",
                   w.Select(u"MainArtworkSize", Append(TextOptions({{u"-2", u"original size & format"},
                                                                     {u"-1", u"original size"}}),
                                                        NumberOptions(kArtSizes, NumberLabel::Square))));
    WriteOptionRow(rows, u"Album Art Thumbnail Size",
                   w.Select(u"BrowseArtworkSize",
                            Append(TextOptions({{u"-1", u"no resize"}}), NumberOptions(kThumbnailSizes, NumberLabel::Square))));
    WriteOptionRow(rows, u"Album Art Convert to Format",
                   w.Select(u"ArtworkFormat", TextOptions({{u"JPEG", u"JPEG"}, {u"WebP", u"WebP"}})));

    XStrList excluded;
    ReadLineListFile(XStr(u"MediaExcludeExts.txt"), excluded, false);
    htmlBuilder types;
    for (int64_t i = 0; i < extensions.GetCount(); ++i) {
        const XStr& extension = extensions.At(i);
        XStr name(u"Include-");
        name += EscapePlus(extension);
        htmlBuilder entry;
        entry.WriteCheckbox(name, u"yes", !excluded.Contains(extension.GetText(), true), FormatExtensionLabel(extension),
                            w.CheckboxAttributes(name));
        types.WriteElement(u"span", HtmlAttributes::Make1(u"style", u"display:inline-block;width:90px;white-space:nowrap"),
                           entry);
        if ((i + 1) % 5 == 0)
            types.AppendText(u"\n");
    }
    WriteOptionRow(rows, u"Index file types", types);
    WriteSection(out, u"Indexing Settings", rows);
}

void WriteColourInput(htmlBuilder& out, const OptionWriter& w)
{
    const XStr key(u"MenuIconsBackGround");
    HtmlAttributes attributes = HtmlAttributes::Make3(u"type", u"color", u"name", key, u"value",
                                                      FormatColourSetting(w.settings.Get(key)));
    const HtmlAttributes hook = w.ChangeAttributes(key);
    for (const HtmlPair& pair : hook.Pairs())
        attributes.Add(pair);
    out.WriteElement(u"input", attributes, u"");
}

void WriteDisplaySettings(htmlBuilder& out, const OptionWriter& w)
{
    htmlBuilder rows;
    WriteOptionRow(rows, u"Sorting Tag Handling",
                   w.Select(u"SortHandling", TextOptions({{u"0", u"Display in Sort and Non-Sort Locations"},
                                                          {u"1", u"Use Sort to Order Display"},
                                                          {u"2", u"Ignore Sort Values"}})));
    WriteCheckboxRow(rows, w, u"TundoPrependTrackNumINV", u"[track #] - [title] for album tracks");
    WriteCheckboxRow(rows, w, u"TundoTrackWantFrontArtistINV", u"[artist] - [title] for Various Artist album tracks");
    WriteCheckboxRow(rows, w, u"TundoTrackWantEndArtistINV", u"[title] - [artist] for Title listing");
    WriteCheckboxRow(rows, w, u"TundoAllTracksINV", u"Show [All Tracks] and [Shuffle Tracks] items");
    WriteCheckboxRow(rows, w, u"TundoAlbumArtistINV", u"[album] - [artist] for album listing");
    WriteCheckboxRow(rows, w, u"TundoMultiDiscTrackTitle", u"Multi-Disc Albums show as '[Disc] [Track] [Title]'");
    WriteCheckboxRow(rows, w, u"TundoNoUpStreamArt", u"UpStream Artwork");
    WriteCheckboxRow(rows, w, u"TundoContributeArtWithMain", u"Contributing Artists with Main Artists");
    htmlBuilder colour;
    WriteColourInput(colour, w);
    WriteOptionRow(rows, u"Menu Icons Background Color", colour);
    HtmlPairList grouping;
    for (const HtmlPair& option : AtoZGroupingOptions())
        grouping.push_back({option.name, MakeText(option.value).GetText()});
    WriteOptionRow(rows, u"A to Z Selection Grouping", w.Select(u"TundoGroupAtoZCount", grouping));
    WriteOptionRow(rows, u"Hide Main-View Albums",
                   w.Select(u"TundoHideAlbums", TextOptions({{u"0", u"(never hide)"},
                                                             {u"1", u"Containing 1 Track"},
                                                             {u"2", u"Containing 2 Tracks or Less"},
                                                             {u"3", u"Containing 3 Tracks or Less"},
                                                             {u"4", u"Containing 4 Tracks or Less"},
                                                             {u"5", u"Containing 5 Tracks or Less"}})));
    WriteOptionRow(rows, u"Dynamic Playlist Item Count",
                   w.Select(u"TundoDynamicPlaylistCnt", NumberOptions({50, 100, 200, 400, 800, 1600}, NumberLabel::Plain)));
    WriteCheckboxRow(rows, w, u"TundoPreloadUserImages", u"Preload user images to memory");
    WriteSection(out, u"Display Settings", rows);
}

void WriteStreamingOptions(htmlBuilder& out, const OptionWriter& w, const XStrList& extensions)
{
    htmlBuilder rows;
    XStrList entries = extensions;
    entries.Add(u".Radio");
    htmlBuilder formats;
    for (int64_t i = 0; i < entries.GetCount(); ++i) {
        const XStr& extension = entries.At(i);
        const XStr stored = w.settings.Get(MakeStreamSettingKey(extension));
        int selected = 0;
        for (int index = 0; index < kStreamFormatCount; ++index) {
            if (EqualsNoCase(stored.GetText(), StreamFormatText(index))) {
                selected = index;
                break;
            }
        }
        HtmlPairList options = TextOptions(
            {{u"0", u"as is"}, {u"1", u"as WAV"}, {u"2", u"as LPCM"}, {u"3", u"as MP3"}, {u"4", u"as is single"}});
        if (IsDsdExtension(extension))
            options.push_back({XStr(u"5"), XStr(u"as DoP")});
        XStr name(u"StreamFormat-");
        name += EscapePlus(extension);
        htmlBuilder entry;
        entry.WriteElement(u"span", HtmlAttributes::Make1(u"style", u"display:inline-block;width:70px;white-space:nowrap"),
                           MakeText(FormatExtensionLabel(extension)));
        const XStr selectedText = XStr::FromInt64(selected);
        entry.WriteSelect(name, options, &selectedText, w.ChangeAttributes(name));
        formats.WriteElement(u"span",
                             HtmlAttributes::Make1(u"style", u"display:inline-block;width:200px;white-space:nowrap"), entry);
        if ((i + 1) % 3 == 0)
            formats.AppendText(u"\n");
    }
    WriteOptionRow(rows, u"Audio formats", formats);

    htmlBuilder gain;
    w.Checkbox(gain, u"TundoUPnPRPGEnable", u"Use ReplayGain", false);
    gain.AppendText(u" : ");
    gain.Append(w.Select(u"TundoUPnPRPGAlbumGain", TextOptions({{u"0", u"Track Gain"}, {u"1", u"Album Gain"}})));
    gain.AppendText(u" \n");
    w.Checkbox(gain, u"TundoUPnPRPG24Bit", u"Increase bit depth to 24-bit", true);
    WriteOptionRow(rows, u"ReplayGain", gain);
    for (const auto& [key, label] : {std::pair{u"TundoUPnPRPGactivedb", u"Additional gain with ReplayGain"},
                                     std::pair{u"TundoUPnPRPGnonactivedb", u"Additional gain without ReplayGain"}}) {
        htmlBuilder decibels = w.TextInput(key);
        decibels.AppendText(u" dB");
        WriteOptionRow(rows, label, decibels);
    }
    htmlBuilder maximum;
    maximum.Append(w.Select(u"TundoUPnPMax16Bit", TextOptions({{u"0", u"(any bits)"}, {u"1", u"16 Bit"}})));
    maximum.Append(w.Select(u"TundoUPnPMax48KHz", TextOptions({{u"0", u"(any frequency)"},
                                                                {u"1", u"48 kHz"},
                                                                {u"2", u"88 kHz"},
                                                                {u"3", u"96 kHz"}})));
    maximum.Append(w.Select(u"TundoUPnPMax2Chan", TextOptions({{u"0", u"(any channels)"}, {u"1", u"2 channels"}})));
    WriteOptionRow(rows, u"Maximum", maximum);
    WriteOptionRow(rows, u"MP3 transcoding",
                   w.Select(u"TundoUPnPMp3BitRate",
                            NumberOptions({32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, NumberLabel::Kbps)));
    WriteSection(out, u"Audio Streaming Options", rows);
}

} // namespace

const char16_t* StreamFormatText(int index)
{
    static constexpr std::array<const char16_t*, kStreamFormatCount> kTexts = {u"", u"Wave", u"LPCM",
                                                                               u"MP3", u"single", u"DoP"};
    return index >= 0 && index < kStreamFormatCount ? kTexts[static_cast<size_t>(index)] : u"";
}

XStr FormatExtensionLabel(const XStr& extension)
{
    std::u16string_view text = extension.View();
    if (!text.empty() && text.front() == u'.')
        text.remove_prefix(1);
    return XStr(text).ToUpper();
}

bool IsOptionTicked(const XStr& key, const XStr& storedValue)
{
    return (ParseInt64(storedValue) != 0) != IsInvertedSettingName(key);
}

XStr FormatColourSetting(const XStr& storedValue)
{
    const auto bgr = static_cast<uint32_t>(ParseInt64(storedValue));
    const uint32_t rgb = ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
    return XStr(u"#") + XStr::FromHex(rgb, 6).GetText();
}

clsRequestHandlerConfig::clsRequestHandlerConfig(ExtensionSource extensions) : extensions_(std::move(extensions))
{
    if (!extensions_)
        extensions_ = [] { return GetDecoderExtensionList(); };
}

XStr clsRequestHandlerConfig::GetTitle()
{
    return GetServerTitle() + u" :: Configuration";
}

htmlBuilder clsRequestHandlerConfig::GetBodyForRequest(NPT_HttpRequest&, const NPT_HttpRequestContext& context,
                                                       NPT_HttpResponse&, htmlBuilder&)
{
    htmlBuilder body = BuildPageHeader(u"Options");
    std::optional<SettingsSnapshot> snapshot;
    {
        XCriticalSectionLock lock(&SettingsLock());
        EnsureSettingsLoaded();
        snapshot.emplace(CurrentSettings());
    }
    const XStrList extensions = extensions_();
    const OptionWriter writer{*snapshot, MakeInstancePath(u"/config-callback")};

    htmlBuilder tables;
    WriteGeneralSettings(tables, writer, IsLocalRequest(context));
    WriteIndexingSettings(tables, writer, extensions);
    WriteDisplaySettings(tables, writer);
    WriteStreamingOptions(tables, writer, extensions);
    htmlBuilder form;
    form.WritePlainElement(u"form", tables);
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), form);
    return body;
}
