#include "server/device/MediaHttp.h"

#include "kit/NptErrorSink.h"
#include "kit/NptUrl.h"
#include "server/common/DebugLog.h"
#include "server/browse/NodeBuilders.h"
#include "server/library/ProtocolInfo.h"
#include "server/library/clsDBInterface.h"

#include <mutex>

namespace {

bool IsTrue(const std::function<bool()>& f)
{
    return f && f();
}

void NotFound(NPT_HttpResponse& response)
{
    SetHttp10Status(response, 404, "File Not Found");
}

// Nothing can be sent now, though it may be later (no library object yet, a
// share that did not answer in time): 503 says so, where 404 would say there
// is no such track or art, and an empty success would pass for all of it.
void Unavailable(NPT_HttpResponse& response)
{
    SetHttp10Status(response, 503, "Service Unavailable");
    response.SetEntity(new NPT_HttpEntity());
}

// The extension of a path: from the last dot after the last '/' or '\'.
std::string_view ExtensionOf(std::string_view path)
{
    const size_t separator = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator))
        return {};
    return path.substr(dot);
}

} // namespace

void SendKitErrorsToDebugLog()
{
    NPT_SetErrorSink([](std::string_view line) {
        XStr text;
        text.SetFromUtf8(line);
        DebugPrint(u"%s", text);
    });
}

void SetHttp10Status(NPT_HttpResponse& response, int status, const char* reason)
{
    response.SetStatus(status, reason, "HTTP/1.0");
    response.GetHeaders().SetHeader("Connection", "close");
}

std::string MediaRequestPath(const std::string& decodedPath, std::string_view query)
{
    if (!NPT_EqualsNoCase(query, "Format=PCM"))
        return decodedPath;
    const size_t separator = decodedPath.find_last_of("/\\");
    size_t dot = decodedPath.rfind('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator))
        dot = decodedPath.size();
    std::string path = decodedPath.substr(0, dot);
    // The stream sends 16-bit LPCM only for a path with its forced-format
    // marker; without one the rewritten path would go out untouched under an
    // LPCM content type.
    if (path.find(".forced") == std::string::npos)
        path += ".forced";
    path += ".L16";
    return path;
}

NPT_Result MediaFileHandler::ProcessFileRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                                NPT_HttpResponse& response)
{
    response.GetHeaders().SetHeader("Accept-Ranges", "bytes");
    const NPT_String& method = request.GetMethod();
    if (method != "GET" && method != "HEAD") {
        LogStreamFailure(request.GetUrl().GetPath(), {},
                         XStr::Formatted(u"%s is not served, only GET and HEAD", XStr(method.c_str(), true)));
        SetHttp10Status(response, 500, "Internal Server Error");
        return NPT_SUCCESS;
    }
    const bool headersOnly = method == "HEAD";
    const std::string decoded = request.GetUrl().GetDecodedPath();
    const std::string query = request.GetUrl().GetQuery();
    TracePrint(u"\r\n===========ProcessFileRequest================");
    if (GetDebugLogHandle() >= 0) {
        XStr full(request.GetUrl().ToString().c_str(), true);
        TracePrint(u"%s", full);
        TracePrint(u"=============================================");
    }

    if (decoded.starts_with("/aa/")) {
        std::string type, bytes;
        const AlbumArtResult art = IsTrue(services_.hasLibrary) && services_.serveAlbumArt
            ? services_.serveAlbumArt(decoded, query, type, bytes)
            : AlbumArtResult::NotFound;
        switch (art) {
        case AlbumArtResult::Found: {
            auto* entity = new NPT_HttpEntity();
            entity->SetInputStream(bytes.data(), static_cast<NPT_Size>(bytes.size()));
            entity->SetContentType(type.c_str());
            response.SetEntity(entity);
            return NPT_SUCCESS;
        }
        case AlbumArtResult::NotFound:
            NotFound(response);
            return NPT_SUCCESS;
        case AlbumArtResult::Unanswered:
            Unavailable(response);
            return NPT_SUCCESS;
        }
        NotFound(response);
        return NPT_SUCCESS;
    }
    if (decoded.starts_with("/content/")) {
        if (NPT_EqualsNoCase(ExtensionOf(decoded), ".jpg")) {
            NotFound(response);
            return NPT_SUCCESS;
        }
        const std::string path = MediaRequestPath(decoded, query);
        NPT_Position first = static_cast<NPT_Position>(-1), last = static_cast<NPT_Position>(-1);
        PLT_HttpHelper::GetRange(request, first, last);
        TracePrint(u"\r\nContent Range: %s to %s", XStr::FromInt64(static_cast<int64_t>(first)),
                   XStr::FromInt64(static_cast<int64_t>(last)));
        const NPT_Result result =
            ServeMediaEntity(response, path, first, last, headersOnly, request, context, services_);
        if (result != NPT_SUCCESS) {
            // Without a library nothing can be streamed now; say so rather
            // than answer an empty success a player would take as the track.
            LogStreamFailure(path, {}, u"the library is not available, answered 503");
            Unavailable(response);
        }
        return result;
    }
    NotFound(response);
    return NPT_SUCCESS;
}

