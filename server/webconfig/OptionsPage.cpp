/*
 * Builds the configuration page as one table per section, each row pairing a label with a control
 * that shows the stored value. The handler copies the current settings, adds instance 0's for a
 * local browser, and packs both with the callback path into an OptionWriter, which the four
 * section writers use to make their controls. Nothing is saved here: each control carries an
 * onchange script that is given its name and the callback path. The functions after the unnamed
 * namespace turn stored text into the form a control displays.
 */
#include "server/webconfig/OptionsPage.h"

#include "foundation/core/XStrList.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/common/StreamRules.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/RequestParameters.h"
#include "server/webconfig/SiteAccess.h"

#include <array>
#include <cassert>
#include <optional>
#include <utility>

namespace {

// The settings the page shows, copied once per request.
class SettingsSnapshot {
public:
    // Copies pair by pair, so that the page can go on reading after the callback that lent the map
    // has returned.
    explicit SettingsSnapshot(const SettingsMap& map)
    {
        map.ForEach([this](const XStr& key, const XStr& value) { values_.Set(key, value); });
    }
    XStr Get(const XStr& key) const { return values_.Get(key.GetText()); }

private:
    SettingsMap values_;
};

// What every control of the page shares: the settings, the site-wide
// settings (instance 0's) and the callback path of the current instance.
struct OptionWriter {
    // Both maps are held by reference, so they must outlive the writer; in GetBodyForRequest they
    // are locals declared before it.
    const SettingsSnapshot& settings;
    const SettingsMap& site;
    XStr callbackPath;

    // The entry of a setting the page draws a control for: one its callback
    // stores, or the control would post into nothing.
    static const SettingInfo& Control(Setting setting)
    {
        // The assertion vanishes when NDEBUG is defined, so a newly added control should be tried
        // in a build that keeps assertions.
        const SettingInfo& info = InfoOf(setting);
        assert(info.writer == SettingWriter::OptionsCallback && "the options callback does not store this setting");
        return info;
    }
    XStr Stored(const SettingInfo& info) const
    {
        // Site-wide settings are looked up by id in instance 0's map, the others by key text in
        // the snapshot. For a remote browser the site map is empty, so a site-wide setting has no
        // stored value to find there.
        return info.siteWide ? site.Get(info.id) : settings.Get(XStr(info.key));
    }

    // The name serves both as the element's id and as the script's first argument, so the two
    // agree. Name and path stand inside single quotes in the script and are escaped for that: hook
    // "handleChange", name "a" and path "/p" give handleChange('a', '/p').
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

    void Checkbox(htmlBuilder& out, Setting setting, const XStr& label, bool trailingBreak) const
    {
        const SettingInfo& info = Control(setting);
        assert(info.type == SettingType::Flag && "a checkbox stores a flag");
        const XStr key(info.key);
        // The tick comes from IsOptionTicked and not straight from the stored text, because an
        // inverted flag shows an empty box when its stored number is not zero.
        out.WriteCheckbox(key, u"true", IsOptionTicked(info, Stored(info)), label, CheckboxAttributes(key));
        if (trailingBreak)
            out.AppendText(u"\n");
    }
    htmlBuilder TextInput(Setting setting) const
    {
        const SettingInfo& info = Control(setting);
        const XStr key(info.key);
        htmlBuilder out;
        out.WriteTextInput(key, Stored(info), ChangeAttributes(key));
        return out;
    }
    htmlBuilder Select(Setting setting, const HtmlPairList& options) const
    {
        const SettingInfo& info = Control(setting);
        const XStr key(info.key);
        htmlBuilder out;
        // Kept in a local because WriteSelect takes the selected value by pointer.
        const XStr stored = Stored(info);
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

// One option of value labelled with text.
void AddOption(HtmlPairList& options, int64_t value, const XStr& label)
{
    options.push_back({XStr::FromInt64(value), MakeText(label).GetText()});
}

// Chooses the wording of the label only; the option's value is the bare number in each case. 300
// as Square has the value "300" and the label "300 x 300".
enum class NumberLabel { Plain, Square, Kbps };

// Value N labelled N, "N x N" or "N kbps".
template <typename Numbers>
HtmlPairList NumberOptions(const Numbers& numbers, NumberLabel kind)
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
        AddOption(out, n, label);
    }
    return out;
}

// Takes the first list by value, so the caller's lists stay as they are. The order carries over to
// the select: special choices such as "original size" come before the numbers.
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
    // "Name\nDetail" gives the title "Name" and the note "Detail". A label without a line feed
    // gets no note element at all, not an empty one.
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

// The row of one setting, under the setting's label.
void WriteSettingRow(htmlBuilder& rows, Setting setting, const htmlBuilder& control)
{
    WriteOptionRow(rows, XStr(InfoOf(setting).label), control);
}

void WriteCheckboxRow(htmlBuilder& rows, const OptionWriter& w, Setting setting)
{
    htmlBuilder box;
    // The box gets an empty label, as the row already shows the setting's label in its first cell.
    w.Checkbox(box, setting, XStr(), false);
    WriteSettingRow(rows, setting, box);
}

void WriteSection(htmlBuilder& out, const char16_t* title, const htmlBuilder& rows)
{
    htmlBuilder table;
    htmlBuilder heading;
    // The heading spans two columns because WriteOptionRow gives each row a label cell and a
    // control cell.
    heading.WriteElement(u"th", HtmlAttributes::FromPairs({ColspanTwoPair()}), MakeText(title));
    table.WritePlainElement(u"tr", heading);
    table.Append(rows);
    out.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), table);
}

