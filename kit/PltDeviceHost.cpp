/*
 * Runs a published device: it brings up the HTTP server, routes requests to the description, SOAP,
 * eventing, icon or media step, and answers SSDP searches. Start builds the parts in a fixed
 * order, because handlers are made from the services and SetupDevice may need the bound port; Stop
 * takes them down again. The handlers keep plain references to the device and its services, so
 * both must outlive the requests. The responder pointer and the started flag are atomic because
 * searches and state queries may read them while the engine starts or stops the device.
 */
#include "kit/PltDeviceHost.h"

#include "kit/NptErrorSink.h"
#include "kit/PltHttpServer.h"
#include "kit/internal/Gena.h"
#include "kit/internal/Soap.h"
#include "kit/internal/Ssdp.h"
#include "kit/internal/SsdpResponder.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSoapContentType = "text/xml; charset=\"utf-8\"";

// Tasks of the device's HTTP server kept for control requests (descriptions,
// service descriptions, icons, actions, event subscriptions), apart from the
// media requests' limit, so that control points are answered while every
// media task waits on a stream's source (a network share that stopped
// answering). These requests are short and the device runs many of them one
// at a time anyway (descriptions, and a media server's browses under its
// library lock), so a few suffice for several control points at once
// (each has one or two in flight: a browse, a description, a subscription);
// a small number keeps the server's threads and the memory of parallel
// answers bounded.
constexpr NPT_Cardinal kControlTasks = 8;

// Replaces the 200 and the HTTP/1.1 that PLT_HttpServer put on the response before it called the
// handler.
void RefuseMethod(NPT_HttpResponse& response)
{
    response.SetStatus(405, "Bad Request", NPT_HTTP_PROTOCOL_1_0);
}

// HEAD takes the same path as GET: the handler sets the full body, and
// PLT_HttpServer::ProcessHttpRequest marks the answer as headers only.
bool IsGetOrHead(const NPT_HttpRequest& request)
{
    return request.GetMethod() == "GET" || request.GetMethod() == "HEAD";
}

} // namespace

// The handlers the device registers on its HTTP server; each knows which
// methods its path serves.
class PLT_DeviceHost::Handler : public NPT_HttpRequestHandler {
public:
    enum class Kind { Description, Scpd, Control, Event, Icon, Other };

    // The Scpd, Control and Event kinds use service without a null check, so it must be given for
    // them. The icon is stored by value and matters to the Icon kind alone.
    Handler(PLT_DeviceHost& device, Kind kind, PLT_Service* service = nullptr, PLT_DeviceIcon icon = {})
        : device_(device), kind_(kind), service_(service), icon_(std::move(icon))
    {
        // Everything but the catch-all for the device's own GET requests
        // (media) answers control points.
        if (kind != Kind::Other)
            SetTaskClass(NPT_HttpTaskClass::Control);
    }

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override
    {
        // A served method returns from inside its case; a break means that the path does not serve
        // the method and leads to the 405 below.
        switch (kind_) {
        case Kind::Description:
            if (!IsGetOrHead(request))
                break;
            device_.ProcessDescription(request, context, response);
            return NPT_SUCCESS;
        case Kind::Scpd: {
            if (!IsGetOrHead(request))
                break;
            NPT_String scpd;
            // The handler still returns success here, because the 404 is a complete answer.
            if (service_->GetSCPDXML(scpd) != NPT_SUCCESS) {
                response.SetStatus(404, "Not Found");
                return NPT_SUCCESS;
            }
            return PLT_HttpHelper::SetBody(response, scpd, "text/xml; charset=\"utf-8\"");
        }
        case Kind::Control:
            if (request.GetMethod() != "POST")
                break;
            device_.ProcessControl(*service_, request, context, response);
            return NPT_SUCCESS;
        case Kind::Event:
            if (request.GetMethod() == "SUBSCRIBE") {
                device_.gena_->HandleSubscribe(*service_, request, context, response);
                return NPT_SUCCESS;
            }
            if (request.GetMethod() == "UNSUBSCRIBE") {
                device_.gena_->HandleUnsubscribe(*service_, request, response);
                return NPT_SUCCESS;
            }
            break;
        case Kind::Icon:
            if (!IsGetOrHead(request))
                break;
            // An icon without image bytes is answered with an empty body and the status the
            // response already has.
            return PLT_HttpHelper::SetBody(response, icon_.m_Data ? *icon_.m_Data : NPT_String(),
                                           icon_.m_MimeType.c_str());
        case Kind::Other:
            if (!IsGetOrHead(request))
                break;
            return device_.ProcessHttpGetRequest(request, context, response);
        }
        RefuseMethod(response);
        return NPT_SUCCESS;
    }

private:
    PLT_DeviceHost& device_;
    Kind kind_;
    PLT_Service* service_;
    PLT_DeviceIcon icon_;
};

