#include "server/webconfig/SiteAccess.h"

#include "foundation/core/XStr.h"
#include "platform/NetInterfaces.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/RequestParameters.h"

#include <algorithm>

namespace {

// A dotted quad of four decimal numbers 0..255 without leading zeros beyond
// one digit; false for anything else (names, IPv6, shortened forms).
bool ParseDottedQuad(std::string_view text, uint32_t& address)
{
    address = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all that is left, so in "1.2.3.4.5" it is "4.5" and fails at the
        // dot. Allowing at most three characters keeps the value at 999 or less, so it cannot
        // overflow before the range check.
        const size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 || end > 3)
            return false;
        const std::string_view digits = text.substr(0, end);
        if (digits.size() > 1 && digits[0] == '0')
            return false;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255)
            return false;
        address = (address << 8) | value;
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return text.empty();
}

bool FieldHoldsToken(std::string_view body, const NPT_String& contentType)
{
    if (contentType == kUrlEncodedType) {
        FormFieldList fields;
        XStr text;
        // Fields after a null byte are not seen; without one, find gives npos and the whole body
        // is taken.
        text.SetFromUtf8(body.substr(0, body.find('\0')));
        ParseFormFields(fields, text);
        const XStr* token = fields.Find(kFormTokenField);
        return token && IsSiteFormToken(token->ToUtf8());
    }
    XStr boundary;
    if (!GetMultipartBoundary(contentType, boundary))
        return false;
    bool found = false;
    ForEachMultipartPart(body, boundary, [&](const MultipartPart& part) {
        if (!part.name.Equals(kFormTokenField))
            return true;
        found = IsSiteFormToken(part.data);
        return false;
    });
    return found;
}

} // namespace

LocalAddressCache::LocalAddressCache() : LocalAddressCache(platform::ListUpIPv4Addresses) {}

LocalAddressCache::LocalAddressCache(Lister lister) : lister_(std::move(lister)) {}

bool LocalAddressCache::Contains(uint32_t address)
{
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // read_ forces the first listing, because a readAt_ at the clock's epoch says nothing about
    // age.
    if (!read_ || now - readAt_ >= std::chrono::seconds(1)) {
        std::vector<uint32_t> fresh;
        // A failed listing keeps the addresses known so far. The time moves on even then, so the
        // next attempt waits a second too.
        if (lister_(fresh))
            addresses_ = std::move(fresh);
        readAt_ = now;
        read_ = true;
    }
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

bool IsAllowedHost(const NPT_String* host, uint16_t serverPort, LocalAddressCache& addresses)
{
    if (!host)
        return false;
    std::string_view name = *host;
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        // The port is compared as text: with server port 8080, "localhost:8080" passes, while
        // "localhost:" and "localhost:08080" do not. A bracketed IPv6 host ends here or at the
        // quad parser.
        const std::string_view port = name.substr(colon + 1);
        if (port != std::to_string(serverPort))
            return false;
        name = name.substr(0, colon);
    }
    if (NPT_EqualsNoCase(name, "localhost"))
        return true;
    uint32_t address = 0;
    if (!ParseDottedQuad(name, address))
        return false;
    return (address >> 24) == 127 || addresses.Contains(address);
}

bool IsLocalRequest(const NPT_HttpRequestContext& context)
{
    return context.GetRemoteAddress().GetIpAddress() == context.GetLocalAddress().GetIpAddress();
}

HeadOrigin CheckHeadOrigin(const NPT_HttpRequest& request)
{
    const NPT_HttpHeaders& headers = request.GetHeaders();
    if (const NPT_String* origin = headers.GetHeaderValue("Origin")) {
        const NPT_String* host = headers.GetHeaderValue("Host");
        if (!host || !NPT_EqualsNoCase(*origin, "http://" + *host))
            return HeadOrigin::Foreign;
    }
    // A token header settles the matter alone: a wrong one is Foreign even if the body holds the
    // right token.
    if (const NPT_String* token = headers.GetHeaderValue(kFormTokenHeader))
        return IsSiteFormToken(*token) ? HeadOrigin::Confirmed : HeadOrigin::Foreign;
    return HeadOrigin::TokenInBody;
}

bool IsSameSitePost(const NPT_HttpRequest& request)
{
    switch (CheckHeadOrigin(request)) {
    case HeadOrigin::Foreign:
        return false;
    case HeadOrigin::Confirmed:
        return true;
    case HeadOrigin::TokenInBody:
        break;
    }
    const NPT_HttpEntity* entity = request.GetEntity();
    if (!entity)
        return false;
    const RequestBody body(request);
    return body.IsPresent() && FieldHoldsToken(body.Bytes(), entity->GetContentType());
}

bool AnnouncesBody(const NPT_HttpRequest& request)
{
    const NPT_HttpHeaders& headers = request.GetHeaders();
    if (headers.GetHeaderValue("Transfer-Encoding"))
        return true;
    const NPT_String* length = headers.GetHeaderValue("Content-Length");
    // Only the text "0" counts as no body, so "00" or an empty value announces one.
    return length && NPT_TrimBlanks(std::string_view(*length)) != "0";
}

void AddSiteHeaders(NPT_HttpResponse& response)
{
    NPT_HttpHeaders& headers = response.GetHeaders();
    headers.SetHeader("X-Frame-Options", "DENY");
    headers.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
    headers.SetHeader("X-Content-Type-Options", "nosniff");
}

std::unique_ptr<NPT_HttpResponse> MakeRefusal(int status, const char* reason, std::string_view text)
{
    auto response = std::make_unique<NPT_HttpResponse>(status, reason, NPT_HTTP_PROTOCOL_1_1);
    PLT_HttpHelper::SetBody(*response, NPT_String(text), "text/plain; charset=utf-8");
    return response;
}
