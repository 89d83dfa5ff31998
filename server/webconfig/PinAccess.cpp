/*
 * Guards the site with a PIN, kept in the first line of a file as a salted PBKDF2 record, and with
 * session tokens kept in memory. CheckPinGate lets a request through when no PIN is set or when
 * its cookie names a live session; otherwise it redirects to the PIN page. CheckPin verifies an
 * entered PIN and slows repeated failures per peer address, and SetPinCookie opens the session.
 * One lock guards both the sessions and the failure table, but not the file. StorePin ends all
 * sessions, so a new cookie must be set after it, not before.
 */
#include "server/webconfig/PinAccess.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XStrList.h"
#include "kit/NptHttp.h"
#include "platform/SecureRandom.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/FormToken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace {

// A record is four fields joined by "$": this scheme, the iteration count, the salt as 32 hex
// digits and the hash as 64.
constexpr std::string_view kRecordScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// A record names its own strength; a hand-edited file cannot make one check
// take minutes.
constexpr long kMaxRecordIterations = 10000000;

// The PIN page must be free, or the redirect to it would redirect again without end. The other
// three are the style sheet, script and icon that every page's head links to.
constexpr std::string_view kGateFreePaths[] = {"/authorize", "/tundo.css", "/tundo.js", "/tundo.png"};

std::string ToHex(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += KT::toHex(bytes[i], 2, false);
    return text;
}

// The length must match exactly, which also keeps the reads below in range. After a false result,
// out may be partly filled.
bool FromHex(std::string_view text, uint8_t* out, size_t count)
{
    if (text.size() != count * 2)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const int high = KT::hexValue(static_cast<unsigned char>(text[2 * i]));
        const int low = KT::hexValue(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        // For example "2f" gives 2 * 16 + 15 = 47.
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

struct PinRecord {
    int iterations = 0;
    uint8_t salt[kSaltBytes] = {};
    uint8_t hash[kHashBytes] = {};
};

// A line in the record form; false for any other text (a plain PIN).
bool ParsePinRecord(std::string_view line, PinRecord& record)
{
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a "$" and the fourth takes all that is left, so a surplus
        // "$" lands in the hash field and fails as hex there.
        const size_t end = i < 3 ? line.find('$') : line.size();
        if (end == std::string_view::npos)
            return false;
        parts[i] = line.substr(0, end);
        line.remove_prefix(i < 3 ? end + 1 : end);
    }
    // At most 8 digits means at most 99999999, which fits a 32-bit long, so the sum below cannot
    // overflow before the limit is tested.
    if (parts[0] != kRecordScheme || parts[1].empty() || parts[1].size() > 8)
        return false;
    long iterations = 0;
    for (char c : parts[1]) {
        if (c < '0' || c > '9')
            return false;
        iterations = iterations * 10 + (c - '0');
    }
    if (iterations < 1 || iterations > kMaxRecordIterations)
        return false;
    record.iterations = static_cast<int>(iterations);
    return FromHex(parts[2], record.salt, kSaltBytes) && FromHex(parts[3], record.hash, kHashBytes);
}

// The salt must have kSaltBytes bytes and out must have room for kHashBytes. False means the
// library failed, not that the PIN is wrong.
bool HashPin(std::string_view pinUtf8, const uint8_t* salt, int iterations, uint8_t* out)
{
    return PKCS5_PBKDF2_HMAC(pinUtf8.data(), static_cast<int>(pinUtf8.size()), salt, static_cast<int>(kSaltBytes),
                             iterations, EVP_sha256(), static_cast<int>(kHashBytes), out)
        == 1;
}

// Blanks (U+0020 only) removed at the end, then at the start.
std::u16string_view Trimmed(std::u16string_view piece)
{
    while (!piece.empty() && piece.back() == u' ')
        piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == u' ')
        piece.remove_prefix(1);
    return piece;
}

// A steady clock keeps delays and session ends unaffected when the system time is set.
std::chrono::steady_clock::time_point RealClock()
{
    return std::chrono::steady_clock::now();
}

XStr DefaultPinFilePath()
{
    const XStr folder = GetDataFolder();
    // Without a data folder there is nowhere to keep a PIN (and no path may
    // fall back to the working folder).
    return folder.IsEmpty() ? XStr() : folder.JoinPath(u"PIN.txt");
}

} // namespace

// Splits the header at semicolons: "a=1; b" gives "a" with the value "1" and "b" without one. A
// request without the header gives an empty list.
FormFieldList ParseCookies(const NPT_HttpRequest& request)
{
    FormFieldList cookies;
    const NPT_String* header = request.GetHeaders().GetHeaderValue("Cookie");
    if (!header)
        return cookies;
    XStr text;
    text.SetFromUtf8(*header);
    const std::u16string_view all = text.View();
    size_t start = 0;
    for (;;) {
        // When no semicolon is left, find returns npos and min turns it into the text's length,
        // which marks the last piece.
        const size_t end = std::min(all.find(u';', start), all.size());
        const std::u16string_view piece = Trimmed(all.substr(start, end - start));
        // Only the first equals sign splits, so "a=b=c" gives "a" the value "b=c".
        const size_t equals = piece.find(u'=');
        if (equals != std::u16string_view::npos)
            cookies.Add(XStr(piece.substr(0, equals))) = XStr(piece.substr(equals + 1));
        else
            cookies.Add(XStr(piece));
        if (end == all.size())
            return cookies;
        start = end + 1;
    }
}

