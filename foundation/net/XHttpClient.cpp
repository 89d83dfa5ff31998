/*
 * Runs one HTTP GET at a time over a socket class and keeps the state that links the head of a
 * response to its body. A caller sets the URL, connects, sends the request, receives the head,
 * splits and parses it into the status and response headers, calls BeginResponse, and then calls
 * ReadBody until it gives 0 or -1. Head, chunk framing and body are all read through one buffered
 * Receive, so the order of these steps decides which bytes each of them sees. A failed read while
 * receiving leaves its reason in KT::lastSocketError().
 */
#include "foundation/net/XHttpClient.h"

#include "foundation/core/KTText.h"
#include "foundation/net/internal/NetText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// The line matching name (with a ":" added unless it ends with one), or null.
const XStr* FindHeader(const XStrList& headers, const char16_t* name)
{
    std::u16string key(name);
    // The colon belongs to the key so that "Content" cannot match the line "Content-Length: 5".
    if (key.empty() || key.back() != u':')
        key += u':';
    for (int64_t i = 0; i < headers.GetCount(); ++i) {
        if (nettext::StartsWithNoCase(headers.At(i).View(), key))
            return &headers.At(i);
    }
    return nullptr;
}

std::u16string_view TrimBlanks(std::u16string_view text)
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string NetErrorText(int code)
{
    switch (code) {
    case kSocketInvalid:
        return "TLS failure";
    case kSocketWouldBlock:
        return "operation would block";
    case kSocketAborted:
        return "aborted";
    case kSocketReset:
        return "connection reset or closed early";
    case kSocketTimedOut:
        return "timed out";
    case kSocketRefused:
        return "connection refused";
    case kSocketHostNotFound:
        return "host not found";
    case kHttpRedirectScheme:
        return "redirect to an address that is not http:// or https://";
    case kHttpRedirectToHttp:
        return "redirect from https:// to plain http://";
    case kHttpTooManyRedirects:
        return "too many redirects";
    default:
        return code == 0 ? "no error" : std::strerror(code);
    }
}

bool HasHeader(const XStrList& headers, const char16_t* name) { return FindHeader(headers, name) != nullptr; }

XStr GetHeaderValue(const XStrList& headers, const char16_t* name)
{
    const XStr* line = FindHeader(headers, name);
    if (!line)
        return XStr();
    // FindHeader matched a key ending in ":", so the search for the colon finds one.
    std::u16string_view text = line->View();
    return XStr(TrimBlanks(text.substr(text.find(u':') + 1)));
}

int64_t GetHeaderContentLength(const XStrList& headers)
{
    XStr value = GetHeaderValue(headers, u"Content-Length");
    // -1 makes ReadBody treat the body as running until the server closes, while "Content-Length:
    // 0" is a real length and ends it at once.
    if (value.IsEmpty())
        return -1;
    // A negative length means nothing sensible; read the body as if none was given.
    int64_t length = nettext::ReadLenientDecimal(value.View(), std::numeric_limits<int64_t>::max() - 1);
    return length < 0 ? -1 : length;
}

bool IsChunkedTransfer(const XStrList& headers)
{
    XStr value = GetHeaderValue(headers, u"Transfer-Encoding");
    std::u16string_view text = value.View();
    // The length test turns the prefix match into a match of the whole value, so "chunked, gzip"
    // is not taken as chunked.
    return text.size() == 7 && nettext::StartsWithNoCase(text, u"chunked");
}

void AddHeader(XStrList& headers, const XStr& name, const XStr& value)
{
    headers.Add(XStr::Formatted(u"%s: %s", name, value).GetText());
}

bool SplitHeaderLines(const std::vector<uint8_t>& head, XStr& statusLine, XStrList& headers)
{
    // Four bytes would be the closing CR LF CR LF alone; the test also keeps size() - 4 below from
    // wrapping around.
    if (head.size() <= 4)
        return false;
    XStr text;
    text.SetFromUtf8(std::string_view(reinterpret_cast<const char*>(head.data()), head.size() - 4));
    XStrList lines;
    SplitLines(text.GetText(), lines);
    if (lines.GetCount() == 0)
        return false;
    statusLine = lines.At(0);
    headers.Clear();
    for (int64_t i = 1; i < lines.GetCount(); ++i)
        headers.Add(lines.At(i).GetText());
    return true;
}

