/*
 * Thins out a list of folders by comparing path text alone, so symlinks and ".." are not resolved.
 * KeyOf gives each item its key, and one set of these keys serves the duplicate check, the search
 * for ancestors and the rebuilding of the list. Nested keys must be erased before the rebuild,
 * which keeps whatever key is still in the set.
 */
#include "foundation/files/XFolderList.h"

#include "foundation/core/XStrList.h"

#include <set>
#include <string>
#include <string_view>

namespace {

constexpr char16_t kSeparator = u'/';

std::u16string_view WithoutTrailingSeparators(std::u16string_view path)
{
    while (!path.empty() && path.back() == kSeparator)
        path.remove_suffix(1);
    return path;
}

std::u16string KeyOf(std::u16string_view path)
{
    std::u16string_view key = WithoutTrailingSeparators(path);
    if (key.empty() && !path.empty())
        key = path.substr(0, 1); // the root
    return std::u16string(key);
}

// Whether a listed folder contains the folder of this key: its ancestors are
// looked up one component at a time, each with and without its trailing
// separators.
bool LiesInsideAnother(const std::set<std::u16string>& keys, std::u16string_view key)
{
    std::u16string_view walk = key;
    for (;;) {
        const size_t cut = walk.rfind(kSeparator);
        if (cut == std::u16string_view::npos)
            return false;
        const std::u16string_view parent = walk.substr(0, cut + 1);
        if (parent.size() == walk.size())
            return false; // the root has no parent
        const std::u16string_view bare = WithoutTrailingSeparators(parent);
        // An empty item has the key "", which must not pass for the parent of /music, so bare is
        // tested first; the root is found through parent, which is "/" there.
        if (keys.count(std::u16string(parent)) || (!bare.empty() && keys.count(std::u16string(bare))))
            return true;
        if (bare.empty())
            return false;
        walk = bare;
    }
}

} // namespace

XStr MakeFolderKey(const XStr& path) { return XStr(std::u16string_view(KeyOf(path.View()))); }

bool RemoveDuplicateAndNestedFolders(XStrList& folders)
{
    bool changed = false;
    std::set<std::u16string> keys;
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        if (!keys.insert(KeyOf(folders.At(i).View())).second)
            changed = true;
    }
    for (auto it = keys.begin(); it != keys.end();) {
        // Erasing at once loses no match: with /a, /a/b and /a/b/c listed, /a/b/c still finds /a
        // after /a/b is gone.
        if (LiesInsideAnother(keys, *it)) {
            it = keys.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (!changed)
        return false;

    XStrList kept;
    for (int64_t i = 0; i < folders.GetCount(); ++i) {
        // erase succeeds once per key, so with /music and /music/ listed only the first is added.
        if (keys.erase(KeyOf(folders.At(i).View())))
            kept.Add(folders.At(i).GetText());
    }
    folders.Clear();
    folders.TakeAll(kept);
    return true;
}
