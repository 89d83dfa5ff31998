/*
 * Draws one random token per process, on first use, and compares what requests offer with it; the
 * static local is initialised once even when threads race.
 */
#include "server/webconfig/FormToken.h"

#include "foundation/core/KTText.h"
#include "platform/SecureRandom.h"

#include <openssl/crypto.h>

#include <cstdint>

std::string NewRandomToken()
{
    uint8_t bytes[16];
    if (!platform::FillSecureRandom(bytes, sizeof bytes))
        return {};
    std::string text;
    for (uint8_t b : bytes)
        text += KT::toHex(b, 2, false);
    return text;
}

const std::string& SiteFormToken()
{
    static const std::string token = NewRandomToken();
    return token;
}

bool IsSiteFormToken(std::string_view offered)
{
    const std::string& token = SiteFormToken();
    // Without the first test, an empty offer would match an empty token. CRYPTO_memcmp needs equal
    // lengths.
    if (token.empty() || offered.size() != token.size())
        return false;
    return CRYPTO_memcmp(offered.data(), token.data(), token.size()) == 0;
}
