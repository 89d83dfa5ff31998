#include "scanner/ScanOptions.h"

#include "foundation/core/XStrList.h"
#include "foundation/threads/XCriticalSection.h"
#include "server/common/SettingsStore.h"

namespace {

int32_t Option(const char16_t* key)
{
    // The low 32 bits, as a setting beyond the range wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(GetSettingInt(key)));
}

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Matches backwards from the end of both texts; textLeft is what the match
// leaves of the text.
bool MatchBackwards(std::u16string_view text, std::u16string_view pattern, size_t& textLeft, XStr& number)
{
    size_t t = text.size();
    size_t p = pattern.size();
    while (p > 0) {
        const char16_t wanted = pattern[p - 1];
        if (wanted == u'%') {
            if (t == 0 || !IsDigit(text[t - 1]))
                return false;
            const size_t end = t;
            while (t > 0 && (IsDigit(text[t - 1]) || text[t - 1] == u'/'))
                --t;
            number = XStr(text.substr(t, end - t));
        } else {
            if (t == 0 || FoldAscii(text[t - 1]) != FoldAscii(wanted))
                return false;
            --t;
        }
        --p;
    }
    textLeft = t;
    return true;
}

} // namespace

ScanOptions ReadScanOptions()
{
    ScanOptions options;
    options.TheHandling = Option(u"TheHandling");
    options.CombineArtist = Option(u"TundoCombineArtistINV") == 0;
    options.MultiDiscToAlbum = Option(u"TundoMultiDiscToAlbum");
    options.AutoAlbumArtist = Option(u"TundoAutoAlbumArtist") != 0;
    options.ArtistFromAlbumArtist = Option(u"ArtistFromAlbumArtistINV") == 0;
    options.UseAlbumFolderHashINV = Option(u"TundoUseAlbumFolderHashINV");
    options.MainArtworkSize = Option(u"MainArtworkSize");
    options.BrowseArtworkSize = Option(u"BrowseArtworkSize");
    XStr format;
    {
        XCriticalSectionLock lock(&SettingsLock());
        EnsureSettingsLoaded();
        format = CurrentSettings().Get(u"ArtworkFormat");
    }
    options.ArtworkFormat = EqualsNoCase(format.GetText(), u"webp") ? 21 : 3;
    return options;
}

XStrList DiscSuffixPatterns()
{
    static constexpr const char16_t* kSeparators[] = {u", %", u" - %", u" %", u" (%)", u" [%]"};
    static constexpr const char16_t* kWords[] = {u"Disc %", u"Disc%", u"CD %", u"CD%", u"Vol. %"};
    XStrList patterns;
    for (const char16_t* separator : kSeparators) {
        for (const char16_t* word : kWords) {
            XStr pattern(separator);
            pattern.Replace(u"%", word);
            patterns.Add(pattern.GetText());
        }
    }
    return patterns;
}

bool MatchSuffixPattern(const XStr& text, const XStr& pattern, int& cutLength, XStr& number)
{
    size_t left = 0;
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
