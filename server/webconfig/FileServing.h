#pragma once

#include "foundation/core/XStr.h"
#include "kit/NptHttp.h"
#include "server/webconfig/PageFramework.h"

#include <cstddef>

// Files and texts answered by the site: the logs, the indexing errors and the
// status text of an instance, custom images, generated texts. Both builders
// fill the 200 response the web server prepared (with its empty entity).

// What a missing file answers.
enum class MissingFile {
    NotFound,  // 404 "Not Found"
    EmptyText, // an empty 200: a text that does not exist yet, such as a status
};

// Streams the file (opened without following a symbolic link in its last
// component) with its size, or the single byte range of a "Range" header:
// 206 with Content-Range, 416 for a range beyond the file or several ranges,
// 400 for a malformed one. Methods other than GET, HEAD and POST get 405.
// A file that cannot be opened or sized for another reason gets 500. The
// result is the kit's code of what happened (NPT_ERROR_INVALID_STATE without
// an entity); the response always says it.
NPT_Result ServeFile(const XStr& path, const char* contentType, const NPT_HttpRequest& request,
                     NPT_HttpResponse& response, MissingFile missing = MissingFile::NotFound);
// Answers a copy of length bytes with the content type; an HTTP/1.1 request
// gets "Connection: close". Methods other than GET, HEAD and POST get 405.
NPT_Result ServeText(const void* data, size_t length, const char* contentType, const NPT_HttpRequest& request,
                     NPT_HttpResponse& response);

// Serves one file of the current instance's folder.
class clsRequestHandlerLogs : public clsRequestHandler {
public:
    clsRequestHandlerLogs(const XStr& fileName, const char* contentType, MissingFile missing = MissingFile::NotFound)
        : fileName_(fileName), contentType_(contentType), missing_(missing)
    {
    }

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;

private:
    XStr fileName_;
    NPT_String contentType_;
    MissingFile missing_;
};
