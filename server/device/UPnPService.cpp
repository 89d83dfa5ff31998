/*
 * Runs one UPnP media server from start to shutdown on the calling thread. The library object is
 * built first, then the engine gets its device and is started. The thread then sleeps until the
 * stop descriptor becomes readable. Whether the start failed or a stop was requested, the engine
 * is stopped first and the stream producers are drained next, so that both are done before the
 * locals are destroyed.
 */
#include "server/device/UPnPService.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/audio/DecoderListing.h"
#include "foundation/core/XStr.h"
#include "kit/NptHttp.h"
#include "kit/PltUPnP.h"
#include "platform/EventFd.h"
#include "server/browse/BrowseServices.h"
#include "server/common/DebugLog.h"
#include "server/common/StatusFile.h"
#include "server/device/DeviceIdentity.h"
#include "server/device/MediaConnect.h"
#include "server/device/MediaHttp.h"
#include "server/device/TranscodingStream.h"
#include "server/library/clsDBInterface.h"

#include <memory>

namespace {

// The extension lister returns nothing to its caller, so a failed child process shows up here just
// as a debug line.
LibraryServices MakeLibraryServices()
{
    LibraryServices services;
    services.listDecoderExtensions = [](XStrList& extensions) {
        if (!ListDecoderExtensionsInChild(extensions))
            DebugPrint(u"The decoder plug-ins could not be listed in a child process; they are listed here.");
    };
    AddBrowseServices(services);
    return services;
}

} // namespace

void CreateMediaServerDevice(PLT_UPnP& engine)
{
    NPT_HttpDefaults::SetServerHeader(kServerHeaderText);
    NPT_HttpDefaults::SetUserAgent(kUserAgentText);
    SendKitErrorsToDebugLog();
    const DeviceIdentity identity = ReadDeviceIdentity();
    auto device = std::make_shared<PLT_MediaConnect>(identity.friendlyName.c_str(), identity.uuid.c_str(),
                                                     identity.port);
    // The descriptive fields are filled in before AddDevice, because the pointer is given away in
    // that call. Name, uuid, port and manufacturer come from the identity; the other texts are the
    // same for each instance.
    device->m_Manufacturer = identity.manufacturer;
    device->m_ManufacturerURL = kMakerUrl;
    device->m_ModelName = "Tundo UPnP Server";
    device->m_ModelDescription = "Media Server";
    device->m_ModelNumber = "1.0";
    device->m_ModelURL = kMakerUrl;
    device->SetHandlerServerHeader(kHandlerServerHeaderText);
    (void)engine.AddDevice(std::move(device));
}

int UPnPServiceThread(int stopFd)
{
    // The library object outlives the engine, and with it every request
    // handler: the engine is destroyed first at the end of this frame.
    clsDBInterface db(MakeLibraryServices());
    PLT_UPnP engine;
    CreateMediaServerDevice(engine);
    const NPT_Result started = engine.Start();
    if (started != NPT_SUCCESS) {
        // A port that cannot be bound gets a text the user can act on; any other failure is
        // reported by its result code.
        const XStr message = started == NPT_ERROR_BIND_FAILED
                                 ? XStr(u"Could not start UPnP service - port bind failure, please close other apps")
                                 : XStr::Formatted(u"Could not start UPnP service (%i)", started);
        WriteStatusFile(message);
        DebugPrint(u"%s\n", message);
        engine.Stop();
        DrainStreamProducers();
        return -1;
    }
    (void)platform::WaitReadable(stopFd, -1);
    engine.Stop();
    // Streams whose readers are gone may still have producers at work (in a
    // decoder or a station read): they end before the library object goes.
    DrainStreamProducers();
    return 0;
}