bool ParseStatusLine(XHttpStatus& status, const XStr& line)
{
    // Stored before any check, so after a false return the line is the new one while version, code
    // and reason keep their old values.
    status.line = line;
    std::u16string_view text = line.View();
    size_t first = text.find(u' ');
    if (first == std::u16string_view::npos)
        return false;
    status.version = XStr(text.substr(0, first));
    size_t second = text.find(u' ', first + 1);
    // For "HTTP/1.0 404 Not Found" the blanks are at 8 and 12, so the code is the 12 - 8 - 1 = 3
    // characters from 9, "404", and the reason starts at 13. Without a second blank the code runs
    // to the end of the line.
    std::u16string_view code = text.substr(first + 1, second == std::u16string_view::npos ? std::u16string_view::npos
                                                                                          : second - first - 1);
    status.code = static_cast<int32_t>(nettext::ReadLenientDecimal(code, std::numeric_limits<int32_t>::max() - 1));
    status.reason = second == std::u16string_view::npos ? XStr() : XStr(text.substr(second + 1));
    return true;
}

template <typename Socket>
void XTCPSocketBuffered<Socket>::Close()
{
    Socket::Close();
    // Bytes left over from the old connection would otherwise be served as the start of the next
    // response.
    receiveFill = 0;
    receivePosition = 0;
}

template <typename Socket>
int32_t XTCPSocketBuffered<Socket>::Receive(void* buffer, int32_t length, const KT::waitable* abortEvent)
{
    // The socket is read only when the buffer is used up, so a call may return less than asked:
    // with 10 bytes left, a request for 50 gives 10. Buffered bytes are handed out without a wait,
    // so abortEvent matters only for a refill.
    if (receivePosition >= receiveFill) {
        if (receiveBuffer.empty())
            receiveBuffer.resize(kReceiveBufferSize);
        int32_t got = Socket::Receive(receiveBuffer.data(), kReceiveBufferSize, abortEvent);
        if (got < 1)
            return got;
        receiveFill = got;
        receivePosition = 0;
    }
    // A negative length counts as 0, which keeps the size given to memcpy from turning into a huge
    // unsigned number.
    int32_t count = std::min(std::max(length, 0), receiveFill - receivePosition);
    std::memcpy(buffer, receiveBuffer.data() + receivePosition, static_cast<size_t>(count));
    receivePosition += count;
    return count;
}

template <typename Socket>
void XTCPSocketBuffered<Socket>::Reset()
{
    Close();
    connectedHost = XStr();
    connectedPort = 0;
    connectedTls = false;
    // With the body marked as ended and no failure kept, ReadBody gives 0 until the next
    // BeginResponse. The URL, the request headers and the last status are left as they are.
    endOfBody = true;
    chunked = false;
    contentLength = 0;
    bodyBytesRead = 0;
    responseOk = false;
    bodyFailed = false;
}

template <typename Socket>
bool XTCPSocketBuffered<Socket>::SetUrl(const XStr& address)
{
    return url.Parse(address);
}

template <typename Socket>
bool XTCPSocketBuffered<Socket>::Connect()
{
    if (Socket::IsOpen() && connectedHost == url.host && connectedPort == url.port && connectedTls == url.https)
        return true;
    Close();
    // The old target is forgotten before the attempt and the new one noted only after it succeeds,
    // so a failed connect is never mistaken for a reusable connection.
    connectedHost = XStr();
    connectedPort = 0;
    connectedTls = false;
    Socket::SetUseTls(url.https);
    if (!Socket::ConnectTo(url.host.ToUtf8().c_str(), url.port))
        return false;
    connectedHost = url.host;
    connectedPort = url.port;
    connectedTls = url.https;
    return true;
}

