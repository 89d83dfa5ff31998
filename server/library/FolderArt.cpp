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
#include "server/common/UserFileCalls.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    listing.SetOtherMounts(MountPointsInFolder(parent.ToUtf8()));
    listing.SetKindsFromListing();
    listing.SetLinksFollowedOnlyFor(IsFolderImageName);
    while (listing.Next()) {
        if (!listing.findData.IsFolder() && !listing.findData.IsOnOtherMount() &&
            IsFolderImageName(listing.findData.cFileName) &&
            bounds.HoldsListedFile(listing))
            return listing.entryPath;
    }
    return XStr();
}

} // namespace

bool ReadEmbeddedTags(const XStr& file, XTagList& tags)
{
    AssertNotUnderBrowseMutex("a file's tags");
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

namespace {

// The folder's art file as FindFolderArtFile finds it, with the decoder
// extensions and the media folders given: it may run on a thread of its own
// (see CallOnUserFiles), which may outlive the library object.
FolderArtFile FindArtFile(const XStr& folder, const XStrList& extensions, const MediaFolderBounds& bounds)
{
    AssertNotUnderBrowseMutex("a folder's art");
    RunTestUserFileHook(UserFileCall::FolderArt, folder);
    FolderArtFile found;
    XStr current;
    if (!bounds.Holds(folder, &current))
        return found;
    for (int depth = 0; depth <= kMaxFolderArtDepth; ++depth) {
        XStr firstFolder;
        XStr firstAudio;
        XFindFiles listing(XStr(u"*.*"), current);
        // A mount point of another file system in the folder is neither
        // asked about nor searched: a share mounted there that stops
        // answering would hold the search of this folder's own share.
        listing.SetOtherMounts(MountPointsInFolder(current.ToUtf8()));
        // Only names and kinds matter here: on a share that answers slowly
        // a look-up of every file of the folder would cost the most. And a
        // link is followed only when its name could make it the art.
        listing.SetKindsFromListing();
        listing.SetLinksFollowedOnlyFor([&extensions](const XStr& name) {
            return IsFolderImageName(name) || extensions.Contains(GetExtension(name).GetText(), true);
        });
        while (listing.Next()) {
            const XFindData& entry = listing.findData;
            if (entry.IsOnOtherMount())
                continue;
            // Symlinked folders are never listed as folders, so the search
            // stays below the folder it started in.
            if (entry.IsFolder()) {
                if (firstFolder.IsEmpty())
                    firstFolder = listing.entryPath;
                continue;
            }
            // Only a file that could be the art is checked to be one of the
            // library: a link elsewhere is then followed only when it
            // matters (each such check may have to look up every media
            // folder, one of which may be on a share that hangs).
            if (IsFolderImageName(entry.cFileName)) {
                if (!bounds.HoldsListedFile(listing))
                    continue;
                found.Path = listing.entryPath;
                return found;
            }
            if (firstAudio.IsEmpty() && extensions.Contains(GetExtension(entry.cFileName).GetText(), true) &&
                bounds.HoldsListedFile(listing))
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

// The key of a folder's art among a request's answers.
std::u16string FolderArtKey(const XStr& folder)
{
    return std::u16string(u"art:") + std::u16string(folder.View());
}

bool HasArt(const XStr& folder, const XStrList& extensions, const MediaFolderBounds& bounds)
{
    const FolderArtFile art = FindArtFile(folder, extensions, bounds);
    if (art.Path.IsEmpty())
        return false;
    return !art.IsAudio || HasFrontCover(art.Path);
}

// The folder's art as ReadFolderArt reads it; empty when there is none.
XBuffer ReadArt(const XStr& folder, const XStrList& extensions, const MediaFolderBounds& bounds)
{
    XBuffer out;
    const FolderArtFile art = FindArtFile(folder, extensions, bounds);
    if (art.Path.IsEmpty())
        return out;
    if (!art.IsAudio) {
        // An image that vanished since the listing reads as no bytes: no art.
        if (!ReadFileToBuffer(art.Path, out) || out.GetSize() == 0)
            return XBuffer();
    } else {
        XTagList tags;
        if (!ReadEmbeddedTags(art.Path, tags))
            return out;
        const XTagItem* cover = FrontCover(tags);
        if (!cover || !out.Assign(cover->data.GetData(), cover->data.GetSize()))
            return XBuffer();
    }
    // Only pictures are handed out, whatever a file's name promises.
    if (SniffImage(out.GetData(), out.GetSize()).name == nullptr)
        return XBuffer();
    return out;
}

} // namespace

FolderArtFile clsDBInterface::FindFolderArtFile(const XStr& folder) const
{
    return FindArtFile(folder, DecoderExtensions, MediaFolderBounds::OfListedFolders());
}

std::shared_ptr<const bool> clsDBInterface::FindFolderArtAnswer(const XStr& folder) const
{
    // Read once per request, without BrowseMutex (see UserFileAnswers). A
    // later run of the request finds the answer without reading the list of
    // media folders again. Art only decorates a container: a folder whose
    // share does not answer in time is shown without it, and the request
    // goes on.
    const std::u16string key = FolderArtKey(folder);
    if (std::shared_ptr<const bool> known = KnownUserFileAnswer<bool>(key))
        return known;
    const XStrList extensions = DecoderExtensions;
    const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
    return FindUserFileAnswer<bool>(
        key, folder, [folder, extensions, bounds] { return HasArt(folder, extensions, bounds); },
        Unanswered::GoOnWithout);
}

void clsDBInterface::GoOnWithoutFolderArt(const XStr& folder) const
{
    GiveUserFileAnswer<bool>(FolderArtKey(folder), false);
}

bool clsDBInterface::HasFolderArt(const XStr& folder) const
{
    const std::shared_ptr<const bool> answer = FindFolderArtAnswer(folder);
    if (!answer)
        throw UserFilesWanted();
    return *answer;
}

bool clsDBInterface::ReadFolderArt(const XStr& folder, XBuffer& out, bool* unanswered) const
{
    if (unanswered)
        *unanswered = false;
    const XStrList extensions = DecoderExtensions;
    const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
    // The art request waits for the folder's share until its deadline, and
    // no longer: a share that hangs then holds this request alone.
    std::optional<XBuffer> read = CallOnUserFiles<XBuffer>(
        folder, [folder, extensions, bounds] { return ReadArt(folder, extensions, bounds); },
        UserFileDeadlineFromNow());
    if (!read) {
        if (unanswered)
            *unanswered = true;
        out = XBuffer();
        return false;
    }
    out = std::move(*read);
    return out.GetSize() != 0;
}
