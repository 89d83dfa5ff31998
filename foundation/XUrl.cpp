/*
 * Splits http and https addresses into scheme, host, port and path, puts addresses together again
 * from those parts, and converts text to and from percent-encoding. Parse fills the fields that
 * ToText later joins with another path. Decoding collects plain bytes and reads them as UTF-8 only
 * at the end, since one character may be spread over several escapes.
 */
#include "foundation/XUrl.h"

#include "foundation/KTText.h"
#include "foundation/internal/NetText.h"

#include <algorithm>

#include <string>
#include <string_view>

namespace {

using nettext::StartsWithNoCase;

// Gives -1 for anything but a hex digit, which UrlDecode uses to recognise a malformed escape.
int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

bool HasControlCharacter(std::u16string_view text)
{
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& out, char32_t c)
{
    // U+00FC, for example, takes the two-byte form: 0xC0 | 3 is C3 and 0x80 | 0x3C is BC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

// Text without "://" is taken as http. "host:8080/a/b" gives the host "host", port 8080 and the
// path "/a/b". After a false result https and path may already have changed, while host and port
// are set only on success.
bool XUrlParts::Parse(const XStr& text)
{
    https = false;
    std::u16string_view rest = text.View();
    if (HasControlCharacter(rest))
        return false;
    if (rest.find(u"://") != std::u16string_view::npos) {
        if (StartsWithNoCase(rest, u"http://")) {
            rest.remove_prefix(7);
        } else if (StartsWithNoCase(rest, u"https://")) {
            rest.remove_prefix(8);
            https = true;
        } else {
            return false;
        }
    }

    std::u16string_view hostPort = rest;
    size_t slash = rest.find(u'/');
    // A slash at the very start leaves no host.
    if (slash == 0)
        return false;
    if (slash == std::u16string_view::npos) {
        path = u"/";
    } else {
        path = XStr(rest.substr(slash));
        hostPort = rest.substr(0, slash);
    }

    size_t colon = hostPort.rfind(u':');
    if (colon == 0)
        return false;
    if (colon == std::u16string_view::npos) {
        host = XStr(hostPort);
        port = https ? 443 : 80;
        return true;
    }
    int64_t number = nettext::ReadLenientDecimal(hostPort.substr(colon + 1), 65535);
    if (number < 1 || number > 65535)
        return false;
    host = XStr(hostPort.substr(0, colon));
    port = static_cast<int32_t>(number);
    return true;
}

// The port is written only when it differs from the scheme's default. A newPath starting with "/"
// replaces the whole path; any other is resolved against the directory of the current one, so
// "/a/b.m3u" and "c.mp3" give "/a/c.mp3".
XStr XUrlParts::ToText(const XStr& newPath) const
{
    XStr out(https ? u"https://" : u"http://");
    out += host;
    if (port != (https ? 443 : 80))
        out += XStr::Formatted(u":%i", port);
    if (newPath.View().starts_with(u'/')) {
        out += newPath;
        return out;
    }
    std::u16string_view current = path.View();
    size_t lastSlash = current.rfind(u'/');
    out.Append(lastSlash == std::u16string_view::npos ? std::u16string_view(u"/") : current.substr(0, lastSlash + 1));
    out += newPath;
    return out;
}

bool IsHttpUrl(const XStr& text)
{
    return StartsWithNoCase(text.View(), u"http://") || StartsWithNoCase(text.View(), u"https://");
}

XStr UrlEncode(const XStr& text)
{
    // A space is kept by the encoder and then written as "+".
    std::string encoded = KT::percentEncode(text.ToUtf8().c_str(), "-._ ");
    std::replace(encoded.begin(), encoded.end(), ' ', '+');
    return XStr(encoded.c_str(), true);
}

XStr UrlDecode(const XStr& text)
{
    std::u16string_view in = text.View();
    std::string bytes;
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        // Both digits must be present. An incomplete or malformed escape such as "%4" or "%zz"
        // falls through, and its "%" is kept as it stands.
        if (c == u'%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
            bytes += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else if (c == u'+') {
            bytes += ' ';
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            AppendUtf8(bytes, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (in[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // Has to be tested before the general surrogate case below, which would replace the
            // byte with U+FFFD.
            bytes += static_cast<char>(c - 0xDC00); // a byte of an undecodable name
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            AppendUtf8(bytes, 0xFFFD);
        } else {
            // Characters beyond ASCII keep their meaning as UTF-8 (taking only
            // their low 8 bits would turn "ü" into an invalid byte).
            AppendUtf8(bytes, c);
        }
    }
    XStr out;
    out.SetFromUtf8(bytes);
    return out;
}
