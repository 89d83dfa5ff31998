#include "server/device/FileMediaServer.h"

// Media and album-art requests are not served yet: every path below "/"
// that no other handler of the device claims is answered 404.
NPT_Result PLT_FileMediaServer::ProcessFileRequest(NPT_HttpRequest&, const NPT_HttpRequestContext&,
                                                   NPT_HttpResponse& response)
{
    response.SetStatus(404, "File Not Found", NPT_HTTP_PROTOCOL_1_0);
    return NPT_SUCCESS;
}