NPT_Result ServeMediaEntity(NPT_HttpResponse& response, const std::string& path, NPT_Position first,
                            NPT_Position last, bool headersOnly, const NPT_HttpRequest& request,
                            const NPT_HttpRequestContext& context, const MediaServices& services)
{
    if (!IsTrue(services.hasLibrary))
        return NPT_FAILURE;
    if (path.find("/..") != std::string::npos || path.find("\\..") != std::string::npos) {
        LogStreamFailure(path, {}, u"the path leads out of its folder");
        NotFound(response);
        return NPT_SUCCESS;
    }
    NPT_InputStreamReference stream;
    bool seekable = false;
    NPT_LargeSize size = 0;
    // The stream's set-up logs why it failed, where it knows the reason. A
    // share that did not answer in time may answer at the player's next try.
    // (A client that closed during the look-up gets its 503 on a closed
    // connection: the answer ends the request, and so frees its task; one
    // that only ended its sending side reads it.)
    NPT_Result opened = OpenMediaInputStream(path, services.stream, stream, seekable, &context);
    if (opened == NPT_SUCCESS)
        opened = stream ? stream->GetSize(size) : NPT_FAILURE;
    if (opened == NPT_ERROR_TIMEOUT) {
        Unavailable(response);
        return NPT_SUCCESS;
    }
    if (opened != NPT_SUCCESS) {
        NotFound(response);
        return NPT_SUCCESS;
    }
    if (!seekable)
        response.GetHeaders().SetHeader("Accept-Ranges", "none");
    // A paused player of a resource that promises to keep its connection
    // may stop reading for long; the HTTP server keeps such streams within
    // its cap of paused answers.
    if (services.keepsStalledConnection && services.keepsStalledConnection(path))
        response.SetClientMayPause(true);

    auto* entity = new NPT_HttpEntity();
    entity->SetContentLength(size);
    response.SetEntity(entity);
    std::string type;
    if (auto* media = dynamic_cast<FileStreamHandlerInputStream*>(stream.get()))
        type = media->GetContentType(); // LPCM: the rate and channels really sent
    if (type.empty() && services.contentType)
        (void)services.contentType(path, type);
    if (!type.empty())
        entity->SetContentType(type.c_str());

    if (request.GetHeaders().GetHeader("getcontentFeatures.dlna.org")) {
        const std::string info = services.protocolInfo ? services.protocolInfo(path) : std::string();
        const size_t dlna = info.find("DLNA.");
        if (dlna != std::string::npos)
            response.GetHeaders().AddHeader("contentFeatures.dlna.org", info.substr(dlna).c_str());
        response.GetHeaders().AddHeader("transferMode.dlna.org", "Streaming");
    }
    if (headersOnly)
        return NPT_SUCCESS;
    const auto absent = static_cast<NPT_Position>(-1);
    if (first == absent && last == absent) {
        entity->SetInputStream(stream);
        return NPT_SUCCESS;
    }
    const NPT_Position end = size ? size - 1 : 0;
    NPT_Position from, to;
    bool satisfiable = size > 0;
    if (first == absent) {
        from = last < size ? size - last : 0;
        to = end;
    } else if (last == absent) {
        from = first;
        to = end;
    } else {
        from = first;
        to = std::min(last, end);
        satisfiable = satisfiable && last >= first;
    }
    satisfiable = satisfiable && from <= to;
    // A stream that cannot seek (a live station) would send its next bytes
    // under the asked offsets: only a range from its start is honest.
    if (satisfiable && from > 0 && (!seekable || stream->Seek(from) != NPT_SUCCESS))
        satisfiable = false;
    if (!satisfiable) {
        const auto bound = [&](NPT_Position at) {
            return at == absent ? XStr() : XStr::FromUInt64(static_cast<uint64_t>(at));
        };
        LogStreamFailure(path, {},
                         XStr::Formatted(u"the range %s-%s cannot be sent from %s bytes%s, answered 416", bound(first),
                                         bound(last), XStr::FromUInt64(static_cast<uint64_t>(size)),
                                         seekable ? u"" : u" that cannot seek"));
        SetHttp10Status(response, 416, "Requested range not satisfiable");
        entity->SetContentLength(0);
        return NPT_SUCCESS;
    }
    SetHttp10Status(response, 206, "Partial Content");
    PLT_HttpHelper::SetContentRange(response, from, to, size);
    entity->SetInputStream(stream);
    entity->SetContentLength(to - from + 1);
    return NPT_SUCCESS;
}

