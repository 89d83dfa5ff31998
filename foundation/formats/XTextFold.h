#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Folding data for search matching: for every UTF-16 code point the plainer code
// points that may stand for it (its lower-case form, its ASCII transliteration
// and that of its lower-case form), and the letters that stand for two letters
// (Æ, ß, æ). The folding goes one way: a search text in plain form (lower-case,
// no accents) matches library texts with capitals and accents, not the reverse.
class XTextFold {
public:
    // The process-wide object; the first call builds it, later calls wait for
    // that and then read it without locks.
    static const XTextFold& Instance();

    XTextFold(const XTextFold&) = delete;
    XTextFold& operator=(const XTextFold&) = delete;

    // True when a equals b or a is in the fold set of b.
    bool AreEquivalent(uint32_t a, uint32_t b) const;
    // The fold set of c in ascending order, or null when c folds only to itself.
    const std::vector<uint32_t>* FindEquivalents(uint32_t c) const;
    // The two-letter UTF-8 expansion of c ("AE", "ss", "ae"), or null.
    const char* FindFold(uint32_t c) const;
    // When text begins with prefix under folding, the position in text just
    // behind the matched part; else null. A surrogate pair counts as one code
    // point. An empty prefix matches at the start.
    const char16_t* MatchPrefix(const char16_t* text, const char16_t* prefix) const;
    // The text in the plain form that MatchPrefix expects of its prefix, so
    // that a search text written with capitals or accents finds the same
    // library texts as its plain spelling: Æ, æ and ß become "ae", "ae" and
    // "ss"; any other code point with a fold set becomes the lower-case ASCII
    // letter of that set, else its lower case when the set holds it. Other
    // characters stay, so every text matches its own plain form.
    std::u16string PlainForm(std::u16string_view text) const;

private:
    XTextFold();
    void AddPairs();

    // Sorted keys with their fold sets at the same index.
    std::vector<uint32_t> keys;
    std::vector<std::vector<uint32_t>> sets;
    // For every code point below 0x10000, 1 + the index of its fold set in
    // sets, or 0 when it has none (empty if the sets were too many to
    // number so): the set of a character found at once, since searches look
    // up every character of every text they test.
    std::vector<uint16_t> bmpSets;
    // asciiEquivalent[d] bit e: AreEquivalent(e, d) for ASCII d and e, when
    // no ASCII character stands for two letters (asciiFast): the characters
    // most texts are made of compared without a look-up.
    std::array<std::bitset<128>, 128> asciiEquivalent{};
    bool asciiFast = false;
    // Sorted code points with their two-letter expansions, decoded.
    std::vector<uint32_t> pairKeys;
    std::vector<const char*> pairTexts;
    std::vector<uint32_t> pairFirst;
    std::vector<uint32_t> pairSecond;
};
