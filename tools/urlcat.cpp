// urlcat: fetches one http:// or https:// address the way the server fetches
// radio stations, playlists and directory pages, and prints the body on
// standard output. The content type, the address that answered (after
// redirects) and any failure go to standard error.
//
// The fetch is bounded as a document's: connect, redirects, head and body
// together end within the time-out plus one second for every 1024 body bytes,
// and never later than four time-outs (two minutes with the default of 30 s)
// or five minutes, whatever the server sends. A server that trickles is cut
// off ("timed out", exit code 3), and so is one still sending at that limit,
// a radio station's stream included.
//
//   urlcat [--timeout <ms>] [--user-agent <text>] <address>
//
// Exit codes: 0 the whole body was printed; 1 the address could not be opened;
// 2 bad usage; 3 the body broke off (a stall, a cut connection, bad chunking).

#include "foundation/net/XTCPSocket.h"
#include "foundation/net/XUrlFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: urlcat [--timeout <ms>] [--user-agent <text>] <http:// or https:// address>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int timeoutMs = 30000;
    std::string userAgent = "Tundo UPnP";
    std::string address;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 3600000)
                return Usage();
            timeoutMs = static_cast<int>(value);
        } else if (arg == "--user-agent" && i + 1 < argc) {
            userAgent = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && address.empty()) {
            address = arg;
        } else {
            return Usage();
        }
    }
    if (address.empty())
        return Usage();

    XUrlFile file;
    file.SetUserAgent(XStr(userAgent.c_str(), true));
    file.Connection().SetTimeout(timeoutMs);
    file.SetBodyTime(XUrlFile::BodyTime::Whole);
    if (!file.OpenUrl(XStr(address.c_str(), true))) {
        const int code = KT::lastSocketError();
        std::fprintf(stderr, "urlcat: cannot open %s (error %d: %s)\n", address.c_str(), code, NetErrorText(code).c_str());
        return 1;
    }
    std::fprintf(stderr, "Address: %s\nContent-Type: %s\n", file.GetAddress().ToUtf8().c_str(),
                 file.GetContentType().ToUtf8().c_str());

    std::vector<char> buffer(65536);
    for (;;) {
        int32_t got = file.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (got < 0) {
            std::fflush(stdout);
            const int code = KT::lastSocketError();
            std::fprintf(stderr, "urlcat: the body broke off (error %d: %s)\n", code, NetErrorText(code).c_str());
            return 3;
        }
        if (got == 0)
            break;
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout) != static_cast<size_t>(got))
            return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