// Returns an empty string when hashing fails; callers must test for it before they write the
// record.
std::string MakePinRecord(std::string_view pinUtf8, const uint8_t salt[16], int iterations)
{
    uint8_t hash[kHashBytes];
    if (!HashPin(pinUtf8, salt, iterations, hash))
        return {};
    return std::string(kRecordScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt, kSaltBytes) + "$"
        + ToHex(hash, kHashBytes);
}

PinAuthority::PinAuthority() : PinAuthority(DefaultPinFilePath(), kPinHashIterations, RealClock) {}

PinAuthority::PinAuthority(XStr pinFilePath, int iterations, Clock clock)
    : pinFile_(std::move(pinFilePath)), iterations_(iterations), clock_(std::move(clock))
{
}

// Reads the file each time instead of keeping a copy, so a PIN changed on disk counts from the
// next check. No path and no lines both read as no PIN.
XStr PinAuthority::ReadPinLine() const
{
    if (pinFile_.IsEmpty())
        return XStr();
    XStrList lines;
    ReadLineListFile(pinFile_, lines, true);
    return lines.GetCount() > 0 ? lines.At(0) : XStr();
}

bool PinAuthority::IsPinSet() const
{
    return !ReadPinLine().IsEmpty();
}

// Without a stored PIN only the empty text matches. Otherwise the line is checked as a record if
// it parses as one, and compared as a plain PIN if not.
bool PinAuthority::VerifyPin(const XStr& text)
{
    const XStr line = ReadPinLine();
    if (line.IsEmpty())
        return text.IsEmpty();
    const std::string pin = text.ToUtf8();
    PinRecord record;
    if (ParsePinRecord(line.ToUtf8(), record)) {
        uint8_t hash[kHashBytes];
        return HashPin(pin, record.salt, record.iterations, hash) && CRYPTO_memcmp(hash, record.hash, kHashBytes) == 0;
    }
    const std::string plain = line.ToUtf8();
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    if (plain.size() != pin.size() || CRYPTO_memcmp(plain.data(), pin.data(), pin.size()) != 0)
        return false;
    // An older build wrote the PIN in plain: keep it as a record from now on.
    // When that fails the plain line stays valid and is tried again next time.
    uint8_t salt[kSaltBytes];
    // The PIN itself stays the same here, so unlike StorePin this leaves the open sessions alone.
    if (platform::FillSecureRandom(salt, sizeof salt)) {
        const std::string upgraded = MakePinRecord(pin, salt, iterations_);
        if (!upgraded.empty()) {
            XStrList lines;
            lines.Add(XStr(upgraded.c_str(), true).GetText());
            (void)WriteLineListFile(pinFile_, lines, true);
        }
    }
    return true;
}

