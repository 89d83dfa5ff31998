#pragma once

#include "kit/NptStreams.h"
#include "kit/NptTypes.h"
#include "kit/NptUrl.h"

#include <functional>
#include <list>
#include <memory>

constexpr const char* NPT_HTTP_PROTOCOL_1_0 = "HTTP/1.0";
constexpr const char* NPT_HTTP_PROTOCOL_1_1 = "HTTP/1.1";

// The largest request body the HTTP server reads when the handler of the
// path sets no other cap: device requests are SOAP envelopes and event
// subscriptions, far below this.
constexpr NPT_LargeSize NPT_HTTP_DEFAULT_MAX_BODY_SIZE = 1024 * 1024;

// Process-wide texts the kit sends when nobody set its own: the Server header
// of responses that carry none (and of discovery messages), and the
// User-Agent of the kit's outgoing requests (event notifications).
// Safe to call from any thread.
class NPT_HttpDefaults {
public:
    static void SetServerHeader(const char* text);
    static NPT_String GetServerHeader();
    static void SetUserAgent(const char* text);
    static NPT_String GetUserAgent();
};

class NPT_HttpHeader {
public:
    NPT_HttpHeader(NPT_String name, NPT_String value) : name_(std::move(name)), value_(std::move(value)) {}
    const NPT_String& GetName() const { return name_; }
    const NPT_String& GetValue() const { return value_; }
    void SetValue(const char* value) { value_ = value ? value : ""; }

private:
    NPT_String name_;
    NPT_String value_;
};

// Headers in the order they were added; names compare without regard to the
// case of A to Z.
class NPT_HttpHeaders {
public:
    // The first header of that name, or null.
    const NPT_HttpHeader* GetHeader(const char* name) const;
    // Its value, or null.
    const NPT_String* GetHeaderValue(const char* name) const;
    // Replaces the value of the first header of that name and removes the
    // others of that name; adds the header when there is none.
    NPT_Result SetHeader(const char* name, const char* value);
    // Adds a header even when one of that name exists.
    NPT_Result AddHeader(const char* name, const char* value);
    NPT_Result RemoveHeader(const char* name);
    const std::list<NPT_HttpHeader>& GetHeaders() const { return headers_; }

private:
    std::list<NPT_HttpHeader> headers_;
};

// The body of a message: a stream with its length and type. A length of -1
// (NPT_HttpEntity::kUnknownLength) means unknown: the server then sends the
// body chunked (HTTP/1.1) or until it closes the connection (HTTP/1.0).
class NPT_HttpEntity {
public:
    static constexpr int64_t kUnknownLength = -1;

    NPT_HttpEntity() = default;

    // The body comes from stream; when updateContentLength is set, the
    // length becomes the stream's size (unknown when it has none).
    NPT_Result SetInputStream(const NPT_InputStreamReference& stream, bool updateContentLength = false);
    // The body is a copy of the bytes; the length becomes their count.
    NPT_Result SetInputStream(const void* data, NPT_Size size);
    NPT_Result SetInputStream(const NPT_String& text) { return SetInputStream(text.data(), static_cast<NPT_Size>(text.size())); }
    // The body is text, taken over without a copy.
    NPT_Result SetInputStream(NPT_String&& text);
    NPT_Result GetInputStream(NPT_InputStreamReference& stream) const;
    const NPT_InputStreamReference& GetInputStream() const { return stream_; }
    // Reads the body (up to its length when known) into buffer.
    NPT_Result Load(NPT_DataBuffer& buffer);

    void SetContentLength(NPT_LargeSize length) { length_ = static_cast<int64_t>(length); }
    void SetUnknownContentLength() { length_ = kUnknownLength; }
    NPT_LargeSize GetContentLength() const { return length_ < 0 ? 0 : static_cast<NPT_LargeSize>(length_); }
    bool ContentLengthIsKnown() const { return length_ >= 0; }
    void SetContentType(const char* type) { type_ = type ? type : ""; }
    const NPT_String& GetContentType() const { return type_; }

private:
    NPT_InputStreamReference stream_;
    int64_t length_ = 0;
    NPT_String type_;
};

