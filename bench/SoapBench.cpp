// The SOAP request reader of the control URLs on hostile bodies of 128 KiB and
// 1 MiB (the HTTP server's body cap): a Browse whose ObjectID is only '&', an
// envelope whose root declares tens of thousands of namespace prefixes over
// an ObjectID full of empty elements, and an action of a quarter of a million
// argument elements. Each iteration reads one body the way a control request
// is read (ParseSoapRequest); the counter "peak_rss_MB" is the process's peak
// resident size after the run (run one benchmark per process to read it).
#include "kit/internal/Soap.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

namespace {

constexpr size_t kSmall = 128 * 1024;
constexpr size_t kLarge = 1024 * 1024;

const std::string kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                          "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";
const std::string kBodyOpen =
    "><s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
const std::string kTail = "</u:Browse></s:Body></s:Envelope>";

// A Browse whose ObjectID is size bytes of text, made by repeating unit.
std::string BrowseWithObjectId(const std::string& rootAttributes, const std::string& unit, size_t size)
{
    std::string body = kHead + rootAttributes + kBodyOpen + "<ObjectID>";
    const std::string rest = "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>" + kTail;
    while (body.size() + unit.size() + rest.size() <= size)
        body += unit;
    return body + rest;
}

std::string Ampersands(size_t size)
{
    return BrowseWithObjectId("", "&", size);
}

// Half the body is the root's declarations xmlns:pN="urn:p", the other half
// empty elements inside the ObjectID, each of which has a name to resolve.
std::string Declarations(size_t size)
{
    std::string declarations;
    for (size_t n = 0; declarations.size() < size / 2; ++n)
        declarations += " xmlns:p" + std::to_string(n) + "=\"urn:p\"";
    return BrowseWithObjectId(declarations, "<a/>", size);
}

std::string Arguments(size_t size)
{
    std::string body = kHead + kBodyOpen;
    while (body.size() + 4 + kTail.size() <= size)
        body += "<a/>";
    return body + kTail;
}

void Read(benchmark::State& state, const std::string& body)
{
    for (auto _ : state) {
        kit::internal::SoapRequest request;
        benchmark::DoNotOptimize(kit::internal::ParseSoapRequest(body, request));
        benchmark::DoNotOptimize(request.arguments.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_SoapAmpersands(benchmark::State& state)
{
    Read(state, Ampersands(static_cast<size_t>(state.range(0))));
}

void BM_SoapDeclarations(benchmark::State& state)
{
    Read(state, Declarations(static_cast<size_t>(state.range(0))));
}

void BM_SoapArguments(benchmark::State& state)
{
    Read(state, Arguments(static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_SoapAmpersands)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SoapDeclarations)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_SoapArguments)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
