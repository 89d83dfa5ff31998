// The playlist containers: the playlist files of the folders that
// "PlaylistFoldersWatch.txt" lists (under the "Playlists  " menu) and the
// ".m3u8" files of the instance's "PlaylistStore" folder, each a container
// (kPlaylistContainer) whose filter is the file's path; browsing one reads the file
// again and lists its entries as items. Nothing is kept between browses.

#include "server/browse/PlaylistContainers.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/PlaylistFile.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/library/DefinedAudioTypes.h"
#include "server/library/ProtocolInfo.h"
#include "server/library/clsDBInterface.h"

#include <unordered_set>

namespace {

constexpr const char16_t* kPlaylistMenu = u"Playlists  ";
constexpr const char16_t* kPlaylistFoldersFile = u"PlaylistFoldersWatch.txt";
constexpr const char16_t* kPlaylistStoreFolder = u"PlaylistStore";

// Registers the playlist container of the file at path under index.
void AddPlaylistContainer(clsDBInterface& db, int32_t index, BrowseResult& result, const XStr& path)
{
    const STReturnedContainer& parent = db.GetContainer(index);
    const XStr name = NameWithoutExtension(GetFileName(path));
    XStr containerPath = WithTrailingBackslash(parent.ContainerLong);
    containerPath.Append(name.View());
    containerPath.Append(u"\\");
    const XStr options = parent.OptionText;
    const uint32_t child = db.AddContainerWithDisplayName({
        .kind = kPlaylistContainer, .parent = index, .name = name.GetText(), .path = containerPath.GetText(),
        .sql = path.GetText(), .optionText = options.GetText()});
    result.Containers.push_back(static_cast<int32_t>(child));
}

// Reads the playlist file of a kind-3 container with the reader its
// extension names (PLS only when allowed) and lists its entries. A file
// that cannot be read lists nothing.
void ListPlaylistFile(clsDBInterface& db, int32_t index, BrowseResult& result, bool plsToo)
{
    const XStr path = db.GetContainer(index).Sql;
    const XStr extension = PathExtension(path.View());
    PlaylistFile playlist;
    if (plsToo && ExtensionEquals(extension.View(), u".pls"))
        (void)ReadPlsFile(playlist, path);
    else if (ExtensionEquals(extension.View(), u".m3u") || ExtensionEquals(extension.View(), u".m3u8"))
        (void)ReadM3uFile(playlist, path);
    else
        return;
    db.AddPlaylistItems(playlist, index, result);
}

} // namespace

bool IsPlaylistExtension(const XStr& extension)
{
    const std::u16string_view text = extension.View();
    return ExtensionEquals(text, u".m3u") || ExtensionEquals(text, u".m3u8") || ExtensionEquals(text, u".pls");
}

bool AddPlaylistContainers(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile&)
{
    const STReturnedContainer& container = db.GetContainer(index);
    if (container.Kind == kPlaylistContainer) {
        TracePrint(u"Reading playlist contents: %s", container.Sql);
        ListPlaylistFile(db, index, result, true);
        return true;
    }
    XStr path = container.ContainerLong;
    if (!SplitLastPathPart(path, false).Equals(kPlaylistMenu))
        return true;

    XStrList paths;
    const XStrList folders = LoadLineList(kPlaylistFoldersFile);
    for (int64_t f = 0; f < folders.GetCount(); ++f) {
        XFindFiles find(XStr(u"*.*"), folders.At(f));
        while (find.Next()) {
            // Only files directly in the folder; a symlink to a folder, a
            // FIFO or a device is no playlist.
            if (find.findData.IsHidden() || !find.findData.IsRegularFile())
                continue;
            if (IsPlaylistExtension(GetExtension(find.findData.cFileName)))
                paths.Add(find.entryPath.GetText());
        }
    }
    TracePrint(u"%u playlists total", static_cast<uint32_t>(paths.GetCount()));
    paths.SortNatural();
    std::unordered_set<std::u16string> seen;
    for (int64_t i = 0; i < paths.GetCount(); ++i) {
        const XStr& file = paths.At(i);
        if (seen.insert(std::u16string(file.View())).second)
            AddPlaylistContainer(db, index, result, file);
    }
    return true;
}

bool BrowsePlaylistStore(clsDBInterface& db, int32_t index, BrowseResult& result)
{
    if (db.GetContainer(index).Kind == kPlaylistContainer) {
        ListPlaylistFile(db, index, result, false);
        return true;
    }
    // Without a data folder there is no store (and no folder to list).
    const XStr store = GetCollectionFilePath(kPlaylistStoreFolder);
    if (store.IsEmpty())
        return true;
    // The listing order of the folder; the pattern's letters match in any
    // case.
    XFindFiles find(XStr(u"*.m3U8"), store);
    while (find.Next()) {
        if (find.findData.IsRegularFile())
            AddPlaylistContainer(db, index, result, find.entryPath);
    }
    return true;
}
