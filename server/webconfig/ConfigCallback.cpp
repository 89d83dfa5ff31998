/*
 * Stores the fields posted from an options page and tells the instance's children what to do about
 * them. SetupResponse first goes over all fields for permission and then for number ranges, and
 * stores nothing if either pass refuses. It then applies the fields to settings maps in memory,
 * saves those, updates the exclusion list, and uses the differences between the old and new
 * settings to choose the control messages. A plain key is stored only if FindSetting knows it with
 * OptionsCallback as its writer, while include boxes and stream formats are recognised by their
 * prefixes.
 */
#include "server/webconfig/ConfigCallback.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XTagList.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/SettingsStore.h"
#include "server/webconfig/OptionsPage.h"
#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/RequestParameters.h"
#include "server/webconfig/SiteAccess.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

constexpr const char16_t* kExclusionFile = u"MediaExcludeExts.txt";

// Whether a setting the callback stores differs between the two maps and
// asks for change.
bool AnyDiffers(const SettingsMap& before, const SettingsMap& after, SettingChange change)
{
    for (const SettingInfo& info : AllSettings()) {
        if (info.writer == SettingWriter::OptionsCallback && info.change == change &&
            before.Get(info.key) != after.Get(info.key))
            return true;
    }
    return false;
}

XStr SaveFailure(const char16_t* fileName, int error)
{
    return XStr::Formatted(u"Could not save %s: %s", XStr(fileName),
                           XStr(error != 0 ? std::strerror(error) : "unknown error", true));
}

void Answer(NPT_HttpResponse& response, int status, const char* reason, const XStr& text)
{
    response.SetStatus(status, reason);
    PLT_HttpHelper::SetBody(response, NPT_String(text.ToUtf8().c_str()), "text/plain; charset=utf-8");
}

// The exclusion lines after the include boxes: a ticked box removes every
// line naming its extension, an unticked one adds it unless named already.
// Extensions compare without regard to ASCII case, as the scanner reads them.
bool ApplyIncludeList(const XTagList& includes, XStrList& lines)
{
    // Stays false when the boxes match the lines already, which spares the caller a write and a
    // rescan.
    bool changed = false;
    for (int64_t i = 0; i < includes.GetCount(); ++i) {
        const XTagItem& item = *includes.At(i);
        if (ParseInt64(item.value) != 0) {
            // With the lines "MP3" and "wav", a ticked "mp3" leaves just "wav", and an unticked
            // one leaves both lines.
            XStrList kept;
            for (int64_t j = 0; j < lines.GetCount(); ++j) {
                if (EqualsNoCase(lines.At(j).GetText(), item.name.GetText()))
                    changed = true;
                else
                    kept.Add(lines.At(j).GetText());
            }
            lines.Clear();
            lines.TakeAll(kept);
        } else if (!lines.Contains(item.name.GetText(), true)) {
            lines.Add(item.name.GetText());
            changed = true;
        }
    }
    return changed;
}

} // namespace

// Returns false and leaves the map as it was for an unknown key, a key with another writer or a
// number out of range.
bool ApplyWhitelistedSetting(SettingsMap& settings, const XStr& key, const XStr& value)
{
    const SettingInfo* info = FindSetting(key.View());
    if (!info || info->writer != SettingWriter::OptionsCallback)
        return false;
    switch (info->type) {
    case SettingType::Text:
        settings.Set(key, value);
        return true;
    case SettingType::Integer:
    case SettingType::Decimal: {
        XStr stored;
        if (!ReadPostedNumber(RangeOf(*info), value, stored))
            return false;
        settings.Set(key, stored);
        return true;
    }
    case SettingType::Flag: {
        // The != acts as an exclusive or: for an inverted setting a posted 1 stores "0" and a
        // posted 0 stores "1".
        const bool on = (ParseInt64(value) != 0) != info->inverted;
        settings.Set(key, XStr(on ? u"1" : u"0"));
        return true;
    }
    case SettingType::Colour: {
        XStr hex = value;
        if (hex.StartsWith(u"#"))
            hex.RemoveAt(1, 1);
        const auto rgb = static_cast<uint32_t>(hex.HexToUInt64() & 0xFFFFFFFF);
        // Swaps the red and blue bytes and keeps the other two: "#FF8000" is read as 0xFF8000 and
        // stored as the number 0x0080FF.
        const uint32_t bgr = (rgb & 0xFF00FF00) | ((rgb & 0xFF) << 16) | ((rgb >> 16) & 0xFF);
        settings.Set(key, XStr::FromUInt64(bgr));
        return true;
    }
    }
    return false;
}

namespace {

// Why a posted field cannot be stored; empty when it can. Only numbers are
// refused: a text is stored as posted, a box stores 1 or 0 whatever it
// posts, and a key the page does not offer is dropped.
XStr CheckPostedField(const XStr& name, const XStr& value)
{
    XStr stored;
    if (name.View().starts_with(kStreamFormatFieldPrefix)) {
        const XStr extension = UnescapePlus(XStr(name.View().substr(kStreamFormatFieldPrefix.size())));
        // The posted value is an index into the stream formats, so the highest one allowed is the
        // count less one.
        const NumberRange formats{SettingType::Integer, 0, kStreamFormatCount - 1};
        if (ReadPostedNumber(formats, value, stored))
            return XStr();
        const XStr title = XStr(u"Audio formats, ") + FormatExtensionLabel(extension).GetText();
        return DescribeNumberRange(title, formats, value);
    }
    const SettingInfo* info = FindSetting(name.View());
    if (!info || info->writer != SettingWriter::OptionsCallback ||
        (info->type != SettingType::Integer && info->type != SettingType::Decimal))
        return XStr();
    if (ReadPostedNumber(RangeOf(*info), value, stored))
        return XStr();
    return DescribeNumberRange(SettingTitle(*info), RangeOf(*info), value);
}

} // namespace

