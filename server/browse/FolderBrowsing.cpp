// Folder browsing: the media folders as they lie on disk. The top level
// lists the folders of "MediaFoldersWatch.txt"; a folder lists its
// sub-folders and those of its audio files that are library tracks (a
// track's id is the PathHash of its path). Every folder container is a
// kFolderContainer with its folder's path as its filter, which is a path and never reaches SQL.

#include "server/browse/FolderBrowsing.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XNamingTemplate.h"
#include "server/browse/AtoZGroups.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/LineListFile.h"
#include "server/common/UserFileCalls.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char16_t* kMediaFoldersFile = u"MediaFoldersWatch.txt";

// The folder's path without its trailing separators; the root stays "/".
XStr WithoutTrailingSeparators(const XStr& folder)
{
    XStr path = folder;
    StripTrailingBackslashes(path);
    return path.IsEmpty() && !folder.IsEmpty() ? XStr(u"/") : path;
}

// The last part of a folder's path, trailing separators cut first
// ("/srv/Music/" gives "Music").
XStr FolderName(const XStr& folder)
{
    XStr path = folder;
    StripTrailingBackslashes(path);
    return GetFileName(path);
}

// A link named as an audio file whose chain leads to another mount (see
// ScanFolder): the link as listed, where it leads there, and the mount
// point of that mount.
struct LinkedFile {
    XStr Path;
    XStr Place;
    XStr MountPoint;
};

// What browsing a folder reads of it: the sub-folders to show (each holds
// an entry), the audio files to look up in the library, the entries that are
// mount points of other file systems and the links into them (see
// ScanFolder).
struct FolderScan {
    std::vector<XStr> Folders;
    std::vector<XStr> AudioFiles;
    std::vector<XStr> MountPoints;
    std::vector<LinkedFile> LinkedFiles;
};

// Whether name is that of an audio file: its extension is one a decoder
// takes.
bool IsAudioFileName(const XStr& name, const XStrList& extensions)
{
    return extensions.Contains(GetExtension(name).GetText(), true);
}

// Lists folder on the file system (a share that hangs holds this call):
// its entries that pass the A-to-Z group of letter (groupCount letters a
// group), hidden entries and system folders left out. A symlink to a folder
// is neither a folder nor a file here: it is never entered. An entry that is
// the mount point of another file system (a network share mounted there) is
// neither asked about nor opened here, so that a share that stops answering
// holds none of this folder's calls: it is kept aside (MountPoints), with
// its real path, for a question on its own share; one that the listing says
// is a file is taken as a file. A link named as an audio file whose chain
// (read on the folder's own disk as far as it stays there) leads to another
// mount is not followed either: it is kept aside (LinkedFiles) for a
// question on that mount's share.
FolderScan ScanFolder(const XStr& folder, int32_t letter, int32_t groupCount, const XStrList& extensions)
{
    AssertNotUnderBrowseMutex("a folder's listing");
    RunTestUserFileHook(UserFileCall::FolderRead, folder);
    FolderScan scan;
    XFindFiles find(XStr(u"*.*"), folder);
    const std::string realFolder = UserFileRealPath(folder);
    const std::vector<std::string> mountNames =
        realFolder.empty() ? std::vector<std::string>() : MountPointsInFolder(realFolder);
    find.SetOtherMounts(mountNames);
    // Only names and kinds matter here: on a share that answers slowly a
    // look-up of every entry would cost the most. A link is shown only as
    // the audio file it leads to, so only a link named as one is followed: a
    // link to a folder on a share that stopped answering holds nothing.
    find.SetKindsFromListing();
    find.SetLinksFollowedOnlyFor(
        [&extensions](const XStr& name) { return IsAudioFileName(name, extensions); });
    const LinksToOtherMounts links(realFolder);
    find.SetLinksLeftOnOtherMounts(
        [&links](const std::string& target) { return links.Elsewhere(target).has_value(); });
    // The real path of an entry of the folder that is no symlink.
    const auto realPathOf = [&realFolder](const std::string& name) {
        return (realFolder == "/" ? realFolder : realFolder + "/") + name;
    };
    while (find.Next()) {
        const XFindData& data = find.findData;
        if (data.IsHidden() || (!data.IsRegularFile() && IsSkippedSystemFolder(find.entryPath)))
            continue;
        if (letter != 0 && !MatchesAtoZGroupOf(letter, groupCount, data.cFileName))
            continue;
        if (data.IsOnOtherMount() && data.IsLink()) {
            if (const std::optional<LinksToOtherMounts::Place> place = links.Elsewhere(find.linkTarget))
                scan.LinkedFiles.push_back({find.entryPath, XStr(place->path.c_str(), true),
                                            XStr(place->mountPoint.c_str(), true)});
            continue;
        }
        if (data.IsOnOtherMount() && !data.IsRegularFile()) {
            // Its real path, from the name as the mount table spells it.
            for (const std::string& name : mountNames) {
                if (XStr(name.c_str(), true) == data.cFileName)
                    KeepUserFileRealPath(find.entryPath, realPathOf(name));
            }
            scan.MountPoints.push_back(find.entryPath);
            continue;
        }
        if (data.IsFolder()) {
            if (!FolderHoldsAnEntry(find.entryPath))
                continue;
            // A folder met in a listing is no symlink: its real path is the
            // listed folder's and its name, and the questions about it (its
            // art, its own listing) need not look it up on its share again.
            if (!realFolder.empty())
                KeepUserFileRealPath(find.entryPath, realPathOf(data.cFileName.ToUtf8()));
            scan.Folders.push_back(find.entryPath);
        } else if (data.IsRegularFile() && IsAudioFileName(data.cFileName, extensions)) {
            scan.AudioFiles.push_back(find.entryPath);
        }
    }
    return scan;
}

