#include "foundation/net/XUrlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

XUrlFile::XUrlFile() : userAgent(u"Tonewright") {}

XUrlFile::~XUrlFile() { Close(); }

void XUrlFile::Close()
{
    file.Reset();
    connection.Reset();
    http = false;
}

bool XUrlFile::Open(const XStr& name)
{
    Close();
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

bool XUrlFile::RequestFrom(uint64_t offset)
{
    int redirectsLeft = kMaxRedirects;
    for (;;) {
        connection.Reset();
        if (!connection.SetUrl(address)) {
            http = false;
            return false;
        }
        XStrList& headers = connection.RequestHeaders();
        headers.Clear();
        AddHeader(headers, XStr(u"user-agent"), userAgent);
        if (offset > 0)
            AddHeader(headers, XStr(u"range"), XStr::Formatted(u"bytes=%u-", offset));

        std::vector<uint8_t> head;
        XStr statusLine;
        if (!connection.Connect() || !connection.Request() || !connection.ReceiveHeaderBlock(head) ||
            !SplitHeaderLines(head, statusLine, connection.ResponseHeaders()) ||
            !ParseStatusLine(connection.Status(), statusLine)) {
            connection.Reset();
            http = false;
            return false;
        }
        connection.BeginResponse();

        XStr redirect = connection.GetRedirectUrl();
        if (redirect.IsEmpty()) {
            int32_t code = connection.Status().code;
            if (code >= 200 && code <= 299) {
                contentType = GetHeaderValue(connection.ResponseHeaders(), u"content-type");
                startOffset = offset;
                return true;
            }
            connection.Reset();
            http = false;
            return false;
        }

        // A redirect from https to plain http would hand the rest of the
        // exchange to anyone on the path; it is refused like a bad certificate.
        XUrlParts next;
        bool downgrade = connection.GetUrl().https && next.Parse(redirect) && !next.https;
        if (redirectsLeft == 0 || downgrade) {
            connection.Reset();
            http = false;
            return false;
        }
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
