/*
 * Times two text operations, a natural sort of 100,000 titles and PathHash over as many paths.
 * Both benchmarks take their strings from the same seeded generator and build them before the
 * measured loop. The sort changes its list, so each iteration fills a new one while the clock is
 * stopped; hashing leaves the paths as they are, so one set serves all iterations.
 */
#include "foundation/core/MD5.h"
#include "foundation/core/XStrList.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Titles of a large library: words with accents, track numbers, some
// non-Latin titles; a fixed seed gives the same titles on every run.
std::vector<std::u16string> MakeTitles(size_t count)
{
    static const char16_t* const words[] = {u"Love",   u"\u00c9t\u00e9", u"night", u"Caf\u00e9", u"river",
                                            u"Track",  u"Symphony No.",  u"\u00c5r",  u"blue",      u"Stra\u00dfe",
                                            u"\u041b\u044e\u0431\u043e\u0432\u044c", u"\u03b1\u03b3\u03ac\u03c0\u03b7",
                                            u"Dream",  u"the",           u"Z\u00fcrich", u"Part"};
    uint32_t seed = 2024;
    // The low bits are dropped because they repeat soonest in such a generator: the lowest one
    // merely alternates.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<std::u16string> titles;
    titles.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::u16string title;
        const uint32_t n = 1 + next() % 4;
        for (uint32_t w = 0; w < n; ++w) {
            if (w)
                title += u' ';
            title += words[next() % (sizeof words / sizeof words[0])];
        }
        // Each title ends in a number from 0 to 199, as in "Track blue 17", so the sort meets
        // numbers of one to three digits.
        title += u' ';
        for (char c : std::to_string(next() % 200))
            title += static_cast<char16_t>(c);
        titles.push_back(title);
    }
    return titles;
}

void NaturalSortOfTitles(benchmark::State& state)
{
    const auto titles = MakeTitles(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        XStrList list;
        for (const auto& t : titles)
            list.Add(t.c_str());
        state.ResumeTiming();

        list.SortNatural();
        benchmark::DoNotOptimize(list.At(0).GetText());

        state.PauseTiming();
        // Emptied while the clock is stopped, so that the list's destructor, which runs after
        // timing resumes, finds nothing left to free.
        list.Clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(NaturalSortOfTitles)->Arg(100000)->Unit(benchmark::kMillisecond);

void PathHashOfPaths(benchmark::State& state)
{
    const auto titles = MakeTitles(static_cast<size_t>(state.range(0)));
    std::vector<std::u16string> paths;
    paths.reserve(titles.size());
    for (const auto& t : titles)
        paths.push_back(u"/home/listener/Music/Various Artists/" + t + u"/" + t + u".flac");
    for (auto _ : state) {
        int64_t combined = 0;
        // The XOR makes the result depend on the hashes, so the calls can't be optimized away.
        // Equal paths cancel in pairs, which does no harm to a value that is just a sink.
        for (const auto& p : paths)
            combined ^= PathHash(p);
        benchmark::DoNotOptimize(combined);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PathHashOfPaths)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
