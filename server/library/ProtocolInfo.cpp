/*
 * Turns file extensions and paths into the protocolInfo strings and content types that the server
 * announces, and reads PCM formats and DLNA flags back out of text. Raw PCM (".l16", ".l24") is
 * handled first, because its type carries a rate and a channel count; then the library object's
 * defined audio types are searched, then the fixed tables, with application/octet-stream as the
 * last resort. The functions that reach the library object's table hold BrowseMutex while they use
 * it, whereas ProtocolInfoFor takes no lock and works on the table passed in.
 */
#include "server/library/ProtocolInfo.h"

#include "foundation/core/XStrList.h"
#include "server/library/clsDBInterface.h"

#include <mutex>
#include <string_view>

namespace {

constexpr const char16_t* kOctetStream = u"http-get:*:application/octet-stream:*";
// Starts with the ':' that opens the fourth protocolInfo field, so rate and channels have to be
// appended before it.
constexpr const char16_t* kLpcmParameters = u":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=01;DLNA.ORG_CI=1";

struct FixedProtocolInfo {
    std::u16string_view extension;
    const char16_t* protocolInfo;
};

// The video, picture and playlist types, after the defined audio types.
constexpr FixedProtocolInfo kFixedProtocolInfos[] = {
    {u".m3u", u"http-get:*:audio/mpegurl:*"},
    {u".avi", u"http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=01"},
    {u".divx", u"http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=01"},
    {u".xvid", u"http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=01"},
    {u".mp4", u"http-get:*:video/mp4:DLNA.ORG_OP=01"},
    {u".mpg", u"http-get:*:video/mpeg:DLNA.ORG_OP=01"},
    {u".wmv", u"http-get:*:video/x-ms-wmv:DLNA.ORG_OP=01"},
    {u".asf", u"http-get:*:video/x-ms-asf:DLNA.ORG_OP=01"},
    {u".jpg", u"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG"},
    {u".bmp", u"http-get:*:image/bmp:DLNA.ORG_PN=BMP_LRG"},
    {u".gif", u"http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG"},
    {u".tif", u"http-get:*:image/tiff:DLNA.ORG_PN=TIFF_LRG"},
    {u".jp2", u"http-get:*:image/jp2:DLNA.ORG_PN=JPEG_LRG"},
    {u".png", u"http-get:*:image/png:DLNA.ORG_PN=PNG_LRG"},
};

struct FixedContentType {
    std::u16string_view ending;
    const char* type;
};

// Content types by the end of a path, when no defined audio type matched.
constexpr FixedContentType kFixedContentTypes[] = {
    {u".htm", "text/html"},        {u".html", "text/html"},           {u".xml", "text/xml; charset=\"utf-8\""},
    {u".mpg", "video/mpeg"},       {u".avi", "video/avi"},            {u".divx", "video/avi"},
    {u".wmv", "video/x-ms-wmv"},   {u".jpg", "image/jpeg"},
};

// The rate and channel variants SourceProtocolInfo lists for a plain L16 row.
constexpr const char16_t* kL16Variants[] = {u"/L16;rate=44100;channels=1", u"/L16;rate=44100;channels=2",
                                            u"/L16;rate=48000;channels=1", u"/L16;rate=48000;channels=2"};

bool EndsWithNoCase(std::u16string_view text, std::u16string_view ending)
{
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // ending.
    return text.size() >= ending.size() && ExtensionEquals(text.substr(text.size() - ending.size()), ending);
}

bool IsSeparator(char16_t c)
{
    return c == u'/' || c == u'\\';
}

// Cuts the last folder name off folder (trailing separators first) and
// returns it; empty when nothing is left.
std::u16string_view PopFolderName(std::u16string_view& folder)
{
    while (!folder.empty() && IsSeparator(folder.back()))
        folder.remove_suffix(1);
    size_t start = folder.size();
    while (start > 0 && !IsSeparator(folder[start - 1]))
        --start;
    const std::u16string_view name = folder.substr(start);
    // The separator before the name stays on folder, and the next call strips it:
    // "/c2/b16/f44100/" returns "f44100" and leaves "/c2/b16/".
    folder = folder.substr(0, start);
    return name;
}

} // namespace

// Looks for the dot in the last path element alone: "/a.b/song" gives "." and "/a/song.flac" gives
// ".flac". The result is never empty, so a caller may cut off its first character.
XStr PathExtension(std::u16string_view path)
{
    const size_t dot = path.rfind(u'.');
    const size_t separator = path.find_last_of(u"/\\");
    if (dot == std::u16string_view::npos || (separator != std::u16string_view::npos && separator > dot))
        return XStr(u".");
    return XStr(path.substr(dot));
}

