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
    const LinksToOtherMounts links(parent.ToUtf8());
    listing.SetLinksLeftOnOtherMounts(
        [&links](const std::string& target) { return links.Elsewhere(target).has_value(); });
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

// A link of a folder, named as its art could be, whose chain leads to
// another mount: it is never followed in the call of the folder's own share
// (a share that stopped answering there would hold it, and every other
// question of that share behind it), but asked on its own mount's share,
// and only when the folder's own files give no art.
struct LinkedArt {
    XStr link;              // the link as listed; empty: none
    std::string place;      // where its chain leads on that mount
    std::string mountPoint; // the mount there
    bool image = false;     // named as a folder image; else as an audio file
};

// What a folder's search for art found: its own art file, and the link
// into another mount that stands in when that gives none.
struct ArtSearch {
    FolderArtFile own;
    LinkedArt linked;
};

// The folder's art file as FindFolderArtFile finds it, with the decoder
// extensions and the media folders given: it may run on a thread of its own
// (see CallOnUserFiles), which may outlive the library object. Of the links
// into other mounts at the level where the search ends, the first named as
// a folder image, else the first named as an audio file, is the linked one.
ArtSearch FindArtFile(const XStr& folder, const XStrList& extensions, const MediaFolderBounds& bounds)
{
    AssertNotUnderBrowseMutex("a folder's art");
    RunTestUserFileHook(UserFileCall::FolderArt, folder);
    ArtSearch found;
    XStr current;
    if (!bounds.Holds(folder, &current))
        return found;
    for (int depth = 0; depth <= kMaxFolderArtDepth; ++depth) {
        XStr firstFolder;
        XStr firstAudio;
        LinkedArt linkedImage;
        LinkedArt linkedAudio;
        XFindFiles listing(XStr(u"*.*"), current);
        // A mount point of another file system in the folder is neither
        // asked about nor searched: a share mounted there that stops
        // answering would hold the search of this folder's own share.
        listing.SetOtherMounts(MountPointsInFolder(current.ToUtf8()));
        // Only names and kinds matter here: on a share that answers slowly
        // a look-up of every file of the folder would cost the most. And a
        // link is followed only when its name could make it the art, and
        // only when it stays on the folder's own mount.
        listing.SetKindsFromListing();
        listing.SetLinksFollowedOnlyFor([&extensions](const XStr& name) {
            return IsFolderImageName(name) || extensions.Contains(GetExtension(name).GetText(), true);
        });
        const LinksToOtherMounts links(current.ToUtf8());
        listing.SetLinksLeftOnOtherMounts(
            [&links](const std::string& target) { return links.Elsewhere(target).has_value(); });
        while (listing.Next()) {
            const XFindData& entry = listing.findData;
            if (entry.IsOnOtherMount()) {
                if (!entry.IsLink())
                    continue;
                LinkedArt& slot = IsFolderImageName(entry.cFileName) ? linkedImage : linkedAudio;
                const std::optional<LinksToOtherMounts::Place> place = links.Elsewhere(listing.linkTarget);
                if (slot.link.IsEmpty() && place)
                    slot = {listing.entryPath, place->path, place->mountPoint, &slot == &linkedImage};
                continue;
            }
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
                found.own.Path = listing.entryPath;
                return found;
            }
            if (firstAudio.IsEmpty() && extensions.Contains(GetExtension(entry.cFileName).GetText(), true) &&
                bounds.HoldsListedFile(listing))
                firstAudio = listing.entryPath;
        }
        // A level read is a sign of life of the search (see UserFileAnswers).
        KT::noteDetachedProgress();
        found.linked = linkedImage.link.IsEmpty() ? linkedAudio : linkedImage;
        // A disc folder without an image of its own shows its first audio
        // file's front cover as the scanner does; only when that file has
        // none (or there is no audio file) does the album folder's image
        // stand in, before the search goes down into a sub-folder.
        if (depth == 0) {
            const XStr albumImage = AlbumFolderImage(current, bounds);
            if (!albumImage.IsEmpty() && (firstAudio.IsEmpty() || !HasFrontCover(firstAudio))) {
                found.own.Path = albumImage;
                return found;
            }
        }
        if (!firstAudio.IsEmpty()) {
            found.own.Path = firstAudio;
            found.own.IsAudio = true;
            return found;
        }
        // A link into another mount stands for this level's audio file:
        // the search goes no deeper.
        if (!found.linked.link.IsEmpty() || firstFolder.IsEmpty())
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

// The key of the art of a link into another mount among a request's answers.
std::u16string LinkedArtKey(const XStr& link)
{
    return std::u16string(u"linkart:") + std::u16string(link.View());
}

// What a folder's own files tell of its art, asked on the folder's share.
struct OwnFolderArt {
    bool has = false;
    // When it has none: the link into another mount to ask (may be empty).
    LinkedArt linked;
};

OwnFolderArt FindOwnArt(const XStr& folder, const XStrList& extensions, const MediaFolderBounds& bounds)
{
    const ArtSearch search = FindArtFile(folder, extensions, bounds);
    OwnFolderArt answer;
    answer.has = !search.own.Path.IsEmpty() && (!search.own.IsAudio || HasFrontCover(search.own.Path));
    if (!answer.has)
        answer.linked = search.linked;
    return answer;
}

// Whether a link into another mount leads to a regular file inside the
// media folders; on a thread counted against that mount's share.
bool LeadsToALibraryFile(const LinkedArt& linked, const MediaFolderBounds& bounds)
{
    AssertNotUnderBrowseMutex("a linked file's art");
    RunTestUserFileHook(UserFileCall::FolderArt, XStr(linked.place.c_str(), true));
    XFindFiles find(linked.link);
    return find.Next() && find.findData.IsRegularFile() && bounds.Holds(linked.link);
}

// Whether a link into another mount leads to a file of the library that
// is art: asked on that mount's share.
bool HasLinkedArt(const LinkedArt& linked, const MediaFolderBounds& bounds)
{
    return LeadsToALibraryFile(linked, bounds) && (linked.image || HasFrontCover(linked.link));
}

// The bytes of an art file: a whole image file, or the embedded front cover
// of an audio file; empty when there are none, or they are no picture.
XBuffer ReadArtFile(const XStr& path, bool isAudio)
{
    XBuffer out;
    if (!isAudio) {
        // An image that vanished since the listing reads as no bytes: no art.
        if (!ReadFileToBuffer(path, out) || out.GetSize() == 0)
            return XBuffer();
    } else {
        XTagList tags;
        if (!ReadEmbeddedTags(path, tags))
            return XBuffer();
        const XTagItem* cover = FrontCover(tags);
        if (!cover || !out.Assign(cover->data.GetData(), cover->data.GetSize()))
            return XBuffer();
    }
    // Only pictures are handed out, whatever a file's name promises.
    if (SniffImage(out.GetData(), out.GetSize()).name == nullptr)
        return XBuffer();
    return out;
}

// What the art request reads on the folder's own share: the art of its own
// files, or, when they give none, the link into another mount to read.
struct OwnArtRead {
    XBuffer bytes;
    LinkedArt linked;
};

OwnArtRead ReadOwnArt(const XStr& folder, const XStrList& extensions, const MediaFolderBounds& bounds)
{
    OwnArtRead read;
    const ArtSearch search = FindArtFile(folder, extensions, bounds);
    if (!search.own.Path.IsEmpty())
        read.bytes = ReadArtFile(search.own.Path, search.own.IsAudio);
    if (read.bytes.GetSize() == 0)
        read.linked = search.linked;
    return read;
}

// The art a link into another mount leads to, read on that mount's share.
XBuffer ReadLinkedArt(const LinkedArt& linked, const MediaFolderBounds& bounds)
{
    if (!LeadsToALibraryFile(linked, bounds))
        return XBuffer();
    return ReadArtFile(linked.link, !linked.image);
}

} // namespace

