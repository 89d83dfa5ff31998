/*
 * Builds one-way folding tables for search, then matches and normalises UTF-16 text with them. The
 * constructor fills the fold sets from the transliteration rows and fullwidth forms first, then
 * from lower case, which draws on those earlier sets; the ASCII matrix follows because it is
 * computed through the finished look-up. MatchPrefix walks a library text and a search prefix side
 * by side, trying the matrix, identity, a two-letter expansion and the fold set in that order.
 * PlainForm uses the same sets to bring a search text into the spelling MatchPrefix expects of its
 * prefix.
 */
#include "foundation/formats/XTextFold.h"

#include "foundation/core/KTUtf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>

namespace {

// One row of the transliteration table: code points first..last map to ascii,
// or, with alternate set, to the capital and small letter in turn, starting
// with the capital.
struct Transliteration {
    uint32_t first;
    uint32_t last;
    char ascii;
    bool alternate = false;
};

// Rows may stand in any order, because the constructor gathers them in a sorted map. An
// alternating row must start on a capital and keep strict capital, small order: U+0178 is a
// capital straight after the small letter U+0177, so it has its own row and the Z row starts
// afresh at U+0179.
constexpr Transliteration kTransliterations[] = {
    {0x00A0, 0x00A0, ' '},
    {0x00A1, 0x00A1, '!'}, {0x00A2, 0x00A2, 'c'}, {0x00A4, 0x00A4, '$'}, {0x00A5, 0x00A5, 'Y'},
    {0x00A6, 0x00A6, '|'}, {0x00A9, 0x00A9, 'C'}, {0x00AA, 0x00AA, 'a'}, {0x00AB, 0x00AB, '<'},
    {0x00AD, 0x00AD, '-'}, {0x00AE, 0x00AE, 'R'},
    {0x00B2, 0x00B2, '2'}, {0x00B3, 0x00B3, '3'}, {0x00B7, 0x00B7, '.'}, {0x00B8, 0x00B8, ','},
    {0x00B9, 0x00B9, '1'}, {0x00BA, 0x00BA, 'o'}, {0x00BB, 0x00BB, '>'},
    {0x00C0, 0x00C6, 'A'},
    {0x00C7, 0x00C7, 'C'}, {0x00C8, 0x00CB, 'E'}, {0x00CC, 0x00CF, 'I'}, {0x00D0, 0x00D0, 'D'},
    {0x00D1, 0x00D1, 'N'},
    {0x00D2, 0x00D6, 'O'}, {0x00D8, 0x00D8, 'O'}, {0x00D9, 0x00DC, 'U'}, {0x00DD, 0x00DD, 'Y'},
    {0x00E0, 0x00E6, 'a'},
    {0x00E7, 0x00E7, 'c'}, {0x00E8, 0x00EB, 'e'}, {0x00EC, 0x00EF, 'i'}, {0x00F1, 0x00F1, 'n'},
    {0x00F2, 0x00F6, 'o'}, {0x00F8, 0x00F8, 'o'}, {0x00F9, 0x00FC, 'u'}, {0x00FD, 0x00FD, 'y'},
    {0x00FF, 0x00FF, 'y'},
    {0x0100, 0x0105, 'A', true}, {0x0106, 0x010D, 'C', true}, {0x010E, 0x0111, 'D', true},
    {0x0112, 0x011B, 'E', true}, {0x011C, 0x0123, 'G', true}, {0x0124, 0x0127, 'H', true},
    {0x0128, 0x0131, 'I', true},
    {0x0134, 0x0135, 'J', true}, {0x0136, 0x0137, 'K', true}, {0x0139, 0x013E, 'L', true},
    {0x0141, 0x0142, 'L', true}, {0x0143, 0x0148, 'N', true},
    {0x014C, 0x0153, 'O', true}, {0x0154, 0x0159, 'R', true}, {0x015A, 0x0161, 'S', true},
    {0x0162, 0x0167, 'T', true}, {0x0168, 0x0173, 'U', true}, {0x0174, 0x0175, 'W', true},
    {0x0176, 0x0177, 'Y', true},
    {0x0178, 0x0178, 'Y'},
    {0x0179, 0x017E, 'Z', true},
    {0x0180, 0x0180, 'b'}, {0x0189, 0x0189, 'D'}, {0x0191, 0x0191, 'F'}, {0x0192, 0x0192, 'f'},
    {0x0197, 0x0197, 'I'}, {0x019A, 0x019A, 'l'}, {0x019F, 0x019F, 'O'}, {0x01A0, 0x01A0, 'O'},
    {0x01A1, 0x01A1, 'o'}, {0x01AB, 0x01AB, 't'}, {0x01AE, 0x01AE, 'T'}, {0x01AF, 0x01AF, 'U'},
    {0x01B0, 0x01B0, 'u'}, {0x01B6, 0x01B6, 'z'},
    {0x01CD, 0x01CE, 'A', true}, {0x01CF, 0x01D0, 'I', true}, {0x01D1, 0x01D2, 'O', true},
    {0x01D3, 0x01DC, 'U', true},
    {0x01DE, 0x01DE, 'A'}, {0x01DF, 0x01DF, 'a'},
    {0x01E4, 0x01E7, 'G', true}, {0x01E8, 0x01E9, 'K', true}, {0x01EA, 0x01ED, 'O', true},
    {0x01F0, 0x01F0, 'j'},
    {0x0261, 0x0261, 'g'}, {0x02B9, 0x02B9, '\''}, {0x02BA, 0x02BA, '"'}, {0x02BC, 0x02BC, '\''},
    {0x02C4, 0x02C4, '^'}, {0x02C6, 0x02C6, '^'}, {0x02C8, 0x02C8, '\''}, {0x02CB, 0x02CB, '`'},
    {0x02CD, 0x02CD, '_'}, {0x02DC, 0x02DC, '~'},
    {0x0300, 0x0300, '`'}, {0x0302, 0x0302, '^'}, {0x0303, 0x0303, '~'}, {0x030E, 0x030E, '"'},
    {0x0331, 0x0332, '_'},
    {0x2000, 0x2006, ' '},
    {0x2010, 0x2011, '-'}, {0x2013, 0x2014, '-'},
    {0x2018, 0x2019, '\''}, {0x201B, 0x201B, '\''}, {0x2032, 0x2032, '\''},
    {0x201A, 0x201A, ','}, {0x201C, 0x201E, '"'}, {0x2022, 0x2022, '.'}, {0x2026, 0x2026, '.'},
    {0x2035, 0x2035, '`'}, {0x2039, 0x2039, '<'}, {0x203A, 0x203A, '>'}, {0x2122, 0x2122, 'T'},
};

// The fullwidth forms U+FF01..U+FF1E and U+FF20..U+FF5E stand 0xFEE0 above
// their ASCII characters; U+FF1F (fullwidth '?') is left out.
constexpr uint32_t kFullwidthOffset = 0xFEE0;

// Letters that stand for two letters.
struct Pair {
    uint32_t codePoint;
    const char* text;
};
// Rows must ascend by code point, since AddPairs copies them in this order and the look-ups
// binary-search the copy. Each text must hold two characters, the number AddPairs decodes.
constexpr Pair kPairs[] = {
    {0x00C6, "AE"},
    {0x00DF, "ss"},
    {0x00E6, "ae"},
};

// Keeps the set ascending and free of duplicates; AreEquivalent needs that order for its binary
// search.
void AddToSet(std::vector<uint32_t>& set, uint32_t c)
{
    auto it = std::lower_bound(set.begin(), set.end(), c);
    if (it == set.end() || *it != c)
        set.insert(it, c);
}

// Simple (one-to-one) lower-casing: ASCII by rule, everything above by ICU's
// Unicode simple case mapping.
uint32_t LowerCase(uint32_t u)
{
    if (u < 128)
        return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
    return static_cast<uint32_t>(u_tolower(static_cast<UChar32>(u)));
}

// Reads one code point from a UTF-16 text: a high surrogate followed by a low
// surrogate forms one, any other unit stands for itself.
uint32_t ReadCodePoint(const char16_t*& p)
{
    uint32_t unit = *p++;
    // At the end of a text *p is the terminating NUL, which is no low surrogate, so a trailing
    // high surrogate does not carry p past the terminator. Example: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
        uint32_t low = *p++;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// Reads one code point of a UTF-16 view from position i, as ReadCodePoint.
uint32_t ReadCodePoint(std::u16string_view text, size_t& i)
{
    uint32_t unit = text[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        uint32_t low = text[i++];
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// The inverse of ReadCodePoint: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D
// and lower ten bits 0x200 give DE00. A lone surrogate is below 0x10000 and passes through
// unchanged.
void AppendCodePoint(std::u16string& out, uint32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

} // namespace

const XTextFold& XTextFold::Instance()
{
    static const XTextFold instance;
    return instance;
}

XTextFold::XTextFold()
{
    std::map<uint32_t, std::vector<uint32_t>> building;
    for (const Transliteration& row : kTransliterations) {
        for (uint32_t c = row.first; c <= row.last; ++c) {
            char ascii = row.ascii;
            // Odd distances from the row's start are small letters: U+0101 lies 1 behind U+0100
            // and gets 'a'.
            if (row.alternate && (c - row.first) % 2 == 1)
                ascii = static_cast<char>(ascii - 'A' + 'a');
            AddToSet(building[c], static_cast<unsigned char>(ascii));
        }
    }
    for (uint32_t c = 0xFF01; c <= 0xFF5E; ++c) {
        if (c != 0xFF1F)
            AddToSet(building[c], c - kFullwidthOffset);
    }

    // A capital also inherits the set of its lower case, so this pass must follow the two above.
    // U+00C0 starts with {'A'}, then gains its lower case U+00E0 and that letter's 'a', giving
    // {'A', 'a', U+00E0}. Plain 'A' gets {'a'}, while 'a' gets no set, which makes the folding
    // one-way.
    for (uint32_t u = 0x20; u <= 0xFFFF; ++u) {
        uint32_t l = LowerCase(u);
        if (l == u)
            continue;
        std::vector<uint32_t> lowerSet;
        if (auto it = building.find(l); it != building.end())
            lowerSet = it->second;
        std::vector<uint32_t>& set = building[u];
        AddToSet(set, l);
        for (uint32_t c : lowerSet)
            AddToSet(set, c);
    }

    keys.reserve(building.size());
    sets.reserve(building.size());
    for (auto& [key, set] : building) {
        keys.push_back(key);
        sets.push_back(std::move(set));
    }
    // Slots hold index + 1 in 16 bits, so the number of sets must fit. Otherwise bmpSets stays
    // empty and FindEquivalents searches the sorted keys instead.
    if (keys.size() < 0xFFFF) {
        bmpSets.assign(0x10000, 0);
        for (size_t i = 0; i < keys.size() && keys[i] < 0x10000; ++i)
            bmpSets[keys[i]] = static_cast<uint16_t>(i + 1);
    }
    AddPairs();
    // Needs keys, sets and bmpSets complete, since AreEquivalent reads them. The first index is
    // the text character, the second the prefix character.
    for (uint32_t d = 0; d < 128; ++d) {
        for (uint32_t e = 0; e < 128; ++e)
            asciiEquivalent[d][e] = AreEquivalent(e, d);
    }
    // The front key is the smallest only because the pairs are sorted; here it is U+00C6, so the
    // fast path is on.
    asciiFast = pairKeys.empty() || pairKeys.front() >= 128;
}

void XTextFold::AddPairs()
{
    for (const Pair& pair : kPairs) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pair.text);
        uint32_t first = 0;
        uint32_t second = 0;
        size_t n = DecodeUtf8Char(p, first);
        DecodeUtf8Char(p + n, second);
        pairKeys.push_back(pair.codePoint);
        pairTexts.push_back(pair.text);
        pairFirst.push_back(first);
        pairSecond.push_back(second);
    }
}

const std::vector<uint32_t>* XTextFold::FindEquivalents(uint32_t c) const
{
    if (c < bmpSets.size()) {
        const uint16_t slot = bmpSets[c];
        return slot != 0 ? &sets[slot - 1u] : nullptr;
    }
    auto it = std::lower_bound(keys.begin(), keys.end(), c);
    if (it == keys.end() || *it != c)
        return nullptr;
    return &sets[static_cast<size_t>(it - keys.begin())];
}

// The order of arguments matters: a is the search character, b the library character. ('a',
// U+00C0) is true, (U+00C0, 'a') is false.
bool XTextFold::AreEquivalent(uint32_t a, uint32_t b) const
{
    if (a == b)
        return true;
    const std::vector<uint32_t>* set = FindEquivalents(b);
    return set && std::binary_search(set->begin(), set->end(), a);
}

const char* XTextFold::FindFold(uint32_t c) const
{
    auto it = std::lower_bound(pairKeys.begin(), pairKeys.end(), c);
    if (it == pairKeys.end() || *it != c)
        return nullptr;
    return pairTexts[static_cast<size_t>(it - pairKeys.begin())];
}

const char16_t* XTextFold::MatchPrefix(const char16_t* text, const char16_t* prefix) const
{
    for (;;) {
        // Tested before the end of the text, so a prefix as long as the text still matches and
        // yields the position of the terminator.
        if (*prefix == 0)
            return text;
        if (*text == 0)
            return nullptr;
        if (asciiFast && *text < 128 && *prefix < 128) {
            if (!asciiEquivalent[*text][*prefix])
                return nullptr;
            ++text;
            ++prefix;
            continue;
        }
        const char16_t* nextText = text;
        const char16_t* nextPrefix = prefix;
        uint32_t d = ReadCodePoint(nextText);
        uint32_t e = ReadCodePoint(nextPrefix);
        if (d == e) {
            text = nextText;
            prefix = nextPrefix;
            continue;
        }
        // The two-letter characters are few and above ASCII: most
        // characters are ruled out by the first comparison.
        auto pair = pairKeys.empty() || d < pairKeys.front() ? pairKeys.end()
                                                             : std::lower_bound(pairKeys.begin(), pairKeys.end(), d);
        // The prefix must have a character left, or reading the second letter would step over its
        // terminator.
        if (pair != pairKeys.end() && *pair == d && *nextPrefix != 0) {
            size_t index = static_cast<size_t>(pair - pairKeys.begin());
            const char16_t* afterSecond = nextPrefix;
            uint32_t e2 = ReadCodePoint(afterSecond);
            // One text character consumes two prefix characters here: U+00C6 against "ae" passes
            // because 'a' folds from 'A' and 'e' from 'E'.
            if (AreEquivalent(e, pairFirst[index]) && AreEquivalent(e2, pairSecond[index])) {
                text = nextText;
                prefix = afterSecond;
                continue;
            }
        }
        // Also reached by a two-letter character whose pair did not match: U+00E6 still matches a
        // lone 'a' through its fold set, whereas U+00DF has no set and needs "ss".
        if (!AreEquivalent(e, d))
            return nullptr;
        text = nextText;
        prefix = nextPrefix;
    }
}

std::u16string XTextFold::PlainForm(std::u16string_view text) const
{
    std::u16string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint32_t c = ReadCodePoint(text, i);
        // Checked before the fold set, which would reduce U+00C6 to a bare 'a'. The letters are
        // lowered because a capital in the prefix would not match the small letters of U+00E6.
        if (const char* pair = FindFold(c)) {
            for (const char* p = pair; *p; ++p)
                plain.push_back(static_cast<char16_t>(LowerCase(static_cast<unsigned char>(*p))));
            continue;
        }
        // Only a character of c's own fold set replaces it, so that every
        // text still matches itself: its ASCII letter, else its lower case.
        uint32_t replacement = c;
        if (const std::vector<uint32_t>* set = FindEquivalents(c)) {
            const uint32_t lower = LowerCase(c);
            for (uint32_t e : *set) {
                if (e >= 'a' && e <= 'z') {
                    replacement = e;
                    break;
                }
                // No break here, as a later ASCII small letter would still take precedence. U+0416
                // becomes U+0436 this way, while U+00A9, whose set holds only 'C', stays as it is.
                if (e == lower)
                    replacement = lower;
            }
        }
        AppendCodePoint(plain, replacement);
    }
    return plain;
}
