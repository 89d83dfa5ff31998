#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The find record of one folder entry. Times are Windows file times (100 ns
// units since 1601-01-01 UTC), the form the media database stores.
struct XFindData {
    static constexpr uint32_t kReadOnly = 0x01;     // the owner may not write it
    static constexpr uint32_t kHidden = 0x02;       // the name starts with '.'
    static constexpr uint32_t kDirectory = 0x10;    // a real folder, never a symlink met in a listing
    // Neither a regular file nor a folder: a FIFO, socket or device, or a
    // symlink that leads to no regular file (a folder, nothing, a device).
    static constexpr uint32_t kNotAFile = 0x40;
    static constexpr uint32_t kReparsePoint = 0x400; // a symlink
    // The mount point of another file system, described from the folder's
    // listing alone (XFindFiles::SetOtherMounts): nothing was asked of the
    // entry itself, so times and size are 0 and its kind is what the listing
    // said (kDirectory for a folder, nothing for a regular file, kNotAFile
    // for anything else or a kind it did not say). With kReparsePoint: a
    // link whose target lies on another file system, not followed
    // (XFindFiles::SetLinksLeftOnOtherMounts).
    static constexpr uint32_t kOtherMount = 0x1000;

    uint32_t dwFileAttributes = 0;
    int64_t ftCreationTime = 0; // the birth time, or the last-write time where none is kept
    int64_t ftLastWriteTime = 0;
    uint64_t nFileSize = 0;
    XStr cFileName;

    bool IsFolder() const { return (dwFileAttributes & kDirectory) != 0; }
    bool IsHidden() const { return (dwFileAttributes & kHidden) != 0; }
    // A regular file, or a symlink to one.
    bool IsRegularFile() const { return (dwFileAttributes & (kDirectory | kNotAFile)) == 0; }
    bool IsOnOtherMount() const { return (dwFileAttributes & kOtherMount) != 0; }
    bool IsLink() const { return (dwFileAttributes & kReparsePoint) != 0; }
};

// Whether a file name matches a find pattern: '*' any run of characters, '?'
// one character, ASCII letters without regard to case, and a trailing ".*"
// that also matches a name without any dot (so "*.*" matches every name).
bool MatchesFindPattern(const char16_t* name, const char16_t* pattern);

// Enumerates the entries of one folder that match a pattern, or the one entry
// of a plain path. "." and ".." are skipped and sub-folders are not searched.
//
// A pattern with '*' or '?' in its last component lists the folder before it;
// entries are described as they are (a symlink to a file as that file, a
// symlink to a folder as a symlink without the folder bit, so walkers never
// enter it). A plain path describes the path itself, followed through a
// symlink (with the symlink bit set).
class XFindFiles {
public:
    // Searches folder + '/' + pattern.
    XFindFiles(const XStr& pattern, const XStr& folder);
    // Searches patternPath with its trailing '/' removed, so that a folder
    // path finds the folder's own entry. A path that exists as written is
    // that one entry even when its name holds '*' or '?'.
    explicit XFindFiles(const XStr& patternPath);
    ~XFindFiles();
    XFindFiles(const XFindFiles&) = delete;
    XFindFiles& operator=(const XFindFiles&) = delete;

    // The names (as the folder lists them) of the entries of the listed
    // folder that are mount points of other file systems: such an entry is
    // described from the listing alone (XFindData::kOtherMount), without a
    // call on it, which its own file system answers (a network share that
    // stopped answering would hold the listing). Set before the first Next.
    void SetOtherMounts(std::vector<std::string> names);
    // Describes the entries the listing says are regular files or folders
    // from the listing alone (their kind and name; times and size 0, never
    // read-only), without a call on each: for a caller that needs no more,
    // on a share that answers slowly each such call costs a round trip.
    // Symlinks, and entries whose kind the listing does not say, are looked
    // up as usual. Set before the first Next.
    void SetKindsFromListing() { kindsFromListing_ = true; }
    // Follows only the symlinks whose names pass worthFollowing; the others
    // are described from the listing alone, as symlinks that lead to no
    // regular file (kReparsePoint, kNotAFile): for a caller that takes a
    // link only by its name's kind (an audio file, a picture), a link into
    // a share that stopped answering would otherwise hold the whole listing.
    // Set before the first Next.
    void SetLinksFollowedOnlyFor(std::function<bool(const XStr& name)> worthFollowing)
    {
        linksWorthFollowing_ = std::move(worthFollowing);
    }
    // Of the symlinks that would be followed, leaves undescribed those whose
    // target, as the link names it (read with readlink, a call on the listed
    // folder's own file system alone), leadsElsewhere says leads to another
    // mount (it is called on the listing's thread, and may read the links
    // on the way on the folder's own file system): such an entry is described as a link on another mount
    // (kReparsePoint, kOtherMount, kNotAFile), its target text in
    // linkTarget, so that a share that stopped answering there holds none of
    // this folder's calls. A link whose target cannot be read is described
    // as a link to no regular file. Set before the first Next.
    void SetLinksLeftOnOtherMounts(std::function<bool(const std::string& target)> leadsElsewhere)
    {
        linksLeadingElsewhere_ = std::move(leadsElsewhere);
    }

    // Advances to the next entry; after true, entryPath and findData describe
    // it. False when there is none (left) or the folder cannot be listed.
    [[nodiscard]] bool Next();
    // Why the listing ended early: the errno of a folder that could not be
    // opened or whose reading failed, or of a plain path that could not be
    // looked up (ENOENT when it is not there); 0 while it went well.
    int GetListingError() const { return listingError_; }

    XStr entryPath;
    XFindData findData;
    // The target text of the entry when it is a link left on another mount
    // (SetLinksLeftOnOtherMounts); empty otherwise.
    std::string linkTarget;

private:
    struct Listing;

    // The search pattern before the first step; its folder part afterwards.
    XStr pattern;
    bool started_ = false;
    bool literalFirst_ = false; // a path that exists as written is not a pattern
    int listingError_ = 0;
    std::unique_ptr<Listing> listing_;
    XStr namePattern_;
    std::vector<std::string> otherMounts_;
    bool kindsFromListing_ = false;
    std::function<bool(const XStr& name)> linksWorthFollowing_;
    std::function<bool(const std::string& target)> linksLeadingElsewhere_;
};

// Whether listing folder names any entry ("." and ".." aside), asking
// nothing of the entries themselves; false when it cannot be listed.
bool FolderHoldsAnEntry(const XStr& folder);
