// Feeds arbitrary bytes to the parsers of a response head (the head as a
// server sends it, CR LF CR LF appended) and to the address parser and the
// percent decoder, which take addresses from playlists and directory answers.
#include "foundation/net/XHttpClient.h"
#include "foundation/net/XUrl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> head(data, data + size);
    for (char c : std::string("\r\n\r\n"))
        head.push_back(static_cast<uint8_t>(c));
    XStr statusLine;
    XStrList headers;
    if (SplitHeaderLines(head, statusLine, headers)) {
        XHttpStatus status;
        (void)ParseStatusLine(status, statusLine);
        (void)GetHeaderContentLength(headers);
        (void)IsChunkedTransfer(headers);
        XStr location = GetHeaderValue(headers, u"location");
        XUrlParts parts;
        if (parts.Parse(XStr(u"http://host/dir/a.m3u")))
            (void)parts.ToText(location);
    }

    XStr text;
    text.SetFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    XUrlParts parts;
    if (parts.Parse(text))
        (void)parts.ToText(text);
    (void)UrlDecode(text);
    (void)UrlEncode(text);
    return 0;
}
