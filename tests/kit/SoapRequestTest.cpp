// The SOAP request reader of the control URLs: every well-formed envelope is
// read whatever its quotes, prefixes, comments and blanks, and every body,
// XML or not, gets an answer that a control point can parse.

#include "kit/NptHttp.h"
#include "kit/PltUPnP.h"
#include "kit/internal/Soap.h"

#include "tests/kit/KitTestSupport.h"
#include "tests/kit/TestDevice.h"
#include "tests/support/ClassTest.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using kit::internal::ParseSoapRequest;
using kit::internal::SoapRead;
using kit::internal::SoapRequest;

constexpr const char* kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
// The same text as kEchoServiceType in TestDevice.cpp. The device tests send it to that service,
// both in the SOAPACTION header and as the action's namespace, so change the two together.
constexpr const char* kEchoType = "urn:schemas-tundo-test:service:Echo:1";

// An Echo call, written with double quotes and the usual prefixes.
std::string EchoCall(const std::string& arguments, const std::string& action = "Echo")
{
    // The arguments go in as raw markup, unescaped, so a case can pass broken tags, references or
    // CDATA as they stand. The action name goes into both the start and the end tag. Two namespace
    // declarations are in force inside the call, xmlns:s and xmlns:u, and the tests of the bounds
    // count on that number.
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"") + kSoapNamespace
        + "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\""
        + kEchoType + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
}

// The bytes the npm client upnp-device-client sends (its XML writer puts
// single quotes on the declaration, a line feed after it and the
// encodingStyle attribute first).
std::string NodeClientCall(const std::string& arguments)
{
    return std::string("<?xml version='1.0' encoding='utf-8'?>\n<s:Envelope "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:s=\"")
        + kSoapNamespace + "\"><s:Body><u:Echo xmlns:u=\"" + kEchoType + "\">" + arguments
        + "</u:Echo></s:Body></s:Envelope>";
}

// Places blanks, comments and instructions wherever the reader has to skip them: before the root,
// beside the action, inside its tags and inside a value. The Text value a<!-- inside -->b<?pi x?>
// must come out as "ab", and the line breaks around Text must not turn into arguments.
const std::string kIndented = std::string("<?xml version=\"1.0\"?>\r\n<!-- from a player -->\r\n<?player hint?>\r\n")
    + "<s:Envelope xmlns:s=\"" + kSoapNamespace + "\">\r\n  <s:Header>\r\n    <x:Token xmlns:x=\"urn:x\">t</x:Token>\r\n"
    + "  </s:Header>\r\n  <s:Body>\r\n    <!-- the call -->\r\n    <u:Echo\r\n\txmlns:u=\"" + kEchoType
    + "\" >\r\n      <Text>a<!-- inside -->b<?pi x?></Text>\r\n    </u:Echo >\r\n  </s:Body>\r\n</s:Envelope>\r\n";