// The event publisher is made here and not in Start, so that SetEventClock and CountSubscriptions
// can use it before the device runs.
PLT_DeviceHost::PLT_DeviceHost(const char* descriptionPath, const char* uuid, const char* deviceType,
                               const char* friendlyName, unsigned int leaseTime, uint16_t port, bool portRebind)
    : PLT_DeviceData(descriptionPath, uuid, leaseTime, deviceType, friendlyName), m_Port(port), m_PortRebind(portRebind),
      gena_(std::make_unique<kit::internal::GenaPublisher>())
{
}

// Stops first, while the server, the publisher and the services that requests use still exist. For
// a device that is not started this does nothing.
PLT_DeviceHost::~PLT_DeviceHost()
{
    Stop();
}

NPT_Result PLT_DeviceHost::SetupServices()
{
    return NPT_SUCCESS;
}

NPT_Result PLT_DeviceHost::SetupIcons()
{
    return NPT_SUCCESS;
}

// An override that still wants the icons has to call SetupIcons itself.
NPT_Result PLT_DeviceHost::SetupDevice()
{
    return SetupIcons();
}

NPT_Result PLT_DeviceHost::OnAction(PLT_Action& action, const NPT_HttpRequestContext&)
{
    // ProcessControl takes the code and text of the fault from the action, and the failure
    // returned below makes it an HTTP 500.
    action.SetError(401, "Invalid Action");
    return NPT_ERROR_NOT_IMPLEMENTED;
}

NPT_Result PLT_DeviceHost::ProcessGetDescription(NPT_HttpRequest&, const NPT_HttpRequestContext&,
                                                 NPT_HttpResponse& response)
{
    NPT_String description;
    const NPT_Result r = GetDescription(description);
    if (r != NPT_SUCCESS)
        return r;
    PLT_HttpHelper::SetBody(response, description);
    // The type is stated on the entity, and a Content-Type among the response's headers is
    // removed, so the entity remains the one place that gives it.
    response.GetEntity()->SetContentType("text/xml; charset=\"utf-8\"");
    response.GetHeaders().RemoveHeader("Content-Type");
    return NPT_SUCCESS;
}

NPT_Result PLT_DeviceHost::ProcessHttpGetRequest(NPT_HttpRequest&, const NPT_HttpRequestContext&,
                                                 NPT_HttpResponse& response)
{
    response.SetStatus(404, "Not Found");
    return NPT_SUCCESS;
}

std::unique_ptr<PLT_HttpServer> PLT_DeviceHost::CreateHttpServer(uint16_t port, bool portRebind, NPT_Cardinal maxTasks)
{
    return std::make_unique<PLT_HttpServer>(NPT_IpAddress::Any, port, portRebind, maxTasks);
}

// Gives the configured port while there is no server or its bound port is 0. With m_Port 0 this is
// 0 before the start and, say, 49200 once the server is bound to that port.
uint16_t PLT_DeviceHost::GetPort() const
{
    return server_ && server_->GetBoundPort() != 0 ? server_->GetBoundPort() : m_Port;
}

// The text is only kept here; Start passes it to the server, so a later change has no effect on a
// running device.
void PLT_DeviceHost::SetHandlerServerHeader(const char* text)
{
    handlerServer_ = text ? text : "";
}

