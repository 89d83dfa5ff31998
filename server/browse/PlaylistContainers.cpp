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
#include "server/common/UserFileCalls.h"
#include "server/library/DefinedAudioTypes.h"
#include "server/library/ProtocolInfo.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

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

// The playlist file at path read with the reader its extension names (PLS
// only when allowed), on a thread that may outlive the request; null for an
// extension no reader takes. A file that cannot be read gives no rows.
std::shared_ptr<const PlaylistFile> ReadPlaylistFile(const XStr& path, bool plsToo)
{
    AssertNotUnderBrowseMutex("a playlist file");
    RunTestUserFileHook(UserFileCall::PlaylistRead, path);
    const XStr extension = PathExtension(path.View());
    auto playlist = std::make_shared<PlaylistFile>();
    if (plsToo && ExtensionEquals(extension.View(), u".pls"))
        (void)ReadPlsFile(*playlist, path);
    else if (ExtensionEquals(extension.View(), u".m3u") || ExtensionEquals(extension.View(), u".m3u8"))
        (void)ReadM3uFile(*playlist, path);
    else
        return nullptr;
    return playlist;
}

// Reads the playlist file of a kind-3 container (once per request, without
// BrowseMutex: see UserFileAnswers) and lists its entries.
void ListPlaylistFile(clsDBInterface& db, int32_t index, BrowseResult& result, bool plsToo)
{
    const XStr path = db.GetContainer(index).Sql;
    const auto playlist = UserFileAnswer<std::shared_ptr<const PlaylistFile>>(
        std::u16string(plsToo ? u"playlist:pls:" : u"playlist:") + std::u16string(path.View()), path,
        [path, plsToo] { return ReadPlaylistFile(path, plsToo); });
    if (*playlist)
        db.AddPlaylistItems(**playlist, index, result);
}

// The files directly in folder (regular files, not hidden) whose names pass
// keep, in listing order; on a thread that may outlive the request. The
// pattern's letters match in any case.
std::vector<XStr> ListFolderFiles(const XStr& folder, const XStr& pattern, bool (*keep)(const XFindData& entry))
{
    AssertNotUnderBrowseMutex("a playlist folder's listing");
    RunTestUserFileHook(UserFileCall::FolderRead, folder);
    std::vector<XStr> files;
    XFindFiles find(pattern, folder);
    // A share mounted in the folder is not asked about (see ScanFolder),
    // and a link whose chain leads to another mount is not followed: it is
    // taken by its name, and read on its own share when its playlist is.
    const std::string realFolder = UserFileRealPath(folder);
    if (!realFolder.empty())
        find.SetOtherMounts(MountPointsInFolder(realFolder));
    const LinksToOtherMounts links(realFolder);
    find.SetLinksLeftOnOtherMounts(
        [&links](const std::string& target) { return links.Elsewhere(target).has_value(); });
    while (find.Next()) {
        const XFindData& entry = find.findData;
        const bool linkElsewhere = entry.IsOnOtherMount() && entry.IsLink();
        if ((entry.IsRegularFile() || linkElsewhere) && keep(entry))
            files.push_back(find.entryPath);
    }
    return files;
}

// Whether a listed file of a playlist folder is a playlist: a symlink to a
// folder, a FIFO or a device never is.
bool IsListedPlaylist(const XFindData& entry)
{
    return !entry.IsHidden() && IsPlaylistExtension(GetExtension(entry.cFileName));
}

bool KeepEveryFile(const XFindData&)
{
    return true;
}

// The listing of folder that the request has, or null when it is noted to
// be read (see UserFileAnswers); unanswered says whether the request goes on
// without it when the folder's share does not answer in time.
std::shared_ptr<const std::vector<XStr>> FindFolderFiles(const XStr& folder, const char16_t* pattern,
                                                         bool (*keep)(const XFindData& entry), Unanswered unanswered)
{
    const XStr filePattern(pattern);
    return FindUserFileAnswer<std::vector<XStr>>(
        std::u16string(u"files:") + std::u16string(pattern) + u":" + std::u16string(folder.View()), folder,
        [folder, filePattern, keep] { return ListFolderFiles(folder, filePattern, keep); }, unanswered);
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

    // Every playlist folder is read without BrowseMutex, all of them at
    // once (see UserFileAnswers). A folder whose share does not answer in
    // time lists nothing this time: the menu shows the other folders'
    // playlists rather than fail.
    XStrList paths;
    const XStrList folders = LoadLineList(kPlaylistFoldersFile);
    std::vector<std::shared_ptr<const std::vector<XStr>>> listings;
    for (int64_t f = 0; f < folders.GetCount(); ++f)
        listings.push_back(FindFolderFiles(folders.At(f), u"*.*", IsListedPlaylist, Unanswered::GoOnWithout));
    ThrowIfUserFilesWanted();
    for (const auto& listing : listings) {
        for (const XStr& file : *listing)
            paths.Add(file.GetText());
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
    // The listing order of the folder.
    const auto listing = FindFolderFiles(store, u"*.m3U8", KeepEveryFile, Unanswered::FailsTheRequest);
    ThrowIfUserFilesWanted();
    for (const XStr& file : *listing)
        AddPlaylistContainer(db, index, result, file);
    return true;
}
