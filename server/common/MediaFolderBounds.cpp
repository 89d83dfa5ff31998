#include "server/common/MediaFolderBounds.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "server/common/LineListFile.h"

#include <string_view>

std::function<void(const XStr& folder)>& TestMediaFolderLookupHook()
{
    static std::function<void(const XStr& folder)> hook;
    return hook;
}

MediaFolderBounds::MediaFolderBounds(const XStrList& folders)
{
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        if (const auto& hook = TestMediaFolderLookupHook())
            hook(folders.At(i));
        XStr real;
        if (!folders.At(i).IsEmpty() && GetRealPath(folders.At(i), real))
            roots_.push_back(real);
    }
}

MediaFolderBounds MediaFolderBounds::OfListedFolders()
{
    return MediaFolderBounds(LoadLineList(u"MediaFoldersWatch.txt"));
}

bool MediaFolderBounds::HoldsRealPath(const XStr& realPath) const
{
    const std::u16string_view path = realPath.View();
    for (const XStr& root : roots_) {
        const std::u16string_view folder = root.View();
        if (folder == u"/")
            return true;
        if (path == folder ||
            (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == u'/'))
            return true;
    }
    return false;
}

bool MediaFolderBounds::Holds(const XStr& path, XStr* realPath) const
{
    XStr real;
    if (path.IsEmpty() || !GetRealPath(path, real) || !HoldsRealPath(real))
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