// The table covers refusals as well, and so fixes what each outcome leaves in the request. Request
// fills in type, action and arguments. NoAction leaves all three empty. BadArguments keeps the
// type and the action, which were read before the fault, but gives no argument, not even one that
// was read whole.
TEST(ParseSoapRequest, ReadsTheActionAndArgumentsOfEveryWellFormedEnvelope)
{
    // The defaults are expectations too: a case that leaves out serviceType, action or arguments
    // demands that the reader leaves them empty. Designated initialisers must follow the order of
    // these members, so a new field has to be given in its place.
    struct Case {
        const char* name;
        std::string body;
        SoapRead read;
        std::string serviceType = {};
        std::string action = {};
        std::vector<std::pair<std::string, std::string>> arguments = {};
    };
    // In the case of references, &#x48;&#105; gives "Hi" and &#9731; the three bytes E2 98 83.
    // &GT; and &nope; stay as written, since reference names are matched with their case. The b
    // tags vanish but their text stays. End tags are matched without case, so </TEXT> closes Text
    // while </Txet> does not. The cut-off case keeps 8 characters from <Text> on, so its body ends
    // in "<Text>x<".
    const std::vector<Case> cases = {
        {.name = "double quotes",
         .body = EchoCall("<Text>x</Text>"),
         .read = SoapRead::Request,
         .serviceType = kEchoType,
         .action = "Echo",
         .arguments = {{"Text", "x"}}},
        {.name = "single quotes on the declaration and every attribute",
         .body = std::string("<?xml version='1.0' encoding='utf-8'?><s:Envelope xmlns:s='") + kSoapNamespace
             + "' s:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'><s:Body><u:Echo xmlns:u='" + kEchoType
             + "'><Text>x</Text></u:Echo></s:Body></s:Envelope>",
         .read = SoapRead::Request,
         .serviceType = kEchoType,
         .action = "Echo",
         .arguments = {{"Text", "x"}}},
        {.name = "other prefixes, the action in a default namespace",
         .body = std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapNamespace
             + "\"><SOAP-ENV:Body><Browse xmlns=\"urn:a\"><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
               "</Browse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
         .read = SoapRead::Request,
         .serviceType = "urn:a",
         .action = "Browse",
         .arguments = {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}}},
        {.name = "prefixed arguments, a prefix declared on the envelope",
         .body = std::string("<e:Envelope xmlns:e=\"") + kSoapNamespace
             + "\" xmlns:m=\"urn:m\"><e:Body><m:Echo><m:Text>y</m:Text></m:Echo></e:Body></e:Envelope>",
         .read = SoapRead::Request,
         .serviceType = "urn:m",
         .action = "Echo",
         .arguments = {{"Text", "y"}}},
        {.name = "comments, instructions, a header, CRLF and indentation",
         .body = kIndented,
         .read = SoapRead::Request,
         .serviceType = kEchoType,
         .action = "Echo",
         .arguments = {{"Text", "ab"}}},
        {.name = "references, CDATA and markup inside a value",
         .body = EchoCall("<Text>&#x48;&#105;&amp;&lt;&GT;&quot;&apos;&#9731;<![CDATA[<&>]]><b>bold</b>&nope;</Text>"
                          "<Empty/><Blank>  </Blank>"),
         .read = SoapRead::Request,
         .serviceType = kEchoType,
         .action = "Echo",
         .arguments = {{"Text", "Hi&<&GT;\"'\xE2\x98\x83<&>bold&nope;"}, {"Empty", ""}, {"Blank", "  "}}},
        {.name = "a byte order mark and blanks before the declaration",
         .body = "\xEF\xBB\xBF \r\n" + NodeClientCall("<Text>z</Text>"),
         .read = SoapRead::Request,
         .serviceType = kEchoType,
         .action = "Echo",
         .arguments = {{"Text", "z"}}},
        {.name = "declared ISO-8859-1",
         .body = std::string("<?xml version='1.0' encoding='ISO-8859-1'?><s:Envelope xmlns:s='") + kSoapNamespace
             + "'><s:Body><u:Echo xmlns:u='urn:e'><Text>caf\xE9</Text></u:Echo></s:Body></s:Envelope>",
         .read = SoapRead::Request,
         .serviceType = "urn:e",
         .action = "Echo",
         .arguments = {{"Text", "caf\xC3\xA9"}}},
        {.name = "a quote of the other kind and '>' inside attribute values",
         .body = std::string("<s:Envelope xmlns:s='") + kSoapNamespace
             + "' note=\"it's > that\"><s:Body><u:Echo xmlns:u='urn:e' q='say \"hi\"'><Text>q</Text></u:Echo>"
               "</s:Body></s:Envelope>",
         .read = SoapRead::Request,
         .serviceType = "urn:e",
         .action = "Echo",
         .arguments = {{"Text", "q"}}},
        {.name = "an end tag in other letter case, and bytes after the envelope",
         .body = EchoCall("<Text>c</TEXT>") + "\r\ngarbage <",
         .read = SoapRead::Request,
         .serviceType = kEchoType,
         .action = "Echo",
         .arguments = {{"Text", "c"}}},
        {.name = "not XML at all", .body = "ObjectID=0&BrowseFlag=BrowseMetadata", .read = SoapRead::NoAction},
        {.name = "empty", .body = "", .read = SoapRead::NoAction},
        {.name = "not an envelope", .body = "<Echo><Text>x</Text></Echo>", .read = SoapRead::NoAction},
        {.name = "an envelope without a body",
         .body = std::string("<s:Envelope xmlns:s=\"") + kSoapNamespace + "\"><s:Header/></s:Envelope>",
         .read = SoapRead::NoAction},
        {.name = "an envelope without an action",
         .body = std::string("<s:Envelope xmlns:s=\"") + kSoapNamespace + "\"><s:Body>\r\n</s:Body></s:Envelope>",
         .read = SoapRead::NoAction},
        {.name = "an unquoted attribute before the action",
         .body = std::string("<s:Envelope xmlns:s=") + kSoapNamespace + "><s:Body><u:Echo/></s:Body></s:Envelope>",
         .read = SoapRead::NoAction},
        {.name = "a document type",
         .body = std::string("<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY x \"y\">]>") + EchoCall("<Text>&x;</Text>"),
         .read = SoapRead::NoAction},
        {.name = "an entity declared inside the body",
         .body = EchoCall("<!ENTITY x \"y\"><Text>&x;</Text>"),
         .read = SoapRead::BadArguments,
         .serviceType = kEchoType,
         .action = "Echo"},
        {.name = "an argument's end tag misspelt",
         .body = EchoCall("<Text>x</Txet>"),
         .read = SoapRead::BadArguments,
         .serviceType = kEchoType,
         .action = "Echo"},
        {.name = "cut off after the action's start tag",
         .body = EchoCall("<Text>x</Text>").substr(0, EchoCall("<Text>x</Text>").find("<Text>") + 8),
         .read = SoapRead::BadArguments,
         .serviceType = kEchoType,
         .action = "Echo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each case, so that nothing read by an earlier one can satisfy the
        // checks below.
        SoapRequest request;

        const SoapRead read = ParseSoapRequest(c.body, request);

        EXPECT_EQ(read, c.read);
        EXPECT_EQ(request.serviceType, c.serviceType);
        EXPECT_EQ(request.actionName, c.action);
        // The arguments are a vector of pairs, so their order and any repeated names count in this
        // comparison, not just the set of names.
        EXPECT_EQ(request.arguments, c.arguments);
    }
}

