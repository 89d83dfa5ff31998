#include "server/device/FileMediaServer.h"

#include "server/device/MediaHttp.h"

// Media and album-art requests go to the server child's file handler.
NPT_Result PLT_FileMediaServer::ProcessFileRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                                   NPT_HttpResponse& response)
{
    return DeviceFileHandler().ProcessFileRequest(request, context, response);
}
