#include "server/library/FolderArt.h"

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "server/common/LineListFile.h"
#include "server/library/clsDBInterface.h"

#include <string_view>

namespace {

// Whether path is root or lies below it (both real paths; no case folding:
// the file system tells "Music" from "music").
bool IsSameOrBelow(std::u16string_view path, std::u16string_view root)
{
    if (root == u"/")
        return true;
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == u'/');
}

// Whether name is "folder" or "cover" with the extension ".jpg" or ".jpeg",
// A to Z case ignored.
bool IsFolderImageName(const XStr& name)
{
    const XStr extension = GetExtension(name);
    if (extension.CompareNoCase(u".jpg") != 0 && extension.CompareNoCase(u".jpeg") != 0)
        return false;
    const XStr base(name.View().substr(0, name.View().size() - extension.View().size()));
    return base.CompareNoCase(u"folder") == 0 || base.CompareNoCase(u"cover") == 0;
}

// The first front cover of a tag list: the bytes of its "_albumart_1" item.
const XTagItem* FrontCover(XTagList& tags)
{
    XStr kind;
    XStr description;
    const XTagItem* cover = tags.FindFrontCover(1, kind, description);
    return cover && cover->data.GetSize() > 0 ? cover : nullptr;
}

} // namespace

bool IsInMediaFolders(const XStr& folder, XStr& realFolder)
{
    if (folder.IsEmpty() || !GetRealPath(folder, realFolder))
        return false;
    const XStrList roots = LoadLineList(u"MediaFoldersWatch.txt");
    for (int64_t i = 0; i < roots.GetCount(); ++i) {
        XStr realRoot;
        if (!roots.At(i).IsEmpty() && GetRealPath(roots.At(i), realRoot) &&
            IsSameOrBelow(realFolder.View(), realRoot.View()))
            return true;
    }
    return false;
}

bool ReadEmbeddedTags(const XStr& file, XTagList& tags)
{
    // The wrapper releases the instance and the plug-in on every way out.
    clTwDecoder decoder;
    if (!FindDecoderForFile(file, decoder, nullptr, false))
        return false;
    if (decoder.instance == 0 || !decoder.Open)
        return false;
    DecoderOpenRequest request{};
    request.path = file.GetText();
    request.flags = kDecoderOpenTags;
    if (decoder.Open(decoder.instance, &request) == 0)
        return false;
    ParseTagList(tags, request.tags, request.tagsLength);
    return true;
}

FolderArtFile clsDBInterface::FindFolderArtFile(const XStr& folder) const
{
    FolderArtFile found;
    XStr current;
    if (!IsInMediaFolders(folder, current))
        return found;
    for (int depth = 0; depth <= kMaxFolderArtDepth; ++depth) {
        XStr firstFolder;
        XStr firstAudio;
        XFindFiles listing(XStr(u"*.*"), current);
        while (listing.Next()) {
            const XFindData& entry = listing.findData;
            // Symlinked folders are never listed as folders, so the search
            // stays below the folder it started in.
            if (entry.IsFolder()) {
                if (firstFolder.IsEmpty())
                    firstFolder = listing.entryPath;
                continue;
            }
            if (!entry.IsRegularFile())
                continue;
            if (IsFolderImageName(entry.cFileName)) {
                found.Path = listing.entryPath;
                return found;
            }
            if (firstAudio.IsEmpty() && DecoderExtensions.Contains(GetExtension(entry.cFileName).GetText(), true))
                firstAudio = listing.entryPath;
        }
        if (!firstAudio.IsEmpty()) {
            found.Path = firstAudio;
            found.IsAudio = true;
            return found;
        }
        if (firstFolder.IsEmpty())
            break;
        current = firstFolder;
    }
    return found;
}

bool clsDBInterface::HasFolderArt(const XStr& folder) const
{
    const FolderArtFile art = FindFolderArtFile(folder);
    if (art.Path.IsEmpty())
        return false;
    if (!art.IsAudio)
        return true;
    XTagList tags;
    return ReadEmbeddedTags(art.Path, tags) && FrontCover(tags) != nullptr;
}

bool clsDBInterface::ReadFolderArt(const XStr& folder, XBuffer& out) const
{
    out = XBuffer();
    const FolderArtFile art = FindFolderArtFile(folder);
    if (art.Path.IsEmpty())
        return false;
    if (!art.IsAudio) {
        // An image that vanished since the listing reads as no bytes: no art.
        return ReadFileToBuffer(art.Path, out) && out.GetSize() > 0;
    }
    XTagList tags;
    if (!ReadEmbeddedTags(art.Path, tags))
        return false;
    const XTagItem* cover = FrontCover(tags);
    return cover && out.Assign(cover->data.GetData(), cover->data.GetSize());
}