// Arguments nested deeper than any envelope needs are refused, not followed.
TEST(ParseSoapRequest, RefusesNestingBeyondItsDepthLimit)
{
    // Every tag opened here is closed again, so the value is well formed and depth is the only
    // ground for refusing it.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<a>";
    for (int i = 0; i < 40; ++i)
        deep += "</a>";
    // Both calls share this request on purpose. The second must succeed after a refusal and give
    // exactly one argument, so anything left over from the first would show. Its value "deep" is
    // gathered through two inner elements, which proves that modest nesting is followed.
    SoapRequest request;
    EXPECT_EQ(ParseSoapRequest(EchoCall("<Text>" + deep + "</Text>"), request), SoapRead::BadArguments);
    EXPECT_EQ(ParseSoapRequest(EchoCall("<Text><a><b>deep</b></a></Text>"), request), SoapRead::Request);
    EXPECT_EQ(request.arguments, (std::vector<std::pair<std::string, std::string>>{{"Text", "deep"}}));
}

// An Echo call up to the action's start tag, its root carrying rootAttributes
// besides the envelope's own declaration; kEchoTail closes it.
std::string EchoHead(const std::string& rootAttributes)
{
    // rootAttributes is pasted straight after a closing quote, so it must be empty or begin with a
    // blank, as the text from Declarations does. Like EchoCall, this puts two declarations in
    // force, xmlns:s and xmlns:u, before any that the caller adds.
    return std::string("<s:Envelope xmlns:s=\"") + kSoapNamespace + "\"" + rootAttributes + "><s:Body><u:Echo xmlns:u=\""
        + kEchoType + "\">";
}
const std::string kEchoTail = "</u:Echo></s:Body></s:Envelope>";

std::string EchoCallWithRoot(const std::string& rootAttributes, const std::string& arguments)
{
    return EchoHead(rootAttributes) + arguments + kEchoTail;
}

