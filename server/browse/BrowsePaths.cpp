/*
 * Takes apart backslash-separated paths and the option texts that carry such paths. The functions
 * keep no state; SplitLastPathPart alone changes its argument, so a caller can climb a path by
 * popping repeatedly.
 */
#include "server/browse/BrowsePaths.h"

#include "foundation/core/XStrList.h"

#include <string>
#include <string_view>

XStr SplitLastPathPart(XStr& path, bool pop)
{
    std::u16string text(path.View());
    const bool hadTrailing = !text.empty() && text.back() == u'\\';
    while (!text.empty() && text.back() == u'\\')
        text.pop_back();
    const size_t slash = text.rfind(u'\\');
    // Popping "0\" lands here: the path becomes "0" and the part is empty, which ends a climb.
    if (slash == std::u16string::npos) {
        if (!pop && hadTrailing)
            text.push_back(u'\\');
        path.Set(text.c_str());
        return XStr();
    }
    // The part has to be taken before the erase below removes its characters.
    XStr part(std::u16string_view(text).substr(slash + 1));
    if (pop)
        text.erase(slash + 1);
    else if (hadTrailing)
        text.push_back(u'\\');
    path.Set(text.c_str());
    return part;
}

// Expects a bare name: backslashes are not looked at, so "a.b\c" gives "a", and ".txt" gives an
// empty name.
XStr NameWithoutExtension(const XStr& name)
{
    const size_t dot = name.View().rfind(u'.');
    return dot == std::u16string_view::npos ? name : XStr(name.View().substr(0, dot));
}

XStr WithTrailingBackslash(const XStr& path)
{
    return path.View().ends_with(u'\\') ? path : path + u"\\";
}

bool PathHasPartInList(const XStrList& names, const XStr& path)
{
    std::u16string_view rest = path.View();
    for (;;) {
        const size_t slash = rest.rfind(u'\\');
        const std::u16string_view part = slash == std::u16string_view::npos ? rest : rest.substr(slash + 1);
        // A path that ends with a backslash has an empty last part and so matches nothing.
        if (part.empty())
            return false;
        if (names.Contains(std::u16string(part).c_str(), true))
            return true;
        if (slash == std::u16string_view::npos)
            return false;
        rest = rest.substr(0, slash);
    }
}

// The prefix is matched with its case: "streamasmp3+*+nodisplay=0\Genre\" gives the one path
// "0\Genre".
std::vector<XStr> NoDisplayPaths(const XStr& optionText)
{
    static constexpr std::u16string_view kNoDisplay = u"nodisplay=";
    std::vector<XStr> paths;
    XStrList items;
    items.Split(optionText.GetText(), u"+*+");
    for (int64_t i = 0; i < items.GetCount(); ++i) {
        std::u16string_view item = items.At(i).View();
        if (!item.starts_with(kNoDisplay))
            continue;
        item.remove_prefix(kNoDisplay.size());
        while (!item.empty() && item.back() == u'\\')
            item.remove_suffix(1);
        paths.emplace_back(item);
    }
    return paths;
}
