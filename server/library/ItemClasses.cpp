/*
 * Maps file extensions and browse containers to UPnP class strings and builds album-art URIs. Both
 * class lookups are ordered rules: the first match returns, and a generic class is left for
 * whatever matches nothing. An item is judged by its extension, against the defined audio types
 * and then the fixed lists here. A container is judged by its record kind, then by its path, whose
 * last part is looked up in the group table.
 */
#include "server/library/ItemClasses.h"

#include "server/didl/MediaObject.h"
#include "server/didl/ServerAddresses.h"
#include "server/library/clsDBInterface.h"

#include <charconv>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr std::u16string_view kVideoExtensions[] = {u".avi", u".divx", u".mp4", u".mpg", u".wmv", u".asf"};
constexpr std::u16string_view kImageExtensions[] = {u".jpg", u".bmp", u".gif", u".tif", u".jp2", u".png"};

constexpr std::u16string_view kArtistNodes[] = {u"aRtist", u"aLbum aRtist", u"Top Artists", u"arTist by release",
                                                u"arTist / aLbum"};
constexpr std::u16string_view kAlbumNodes[] = {
    u"aLbum",       u"Album by Release",        u"Album by Artist", u"New Albums",
    u"Top Albums",  u"Least Played Albums",     u" [Jukebox Album Selection]",
    u"Recent Albums", u" [List Albums]",        u"Jukebox Album Selection", u"Work",
    u"Album by Release (INV)"};
constexpr std::u16string_view kGenreNodes[] = {u"gEnre"};

// One group of the container classes: the node names (the last part of a
// container path, in the letter case they are stored with) and the classes
// of a value and of the menu.
struct ContainerGroup {
    // A view of one of the arrays above, which have static storage, so the table copies no names.
    std::span<const std::u16string_view> names;
    const char16_t* valueClass;
    const char16_t* menuClass;
};

constexpr ContainerGroup kContainerGroups[] = {
    {kArtistNodes, u"object.container.person.musicArtist", u"object.container.person"},
    {kAlbumNodes, u"object.container.album.musicAlbum", u"object.container.album"},
    {kGenreNodes, u"object.container.genre.musicGenre", u"object.container.genre"},
};

// "Recent Albums" is the one name compared with its case.
constexpr std::u16string_view kCaseSensitiveName = u"Recent Albums";

bool InList(std::u16string_view extension, std::span<const std::u16string_view> list)
{
    for (std::u16string_view item : list) {
        if (ExtensionEquals(extension, item))
            return true;
    }
    return false;
}

// Compares the whole name, leading blank included, so "Album by Artist" falls in the album group
// and not in the artist one.
bool NameMatches(std::u16string_view last, std::u16string_view name)
{
    return name == kCaseSensitiveName ? last == name : ExtensionEquals(last, name);
}

} // namespace

XStr clsDBInterface::GetItemClass(const XStr& extension)
{
    // Held for the whole lookup in DefinedAudioTypes, because ItemClassFor takes no lock itself.
    std::lock_guard lock(BrowseMutex);
    return ItemClassFor(DefinedAudioTypes, extension);
}

XStr ItemClassFor(const DefinedAudioTypeTable& types, const XStr& extension)
{
    const std::u16string_view ext = extension.View();
    // Asked first so that a defined type wins over the fixed lists: with ".mp4" defined, the item
    // is a musicTrack and not a movie.
    if (types.Find(ext))
        return XStr(u"object.item.audioItem.musicTrack");
    if (InList(ext, kVideoExtensions))
        return XStr(u"object.item.videoItem.movie");
    if (InList(ext, kImageExtensions))
        return XStr(u"object.item.imageItem.photo");
    return XStr(u"object.item.audioItem");
}

XStr clsDBInterface::GetContainerClass(const STReturnedContainer& record)
{
    XStr result(u"object.container");
    if (record.Kind == kFolderContainer)
        return XStr(u"object.container.storageFolder");
    std::u16string_view path = record.ContainerLong.View();
    // A trailing backslash marks a value, none a menu: "aLbum\" gives the musicAlbum class,
    // "aLbum" gives object.container.album. It is cut off because the last part would otherwise be
    // empty.
    const bool value = path.ends_with(u'\\');
    if (value)
        path.remove_suffix(1);
    // The menu whose children are its A-to-Z groups.
    if (BrowseTreeNodeHasFlag(record.ContainerLong, kAtoZModifier) && record.AtoZLimiter == 0)
        return result;
    // Searched in the whole path and before the group names, so a container below such a node
    // stays a plain container too.
    if (path.find(u" [All Tracks]") != std::u16string_view::npos ||
        path.find(u" [Shuffle Tracks]") != std::u16string_view::npos)
        return result;
    const size_t slash = path.rfind(u'\\');
    const std::u16string_view last = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    for (const ContainerGroup& group : kContainerGroups) {
        for (std::u16string_view name : group.names) {
            if (NameMatches(last, name))
                return XStr(value ? group.valueClass : group.menuClass);
        }
    }
    return result;
}

void MakeAlbumArtUri(int64_t artKey, PLT_MediaObject& object, std::string_view address, std::string_view artBaseUrl,
                     const XStr* artText, uint32_t forcedSize)
{
    if (artText) {
        object.albumArtURI = artText->ToUtf8();
    } else {
        std::string uri = MakeServerUrl(artBaseUrl, address);
        char digits[24];
        uri.push_back('/');
        // to_chars writes no terminator, so its end pointer bounds the append. An int64_t takes at
        // most 20 characters with its sign, so 24 suffice and no error is checked. Key -5 and size
        // 160 give "/-5/cover.jpg?size=160".
        uri.append(digits, std::to_chars(digits, digits + sizeof digits, artKey).ptr);
        uri.append("/cover.jpg?size=");
        uri.append(digits, std::to_chars(digits, digits + sizeof digits, forcedSize).ptr);
        object.albumArtURI = std::move(uri);
    }
    object.albumArtProfileID = kAlbumArtProfileId;
}
