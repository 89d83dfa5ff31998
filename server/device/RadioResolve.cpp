#include "server/device/RadioResolve.h"

#include "foundation/files/XPath.h"
#include "foundation/net/XUrl.h"
#include "foundation/net/XUrlFile.h"
#include "kit/NptTypes.h"

#include <algorithm>

namespace {

// Calls line(text) for every line (CR LF, LF or a lone CR end one) until it
// returns false.
template <typename F>
void ForEachLine(std::string_view text, F&& line)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (!line(text.substr(start, end - start)))
            return;
        start = end + 1;
        if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

XStr FromBytes(std::string_view bytes)
{
    XStr text;
    text.SetFromUtf8(bytes);
    return text;
}

} // namespace

bool FetchWholeUrl(const XStr& url, AddressChoice choice, std::string& body)
{
    body.clear();
    if (!IsHttpUrl(url))
        return false;
    XUrlFile file;
    file.SetUserAgent(u"Tundo UPnP");
    file.SetBodyTime(XUrlFile::BodyTime::Whole);
    file.Connection().SetTimeout(kStationFetchTimeoutMs);
    const bool opened = choice == AddressChoice::UserListed ? file.OpenUrl(url) : file.OpenPickedUrl(url);
    if (!opened)
        return false;
    const int64_t announced = file.Connection().GetContentLength();
    if (announced > static_cast<int64_t>(kMaxStationTextBytes))
        return false;
    char buffer[16384];
    for (;;) {
        const int32_t n = file.Read(buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (body.size() + static_cast<size_t>(n) > kMaxStationTextBytes)
            return false;
        body.append(buffer, static_cast<size_t>(n));
    }
    return !body.empty();
}

XStr FirstPlaylistEntry(std::string_view text, bool isPls)
{
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB
        && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    std::string_view entry;
    if (!isPls) {
        ForEachLine(text, [&](std::string_view line) {
            line = NPT_TrimBlanks(line);
            if (line.empty() || line.front() == '#')
                return true;
            entry = line;
            return false;
        });
        return FromBytes(entry);
    }
    // PLS: the "File<n>=" entry with the lowest number, after "[playlist]".
    bool inPlaylist = false;
    long best = -1;
    ForEachLine(text, [&](std::string_view line) {
        line = NPT_TrimBlanks(line);
        if (!line.empty() && line.front() == '[') {
            inPlaylist = NPT_StartsWithNoCase(line, "[playlist]");
            return true;
        }
        if (!inPlaylist || !NPT_StartsWithNoCase(line, "file"))
            return true;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return true;
        long number = 0;
        bool digits = false;
        for (size_t i = 4; i < equals; ++i) {
            if (line[i] < '0' || line[i] > '9' || number > 1000000)
                return true;
            number = number * 10 + (line[i] - '0');
            digits = true;
        }
        if (digits && (best < 0 || number < best)) {
            best = number;
            entry = NPT_TrimBlanks(line.substr(equals + 1));
        }
        return true;
    });
    return FromBytes(entry);
}

ResolvedStation ResolveRadioUrl(const XStr& url, bool isDirectoryStation, AddressChoice choice,
                                const StationFetcher& fetch)
{
    ResolvedStation result{url, choice};
    if (isDirectoryStation) {
        // A directory station's address and everything its text names come
        // from the directory: always picked addresses.
        result = ResolvedStation{XStr(), AddressChoice::Picked};
        std::string body;
        if (fetch(url, AddressChoice::Picked, body)) {
            std::string_view first = body;
            first = first.substr(0, first.find('\r'));
            first = first.substr(0, first.find('\n'));
            XStr line = FromBytes(first);
            if (IsHttpUrl(line))
                result.url = line;
        }
        if (result.url.IsEmpty())
            return result;
    }
    XStr withoutQuery = result.url;
    for (int i = withoutQuery.GetLength() - 1; i >= 0; --i) {
        if (withoutQuery.GetText()[i] == u'?') {
            withoutQuery = withoutQuery.Mid(1, i);
            break;
        }
    }
    const XStr extension = GetExtension(withoutQuery);
    const bool m3u = EqualsNoCase(extension.GetText(), u".m3u");
    const bool pls = EqualsNoCase(extension.GetText(), u".pls");
    if (!m3u && !pls)
        return result;
    std::string body;
    if (!fetch(result.url, result.choice, body))
        return result;
    XStr entry = FirstPlaylistEntry(body, pls);
    // Only a station address is taken from a playlist: a local path written
    // there must never reach the decoder.
    if (IsHttpUrl(entry))
        result = ResolvedStation{entry, AddressChoice::Picked};
    return result;
}

bool IsStationPlaylistRequest(std::string_view path)
{
    return path.size() > 3 && path.ends_with(".m3u");
}
