#pragma once

#include "kit/NptHttp.h"
#include "kit/PltHttpServer.h"
#include "server/device/TranscodingStream.h"

#include <functional>
#include <string>
#include <string_view>

// The "Server" header of every response the device's own handlers make.
inline constexpr const char* kMediaServerHeader = "Tundo/8.x";

// What an album-art request found.
enum class AlbumArtResult {
    Found,
    NotFound,
    // The folder of a folder's art lies on a share that did not answer in
    // time: answered 503 (unavailable for now), not 404.
    Unanswered,
};

// What the media requests take from the server child besides the stream's
// services. A missing hasLibrary, or one that answers false, means the child
// has no library object (during start-up and tear-down).
struct MediaServices {
    StreamServices stream;
    std::function<bool()> hasLibrary;
    // Sets type and bytes for an album-art path ("/aa/..." percent-decoded)
    // and its query when it finds the art.
    std::function<AlbumArtResult(std::string_view path, std::string_view query, std::string& type,
                                 std::string& bytes)>
        serveAlbumArt;
    // The protocolInfo of a path's extension (2 channels, 44100 Hz).
    std::function<std::string(std::string_view path)> protocolInfo;
    // The Content-Type of a request path; false when there is none to give.
    std::function<bool(std::string_view path, std::string& type)> contentType;
    // Whether the server promises, for a path's extension, to keep a
    // connection whose player stops reading (DLNA's connection-stalling
    // flag): its stream may then pause for the HTTP server's pause time.
    std::function<bool(std::string_view path)> keepsStalledConnection;
};

// The services of the server child's own library object (TheDBInterface):
// its stream look-up, play progress, album art, protocolInfo and content
// types, with the stream settings from its settings store.
MediaServices LibraryMediaServices();

// The server child's file handler over LibraryMediaServices(), made on first
// use: what the device's ProcessFileRequest forwards to.
class MediaFileHandler;
MediaFileHandler& DeviceFileHandler();

// The device's file handler: album art under "/aa/", tracks, stations and
// transcoded streams under "/content/", 404 for anything else.
class MediaFileHandler : public NPT_HttpRequestHandler {
public:
    explicit MediaFileHandler(MediaServices services) : services_(std::move(services)) {}

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override
    {
        return ProcessFileRequest(request, context, response);
    }

    // Answers one GET or HEAD of the device's URL space below "/".
    NPT_Result ProcessFileRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  NPT_HttpResponse& response);

    const MediaServices& Services() const { return services_; }

private:
    MediaServices services_;
};

// Sets up the response for a media path (percent-decoded): its stream, content
// type, DLNA headers and byte range (first and last as the kit's range reader
// gives them, each -1 when absent). 0 when the response is set up (also for
// 404, 416, and 503 when the file's share did not answer in time); -1, with
// the response untouched, when the child has no library object. context is
// the request's, asked whether its client is still there once the stream's
// source is looked up.
NPT_Result ServeMediaEntity(NPT_HttpResponse& response, const std::string& path, NPT_Position first,
                            NPT_Position last, bool headersOnly, const NPT_HttpRequest& request,
                            const NPT_HttpRequestContext& context, const MediaServices& services);

// The request path a "/content/" request streams: with the query "Format=PCM"
// (the whole query, any case) the path's ending from its last dot becomes
// ".L16", after a ".forced" marker when it has none, so that it is sent as
// 16-bit LPCM.
std::string MediaRequestPath(const std::string& decodedPath, std::string_view query);

// Sends the kit's error lines (a handler, SOAP action or body stream that
// threw) to the debug log, each as one stamped line. The device's servers do
// it when they are made.
void SendKitErrorsToDebugLog();

// Gives a response a status with "HTTP/1.0" and "Connection: close" (a
// peer that reads the answer as HTTP/1.0 expects the connection to end).
void SetHttp10Status(NPT_HttpResponse& response, int status, const char* reason);

// The device's HTTP server for tests and for a device of our own: the kit's
// dispatch with "Server: Tundo/8.x" on every handled response, and the file
// handler on "/" and below. The kit's error lines go to the debug log.
class MediaHttpServer : public PLT_HttpServer {
public:
    explicit MediaHttpServer(MediaServices services, NPT_IpAddress address = NPT_IpAddress::Any, uint16_t port = 0,
                             NPT_Cardinal maxTasks = 20);
    ~MediaHttpServer() override;

private:
    MediaFileHandler handler_;
};
