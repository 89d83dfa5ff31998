#include "foundation/net/XUrlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Takes away a fetch's deadline and whatever lengthens it, for a stream or a
// closed connection.
void ClearDeadline(XTCPSocketBuffered<XTCPSocket_SSL>& connection)
{
    connection.SetDeadline(XTCPSocketStd::kNoDeadline);
    connection.SetBodyDeadlineRate(0, XTCPSocketStd::kNoDeadline);
}

// The deadline one time-out from now; none without a time-out.
std::chrono::steady_clock::time_point OneTimeoutFromNow(int32_t timeoutMs)
{
    return timeoutMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)
                         : XTCPSocketStd::kNoDeadline;
}

} // namespace

XUrlFile::XUrlFile() : userAgent(u"Tonewright") {}

XUrlFile::~XUrlFile() { Close(); }

void XUrlFile::Close()
{
    file.Reset();
    connection.Reset();
    ClearDeadline(connection);
    http = false;
}

bool XUrlFile::Open(const XStr& name)
{
    Close();
    connection.SetPublicAddressesOnly(false);
    address = name;
    contentType = XStr();
    http = IsHttpUrl(name);
    if (http)
        return RequestFrom(0);
    std::string path = address.ToUtf8();
    file.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.IsValid() && (fstat(file.Get(), &info) != 0 || S_ISDIR(info.st_mode)))
        file.Reset();
    return file.IsValid();
}

bool XUrlFile::OpenUrl(const XStr& name)
{
    if (!IsHttpUrl(name)) {
        Close();
        return false;
    }
    return Open(name);
}

bool XUrlFile::OpenPickedUrl(const XStr& name)
{
    Close();
    if (!IsHttpUrl(name))
        return false;
    address = name;
    contentType = XStr();
    http = true;
    connection.SetPublicAddressesOnly(true);
    return RequestFrom(0);
}

bool XUrlFile::RequestFrom(uint64_t offset)
{
    int redirectsLeft = kMaxRedirects;
    auto refuse = [this](int code) {
        connection.Reset();
        ClearDeadline(connection);
        http = false;
        if (code != 0)
            KT::setLastSocketError(code);
        return false;
    };
    // A document's fetch has one budget from here to the end of its body,
    // redirects included, which only the body bytes lengthen, and never past
    // its limit or its caller's deadline; a stream's requests each get one
    // time-out for connect and head.
    const bool document = bodyTime == BodyTime::Whole;
    if (document) {
        const auto limit = std::min(std::chrono::steady_clock::now() + DocumentTimeLimit(connection.GetTimeout()),
                                    documentDeadline);
        connection.SetDeadline(std::min(OneTimeoutFromNow(connection.GetTimeout()), limit));
        connection.SetBodyDeadlineRate(kDocumentMinBytesPerSecond, limit);
    } else {
        ClearDeadline(connection);
    }
    for (;;) {
        connection.Reset();
        if (!connection.SetUrl(address))
            return refuse(0);
        XStrList& headers = connection.RequestHeaders();
        headers.Clear();
        AddHeader(headers, XStr(u"user-agent"), userAgent);
        if (offset > 0)
            AddHeader(headers, XStr(u"range"), XStr::Formatted(u"bytes=%u-", offset));

        // Connect, TLS, request and the whole head within one time-out: a
        // server sending a byte now and then must not hold the open for ever.
        if (!document)
            connection.SetDeadline(OneTimeoutFromNow(connection.GetTimeout()));
        std::vector<uint8_t> head;
        XStr statusLine;
        if (!connection.Connect() || !connection.Request() || !connection.ReceiveHeaderBlock(head) ||
            !SplitHeaderLines(head, statusLine, connection.ResponseHeaders()) ||
            !ParseStatusLine(connection.Status(), statusLine))
            return refuse(0);
        connection.BeginResponse();

        XStr redirect = connection.GetRedirectUrl();
        if (redirect.IsEmpty()) {
            int32_t code = connection.Status().code;
            if (code < 200 || code > 299)
                return refuse(0);
            contentType = GetHeaderValue(connection.ResponseHeaders(), u"content-type");
            startOffset = offset;
            if (!document)
                connection.SetDeadline(XTCPSocketStd::kNoDeadline);
            return true;
        }

        // Only http and https are followed, never to a local file or another
        // scheme; and a redirect from https to plain http would hand the rest
        // of the exchange to anyone on the path, so it is refused like a bad
        // certificate.
        XUrlParts next;
        if (!next.Parse(redirect))
            return refuse(kHttpRedirectScheme);
        if (connection.GetUrl().https && !next.https)
            return refuse(kHttpRedirectToHttp);
        if (redirectsLeft == 0)
            return refuse(kHttpTooManyRedirects);
        --redirectsLeft;
        address = redirect;
    }
}

int32_t XUrlFile::Read(void* buffer, int32_t length)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    int32_t placed = 0;
    if (file.IsValid()) {
        while (placed < length) {
            ssize_t got = ::read(file.Get(), bytes + placed, static_cast<size_t>(length - placed));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return placed > 0 ? placed : -1;
            }
            if (got == 0)
                break;
            placed += static_cast<int32_t>(got);
        }
        return placed;
    }
    if (!http || !connection.IsResponseOk())
        return 0;
    while (placed < length) {
        int32_t got = connection.ReadBody(bytes + placed, length - placed);
        if (got < 0)
            return placed > 0 ? placed : -1; // the failure shows again on the next call
        if (got == 0)
            break;
        placed += got;
    }
    return placed;
}
