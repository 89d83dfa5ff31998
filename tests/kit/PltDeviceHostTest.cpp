#include "kit/PltHttpServer.h"
#include "kit/PltUPnP.h"
#include "kit/internal/Gena.h"
#include "kit/internal/LoopFaults.h"
#include "platform/EventFd.h"
#include "platform/NetSockets.h"

#include "foundation/core/CallOnDestroy.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/kit/TestDevice.h"
#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using kittest::MakeRequest;
using kittest::RawClient;
using kittest::RawResponse;
using kittest::TestDevice;
using kit::internal::GenaPublisher;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "0a1b2c3d-4e5f-6a7b-0-123456789abc";
// How long a test waits for an event before it gives up (only against hanging).
constexpr auto kBound = std::chrono::seconds(30);

// A started test device in the test's own network namespace (the engine
// listens for discovery and announces on every interface).
template <typename Device>
class StartedDeviceTest : public kittest::NetworkTest {
protected:
    void SetUp() override
    {
        NetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device_ = std::make_shared<Device>(kUuid);
        device_->SetHandlerServerHeader("TestHandler/1.0");
        if (clock_)
            device_->SetEventClock(clock_);
        ASSERT_EQ(engine_.AddDevice(device_), NPT_SUCCESS);
        ASSERT_EQ(engine_.Start(), NPT_SUCCESS);
        ASSERT_TRUE(device_->IsStarted());
    }
    void TearDown() override { engine_.Stop(); }

    PLT_UPnP engine_;
    std::shared_ptr<Device> device_;
    std::shared_ptr<kittest::ManualEventClock> clock_;
};

using DeviceTest = StartedDeviceTest<TestDevice>;

// The same with an eventing clock that only the test moves: pauses,
// moderation periods and delivery time-outs pass when the test says so.
class ClockedDeviceTest : public DeviceTest {
protected:
    ClockedDeviceTest() { clock_ = std::make_shared<kittest::ManualEventClock>(); }
};

std::string SoapCall(const std::string& action, const std::string& arguments,
                     const std::string& type = kittest::kEchoServiceType)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
        + action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
}

RawResponse Post(uint16_t port, const std::string& path, const std::string& body, const std::string& action = "Echo")
{
    RawClient client(port);
    client.Send(MakeRequest("POST", path,
                            {"Content-Type: text/xml; charset=\"utf-8\"",
                             std::string("SOAPACTION: \"") + kittest::kEchoServiceType + "#" + action + "\""},
                            body));
    return client.Read();
}

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return "(missing)";
    const size_t b = text.find(close, a + open.size());
    return text.substr(a + open.size(), b - a - open.size());
}

// Records the requests that reach it (event notifications, or anything).
class Recorder : public NPT_HttpRequestHandler {
public:
    struct Seen {
        std::string method;
        std::string sid;
        std::string seq;
        std::string body;
    };

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&, NPT_HttpResponse& response) override
    {
        NPT_DataBuffer body;
        if (request.GetEntity())
            request.GetEntity()->Load(body);
        const NPT_String* sid = request.GetHeaders().GetHeaderValue("SID");
        const NPT_String* seq = request.GetHeaders().GetHeaderValue("SEQ");
        std::lock_guard guard(lock);
        seen.push_back({request.GetMethod(), sid ? *sid : "", seq ? *seq : "",
                        std::string(reinterpret_cast<const char*>(body.GetData()), body.GetDataSize())});
        // A control point that has not read its SUBSCRIBE answer yet does
        // not know the SID and refuses the notification.
        if (refusals > 0) {
            --refusals;
            response.SetStatus(412, "Precondition Failed");
        }
        return NPT_SUCCESS;
    }
    std::vector<Seen> Snapshot()
    {
        std::lock_guard guard(lock);
        return seen;
    }

    std::mutex lock;
    std::vector<Seen> seen;
    int refusals = 0; // notifications answered 412 before the others are taken
};

struct Listener {
    explicit Listener(const char* address = "127.0.0.1")
    {
        NPT_IpAddress ip;
        ip.Parse(address);
        server = std::make_unique<PLT_HttpServer>(ip, 0);
        server->AddRequestHandler(recorder, "/", true, true);
        EXPECT_EQ(server->Start(), NPT_SUCCESS);
        url = std::string("http://") + address + ":" + std::to_string(server->GetPort()) + "/cb";
    }
    Recorder* recorder = new Recorder();
    std::unique_ptr<PLT_HttpServer> server;
    std::string url;
};

// Moves the clock on in small steps until done() holds: for what becomes due
// a time after a moment the test does not see (such as when the device read
// a refusal).
template <typename Predicate>
bool AdvanceUntil(kittest::ManualEventClock& clock, Predicate done)
{
    return concurrencytest::Eventually(
        [&] {
            if (done())
                return true;
            clock.Advance(10ms);
            return false;
        },
        kBound);
}

RawResponse Subscribe(uint16_t port, const std::string& eventUrl, const std::vector<std::string>& headers,
                      const char* source = nullptr)
{
    RawClient client(port, "127.0.0.1", source);
    client.Send(MakeRequest("SUBSCRIBE", eventUrl, headers));
    return client.Read();
}

} // namespace

TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, AnswersActionsAndFaultsWithTheirStatus)
{
    TestDevice& device = *device_;
    const std::string control = device.Echo()->GetControlURL();
    // An answer of more than 256 KiB is escaped as it is sent.
    std::string longText;
    for (int i = 0; i < 20000; ++i)
        longText += "R&amp;B &lt;x&gt; ";
    struct Case {
        const char* name;
        std::string body;
        int status;
        int errorCode; // 0: a normal answer
        std::string result = {};
    };
    const std::vector<Case> cases = {
        {.name = "long answer", .body = SoapCall("Echo", "<Text>" + longText + "</Text>"), .status = 200,
         .errorCode = 0, .result = longText},
        {.name = "lower-case action name", .body = SoapCall("echo", "<Text>a&amp;b</Text>"), .status = 200, .errorCode = 0,
         .result = "a&amp;b"},
        {.name = "CDATA argument", .body = SoapCall("Echo", "<Text><![CDATA[<x>]]></Text>"), .status = 200,
         .errorCode = 0, .result = "&lt;x&gt;"},
        {.name = "unknown action", .body = SoapCall("Reverse", "<Text>x</Text>"), .status = 500, .errorCode = 401},
        {.name = "unknown argument", .body = SoapCall("Echo", "<Text>x</Text><Bogus>1</Bogus>"), .status = 500,
         .errorCode = 701},
        {.name = "missing input", .body = SoapCall("Echo", ""), .status = 500, .errorCode = 402},
        {.name = "handler failure without error", .body = SoapCall("Fail", "<Mode>plain</Mode>"), .status = 500,
         .errorCode = 501},
        {.name = "handler failure with error", .body = SoapCall("Fail", "<Mode>error500</Mode>"), .status = 500,
         .errorCode = 714},
        {.name = "success with an error", .body = SoapCall("Fail", "<Mode>error200</Mode>"), .status = 200,
         .errorCode = 718},
        {.name = "ContainerID read as ObjectID",
         .body = SoapCall("Browse", "<ContainerID>co42</ContainerID><BrowseFlag>BrowseMetadata</BrowseFlag>"),
         .status = 200, .errorCode = 0, .result = "browsed co42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const RawResponse r = Post(device.GetPort(), control, c.body);

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("server"), "TestHandler/1.0");
        EXPECT_EQ(r.Header("content-type"), "text/xml; charset=\"utf-8\"");
        if (c.errorCode != 0) {
            EXPECT_EQ(Between(r.body, "<errorCode>", "</errorCode>"), std::to_string(c.errorCode));
        } else {
            EXPECT_EQ(Between(r.body, "<Result>", "</Result>"), c.result);
            EXPECT_NE(r.body.find("Response xmlns:u=\"urn:schemas-tundo-test:service:Echo:1\""), std::string::npos);
        }
    }
}

// An action that throws is answered as any failed action (a 501 fault), and
// one error line names the action, the request and the exception's text.
TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, ReportsAnActionThatThrows)
{
    TestDevice& device = *device_;
    const std::string control = device.Echo()->GetControlURL();
    kittest::ErrorLines errors;

    const RawResponse r = Post(device.GetPort(), control, SoapCall("Fail", "<Mode>throw</Mode>"), "Fail");

    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Between(r.body, "<errorCode>", "</errorCode>"), "501");
    ASSERT_TRUE(errors.WaitFor(1));
    EXPECT_EQ(errors.Taken(),
              std::vector<std::string>{"SOAP Fail at POST " + control + ": the action failed: the test action threw"});
}

// Documents with a document type are refused whole: an outside entity is
// never fetched and nested entities never expand.
TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, RefusesDoctypesAndOversizeEnvelopes)
{
    TestDevice& device = *device_;
    Listener outside;
    const std::string control = device.Echo()->GetControlURL();
    const std::string outsideEntity = "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"" + outside.url
        + "\">]>" + SoapCall("Echo", "<Text>&x;</Text>");
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        laughs += "\">";
    }
    laughs += "]>" + SoapCall("Echo", "<Text>&lol9;</Text>");
    struct Case {
        const char* name;
        std::string body;
        int status;
        int errorCode; // of the fault envelope; 0: no fault
    };
    const std::vector<Case> cases = {
        {.name = "outside entity", .body = outsideEntity, .status = 500, .errorCode = 401},
        {.name = "billion laughs", .body = laughs, .status = 500, .errorCode = 401},
        {.name = "not an envelope", .body = "<Echo><Text>x</Text></Echo>", .status = 500, .errorCode = 401},
        {.name = "malformed", .body = SoapCall("Echo", "<Text>x</Txet>"), .status = 500, .errorCode = 402},
        {.name = "oversize",
         .body = SoapCall("Echo", "<Text>" + std::string(1100000, 'x') + "</Text>"),
         .status = 413,
         .errorCode = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse r = Post(device.GetPort(), control, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.errorCode != 0) {
            EXPECT_EQ(Between(r.body, "<errorCode>", "</errorCode>"), std::to_string(c.errorCode));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(outside.recorder->Snapshot().empty());
}

TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, ServesDescriptionsAndRefusesOtherMethods)
{
    TestDevice& device = *device_;
    const uint16_t port = device.GetPort();
    const std::string scpd = device.Echo()->GetSCPDURL();
    const std::string control = device.Echo()->GetControlURL();
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        int status;
        std::string reason;
        std::string protocol;
    };
    const std::vector<Case> cases = {
        {.name = "description", .method = "GET", .path = "/DeviceDescription.xml", .status = 200, .reason = "OK", .protocol = "HTTP/1.1"},
        {.name = "description in other case", .method = "GET", .path = "/devicedescription.XML", .status = 200,
         .reason = "OK", .protocol = "HTTP/1.1"},
        {.name = "service description", .method = "GET", .path = scpd, .status = 200, .reason = "OK", .protocol = "HTTP/1.1"},
        {.name = "GET of a control URL", .method = "GET", .path = control, .status = 405, .reason = "Bad Request",
         .protocol = "HTTP/1.0"},
        {.name = "DELETE of a media path", .method = "DELETE", .path = "/content/1.flac", .status = 405,
         .reason = "Bad Request", .protocol = "HTTP/1.0"},
        {.name = "other GET", .method = "GET", .path = "/content/1.flac", .status = 404, .reason = "Not Found",
         .protocol = "HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.Send(MakeRequest(c.method, c.path));

        const RawResponse r = client.Read();

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.protocol, c.protocol);
    }
    RawClient client(port);
    client.Send(MakeRequest("GET", "/DeviceDescription.xml"));
    const RawResponse description = client.Read();
    EXPECT_EQ(description.Header("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_NE(description.body.find("xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\""), std::string::npos);
    EXPECT_NE(description.body.find("<friendlyName>Test &lt;Device&gt;</friendlyName>"), std::string::npos);
    EXPECT_NE(description.body.find(std::string("<UDN>uuid:") + kUuid + "</UDN>"), std::string::npos);
    EXPECT_NE(description.body.find("<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"), std::string::npos);
    EXPECT_NE(description.body.find("<controlURL>" + control + "</controlURL>"), std::string::npos);
    EXPECT_NE(control.find("/Echo/control.xml"), std::string::npos);
}

