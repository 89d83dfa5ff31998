// Search matching over a library of titles: a folded "contains" test of one
// search text against 100,000 titles with accents, capitals and ligatures, the
// way a search criterion walks the titles of the library.
#include "foundation/formats/XTextFold.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::u16string> Titles(size_t count)
{
    static const char16_t* const kWords[] = {u"Café", u"Straße", u"ÆON", u"Lanterns", u"Nordlicht", u"Élan",
        u"Über", u"Mirela", u"Vonk", u"Søren", u"Zürich", u"Amber", u"Ｗｉｄｅ", u"Ωmega", u"Москва", u"Noël"};
    constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
    std::vector<std::u16string> titles;
    titles.reserve(count);
    uint32_t seed = 12345;
    for (size_t i = 0; i < count; ++i) {
        std::u16string title;
        for (int w = 0; w < 4; ++w) {
            // The word is picked from bits 16 to 19, as the lower bits of this generator repeat
            // much sooner.
            seed = seed * 1103515245u + 12345u;
            if (w)
                title += u' ';
            title += kWords[(seed >> 16) % kWordCount];
        }
        titles.push_back(std::move(title));
    }
    return titles;
}

// Tries the search text as a folded prefix at each character of the title. Both texts must end in
// a zero. The match is tried before the end check, so the terminator itself is also a starting
// point.
bool Contains(const XTextFold& fold, const char16_t* text, const char16_t* search)
{
    for (const char16_t* p = text;; ++p) {
        if (fold.MatchPrefix(p, search))
            return true;
        if (*p == 0)
            return false;
        // Steps over both halves of a surrogate pair, so no match starts in the middle of a
        // character. Reading p[1] stays within the text because *p is not the terminator here.
        if (*p >= 0xD800 && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
            ++p;
    }
}

void FoldSearch(benchmark::State& state, const char16_t* search)
{
    const std::vector<std::u16string> titles = Titles(100000);
    const XTextFold& fold = XTextFold::Instance();
    size_t hits = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the matches of one pass and not a sum that
        // grows with the iterations.
        hits = 0;
        for (const std::u16string& title : titles)
            hits += Contains(fold, title.c_str(), search);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * titles.size()));
    state.counters["hits"] = static_cast<double>(hits);
}

// The search text has seven letters and "Straße" six, so a hit needs one title character to match
// two search characters; "aeon" against "ÆON" is the same case.
void BM_FoldContains100kTitles_strasse(benchmark::State& state) { FoldSearch(state, u"strasse"); }
void BM_FoldContains100kTitles_aeon(benchmark::State& state) { FoldSearch(state, u"aeon"); }
// No word in the table contains a q, so each title is walked to its end without a hit.
void BM_FoldContains100kTitles_absent(benchmark::State& state) { FoldSearch(state, u"quartz"); }
BENCHMARK(BM_FoldContains100kTitles_strasse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldContains100kTitles_aeon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldContains100kTitles_absent)->Unit(benchmark::kMillisecond);

} // namespace
