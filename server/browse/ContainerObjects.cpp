// The DIDL container objects of registered containers and the art each one
// shows.
#include "server/browse/ContainerObjects.h"

#include "foundation/core/XBase64.h"
#include "server/browse/BrowsePaths.h"
#include "server/didl/MediaObject.h"
#include "server/didl/ServerAddresses.h"
#include "server/library/ItemClasses.h"
#include "server/library/clsDBInterface.h"

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::u16string_view kAllTracksName = u" [All Tracks]";
constexpr std::u16string_view kShuffleTracksName = u" [Shuffle Tracks]";

// Node names whose values are artists in the up-stream art elements.
constexpr std::array<std::u16string_view, 2> kArtistAlbumNodes = {u"Album Artist / Album", u"Artist / Album"};
constexpr std::array<std::u16string_view, 2> kExactArtistNodes = {u"Album Artist", u"Top Artists"};

// The start of every art URL published for the first server address.
std::string ArtUrlBase(const std::vector<std::string>& addresses, std::string_view artBaseUrl)
{
    return MakeServerUrl(artBaseUrl, addresses.front());
}

// Looks up the art of an up-stream element ("<value>-<field>"); 0 when it has
// none or the query cannot be run.
uint64_t UpStreamArtKey(clsDBInterface& db, const XStr& element)
{
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select, u"SELECT SizeCRC FROM UpStreamArt WHERE (Element=?);", db.MainDB))
        return 0;
    (void)select.BindText(element);
    const XStr value = QueryValue(select, u"SizeCRC");
    return value.Equals(u"_noresults_") ? 0 : static_cast<uint64_t>(ParseInt64(value));
}

// The names of index and its ancestors below the root, from the top down,
// joined by "&+&".
XStr AncestorNamePath(clsDBInterface& db, int32_t index)
{
    std::vector<const XStr*> names;
    // Bounded by the registry's size, so a parent registered after its child
    // cannot make it loop.
    int64_t steps = db.GetRegisteredContainerCount();
    for (int32_t at = index; at >= 0 && at != db.RootContainer && steps-- > 0; at = db.GetContainer(at).ParentIndex)
        names.push_back(&db.GetContainer(at).Name);
    XStr path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.IsEmpty())
            path += u"&+&";
        path += **name;
    }
    return path;
}

// The field of the up-stream element of a value container: the last part of
// its path, with the artist menus named "Artist".
XStr UpStreamField(const XStr& containerLong)
{
    XStr path = containerLong;
    XStr field = SplitLastPathPart(path, false);
    for (std::u16string_view name : kArtistAlbumNodes) {
        if (field.CompareNoCase(std::u16string(name).c_str()) == 0)
            return XStr(u"Artist");
    }
    for (std::u16string_view name : kExactArtistNodes) {
        if (field.View() == name)
            return XStr(u"Artist");
    }
    return field;
}

// The value of a name as the scanner keys up-stream art: a leading "The "
// and then a trailing ", the" removed (A to Z case ignored).
XStr UpStreamValue(const XStr& name)
{
    std::u16string_view value = name.View();
    if (value.size() >= 4 && XStr(value.substr(0, 4)).CompareNoCase(u"The ") == 0)
        value.remove_prefix(4);
    if (value.size() >= 5 && XStr(value.substr(value.size() - 5)).CompareNoCase(u", the") == 0)
        value.remove_suffix(5);
    return XStr(value);
}

// The name of the user image of a container: its A-to-Z group's letter
// ("All" for the group of all, "09" for the digits), else the last part of
// its path.
XStr UserImageName(const STReturnedContainer& record)
{
    if (record.AtoZLimiter == u'*')
        return XStr(u"All");
    if (record.AtoZLimiter == u'.')
        return XStr(u"09");
    if (record.AtoZLimiter != 0) {
        const char16_t letter[2] = {static_cast<char16_t>(record.AtoZLimiter), 0};
        return XStr(letter);
    }
    XStr path = record.ContainerLong;
    return SplitLastPathPart(path, false);
}

} // namespace

std::string FolderArtUrl(std::string_view artUrlBase, const XStr& folder)
{
    XStr encoded = Base64Encode(folder.ToUtf8().c_str());
    SlashesToDashes(encoded);
    std::string url(artUrlBase);
    url.push_back('/');
    url += encoded.ToUtf8();
    url += "/folderimg.jpg";
    return url;
}