// Compares the whole extension with its dot, so ".dsf" matches and "dsf" does not. A match earns
// the extension the additional "as DoP" choice in the streaming section.
bool IsDsdExtension(const XStr& extension)
{
    for (const char16_t* dsd : {u".dsf", u".dff", u".dsd"}) {
        if (EqualsNoCase(extension.GetText(), dsd))
            return true;
    }
    return false;
}

// The local flag here is the same one that decides whether instance 0's settings are loaded, so
// the row for remote access is drawn only when its stored value could be looked up.
void WriteGeneralSettings(htmlBuilder& out, const OptionWriter& w, bool local)
{
    htmlBuilder rows;
    WriteSettingRow(rows, Setting::TundoName, w.TextInput(Setting::TundoName));
    // Opening the site to other computers is for a browser on this one.
    if (local)
        WriteCheckboxRow(rows, w, Setting::WebConfigAllowRemote);
    WriteSettingRow(rows, Setting::TundoRadioTimeUN, w.TextInput(Setting::TundoRadioTimeUN));
    WriteSection(out, u"General Settings", rows);
}

void WriteIndexingSettings(htmlBuilder& out, const OptionWriter& w, const XStrList& extensions)
{
    static constexpr std::array kArtSizes = {250, 300, 400, 500, 750, 1000, 1500, 2000, 3000};
    static constexpr std::array kThumbnailSizes = {100, 150, 200, 250, 300, 400, 500, 750, 1000};
    htmlBuilder rows;
    WriteCheckboxRow(rows, w, Setting::TundoScanNewINV);
    WriteSettingRow(rows, Setting::TundoForcedRescanPeriodMinutes, w.TextInput(Setting::TundoForcedRescanPeriodMinutes));
    // The first text of each pair is matched against the stored value, so a label can be reworded
    // freely, while renumbering the values would give settings already saved another meaning.
    WriteSettingRow(rows, Setting::TheHandling,
                    w.Select(Setting::TheHandling, TextOptions({{u"0", u"Smart: generate missing sorting tags"},
                                                                {u"1", u"Convert to [value], The"},
                                                                {u"2", u"Leave as is"}})));
    WriteCheckboxRow(rows, w, Setting::TundoCombineArtistINV);
    WriteSettingRow(rows, Setting::TundoMultiDiscToAlbum,
                    w.Select(Setting::TundoMultiDiscToAlbum, TextOptions({{u"0", u"Combine Multi-Disc Albums as One"},
                                                                          {u"1", u"Show as 'Album, Disc x'"},
                                                                          {u"2", u"Remove 'Disc x' if Present"},
                                                                          {u"3", u"Leave Album Tag Untouched"}})));
    WriteCheckboxRow(rows, w, Setting::TundoAutoAlbumArtist);
    WriteCheckboxRow(rows, w, Setting::ArtistFromAlbumArtistINV);
    WriteSettingRow(rows, Setting::TundoUseAlbumFolderHashINV,
                    w.Select(Setting::TundoUseAlbumFolderHashINV,
                             TextOptions({{u"0", u"Auto (only albums with disc count not set or equal to 1)"},
                                          {u"1", u"No"},
                                          {u"2", u"Yes"}})));
    WriteCheckboxRow(rows, w, Setting::TPE2OptionOverride);
    WriteSettingRow(rows, Setting::MainArtworkSize,
                    w.Select(Setting::MainArtworkSize, Append(TextOptions({{u"-2", u"original size & format"},
                                                                            {u"-1", u"original size"}}),
                                                               NumberOptions(kArtSizes, NumberLabel::Square))));
    WriteSettingRow(rows, Setting::BrowseArtworkSize,
                    w.Select(Setting::BrowseArtworkSize, Append(TextOptions({{u"-1", u"no resize"}}),
                                                                 NumberOptions(kThumbnailSizes, NumberLabel::Square))));
    WriteSettingRow(rows, Setting::ArtworkFormat,
                    w.Select(Setting::ArtworkFormat, TextOptions({{u"JPEG", u"JPEG"}, {u"WebP", u"WebP"}})));

    // The file names the extensions left out, while the boxes ask what to index, hence the
    // negation below. An extension that the file doesn't list shows a ticked box, and with an
    // empty list all of them do.
    XStrList excluded;
    ReadLineListFile(XStr(u"MediaExcludeExts.txt"), excluded, false);
    htmlBuilder types;
    for (int64_t i = 0; i < extensions.GetCount(); ++i) {
        const XStr& extension = extensions.At(i);
        // No Setting stands behind these boxes. The field name itself says which extension is
        // meant: a prefix that marks the kind of field, then the escaped extension.
        XStr name(kIncludeFieldPrefix);
        name += EscapePlus(extension);
        htmlBuilder entry;
        entry.WriteCheckbox(name, u"yes", !excluded.Contains(extension.GetText(), true), FormatExtensionLabel(extension),
                            w.CheckboxAttributes(name));
        types.WriteElement(u"span", HtmlAttributes::Make1(u"style", u"display:inline-block;width:90px;white-space:nowrap"),
                           entry);
        // Counting from 0, the first line feed comes after i = 4, so the boxes are parted in
        // groups of five.
        if ((i + 1) % 5 == 0)
            types.AppendText(u"\n");
    }
    WriteOptionRow(rows, u"Index file types", types);
    WriteSection(out, u"Indexing Settings", rows);
}

