#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/FormFieldList.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class NPT_HttpRequest;
class NPT_HttpResponse;

// The PIN that locks the configuration site, and the browser sessions it
// opens.
//
// The PIN is one for the whole site, kept in "PIN.txt" of the data folder (a
// line-list file; its first non-empty line counts) as a salted, slow hash:
// "pbkdf2-sha256$<iterations>$<32 hex digits of salt>$<64 hex digits>". Any
// other line is a PIN written in plain by an older build: it is accepted as it
// is and replaced by a record the first time it is entered.
//
// A browser that entered the PIN gets a session: the cookie "TundoUPnP-PIN"
// holding 16 random bytes in hexadecimal, valid for an hour. Wrong PINs make
// the peer address that sent them wait before its next try: 1 second after
// the first, doubling up to 300 seconds, until a right PIN.

inline constexpr const char* kPinCookieName = "TundoUPnP-PIN";
inline constexpr int kPinHashIterations = 600000;
inline constexpr std::chrono::seconds kPinSessionLife {3600};
inline constexpr size_t kMaxPinSessions = 64;
inline constexpr size_t kMaxPinBackoffAddresses = 1024;
inline constexpr std::chrono::seconds kMaxPinBackoff {300};

// The cookies of a request's first "Cookie" header as (name, value) pairs in
// order: pieces between ";" trimmed of blanks, split at their first "=".
FormFieldList ParseCookies(const NPT_HttpRequest& request);

// The record of a PIN under a salt (16 bytes); empty when hashing failed.
std::string MakePinRecord(std::string_view pinUtf8, const uint8_t salt[16], int iterations);

class PinAuthority {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The PIN of the data folder's "PIN.txt" with the real clock.
    PinAuthority();
    // For tests: another file, hash strength and clock.
    PinAuthority(XStr pinFilePath, int iterations, Clock clock);
    PinAuthority(const PinAuthority&) = delete;
    PinAuthority& operator=(const PinAuthority&) = delete;

    const XStr& GetPinFilePath() const { return pinFile_; }
    // Whether the PIN file holds a non-empty line (a file that cannot be read
    // holds none).
    bool IsPinSet() const;

    enum class Check {
        Accepted,
        Rejected,
        // The peer entered a wrong PIN too recently: nothing was checked.
        Refused,
    };
    // Checks text against the PIN for a peer address: with no PIN set only
    // the empty text is right. A right plain PIN line is rewritten as a record.
    // On Refused, waitSeconds says how long the peer must still wait.
    Check CheckPin(const XStr& text, uint32_t peer, unsigned& waitSeconds);
    // Writes the record of text (or, for the empty text, an empty line, which
    // removes the PIN); when written, every session ends. False when the file
    // keeps its old content.
    [[nodiscard]] bool StorePin(const XStr& text);

    // Whether the request may pass: no PIN set, or a live session in its
    // first "TundoUPnP-PIN" cookie. An expired session met here is removed.
    bool IsPinAuthorized(const NPT_HttpRequest& request);
    // Adds a Set-Cookie header: a new session for a non-empty PIN, the removal
    // of the cookie for the empty one.
    void SetPinCookie(NPT_HttpResponse& response, const XStr& pin);
    // The PIN gate: null when the request may go on to its page, else the
    // answer that sends the browser to "/authorize". routedPath is the
    // request's path without an instance prefix.
    std::unique_ptr<NPT_HttpResponse> CheckPinGate(const NPT_HttpRequest& request, std::string_view routedPath);

    // The text a refused peer sees.
    static XStr BackoffMessage(unsigned waitSeconds);

private:
    struct Session {
        std::string token;
        std::chrono::steady_clock::time_point expires;
    };
    struct Backoff {
        unsigned failures = 0;
        std::chrono::steady_clock::time_point until;
        std::chrono::steady_clock::time_point lastSeen;
    };

    // The first non-empty line of the PIN file, or empty.
    XStr ReadPinLine() const;
    bool VerifyPin(const XStr& text);
    void EndAllSessions();
    bool IsLiveSession(std::string_view token);
    std::string NewSession();

    XStr pinFile_;
    int iterations_;
    Clock clock_;

    std::mutex lock_; // sessions_ and backoff_
    std::vector<Session> sessions_;
    std::map<uint32_t, Backoff> backoff_;
};