NPT_Result clsConfigCallback::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                            NPT_HttpResponse& response)
{
    FormFieldList fields;
    ReadFormFields(fields, request);
    const int32_t instance = CurrentCollection.load();
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const SettingInfo* info = FindSetting(fields.NameAt(i).View());
        // Checked for all fields before anything is loaded or stored, so one site-wide field from
        // another computer refuses the complete post, its ordinary fields included. The refusal
        // travels in the response, hence the success result.
        if (info && info->siteWide && !IsLocalRequest(context)) {
            Answer(response, 403, "Forbidden", u"Remote access can only be changed from a browser on this computer.");
            return NPT_SUCCESS;
        }
    }
    // A post is taken whole or not at all: one value out of its range keeps
    // every other value of the post from being stored.
    XStrList problems;
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XStr problem = CheckPostedField(fields.NameAt(i), fields.ValueAt(i));
        if (!problem.IsEmpty())
            problems.Add(problem.GetText());
    }
    if (problems.GetCount() > 0) {
        problems.Add(u"Nothing of this change was saved.");
        Answer(response, 400, "Bad Request", problems.Join(u"\n"));
        return NPT_SUCCESS;
    }
    const bool enabled = IsCurrentInstanceEnabled();

    // Loaded twice because before must stay untouched for the comparisons after the save.
    const SettingsMap before = LoadSettingsFile(GetSettingsFilePath());
    SettingsMap after = LoadSettingsFile(GetSettingsFilePath());
    // Instance 0's settings, for a site-wide setting posted on another
    // instance's page.
    std::optional<SettingsMap> site;
    XTagList includes;
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XStr& name = fields.NameAt(i);
        const XStr& value = fields.ValueAt(i);
        const SettingInfo* info = FindSetting(name.View());
        if (name.View().starts_with(kIncludeFieldPrefix)) {
            includes.Set(UnescapePlus(XStr(name.View().substr(kIncludeFieldPrefix.size()))).GetText(), value);
        } else if (name.View().starts_with(kStreamFormatFieldPrefix)) {
            // CheckPostedField has already held this value to the range of the formats, so the
            // index names an existing one.
            const int64_t index = ParseInt64(value);
            after.Set(MakeStreamSettingKey(UnescapePlus(XStr(name.View().substr(kStreamFormatFieldPrefix.size())))),
                      XStr(StreamFormatText(static_cast<int>(index))));
        } else if (info && info->siteWide && instance != 0) {
            // Loaded at the first such field and then reused, so that several site-wide values of
            // one post gather in one map. On instance 0 this branch is skipped, as after is
            // already that instance's map.
            if (!site)
                site = LoadSettingsFile(GetSettingsFilePathOf(0));
            (void)ApplyWhitelistedSetting(*site, name, value);
        } else {
            (void)ApplyWhitelistedSetting(after, name, value);
        }
    }

    if (!SaveSettingsFile(after)) {
        Answer(response, 500, "Internal Server Error", SaveFailure(u"TundoConfigV2.bin", errno));
        return NPT_SUCCESS;
    }
    if (site && !SaveSettingsFileAt(GetSettingsFilePathOf(0), *site)) {
        Answer(response, 500, "Internal Server Error", SaveFailure(u"TundoConfigV2.bin", errno));
        return NPT_SUCCESS;
    }
    // The comparisons look at values and not at which fields were posted, so sending a setting
    // with its old value causes no restart or rescan.
    const bool renamed = AnyDiffers(before, after, SettingChange::RestartServer);
    bool rescan = AnyDiffers(before, after, SettingChange::Rescan);
    const bool restartScanner = AnyDiffers(before, after, SettingChange::RestartScanner);

    // The exclusion list is a file of its own, read only when the post has include boxes; a change
    // to it asks for a rescan once the new list is written.
    if (includes.GetCount() > 0) {
        XStrList lines;
        ReadLineListFile(XStr(kExclusionFile), lines, false);
        if (ApplyIncludeList(includes, lines)) {
            if (!WriteLineListFile(XStr(kExclusionFile), lines, false)) {
                Answer(response, 500, "Internal Server Error", SaveFailure(kExclusionFile, errno));
                return NPT_SUCCESS;
            }
            rescan = true;
        }
    }

    // Messages go out after the files are saved. A rescan takes the place of a scanner restart, so
    // at most one of 'S' and 'u' is sent, while 'r' is decided on its own. An instance that is not
    // enabled gets none.
    if (enabled) {
        if (rescan)
            PostControlMessage('S', instance);
        else if (restartScanner)
            PostControlMessage('u', instance);
        if (renamed)
            PostControlMessage('r', instance);
    }
    return clsRequestHandler::SetupResponse(request, context, response);
}