void WriteColourInput(htmlBuilder& out, const OptionWriter& w)
{
    const SettingInfo& info = OptionWriter::Control(Setting::MenuIconsBackGround);
    const XStr key(info.key);
    // An HTML colour input accepts its value only as "#" and six hex digits, so the stored number
    // goes through FormatColourSetting first.
    HtmlAttributes attributes =
        HtmlAttributes::Make3(u"type", u"color", u"name", key, u"value", FormatColourSetting(w.Stored(info)));
    const HtmlAttributes hook = w.ChangeAttributes(key);
    // The id and the onchange script are taken from ChangeAttributes, so this hand-built input
    // reports a change just as the text inputs and selects do.
    for (const HtmlPair& pair : hook.Pairs())
        attributes.Add(pair);
    out.WriteElement(u"input", attributes, u"");
}

void WriteDisplaySettings(htmlBuilder& out, const OptionWriter& w)
{
    htmlBuilder rows;
    WriteSettingRow(rows, Setting::SortHandling,
                    w.Select(Setting::SortHandling, TextOptions({{u"0", u"Display in Sort and Non-Sort Locations"},
                                                                 {u"1", u"Use Sort to Order Display"},
                                                                 {u"2", u"Ignore Sort Values"}})));
    // The rows appear in the order of this list.
    for (const Setting flag : {Setting::TundoPrependTrackNumINV, Setting::TundoTrackWantFrontArtistINV,
                               Setting::TundoTrackWantEndArtistINV, Setting::TundoAllTracksINV,
                               Setting::TundoAlbumArtistINV, Setting::TundoMultiDiscTrackTitle,
                               Setting::TundoNoUpStreamArt, Setting::TundoContributeArtWithMain})
        WriteCheckboxRow(rows, w, flag);
    htmlBuilder colour;
    WriteColourInput(colour, w);
    WriteSettingRow(rows, Setting::MenuIconsBackGround, colour);
    HtmlPairList grouping;
    // In these pairs the name is the option's value and the value is its label. They are rebuilt
    // because the label is plain text and has to be turned into markup.
    for (const HtmlPair& option : AtoZGroupingOptions())
        grouping.push_back({option.name, MakeText(option.value).GetText()});
    WriteSettingRow(rows, Setting::TundoGroupAtoZCount, w.Select(Setting::TundoGroupAtoZCount, grouping));
    WriteSettingRow(rows, Setting::TundoHideAlbums,
                    w.Select(Setting::TundoHideAlbums, TextOptions({{u"0", u"(never hide)"},
                                                                    {u"1", u"Containing 1 Track"},
                                                                    {u"2", u"Containing 2 Tracks or Less"},
                                                                    {u"3", u"Containing 3 Tracks or Less"},
                                                                    {u"4", u"Containing 4 Tracks or Less"},
                                                                    {u"5", u"Containing 5 Tracks or Less"}})));
    static constexpr std::array kPlaylistCounts = {50, 100, 200, 400, 800, 1600};
    WriteSettingRow(rows, Setting::TundoDynamicPlaylistCnt,
                    w.Select(Setting::TundoDynamicPlaylistCnt, NumberOptions(kPlaylistCounts, NumberLabel::Plain)));
    WriteCheckboxRow(rows, w, Setting::TundoPreloadUserImages);
    WriteSection(out, u"Display Settings", rows);
}

