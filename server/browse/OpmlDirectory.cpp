// The OPML radio directory ("TuneIn Internet Radio").
#include "server/browse/OpmlDirectory.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/KTXml.h"
#include "foundation/net/XPublicAddress.h"
#include "foundation/net/XUrl.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/RadioDirectory.h"
#include "server/browse/RadioSettings.h"
#include "server/common/DebugLog.h"
#include "server/common/SettingsStore.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <array>
#include <exception>
#include <unordered_set>

namespace {

// The service's published browse endpoint.
constexpr const char16_t* kPublishedOpmlEndpoint = u"https://opml.radiotime.com/Browse.ashx";

// The stream formats the server plays, in the order they are matched, with
// the extension each is recorded with.
struct OpmlFormat {
    const char16_t* name;
    const char16_t* extension;
};
constexpr std::array<OpmlFormat, 5> kOpmlFormats = {{
    {u"aac", u".aac"},
    {u"mp3", u".mp3"},
    {u"wma", u".wma"},
    {u"ogg", u".ogg"},
    {u"hls", u".m3u8"},
}};

bool ContainsNoCase(const XStr& text, const char16_t* part)
{
    return text.Find(part, 1, true) > 0;
}

// Replaces every exact occurrence of find, left to right.
XStr ReplaceAll(const XStr& text, const XStr& find, const XStr& with)
{
    if (find.IsEmpty())
        return text;
    std::u16string out(text.View());
    const std::u16string_view what = find.View();
    for (size_t at = out.find(what); at != std::u16string::npos; at = out.find(what, at + with.View().size()))
        out.replace(at, what.size(), with.View());
    return XStr(std::u16string_view(out));
}

// The scheme, host and port of an address ("https://host:8443"), the port
// left out when it is the scheme's own; empty when it cannot be read.
XStr Origin(const XUrlParts& parts)
{
    XStr out(parts.https ? u"https://" : u"http://");
    out += parts.host;
    if (parts.port != (parts.https ? 443 : 80))
        out += XStr::Formatted(u":%i", parts.port);
    return out;
}

// What follows the authority of an http(s) address: its path and query.
XStr PathAndQuery(const XStr& url)
{
    const std::u16string_view text = url.View();
    const size_t scheme = text.find(u"://");
    if (scheme == std::u16string_view::npos)
        return XStr();
    const size_t start = text.find_first_of(u"/?#", scheme + 3);
    return start == std::u16string_view::npos ? XStr(u"/") : XStr(text.substr(start));
}

// The stations of one outline: one per format piece that names a supported
// format.
void ReadAudioOutline(const KT::xmlElement& outline, bool nested,
                      const std::function<void(const OpmlStation&)>& onStation)
{
    const XStr text = GetXmlAttribute(outline, "text");
    const XStr url = GetXmlAttribute(outline, "URL");
    const XStr type = GetXmlAttribute(outline, "type");
    const XStr image = GetXmlAttribute(outline, "image");
    const XStr bitrate = GetXmlAttribute(outline, "bitrate");
    const XStr formats = GetXmlAttribute(outline, "formats");
    if (url.IsEmpty() || !EqualsNoCase(type.GetText(), u"audio"))
        return;
    // An address that names this machine or a special address is no station
    // of an outside directory: listing it would let the directory make the
    // server call local services.
    if (!IsListableDirectoryStation(url))
        return;
    XStrList pieces;
    pieces.Split(formats.GetText(), u",");
    const int32_t rate = static_cast<int32_t>(static_cast<uint32_t>(ParseInt64(bitrate)));
    for (int64_t p = 0; p < pieces.GetCount(); ++p) {
        const XStr& piece = pieces.At(p);
        const OpmlFormat* matched = nullptr;
        for (const OpmlFormat& format : kOpmlFormats) {
            if (ContainsNoCase(piece, format.name))
                matched = &format;
        }
        if (piece.IsEmpty() || !matched)
            continue;
        OpmlStation station;
        station.title = text;
        if (rate != 0)
            station.title += XStr::Formatted(u"  [%d kbps %s]", rate, piece.ToUpper());
        if (nested)
            station.title = XStr(u" ") + station.title.GetText();
        station.url = pieces.GetCount() >= 2 ? SetUrlFormatsParameter(url, piece) : url;
        station.artUrl = ListableArtUrl(image);
        station.streamFormat = XStr(matched->extension);
        onStation(station);
    }
}

// The directory link of one outline, when it may be followed.
void ReadLinkOutline(const KT::xmlElement& outline, const XUrlParts& endpoint, const XStr& sentFormats,
                     const std::function<void(const OpmlLink&)>& onLink)
{
    const XStr text = GetXmlAttribute(outline, "text");
    const XStr url = GetXmlAttribute(outline, "URL");
    const XStr type = GetXmlAttribute(outline, "type");
    if (url.IsEmpty() || !EqualsNoCase(type.GetText(), u"link"))
        return;
    if (ContainsNoCase(text, u"please sign in"))
        return;
    // A link is followed only on the endpoint's own host, and always with the
    // endpoint's scheme and port: the directory's answer cannot send the
    // server to another host or service.
    const std::string host = UrlHostText(url);
    if (host.empty() || !EqualsNoCase(XStr(host.c_str(), true).GetText(), endpoint.host.GetText()))
        return;
    OpmlLink link;
    link.name = text;
    link.url = Origin(endpoint) + PathAndQuery(url).GetText();
    if (!sentFormats.IsEmpty())
        link.url = ReplaceAll(link.url, sentFormats, XStr(kOpmlFormatsPlaceholder));
    onLink(link);
}

} // namespace

