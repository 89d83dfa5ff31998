/*
 * Adds a registrar service to the file media server and adapts the device description to the
 * client that asks. SetupServices registers the registrar ahead of the inherited services, and
 * OnAction then answers the registrar's three actions itself and leaves other names to the base
 * class. For a description, the device's own members are changed, the base class builds the answer
 * from them, and the old values are put back. Those members are shared by all clients, so two such
 * requests must not overlap.
 */
#include "server/device/MediaConnect.h"

#include "server/device/ServiceDescriptions.h"

#include <memory>

namespace {

// The console maker's address, shown to Xbox consoles as model and maker URL.
constexpr const char* kConsoleMakerUrl = "http://www.microsoft.com/";
constexpr const char* kXboxNameSuffix = ": Windows Media Connect";

bool EndsWith(const NPT_String& text, std::string_view end)
{
    // The size test must come first: with a text shorter than the ending, the unsigned subtraction
    // would wrap to a huge offset.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

PLT_MediaConnect::PLT_MediaConnect(const char* friendlyName, const char* uuid, uint16_t port)
    : PLT_FileMediaServer(friendlyName, uuid, port)
{
}

PLT_MediaConnect::~PLT_MediaConnect() = default;

NPT_Result PLT_MediaConnect::SetupServices()
{
    // The unique_ptr frees the service if its description or URLs cannot be set up and the method
    // returns early.
    auto registrar = std::make_unique<PLT_Service>(this, kRegistrarType,
                                                   "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar",
                                                   "X_MS_MediaReceiverRegistrar");
    NPT_Result r = registrar->SetSCPDXML(kMediaReceiverRegistrarScpd);
    if (r == NPT_SUCCESS)
        r = registrar->InitURLs("X_MS_MediaReceiverRegistrar");
    if (r != NPT_SUCCESS)
        return r;
    // release gives the service away to AddService, so registrar_ is a borrowed pointer that this
    // class must not delete.
    registrar_ = registrar.get();
    r = AddService(registrar.release());
    if (r != NPT_SUCCESS)
        return r;
    for (const char* name : {"AuthorizationGrantedUpdateID", "AuthorizationDeniedUpdateID",
                             "ValidationSucceededUpdateID", "ValidationRevokedUpdateID"})
        registrar_->SetStateVariable(name, "0");
    return PLT_MediaServer::SetupServices();
}

NPT_Result PLT_MediaConnect::OnAction(PLT_Action& action, const NPT_HttpRequestContext& context)
{
    // The kit found the action without regard to case; the names compare as
    // the description spells them.
    const NPT_String& name = action.GetActionDesc().GetName();
    // This is an exact comparison, so "isauthorized" would fall through to the base class.
    if (name == "IsAuthorized")
        return OnIsAuthorized(action);
    if (name == "RegisterDevice")
        return OnRegisterDevice(action);
    if (name == "IsValidated")
        return OnIsValidated(action);
    return PLT_FileMediaServer::OnAction(action, context);
}

NPT_Result PLT_MediaConnect::OnIsAuthorized(PLT_Action& action)
{
    // The answer does not depend on who asks: each device counts as authorized.
    return action.SetArgumentValue("Result", "1");
}

NPT_Result PLT_MediaConnect::OnRegisterDevice(PLT_Action& action)
{
    // The message is read only to be dropped, and its absence does not fail the action; the reply
    // is an empty text.
    NPT_String ignored;
    (void)action.GetArgumentValue("RegistrationReqMsg", ignored);
    return action.SetArgumentValue("RegistrationRespMsg", "");
}

NPT_Result PLT_MediaConnect::OnIsValidated(PLT_Action& action)
{
    return action.SetArgumentValue("Result", "1");
}

NPT_Result PLT_MediaConnect::ProcessGetDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                                   NPT_HttpResponse& response)
{
    // The kit runs the description requests of one device one at a time, so
    // the fields changed here for this client's answer are put back before
    // the next client's answer is made; the friendly name's additions stay.
    const NPT_String saved[] = {m_ModelName, m_ModelNumber, m_ModelURL, m_ManufacturerURL,
                                m_DlnaDoc,   m_DlnaCap,     m_AggregationFlags};
    const NPT_String* agent = request.GetHeaders().GetHeaderValue("User-Agent");
    if (agent && NPT_ContainsNoCase(*agent, "Xbox")) {
        m_ModelName = "Windows Media Connect";
        m_ModelNumber = "2.0";
        m_ModelURL = kConsoleMakerUrl;
        m_ManufacturerURL = kConsoleMakerUrl;
        m_DlnaDoc.clear();
        m_DlnaCap.clear();
        m_AggregationFlags.clear();
        // "Den" becomes "Den: 1" and then "Den: 1: Windows Media Connect". Because the name is not
        // restored, both tests are needed to keep the next Xbox request from adding the parts
        // again.
        if (m_FriendlyName.find(':') == NPT_String::npos)
            m_FriendlyName += ": 1";
        if (!EndsWith(m_FriendlyName, kXboxNameSuffix))
            m_FriendlyName += kXboxNameSuffix;
    } else if (agent && NPT_ContainsNoCase(*agent, "Sonos")) {
        m_ModelName = "Windows Media Player Sharing";
        m_ModelNumber = "3.0";
    }
    const NPT_String* clientInfo = request.GetHeaders().GetHeaderValue("X-AV-Client-Info");
    // Tested apart from the User-Agent and after it, so these values win over the fields cleared
    // above if both match.
    if (clientInfo && NPT_ContainsNoCase(*clientInfo, "PLAYSTATION 3")) {
        m_DlnaDoc = "DMS-1.50";
        m_DlnaCap = "av-upload,image-upload,audio-upload";
        m_AggregationFlags = "10";
    }
    const NPT_Result r = PLT_FileMediaServer::ProcessGetDescription(request, context, response);
    // The indexes follow the order of the saved list, so a field added there needs its line here.
    // There is no return between the two, and a failed answer restores the fields as well.
    m_ModelName = saved[0];
    m_ModelNumber = saved[1];
    m_ModelURL = saved[2];
    m_ManufacturerURL = saved[3];
    m_DlnaDoc = saved[4];
    m_DlnaCap = saved[5];
    m_AggregationFlags = saved[6];
    return r;
}
