/*
 * Lists the menus below a browsed container, taken from the nodes of the browse tree, and the two
 * text nodes under "[Details]". The menu builder first collects candidate paths one level below
 * the container, then registers them as children that inherit its SQL filter and options, so a
 * selection made higher up keeps narrowing what is shown further down. New menus go in front of
 * entries already in the result, so it has to run after the values or tracks were listed. The
 * details builder works apart from this, by the last part of the path.
 */
#include "foundation/core/XStrList.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/ChildEntries.h"
#include "server/browse/SqlFilter.h"
#include "server/common/LineListFile.h"
#include "server/common/StatusFile.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::u16string_view kPlaylistsMenu = u"Playlists  ";

bool Contains(const std::vector<XStr>& paths, const XStr& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

} // namespace

void clsDBInterface::AddNodeChildContainers(int32_t index, BrowseResult& result, const ControlPointProfile& profile)
{
    const STReturnedContainer& record = GetContainer(index);
    const std::vector<XStr> hidden = NoDisplayPaths(record.OptionText);
    const bool hasOther = !result.Containers.empty() || result.GetEntryCount() != 0;
    // Next to other entries, menus belong just to a path ending in a backslash, as value
    // containers have; "0\Album", which lists the albums themselves, gets none.
    if (hasOther && !record.ContainerLong.View().ends_with(u'\\'))
        return;
    const XStr path = WithTrailingBackslash(record.ContainerLong);
    const std::u16string_view prefix = path.View();

    std::vector<XStr> candidates;
    if (profile.SimpleBrowse) {
        if (index == RootContainer)
            candidates.emplace_back(u"0\\UNIQUE-SEARCH\\Title");
    } else {
        // Stays unset until a playlists node turns up, so the watch list file is read at most once
        // per call and not at all for other nodes.
        std::optional<bool> playlistFolders;
        for (const auto& node : BrowseTreeNodes.Nodes) {
            const std::u16string_view nodePath = node->Path.View();
            if (nodePath.size() <= prefix.size() || !nodePath.starts_with(prefix))
                continue;
            // The first part below the container: "Album" of "Album",
            // "Album\" and "Album\Year"; deeper nodes give a rest with a
            // backslash and are skipped.
            std::u16string_view rest = nodePath.substr(prefix.size());
            if (const size_t slash = rest.rfind(u'\\'); slash != std::u16string_view::npos)
                rest = rest.substr(0, slash);
            while (!rest.empty() && rest.back() == u'\\')
                rest.remove_suffix(1);
            if (rest.empty() || rest == u"UNIQUE-SEARCH" || rest.find(u'\\') != std::u16string_view::npos)
                continue;
            if (rest == kPlaylistsMenu) {
                if (!playlistFolders)
                    playlistFolders = LoadLineList(u"PlaylistFoldersWatch.txt").GetCount() > 0;
                if (!*playlistFolders)
                    continue;
            }
            // Inside a selection the whole library is no longer on offer.
            if (rest == u"Dynamic Browsing" && !record.Sql.IsEmpty())
                continue;
            XStr candidate = path + std::u16string(rest).c_str();
            if (!Contains(candidates, candidate) && !Contains(hidden, candidate))
                candidates.push_back(std::move(candidate));
        }
    }

    // Copies: the record's texts are handed to registrations below.
    const XStr filter = record.Sql;
    const XStr options = record.OptionText;
    size_t inserted = 0;
    for (const XStr& candidate : candidates) {
        XStr containerPath = candidate;
        XStr name = SplitLastPathPart(containerPath, false);
        // The split above works on its argument, so the full path is put back.
        containerPath = candidate;
        XStr sql = filter;
        XStr optionText = options;
        if (name.Equals(u" [A to Z]"))
            continue;
        if (name.Equals(u"root")) {
            // Ends the loop, so candidates after "root" are not registered either.
            if (!DynamicBrowseAllowed)
                break;
            DynamicBrowseUsed = true;
            // The whole tree again under this selection, without the menu
            // that led here.
            XStr parentPath = candidate;
            (void)SplitLastPathPart(parentPath, true);
            optionText.Append(u"+*+nodisplay=");
            optionText.Append(parentPath.View());
            containerPath = XStr(u"0\\");
        } else if (EqualsNoCase(name.GetText(), u"compilation")) {
            // The backslash added to the path below makes this a chosen value rather than a field
            // to list, so browsing it leads on to menus.
            sql = SqlAnd(sql, XStr(u"(compilation LIKE '1')"));
            containerPath.Append(u"\\");
        }
        // Brackets set a menu apart from the values beside it: "Artist" becomes " [Artist]".
        if (hasOther)
            name = XStr::Formatted(u" [%s]", name);
        const uint32_t child = AddContainerWithDisplayName(0, index, name.GetText(), u"", containerPath.GetText(),
                                                           sql.GetText(), 0, u"", 0, u"", optionText.GetText(), 0);
        // The running offset keeps the order of the candidates: A and B before an existing X give
        // A, B, X.
        result.Containers.insert(result.Containers.begin() + static_cast<std::ptrdiff_t>(inserted++),
                                 static_cast<int32_t>(child));
    }
}

void clsDBInterface::AddDetailsContainers(int32_t index, BrowseResult& result)
{
    const STReturnedContainer& record = GetContainer(index);
    const XStr path = WithTrailingBackslash(record.ContainerLong);
    XStr work = path;
    const XStr last = SplitLastPathPart(work, false);
    if (last.Equals(u"[Details]")) {
        const XStr options = record.OptionText;
        for (const char16_t* text : {u"Library Details", u"Version Details"}) {
            // Display names are looked up by the lower-case text; without a match the original
            // spelling is restored.
            XStr name = XStr(text).ToLower();
            if (!DisplayNames.Find(name))
                name = text;
            const uint32_t child = ContainerAddToCache(0, index, name.GetText(), u"", (path + text).GetText(), u"", 0,
                                                       u"", 0, u"", options.GetText(), 0);
            result.Containers.push_back(static_cast<int32_t>(child));
        }
        return;
    }
    // Positions count from 1 and 0 means not found. Without this test a path elsewhere that ends
    // in "Version Details" would get the text entry too.
    if (path.Find(u"[Details]") == 0)
        return;
    if (last.Equals(u"Version Details"))
        AddTextEntry(ReadVersionText(), index, result);
    else if (last.Equals(u"Library Details"))
        AddLibraryDetails(*this, index, result);
}
