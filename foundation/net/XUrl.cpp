/*
 * Splits an http or https address into a scheme flag, host, port and path, and joins such parts
 * into text again. Parse fills the members that ToText reads, so a relative or absolute path can
 * be resolved against an address parsed earlier. UrlEncode and UrlDecode stand apart from both:
 * Parse stores the path with its escapes untouched.
 */
#include "foundation/net/XUrl.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XUtf8.h"
#include "foundation/net/internal/NetText.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using nettext::StartsWithNoCase;

bool HasControlCharacter(std::u16string_view text)
{
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

} // namespace

// Members are written as parsing proceeds, so after a false return they may mix new and old
// values. Text without "://" is taken as http.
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
    if (slash == 0)
        return false;
    if (slash == std::u16string_view::npos) {
        path = u"/";
    } else {
        path = XStr(rest.substr(slash));
        hostPort = rest.substr(0, slash);
    }

    // Only the part before the first slash is searched, so in "example.com:8080/a:b" the port is
    // 8080 and the second colon stays in the path.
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
    // A relative path replaces everything after the last slash: with path "/a/b.html", "c.png"
    // gives "/a/c.png".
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
    using KT::hexValue;
    std::u16string_view in = text.View();
    // Bytes are gathered first and converted once at the end, because one character may span
    // several escapes: "%C3%BC" becomes C3 BC, a single "ü".
    std::string bytes;
    size_t plainStart = 0;
    // Characters other than escapes and "+" keep their meaning: they are
    // written as their own UTF-8 bytes (taking only their low 8 bits would
    // turn "ü" into an invalid byte).
    auto flushPlain = [&](size_t end) {
        bytes += Utf16ToUtf8(in.substr(plainStart, end - plainStart));
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        // An incomplete or non-hex escape fails this test and stays in the plain run, so "50%"
        // comes through unchanged.
        if (c == u'%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            flushPlain(i);
            bytes += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            // The loop's own increment steps past the last digit; in "a%20b" i goes from 1 to 3
            // and the next plain run starts at 4.
            i += 2;
            plainStart = i + 1;
        } else if (c == u'+') {
            flushPlain(i);
            bytes += ' ';
            plainStart = i + 1;
        }
    }
    flushPlain(in.size());
    XStr out;
    out.SetFromUtf8(bytes);
    return out;
}