size_t PLT_DeviceHost::CountSubscriptions(const PLT_Service& service) const
{
    return gena_->CountSubscriptions(service);
}

void PLT_DeviceHost::SetEventClock(std::shared_ptr<PLT_EventClock> clock)
{
    gena_->SetClock(std::move(clock));
}

NPT_Result PLT_DeviceHost::Start(kit::internal::SsdpResponder& responder)
{
    // Starting a running device again succeeds and changes nothing.
    if (started_)
        return NPT_SUCCESS;
    // Services come first because the handlers registered below are made from the service list.
    NPT_Result r = SetupServices();
    if (r != NPT_SUCCESS)
        return r;
    server_ = CreateHttpServer(m_Port, m_PortRebind, maxTasks_);
    if (!server_)
        return NPT_FAILURE;
    // Set before Bind and Start, so the limit is in place before the first request arrives.
    server_->Config().maxControlTasks = kControlTasks;
    r = server_->Bind();
    if (r != NPT_SUCCESS) {
        server_.reset();
        return r;
    }
    // Runs between binding and registration: an override can already build URLs with GetPort, and
    // the handlers below still pick up the paths and icons it sets. On failure the bound server is
    // dropped again.
    r = SetupDevice();
    if (r != NPT_SUCCESS) {
        server_.reset();
        return r;
    }
    server_->SetHandlerServerHeader(handlerServer_.c_str());
    // The server matches in the order of registration and owns these handlers. The description
    // therefore comes first, and it alone ignores case.
    server_->AddRequestHandler(new Handler(*this, Handler::Kind::Description), m_DescriptionPath.c_str(), false, true,
                               true);
    for (const auto& service : GetServices()) {
        server_->AddRequestHandler(new Handler(*this, Handler::Kind::Scpd, service.get()),
                                   service->GetSCPDURL().c_str(), false, true);
        server_->AddRequestHandler(new Handler(*this, Handler::Kind::Control, service.get()),
                                   service->GetControlURL().c_str(), false, true);
        server_->AddRequestHandler(new Handler(*this, Handler::Kind::Event, service.get()),
                                   service->GetEventSubURL().c_str(), false, true);
    }
    // Each handler gets its own copy of the icon, so icons have to be added before this point for
    // their URLs to be served.
    for (const PLT_DeviceIcon& icon : GetIcons())
        server_->AddRequestHandler(new Handler(*this, Handler::Kind::Icon, nullptr, icon), icon.m_UrlPath.c_str(), false,
                                   true);
    // Must stay last: "/" with children matches every path below it and would hide any handler
    // registered later.
    server_->AddRequestHandler(new Handler(*this, Handler::Kind::Other), "/", true, true);
    // The publisher runs before the services report to it and before the server accepts a
    // subscription, so neither meets a publisher that has not started.
    gena_->Start();
    for (const auto& service : GetServices())
        service->SetEventSink(gena_.get());
    r = server_->Start();
    if (r != NPT_SUCCESS) {
        // Undoes the steps in reverse: the services let go of the publisher before it stops, and
        // the server is dropped at the end.
        for (const auto& service : GetServices())
            service->SetEventSink(nullptr);
        gena_->Stop();
        server_.reset();
        return r;
    }
    // Set only once everything runs; until then OnSsdpPacket finds no responder and ignores
    // searches.
    responder_ = &responder;
    started_ = true;
    return NPT_SUCCESS;
}

void PLT_DeviceHost::StopAccepting()
{
    // Leaves started_ set, so that the later Stop still does its full work.
    if (started_ && server_)
        server_->StopAccepting();
}

void PLT_DeviceHost::Stop()
{
    if (!started_)
        return;
    started_ = false;
    // Cleared early, so that a search arriving during the rest of the stop is not answered.
    responder_ = nullptr;
    for (const auto& service : GetServices())
        service->SetEventSink(nullptr);
    // The server stops before the publisher because subscription requests call into the publisher.
    // The server object itself is kept until the next start or the destructor.
    if (server_)
        server_->Stop();
    gena_->Stop();
}