// A subscription is answered first; then comes the first notification with
// SEQ 0 and every evented variable; changes follow with the next numbers.
TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, SubscribesRenewsAndNotifiesInOrder)
{
    TestDevice& device = *device_;
    Listener listener;
    const std::string events = device.Echo()->GetEventSubURL();

    const RawResponse subscribed =
        Subscribe(device.GetPort(), events, {"CALLBACK: <" + listener.url + ">", "NT: upnp:event", "TIMEOUT: Second-5"});

    ASSERT_EQ(subscribed.status, 200);
    const std::string sid = subscribed.Header("sid");
    EXPECT_EQ(sid.rfind("uuid:", 0), 0u);
    EXPECT_EQ(subscribed.Header("timeout"), "Second-60"); // clamped up
    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 1; }, kBound));
    auto seen = listener.recorder->Snapshot();
    EXPECT_EQ(seen[0].method, "NOTIFY");
    EXPECT_EQ(seen[0].sid, sid);
    EXPECT_EQ(seen[0].seq, "0");
    EXPECT_NE(seen[0].body.find("<Counter>0</Counter>"), std::string::npos);
    EXPECT_NE(seen[0].body.find("<Moderated>initial</Moderated>"), std::string::npos);
    EXPECT_EQ(seen[0].body.find("Quiet"), std::string::npos);

    device.Echo()->SetStateVariable("Counter", "1");
    device.Echo()->SetStateVariable("Quiet", "ignored");
    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 2; }, kBound));
    seen = listener.recorder->Snapshot();
    EXPECT_EQ(seen[1].seq, "1");
    EXPECT_NE(seen[1].body.find("<Counter>1</Counter>"), std::string::npos);

    const RawResponse renewed = Subscribe(device.GetPort(), events, {"SID: " + sid, "TIMEOUT: Second-100000"});
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.Header("timeout"), "Second-1800"); // clamped down

    RawClient client(device.GetPort());
    client.Send(MakeRequest("UNSUBSCRIBE", events, {"SID: " + sid}));
    EXPECT_EQ(client.Read().status, 200);
    EXPECT_EQ(Subscribe(device.GetPort(), events, {"SID: " + sid}).status, 412);
}

