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
#include "server/browse/BrowsePaths.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/NodeBuilders.h"
#include "server/common/LineListFile.h"
#include "server/library/clsDBInterface.h"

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

// Whether listing the folder finds anything at all.
bool HoldsAnEntry(const XStr& folder)
{
    XFindFiles find(XStr(u"*.*"), folder);
    return find.Next();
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
        XFindFiles find(XStr(u"*.*"), folderPath);
        while (find.Next()) {
            const XFindData& data = find.findData;
            if (data.IsHidden() || (data.IsFolder() && IsSkippedSystemFolder(find.entryPath)))
                continue;
            if (letter != 0 && !MatchesAtoZGroup(letter, data.cFileName))
                continue;
            // A symlink to a folder is neither: it is never entered.
            if (data.IsFolder()) {
                if (HoldsAnEntry(find.entryPath))
                    folders.Add(find.entryPath.GetText());
            } else if (data.IsRegularFile() &&
                       DecoderExtensions.Contains(GetExtension(data.cFileName).GetText(), true)) {
                ids.push_back(PathHash(find.entryPath));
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
