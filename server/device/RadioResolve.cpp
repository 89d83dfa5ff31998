/*
 * Turns a stored station address into the address of its audio stream. ResolveRadioUrl drives it:
 * a directory station first costs one fetch to learn the real address, and a playlist extension
 * costs one more fetch, whose text FirstPlaylistEntry reads. The fetcher is a parameter with
 * FetchWholeUrl as its default, so the steps can run on another text source. An address found in
 * fetched text replaces the current one only if it is http or https, and is then marked Picked.
 */
#include "server/device/RadioResolve.h"

#include "foundation/files/XPath.h"
#include "foundation/net/XUrl.h"
#include "foundation/net/XUrlFile.h"
#include "server/browse/PlaylistFile.h"

#include <algorithm>

namespace {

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
    // An announced size over the cap is refused before any body byte is read; the loop below
    // checks again, since the length may be unannounced or wrong.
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
        // Checked before the append, so body never grows past the cap.
        if (body.size() + static_cast<size_t>(n) > kMaxStationTextBytes)
            return false;
        body.append(buffer, static_cast<size_t>(n));
    }
    return !body.empty();
}

XStr FirstPlaylistEntry(std::string_view text, bool isPls)
{
    PlaylistFile list;
    if (isPls) {
        if (!ParsePlsText(list, text, XStr()))
            return XStr();
    } else {
        ParseM3uText(list, text, XStr());
    }
    return list.Rows.empty() ? XStr() : list.Rows.front()->GetValue(u"filename");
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
            // Cutting at the first CR and then at the first LF handles either line ending; without
            // one, the whole text is the line.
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
    // A playlist that cannot be fetched leaves its own address as the result.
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