// The first notification waits until the SUBSCRIBE answer is written and a
// moment has passed: a control point that has not read its answer yet does
// not know the SID (GUPnP then answers 200 and drops the event).
TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, TheFirstNotificationFollowsTheWrittenAnswerAfterAPause)
{
    TestDevice& device = *device_;
    platform::UniqueFd callback;
    uint16_t callbackPort = 0;
    ASSERT_TRUE(platform::ListenTcp(0x7F000001, 0, 4, callback));
    ASSERT_TRUE(platform::SocketLocalPort(callback.Get(), callbackPort));
    RawClient subscriber(device.GetPort());
    const auto sent = std::chrono::steady_clock::now();

    ASSERT_TRUE(subscriber.Send(MakeRequest(
        "SUBSCRIBE", device.Echo()->GetEventSubURL(),
        {"CALLBACK: <http://127.0.0.1:" + std::to_string(callbackPort) + "/cb>", "NT: upnp:event"})));
    ASSERT_TRUE(platform::WaitReadable(callback.Get(), static_cast<int>(kBound / 1ms))) << "no notification came";
    const auto notified = std::chrono::steady_clock::now();
    // The answer is read only now: it must be there already, whole.
    const RawResponse answer = subscriber.Read(0);

    ASSERT_TRUE(answer.complete) << "the notification came before the answer was written";
    EXPECT_EQ(answer.status, 200);
    EXPECT_GE(notified - sent, std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));
    platform::AcceptedSocket notify;
    ASSERT_TRUE(platform::AcceptTcp(callback.Get(), notify));
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        ASSERT_TRUE(platform::WaitReadable(notify.fd.Get(), static_cast<int>(kBound / 1ms)));
        char chunk[1024];
        size_t count = 0;
        ASSERT_EQ(platform::ReceiveSome(notify.fd.Get(), chunk, sizeof chunk, count), platform::Transfer::Moved);
        request.append(chunk, count);
    }
    EXPECT_EQ(request.rfind("NOTIFY /cb HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nSID: " + answer.Header("sid") + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nSEQ: 0\r\n"), std::string::npos) << request;
}

// A refused first notification is offered again after a pause, up to four
// times; later ones once each; a subscriber that took none of three
// notifications in a row is cancelled.
TUNDO_TEST_F(PLT_DeviceHost_Eventing, ClockedDeviceTest, OffersARefusedFirstNotificationAgainAndLaterOnesOnce)
{
    struct Case {
        const char* name;
        int refusals;
        size_t firstOffers; // notifications with SEQ 0 the subscriber sees
        bool cancelled;     // after SEQ 0 to 2 were offered
    } const cases[] = {
        {"accepted at once", 0, 1, false},
        {"refused once", 1, 2, false},
        {"refused every time", 100, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice& device = *device_;
        Listener listener;
        listener.recorder->refusals = c.refusals;
        const RawResponse subscribed = Subscribe(device.GetPort(), device.Echo()->GetEventSubURL(),
                                                 {"CALLBACK: <" + listener.url + ">", "NT: upnp:event"});
        ASSERT_EQ(subscribed.status, 200);
        const std::string sid = subscribed.Header("sid");
        auto offersOf = [&](const char* seq) {
            size_t n = 0;
            for (const Recorder::Seen& seen : listener.recorder->Snapshot())
                n += seen.sid == sid && seen.seq == seq ? 1 : 0;
            return n;
        };
        clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));
        ASSERT_TRUE(concurrencytest::Eventually([&] { return offersOf("0") == 1; }, kBound));
        for (size_t offer = 2; offer <= c.firstOffers; ++offer)
            ASSERT_TRUE(AdvanceUntil(*clock_, [&] { return offersOf("0") == offer; })) << offer;
        clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialRetryMs));

        // Each later change is offered once, accepted or not: a subscriber's
        // notifications go one after the other, so an offer of SEQ n more
        // would come before SEQ n + 1.
        for (int seq = 1; seq <= 2; ++seq) {
            device.Echo()->SetStateVariable("Counter", std::to_string(100 + seq).c_str());
            ASSERT_TRUE(concurrencytest::Eventually([&] { return offersOf(std::to_string(seq).c_str()) == 1; }, kBound))
                << seq;
        }
        device.Echo()->SetStateVariable("Counter", "200");
        if (c.cancelled) {
            EXPECT_TRUE(concurrencytest::Eventually([&] { return device.CountSubscriptions(*device.Echo()) == 0; }, kBound));
            EXPECT_EQ(Subscribe(device.GetPort(), device.Echo()->GetEventSubURL(), {"SID: " + sid}).status, 412);
        } else {
            EXPECT_TRUE(concurrencytest::Eventually([&] { return offersOf("3") == 1; }, kBound));
            EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 1u);
        }
        EXPECT_EQ(offersOf("0"), c.firstOffers);
        EXPECT_EQ(offersOf("1"), 1u);
        RawClient client(device.GetPort());
        client.Send(MakeRequest("UNSUBSCRIBE", device.Echo()->GetEventSubURL(), {"SID: " + sid}));
        EXPECT_EQ(client.Read().status, c.cancelled ? 412 : 200);
    }
}

TUNDO_TEST_F(PLT_DeviceHost_Eventing, ClockedDeviceTest, ModeratedVariableSendsOnlyItsLatestValue)
{
    TestDevice& device = *device_;
    Listener listener;
    ASSERT_EQ(Subscribe(device.GetPort(), device.Echo()->GetEventSubURL(),
                        {"CALLBACK: <" + listener.url + ">", "NT: upnp:event"})
                  .status,
              200);
    clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 1; }, kBound));

    // Five changes within one period of 2 s, then the period ends.
    for (int i = 1; i <= 5; ++i) {
        device.Echo()->SetStateVariable("Moderated", ("v" + std::to_string(i)).c_str());
        clock_->Advance(200ms);
    }
    EXPECT_EQ(listener.recorder->Snapshot().size(), 1u);
    clock_->Advance(1000ms);
    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 2; }, kBound));
    // A change after the period waits a period of its own.
    device.Echo()->SetStateVariable("Moderated", "v6");
    clock_->Advance(1999ms);
    device.Echo()->SetStateVariable("Counter", "7"); // not moderated: it goes at once
    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 3; }, kBound));
    clock_->Advance(1ms);
    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 4; }, kBound));

    const auto seen = listener.recorder->Snapshot();
    EXPECT_EQ(seen[1].seq, "1");
    EXPECT_NE(seen[1].body.find("<Moderated>v5</Moderated>"), std::string::npos) << seen[1].body;
    EXPECT_EQ(seen[2].seq, "2");
    EXPECT_NE(seen[2].body.find("<Counter>7</Counter>"), std::string::npos) << seen[2].body;
    EXPECT_EQ(seen[3].seq, "3");
    EXPECT_NE(seen[3].body.find("<Moderated>v6</Moderated>"), std::string::npos) << seen[3].body;
}

// The rounds of the event thread the test has seen since it set its hook.
std::atomic<int> eventRounds{0};

