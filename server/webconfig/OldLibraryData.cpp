/*
 * Finds the data folders of earlier revisions in two steps: a wildcard listing gathers candidates,
 * and a strict test of type, prefix and number decides on each, as the wildcard alone would also
 * match "Ferndex-r8" or "Ferndex-rx".
 */
#include "server/webconfig/OldLibraryData.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFindFiles.h"

namespace {

constexpr std::u16string_view kOldLibraryPrefix = u"Ferndex-r";
// The data folder of this version is "Ferndex-r8".
constexpr int64_t kCurrentRevision = 8;

} // namespace

bool IsOldLibraryEntry(const XStr& name, const XFindData& entry)
{
    // What passes here may be deleted, so a reparse point, which can lead to another place, is
    // turned down.
    if (!entry.IsFolder() || (entry.dwFileAttributes & XFindData::kReparsePoint) != 0)
        return false;
    const std::u16string_view text = name.View();
    if (text.substr(0, kOldLibraryPrefix.size()) != kOldLibraryPrefix)
        return false;
    const std::u16string_view digits = text.substr(kOldLibraryPrefix.size());
    // Nine digits at most keep the sum below one billion, far from overflow.
    if (digits.empty() || digits.size() > 9)
        return false;
    int64_t revision = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        // "12" gives 1, then 12, which is not below 8, so a newer folder is kept.
        revision = revision * 10 + (c - u'0');
    }
    return revision < kCurrentRevision;
}

XStrList FindOldLibraryEntries(const XStr& appDataFolder)
{
    XStrList found;
    if (appDataFolder.IsEmpty())
        return found;
    XFindFiles find(u"Ferndex-r*", appDataFolder);
    while (find.Next()) {
        if (IsOldLibraryEntry(find.findData.cFileName, find.findData))
            found.Add(find.entryPath.GetText());
    }
    return found;
}
