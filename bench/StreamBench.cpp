// The media requests in this process: the device's HTTP server on 127.0.0.1
// with the real plug-ins of this build, and clients that read every body
// flat out and discard it.
//
//   bench_stream <file.flac> [seconds of audio, to state real-time factors]
//
// The file is the 180 s stream-test FLAC of the benchmark corpus
// (python3 ../shared/bench/corpus.py OUT -n 10 makes it as "Bench Stream/2000 -
// Loopback Stream Test/01 - Long Noise 180 s.flac"). Figures: the first byte
// of an untouched GET (median of 50), the rate of one untouched stream and of
// 16 at once, and the real-time factor (seconds of audio per second) of one
// ".forced.l16", ".forced.wav" and ".forced.mp3" stream and of 16 ".forced.l16"
// streams at once.

#include "server/device/MediaHttp.h"
#include "server/device/TranscodingStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Fetch {
    bool ok = false;
    int64_t bytes = 0;
    double firstByteMs = 0;
    double seconds = 0;
};

// One GET on a new connection; the body is read to the end and discarded.
Fetch Get(uint16_t port, const std::string& path)
{
    Fetch f;
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return f;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return f;
    }
    std::vector<char> buffer(1 << 20);
    std::string head;
    int64_t length = -1;
    bool first = true;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (first) {
            f.firstByteMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = false;
        }
        if (length < 0) {
            head.append(buffer.data(), static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            const size_t at = head.find("Content-Length: ");
            length = at == std::string::npos ? 0 : std::atoll(head.c_str() + at + 16);
            f.bytes = static_cast<int64_t>(head.size() - end - 4);
        } else {
            f.bytes += n;
        }
        if (f.bytes >= length)
            break;
    }
    ::close(fd);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.ok = length >= 0 && f.bytes == length;
    return f;
}

// n GETs at once; the total bytes over the time until the last ended.
double Together(uint16_t port, const std::string& path, int n, int64_t& bytes, bool& ok)
{
    std::vector<Fetch> results(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = Get(port, path); });
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bytes = 0;
    ok = true;
    for (const Fetch& f : results) {
        bytes += f.bytes;
        ok = ok && f.ok;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_stream <file.flac> [seconds of audio]\n");
        return 2;
    }
    const std::string file = argv[1];
    const double audioSeconds = argc > 2 ? std::atof(argv[2]) : 180.0;

    MediaServices services;
    services.hasLibrary = [] { return true; };
    services.stream.lookupStreamSource = [&](std::string_view, StreamSourceInfo& source) {
        source = StreamSourceInfo{};
        source.path = XStr(file.c_str(), true);
        return true;
    };
    services.stream.readSettings = [] { return StreamSettings{.available = true}; };
    MediaHttpServer server(services, NPT_IpAddress::Loopback, 0, 40);
    if (server.Start() != NPT_SUCCESS) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const uint16_t port = server.GetPort();
    bool allOk = true;

    // Warm the page cache and the decoder cache.
    allOk = Get(port, "/content/d1.flac").ok && allOk;
    allOk = Get(port, "/content/d1.forced.l16").ok && allOk;

    std::vector<double> notFound;
    for (int i = 0; i < 50; ++i)
        notFound.push_back(Get(port, "/nothing").firstByteMs);
    std::sort(notFound.begin(), notFound.end());
    std::printf("a 404 from the file handler: first byte %.3f ms (median of 50)\n", notFound[notFound.size() / 2]);

    std::vector<double> firstBytes;
    double untouchedBest = 0;
    int64_t fileBytes = 0;
    for (int i = 0; i < 50; ++i) {
        const Fetch f = Get(port, "/content/d1.flac");
        allOk = f.ok && allOk;
        firstBytes.push_back(f.firstByteMs);
        fileBytes = f.bytes;
        untouchedBest = std::max(untouchedBest, static_cast<double>(f.bytes) / f.seconds);
    }
    std::sort(firstBytes.begin(), firstBytes.end());
    std::printf("untouched: first byte %.3f ms (median of 50), one stream %.2f GB/s (best of 50, %lld bytes)\n",
                firstBytes[firstBytes.size() / 2], untouchedBest / 1e9, static_cast<long long>(fileBytes));

    int64_t bytes = 0;
    bool ok = false;
    double seconds = Together(port, "/content/d1.flac", 16, bytes, ok);
    allOk = ok && allOk;
    std::printf("untouched: 16 streams together %.2f GB/s\n", static_cast<double>(bytes) / seconds / 1e9);

    double singleL16 = 0;
    for (const char* mode : {"l16", "wav", "mp3"}) {
        const Fetch f = Get(port, std::string("/content/d1.forced.") + mode);
        allOk = f.ok && allOk;
        const double factor = audioSeconds / f.seconds;
        if (std::string(mode) == "l16")
            singleL16 = factor;
        std::printf(".forced.%s: one stream %.0f x real time (%.2f s, first byte %.2f ms)\n", mode, factor,
                    f.seconds, f.firstByteMs);
    }
    seconds = Together(port, "/content/d1.forced.l16", 16, bytes, ok);
    allOk = ok && allOk;
    const double together = 16 * audioSeconds / seconds;
    std::printf(".forced.l16: 16 streams together %.0f x real time, %.1f times one stream\n", together,
                together / singleL16);

    server.Stop();
    DrainStreamProducers();
    if (!allOk)
        std::printf("some responses were incomplete\n");
    return allOk ? 0 : 1;
}