// A round of the event thread that throws (here the first three in a row
// after the hook is set, as an allocation failing there would) is reported
// once, and the thread goes on with its next rounds: a subscriber then gets
// its first notification.
TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, AnEventRoundThatThrowsIsReportedOnceAndTheNextRoundsRun)
{
    kittest::ErrorLines errors;
    eventRounds = 0;
    kit::internal::SetGenaRoundHookForTesting([] {
        if (++eventRounds <= 3)
            throw std::bad_alloc();
    });
    const CallOnDestroy unhook([] { kit::internal::SetGenaRoundHookForTesting(nullptr); });
    Listener listener;

    const bool roundsWentOn = concurrencytest::Eventually([] { return eventRounds.load() > 3; }, kBound);
    const RawResponse subscribed = Subscribe(device_->GetPort(), device_->Echo()->GetEventSubURL(),
                                             {"CALLBACK: <" + listener.url + ">", "NT: upnp:event"});
    const bool notified =
        concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 1; }, kBound);

    EXPECT_TRUE(roundsWentOn);
    EXPECT_EQ(subscribed.status, 200);
    EXPECT_TRUE(notified);
    const std::vector<std::string> lines = errors.Taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "the GENA event thread's round failed: std::bad_alloc");
}

// When each round of the event thread the test has seen began.
std::mutex eventRoundLock;
std::vector<std::chrono::steady_clock::time_point> eventRoundStarts;

// An event round that keeps throwing is followed by a pause before the next
// one, longer after each failure in a row; a publisher in such a pause
// (here set to a minute) stops at once, without another round.
TEST(GenaPublisher, AnEventRoundThatKeepsThrowingWaitsLongerBeforeEachNextRoundAndStopsAtOnce)
{
    const struct {
        const char* name;
        std::chrono::milliseconds firstPause; // 0: the publisher's own
        size_t rounds;                        // that the test waits for
    } cases[] = {
        {"the publisher's own pauses", 0ms, 6},
        {"a minute's pause", 60s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kittest::ErrorLines errors;
        kit::internal::SetFirstRoundPauseForTesting(c.firstPause);
        {
            std::lock_guard guard(eventRoundLock);
            eventRoundStarts.clear();
        }
        kit::internal::SetGenaRoundHookForTesting([] {
            {
                std::lock_guard guard(eventRoundLock);
                eventRoundStarts.push_back(std::chrono::steady_clock::now());
            }
            throw std::bad_alloc();
        });
        const CallOnDestroy undo([] {
            kit::internal::SetGenaRoundHookForTesting(nullptr);
            kit::internal::SetFirstRoundPauseForTesting(0ms);
        });
        GenaPublisher publisher;

        publisher.Start();
        const bool ran = concurrencytest::Eventually(
            [&] {
                std::lock_guard guard(eventRoundLock);
                return eventRoundStarts.size() >= c.rounds;
            },
            kBound);
        auto stopped = std::async(std::launch::async, [&publisher] { publisher.Stop(); });
        const bool atOnce = stopped.wait_for(10s) == std::future_status::ready;
        stopped.wait();

        ASSERT_TRUE(ran);
        EXPECT_TRUE(atOnce) << "the pause held the stop";
        std::lock_guard guard(eventRoundLock);
        for (uint32_t i = 1; i < c.rounds; ++i) {
            EXPECT_GE(eventRoundStarts[i] - eventRoundStarts[i - 1], kit::internal::LoopFaults::PauseAfter(i))
                << "round " << i + 1 << " came too soon after the failure before it";
        }
        if (c.firstPause >= 1s) {
            EXPECT_EQ(1u, eventRoundStarts.size()) << "the next round ran before the pause ended";
        }
    }
}

TUNDO_TEST_F(PLT_DeviceHost, DeviceTest, RefusesBadSubscriptionsWithoutContactingTheirCallbacks)
{
    TestDevice& device = *device_;
    Listener elsewhere("127.0.0.3");
    const std::string events = device.Echo()->GetEventSubURL();
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {.name = "callback to another address", .headers = {"CALLBACK: <" + elsewhere.url + ">", "NT: upnp:event"}, .status = 412},
        {.name = "callback by host name", .headers = {"CALLBACK: <http://localhost:1/cb>", "NT: upnp:event"}, .status = 412},
        {.name = "callback not http", .headers = {"CALLBACK: <https://127.0.0.1:1/cb>", "NT: upnp:event"}, .status = 412},
        {.name = "no callback", .headers = {"NT: upnp:event"}, .status = 412},
        {.name = "wrong NT", .headers = {"CALLBACK: <http://127.0.0.1:1/cb>", "NT: upnp:other"}, .status = 412},
        {.name = "SID with NT", .headers = {"SID: uuid:x", "NT: upnp:event"}, .status = 400},
        {.name = "unknown SID", .headers = {"SID: uuid:unknown"}, .status = 412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Subscribe(device.GetPort(), events, c.headers).status, c.status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(elsewhere.recorder->Snapshot().empty());
    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 0u);
}

// No delivery is due here (the clock stands still): only the counting is
// checked.
TUNDO_TEST_F(PLT_DeviceHost_Eventing, ClockedDeviceTest, CapsSubscriptionsPerAddressAndPerService)
{
    TestDevice& device = *device_;
    const std::string events = device.Echo()->GetEventSubURL();
    auto subscribeFrom = [&](const std::string& address) {
        return Subscribe(device.GetPort(), events, {"CALLBACK: <http://" + address + ":9/cb>", "NT: upnp:event"},
                         address.c_str());
    };
    auto alive = [&](const std::string& sid) {
        return Subscribe(device.GetPort(), events, {"SID: " + sid}).status == 200;
    };
    const std::string firstSid = subscribeFrom("127.0.0.1").Header("sid");
    std::map<int, std::vector<std::string>> sids; // by the address's last number
    for (int i = 0; i < 16; ++i) {
        const RawResponse r = subscribeFrom("127.0.0.1");
        ASSERT_EQ(r.status, 200);
        sids[1].push_back(r.Header("sid"));
    }

    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 16u);
    EXPECT_FALSE(alive(firstSid)) << "the oldest of the address went";

    for (int a = 2; a <= 8; ++a) {
        for (int i = 0; i < 16; ++i) {
            const RawResponse r = subscribeFrom("127.0.0." + std::to_string(a));
            ASSERT_EQ(r.status, 200);
            sids[a].push_back(r.Header("sid"));
        }
    }
    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 128u);

    // The service is full: a newcomer gets in, and the oldest subscription
    // of the address holding the most goes (among equals, the oldest of all).
    EXPECT_EQ(subscribeFrom("127.0.0.9").status, 200);
    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 128u);
    EXPECT_FALSE(alive(sids[1][0]));
    EXPECT_TRUE(alive(sids[1][1]));
    EXPECT_EQ(subscribeFrom("127.0.0.10").status, 200);
    EXPECT_FALSE(alive(sids[2][0])) << "127.0.0.1 holds fewer now";
    EXPECT_TRUE(alive(sids[1][1]));
    for (int a = 3; a <= 8; ++a)
        EXPECT_TRUE(alive(sids[a][0])) << a;
    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 128u);
}