class NPT_HttpMessage {
public:
    virtual ~NPT_HttpMessage() = default;

    const NPT_String& GetProtocol() const { return protocol_; }
    void SetProtocol(const char* protocol) { protocol_ = protocol ? protocol : NPT_HTTP_PROTOCOL_1_1; }
    NPT_HttpHeaders& GetHeaders() { return headers_; }
    const NPT_HttpHeaders& GetHeaders() const { return headers_; }
    // Takes ownership; null removes the entity.
    void SetEntity(NPT_HttpEntity* entity) { entity_.reset(entity); }
    NPT_HttpEntity* GetEntity() const { return entity_.get(); }

protected:
    explicit NPT_HttpMessage(const char* protocol) : protocol_(protocol ? protocol : NPT_HTTP_PROTOCOL_1_1) {}

private:
    NPT_String protocol_;
    NPT_HttpHeaders headers_;
    std::unique_ptr<NPT_HttpEntity> entity_;
};

// A request as the server received it: method, target URL (path with its
// percent escapes as sent, query), protocol, headers and, when it had a body,
// an entity whose stream holds the whole body.
class NPT_HttpRequest : public NPT_HttpMessage {
public:
    NPT_HttpRequest(const NPT_HttpUrl& url, const char* method, const char* protocol = NPT_HTTP_PROTOCOL_1_1)
        : NPT_HttpMessage(protocol), url_(url), method_(method ? method : "")
    {
    }

    const NPT_HttpUrl& GetUrl() const { return url_; }
    NPT_HttpUrl& GetUrl() { return url_; }
    const NPT_String& GetMethod() const { return method_; }

private:
    NPT_HttpUrl url_;
    NPT_String method_;
};

class NPT_HttpResponse : public NPT_HttpMessage {
public:
    NPT_HttpResponse(int statusCode, const char* reasonPhrase, const char* protocol = NPT_HTTP_PROTOCOL_1_1)
        : NPT_HttpMessage(protocol), status_(statusCode), reason_(reasonPhrase ? reasonPhrase : "")
    {
    }

    int GetStatusCode() const { return status_; }
    const NPT_String& GetReasonPhrase() const { return reason_; }
    // Changes status and reason, and the protocol when one is given.
    void SetStatus(int statusCode, const char* reasonPhrase, const char* protocol = nullptr);

    // Runs once the whole response has been written to the client (not when
    // the connection failed first). Used by the kit's event subscriptions,
    // whose first notification must follow the subscription's answer.
    void SetAfterSent(std::function<void()> callback) { afterSent_ = std::move(callback); }
    std::function<void()> TakeAfterSent() { return std::move(afterSent_); }

    // How long the server waits for the client to take more of this
    // response before it gives up on the connection, in seconds; 0 leaves the
    // server's choice (short for bodies held in memory, long for streams).
    void SetOutputStallTimeout(unsigned seconds) { stallSeconds_ = seconds; }
    unsigned GetOutputStallTimeout() const { return stallSeconds_; }

    // The client may stop taking this response's body for a long time (a
    // paused player of a resource whose server promised to keep such a
    // connection): past the stall time the server keeps the connection for
    // its pause time, within its cap of paused answers.
    void SetClientMayPause(bool mayPause) { mayPause_ = mayPause; }
    bool GetClientMayPause() const { return mayPause_; }

private:
    int status_;
    NPT_String reason_;
    std::function<void()> afterSent_;
    unsigned stallSeconds_ = 0;
    bool mayPause_ = false;
};

// Where a request came from and where it arrived.
class NPT_HttpRequestContext {
public:
    NPT_HttpRequestContext() = default;
    // clientSocket: the server's socket of the request's connection, for
    // ClientHasClosed (-1: none, as for a discovery datagram).
    NPT_HttpRequestContext(const NPT_SocketAddress& local, const NPT_SocketAddress& remote, int clientSocket = -1)
        : local_(local), remote_(remote), clientSocket_(clientSocket)
    {
    }