XStr clsDBInterface::MakeProtocolInfo(const XStr& extension, int32_t channels, int32_t rate)
{
    std::lock_guard lock(BrowseMutex);
    return ProtocolInfoFor(DefinedAudioTypes, extension, channels, rate);
}

XStr ProtocolInfoFor(const DefinedAudioTypeTable& types, const XStr& extension, int32_t channels, int32_t rate)
{
    const std::u16string_view ext = extension.View();
    if (ExtensionEquals(ext, u".l16")) {
        XStr text(u"http-get:*:audio/L16");
        // Zero means unknown. Unknown values and the defaults, 44100 and 2, are left out, so rate
        // 48000 with 1 channel gives "audio/L16;rate=48000;channels=1" while 44100 with 2 gives
        // plain "audio/L16".
        if (rate != 0 && rate != 44100)
            text.Append(XStr::Formatted(u";rate=%d", rate).View());
        if (channels != 0 && channels != 2)
            text.Append(XStr::Formatted(u";channels=%d", channels).View());
        text.Append(kLpcmParameters);
        return text;
    }
    // Unlike L16, both parameters are written out here, with 44100 and 2 standing in for zeros.
    if (ExtensionEquals(ext, u".l24"))
        return XStr::Formatted(u"http-get:*:audio/L24;rate=%d;channels=%d:*", rate == 0 ? 44100 : rate,
                               channels == 0 ? 2 : channels);
    // Searched before the fixed table, so a defined row for an extension listed there, such as
    // ".m3u", takes precedence.
    if (const DefinedAudioType* row = types.Find(ext))
        return row->ProtocolInfo;
    for (const FixedProtocolInfo& fixed : kFixedProtocolInfos) {
        if (ExtensionEquals(ext, fixed.extension))
            return XStr(fixed.protocolInfo);
    }
    return XStr(kOctetStream);
}

XStr GetSourceProtocolList()
{
    std::lock_guard lock(BrowseMutex);
    clsDBInterface* db = TheDBInterface.load();
    if (!db)
        return XStr();
    XStrList list;
    for (const auto& row : db->DefinedAudioTypes.Rows) {
        const XStr& protocolInfo = row->ProtocolInfo;
        // Several extensions can share one protocolInfo; a text already in the list is not added
        // again.
        if (list.Contains(protocolInfo.GetText(), false))
            continue;
        if (protocolInfo.Find(u"/L16") > 0) {
            for (const char16_t* variant : kL16Variants) {
                // The variant replaces "/L16" in place, so the rest of the row is kept:
                // "http-get:*:audio/L16:*" becomes "http-get:*:audio/L16;rate=44100;channels=1:*"
                // and three more.
                XStr copy = protocolInfo;
                copy.Replace(u"/L16", variant);
                list.Add(copy.GetText());
            }
        } else {
            list.Add(protocolInfo.GetText());
        }
    }
    return list.Join(u",");
}