std::string UserArtUrl(std::string_view artUrlBase, uint32_t key, std::string_view suffix)
{
    std::string url(artUrlBase);
    url.push_back('/');
    url += XStr::FromHex(key, 8).ToUtf8();
    url += suffix;
    return url;
}

bool AddUserArtUri(const XStr& name, std::string_view suffix, const clManualBrowseArt* images,
                   const std::vector<std::string>& addresses, PLT_MediaObject& container, std::string_view artBaseUrl)
{
    const uint32_t key = NameKey(name);
    if (!images || images->Search(key) < 0)
        return false;
    const XStr url(UserArtUrl(ArtUrlBase(addresses, artBaseUrl), key, suffix).c_str(), true);
    MakeAlbumArtUri(0, container, addresses.front(), artBaseUrl, &url, 0);
    return true;
}

bool clsDBInterface::BuildContainerObject(int32_t index, DidlBuffer& out, int32_t parent,
                                          const std::vector<std::string>& addresses, std::string_view filter,
                                          std::string_view artBaseUrl, const ControlPointProfile& profile,
                                          bool upStreamArt, const XStr& classOverride)
{
    // 1. The properties.
    const STReturnedContainer& record = GetContainer(index);
    PLT_MediaContainer container;
    container.Reset();
    container.objectClass = (classOverride.IsEmpty() ? GetContainerClass(record) : classOverride).ToUtf8();
    container.id = GetShortContainerId(index).ToUtf8();
    container.parentID = GetShortContainerId(parent).ToUtf8();
    container.title = record.Name.ToUtf8();
    container.sortTitle = (record.SortText.IsEmpty() ? record.Name : record.SortText).ToUtf8();
    const bool tracksEntry = record.Name.View() == kAllTracksName || record.Name.View() == kShuffleTracksName;
    const std::string artist = tracksEntry ? std::string() : record.ArtistText.ToUtf8();
    if (!artist.empty())
        (void)container.AddPersonWithRole(artist, "");
    if (!profile.SimpleArtist)
        container.creator = artist.empty() ? std::string(" ") : artist;
    if (record.Year >= 1001 && record.Year <= 2999)
        container.date = XStr::Formatted(u"%d-01-01", record.Year).ToUtf8();
    if (!record.GenreText.IsEmpty())
        container.genres.push_back(record.GenreText.ToUtf8());

    // 2. The art: the first step that finds any.
    if (!addresses.empty()) {
        if (record.Kind == kFolderContainer) {
            // A folder shows its folder art, or none.
            if (HasFolderArt(record.Sql)) {
                const XStr url(FolderArtUrl(ArtUrlBase(addresses, artBaseUrl), record.Sql).c_str(), true);
                MakeAlbumArtUri(0, container, addresses.front(), artBaseUrl, &url, 0);
            }
        } else if (record.ArtKey != 0) {
            MakeAlbumArtUri(static_cast<int64_t>(record.ArtKey), container, addresses.front(), artBaseUrl, nullptr,
                            profile.ForceAlbumArtSize);
        } else {
            const auto upstreamImages = GetUserUpstreamImages();
            bool found = AddUserArtUri(AncestorNamePath(*this, index), "/userupart.jpg", upstreamImages.get(),
                                       addresses, container, artBaseUrl) ||
                         AddUserArtUri(record.Name, "/userupart.jpg", upstreamImages.get(), addresses, container,
                                       artBaseUrl);
            if (!found && upStreamArt) {
                const XStr field = UpStreamField(record.ContainerLong);
                if (field.CompareNoCase(u"album") != 0) {
                    XStr element = UpStreamValue(record.Name) + u"-";
                    element += field;
                    const uint64_t key = UpStreamArtKey(*this, element);
                    if (key != 0) {
                        MakeAlbumArtUri(static_cast<int64_t>(key), container, addresses.front(), artBaseUrl, nullptr,
                                        profile.ForceAlbumArtSize);
                        found = true;
                    }
                }
            }
            if (!found)
                (void)AddUserArtUri(UserImageName(record), "/userart.jpg", GetUserImages().get(), addresses,
                                    container, artBaseUrl);
        }
    }

    // 3. The element under the request's Filter.
    std::string text;
    text.reserve(2048);
    container.ToDidlFiltered(filter, text);
    out.Append(text);
    return true;
}