void PLT_DeviceHost::ProcessDescription(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                        NPT_HttpResponse& response)
{
    // One description at a time per device: an override may change fields
    // for its client's answer and put them back afterwards.
    std::lock_guard guard(descriptionLock_);
    ProcessGetDescription(request, context, response);
}

// Answers one SOAP call. The body is parsed, the action looked up, and argument names and
// completeness checked; the first step that fails sends its fault and returns. OnAction therefore
// runs only with known input arguments and with every declared one present.
void PLT_DeviceHost::ProcessControl(PLT_Service& service, NPT_HttpRequest& request,
                                    const NPT_HttpRequestContext& context, NPT_HttpResponse& response)
{
    NPT_DataBuffer body;
    // A request without an entity is parsed as an empty text.
    if (NPT_HttpEntity* entity = request.GetEntity())
        entity->Load(body);
    // Every refusal is a fault envelope, so that a control point always gets
    // an answer it can read, also for a body that is not XML at all.
    auto fault = [&](int status, unsigned code, const NPT_String& description) {
        response.SetStatus(status, status == 200 ? "OK" : "Internal Server Error");
        PLT_HttpHelper::SetBody(response, kit::internal::FormatSoapFault(code, description),
                                "text/xml; charset=\"utf-8\"");
        // UPnP control answers carry an empty EXT header, so faults get it as successes do.
        response.GetHeaders().SetHeader("EXT", "");
    };
    kit::internal::SoapRequest call;
    const kit::internal::SoapRead read = kit::internal::ParseSoapRequest(
        std::string_view(reinterpret_cast<const char*>(body.GetData()), body.GetDataSize()), call);
    // When no action could be read, the lookup is skipped and the request gets the same 401 as an
    // unknown action.
    PLT_ActionDesc* desc =
        read == kit::internal::SoapRead::NoAction ? nullptr : service.FindActionDesc(call.actionName.c_str());
    if (!desc) {
        fault(500, 401, "Invalid Action");
        return;
    }
    // Checked after the lookup, so an unknown action with bad arguments is reported as 401 and not
    // as 402.
    if (read == kit::internal::SoapRead::BadArguments) {
        fault(500, 402, "Invalid or Missing Args");
        return;
    }
    PLT_Action action(*desc);
    // One flag for each described argument, outputs included, in the order of the descriptions.
    std::vector<bool> given(desc->GetArgumentDescs().size(), false);
    for (const auto& [name, value] : call.arguments) {
        const PLT_ArgumentDesc* argument = desc->GetArgumentDesc(name.c_str());
        // Some control points send a Browse's ObjectID under the name it has
        // in Search.
        if (!argument && NPT_EqualsNoCase(name, "ContainerID"))
            argument = desc->GetArgumentDesc("ObjectID");
        // A name that belongs to an output argument is refused just like an unknown one.
        if (!argument || !argument->input) {
            fault(500, 701, "Invalid Name");
            return;
        }
        // The argument points into the description list, so the pointer difference is its index:
        // the third description gives 2. This relies on the list being contiguous and unchanged
        // during the call. The value is stored under the described name, so a ContainerID accepted
        // above arrives as ObjectID.
        given[static_cast<size_t>(argument - desc->GetArgumentDescs().data())] = true;
        action.SetInputValue(argument->name, value);
    }
    // Outputs are skipped. With three inputs described and two sent, the third flag is still false
    // and the call gets 402; an input sent with an empty value counts as given.
    for (size_t i = 0; i < given.size(); ++i) {
        if (desc->GetArgumentDescs()[i].input && !given[i]) {
            fault(500, 402, "Invalid or Missing Args");
            return;
        }
    }
    // The action handlers read the player's headers through the context.
    NPT_HttpRequestContext withRequest(context);
    // The context passed in is const, so the request is attached to a copy that lives as long as
    // the action call.
    withRequest.SetRequest(&request);
    NPT_Result r;
    // An exception from the action is reported and then treated as a returned failure, so the
    // control point still gets a fault. An error code set on the action before the throw is kept
    // and used in it.
    try {
        r = OnAction(action, withRequest);
    } catch (...) {
        NPT_ReportCurrentException("SOAP " + desc->GetName() + " at " + request.GetMethod() + " "
                                   + request.GetUrl().GetPath() + ": the action failed");
        r = NPT_FAILURE;
    }
    if (r != NPT_SUCCESS) {
        if (action.GetErrorCode() == 0)
            fault(500, 501, "Action Failed");
        else
            fault(500, action.GetErrorCode(), action.GetErrorDescription());
        return;
    }
    if (action.GetErrorCode() != 0) {
        fault(200, action.GetErrorCode(), action.GetErrorDescription());
        return;
    }
    // A long answer (a wide Browse page) is escaped as it is sent: only its
    // Result is held meanwhile, not an escaped copy of it as well.
    const std::vector<std::pair<std::string_view, std::string_view>> outputs = action.GetOutputValues();
    // Counts the unescaped values alone, without names or envelope.
    size_t valueBytes = 0;
    for (const auto& output : outputs)
        valueBytes += output.second.size();
    // A total equal to the limit is still formatted in one piece. The outputs are only views, so
    // the streamed branch hands over the action's values themselves, which the stream can hold
    // after this call has ended.
    if (valueBytes > kit::internal::kStreamedSoapResponseBytes)
        PLT_HttpHelper::SetBodyStream(response,
                                      std::make_shared<kit::internal::SoapResponseStream>(
                                          service.GetServiceType(), desc->GetName(), action.TakeOutputValues()),
                                      kSoapContentType);
    else
        PLT_HttpHelper::SetBody(response,
                                kit::internal::FormatSoapResponse(service.GetServiceType(), desc->GetName(), outputs),
                                kSoapContentType);
    response.GetHeaders().SetHeader("EXT", "");
}