// What a folder level needs of an entry that is the mount point of another
// file system, asked on that mount's own share.
struct MountPointExam {
    bool answered = false; // false: its share did not answer in time
    bool folderWithEntry = false;
    bool regularFile = false;
};

// Examines the mount point at path (on a thread of its own, which its share
// may hold).
MountPointExam ExamineMountPoint(const XStr& path)
{
    AssertNotUnderBrowseMutex("a mount point's examination");
    RunTestUserFileHook(UserFileCall::FolderRead, path);
    MountPointExam exam;
    exam.answered = true;
    XFindFiles find(path);
    if (!find.Next())
        return exam;
    exam.regularFile = find.findData.IsRegularFile();
    exam.folderWithEntry = find.findData.IsFolder() && FolderHoldsAnEntry(path);
    return exam;
}

// Whether a link into another mount leads to a regular file (on a thread
// of its own, which the mount's share may hold).
bool LeadsToAFile(const LinkedFile& linked)
{
    AssertNotUnderBrowseMutex("a linked file's details");
    RunTestUserFileHook(UserFileCall::FolderRead, linked.Place);
    XFindFiles find(linked.Path);
    return find.Next() && find.findData.IsRegularFile();
}

XStr JoinedValues(const EntryValues& values)
{
    return values.Join(u"\r");
}

// The shown title of a track item from its file name or the template.
XStr FileTitle(const ChildEntry& entry, const XStr& nameTemplate)
{
    const XStr base = NameWithoutExtension(GetFileName(entry.FilePath));
    if (nameTemplate.IsEmpty())
        return base;
    XTagList tags = MakeItemTagList(entry);
    tags.Set(u"origfilename", base);
    tags.Set(u"origpath", entry.FilePath);
    const bool naming = nameTemplate.FindChar(u'%') == 0 ||
                        (nameTemplate.FindChar(u'[') > 0 && nameTemplate.FindChar(u']') > 0);
    return naming ? ExpandNamingTemplate(nameTemplate, tags) : ExpandPercentTemplate(tags, nameTemplate.GetText());
}

} // namespace

XTagList MakeItemTagList(const ChildEntry& entry)
{
    XTagList tags;
    if (!entry.PlainTitle.IsEmpty())
        tags.Add(u"title", entry.PlainTitle.GetText());
    if (entry.Year > 0)
        tags.Add(XStr(u"year"), XStr::FromInt64(entry.Year));
    if (entry.DiscTotal >= 1)
        tags.Add(XStr(u"disc"), XStr::Formatted(u"%i/%i", static_cast<int32_t>(entry.DiscNumber),
                                                static_cast<int32_t>(entry.DiscTotal)));
    else if (entry.DiscNumber > 0)
        tags.Add(XStr(u"disc"), XStr::FromInt64(entry.DiscNumber));
    if (entry.TrackNumber > 0)
        tags.Add(XStr(u"track"), XStr::FromInt64(entry.TrackNumber));
    const std::pair<const char16_t*, const EntryValues*> lists[] = {
        {u"artist", &entry.Artists},       {u"album", &entry.Albums},         {u"album artist", &entry.AlbumArtists},
        {u"composer", &entry.Composers},   {u"conductor", &entry.Conductors}, {u"genre", &entry.Genres},
    };
    for (const auto& [name, values] : lists) {
        if (values->GetCount() > 0)
            tags.Add(XStr(name), JoinedValues(*values));
    }
    return tags;
}

