/*
 * Holds the parts of HTTP messages that handlers and the server share: header lists, body
 * entities, status lines, byte ranges and the process-wide default texts. A handler fills its
 * response through PLT_HttpHelper, whose body setters meet in BodyEntity, so a response gets its
 * entity on first use and keeps it afterwards. The entity pairs a stream with a length, and the
 * server picks the body's framing from that length, so the two must be changed together. Messages
 * carry no lock of their own; only the default texts do.
 */
#include "kit/NptHttp.h"

#include "kit/internal/HttpParser.h"
#include "platform/NetSockets.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace {

struct DefaultTexts {
    std::mutex lock;
    NPT_String server = "Linux/1.0 UPnP/1.0 TundoKit/1.0";
    NPT_String userAgent = "TundoKit/1.0 UPnP/1.0";
};

DefaultTexts& Defaults()
{
    // Built on the first call, which C++ makes thread-safe, so the texts are ready even for a
    // caller that runs during static initialization.
    static DefaultTexts texts;
    return texts;
}

} // namespace

void NPT_HttpDefaults::SetServerHeader(const char* text)
{
    std::lock_guard lock(Defaults().lock);
    // Null stores an empty text; it does not bring the built-in one back.
    Defaults().server = text ? text : "";
}

NPT_String NPT_HttpDefaults::GetServerHeader()
{
    std::lock_guard lock(Defaults().lock);
    // The copy is made before the guard lets go, so no reference to the shared string leaves the
    // lock.
    return Defaults().server;
}

void NPT_HttpDefaults::SetUserAgent(const char* text)
{
    std::lock_guard lock(Defaults().lock);
    Defaults().userAgent = text ? text : "";
}

NPT_String NPT_HttpDefaults::GetUserAgent()
{
    std::lock_guard lock(Defaults().lock);
    return Defaults().userAgent;
}

const NPT_HttpHeader* NPT_HttpHeaders::GetHeader(const char* name) const
{
    for (const NPT_HttpHeader& h : headers_) {
        if (NPT_EqualsNoCase(h.GetName(), name))
            return &h;
    }
    return nullptr;
}

const NPT_String* NPT_HttpHeaders::GetHeaderValue(const char* name) const
{
    // The pointer leads into the list: adding other headers leaves it valid, removing this one
    // ends it, and SetHeader changes the text behind it.
    const NPT_HttpHeader* h = GetHeader(name);
    return h ? &h->GetValue() : nullptr;
}