// Works in three steps: refuse while the peer's delay runs, verify without the lock, then take the
// lock again to record the outcome. A refused attempt is not verified, even if the PIN is right,
// and does not lengthen the delay.
PinAuthority::Check PinAuthority::CheckPin(const XStr& text, uint32_t peer, unsigned& waitSeconds)
{
    using namespace std::chrono;
    waitSeconds = 0;
    {
        std::lock_guard guard(lock_);
        const auto now = clock_();
        auto entry = backoff_.find(peer);
        if (entry != backoff_.end() && now < entry->second.until) {
            const auto left = duration_cast<milliseconds>(entry->second.until - now).count();
            // Rounds up to whole seconds, so 1001 ms left gives (1001 + 999) / 1000 = 2.
            waitSeconds = static_cast<unsigned>((left + 999) / 1000);
            return Check::Refused;
        }
    }
    // The hash is slow on purpose: it runs outside the lock.
    const bool right = VerifyPin(text);
    // Other checks may have changed the table during the hash, so the entry is looked up afresh
    // and the earlier iterator is not reused. The clock is read again so that the delay starts
    // after the hash.
    std::lock_guard guard(lock_);
    const auto now = clock_();
    if (right) {
        backoff_.erase(peer);
        return Check::Accepted;
    }
    // Only an address not yet in a full table pushes another out, namely the one whose last
    // failure is oldest.
    if (backoff_.size() >= kMaxPinBackoffAddresses && backoff_.find(peer) == backoff_.end()) {
        auto oldest = std::min_element(backoff_.begin(), backoff_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        backoff_.erase(oldest);
    }
    Backoff& entry = backoff_[peer];
    entry.failures = std::min(entry.failures + 1, 16u);
    // The delay doubles with each failure: a count of 1 gives 1 second, 2 gives 2 and 5 gives 16,
    // up to kMaxPinBackoff. Holding the count at 16 keeps the shift at 15 or less, so it cannot
    // overflow.
    const seconds delay = std::min<seconds>(seconds(1LL << (entry.failures - 1)), kMaxPinBackoff);
    entry.until = now + delay;
    entry.lastSeen = now;
    return Check::Rejected;
}

// An empty text removes the PIN by storing an empty line, which ReadPinLine reads back as no PIN.
// Any other text gets a new salt, so storing the same PIN twice gives different records.
bool PinAuthority::StorePin(const XStr& text)
{
    if (pinFile_.IsEmpty())
        return false;
    XStrList lines;
    if (text.IsEmpty()) {
        lines.Add(u"");
    } else {
        uint8_t salt[kSaltBytes];
        if (!platform::FillSecureRandom(salt, sizeof salt))
            return false;
        const std::string record = MakePinRecord(text.ToUtf8(), salt, iterations_);
        if (record.empty())
            return false;
        lines.Add(XStr(record.c_str(), true).GetText());
    }
    if (!WriteLineListFile(pinFile_, lines, true))
        return false;
    // Reached only once the file is written: a failed save leaves everyone logged in, a successful
    // one makes every browser enter the new PIN.
    EndAllSessions();
    return true;
}

void PinAuthority::EndAllSessions()
{
    std::lock_guard guard(lock_);
    sessions_.clear();
}

bool PinAuthority::IsLiveSession(std::string_view token)
{
    std::lock_guard guard(lock_);
    const auto now = clock_();
    bool live = false;
    // Every session is compared, in constant time, so the answer's timing
    // tells nothing of the tokens held.
    for (auto i = sessions_.begin(); i != sessions_.end();) {
        const bool same = i->token.size() == token.size()
            && CRYPTO_memcmp(i->token.data(), token.data(), token.size()) == 0;
        // Only the session asked about is dropped here when it has expired; other expired ones
        // stay until NewSession clears them.
        if (same && now >= i->expires) {
            i = sessions_.erase(i);
            continue;
        }
        live = live || same;
        ++i;
    }
    return live;
}

// Returns an empty string when no random token could be made, and then no session is stored.
std::string PinAuthority::NewSession()
{
    Session session {NewRandomToken(), clock_() + kPinSessionLife};
    if (session.token.empty())
        return {};
    std::lock_guard guard(lock_);
    const auto now = clock_();
    // Expired sessions go first, so a live one is pushed out only when live ones alone fill the
    // table.
    std::erase_if(sessions_, [&](const Session& s) { return now >= s.expires; });
    if (sessions_.size() >= kMaxPinSessions) {
        // The session that would end first gives way.
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const Session& a, const Session& b) { return a.expires < b.expires; }));
    }
    sessions_.push_back(session);
    return session.token;
}

bool PinAuthority::IsPinAuthorized(const NPT_HttpRequest& request)
{
    // Without a PIN every request passes, with or without a cookie.
    if (!IsPinSet())
        return true;
    FormFieldList cookies = ParseCookies(request);
    const XStr* token = cookies.Find(XStr(kPinCookieName, true));
    if (!token)
        return false;
    return IsLiveSession(token->ToUtf8());
}

// The PIN is only tested for being empty and never goes into the cookie. It is not verified here,
// so the caller must have done that first.
void PinAuthority::SetPinCookie(NPT_HttpResponse& response, const XStr& pin)
{
    // The path covers every instance's pages, HttpOnly hides the token from scripts, and
    // SameSite=Strict keeps browsers from sending it with requests that other sites start.
    constexpr std::string_view kAttributes = "; Path=/; HttpOnly; SameSite=Strict";
    std::string cookie = std::string(kPinCookieName) + "=";
    if (pin.IsEmpty()) {
        // A Max-Age of 0 makes the browser drop the cookie at once; the session on the server is
        // not ended by this.
        cookie += "deleted; Max-Age=0";
    } else {
        const std::string token = NewSession();
        if (token.empty())
            return; // no random bytes: the browser must enter the PIN again
        // Max-Age counts seconds, so kPinSessionLife must be a duration in seconds for cookie and
        // session to end together.
        cookie += token + "; Max-Age=" + std::to_string(kPinSessionLife.count());
    }
    cookie += kAttributes;
    response.GetHeaders().AddHeader("Set-Cookie", cookie.c_str());
}

// Null means the request may go on; otherwise the caller owns the returned redirect and sends it
// in place of the page.
std::unique_ptr<NPT_HttpResponse> PinAuthority::CheckPinGate(const NPT_HttpRequest& request,
                                                             std::string_view routedPath)
{
    for (std::string_view path : kGateFreePaths) {
        // The whole path must match, so nothing below a free path is free as well.
        if (routedPath == path)
            return nullptr;
    }
    if (IsPinAuthorized(request))
        return nullptr;
    auto response = std::make_unique<NPT_HttpResponse>(307, "Please enter PIN", NPT_HTTP_PROTOCOL_1_0);
    response->GetHeaders().SetHeader("Location", "/authorize");
    return response;
}

XStr PinAuthority::BackoffMessage(unsigned waitSeconds)
{
    return XStr::Formatted(u"Too many wrong PINs, try again in %u seconds.", waitSeconds);
}
