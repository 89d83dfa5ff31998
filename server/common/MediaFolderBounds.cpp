/*
 * Decides whether a path lies inside the listed media folders once its symlinks are resolved.
 * Holds resolves the path and gives the result, with the original text, to HoldsRealPath, which
 * compares it with the folder roots. Root looks those up on demand and caches them from const
 * methods without a lock. HoldsListedFile asks Holds only about entries marked as reparse points.
 */
#include "server/common/MediaFolderBounds.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "server/common/FolderText.h"
#include "server/common/LineListFile.h"
#include "server/common/UserFileCalls.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

std::function<void(const XStr& folder)>& TestMediaFolderLookupHook()
{
    static std::function<void(const XStr& folder)> hook;
    return hook;
}

MediaFolderBounds::MediaFolderBounds(const XStrList& folders)
{
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        if (!folders.At(i).IsEmpty())
            folders_.push_back(folders.At(i));
    }
    // One unset optional per kept folder: roots_[i] belongs to folders_[i], so both must keep the
    // same length and order.
    roots_.resize(folders_.size());
}

const XStr& MediaFolderBounds::Root(size_t i) const
{
    if (!roots_[i]) {
        AssertNotUnderBrowseMutex("a media folder's real path");
        if (const auto& hook = TestMediaFolderLookupHook())
            hook(folders_[i]);
        XStr real;
        // A failed look-up is cached as empty text, which differs from an unset optional: this
        // object does not try the folder again.
        if (!GetRealPath(folders_[i], real))
            real = XStr();
        roots_[i] = std::move(real);
    }
    return *roots_[i];
}

MediaFolderBounds MediaFolderBounds::OfListedFolders()
{
    return MediaFolderBounds(LoadLineList(u"MediaFoldersWatch.txt"));
}

bool MediaFolderBounds::HoldsRealPath(const XStr& realPath, const XStr& listedPath) const
{
    const std::u16string_view path = realPath.View();
    const auto rootHolds = [&](size_t i) {
        const XStr& root = Root(i);
        return !root.IsEmpty() && IsAtOrBelowFolder(root.View(), path);
    };
    // The folders that hold the path by their text first: the one a file is
    // listed under holds it unless a link leads elsewhere.
    std::vector<size_t> later;
    for (size_t i = 0; i < folders_.size(); ++i) {
        const std::u16string_view listed = folders_[i].View();
        // With /m and /n listed and a link /m/x leading to /n/y, /m passes by the listed path and
        // /n by the real one, so neither waits in later.
        if (!IsAtOrBelowFolder(listed, listedPath.View()) && !IsAtOrBelowFolder(listed, path))
            later.push_back(i);
        else if (rootHolds(i))
            return true;
    }
    return std::any_of(later.begin(), later.end(), rootHolds);
}

bool MediaFolderBounds::Holds(const XStr& path, XStr* realPath) const
{
    XStr real;
    if (path.IsEmpty() || !GetRealPath(path, real) || !HoldsRealPath(real, path))
        return false;
    if (realPath)
        *realPath = real;
    return true;
}

bool MediaFolderBounds::HoldsListedFile(const XFindFiles& listing) const
{
    const XFindData& entry = listing.findData;
    if (!entry.IsRegularFile())
        return false;
    return (entry.dwFileAttributes & XFindData::kReparsePoint) == 0 || Holds(listing.entryPath);
}
