// The "Stream As" containers and the recognition of the smart lists.
#include "server/browse/BrowsePaths.h"
#include "server/browse/NodeBuilders.h"
#include "server/library/clsDBInterface.h"

#include <string_view>

namespace {

// The containers of a "Stream As" menu: their shown name and the marker put
// into their option text, which the item writer obeys for every track below.
// Each marker ends in "nodisplay=" followed by the menu's path, so the menu
// is not offered again inside its own containers.
struct StreamAsContainer {
    const char16_t* name;
    const char16_t* marker;
};
constexpr StreamAsContainer kStreamAsContainers[] = {
    {u"mp3", u"+*+streamasmp3+*+nodisplay="},
    {u"LPCM", u"+*+streamaslpcm+*+nodisplay="},
    {u"Wave", u"+*+streamaswave+*+nodisplay="},
};

// The album smart lists: the dispatcher lists their albums (or artists).
struct AlbumSmartList {
    std::u16string_view name;
    bool SmartListFlags::*flag;
};
constexpr AlbumSmartList kAlbumSmartLists[] = {
    {u"New Albums", &SmartListFlags::NewAlbums},
    {u"Recent Albums", &SmartListFlags::RecentAlbums},
    {u"Top Albums", &SmartListFlags::TopAlbums},
    {u"Top Artists", &SmartListFlags::TopArtists},
    {u"Least Played Albums", &SmartListFlags::LeastPlayedAlbums},
    {u"Jukebox Album Selection", &SmartListFlags::JukeboxAlbums},
};

// The track smart lists, which the track list builds.
constexpr std::u16string_view kTrackSmartLists[] = {u"New Tracks", u"Recent Tracks", u"Top Tracks",
                                                    u"Least Played Tracks"};

} // namespace

bool clsDBInterface::AddStreamAsContainers(int32_t index, BrowseResult& result)
{
    // Copies: registering moves nothing, but the texts are read while others
    // are added.
    const STReturnedContainer& menu = GetContainer(index);
    const XStr path = WithTrailingBackslash(menu.ContainerLong);
    const XStr sql = menu.Sql;
    const XStr options = menu.OptionText;
    for (const StreamAsContainer& row : kStreamAsContainers) {
        XStr optionText = options;
        optionText.Append(row.marker);
        optionText.Append(path.View());
        // Each lists the root's menus again, inside the selection that led
        // to "Stream As".
        result.Containers.push_back(static_cast<int32_t>(AddContainerWithDisplayName({
            .parent = index, .name = row.name, .path = u"0\\", .sql = sql.GetText(),
            .optionText = optionText.GetText()})));
    }
    return true;
}

bool clsDBInterface::RecogniseSmartList(int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                                        SmartListFlags& flags)
{
    XStr path = GetContainer(index).ContainerLong;
    const XStr last = SplitLastPathPart(path, false);
    const std::u16string_view name = last.View();
    for (const AlbumSmartList& list : kAlbumSmartLists) {
        if (name == list.name) {
            flags.*list.flag = true;
            return false;
        }
    }
    for (std::u16string_view list : kTrackSmartLists) {
        if (name == list) {
            ListContainerTracks(*this, index, result, profile);
            return true;
        }
    }
    if (name == u"Jukebox Track Selection")
        return BuildJukeboxTracks(*this, index, result, profile);
    return false;
}