NPT_Result NPT_HttpHeaders::SetHeader(const char* name, const char* value)
{
    if (!name || !*name)
        return NPT_ERROR_INVALID_PARAMETERS;
    bool found = false;
    // The iterator moves on by hand because erase already returns the next element. With A: 1, B:
    // 2, a: 3, setting "a" to 9 leaves A: 9, B: 2: the first match keeps its place and its
    // spelling.
    for (auto i = headers_.begin(); i != headers_.end();) {
        if (NPT_EqualsNoCase(i->GetName(), name)) {
            if (!found) {
                i->SetValue(value);
                found = true;
                ++i;
            } else {
                i = headers_.erase(i);
            }
        } else {
            ++i;
        }
    }
    if (!found)
        headers_.emplace_back(name, value ? value : "");
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpHeaders::AddHeader(const char* name, const char* value)
{
    if (!name || !*name)
        return NPT_ERROR_INVALID_PARAMETERS;
    headers_.emplace_back(name, value ? value : "");
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpHeaders::RemoveHeader(const char* name)
{
    // Having nothing to remove counts as success too.
    headers_.remove_if([&](const NPT_HttpHeader& h) { return NPT_EqualsNoCase(h.GetName(), name); });
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpEntity::SetInputStream(const NPT_InputStreamReference& stream, bool updateContentLength)
{
    stream_ = stream;
    // Without the flag the old length stays, which is 0 on a new entity, so the caller has to set
    // it. With the flag, a null stream also makes the length unknown.
    if (updateContentLength) {
        NPT_LargeSize size = 0;
        if (stream_ && stream_->GetSize(size) == NPT_SUCCESS)
            SetContentLength(size);
        else
            length_ = kUnknownLength;
    }
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpEntity::SetInputStream(const void* data, NPT_Size size)
{
    stream_ = std::make_shared<NPT_MemoryStream>(data, size);
    length_ = size;
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpEntity::SetInputStream(NPT_String&& text)
{
    // The size is read before the move, which leaves text with unspecified contents.
    length_ = static_cast<int64_t>(text.size());
    stream_ = std::make_shared<NPT_MemoryStream>(std::move(text));
    return NPT_SUCCESS;
}

NPT_Result NPT_HttpEntity::GetInputStream(NPT_InputStreamReference& stream) const
{
    // Assigned on failure too, so the caller's old reference is dropped either way.
    stream = stream_;
    return stream_ ? NPT_SUCCESS : NPT_ERROR_INVALID_STATE;
}

NPT_Result NPT_HttpEntity::Load(NPT_DataBuffer& buffer)
{
    buffer.Clear();
    if (!stream_)
        return NPT_SUCCESS;
    return stream_->Load(buffer, ContentLengthIsKnown() ? GetContentLength() : 0);
}

void NPT_HttpResponse::SetStatus(int statusCode, const char* reasonPhrase, const char* protocol)
{
    status_ = statusCode;
    reason_ = reasonPhrase ? reasonPhrase : "";
    if (protocol)
        SetProtocol(protocol);
}

NPT_HttpStaticRequestHandler::NPT_HttpStaticRequestHandler(const void* data, NPT_Size size, const char* mimeType)
    : bytes_(std::make_shared<const std::string>(static_cast<const char*>(data), static_cast<const char*>(data) + size)),
      mimeType_(mimeType ? mimeType : "")
{
}

// A null document becomes an empty range, hence an empty body; otherwise the text ends at its
// first NUL.
NPT_HttpStaticRequestHandler::NPT_HttpStaticRequestHandler(const char* document, const char* mimeType)
    : NPT_HttpStaticRequestHandler(document, static_cast<NPT_Size>(document ? std::strlen(document) : 0), mimeType)
{
}

NPT_Result NPT_HttpStaticRequestHandler::SetupResponse(NPT_HttpRequest&, const NPT_HttpRequestContext&,
                                                       NPT_HttpResponse& response)
{
    // SetBody takes its text by value, so each response gets its own copy and bytes_ stays whole
    // for the next request.
    return PLT_HttpHelper::SetBody(response, *bytes_, mimeType_.c_str());
}

// "bytes=500-999" gives 500 and 999, "bytes=500-" gives 500 and the absent mark. The results are
// written only after both numbers have parsed, so a text refused halfway leaves both absent. The
// order is not compared: "bytes=9-5" gives 9 and 5.
void PLT_HttpHelper::ParseRange(const char* value, NPT_Position& first, NPT_Position& last)
{
    first = static_cast<NPT_Position>(-1);
    last = static_cast<NPT_Position>(-1);
    if (!value)
        return;
    std::string_view text = NPT_TrimBlanks(value);
    if (!NPT_StartsWithNoCase(text, "bytes="))
        return;
    text = NPT_TrimBlanks(text.substr(6));
    // Several ranges cannot be served as one body part: read as no range.
    if (text.find(',') != std::string_view::npos)
        return;
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0)
        return; // no dash, or the suffix form "-N"
    NPT_Position from = 0;
    if (!kit::internal::ParseDecimal(NPT_TrimBlanks(text.substr(0, dash)), from))
        return;
    const std::string_view to = NPT_TrimBlanks(text.substr(dash + 1));
    // Keeps the absent mark when nothing follows the dash.
    NPT_Position until = static_cast<NPT_Position>(-1);
    if (!to.empty() && !kit::internal::ParseDecimal(to, until))
        return;
    if (until == static_cast<NPT_Position>(-1) && !to.empty())
        return; // 2^64 - 1 cannot be a last position that differs from "absent"
    first = from;
    last = until;
}

NPT_Result PLT_HttpHelper::GetRange(const NPT_HttpRequest& request, NPT_Position& first, NPT_Position& last)
{
    const NPT_String* value = request.GetHeaders().GetHeaderValue("Range");
    ParseRange(value ? value->c_str() : nullptr, first, last);
    return NPT_SUCCESS;
}

NPT_Result PLT_HttpHelper::SetContentRange(NPT_HttpResponse& response, NPT_Position first, NPT_Position last,
                                           NPT_LargeSize total)
{
    // Both positions are inclusive: the first 1000 bytes of 5000 are 0, 999 and 5000, written as
    // "bytes 0-999/5000".
    const NPT_String text = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
    return response.GetHeaders().SetHeader("Content-Range", text.c_str());
}

namespace {

// The response's entity, made when it has none, with the content type set
// when one is given.
NPT_HttpEntity& BodyEntity(NPT_HttpResponse& response, const char* contentType)
{
    NPT_HttpEntity* entity = response.GetEntity();
    if (!entity) {
        entity = new NPT_HttpEntity();
        // The response owns the entity from here, so the returned reference lasts until its entity
        // is replaced or the response goes.
        response.SetEntity(entity);
    }
    // Null keeps a type that was set earlier.
    if (contentType)
        entity->SetContentType(contentType);
    return *entity;
}

} // namespace

NPT_Result PLT_HttpHelper::SetBodyStream(NPT_HttpResponse& response, const NPT_InputStreamReference& stream,
                                         const char* contentType)
{
    BodyEntity(response, contentType).SetInputStream(stream, true);
    return NPT_SUCCESS;
}

NPT_Result PLT_HttpHelper::SetBody(NPT_HttpResponse& response, NPT_String text, const char* contentType)
{
    // The move selects the overload that takes the string over; a plain text would bind to the
    // copying one.
    BodyEntity(response, contentType).SetInputStream(std::move(text));
    return NPT_SUCCESS;
}

bool NPT_HttpRequestContext::ClientHasClosed() const
{
    // The sign is tested first, so a context without a connection never reaches the socket call.
    return clientSocket_ >= 0 && platform::SocketPeerEnded(clientSocket_);
}