// Dead subscribers (callbacks that take the connection and never answer)
// hold up nobody: another subscriber's first notification goes out while
// all of them still wait on their time-outs.
TUNDO_TEST_F(PLT_DeviceHost_Eventing, ClockedDeviceTest, AFirstNotificationGoesOutWhileDeadSubscribersHang)
{
    TestDevice& device = *device_;
    const std::string events = device.Echo()->GetEventSubURL();
    kittest::HangingCallback dead("127.0.0.2");
    std::string callbacks;
    for (int i = 0; i < 20; ++i)
        callbacks += "<" + dead.Url("/cb" + std::to_string(i)) + ">";
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Subscribe(device.GetPort(), events, {"CALLBACK: " + callbacks, "NT: upnp:event"}, "127.0.0.2").status,
                  200);
    clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return dead.Accepted() == 16; }, kBound)) << dead.Accepted();
    Listener listener;

    ASSERT_EQ(Subscribe(device.GetPort(), events, {"CALLBACK: <" + listener.url + ">", "NT: upnp:event"}).status, 200);
    clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));

    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 1; }, kBound));
    EXPECT_EQ(listener.recorder->Snapshot()[0].seq, "0");
    EXPECT_EQ(dead.Accepted(), 16u) << "each dead subscriber is still on its first callback";
    EXPECT_EQ(dead.Open(), 16u);
    // Their time runs out: each lets its connection go and tries its next
    // callback.
    clock_->Advance(std::chrono::milliseconds(GenaPublisher::kAnswerMs));
    EXPECT_TRUE(AdvanceUntil(*clock_, [&] { return dead.Accepted() >= 32; })) << dead.Accepted();
    EXPECT_LE(dead.Open(), 16u);
}

// 2,000 subscriptions from one address with a dead callback, each first
// notification due at once: the address keeps its newest 16, and another
// subscriber's first notification still arrives.
TUNDO_TEST_F(PLT_DeviceHost_Eventing, ClockedDeviceTest, AFirstNotificationArrivesAfterAFloodOfSubscriptions)
{
    TestDevice& device = *device_;
    const std::string events = device.Echo()->GetEventSubURL();
    kittest::HangingCallback dead("127.0.0.2");
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(Subscribe(device.GetPort(), events, {"CALLBACK: <" + dead.Url() + ">", "NT: upnp:event"}, "127.0.0.2")
                      .status,
                  200)
            << i;
        clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));
    }
    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 16u);
    Listener listener;

    ASSERT_EQ(Subscribe(device.GetPort(), events, {"CALLBACK: <" + listener.url + ">", "NT: upnp:event"}).status, 200);
    clock_->Advance(std::chrono::milliseconds(GenaPublisher::kInitialDelayMs));

    ASSERT_TRUE(concurrencytest::Eventually([&] { return listener.recorder->Snapshot().size() == 1; }, kBound));
    EXPECT_EQ(listener.recorder->Snapshot()[0].seq, "0");
    EXPECT_EQ(device.CountSubscriptions(*device.Echo()), 17u);
    EXPECT_LE(dead.Open(), 16u) << "replaced subscriptions let their connections go";
}

namespace {

// A server whose own dispatch marks every response, for the device below.
class MarkingServer : public PLT_HttpServer {
public:
    using PLT_HttpServer::PLT_HttpServer;
    NPT_Result ProcessHttpRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  std::unique_ptr<NPT_HttpResponse>& response, bool& headersOnly) override
    {
        const NPT_Result r = PLT_HttpServer::ProcessHttpRequest(request, context, response, headersOnly);
        if (response)
            response->GetHeaders().SetHeader("X-Dispatched-By", "own server");
        return r;
    }
};

// A test device that makes its HTTP server itself and notes the User-Agent
// its action handler sees.
class OwnServerDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    std::unique_ptr<PLT_HttpServer> CreateHttpServer(uint16_t port, bool portRebind, NPT_Cardinal maxTasks) override
    {
        return std::make_unique<MarkingServer>(NPT_IpAddress::Any, port, portRebind, maxTasks);
    }
    NPT_Result OnAction(PLT_Action& action, const NPT_HttpRequestContext& context) override
    {
        const NPT_HttpRequest* request = context.GetRequest();
        const NPT_String* agent = request ? request->GetHeaders().GetHeaderValue("User-Agent") : nullptr;
        {
            std::lock_guard guard(lock);
            seenAgent = agent ? *agent : "(none)";
        }
        return TestDevice::OnAction(action, context);
    }
    std::string seenAgent;
};

