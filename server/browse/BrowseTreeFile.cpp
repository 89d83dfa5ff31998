/*
 * Turns the lines of the browse-tree file into menu nodes, and into editable rows and back.
 * Loading normalises each line, registers a shown name if it has one, then strips the modifiers
 * into node flags. The editor half works on its own list: LoadLines cuts the trailing modifiers
 * into flags and ToLines puts them back, so a row's text and flags together make up the file line.
 */
#include "server/browse/BrowseTreeFile.h"

#include "foundation/core/XStrList.h"
#include "server/common/LineListFile.h"
#include "server/library/clsDBInterface.h"

#include <string>
#include <string_view>

namespace {

// The fixed nodes after "0" and "0\": the menus of the Search result
// containers (path, no-track-list).
struct FixedNode {
    const char16_t* path;
    int32_t noTrackList;
};
constexpr FixedNode kSearchNodes[] = {
    {u"0\\UNIQUE-SEARCH\\Artist / Album", 1},        {u"0\\UNIQUE-SEARCH\\Artist / Album\\Album", 0},
    {u"0\\UNIQUE-SEARCH\\Genre", 1},                 {u"0\\UNIQUE-SEARCH\\Genre\\Artist / Album", 1},
    {u"0\\UNIQUE-SEARCH\\Genre\\Artist / Album\\Album", 0},
};

// The two trailing blanks are part of the name; a comparison without them fails.
constexpr std::u16string_view kPlaylists = u"Playlists  ";

bool Contains(std::u16string_view text, std::u16string_view part)
{
    return text.find(part) != std::u16string_view::npos;
}

// Removes every occurrence of part; true when there was one.
bool RemoveAll(std::u16string& text, std::u16string_view part)
{
    bool found = false;
    // The search goes on from the place of the cut, where the following text has moved up.
    for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
        found = true;
    }
    return found;
}

void ReplaceAll(std::u16string& text, std::u16string_view part, std::u16string_view with)
{
    // Continuing after the inserted text is what ends the loop when with contains part, as in the
    // " [A to Z]" replacement.
    for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + with.size()))
        text.replace(at, part.size(), with);
}

// Empty parts are kept, so joining the parts with backslashes gives the same text back: "a\\b" has
// three parts, the middle one empty.
std::vector<std::u16string> SplitAtBackslash(std::u16string_view text)
{
    std::vector<std::u16string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(u'\\', from)) != std::u16string_view::npos; from = at + 1)
        parts.emplace_back(text.substr(from, at - from));
    parts.emplace_back(text.substr(from));
    return parts;
}

} // namespace

bool NormaliseBrowseTreeLine(XStr& line)
{
    const std::u16string_view text = line.View();
    if (Contains(text, u"[not set]"))
        return false;
    std::u16string_view cut = text;
    while (!cut.empty() && cut.back() == u' ')
        cut.remove_suffix(1);
    const size_t slash = cut.rfind(u'\\');
    const size_t lastStart = slash == std::u16string_view::npos ? 0 : slash + 1;
    // Only trailing blanks are ignored, so a last part that still carries a modifier, such as
    // "playlists{_a_to_z_}", is left as it is. lastStart fits text too, because cut is a prefix of
    // it.
    if (EqualsNoCase(std::u16string(cut.substr(lastStart)).c_str(), u"playlists")) {
        std::u16string normal(text.substr(0, lastStart));
        normal.append(kPlaylists);
        line.Set(normal.c_str());
    }
    return true;
}

