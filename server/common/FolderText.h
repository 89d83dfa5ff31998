#pragma once

#include <string_view>

// Whether path is folder or lies below it, compared as text (no symlink is
// followed): "/srv/music" holds "/srv/music/a", not "/srv/musical".
// Trailing separators of folder do not count, and "/" holds every absolute
// path. For UTF-8 and UTF-16 paths alike.
template <typename Char>
bool IsAtOrBelowFolder(std::basic_string_view<Char> folder, std::basic_string_view<Char> path)
{
    while (folder.size() > 1 && folder.back() == Char('/'))
        folder.remove_suffix(1);
    if (folder.size() == 1 && folder.front() == Char('/'))
        return path.starts_with(Char('/'));
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == Char('/'));
}