FolderArtFile clsDBInterface::FindFolderArtFile(const XStr& folder) const
{
    const ArtSearch search = FindArtFile(folder, DecoderExtensions, MediaFolderBounds::OfListedFolders());
    if (search.own.Path.IsEmpty() && !search.linked.link.IsEmpty())
        return FolderArtFile{search.linked.link, !search.linked.image};
    return search.own;
}

std::shared_ptr<const bool> clsDBInterface::FindFolderArtAnswer(const XStr& folder) const
{
    // Read once per request, without BrowseMutex (see UserFileAnswers). A
    // later run of the request finds the answer without reading the list of
    // media folders again. Art only decorates a container: a folder whose
    // share does not answer in time is shown without it, and the request
    // goes on.
    const std::u16string key = FolderArtKey(folder);
    std::shared_ptr<const OwnFolderArt> own = KnownUserFileAnswer<OwnFolderArt>(key);
    if (!own) {
        const XStrList extensions = DecoderExtensions;
        const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
        own = FindUserFileAnswer<OwnFolderArt>(
            key, folder, [folder, extensions, bounds] { return FindOwnArt(folder, extensions, bounds); },
            Unanswered::GoOnWithout);
        if (!own)
            return nullptr;
    }
    if (own->has || own->linked.link.IsEmpty())
        return std::make_shared<const bool>(own->has);
    // The folder's own files give none: the link into another mount is asked
    // on that mount's share, as a question of its own.
    const LinkedArt linked = own->linked;
    const std::u16string linkKey = LinkedArtKey(linked.link);
    if (std::shared_ptr<const bool> known = KnownUserFileAnswer<bool>(linkKey))
        return known;
    const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
    return FindUserFileAnswer<bool>(
        linkKey, XStr(linked.mountPoint.c_str(), true), [linked, bounds] { return HasLinkedArt(linked, bounds); },
        Unanswered::GoOnWithout);
}

void clsDBInterface::GoOnWithoutFolderArt(const XStr& folder) const
{
    GiveUserFileAnswer<OwnFolderArt>(FolderArtKey(folder), OwnFolderArt());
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
    out = XBuffer();
    const XStrList extensions = DecoderExtensions;
    const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
    // The art request waits for the folder's share until its deadline, and
    // no longer: a share that hangs then holds this request alone. A link
    // into another mount that stands in for the folder's own art is read on
    // that mount's share, in a call of its own.
    const UserFileDeadline deadline = UserFileDeadlineFromNow();
    std::optional<OwnArtRead> read = CallOnUserFiles<OwnArtRead>(
        folder, [folder, extensions, bounds] { return ReadOwnArt(folder, extensions, bounds); }, deadline);
    std::optional<XBuffer> linkedRead;
    if (read && read->bytes.GetSize() == 0 && !read->linked.link.IsEmpty()) {
        const LinkedArt linked = read->linked;
        linkedRead = CallOnUserFiles<XBuffer>(
            XStr(linked.mountPoint.c_str(), true), [linked, bounds] { return ReadLinkedArt(linked, bounds); },
            deadline);
        if (!linkedRead)
            read.reset();
    }
    if (!read) {
        if (unanswered)
            *unanswered = true;
        return false;
    }
    out = linkedRead ? std::move(*linkedRead) : std::move(read->bytes);
    return out.GetSize() != 0;
}