class OwnServerTest : public kittest::NetworkTest {};

} // namespace

// A device may bring its own HTTP server (its dispatch then answers every
// request, the device's handlers behind it), and its action handlers see the
// request's headers.
TUNDO_TEST_F(PLT_DeviceHost_CreateHttpServer, OwnServerTest, ADeviceDispatchesThroughItsOwnServerAndActionsSeeTheRequest)
{
    PLT_UPnP engine;
    auto device = std::make_shared<OwnServerDevice>(kUuid);
    ASSERT_EQ(engine.AddDevice(device), NPT_SUCCESS);
    ASSERT_EQ(engine.Start(), NPT_SUCCESS);
    ASSERT_TRUE(device->IsStarted());

    for (const char* path : {"/DeviceDescription.xml", "/anything/else"}) {
        RawClient client(device->GetPort());
        client.Send(MakeRequest("GET", path));
        EXPECT_EQ(client.Read().Header("x-dispatched-by"), "own server") << path;
    }
    RawClient client(device->GetPort());
    client.Send(MakeRequest("POST", device->Echo()->GetControlURL(),
                            {"Content-Type: text/xml; charset=\"utf-8\"", "User-Agent: Player/2.0",
                             std::string("SOAPACTION: \"") + kittest::kEchoServiceType + "#Echo\""},
                            SoapCall("Echo", "<Text>hi</Text>")));
    const RawResponse answer = client.Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("x-dispatched-by"), "own server");
    std::lock_guard guard(device->lock);
    EXPECT_EQ(device->seenAgent, "Player/2.0");
    engine.Stop();
}

namespace {

// A test device whose media GETs (everything its other handlers do not
// serve) wait in their handler until the test lets them go, as stream starts
// that wait on a network share that stopped answering. It notes the order
// in which they came in and how many waited at once, and has one icon.
class HeldMediaDevice : public TestDevice {
public:
    using TestDevice::TestDevice;

    NPT_Result SetupIcons() override
    {
        static const char kPng[] = "\x89PNG icon bytes";
        return AddIcon(PLT_DeviceIcon("image/png", 48, 48, 24, "/icons/small.png"), kPng, sizeof kPng - 1);
    }
    NPT_Result ProcessHttpGetRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                     NPT_HttpResponse& response) override
    {
        const std::string path = request.GetUrl().GetPath();
        {
            std::unique_lock guard(gate_);
            entered_.push_back(path);
            mostInside_ = std::max(mostInside_, ++inside_);
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
            --inside_;
        }
        return PLT_HttpHelper::SetBody(response, path, "text/plain");
    }

