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

constexpr const char16_t* kStoredAsPosted[] = {
    u"TheHandling", u"SortHandling", u"TundoGroupAtoZCount", u"TundoHideAlbums", u"TundoRadioTimeUN",
    u"TundoName", u"TundoUPnPRPGAlbumGain", u"TundoUPnPMax2Chan", u"TundoUPnPMax48KHz", u"TundoUPnPMax16Bit",
    u"TundoUPnPMp3BitRate", u"TundoDynamicPlaylistCnt", u"TundoForcedRescanPeriodMinutes", u"TundoUPnPRPGactivedb",
    u"TundoUPnPRPGnonactivedb", u"TundoMultiDiscToAlbum", u"TundoUseAlbumFolderHashINV", u"MainArtworkSize",
    u"BrowseArtworkSize", u"ArtworkFormat"};

constexpr const char16_t* kFlags[] = {
    u"TundoCombineArtistINV", u"TundoPrependTrackNumINV", u"TundoTrackWantFrontArtistINV",
    u"TundoTrackWantEndArtistINV", u"TundoAlbumArtistINV", u"TundoMultiDiscTrackTitle", u"ArtistFromAlbumArtistINV",
    u"TundoNoUpStreamArt", u"TundoContributeArtWithMain", u"TundoScanNewINV", u"TundoL24", u"TundoUPnPRPGEnable",
    u"TundoUPnPRPG24Bit", u"TundoAutoAlbumArtist", u"TundoAllTracksINV", u"TundoSupportAlbumArtResizeINV",
    u"TPE2OptionOverride", u"TundoPreloadUserImages", u"WebConfigAllowRemote"};

// Changes that the scanner's library reflects: a full rescan.
constexpr const char16_t* kRescanKeys[] = {
    u"TheHandling", u"TundoCombineArtistINV", u"TundoMultiDiscToAlbum", u"TundoAutoAlbumArtist",
    u"TPE2OptionOverride", u"TundoUseAlbumFolderHashINV", u"MainArtworkSize", u"BrowseArtworkSize",
    u"ArtworkFormat", u"ArtistFromAlbumArtistINV"};
// Changes of how the scanner watches: a restart of the scanner.
constexpr const char16_t* kScannerKeys[] = {u"TundoScanNewINV", u"TundoForcedRescanPeriodMinutes"};

constexpr const char16_t* kSiteWideKey = u"WebConfigAllowRemote";
constexpr const char16_t* kExclusionFile = u"MediaExcludeExts.txt";

template <size_t N>
bool IsOneOf(const XStr& key, const char16_t* const (&keys)[N])
{
    for (const char16_t* k : keys) {
        if (key.Equals(k))
            return true;
    }
    return false;
}

template <size_t N>
bool AnyDiffers(const SettingsMap& before, const SettingsMap& after, const char16_t* const (&keys)[N])
{
    for (const char16_t* k : keys) {
        if (before.Get(k) != after.Get(k))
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
    bool changed = false;
    for (int64_t i = 0; i < includes.GetCount(); ++i) {
        const XTagItem& item = *includes.At(i);
        if (ParseInt64(item.value) != 0) {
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

bool ApplyWhitelistedSetting(SettingsMap& settings, const XStr& key, const XStr& value)
{
    if (IsOneOf(key, kStoredAsPosted)) {
        settings.Set(key, value);
        return true;
    }
    if (IsOneOf(key, kFlags)) {
        const bool on = (ParseInt64(value) != 0) != IsInvertedSettingName(key);
        settings.Set(key, XStr(on ? u"1" : u"0"));
        return true;
    }
    if (key.Equals(u"MenuIconsBackGround")) {
        XStr hex = value;
        if (hex.StartsWith(u"#"))
            hex.RemoveAt(1, 1);
        const auto rgb = static_cast<uint32_t>(hex.HexToUInt64() & 0xFFFFFFFF);
        const uint32_t bgr = (rgb & 0xFF00FF00) | ((rgb & 0xFF) << 16) | ((rgb >> 16) & 0xFF);
        settings.Set(key, XStr::FromUInt64(bgr));
        return true;
    }
    return false;
}

NPT_Result clsConfigCallback::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                            NPT_HttpResponse& response)
{
    FormFieldList fields;
    ReadFormFields(fields, request);
    if (fields.Find(kSiteWideKey) && !IsLocalRequest(context)) {
        Answer(response, 403, "Forbidden", u"Remote access can only be changed from a browser on this computer.");
        return NPT_SUCCESS;
    }
    const bool enabled = IsCurrentInstanceEnabled();
    const int32_t instance = CurrentCollection.load();

    const SettingsMap before = LoadSettingsFile(GetSettingsFilePath());
    SettingsMap after = LoadSettingsFile(GetSettingsFilePath());
    // Instance 0's settings, for the site-wide key posted on another
    // instance's page.
    std::optional<SettingsMap> site;
    XTagList includes;
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XStr& name = fields.NameAt(i);
        const XStr& value = fields.ValueAt(i);
        if (name.StartsWith(u"Include-")) {
            includes.Set(UnescapePlus(XStr(name.View().substr(8))).GetText(), value);
        } else if (name.StartsWith(u"StreamFormat-")) {
            const int64_t index = ParseInt64(value);
            if (index >= 0 && index < kStreamFormatCount)
                after.Set(MakeStreamSettingKey(UnescapePlus(XStr(name.View().substr(13)))),
                          XStr(StreamFormatText(static_cast<int>(index))));
        } else if (name.Equals(kSiteWideKey) && instance != 0) {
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
    const bool renamed = before.Get(u"TundoName") != after.Get(u"TundoName");
    bool rescan = AnyDiffers(before, after, kRescanKeys);
    const bool restartScanner = AnyDiffers(before, after, kScannerKeys);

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