    // The server address that received the request.
    const NPT_SocketAddress& GetLocalAddress() const { return local_; }
    // The client's address.
    const NPT_SocketAddress& GetRemoteAddress() const { return remote_; }
    // The request being answered, for handlers that are given the context
    // alone (a device's action handlers read the player's headers through
    // it); null when none was attached. It outlives the handler's call.
    const NPT_HttpRequest* GetRequest() const { return request_; }
    void SetRequest(const NPT_HttpRequest* request) { request_ = request; }

    // True once the client has closed or reset the connection (or ended its
    // sending side, which looks the same from here); false while it is
    // connected, also when its next request already waits on the connection,
    // and for a context without a connection. Cheap (one poll of the socket
    // that neither waits nor reads): a handler that has waited for something
    // slow asks it before it starts work for a client that has gone. Valid
    // only while the server processes the request (its connection is open
    // until then).
    bool ClientHasClosed() const;

private:
    NPT_SocketAddress local_;
    NPT_SocketAddress remote_;
    const NPT_HttpRequest* request_ = nullptr;
    int clientSocket_ = -1;
};

// The task limit a request counts against, in a server that gives control
// requests a limit of their own (NPT_HttpServerConfig::maxControlTasks).
enum class NPT_HttpTaskClass {
    // Everything else: requests that may take long (media streams), and every
    // request of a server without a control limit.
    Media,
    // Short requests that must be answered however many media requests are
    // held (descriptions, actions, event subscriptions).
    Control,
};

// The object that answers the requests of one path. The server makes a
// 200 "OK" response and lets the handler fill it.
class NPT_HttpRequestHandler {
public:
    virtual ~NPT_HttpRequestHandler() = default;

    virtual NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                     NPT_HttpResponse& response) = 0;

    // The largest request body the server reads for this handler's requests
    // (bigger ones get 413); 0 keeps the server's default. Set it before the
    // server starts.
    void SetMaxRequestBodySize(NPT_LargeSize bytes) { maxBody_ = bytes; }
    NPT_LargeSize GetMaxRequestBodySize() const { return maxBody_; }

    // The task limit this handler's requests count against (default Media).
    // Set it before the server starts.
    void SetTaskClass(NPT_HttpTaskClass taskClass) { taskClass_ = taskClass; }
    NPT_HttpTaskClass GetTaskClass() const { return taskClass_; }

private:
    NPT_LargeSize maxBody_ = 0;
    NPT_HttpTaskClass taskClass_ = NPT_HttpTaskClass::Media;
};

// Answers every request with the same bytes and content type.
class NPT_HttpStaticRequestHandler : public NPT_HttpRequestHandler {
public:
    NPT_HttpStaticRequestHandler(const void* data, NPT_Size size, const char* mimeType);
    NPT_HttpStaticRequestHandler(const char* document, const char* mimeType);

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;

private:
    std::shared_ptr<const std::string> bytes_;
    NPT_String mimeType_;
};

// Helpers for headers the kit reads and writes.
class PLT_HttpHelper {
public:
    // The single byte range of the request's "Range" header: first and last
    // positions, each (NPT_Position)-1 when absent. Both are absent without a
    // header, for the suffix form "bytes=-N", for several ranges and for any
    // text that is not "bytes=first-[last]"; NPT_SUCCESS in every case.
    static NPT_Result GetRange(const NPT_HttpRequest& request, NPT_Position& first, NPT_Position& last);
    // The same reading of one header value.
    static void ParseRange(const char* value, NPT_Position& first, NPT_Position& last);
    // Sets "Content-Range: bytes first-last/total".
    static NPT_Result SetContentRange(NPT_HttpResponse& response, NPT_Position first, NPT_Position last,
                                      NPT_LargeSize total);
    // Sets the response's body to a copy of text with the content type
    // (creating the entity when it has none).
    // The body is text (taken over when the caller moves it in).
    static NPT_Result SetBody(NPT_HttpResponse& response, NPT_String text, const char* contentType = nullptr);
    // The body is read from stream, its length the stream's size.
    static NPT_Result SetBodyStream(NPT_HttpResponse& response, const NPT_InputStreamReference& stream,
                                    const char* contentType = nullptr);
};