MediaServices LibraryMediaServices()
{
    MediaServices services;
    services.hasLibrary = [] { return TheDBInterface.load() != nullptr; };
    services.protocolInfo = [](std::string_view path) {
        clsDBInterface* db = TheDBInterface.load();
        if (!db)
            return std::string();
        std::lock_guard lock(BrowseMutex);
        XStr text;
        text.SetFromUtf8(path);
        return db->MakeProtocolInfo(PathExtension(text.GetText()), 2, 44100).ToUtf8();
    };
    services.contentType = [](std::string_view path, std::string& type) { return GetEntityContentType(path, type); };
    services.keepsStalledConnection = [](std::string_view path) {
        clsDBInterface* db = TheDBInterface.load();
        if (!db)
            return false;
        // What the server advertises for the extension: its defined audio
        // type (the row the source protocol list names, also for the
        // linear-PCM resources), else the resource's own protocolInfo.
        std::lock_guard lock(BrowseMutex);
        XStr text;
        text.SetFromUtf8(path);
        const XStr extension = PathExtension(text.GetText());
        const DefinedAudioType* row = db->DefinedAudioTypes.Find(extension.View());
        const XStr info = row ? row->ProtocolInfo : db->MakeProtocolInfo(extension, 2, 44100);
        return PromisesConnectionStalling(info.ToUtf8());
    };
    services.serveAlbumArt = [](std::string_view path, std::string_view query, std::string& type,
                                std::string& bytes) {
        clsDBInterface* db = TheDBInterface.load();
        if (!db)
            return AlbumArtResult::NotFound;
        AlbumArtAnswer answer;
        if (!db->ServeAlbumArt(path, query, answer))
            return answer.Unanswered ? AlbumArtResult::Unanswered : AlbumArtResult::NotFound;
        type = answer.ContentType;
        bytes.assign(reinterpret_cast<const char*>(answer.Bytes.GetData()),
                     static_cast<size_t>(answer.Bytes.dataLength));
        return AlbumArtResult::Found;
    };
    services.stream.lookupStreamSource = [](std::string_view url, StreamSourceInfo& source) {
        clsDBInterface* db = TheDBInterface.load();
        if (!db)
            return false;
        const StreamSource found = db->LookupStreamSource(url);
        source = StreamSourceInfo{};
        source.path = found.Path;
        source.audioFormat = found.RadioAudioFormat;
        source.shownText = found.ShownText;
        source.isRadio = found.IsRadio;
        source.isCapture = found.IsCapture;
        source.isDirectoryStation = found.IsRadioTime;
        // A station of the user's own list is dialled as written; one a
        // directory listed counts as picked by outside text.
        source.isUserStation = found.IsRadio && !found.IsRadioTime && IsUserRadioLink(found.Path);
        source.unanswered = found.Unanswered;
        source.readFailure = found.ReadFailure;
        source.fileDeadline = found.FileDeadline;
        return true;
    };
    services.stream.trackPlayProgress = [](std::string_view url, uint64_t bytes, uint64_t total) {
        if (clsDBInterface* db = TheDBInterface.load())
            db->TrackPlayProgress(url, bytes, total);
    };
    return services;
}

MediaFileHandler& DeviceFileHandler()
{
    static MediaFileHandler handler(LibraryMediaServices());
    return handler;
}

MediaHttpServer::MediaHttpServer(MediaServices services, NPT_IpAddress address, uint16_t port, NPT_Cardinal maxTasks)
    : PLT_HttpServer(address, port, false, maxTasks), handler_(std::move(services))
{
    SendKitErrorsToDebugLog();
    SetHandlerServerHeader(kMediaServerHeader);
    AddRequestHandler(&handler_, "/", true);
}

MediaHttpServer::~MediaHttpServer()
{
    Stop();
}