// The choices of the three limit selects, from the limits Browse applies.
HtmlPairList BitsLimitOptions()
{
    HtmlPairList options = TextOptions({{u"0", u"(any bits)"}});
    // The 1 only switches the limit on and is not a number of bits. The label is made from
    // kLimitedBits, so it follows the constant.
    AddOption(options, 1, XStr::Formatted(u"%i Bit", kLimitedBits));
    return options;
}

HtmlPairList RateLimitOptions()
{
    HtmlPairList options = TextOptions({{u"0", u"(any frequency)"}});
    // The value is the position in kSampleRateLimits counted from 1, since 0 means no limit: an
    // entry of 96000 at index 1 would become option 2, "96 kHz". Inserting or reordering entries
    // therefore changes what a saved number stands for.
    for (size_t i = 0; i < kSampleRateLimits.size(); ++i)
        AddOption(options, static_cast<int64_t>(i + 1), XStr::Formatted(u"%i kHz", kSampleRateLimits[i] / 1000));
    return options;
}

HtmlPairList ChannelsLimitOptions()
{
    HtmlPairList options = TextOptions({{u"0", u"(any channels)"}});
    // As with the bits, 1 is a switch and the channel count appears only in the label.
    AddOption(options, 1, XStr::Formatted(u"%i channels", kLimitedChannels));
    return options;
}

void WriteStreamingOptions(htmlBuilder& out, const OptionWriter& w, const XStrList& extensions)
{
    htmlBuilder rows;
    // Works on a copy, because ".Radio" is an entry of this section alone and must not get into
    // the caller's list of file types.
    XStrList entries = extensions;
    entries.Add(u".Radio");
    htmlBuilder formats;
    for (int64_t i = 0; i < entries.GetCount(); ++i) {
        const XStr& extension = entries.At(i);
        // Read straight from the snapshot and not through Stored, as a stream key is made from the
        // extension and has no SettingInfo here.
        const XStr stored = w.settings.Get(MakeStreamSettingKey(extension));
        // Stored text that matches no known format leaves 0, "as is". Otherwise the index of the
        // matching text is the option to select: "LPCM" gives 2, which shows "as LPCM".
        int selected = 0;
        for (int index = 0; index < kStreamFormatCount; ++index) {
            if (EqualsNoCase(stored.GetText(), StreamFormatText(index))) {
                selected = index;
                break;
            }
        }
        // The option values are indexes into StreamFormatText, so both lists must keep the same
        // order: 1 is "Wave", 2 "LPCM", 3 "MP3", 4 "single" and 5 "DoP".
        HtmlPairList options = TextOptions(
            {{u"0", u"as is"}, {u"1", u"as WAV"}, {u"2", u"as LPCM"}, {u"3", u"as MP3"}, {u"4", u"as is single"}});
        if (IsDsdExtension(extension))
            options.push_back({XStr(u"5"), XStr(u"as DoP")});
        XStr name(kStreamFormatFieldPrefix);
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
    // Three settings share this row, so the two checkboxes carry their own labels, unlike those
    // from WriteCheckboxRow.
    w.Checkbox(gain, Setting::TundoUPnPRPGEnable, XStr(InfoOf(Setting::TundoUPnPRPGEnable).label), false);
    gain.AppendText(u" : ");
    gain.Append(w.Select(Setting::TundoUPnPRPGAlbumGain, TextOptions({{u"0", u"Track Gain"}, {u"1", u"Album Gain"}})));
    gain.AppendText(u" \n");
    w.Checkbox(gain, Setting::TundoUPnPRPG24Bit, XStr(InfoOf(Setting::TundoUPnPRPG24Bit).label), true);
    WriteOptionRow(rows, u"ReplayGain", gain);
    for (const Setting decibels : {Setting::TundoUPnPRPGactivedb, Setting::TundoUPnPRPGnonactivedb}) {
        htmlBuilder input = w.TextInput(decibels);
        // The unit stands after the input and not in its value, so the field holds just the stored
        // text.
        input.AppendText(u" dB");
        WriteSettingRow(rows, decibels, input);
    }
    // The three selects share one row and show no labels of their own; the "(any ...)" wording of
    // each tells them apart.
    htmlBuilder maximum;
    maximum.Append(w.Select(Setting::TundoUPnPMax16Bit, BitsLimitOptions()));
    maximum.Append(w.Select(Setting::TundoUPnPMax48KHz, RateLimitOptions()));
    maximum.Append(w.Select(Setting::TundoUPnPMax2Chan, ChannelsLimitOptions()));
    WriteOptionRow(rows, u"Maximum", maximum);
    WriteSettingRow(rows, Setting::TundoUPnPMp3BitRate,
                    w.Select(Setting::TundoUPnPMp3BitRate, NumberOptions(kMp3BitRates, NumberLabel::Kbps)));
    WriteSection(out, u"Audio Streaming Options", rows);
}

} // namespace

