/*
 * Builds the letter groups under a menu and decides which texts fall into each. Each group
 * container takes its parent's query and carries a letter code, and the matching functions later
 * test a text against such a code. Both sides use AtoZGroupCount as the group width, so labels and
 * matches agree.
 */
#include "server/browse/AtoZGroups.h"

#include "server/library/clsDBInterface.h"

#include <string>
#include <utility>
#include <vector>

XStr MakeAllItemsLabel(const XStr& fieldName)
{
    if (fieldName.Equals(u"Folders & Filename Browsing"))
        return XStr(u"[All Folders & Files]");
    const char16_t first = fieldName.CharAt(1);
    return XStr::Formatted(u"[All %s%s]", fieldName, first == u'S' || first == u's' ? u"" : u"s");
}

bool clsDBInterface::MatchesAtoZGroup(int32_t letter, const XStr& text) const
{
    return MatchesAtoZGroupOf(letter, AtoZGroupCount, text);
}

bool MatchesAtoZGroupOf(int32_t letter, int32_t groupCount, const XStr& text)
{
    if (letter == 0 || letter == u'*')
        return true;
    char16_t first = text.CharAt(1);
    // Just A to Z is folded, so a text starting with an accented letter such as "É" counts as no
    // letter and belongs to the '.' group.
    if (first >= u'A' && first <= u'Z')
        first = static_cast<char16_t>(first - u'A' + u'a');
    const bool isLetter = first >= u'a' && first <= u'z';
    if (letter == u'.')
        return !isLetter;
    // Group letters are lower case, as AddAtoZGroupContainers stores them; a capital here matches
    // nothing.
    if (letter < u'a' || letter > u'z' || !isLetter)
        return false;
    // AtoZGroupCount is kept within 1..26, so a group always ends.
    return first >= letter && first < letter + groupCount;
}

bool clsDBInterface::AddAtoZGroupContainers(int32_t index, BrowseResult& result, const XStr& fieldName,
                                            const XStr& containerPath, bool equals)
{
    std::vector<std::pair<std::u16string, char16_t>> groups;
    groups.emplace_back(MakeAllItemsLabel(fieldName).View(), u'*');
    const int32_t count = AtoZGroupCount;
    // A count of 3 starts groups at A, D, G and so on up to Y, whose label stops at Z: "[YZ..]".
    // The count must be at least 1 for the loop to advance.
    for (char16_t start = u'A'; start <= u'Z'; start = static_cast<char16_t>(start + count)) {
        std::u16string name = u"[";
        for (char16_t c = start; c < start + count && c <= u'Z'; ++c)
            name.push_back(c);
        name.append(u"..]");
        groups.emplace_back(std::move(name), static_cast<char16_t>(start - u'A' + u'a'));
    }
    groups.emplace_back(u"[0-9]", u'.');

    const STReturnedContainer& parent = GetContainer(index);
    XStr sql = parent.Sql;
    if (equals)
        sql.Append(u"=");
    for (const auto& [label, letter] : groups) {
        XStr name{std::u16string_view(label)};
        XStr lower = name.ToLower();
        // A label is stored in lower case when DisplayNames has an entry for that form.
        if (DisplayNames.Find(lower))
            name = lower;
        const uint32_t group = ContainerAddToCache({
            .parent = index, .name = name.GetText(), .path = containerPath.GetText(), .sql = sql.GetText(),
            .artistText = parent.ArtistText.GetText(), .atoZ = letter, .optionText = parent.OptionText.GetText()});
        result.Containers.push_back(static_cast<int32_t>(group));
    }
    return true;
}