// Returns false, leaving type untouched, only when there is no library object. A path that matches
// nothing still succeeds, with application/octet-stream.
bool GetEntityContentType(std::string_view path, std::string& type)
{
    std::lock_guard lock(BrowseMutex);
    clsDBInterface* db = TheDBInterface.load();
    if (!db)
        return false;
    XStr text;
    text.SetFromUtf8(path);
    const XStr extension = PathExtension(text.View());
    XStr chosen;
    if (ExtensionEquals(extension.View(), u".l16") || ExtensionEquals(extension.View(), u".l24")) {
        std::u16string name(u"audio/");
        // Builds the subtype from the extension without its dot, in upper case: ".l16" gives
        // "audio/L16".
        for (char16_t c : extension.View().substr(1))
            name.push_back((c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c);
        chosen = XStr(std::u16string_view(name));
        int32_t bits = 0;
        int32_t channels = 0;
        int32_t rate = 0;
        // A string_view need not end in a null character, which the C string parameter below
        // requires.
        const std::string terminated(path);
        // The format comes from the folder names: "/c2/b16/f44100/x.l16" gives
        // "audio/L16;rate=44100;channels=2". Without such folders the bare type is served, and a
        // zero value adds no parameter.
        if (ParsePcmFormatFromPath(terminated.c_str(), bits, channels, rate)) {
            if (rate != 0)
                chosen.Append(XStr::Formatted(u";rate=%d", rate).View());
            if (channels != 0)
                chosen.Append(XStr::Formatted(u";channels=%d", channels).View());
        }
    } else if (const DefinedAudioType* row = db->DefinedAudioTypes.FindEndOf(text.View())) {
        chosen = row->MimeType;
    } else if (ExtensionEquals(extension.View(), u".m3u")) {
        type = "audio/mpegurl";
        return true;
    } else {
        // Set before the search so that it stands when no ending matches; the first match replaces
        // it.
        type = "application/octet-stream";
        for (const FixedContentType& fixed : kFixedContentTypes) {
            if (EndsWithNoCase(text.View(), fixed.ending)) {
                type = fixed.type;
                break;
            }
        }
        return true;
    }
    TracePrint(u"\r\nServe Entity Set to: %s", chosen);
    // A header holds ASCII: anything else a user wrote into the audio types
    // file is left out.
    type.clear();
    for (char16_t c : chosen.View()) {
        // The range also drops CR and LF, which would otherwise end the header line early.
        if (c >= 0x20 && c <= 0x7E)
            type.push_back(static_cast<char>(c));
    }
    return true;
}

// Reads the format from the three folders above the file, innermost first: rate "f", bits "b",
// channels "c". For "/c2/b16/f44100/x.l16" that is 44100, 16 and 2. On failure all three outputs
// are zero.
bool ParsePcmFormatFromPath(const char* path, int32_t& bits, int32_t& channels, int32_t& rate)
{
    bits = channels = rate = 0;
    if (!path)
        return false;
    XStr text;
    text.SetFromUtf8(path);
    std::u16string_view folder = text.View();
    const size_t separator = folder.find_last_of(u"/\\");
    // Drops the file name. A path without a separator leaves no folder, so the letter test below
    // fails.
    folder = separator == std::u16string_view::npos ? std::u16string_view() : folder.substr(0, separator + 1);
    const std::u16string_view ratePart = PopFolderName(folder);
    const std::u16string_view bitsPart = PopFolderName(folder);
    const std::u16string_view channelsPart = PopFolderName(folder);
    const auto marked = [](std::u16string_view part, char16_t letter) { return !part.empty() && part[0] == letter; };
    // All three letters must match, in lower case, before an output is written, so a partly
    // matching path yields no half-filled format.
    if (!marked(ratePart, u'f') || !marked(bitsPart, u'b') || !marked(channelsPart, u'c'))
        return false;
    const auto number = [](std::u16string_view part) {
        return static_cast<int32_t>(ParseInt64(XStr(part.substr(1))));
    };
    rate = number(ratePart);
    bits = number(bitsPart);
    channels = number(channelsPart);
    return true;
}

bool PromisesConnectionStalling(std::string_view protocolInfo)
{
    // The fourth field follows the third ':'.
    size_t at = 0;
    // Each round moves just past the next ':', so at ends on the first character of the fourth
    // field. Fewer than three colons means there is no such field.
    for (int field = 0; field < 3; ++field) {
        at = protocolInfo.find(':', at);
        if (at == std::string_view::npos)
            return false;
        ++at;
    }
    constexpr std::string_view kFlags = "DLNA.ORG_FLAGS=";
    std::string_view rest = protocolInfo.substr(at);
    for (;;) {
        const size_t end = rest.find(';');
        // With no ';' left, end is npos and substr takes the whole remainder, so the last
        // parameter is examined too.
        const std::string_view parameter = rest.substr(0, end);
        if (parameter.starts_with(kFlags)) {
            const std::string_view digits = parameter.substr(kFlags.size());
            // The first eight hex digits hold the primary flags; whatever follows them is ignored.
            // A shorter value or a non-hex digit among the eight counts as no promise.
            if (digits.size() < 8)
                return false;
            uint32_t primary = 0;
            for (char d : digits.substr(0, 8)) {
                uint32_t value;
                if (d >= '0' && d <= '9')
                    value = static_cast<uint32_t>(d - '0');
                else if (d >= 'a' && d <= 'f')
                    value = static_cast<uint32_t>(d - 'a' + 10);
                else if (d >= 'A' && d <= 'F')
                    value = static_cast<uint32_t>(d - 'A' + 10);
                else
                    return false;
                primary = primary << 4 | value;
            }
            // Bit 21 is 0x00200000: "01700000" has it set and gives true, "01500000" does not and
            // gives false. The first flags parameter decides, and later ones are not read.
            constexpr uint32_t kConnectionStalling = 1u << 21;
            return (primary & kConnectionStalling) != 0;
        }
        if (end == std::string_view::npos)
            return false;
        rest.remove_prefix(end + 1);
    }
}
