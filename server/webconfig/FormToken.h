#pragma once

#include <string>
#include <string_view>

// The site's form token: a secret that every page carries and every POST must
// send back, so that a page of another site (or of another port of this
// computer) cannot make the browser change settings: it can send the browser's
// cookies, but it cannot read the token.

// The names the token travels under: the hidden form field, the request
// header that the site script sends, and the "meta" element of every page's
// head that the script reads it from.
inline constexpr const char16_t* kFormTokenField = u"TundoCSRF";
inline constexpr const char* kFormTokenHeader = "X-Tundo-CSRF";
inline constexpr const char16_t* kFormTokenMetaName = u"tundo-csrf";

// 16 bytes from the system's random source as 32 lower-case hexadecimal
// digits; empty when the system gives none.
std::string NewRandomToken();

// NewRandomToken, drawn once per process (a page loaded before the web-configuration
// child restarted carries an old token and is refused). Empty when the system
// gave no random bytes, which refuses every POST.
const std::string& SiteFormToken();

// Whether offered equals the site's token, compared in constant time.
bool IsSiteFormToken(std::string_view offered);