// Rebuilds the node table from nothing, the fixed nodes first and the file's nodes after them in
// line order.
void clsDBInterface::LoadDefinedBrowseTree()
{
    BrowseTreeNodes.Clear();
    AddBrowseTreeNode(XStr(u"0"), 1, 1);
    for (const FixedNode& node : kSearchNodes)
        AddBrowseTreeNode(XStr(node.path), 0, node.noTrackList);

    XStrList lines = LoadLineList(kBrowseTreeFileName);
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        XStr& line = lines.At(i);
        if (!NormaliseBrowseTreeLine(line))
            continue;
        std::u16string text(line.View());
        // "Shown name##path": the path is the node, shown under that name.
        if (const size_t split = text.find(u"##"); split != std::u16string::npos) {
            std::u16string shown = text.substr(0, split);
            std::u16string path = text.substr(split + 2);
            if (!shown.empty() && !path.empty()) {
                // The node text keeps the modifiers, which become flags further down, while the
                // display name is filed under the path without them and without the leading "0\".
                text = path;
                for (const char16_t* modifier : {kNoListModifier, kNoTrackListModifier, kAtoZModifier})
                    RemoveAll(path, modifier);
                DisplayNames.Add(XStr(std::u16string_view(path)), XStr(std::u16string_view(shown)));
            }
        }
        std::u16string work = u"0\\" + text;
        if (Contains(text, u"[Details]")) {
            work.append(kNoTrackListModifier);
            work.append(kNoListModifier);
        }
        ReplaceAll(work, u"[A to Z]", u" [A to Z]");
        for (;;) {
            auto node = std::make_unique<BrowseTreeNode>();
            // RemoveAll both tests for a modifier and takes it out, so after these three calls
            // work is the plain path.
            node->NoList = RemoveAll(work, kNoListModifier) ? 1 : 0;
            node->NoTrackList = RemoveAll(work, kNoTrackListModifier) ? 1 : 0;
            node->AToZ = RemoveAll(work, kAtoZModifier) ? 1 : 0;
            node->Path = XStr(std::u16string_view(work));
            const size_t slash = work.rfind(u'\\');
            const std::u16string_view last = std::u16string_view(work).substr(slash == std::u16string::npos ? 0 : slash + 1);
            // The album smart lists always list their own tracks.
            if (last == u"New Albums" || last == u"Recent Albums")
                node->NoTrackList = 0;
            // "Genre{_no_track_list_}" gives the node "0\Genre" and then the twin "0\Genre\". The
            // trailing backslash stops a third pass. The twin has NoList and AToZ at 0, since
            // those modifiers left work in the first pass.
            const bool twin = node->NoTrackList != 0 && !work.ends_with(u'\\');
            // Current has to be set before the move, which leaves node empty.
            BrowseTreeNodes.Current = node.get();
            BrowseTreeNodes.Nodes.push_back(std::move(node));
            if (!twin)
                break;
            // The twin: the value containers below the menu share its path
            // with a trailing backslash and list no tracks either.
            work.append(u"\\");
            work.append(kNoTrackListModifier);
        }
    }
}

// The modifiers may stand in either order, as each pass cuts whichever one is last. The caller's
// line is empty afterwards.
void BrowseTreeEditLine::SetFromLine(XStr& line)
{
    Text = std::move(line);
    line = XStr();
    AToZ = 0;
    NoTrackList = 0;
    const std::u16string_view atoz(kAtoZModifier);
    const std::u16string_view noTracks(kNoTrackListModifier);
    for (;;) {
        const std::u16string_view text = Text.View();
        if (text.ends_with(atoz)) {
            // text is a view into Text itself, so the shortened value is copied out before Set
            // replaces it.
            Text.Set(std::u16string(text.substr(0, text.size() - atoz.size())).c_str());
            AToZ = 1;
        } else if (text.ends_with(noTracks)) {
            Text.Set(std::u16string(text.substr(0, text.size() - noTracks.size())).c_str());
            NoTrackList = 1;
        } else {
            break;
        }
    }
}

void BrowseTreeEditList::LoadLines(const XStrList& lines)
{
    Clear();
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        auto line = std::make_unique<BrowseTreeEditLine>();
        // SetFromLine empties its argument, so it gets a copy and the source list stays whole.
        XStr text = lines.At(i);
        line->SetFromLine(text);
        Current = line.get();
        Lines.push_back(std::move(line));
    }
}

void BrowseTreeEditList::ToLines(XStrList& lines) const
{
    lines.Clear();
    std::vector<std::u16string> previous;
    for (const auto& line : Lines) {
        std::vector<std::u16string> parts = SplitAtBackslash(line->Text.View());
        for (size_t i = 0; i < parts.size() && i < previous.size(); ++i) {
            // After "Jazz\Top", the row "+\New" is written as "Jazz\New", and a following "+\+"
            // gives "Jazz\New" again. A "+" with no part above it, as in the first row, stays a
            // plain "+".
            if (parts[i] == u"+")
                parts[i] = previous[i];
        }
        std::u16string text;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0)
                text.push_back(u'\\');
            text.append(parts[i]);
        }
        // The modifiers are written in this fixed order, whichever order the loaded line had.
        if (line->AToZ)
            text.append(kAtoZModifier);
        if (line->NoTrackList)
            text.append(kNoTrackListModifier);
        lines.Add(text.c_str(), 0);
        previous = std::move(parts);
    }
}

// Current points into Lines without owning anything, so both are reset together.
void BrowseTreeEditList::Clear()
{
    Lines.clear();
    Current = nullptr;
}

// The copy is complete before Lines changes, so row may itself be a line of this list. The list
// holds pointers, so existing lines stay at their addresses when it grows. The new line becomes
// Current.
void BrowseTreeEditList::InsertCopy(int64_t position, const BrowseTreeEditLine& row)
{
    auto copy = std::make_unique<BrowseTreeEditLine>();
    copy->Text = row.Text;
    copy->AToZ = row.AToZ;
    copy->NoTrackList = row.NoTrackList;
    Current = copy.get();
    if (position < 0 || position >= static_cast<int64_t>(Lines.size()))
        Lines.push_back(std::move(copy));
    else
        Lines.insert(Lines.begin() + position, std::move(copy));
}
