// The kit's side of the HTTP benchmark (bench/kit_http_bench.sh): a device on
// the engine whose "/static" answer is 1 KiB from memory and whose service
// has an Echo action. Runs until its standard input closes.
// usage: bench_kit_http <port>
#include "kit/NptHttp.h"
#include "kit/PltUPnP.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Both arguments refer to the same string variable. The names "Text" and "Result" must match those
// OnAction reads and sets.
const char* const kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<actionList><action><name>Echo</name><argumentList>
<argument><name>Text</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
<argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
</argumentList></action></actionList>
<serviceStateTable><stateVariable sendEvents="no"><name>A_ARG_TYPE_Text</name><dataType>string</dataType></stateVariable></serviceStateTable>
</scpd>)";

class BenchDevice : public PLT_DeviceHost {
public:
    explicit BenchDevice(uint16_t port)
        : PLT_DeviceHost("/DeviceDescription.xml", "bench-0000-0000-0000-000000000000", "urn:schemas-tundo-test:device:Bench:1",
                         "Bench", 1800, port, false)
    {
        SetHandlerServerHeader("Bench/1.0");
    }
    // The description and URLs are set before the service is handed to AddService, whose result is
    // passed on as this method's own.
    NPT_Result SetupServices() override
    {
        auto* service = new PLT_Service(this, "urn:schemas-tundo-test:service:Echo:1", "urn:tundo-test:serviceId:Echo");
        service->SetSCPDXML(kScpd);
        service->InitURLs("Echo");
        return AddService(service);
    }
    // Copies the input argument to the output without looking at the action's name, since the
    // service description declares Echo alone.
    NPT_Result OnAction(PLT_Action& action, const NPT_HttpRequestContext&) override
    {
        NPT_String text;
        action.GetArgumentValue("Text", text);
        return action.SetArgumentValue("Result", text.c_str());
    }
    // The request is not examined: every GET that reaches this method gets the same body, whatever
    // its path.
    NPT_Result ProcessHttpGetRequest(NPT_HttpRequest&, const NPT_HttpRequestContext&, NPT_HttpResponse& response) override
    {
        // Static, so the 1024 bytes are built on the first request only and later requests don't
        // pay for it.
        static const std::string body(1024, 'x');
        return PLT_HttpHelper::SetBody(response, body, "text/plain");
    }
};

} // namespace

int main(int argc, char** argv)
{
    const uint16_t port = static_cast<uint16_t>(std::atoi(argc > 1 ? argv[1] : "8081"));
    PLT_UPnP engine;
    auto device = std::make_shared<BenchDevice>(port);
    engine.AddDevice(device);
    // A successful engine start is not taken as proof that the device runs, so the device is asked
    // too. Exit status 1 tells the caller that there is nothing to measure.
    if (engine.Start() != NPT_SUCCESS || !device->IsStarted()) {
        std::fprintf(stderr, "cannot start\n");
        return 1;
    }
    // Holds the main thread here while the device serves; bytes read are discarded. With standard
    // input at /dev/null the program would stop at once.
    while (std::getchar() != EOF) {
    }
    engine.Stop();
    return 0;
}