    // Waits until count media requests have come into the handler.
    bool WaitEntered(size_t count)
    {
        std::unique_lock guard(gate_);
        return changed_.wait_for(guard, kBound, [&] { return entered_.size() >= count; });
    }
    void Release()
    {
        {
            std::lock_guard guard(gate_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::string> Entered()
    {
        std::lock_guard guard(gate_);
        return entered_;
    }
    int MostInside()
    {
        std::lock_guard guard(gate_);
        return mostInside_;
    }

private:
    std::mutex gate_;
    std::condition_variable changed_;
    std::vector<std::string> entered_;
    int inside_ = 0;
    int mostInside_ = 0;
    bool released_ = false;
};

// The kit's server, noting every request it has sorted into a task class.
class SortingProbeServer : public PLT_HttpServer {
public:
    using PLT_HttpServer::PLT_HttpServer;
    NPT_HttpTaskClass GetTaskClass(const NPT_HttpRequest& request) override
    {
        const NPT_HttpTaskClass taskClass = PLT_HttpServer::GetTaskClass(request);
        {
            std::lock_guard guard(lock_);
            ++sorted_;
        }
        changed_.notify_all();
        return taskClass;
    }
    bool WaitSorted(size_t count)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kBound, [&] { return sorted_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    size_t sorted_ = 0;
};

// A held-media device with one media task, on a server with one network
// thread that notes the requests it sorts: a request it has sorted is in
// the queue before a request sent after that is read, so the order in which
// the test sends them is the order in which they wait.
class OneTaskDevice : public HeldMediaDevice {
public:
    explicit OneTaskDevice(const char* uuid) : HeldMediaDevice(uuid) { SetMaxTasks(1); }
    std::unique_ptr<PLT_HttpServer> CreateHttpServer(uint16_t port, bool portRebind, NPT_Cardinal maxTasks) override
    {
        auto server = std::make_unique<SortingProbeServer>(NPT_IpAddress::Any, port, portRebind, maxTasks);
        server->Config().networkThreads = 1;
        probe = server.get();
        return server;
    }
    SortingProbeServer* probe = nullptr;
};

// A started held-media device whose requests are let go before the engine
// stops, however the test ends.
template <typename Device>
class HeldMediaTest : public StartedDeviceTest<Device> {
protected:
    void TearDown() override
    {
        if (this->device_)
            this->device_->Release();
        StartedDeviceTest<Device>::TearDown();
    }
};

using HeldMediaDeviceTest = HeldMediaTest<HeldMediaDevice>;
using OneTaskDeviceTest = HeldMediaTest<OneTaskDevice>;

} // namespace

// More media requests than the device's media tasks wait on a hung source:
// an action, the descriptions, the icon and a subscription are still
// answered, while the media requests beyond the limit go on waiting. Once the
// source answers, every media request is.
TUNDO_TEST_F(PLT_DeviceHost_ControlTasks, HeldMediaDeviceTest, AnswersControlRequestsWhileEveryMediaTaskIsHeld)
{
    constexpr size_t kMediaTasks = 20; // the device's own limit
    constexpr size_t kBeyond = 2;
    HeldMediaDevice& device = *device_;
    const uint16_t port = device.GetPort();
    std::vector<RawClient> media;
    for (size_t i = 0; i < kMediaTasks + kBeyond; ++i) {
        media.emplace_back(port);
        media.back().Send(MakeRequest("GET", "/content/" + std::to_string(i) + ".flac"));
    }
    ASSERT_TRUE(device.WaitEntered(kMediaTasks));
    Listener listener;
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string bodyHolds;  // empty: not checked
        std::string headerName; // a header the answer carries, empty: none checked
    };
    const std::vector<Case> cases = {
        {.name = "action",
         .request = MakeRequest("POST", device.Echo()->GetControlURL(),
                                {"Content-Type: text/xml; charset=\"utf-8\"",
                                 std::string("SOAPACTION: \"") + kittest::kEchoServiceType + "#Echo\""},
                                SoapCall("Echo", "<Text>still here</Text>")),
         .status = 200, .bodyHolds = "<Result>still here</Result>", .headerName = ""},
        {.name = "device description", .request = MakeRequest("GET", "/DeviceDescription.xml"), .status = 200,
         .bodyHolds = std::string("<UDN>uuid:") + kUuid + "</UDN>", .headerName = ""},
        {.name = "service description", .request = MakeRequest("GET", device.Echo()->GetSCPDURL()), .status = 200,
         .bodyHolds = "<scpd", .headerName = ""},
        {.name = "icon", .request = MakeRequest("GET", "/icons/small.png"), .status = 200,
         .bodyHolds = "PNG icon bytes", .headerName = ""},
        {.name = "subscription",
         .request = MakeRequest("SUBSCRIBE", device.Echo()->GetEventSubURL(),
                                {"CALLBACK: <" + listener.url + ">", "NT: upnp:event", "TIMEOUT: Second-300"}),
         .status = 200, .bodyHolds = "", .headerName = "sid"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.Send(c.request);
        const RawResponse r = client.Read();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        if (!c.bodyHolds.empty()) {
            EXPECT_NE(r.body.find(c.bodyHolds), std::string::npos) << r.body;
        }
        if (!c.headerName.empty()) {
            EXPECT_TRUE(r.Has(c.headerName));
        }
    }

    EXPECT_EQ(device.Entered().size(), kMediaTasks);
    device.Release();
    for (size_t i = 0; i < media.size(); ++i) {
        const RawResponse r = media[i].Read();
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, "/content/" + std::to_string(i) + ".flac");
    }
    EXPECT_EQ(device.MostInside(), static_cast<int>(kMediaTasks));
}

// Media requests beyond the media limit wait, and once the held one is let
// go they are answered one at a time in the order they came.
TUNDO_TEST_F(PLT_DeviceHost_MediaTasks, OneTaskDeviceTest, MediaRequestsBeyondTheLimitWaitAndAreAnsweredInOrder)
{
    constexpr int kWaiting = 5;
    OneTaskDevice& device = *device_;
    const uint16_t port = device.GetPort();
    std::vector<RawClient> media;
    media.emplace_back(port);
    media.back().Send(MakeRequest("GET", "/content/held.flac"));
    ASSERT_TRUE(device.WaitEntered(1));
    std::vector<std::string> expected = {"/content/held.flac"};
    for (int i = 0; i < kWaiting; ++i) {
        expected.push_back("/content/" + std::to_string(i) + ".flac");
        media.emplace_back(port);
        media.back().Send(MakeRequest("GET", expected.back()));
        ASSERT_TRUE(device.probe->WaitSorted(expected.size()));
    }
    // One more request, of the other class, that is answered at once: what
    // was sent before it has long been read.
    RawClient description(port);
    description.Send(MakeRequest("GET", "/DeviceDescription.xml"));
    EXPECT_EQ(description.Read().status, 200);

    EXPECT_EQ(device.Entered().size(), 1u);
    device.Release();

    for (size_t i = 0; i < media.size(); ++i)
        EXPECT_EQ(media[i].Read().body, expected[i]);
    EXPECT_EQ(device.Entered(), expected);
    EXPECT_EQ(device.MostInside(), 1);
}

// The engine's stop lets go of the device's port before the device waits for
// its requests: while a media request waits on a hung source, a new server
// binds the device's port. Once the source answers, the stop ends.
TUNDO_TEST_F(PLT_DeviceHost_Stop, HeldMediaDeviceTest, TheEngineLetsGoOfTheDevicesPortBeforeItWaitsForItsRequests)
{
    HeldMediaDevice& device = *device_;
    const uint16_t port = device.GetPort();
    RawClient media(port);
    ASSERT_TRUE(media.Send(MakeRequest("GET", "/content/held.flac")));
    ASSERT_TRUE(device.WaitEntered(1));
    std::atomic<bool> stopped {false};
    std::thread stopper([&] {
        engine_.Stop();
        stopped = true;
    });

    PLT_HttpServer next(NPT_IpAddress::Any, port);
    const bool bound = concurrencytest::Eventually([&] { return next.Start() == NPT_SUCCESS; });
    const bool stoppedWhileHeld = stopped;
    device.Release();
    const RawResponse answer = media.Read();
    stopper.join();
    next.Stop();

    EXPECT_TRUE(bound) << "the device's port stayed bound while its stop waited for a held request";
    EXPECT_FALSE(stoppedWhileHeld) << "the stop did not wait for the held request";
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "/content/held.flac");
}
