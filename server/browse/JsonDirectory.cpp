// The JSON radio directory ("RadioBrowser") and the user's own stations
// ("User Radio Stations").
#include "foundation/core/XStrList.h"
#include "foundation/net/XUrl.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/RadioDirectory.h"
#include "server/browse/RadioSettings.h"
#include "server/common/DebugLog.h"
#include "server/common/LineListFile.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <vector>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// The markers a directory container keeps in its filter: what browsing it
// lists.
constexpr const char16_t* kCountriesMarker = u"radio-browser:countries";
constexpr const char16_t* kLanguagesMarker = u"radio-browser:languages";
constexpr const char16_t* kTagsMarker = u"radio-browser:tags";
constexpr const char16_t* kCountryMarker = u"radio-browser:country:";
constexpr const char16_t* kLanguageMarker = u"radio-browser:language:";
constexpr const char16_t* kTagMarker = u"radio-browser:tag:";

// Registers the containers of one directory level under the container being
// browsed, keeping its path, and lists them in the result.
class AddDirectoryContainer {
public:
    AddDirectoryContainer(clsDBInterface& db, int32_t index, BrowseResult& result)
        : db(db), index(index), result(result), path(db.GetContainer(index).ContainerLong)
    {
    }

    void operator()(const XStr& name, const XStr& marker) const
    {
        const uint32_t child = db.AddContainerWithDisplayName({
            .kind = kRadioLevelContainer, .parent = index, .name = name.GetText(), .path = path.GetText(),
            .sql = marker.GetText()});
        result.Containers.push_back(static_cast<int32_t>(child));
    }

private:
    clsDBInterface& db;
    int32_t index;
    BrowseResult& result;
    XStr path;
};

// The rest of marker after prefix, as UTF-8; false when it does not begin so.
bool MarkerValue(const XStr& marker, const char16_t* prefix, std::string& value)
{
    if (!marker.StartsWith(prefix))
        return false;
    value = XStr(marker.View().substr(std::u16string_view(prefix).size())).ToUtf8();
    return true;
}

void ListDirectory(clsDBInterface& db, int32_t index, BrowseResult& result)
{
    const AddDirectoryContainer add(db, index, result);
    const STReturnedContainer& container = db.GetContainer(index);
    if (container.Kind != kRadioLevelContainer) {
        add(XStr(u"By Country"), XStr(kCountriesMarker));
        add(XStr(u"By Language"), XStr(kLanguagesMarker));
        add(XStr(u"By Tags"), XStr(kTagsMarker));
        return;
    }
    const XStr marker = container.Sql;
    RadioDirectoryClient client(db.RadioDirectoryState);
    if (marker.Equals(kCountriesMarker)) {
        for (const DirectoryCategory& country : client.ListCountries())
            add(Utf8Text(country.name), XStr(kCountryMarker) + Utf8Text(country.code).GetText());
        return;
    }
    if (marker.Equals(kLanguagesMarker)) {
        for (const DirectoryCategory& language : client.ListLanguages())
            add(Utf8Text(language.name), XStr(kLanguageMarker) + Utf8Text(language.name).GetText());
        return;
    }
    if (marker.Equals(kTagsMarker)) {
        for (const DirectoryCategory& tag : client.ListTags())
            add(Utf8Text(tag.name), XStr(kTagMarker) + Utf8Text(tag.name).GetText());
        return;
    }

    std::vector<DirectoryStation> stations;
    std::string value;
    if (MarkerValue(marker, kCountryMarker, value))
        stations = client.StationsByCountryCode(value);
    else if (MarkerValue(marker, kLanguageMarker, value))
        stations = client.StationsByLanguage(value);
    else if (MarkerValue(marker, kTagMarker, value))
        stations = client.StationsByTag(value);

    // The most listened-to first; of several entries for one stream the one
    // with the most clicks stays.
    std::stable_sort(stations.begin(), stations.end(),
                     [](const DirectoryStation& a, const DirectoryStation& b) { return a.clickcount > b.clickcount; });
    std::unordered_set<std::string> seen;
    for (const DirectoryStation& station : stations) {
        if (!seen.insert(station.url).second)
            continue;
        const XStr url = Utf8Text(station.url);
        // A directory's answer must not make the server call this machine or
        // a special address.
        if (!IsListableDirectoryStation(url))
            continue;
        AddStationItem(db, index, result, url, ListableArtUrl(Utf8Text(station.favicon)), Utf8Text(station.name),
                       Utf8Text(station.codec), false);
    }
}

} // namespace

void BrowseJsonDirectory(clsDBInterface& db, int32_t index, BrowseResult& result)
{
    try {
        ListDirectory(db, index, result);
    } catch (const std::exception& error) {
        TracePrint(u"Radio-Browser operation error: %s", XStr(error.what(), true));
    }
}

namespace {

// One station of the user's own list.
struct UserStation {
    XStr url;
    XStr title;
    XStr format;
};

// The usable lines of the instance's "UserRadioLinks.txt", in file order: the
// URL, then optionally the title and the format, split by tabs or else "|".
std::vector<UserStation> LoadUserStations()
{
    std::vector<UserStation> stations;
    const XStrList lines = LoadLineList(u"UserRadioLinks.txt");
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        const XStr& line = lines.At(i);
        if (line.StartsWith(u"#"))
            continue;
        XStrList fields;
        fields.Split(line.GetText(), line.FindChar(u'\t') > 0 ? u"\t" : u"|");
        // The user's own list may name any http or https stream, this
        // machine's included: the user chose it.
        if (fields.GetCount() == 0 || !IsHttpUrl(fields.At(0)))
            continue;
        UserStation station;
        station.url = fields.At(0);
        station.title = fields.GetCount() >= 2 ? fields.At(1) : station.url;
        station.format = XStr(u".mp3");
        if (fields.GetCount() >= 3)
            station.format = fields.At(2).StartsWith(u".") ? fields.At(2) : XStr(u".") + fields.At(2).GetText();
        stations.push_back(std::move(station));
    }
    return stations;
}

} // namespace

void BrowseUserRadioLinks(clsDBInterface& db, int32_t index, BrowseResult& result)
{
    for (const UserStation& station : LoadUserStations())
        AddStationItem(db, index, result, station.url, XStr(), station.title, station.format, false);
}

bool IsUserRadioLink(const XStr& url)
{
    for (const UserStation& station : LoadUserStations()) {
        if (station.url == url)
            return true;
    }
    return false;
}
