// Parsing a radio directory's station list: a JSON array of station objects
// of about 5 MB, built here with the fields such a directory sends.
#include "foundation/formats/KTJson.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Measures KT::jsonParse on two texts: wide objects that mix strings, escapes and numbers, and a
// flat run of one-digit numbers. Each text is built before its timed loop, while the parsed value
// is declared inside the loop, so its destruction is timed along with the parse. Throughput is the
// text's size times the iterations.
std::string StationList(size_t targetBytes)
{
    std::string text = "[";
    // Each object must fit here with its terminator: snprintf returns the length the whole text
    // needs, and the append below trusts that number.
    char buffer[1024];
    // The size is tested before an object is added, so the list ends with the first object that
    // reaches the target.
    for (size_t i = 0; text.size() < targetBytes; ++i) {
        // Numbers vary with i: for i = 7, votes is 49, bitrate 64 + 2 * 32 = 128, and geo_lat
        // 64.1007.
        int n = snprintf(buffer, sizeof buffer,
            "%s{\"changeuuid\":\"5c1b%08zx-0000-4000-8000-00000000%04zx\",\"stationuuid\":\"9617%08zx\","
            "\"name\":\"Radio Nordlicht %zu \\u00e9t\\u00e9\",\"url\":\"http://stream.example.invalid/%zu.mp3\","
            "\"url_resolved\":\"https://stream.example.invalid/%zu/live\",\"homepage\":\"https://example.invalid/\","
            "\"favicon\":\"\",\"tags\":\"ambient,chill,electronic\",\"country\":\"Iceland\",\"countrycode\":\"IS\","
            "\"state\":\"\",\"language\":\"icelandic,english\",\"votes\":%zu,\"lastchangetime\":\"2024-03-07 09:05:04\","
            "\"codec\":\"MP3\",\"bitrate\":%zu,\"hls\":0,\"lastcheckok\":1,\"clickcount\":%zu,\"clicktrend\":-%zu,"
            "\"geo_lat\":64.1%03zu,\"geo_long\":-21.9%03zu,\"has_extended_info\":false}",
            i == 0 ? "" : ",", i, i % 10000, i, i, i, i, i * 7, 64 + (i % 5) * 32, i * 3, i % 9, i % 1000, i % 1000);
        text.append(buffer, static_cast<size_t>(n));
    }
    text += "]";
    return text;
}

void BM_JsonParseStationList(benchmark::State& state)
{
    const std::string text = StationList(5 * 1024 * 1024);
    size_t stations = 0;
    for (auto _ : state) {
        size_t position = 0;
        KT::jsonValue value = KT::jsonParse(text.c_str(), position);
        stations = value.array()->size();
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["stations"] = static_cast<double>(stations);
}
BENCHMARK(BM_JsonParseStationList)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// 10 MB of the smallest values: one array of the number 1 again and again.
void BM_JsonParseSmallValues10MB(benchmark::State& state)
{
    std::string text = "[";
    while (text.size() < 10u * 1024 * 1024)
        text += "1,";
    // Overwrites the last comma, so the array closes without an empty element; it holds 5,242,880
    // ones in 10,485,761 bytes.
    text.back() = ']';
    for (auto _ : state) {
        size_t position = 0;
        KT::jsonValue value = KT::jsonParse(text.c_str(), position);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseSmallValues10MB)->Unit(benchmark::kMillisecond);

} // namespace
