#include "server/library/FolderArt.h"

#include "foundation/audio/CodecAbi.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "foundation/image/ImageSniff.h"
#include "server/common/DiscFolders.h"
#include "server/common/MediaFolderBounds.h"
#include "server/library/clsDBInterface.h"

#include <string_view>

namespace {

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

// Whether an audio file carries a front cover in its embedded tags.
bool HasFrontCover(const XStr& audioFile)
{
    XTagList tags;
    return ReadEmbeddedTags(audioFile, tags) && FrontCover(tags) != nullptr;
}

// The "folder" or "cover" image of the album folder a disc folder belongs
// to ("Album/Disc 1" takes "Album/folder.jpg"), while the scanner folds disc
// folders into their album: a real folder, given as its real path, whose
// parent lies inside the media folders. Empty when there is none.
XStr AlbumFolderImage(const XStr& realFolder, const MediaFolderBounds& bounds)
{
    XStr parent;
    if (!FoldsDiscFoldersBySettings() || !GetDiscFolderParent(realFolder, parent))
        return XStr();
    StripTrailingBackslashes(parent);
    if (parent.IsEmpty())
        parent = XStr(u"/");
    if (!bounds.HoldsRealPath(parent))
        return XStr();
    XFindFiles listing(XStr(u"*.*"), parent);
    while (listing.Next()) {
        if (!listing.findData.IsFolder() && IsFolderImageName(listing.findData.cFileName) &&
            bounds.HoldsListedFile(listing))
            return listing.entryPath;
    }
    return XStr();
}

} // namespace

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
    const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
    XStr current;
    if (!bounds.Holds(folder, &current))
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
            if (!bounds.HoldsListedFile(listing))
                continue;
            if (IsFolderImageName(entry.cFileName)) {
                found.Path = listing.entryPath;
                return found;
            }
            if (firstAudio.IsEmpty() && DecoderExtensions.Contains(GetExtension(entry.cFileName).GetText(), true))
                firstAudio = listing.entryPath;
        }
        // A disc folder without an image of its own shows its first audio
        // file's front cover as the scanner does; only when that file has
        // none (or there is no audio file) does the album folder's image
        // stand in, before the search goes down into a sub-folder.
        if (depth == 0) {
            const XStr albumImage = AlbumFolderImage(current, bounds);
            if (!albumImage.IsEmpty() && (firstAudio.IsEmpty() || !HasFrontCover(firstAudio))) {
                found.Path = albumImage;
                return found;
            }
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
    return !art.IsAudio || HasFrontCover(art.Path);
}

bool clsDBInterface::ReadFolderArt(const XStr& folder, XBuffer& out) const
{
    out = XBuffer();
    const FolderArtFile art = FindFolderArtFile(folder);
    if (art.Path.IsEmpty())
        return false;
    if (!art.IsAudio) {
        // An image that vanished since the listing reads as no bytes: no art.
        if (!ReadFileToBuffer(art.Path, out) || out.GetSize() == 0)
            return false;
    } else {
        XTagList tags;
        if (!ReadEmbeddedTags(art.Path, tags))
            return false;
        const XTagItem* cover = FrontCover(tags);
        if (!cover || !out.Assign(cover->data.GetData(), cover->data.GetSize()))
            return false;
    }
    // Only pictures are handed out, whatever a file's name promises.
    if (SniffImage(out.GetData(), out.GetSize()).name == nullptr) {
        out = XBuffer();
        return false;
    }
    return true;
}
