#pragma once

#include "foundation/core/XStr.h"
#include "foundation/net/XHttpClient.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

// Reads a byte source named by a local path or by an "http://" or "https://"
// address through one interface: open by name, read in order, close. Over HTTP
// it sends one GET with its user agent, follows up to three redirects (each on
// a new connection, never from https to plain http), accepts only a 2xx answer
// and keeps its content type. One object per reading thread.
class XUrlFile {
public:
    // How long an HTTP fetch may take. A caller tells a finite document from
    // a live stream by this, before Open.
    enum class BodyTime {
        // A stream (a radio station's audio) runs for as long as it sends:
        // each request's connect and head share one time-out (the
        // connection's), and each wait of the body is bounded by that
        // time-out alone.
        EachWait,
        // A document (a directory page, a playlist, a station text, a
        // download): the whole fetch, connect, redirects, heads and body
        // together, has one budget from its start: one time-out, plus one
        // second for every kDocumentMinBytesPerSecond body bytes read (the
        // head, chunk framing and TLS records add nothing). Whatever the
        // server sends, the fetch ends within DocumentTimeLimit of its start:
        // four time-outs, never more than five minutes. A server that
        // trickles, or that is still sending at the limit, is cut off, and
        // the read (or Open) fails with kSocketTimedOut.
        Whole,
    };
    // The slowest average rate at which the budget of a document keeps up
    // with its body, until the limit.
    static constexpr int32_t kDocumentMinBytesPerSecond = 1024;
    // The hard limit of a document's fetch, for a socket time-out in
    // milliseconds: four time-outs, never more than five minutes (five
    // minutes without a time-out, 0 or less). No sender can stretch it, so
    // a server that keeps sending (a trickle, or a stream where a document
    // was expected) holds a fetch, and the browse requests that wait while
    // the radio directory is fetched, no longer than that.
    static constexpr int kDocumentLimitTimeouts = 4;
    static constexpr std::chrono::milliseconds kDocumentLimitMost = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds DocumentTimeLimit(int32_t timeoutMs)
    {
        return timeoutMs > 0 ? std::min(std::chrono::milliseconds(int64_t{timeoutMs} * kDocumentLimitTimeouts),
                                        kDocumentLimitMost)
                             : kDocumentLimitMost;
    }

    XUrlFile();
    ~XUrlFile();
    XUrlFile(const XUrlFile&) = delete;
    XUrlFile& operator=(const XUrlFile&) = delete;

    // Opens a local path or an address; closes what was open first. For names
    // we choose ourselves (the user's own settings, our own files).
    [[nodiscard]] bool Open(const XStr& name);
    // Opens an address only: a name that is not an http or https address fails
    // without touching the file system. For names that come from outside
    // (directory answers, playlist entries, station texts).
    [[nodiscard]] bool OpenUrl(const XStr& name);
    // As OpenUrl, for addresses picked by outside text: neither the address
    // nor any redirect may lead to this machine or to a special address (see
    // XTCPSocketStd::SetPublicAddressesOnly).
    [[nodiscard]] bool OpenPickedUrl(const XStr& name);
    // Up to length bytes: the count placed; less than length at the end of the
    // source (0 once it has ended or when nothing is open); -1 when the source
    // failed (a body cut off before its end, a stalled server, a read error).
    int32_t Read(void* buffer, int32_t length);
    void Close();
    // One HTTP exchange for the current address with its redirects, asking for
    // the body from offset on (a "range" header when above 0). A redirect
    // refused leaves kHttpRedirectScheme, kHttpRedirectToHttp or
    // kHttpTooManyRedirects in KT::lastSocketError().
    [[nodiscard]] bool RequestFrom(uint64_t offset);

    bool IsHttp() const { return http; }
    const XStr& GetAddress() const { return address; }
    const XStr& GetContentType() const { return contentType; }
    // Set before Open; "Tonewright" by default.
    void SetUserAgent(const XStr& text) { userAgent = text; }
    // Set before Open; Whole by default, so that a fetch ends unless its
    // caller reads a stream.
    void SetBodyTime(BodyTime value) { bodyTime = value; }
    // Set before Open: a point in time that a document's fetch does not pass,
    // besides its own limit, for a caller whose one request makes several
    // fetches under one deadline (the radio directory's server choice and
    // query). A point already passed fails the fetch at once with
    // kSocketTimedOut. XTCPSocketStd::kNoDeadline (the default) adds none.
    void SetDocumentDeadline(std::chrono::steady_clock::time_point until) { documentDeadline = until; }
    // The HTTP connection, for callers that read the body in pieces of their
    // own (ReadBody: a document's budget counts those bytes too) or change
    // its socket timeout before Open.
    XTCPSocketBuffered<XTCPSocket_SSL>& Connection() { return connection; }
    // The descriptor of the local file, -1 when none is open.
    int GetFileHandle() const { return file.Get(); }

    static constexpr int kMaxRedirects = 3;

private:
    platform::UniqueFd file;
    XStr address;
    bool http = false;
    XStr userAgent;
    XStr contentType;
    XTCPSocketBuffered<XTCPSocket_SSL> connection;
    uint64_t startOffset = 0;
    BodyTime bodyTime = BodyTime::Whole;
    std::chrono::steady_clock::time_point documentDeadline = XTCPSocketStd::kNoDeadline;
};
