// Feeds arbitrary bytes, as a client would send them and cut at a place the
// first byte picks, to the HTTP server's request reader: heads, framing and
// chunked bodies, then the range reader and the URL parsers on what it read.
#include "kit/NptHttp.h"
#include "kit/internal/HttpParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cut = data[0] % size;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    kit::internal::RequestReader reader(4096);
    std::string input;
    for (const std::string& piece : {bytes.substr(0, cut), bytes.substr(std::min(cut, bytes.size()))}) {
        input += piece;
        for (int round = 0; round < 8; ++round) {
            auto p = reader.Feed(input);
            if (p == kit::internal::RequestReader::Progress::HeadComplete) {
                NPT_HttpUrl url(reader.head().target.c_str());
                (void)url.GetDecodedPath();
                NPT_UrlQuery query(url.GetQuery().c_str());
                if (const std::string* range = reader.head().Find("Range")) {
                    NPT_Position first = 0, last = 0;
                    PLT_HttpHelper::ParseRange(range->c_str(), first, last);
                }
                p = reader.BeginBody(65536);
            }
            if (p == kit::internal::RequestReader::Progress::Complete) {
                reader.Reset();
                continue;
            }
            break;
        }
    }
    return 0;
}
