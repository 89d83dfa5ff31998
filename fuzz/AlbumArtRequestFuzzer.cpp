#include "foundation/core/XBase64.h"
#include "foundation/core/XStr.h"
#include "server/library/AlbumArtRequest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Album-art requests come from any control point: a path (already
// percent-decoded by the HTTP server) and a raw query. Whatever the bytes, the
// parse is either Invalid with nothing filled in, or a request within its
// bounds that reads back the same from the URL the server would write for it.
//
// Input: the path, a line feed, then the query (no line feed: no query).
namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    __builtin_trap();
}

// The URL the server writes for a request (what MakeAlbumArtUri and the
// container objects write, after the HTTP server's percent-decoding).
std::string Written(const AlbumArtRequest& request, std::string& query)
{
    query.clear();
    switch (request.Form) {
    case AlbumArtForm::Library:
        query = "size=" + std::to_string(request.Size);
        return "/aa/" + std::to_string(request.ArtKey) + "/cover.jpg";
    case AlbumArtForm::User:
    case AlbumArtForm::UpstreamUser:
        return "/aa/" + XStr::FromHex(request.UserKey, 8).ToUtf8() +
               (request.Form == AlbumArtForm::User ? "/userart.jpg" : "/userupart.jpg");
    case AlbumArtForm::Folder: {
        XStr argument = Base64Encode(request.FolderPath.c_str());
        SlashesToDashes(argument);
        return "/aa/" + argument.ToUtf8() + "/folderimg.jpg";
    }
    case AlbumArtForm::Invalid:
        break;
    }
    return std::string();
}

void Check(const AlbumArtRequest& request)
{
    switch (request.Form) {
    case AlbumArtForm::Invalid:
        if (request.ArtKey != 0 || request.UserKey != 0 || !request.FolderPath.empty() || request.Size != 0)
            Fail("a refused request carries values");
        return;
    case AlbumArtForm::Library:
        if (request.ArtKey == 0 || request.Size < 0 || request.Size > 4096)
            Fail("library art out of bounds");
        break;
    case AlbumArtForm::User:
    case AlbumArtForm::UpstreamUser:
        if (request.Size != 0 || !request.FolderPath.empty())
            Fail("user art carries other values");
        break;
    case AlbumArtForm::Folder:
        if (request.FolderPath.empty() || request.FolderPath.find('\0') != std::string::npos)
            Fail("a folder path that is empty or holds a zero byte");
        break;
    }
    std::string query;
    const std::string path = Written(request, query);
    const AlbumArtRequest again = ParseAlbumArtRequest(path, query);
    if (again.Form != request.Form || again.ArtKey != request.ArtKey || again.UserKey != request.UserKey ||
        again.FolderPath != request.FolderPath || again.Size != request.Size)
        Fail("the written URL reads back differently");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lineFeed = input.find('\n');
    const std::string_view path = input.substr(0, lineFeed);
    const std::string_view query = lineFeed == std::string_view::npos ? std::string_view() : input.substr(lineFeed + 1);
    Check(ParseAlbumArtRequest(path, query));
    return 0;
}
