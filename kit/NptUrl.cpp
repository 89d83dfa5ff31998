/*
 * Parses, edits and prints URLs, and converts IPv4 addresses to and from text. The parsing
 * constructor takes off the fragment first, then scheme and authority, then the query, and what
 * remains is the path. It sets valid_ only once the authority has passed, so after an early return
 * some parts may be filled while the object stays invalid. Path and query are stored still
 * escaped, so ToRequestString gives them back as they came. NPT_UrlQuery works on such a raw
 * query, splitting it before it decodes.
 */
#include "kit/NptUrl.h"

#include "kit/internal/HttpParser.h"

#include "foundation/core/KTText.h"
#include "platform/NetSockets.h"

#include <cstring>

const NPT_IpAddress NPT_IpAddress::Any(0);
const NPT_IpAddress NPT_IpAddress::Loopback(0x7F000001);

NPT_String NPT_IpAddress::ToString() const
{
    return platform::FormatIPv4Address(address_);
}

NPT_Result NPT_IpAddress::Parse(const char* text)
{
    uint32_t value = 0;
    if (!text || !platform::ParseIPv4Address(text, value))
        return NPT_ERROR_INVALID_PARAMETERS;
    address_ = value;
    return NPT_SUCCESS;
}

NPT_String NPT_SocketAddress::ToString() const
{
    return address_.ToString() + ":" + std::to_string(port_);
}

namespace {

uint16_t DefaultPort(const NPT_String& scheme)
{
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return 0;
}

} // namespace

NPT_Url::NPT_Url(const char* url)
{
    if (!url)
        return;
    std::string_view text(url);
    for (char c : text) {
        // Control characters would end a request line or header early.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return;
    }
    // The fragment goes first because a "?" inside it must not start a query: "/a#b?c" has the
    // path "/a", the fragment "b?c" and no query.
    const size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        fragment_ = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    // A request target leaves scheme and host empty and the port 0, and the empty scheme makes
    // ToString leave out the whole front part.
    if (!text.empty() && text[0] == '/') {
        valid_ = true;
    } else {
        const size_t colon = text.find("://");
        if (colon == std::string_view::npos || colon == 0)
            return;
        scheme_ = text.substr(0, colon);
        for (char& c : scheme_)
            c = NPT_ToLowerAscii(c);
        text = text.substr(colon + 3);
        const size_t slash = text.find_first_of("/?");
        std::string_view authority = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
        // User information before the last "@" is dropped before the port is looked for, so a ":"
        // in it is not taken for the port's.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos)
            authority = authority.substr(at + 1);
        port_ = DefaultPort(scheme_);
        const size_t portColon = authority.rfind(':');
        if (portColon != std::string_view::npos) {
            const std::string_view digits = authority.substr(portColon + 1);
            uint64_t port = 0;
            // The length limit counts leading zeros too: "00080" has five digits and can pass,
            // "000080" is refused.
            if (digits.size() > 5 || !kit::internal::ParseDecimal(digits, port) || port == 0 || port > 65535)
                return;
            port_ = static_cast<uint16_t>(port);
            authority = authority.substr(0, portColon);
        }
        if (authority.empty())
            return;
        host_ = authority;
        valid_ = true;
    }
    const size_t question = text.find('?');
    if (question != std::string_view::npos) {
        query_ = text.substr(question + 1);
        // Recorded apart from the text so that "/a?" and "/a" still differ when printed.
        hasQuery_ = true;
        text = text.substr(0, question);
    }
    path_ = text.empty() ? "/" : NPT_String(text);
}

NPT_Url::NPT_Url(const char* scheme, const char* host, uint16_t port, const char* path, const char* query)
    : host_(host ? host : ""), port_(port), valid_(true)
{
    SetScheme(scheme);
    SetPath(path);
    SetQuery(query);
}

void NPT_Url::SetScheme(const char* scheme)
{
    // Lower case is needed by DefaultPort, which compares exactly: a scheme kept as "HTTP" would
    // make ToString print port 80.
    scheme_ = scheme ? scheme : "";
    for (char& c : scheme_)
        c = NPT_ToLowerAscii(c);
}

void NPT_Url::SetQuery(const char* query)
{
    query_ = query ? query : "";
    hasQuery_ = query != nullptr;
}

NPT_String NPT_Url::ToString(bool withFragment) const
{
    NPT_String out;
    if (!scheme_.empty()) {
        out = scheme_ + "://" + host_;
        // A scheme without a known default compares with 0, so its port is printed unless it is 0.
        if (port_ != DefaultPort(scheme_))
            out += ":" + std::to_string(port_);
    }
    out += ToRequestString();
    if (withFragment && !fragment_.empty())
        out += "#" + fragment_;
    return out;
}

NPT_String NPT_Url::ToRequestString() const
{
    NPT_String out = path_.empty() ? NPT_String("/") : path_;
    if (hasQuery_)
        out += "?" + query_;
    return out;
}

NPT_String NPT_Url::PercentEncode(const char* text, const char* chars, bool encodePercents)
{
    static const char hex[] = "0123456789ABCDEF";
    NPT_String out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // The percent sign obeys encodePercents alone, even when chars lists it. Pass false for
        // text that is already escaped, or "%20" becomes "%2520".
        const bool encode = c < 0x20 || c > 126 || (c == '%' && encodePercents) || (chars && c != '%' && std::strchr(chars, c));
        if (encode) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

NPT_String NPT_Url::PercentDecode(const char* text)
{
    NPT_String out;
    if (!text)
        return out;
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) {
        // Both digits must lie within the text: "%41" becomes "A", while "%4" is copied as it is.
        // Decoded bytes are not looked at again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < length) {
            const int high = KT::hexValue(text[i + 1]);
            const int low = KT::hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

NPT_String NPT_UrlQuery::UrlDecode(const char* text)
{
    NPT_String plus = text ? text : "";
    // Plus signs are replaced before the escapes are decoded, so an escaped plus survives:
    // "a+b%2Bc" becomes "a b+c".
    for (char& c : plus) {
        if (c == '+')
            c = ' ';
    }
    return NPT_Url::PercentDecode(plus.c_str());
}

NPT_UrlQuery::NPT_UrlQuery(const char* query)
{
    if (!query || !*query)
        return;
    std::string_view text(query);
    for (;;) {
        const size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        // Empty pieces are skipped, so "a=1&&b" gives two fields. Splitting on the raw text keeps
        // an escaped "&" or "=" inside its name or value.
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            Field field;
            field.m_Name = UrlDecode(NPT_String(piece.substr(0, eq)).c_str());
            if (eq != std::string_view::npos)
                field.m_Value = UrlDecode(NPT_String(piece.substr(eq + 1)).c_str());
            fields_.push_back(std::move(field));
        }
        if (amp == std::string_view::npos)
            break;
        text = text.substr(amp + 1);
    }
}

const char* NPT_UrlQuery::GetField(const char* name) const
{
    // Names compare with case, after decoding. The returned pointer belongs to the field and is
    // valid only while this object lives unchanged.
    for (const Field& f : fields_) {
        if (f.m_Name == name)
            return f.m_Value.c_str();
    }
    return nullptr;
}
