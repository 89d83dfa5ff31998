#pragma once

#include "foundation/core/XStr.h"
#include "foundation/core/XStrList.h"
#include "foundation/net/XTCPSocketSSL.h"
#include "foundation/net/XUrl.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Why an HTTP open was refused above the socket layer, left in
// KT::lastSocketError() like the socket layer's own codes.
enum XHttpError : int {
    kHttpRedirectScheme = 12006,    // a redirect to an address that is not http:// or https://
    kHttpRedirectToHttp = 12039,    // a redirect from https:// to plain http://
    kHttpTooManyRedirects = 12156,  // one redirect more than a request may follow
};

// A short English text for a code of KT::lastSocketError(): the socket
// layer's codes, the HTTP codes above, and errno values.
std::string NetErrorText(int code);

// The parsed status line of a response.
struct XHttpStatus {
    XStr version;
    int32_t code = 0;
    XStr reason;
    XStr line;
};

// Header lists hold one line per header ("Name: value", without line end),
// in the order sent.

// Header look-ups: a line matches when it begins with the name (ASCII case
// ignored) followed by ":". The first match wins.
bool HasHeader(const XStrList& headers, const char16_t* name);
// The value after the ":", without blanks at either end; empty when missing.
XStr GetHeaderValue(const XStrList& headers, const char16_t* name);
// "Content-Length" as a number; -1 when it is missing, empty or negative.
int64_t GetHeaderContentLength(const XStrList& headers);
// True when "Transfer-Encoding" is exactly "chunked" (ASCII case ignored).
bool IsChunkedTransfer(const XStrList& headers);
void AddHeader(XStrList& headers, const XStr& name, const XStr& value);

// Splits a response head (ending in CR LF CR LF) into its status line and
// header lines, read as UTF-8. False when there is no line at all.
[[nodiscard]] bool SplitHeaderLines(const std::vector<uint8_t>& head, XStr& statusLine, XStrList& headers);
// Version before the first blank, the code up to the second, the reason after
// it. False when the line has no blank.
[[nodiscard]] bool ParseStatusLine(XHttpStatus& status, const XStr& line);

// A small synchronous HTTP/1.0 client on top of a socket class: one GET per
// connection, the head read and checked, then the body handed out whether it is
// sized by Content-Length, chunked, or runs until the server closes. Every wait
// is bounded by the socket's timeout. Redirects are followed by the caller
// (XUrlFile), each on a new connection.
template <typename Socket>
class XTCPSocketBuffered : public Socket {
public:
    static constexpr int32_t kReceiveBufferSize = 32768;
    static constexpr size_t kMaxHeadBytes = 65536;
    static constexpr int64_t kMaxChunkSize = 0x1000000;
    // Chunk-size and chunk-end lines, CR LF included.
    static constexpr size_t kMaxLineBytes = 256;

    // Also empties the receive buffer.
    void Close() override;
    // Served from a 32768-byte receive buffer that one read of the socket fills.
    int32_t Receive(void* buffer, int32_t length, const KT::waitable* abortEvent) override;

    // Closes and forgets the connection and ends the response state.
    void Reset();
    [[nodiscard]] bool SetUrl(const XStr& address);
    // Opens the connection to the address (TLS for https), unless the same
    // host, port and TLS are connected already.
    [[nodiscard]] bool Connect();
    // Writes "GET <path> HTTP/1.0", the request headers, a "User-Agent" header
    // unless one is there, "Host" with the host name alone, and the blank line.
    [[nodiscard]] bool Request();
    // Receives the head up to and including CR LF CR LF, at most 65536 bytes.
    [[nodiscard]] bool ReceiveHeaderBlock(std::vector<uint8_t>& head);
    // Starts the response state from the response headers.
    void BeginResponse();
    // For 301, 302, 303, 307 and 308: the "location" value made absolute;
    // otherwise empty.
    XStr GetRedirectUrl() const;
    // Up to length body bytes: the count (at least 1), 0 at the proper end of
    // the body, -1 when the body failed: the connection ended or stalled before
    // the announced length or the closing chunk, or the chunk framing is
    // broken. A failure is sticky; KT::lastSocketError() says why.
    int32_t ReadBody(void* buffer, int32_t length);
    // While the socket has a deadline (SetDeadline), every body byte that
    // ReadBody hands out moves it later by one second divided by
    // bytesPerSecond, but never past latest. Only body bytes count: the head,
    // the chunk-size lines and their extensions, and TLS records lengthen
    // nothing, so a server cannot buy time with bytes that carry no body.
    // 0 (the default) moves it never.
    void SetBodyDeadlineRate(int32_t bytesPerSecond, std::chrono::steady_clock::time_point latest);

    const XUrlParts& GetUrl() const { return url; }
    void SetUserAgent(const XStr& text) { userAgent = text; }
    XStrList& RequestHeaders() { return requestHeaders; }
    XStrList& ResponseHeaders() { return responseHeaders; }
    const XStrList& ResponseHeaders() const { return responseHeaders; }
    XHttpStatus& Status() { return status; }
    const XHttpStatus& Status() const { return status; }
    bool IsResponseOk() const { return responseOk; }
    int64_t GetContentLength() const { return contentLength; }
    int64_t GetBodyBytesRead() const { return bodyBytesRead; }

private:
    // One line up to CR LF (not included). False when the connection failed or
    // ended first, or no CR LF came within kMaxLineBytes.
    [[nodiscard]] bool ReadLine(std::string& line);
    // One byte of the head or of a framing line; false when the connection
    // failed or ended.
    [[nodiscard]] bool ReceiveByte(char& byte);
    int32_t FailBody(int code);
    // Moves the deadline later for bodyBytes handed out (SetBodyDeadlineRate).
    void LengthenDeadline(int32_t bodyBytes);

    std::vector<uint8_t> receiveBuffer;
    int32_t receiveFill = 0;
    int32_t receivePosition = 0;
    XStr connectedHost;
    int32_t connectedPort = 0;
    bool connectedTls = false;
    XUrlParts url;
    XStr userAgent;
    XStrList requestHeaders;
    XHttpStatus status;
    XStrList responseHeaders;
    bool endOfBody = true;
    bool chunked = false;
    int64_t chunkSize = -1;
    int64_t chunkPosition = -1;
    int64_t contentLength = -1;
    int64_t bodyBytesRead = 0;
    bool responseOk = false;
    bool bodyFailed = false;
    int bodyError = 0;
    int32_t bodyDeadlineRate = 0;
    std::chrono::steady_clock::time_point latestDeadline = XTCPSocketStd::kNoDeadline;
};

extern template class XTCPSocketBuffered<XTCPSocket_SSL>;