// An index outside the range gives the same empty text as index 0, so callers need no check of
// their own. If kStreamFormatCount is raised, a text must be added here too, since the array would
// otherwise be filled up with null pointers.
const char16_t* StreamFormatText(int index)
{
    static constexpr std::array<const char16_t*, kStreamFormatCount> kTexts = {u"", u"Wave", u"LPCM",
                                                                               u"MP3", u"single", u"DoP"};
    return index >= 0 && index < kStreamFormatCount ? kTexts[static_cast<size_t>(index)] : u"";
}

// Drops one leading dot only: ".flac" becomes "FLAC", and an empty extension stays empty.
XStr FormatExtensionLabel(const XStr& extension)
{
    std::u16string_view text = extension.View();
    if (!text.empty() && text.front() == u'.')
        text.remove_prefix(1);
    return XStr(text).ToUpper();
}

bool IsOptionTicked(const SettingInfo& info, const XStr& storedValue)
{
    // Comparing two bools with != flips the result for an inverted setting. A stored "1" ticks a
    // normal flag (true != false) but not an inverted one (true != true), and a stored "0" does
    // the reverse.
    return (ParseInt64(storedValue) != 0) != info.inverted;
}

XStr FormatColourSetting(const XStr& storedValue)
{
    // The stored number has red in its lowest byte and blue in its third, the reverse of the HTML
    // order, so those two change places and green stays. 255 is 0x0000FF and becomes FF0000, pure
    // red; 16711680 is 0xFF0000 and becomes 0000FF, blue. A fourth byte, if set, is masked away.
    const auto bgr = static_cast<uint32_t>(ParseInt64(storedValue));
    const uint32_t rgb = ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
    return XStr(u"#") + XStr::FromHex(rgb, 6).GetText();
}

clsRequestHandlerConfig::clsRequestHandlerConfig(ExtensionSource extensions) : extensions_(std::move(extensions))
{
    // Without a source of its own the handler falls back to the decoder list, so GetBodyForRequest
    // can call extensions_ unchecked. The lambda asks for that list anew on each request and does
    // not freeze it at construction.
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
    // Optional because the snapshot can only be made inside the callback, where the settings are
    // at hand. The dereference below relies on ReadCurrentSettings having run the callback before
    // it returns.
    std::optional<SettingsSnapshot> snapshot;
    ReadCurrentSettings([&snapshot](const SettingsMap& settings) { snapshot.emplace(settings); });
    const XStrList extensions = extensions_();
    // The site-wide settings are instance 0's, whichever instance the page
    // shows; only a browser on this computer is shown them.
    const bool local = IsLocalRequest(context);
    // For a remote browser instance 0's file is not even read, and the empty map stands in for it.
    const SettingsMap site = local ? LoadSettingsFile(GetSettingsFilePathOf(0)) : SettingsMap();
    const OptionWriter writer{*snapshot, site, MakeInstancePath(u"/config-callback")};

    // The order of these calls is the order of the sections on the page. Indexing and streaming
    // get the same extension list, so both offer the same file types.
    htmlBuilder tables;
    WriteGeneralSettings(tables, writer, local);
    WriteIndexingSettings(tables, writer, extensions);
    WriteDisplaySettings(tables, writer);
    WriteStreamingOptions(tables, writer, extensions);
    htmlBuilder form;
    // The form has neither attributes nor a submit button, as each control reports its own change
    // through its onchange script.
    form.WritePlainElement(u"form", tables);
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), form);
    return body;
}
