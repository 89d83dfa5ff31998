/*
 * Recognises disc names such as "CD 2" by comparing a name with patterns from the end backwards.
 * MatchBackwards does the comparing and reports how much text is left; the two public matchers
 * differ in whether a rest is allowed. GetDiscFolderParent applies the whole-name form to the last
 * component of a path.
 */
#include "server/common/DiscFolders.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "server/common/SettingsStore.h"

namespace {

// Matches backwards from the end of both texts; textLeft is what the match
// leaves of the text.
bool MatchBackwards(std::u16string_view text, std::u16string_view pattern, size_t& textLeft, XStr& number)
{
    size_t t = text.size();
    size_t p = pattern.size();
    while (p > 0) {
        const char16_t wanted = pattern[p - 1];
        if (wanted == u'%') {
            if (t == 0 || !KT::isDigit(text[t - 1]))
                return false;
            // The run is taken greedily and not given back. For "Abbey, Disc 1/2" and ", Disc %"
            // it takes "1/2", and the remaining pattern then leaves 5 characters, "Abbey".
            const size_t end = t;
            while (t > 0 && (KT::isDigit(text[t - 1]) || text[t - 1] == u'/'))
                --t;
            number = XStr(text.substr(t, end - t));
        } else {
            if (t == 0 || KT::lowerAscii(text[t - 1]) != KT::lowerAscii(wanted))
                return false;
            --t;
        }
        --p;
    }
    textLeft = t;
    return true;
}

} // namespace

XStrList DiscSuffixPatterns()
{
    static constexpr const char16_t* kSeparators[] = {u", %", u" - %", u" %", u" (%)", u" [%]"};
    static constexpr const char16_t* kWords[] = {u"Disc %", u"Disc%", u"CD %", u"CD%", u"Vol. %"};
    XStrList patterns;
    for (const char16_t* separator : kSeparators) {
        for (const char16_t* word : kWords) {
            XStr pattern(separator);
            // The word brings its own "%", which stays as the place of the number: " (%)" and "CD
            // %" give " (CD %)".
            pattern.Replace(u"%", word);
            patterns.Add(pattern.GetText());
        }
    }
    return patterns;
}

bool MatchSuffixPattern(const XStr& text, const XStr& pattern, int& cutLength, XStr& number)
{
    size_t left = 0;
    // MatchBackwards may fill its number and still fail on an earlier character, so the caller's
    // variables are set only after a full match.
    XStr found;
    if (!MatchBackwards(text.View(), pattern.View(), left, found))
        return false;
    while (left > 0 && text.View()[left - 1] == u' ')
        --left;
    cutLength = static_cast<int>(left);
    number = found;
    return true;
}

bool MatchWholePattern(const XStr& text, const XStr& pattern, XStr& number)
{
    size_t left = 0;
    XStr found;
    if (!MatchBackwards(text.View(), pattern.View(), left, found) || left != 0)
        return false;
    number = found;
    return true;
}

bool FoldsDiscFolders(int32_t multiDiscToAlbum, int32_t useAlbumFolderHashINV)
{
    return multiDiscToAlbum == 0 && useAlbumFolderHashINV == 0;
}

bool FoldsDiscFoldersBySettings()
{
    return FoldsDiscFolders(GetSettingInt32(Setting::TundoMultiDiscToAlbum), GetSettingInt32(Setting::TundoUseAlbumFolderHashINV));
}

bool GetDiscFolderParent(const XStr& folder, XStr& parent)
{
    static const XStr kWholeNames[] = {XStr(u"Disc %"), XStr(u"Disc%"), XStr(u"CD %"), XStr(u"CD%"),
                                       XStr(u"Vol. %")};
    // Splitting takes the name off this copy and leaves the parent: "/music/Album/CD1" becomes
    // "/music/Album/" and "CD1". The caller's parent is written only when a pattern matches.
    XStr above = folder;
    const XStr name = SplitLastPathComponent(above);
    if (name.IsEmpty())
        return false;
    XStr number;
    for (const XStr& pattern : kWholeNames) {
        if (MatchWholePattern(name, pattern, number)) {
            parent = above;
            return true;
        }
    }
    return false;
}