template <typename Socket>
bool XTCPSocketBuffered<Socket>::Request()
{
    // The defaults go into a copy, so they do not stay in requestHeaders and a later request to
    // another host gets its own "Host".
    XStrList headers = requestHeaders;
    if (!userAgent.IsEmpty() && !HasHeader(headers, u"User-Agent"))
        AddHeader(headers, XStr(u"User-Agent"), userAgent);
    // The host name alone; the port is never added.
    if (!HasHeader(headers, u"Host"))
        AddHeader(headers, XStr(u"Host"), url.host);

    XStr text = XStr::Formatted(u"GET %s HTTP/1.0\r\n", url.path);
    for (int64_t i = 0; i < headers.GetCount(); ++i) {
        // An empty line would end the head early, and the server would take the remaining headers
        // for something after it.
        if (headers.At(i).IsEmpty())
            continue;
        text += headers.At(i);
        text += u"\r\n";
    }
    text += u"\r\n";
    std::string bytes = text.ToUtf8();
    return Socket::Send(bytes.data(), static_cast<int32_t>(bytes.size()));
}

template <typename Socket>
bool XTCPSocketBuffered<Socket>::ReceiveHeaderBlock(std::vector<uint8_t>& head)
{
    static const uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    head.clear();
    head.reserve(16384);
    for (;;) {
        char byte = 0;
        // Reading single bytes stops exactly behind the head, so the first body bytes stay in the
        // buffer for ReadBody; it costs few socket reads because Receive serves from that buffer.
        if (!ReceiveByte(byte))
            return false;
        head.push_back(static_cast<uint8_t>(byte));
        // A CR LF CR LF within the first 7 bytes does not end the head. The size test also keeps
        // the comparison inside the data.
        if (head.size() >= 8 && std::memcmp(head.data() + head.size() - 4, kEnd, 4) == 0)
            return true;
        // Tested after the end marker, so a head of exactly kMaxHeadBytes that ends properly is
        // still accepted.
        if (head.size() >= kMaxHeadBytes) {
            KT::setLastSocketError(EMSGSIZE);
            return false;
        }
    }
}

template <typename Socket>
void XTCPSocketBuffered<Socket>::BeginResponse()
{
    bodyBytesRead = 0;
    contentLength = GetHeaderContentLength(responseHeaders);
    chunked = IsChunkedTransfer(responseHeaders);
    // Equal values mean "no chunk in progress", so the first ReadBody of a chunked response starts
    // with a size line.
    chunkSize = -1;
    chunkPosition = -1;
    endOfBody = false;
    bodyFailed = false;
    responseOk = true;
}

template <typename Socket>
XStr XTCPSocketBuffered<Socket>::GetRedirectUrl() const
{
    switch (status.code) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        break;
    default:
        return XStr();
    }
    XStr location = GetHeaderValue(responseHeaders, u"location");
    if (location.IsEmpty() || location.View().find(u"://") != std::u16string_view::npos)
        return location;
    // A relative location is completed from url, so this has to be called before SetUrl replaces
    // the address that was requested.
    return url.ToText(location);
}

template <typename Socket>
bool XTCPSocketBuffered<Socket>::ReceiveByte(char& byte)
{
    int32_t got = Receive(&byte, 1, nullptr);
    // After -1 the code left by the socket stands, but an orderly close is no error there, and
    // callers would report an older code.
    if (got == 0)
        KT::setLastSocketError(kSocketReset); // the connection ended too early
    return got == 1;
}

template <typename Socket>
bool XTCPSocketBuffered<Socket>::ReadLine(std::string& line)
{
    line.clear();
    while (line.size() < kMaxLineBytes) {
        char byte = 0;
        if (!ReceiveByte(byte))
            return false;
        line += byte;
        // Only the pair CR LF ends a line; a lone LF is kept as content. The limit counts both end
        // bytes, which leaves at most 254 characters of text.
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && byte == '\n') {
            line.resize(line.size() - 2);
            return true;
        }
    }
    KT::setLastSocketError(EMSGSIZE);
    return false;
}

template <typename Socket>
int32_t XTCPSocketBuffered<Socket>::FailBody(int code)
{
    KT::setLastSocketError(code);
    endOfBody = true;
    bodyFailed = true;
    // The code is kept here because other socket calls on the thread may overwrite the last error
    // before ReadBody is called again.
    bodyError = code;
    return -1;
}