XStr OpmlSentFormatText()
{
    XStrList names;
    for (const OpmlFormat& format : kOpmlFormats)
        names.Add(format.name);
    return XStr(u"formats=") + UrlEncode(names.Join(u",")).GetText();
}

XStr OpmlEndpoint()
{
    XStr endpoint = GetSettingText(Setting::TundoRadioOpmlUrl);
    endpoint.Trim();
    return endpoint.IsEmpty() ? XStr(kPublishedOpmlEndpoint) : endpoint;
}

XStr BuildOpmlRequestUrl(const XStr& base, bool isLink)
{
    XStr url = base;
    const char16_t* separator = isLink ? u"&" : u"?";
    const auto append = [&](const XStr& part) {
        url.Append(separator);
        url += part;
        separator = u"&";
    };
    if (url.Find(kOpmlFormatsPlaceholder) <= 0)
        append(XStr(kOpmlFormatsPlaceholder));
    const XStr user = GetSettingText(Setting::TundoRadioTimeUN);
    if (!user.IsEmpty() && url.Find(u"username=") <= 0)
        append(XStr(u"username=") + UrlEncode(user).GetText());
    // The partner identifier is the service's to issue and a setting here;
    // with none configured the parameter is left out.
    const XStr partner = GetSettingText(Setting::TundoRadioPartnerId);
    if (!partner.IsEmpty()) {
        const XStr parameter = XStr(u"partnerId=") + partner.GetText();
        if (url.Find(parameter.GetText()) <= 0)
            append(parameter);
    }
    url.Replace(kOpmlFormatsPlaceholder, OpmlSentFormatText().GetText(), true);
    return url;
}

XStr SetUrlFormatsParameter(const XStr& url, const XStr& format)
{
    const std::u16string_view text = url.View();
    constexpr std::u16string_view kKey = u"&formats=";
    const size_t at = text.rfind(kKey);
    if (at == std::u16string_view::npos)
        return url;
    const size_t next = text.find(u'&', at + kKey.size());
    XStr out(text.substr(0, at + kKey.size()));
    out += UrlEncode(format);
    if (next != std::u16string_view::npos)
        out.Append(text.substr(next));
    return out;
}

XStr GetXmlAttribute(const KT::xmlElement& element, const char* name)
{
    const auto it = element.attributes.find(name);
    if (it == element.attributes.end())
        return XStr();
    XStr value;
    value.SetFromUtf8(it->second);
    return value;
}

void WalkOpmlOutlines(const std::string& body, const XStr& endpoint, const XStr& sentFormats,
                      const std::function<void(const OpmlStation&)>& onStation,
                      const std::function<void(const OpmlLink&)>& onLink)
{
    XUrlParts endpointParts;
    const bool followLinks = endpointParts.Parse(endpoint);
    const char* text = body.c_str();
    size_t length = body.size();
    KT::xmlParser::skipProlog(text, length);
    const KT::xmlElement document(text, length);
    const std::vector<KT::xmlElement> outlines = document.getChild("opml").getChild("body").getOutlines();

    std::vector<std::vector<KT::xmlElement>> inner;
    inner.reserve(outlines.size());
    for (const KT::xmlElement& outline : outlines) {
        inner.push_back(outline.getOutlines());
        for (const KT::xmlElement& child : inner.back())
            ReadAudioOutline(child, true, onStation);
        ReadAudioOutline(outline, false, onStation);
    }
    if (!followLinks)
        return;
    for (size_t i = 0; i < outlines.size(); ++i) {
        for (const KT::xmlElement& child : inner[i])
            ReadLinkOutline(child, endpointParts, sentFormats, onLink);
        ReadLinkOutline(outlines[i], endpointParts, sentFormats, onLink);
    }
}

void BrowseOpmlDirectory(clsDBInterface& db, int32_t index, BrowseResult& result)
{
    // Copies: registrations below may move the registry's records.
    const STReturnedContainer& container = db.GetContainer(index);
    const bool isLink = container.Kind == kRadioLevelContainer;
    const XStr containerPath = container.ContainerLong;
    const XStr optionText = container.OptionText;
    const XStr endpoint = OpmlEndpoint();
    const XStr url = BuildOpmlRequestUrl(isLink ? container.Sql : endpoint, isLink);
    TracePrint(u"\r\nInternet Radio Request: %s", url);

    std::unordered_set<std::u16string> titles;
    for (const auto& entry : result.Entries)
        titles.insert(std::u16string(entry->Title.View()));
    const auto addStation = [&](const OpmlStation& station) {
        if (!titles.insert(std::u16string(station.title.View())).second)
            return;
        AddStationItem(db, index, result, station.url, station.artUrl, station.title, station.streamFormat, true);
    };
    const auto addLink = [&](const OpmlLink& link) {
        const int32_t child = static_cast<int32_t>(db.AddContainerWithDisplayName({
            .kind = kRadioLevelContainer, .parent = index, .name = link.name.GetText(), .path = containerPath.GetText(),
            .sql = link.url.GetText(), .optionText = optionText.GetText()}));
        if (std::find(result.Containers.begin(), result.Containers.end(), child) == result.Containers.end())
            result.Containers.push_back(child);
    };
    bool fetched = false;
    try {
        const std::string body = RadioDirectoryFetch(url);
        fetched = true;
        WalkOpmlOutlines(body, endpoint, OpmlSentFormatText(), addStation, addLink);
    } catch (const std::exception& error) {
        TracePrint(u"Internet radio list request error: %s", XStr(error.what(), true));
        // An answer that is no directory page is asked for again next time
        // rather than shown empty for the cache's twenty minutes.
        if (fetched)
            RadioResponseCache::Instance().Forget(url);
    }
    SortContainers(db, result, false);
    SortChildEntries(result);
}