NPT_Result PLT_DeviceHost::OnSsdpPacket(const NPT_HttpRequest& request, const NPT_HttpRequestContext& context)
{
    // Read once into a local, because Stop may clear the member between the check here and the use
    // at the end.
    kit::internal::SsdpResponder* responder = responder_;
    if (!responder || request.GetMethod() != "M-SEARCH")
        return NPT_SUCCESS;
    const NPT_String* st = request.GetHeaders().GetHeaderValue("ST");
    const NPT_String* mx = request.GetHeaders().GetHeaderValue("MX");
    // A search needs both ST, what is looked for, and MX, the longest wait in seconds.
    if (!st || !mx)
        return NPT_ERROR_INVALID_PARAMETERS;
    // Text that is not a number gives 0, and a large value is cut to the kit's maximum. A negative
    // one, such as -5, passes here and becomes 0 where the answers are scheduled.
    const int delay = std::min(std::atoi(mx->c_str()), kit::internal::kMaxSearchDelaySeconds);
    const std::vector<kit::internal::SsdpTarget> answers =
        kit::internal::MatchSearch(kit::internal::DeviceTargets(*this), *st);
    // A search for something this device does not offer gets no answer and is not an error.
    if (answers.empty())
        return NPT_SUCCESS;
    // Uses the address of the interface that received the search, which the requester can reach,
    // and the bound port. With port 49200 and the path "/DeviceDescription.xml" the location ends
    // in ":49200/DeviceDescription.xml".
    const NPT_String location = "http://" + context.GetLocalAddress().GetIpAddress().ToString() + ":"
        + std::to_string(GetPort()) + m_DescriptionPath;
    const NPT_String server = NPT_HttpDefaults::GetServerHeader();
    std::vector<std::string> datagrams;
    // One datagram for each matching target, formatted now, so the responder needs nothing more
    // from the device when it sends them.
    for (const kit::internal::SsdpTarget& t : answers)
        datagrams.push_back(kit::internal::FormatSearchAnswer(t, location, GetLeaseTime(), server));
    responder->ScheduleAnswers(context.GetLocalAddress().GetIpAddress().AsLong(),
                               context.GetRemoteAddress().GetIpAddress().AsLong(), context.GetRemoteAddress().GetPort(),
                               std::max(delay, 0), std::move(datagrams));
    return NPT_SUCCESS;
}