std::string Repeated(const std::string& unit, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// count declarations xmlns:pN="urn:p" (N from 0), each after a blank.
std::string Declarations(size_t count)
{
    // The prefixes differ because an element may not carry the same attribute twice; the shared
    // address does not matter. A count of 2 gives xmlns:p0="urn:p" xmlns:p1="urn:p", each with its
    // leading blank.
    std::string out;
    for (size_t n = 0; n < count; ++n)
        out += " xmlns:p" + std::to_string(n) + "=\"urn:p\"";
    return out;
}

// A request holds at most kMaxSoapArguments arguments and kMaxSoapNamespaces
// namespace declarations in force at once (the envelope's and the action's
// count); beyond either it is refused and gives no argument. What it does not
// use (header blocks, further elements of the Body, declarations inside an
// argument's value) is read but not kept, and is not held against it.
TEST(ParseSoapRequest, HoldsNoMoreArgumentsOrDeclarationsThanItsBounds)
{
    using Arguments = std::vector<std::pair<std::string, std::string>>;
    // Both bounds are taken from Soap.h, so the cases below move with them and keep testing the
    // last value allowed and the first one refused.
    const size_t args = kit::internal::kMaxSoapArguments;
    const size_t namespaces = kit::internal::kMaxSoapNamespaces;
    struct Case {
        const char* name;
        std::string body;
        SoapRead read;
        Arguments arguments = {};
    };
    // Declarations(namespaces - 2) together with xmlns:s and xmlns:u makes exactly the bound; one
    // more, on the root or on an argument, is refused. The data-type case repeats xmlns:dt on
    // every argument and still passes, because each is in force only for its own element: s, u and
    // dt make three at a time. Declarations on an element within a value are not counted at all,
    // so twice the bound is accepted there.
    const std::vector<Case> cases = {
        {.name = "as many arguments as it may hold",
         .body = EchoCall(Repeated("<Text>x</Text>", args)),
         .read = SoapRead::Request,
         .arguments = Arguments(args, {"Text", "x"})},
        {.name = "one argument more", .body = EchoCall(Repeated("<Text>x</Text>", args + 1)), .read = SoapRead::BadArguments},
        {.name = "a quarter of a million empty arguments",
         .body = EchoCall(Repeated("<a/>", 256000)),
         .read = SoapRead::BadArguments},
        {.name = "as many declarations in force as it may hold",
         .body = EchoCallWithRoot(Declarations(namespaces - 2), "<Text>x</Text>"),
         .read = SoapRead::Request,
         .arguments = {{"Text", "x"}}},
        {.name = "one declaration more",
         .body = EchoCallWithRoot(Declarations(namespaces - 1), "<Text>x</Text>"),
         .read = SoapRead::BadArguments},
        {.name = "one declaration more on an argument",
         .body = EchoCallWithRoot(Declarations(namespaces - 2), "<Text xmlns:dt=\"urn:dt\">x</Text>"),
         .read = SoapRead::BadArguments},
        {.name = "a data-type declaration on every argument, as some players send",
         .body = EchoCall(Repeated("<Text xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"string\">x</Text>", args)),
         .read = SoapRead::Request,
         .arguments = Arguments(args, {"Text", "x"})},
        {.name = "declarations inside an argument's value",
         .body = EchoCall("<Text><v" + Declarations(2 * namespaces) + ">x</v></Text>"),
         .read = SoapRead::Request,
         .arguments = {{"Text", "x"}}},
        {.name = "many header blocks and elements after the action",
         .body = std::string("<s:Envelope xmlns:s=\"") + kSoapNamespace + "\"><s:Header>"
             + Repeated("<h:B xmlns:h=\"urn:h\">b</h:B>", 2 * args) + "</s:Header><s:Body><u:Echo xmlns:u=\""
             + kEchoType + "\"><Text>x</Text></u:Echo>" + Repeated("<u:Echo xmlns:u=\"urn:u\"/>", 2 * args)
             + "</s:Body></s:Envelope>",
         .read = SoapRead::Request,
         .arguments = {{"Text", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoapRequest request;

        const SoapRead read = ParseSoapRequest(c.body, request);

        EXPECT_EQ(read, c.read);
        // Expected for refusals too: going over a bound is reported as BadArguments, which still
        // names the action, and not as NoAction.
        EXPECT_EQ(request.actionName, "Echo");
        // With one declaration too many on the root, the one that passes the bound is the action's
        // own xmlns:u, which gives the service type. The type is therefore checked only for
        // requests that were accepted.
        if (read == SoapRead::Request) {
            EXPECT_EQ(request.serviceType, kEchoType);
        }
        // A refused case expects an empty list, so the arguments read before the bound was passed
        // have to be dropped, not handed over in part.
        EXPECT_EQ(request.arguments, c.arguments);
    }
}

// The test device of the kit's tests, started in the test's own network
// namespace; its Echo action answers the text it was sent.
class SoapDeviceTest : public kittest::NetworkTest {
protected:
    void SetUp() override
    {
        NetworkTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be looked for here. Without this check the device would be started although the test is
        // not going to run.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The port is left at its default of 0, so the tests have to ask the device for the port
        // in use, as PostEcho does. The device is added before the engine starts, and IsStarted
        // then confirms that starting the engine started it too.
        device_ = std::make_shared<kittest::TestDevice>("0a1b2c3d-4e5f-6a7b-0-123456789abc");
        ASSERT_EQ(engine_.AddDevice(device_), NPT_SUCCESS);
        ASSERT_EQ(engine_.Start(), NPT_SUCCESS);
        ASSERT_TRUE(device_->IsStarted());
    }
    // googletest calls this after a failed or skipped SetUp as well, so Stop can reach an engine
    // that was never started.
    void TearDown() override { engine_.Stop(); }

    // Posts body to the echo service's control URL as its Echo action, on a
    // fresh connection; a response that is not complete when sending failed.
    kittest::RawResponse PostEcho(const std::string& body)
    {
        // The SOAPACTION header names Echo whatever the body holds. Cases that send Browse still
        // expect the answer of Browse, and one that sends Reverse expects an unknown action, so
        // the tests rely on the device going by the body's action and not by the header.
        kittest::RawClient client(device_->GetPort());
        const bool sent = client.Send(kittest::MakeRequest("POST", device_->Echo()->GetControlURL(),
            {"Content-Type: text/xml; charset=\"utf-8\"", std::string("SOAPACTION: \"") + kEchoType + "#Echo\""},
            body));
        // EXPECT and not ASSERT, because googletest's fatal checks can be used only in functions
        // that return void. The caller learns of the failure from the response it gets, which is
        // not complete.
        EXPECT_TRUE(sent) << "the request could not be sent";
        return sent ? client.Read() : kittest::RawResponse{};
    }

    PLT_UPnP engine_;
    std::shared_ptr<kittest::TestDevice> device_;
};

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    // Finds the first pair only. For <R>ab</R> the opening tag is at 0 and the closing one at 5,
    // so the text has 5 - 0 - 3 = 2 characters. The words in brackets keep an absent or unclosed
    // element apart from an empty one, which gives "".
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return "(missing)";
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? "(unclosed)" : text.substr(a + open.size(), b - a - open.size());
}

// A control body posted to the echo service, and the answer it must get.
struct EchoCase {
    const char* name;
    std::string body;
    int status;
    int errorCode;           // 0: a normal answer
    // Compared only when errorCode is 0. Nothing is decoded first, so an '&' in the echoed value
    // has to be written here as &amp;.
    std::string result = {}; // the Result element's text as the answer writes it
};

TUNDO_TEST_F(PLT_DeviceHost_ProcessControl, SoapDeviceTest, EveryBodyGetsAStatusAndAnAnswerAClientCanParse)
{
    using Case = EchoCase;
    // A body in which no action is found gets 401, one with bad arguments 402. The unknown action
    // comes first: Reverse with a malformed argument gets 401, not 402. The case of character
    // references passes through reader and writer, so &#x48;&#105; comes back as plain "Hi" while
    // &amp; is decoded and then escaped again.
    const std::vector<Case> cases = {
        {.name = "the node client's body", .body = NodeClientCall("<Text>n</Text>"), .status = 200, .errorCode = 0,
         .result = "n"},
        {.name = "comments, CRLF and indentation", .body = kIndented, .status = 200, .errorCode = 0, .result = "ab"},
        {.name = "character references",
         .body = EchoCall("<Text>&#x48;&#105; &amp; &#9731;</Text>"),
         .status = 200,
         .errorCode = 0,
         .result = "Hi &amp; \xE2\x98\x83"},
        {.name = "not XML at all", .body = "{\"ObjectID\": \"0\"}", .status = 500, .errorCode = 401},
        {.name = "no body", .body = "", .status = 500, .errorCode = 401},
        {.name = "an envelope without an action",
         .body = std::string("<s:Envelope xmlns:s='") + kSoapNamespace + "'><s:Body/></s:Envelope>",
         .status = 500,
         .errorCode = 401},
        {.name = "a malformed argument", .body = EchoCall("<Text>x</Txet>"), .status = 500, .errorCode = 402},
        {.name = "a malformed argument of an unknown action",
         .body = EchoCall("<Text>x</Txet>", "Reverse"),
         .status = 500,
         .errorCode = 401},
    };
    std::vector<std::string> bodies;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kittest::RawResponse r = PostEcho(c.body);

        // Fatal, so that no case is passed over: bodies must keep one entry for each case in the
        // same order, because the loop at the end uses one index for cases, bodies and verdicts.
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("content-type"), "text/xml; charset=\"utf-8\"");
        if (c.errorCode != 0) {
            EXPECT_EQ(Between(r.body, "<faultcode>", "</faultcode>"), "s:Client");
            EXPECT_EQ(Between(r.body, "<errorCode>", "</errorCode>"), std::to_string(c.errorCode));
            EXPECT_NE(Between(r.body, "<errorDescription>", "</errorDescription>"), "");
        } else {
            EXPECT_EQ(Between(r.body, "<Result>", "</Result>"), c.result);
        }
        bodies.push_back(r.body);
    }
    // Each answer is a whole XML document (the node client parses every
    // answer, a fault too, and throws on an empty one).
    const std::vector<std::string> verdicts = testsupport::CheckWellFormedXml(bodies);
    // Checked before the loop, which indexes bodies and cases by the number of verdicts. An empty
    // verdict stands for a well-formed document.
    ASSERT_EQ(verdicts.size(), bodies.size());
    for (size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(verdicts[i], "") << cases[i].name << "\n" << bodies[i];
}

// A body of the given size at most: head, as many units as fit, then tail.
std::string Filled(const std::string& head, const std::string& unit, const std::string& tail, size_t size)
{
    // The tail is counted in before each unit is added, so it always fits after the last one. With
    // a head of 10 bytes, a unit of 4, a tail of 5 and a size of 30, three units go in and the
    // result has 27. The unit must not be empty or the loop would not end, and a head and tail
    // that are too long by themselves are returned uncut.
    std::string body = head;
    while (body.size() + unit.size() + tail.size() <= size)
        body += unit;
    return body + tail;
}

// Hostile bodies as large as the HTTP server takes are each answered: read in
// full when the request stays within the bounds, refused as invalid arguments
// (402) when it holds more arguments or namespace declarations. The texts
// that control points send read as before, references included.
TUNDO_TEST_F(PLT_DeviceHost_ProcessControl, SoapDeviceTest, HostileBodiesAreAnsweredAndHeldWithinBounds)
{
    const size_t largest = NPT_HTTP_DEFAULT_MAX_BODY_SIZE;
    const size_t args = kit::internal::kMaxSoapArguments;
    const size_t namespaces = kit::internal::kMaxSoapNamespaces;
    // Written out here and not taken from EchoCall, because Filled needs the parts before and
    // after the ObjectID value separately.
    const std::string browseHead = std::string("<s:Envelope xmlns:s=\"") + kSoapNamespace + "\"><s:Body><u:Browse xmlns:u=\""
        + kEchoType + "\"><ObjectID>";
    const std::string browseTail = "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag></u:Browse></s:Body></s:Envelope>";
    const std::string ampersands = Filled(browseHead, "&", browseTail, largest);
    // What is left after head and tail is the number of '&', as the unit is a single byte. Each
    // comes back as the five bytes of &amp;, so the answer is about five times as long as the
    // value sent.
    const size_t ampersandCount = ampersands.size() - browseHead.size() - browseTail.size();
    // Half the body declares prefixes on the root, the other half is empty
    // elements under them, each with a name to resolve.
    std::string declarations;
    // Stops at the first declaration that reaches half the limit, which leaves the other half for
    // the elements that Filled adds.
    for (size_t n = 0; declarations.size() < largest / 2; ++n)
        declarations += " xmlns:p" + std::to_string(n) + "=\"urn:p\"";
    using Case = EchoCase;
    // In the Browse cases ObjectID comes after the BrowseFlag arguments, so "browsed last" proves
    // that the final argument allowed was read; args flags and one ObjectID make one too many. A
    // numeric reference may have up to eight digits: &#x0001F600; and &#00000065; are decoded, but
    // with a ninth digit they stay text and only their '&' is escaped. In &&amp; the first '&' is
    // literal and the second belongs to a reference, so two come back.
    const std::vector<Case> cases = {
        {.name = "an ObjectID of only '&'",
         .body = ampersands,
         .status = 200,
         .errorCode = 0,
         .result = "browsed " + Repeated("&amp;", ampersandCount)},
        {.name = "tens of thousands of declarations on the root, elements under them",
         .body = Filled(EchoHead(declarations) + "<Text>", "<a/>", "</Text>" + kEchoTail, largest),
         .status = 500,
         .errorCode = 402},
        {.name = "a quarter of a million arguments",
         .body = Filled(EchoHead(""), "<a/>", kEchoTail, largest),
         .status = 500,
         .errorCode = 402},
        {.name = "as many arguments as an action may hold, the last one read",
         .body = EchoCall(Repeated("<BrowseFlag>x</BrowseFlag>", args - 1) + "<ObjectID>last</ObjectID>", "Browse"),
         .status = 200,
         .errorCode = 0,
         .result = "browsed last"},
        {.name = "one argument more",
         .body = EchoCall(Repeated("<BrowseFlag>x</BrowseFlag>", args) + "<ObjectID>last</ObjectID>", "Browse"),
         .status = 500,
         .errorCode = 402},
        {.name = "as many declarations in force as a request may hold",
         .body = EchoCallWithRoot(Declarations(namespaces - 2), "<Text>d</Text>"),
         .status = 200,
         .errorCode = 0,
         .result = "d"},
        {.name = "one declaration more",
         .body = EchoCallWithRoot(Declarations(namespaces - 1), "<Text>d</Text>"),
         .status = 500,
         .errorCode = 402},
        {.name = "the references control points send",
         .body = EchoCall("<Text>a &amp; b &lt;c&gt; &#38; &#x26; &quot;q&quot; &apos;</Text>"),
         .status = 200,
         .errorCode = 0,
         .result = "a &amp; b &lt;c&gt; &amp; &amp; &quot;q&quot; &apos;"},
        {.name = "references at their longest, and a digit more",
         .body = EchoCall("<Text>&#x0001F600;&#00000065;|&#x00001F600;&#000000065;</Text>"),
         .status = 200,
         .errorCode = 0,
         .result = "\xF0\x9F\x98\x80" "A|&amp;#x00001F600;&amp;#000000065;"},
        {.name = "lone '&' and unknown names",
         .body = EchoCall("<Text>R&B & &copy; &amp &ampx; &&amp;</Text>"),
         .status = 200,
         .errorCode = 0,
         .result = "R&amp;B &amp; &amp;copy; &amp;amp &amp;ampx; &amp;&amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A body over the limit would test how the HTTP server treats its size and not how the
        // reader treats its content.
        ASSERT_LE(c.body.size(), largest);
        const kittest::RawResponse r = PostEcho(c.body);

        // Not fatal here, unlike in the test above: no later step pairs answers with cases by
        // index, so the remaining bodies can still be tried after one gets no full answer.
        EXPECT_TRUE(r.complete);
        if (!r.complete)
            continue;
        EXPECT_EQ(r.status, c.status);
        if (c.errorCode != 0) {
            EXPECT_EQ(Between(r.body, "<errorCode>", "</errorCode>"), std::to_string(c.errorCode));
        } else {
            EXPECT_EQ(Between(r.body, "<Result>", "</Result>"), c.result);
        }
    }
}

} // namespace