bool clsDBInterface::BrowseFolders(int32_t index, BrowseResult& result)
{
    const STReturnedContainer& container = GetContainer(index);
    const int32_t letter = container.AtoZLimiter;
    const XStr folderPath = container.Sql;
    const XStr containerPath = container.ContainerLong;
    const XStr options = container.OptionText;

    XStrList folders;
    std::vector<int64_t> ids;
    if (folderPath.IsEmpty()) {
        const XStrList lines = LoadLineList(kMediaFoldersFile);
        for (int64_t i = 0; i < lines.GetCount(); ++i) {
            if (MatchesAtoZGroup(letter, FolderName(lines.At(i))))
                folders.Add(lines.At(i).GetText());
        }
    } else {
        // The folder is read without BrowseMutex, once per request (see
        // UserFileAnswers): the lock is let go here the first time.
        const XStrList extensions = DecoderExtensions;
        const int32_t groupCount = AtoZGroupCount;
        const std::shared_ptr<const FolderScan> scan = UserFileAnswer<FolderScan>(
            std::u16string(XStr::Formatted(u"folder:%d:%s", letter, folderPath).View()), folderPath,
            [folderPath, letter, groupCount, extensions] {
                return ScanFolder(folderPath, letter, groupCount, extensions);
            });
        for (const XStr& folder : scan->Folders)
            folders.Add(folder.GetText());
        for (const XStr& file : scan->AudioFiles)
            ids.push_back(PathHash(file));
        // The mount points are examined on their own shares, all at once, as
        // questions the level can do without: one whose share does not
        // answer in time is listed by its name, without art, and the answer
        // is not kept.
        std::vector<std::shared_ptr<const MountPointExam>> exams;
        for (const XStr& mountPoint : scan->MountPoints) {
            exams.push_back(FindUserFileAnswer<MountPointExam>(
                std::u16string(u"mount:") + std::u16string(mountPoint.View()), mountPoint,
                [mountPoint] { return ExamineMountPoint(mountPoint); }, Unanswered::GoOnWithout));
        }
        // So are the links into other mounts: one whose share does not
        // answer in time is left out, and the answer is not kept.
        std::vector<std::shared_ptr<const bool>> linkedFiles;
        for (const LinkedFile& linked : scan->LinkedFiles) {
            linkedFiles.push_back(FindUserFileAnswer<bool>(
                std::u16string(u"linked:") + std::u16string(linked.Path.View()), linked.MountPoint,
                [linked] { return LeadsToAFile(linked); }, Unanswered::GoOnWithout));
        }
        ThrowIfUserFilesWanted();
        for (size_t i = 0; i < linkedFiles.size(); ++i) {
            if (*linkedFiles[i])
                ids.push_back(PathHash(scan->LinkedFiles[i].Path));
        }
        for (size_t i = 0; i < exams.size(); ++i) {
            const XStr& mountPoint = scan->MountPoints[i];
            if (!exams[i]->answered) {
                folders.Add(mountPoint.GetText());
                GoOnWithoutFolderArt(WithoutTrailingSeparators(mountPoint));
            } else if (exams[i]->folderWithEntry) {
                folders.Add(mountPoint.GetText());
            } else if (exams[i]->regularFile && IsAudioFileName(GetFileName(mountPoint), extensions)) {
                ids.push_back(PathHash(mountPoint));
            }
        }
    }

    folders.Sort(true);
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        const XStr path = WithoutTrailingSeparators(folders.At(i));
        XStr name = FolderName(path);
        if (name.IsEmpty())
            name = path;
        const uint32_t child = AddContainerWithDisplayName({
            .kind = kFolderContainer, .parent = index, .name = name.GetText(), .path = containerPath.GetText(),
            .sql = path.GetText(), .optionText = options.GetText()});
        result.Containers.push_back(static_cast<int32_t>(child));
    }

    result.Order.clear();
    AddTrackItemsForIds(*this, index, result, ids, 0, false);
    for (const auto& entry : result.Entries) {
        entry->SortText = XStr();
        entry->Title = FileTitle(*entry, FileNameTemplate);
    }
    SortChildEntries(result);
    return true;
}