template <typename Socket>
int32_t XTCPSocketBuffered<Socket>::ReadBody(void* buffer, int32_t length)
{
    // Tested before endOfBody, since FailBody sets both; the other way round, a second call after
    // a failure would look like the proper end.
    if (bodyFailed) {
        KT::setLastSocketError(bodyError);
        return -1;
    }
    if (endOfBody || length <= 0)
        return 0;

    if (!chunked) {
        int32_t want = length;
        if (contentLength >= 0) {
            int64_t remaining = contentLength - bodyBytesRead;
            if (remaining <= 0) {
                endOfBody = true;
                return 0;
            }
            // With 100 bytes announced and 90 read, a request for 50 is cut to 10, so nothing
            // beyond the body is consumed. The next call finds 0 remaining and ends the body.
            want = static_cast<int32_t>(std::min<int64_t>(want, remaining));
        }
        int32_t got = Receive(buffer, want, nullptr);
        if (got > 0) {
            bodyBytesRead += got;
            LengthenDeadline(got);
            return got;
        }
        // Without a length the body ends where the server closes; with one,
        // a close before it is a cut-off download, not the end.
        if (got == 0 && contentLength < 0) {
            endOfBody = true;
            return 0;
        }
        return FailBody(got == 0 ? kSocketReset : KT::lastSocketError());
    }

    // True before the first chunk and after each finished one; in the middle of a chunk the size
    // line is skipped.
    if (chunkPosition == chunkSize) {
        std::string line;
        if (!ReadLine(line))
            return FailBody(KT::lastSocketError());
        // Leading hexadecimal digits give the size; an extension after ";" is
        // ignored. Counting stops past the limit, so no run of digits overflows.
        int64_t size = 0;
        size_t digits = 0;
        // "1A;x" gives 1, then 1 * 16 + 10 = 26, and stops at the ";".
        for (char c : line) {
            int value = KT::hexValue(static_cast<unsigned char>(c));
            if (value < 0)
                break;
            ++digits;
            if (size <= kMaxChunkSize)
                size = size * 16 + value;
        }
        // Without the digit count, an empty or non-hexadecimal line would give size 0 and pass for
        // the closing chunk.
        if (digits == 0 || size > kMaxChunkSize)
            return FailBody(EBADMSG);
        if (size == 0) {
            endOfBody = true;
            return 0;
        }
        chunkSize = size;
        chunkPosition = 0;
    }
    // Never reads past the current chunk, so framing bytes do not end up in the caller's data.
    int32_t want = static_cast<int32_t>(std::min<int64_t>(length, chunkSize - chunkPosition));
    int32_t got = Receive(buffer, want, nullptr);
    if (got <= 0)
        return FailBody(got == 0 ? kSocketReset : KT::lastSocketError());
    chunkPosition += got;
    bodyBytesRead += got;
    // The CR LF behind the chunk's data is consumed before its last bytes are reported. If it is
    // missing, the call gives -1 although those bytes are already in buffer and counted.
    if (chunkPosition == chunkSize) {
        std::string line;
        if (!ReadLine(line))
            return FailBody(KT::lastSocketError());
        if (!line.empty())
            return FailBody(EBADMSG);
    }
    LengthenDeadline(got);
    return got;
}

template <typename Socket>
void XTCPSocketBuffered<Socket>::SetBodyDeadlineRate(int32_t bytesPerSecond,
                                                     std::chrono::steady_clock::time_point latest)
{
    // Negative rates become 0, which LengthenDeadline takes as switched off before it divides.
    bodyDeadlineRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
    latestDeadline = latest;
}

template <typename Socket>
void XTCPSocketBuffered<Socket>::LengthenDeadline(int32_t bodyBytes)
{
    const std::chrono::steady_clock::time_point deadline = Socket::GetDeadline();
    // A deadline already at or past the latest one must return here, or the min below would pull
    // it earlier.
    if (bodyDeadlineRate == 0 || deadline == XTCPSocketStd::kNoDeadline || deadline >= latestDeadline)
        return;
    // 32768 bytes at a rate of 16384 add 2 seconds. The 64-bit product holds even the largest
    // int32_t count times 1000000000.
    const auto later = deadline + std::chrono::nanoseconds(int64_t{bodyBytes} * 1000000000 / bodyDeadlineRate);
    Socket::SetDeadline(std::min(later, latestDeadline));
}

// The member definitions are visible only here, so a further socket class needs its own
// instantiation beside this one.
template class XTCPSocketBuffered<XTCPSocket_SSL>;
