/*
 * Lets the web configuration's tests drive pages in two ways: RunPage calls a handler directly
 * with a request built in memory, and TestSite sends raw HTTP text over a socket to a running
 * server. SiteFixture resets the process-wide state the pages read (the current instance, the
 * loaded settings, the data folder), so tests in one process do not see each other's values. Two
 * helpers stand in for the surroundings: FakeSupervisor collects the control messages that pages
 * post, and HeldFolder blocks calls on chosen folders through one global hook, so two of them must
 * not live at the same time.
 */
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include "foundation/core/XBuffer.h"
#include "server/common/DataFolder.h"
#include "server/common/SettingsStore.h"
#include "server/common/UserFileCalls.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/RequestParameters.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/RuntimeTestEnvironment.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace webtest {

namespace {

// The runtime folder of the whole test program (the pages' messages to the
// supervisor go to its control socket), set before anything asks for it.
const auto* const kRuntimeFolder = testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);

NPT_SocketAddress Address(const char* dotted)
{
    NPT_IpAddress ip;
    (void)ip.Parse(dotted);
    return NPT_SocketAddress(ip, 45537);
}

} // namespace

PageAnswer RunPage(NPT_HttpRequestHandler& page, const std::string& method, const std::string& path,
                   const std::string& fields, bool remote, const std::vector<std::string>& headers)
{
    NPT_HttpRequest request(NPT_HttpUrl(path.c_str()), method.c_str());
    // A POST without fields still gets an entity, so the page sees a body of length zero and not a
    // missing one.
    if (!fields.empty() || method == "POST") {
        auto* entity = new NPT_HttpEntity();
        (void)entity->SetInputStream(NPT_String(fields));
        entity->SetContentType(kUrlEncodedType);
        request.SetEntity(entity);
    }
    for (const std::string& header : headers) {
        // Headers must be written "Name: value" with exactly one space: for "Host: a" the colon is
        // at 4 and the value is taken from 6.
        const size_t colon = header.find(':');
        request.GetHeaders().SetHeader(header.substr(0, colon).c_str(), header.substr(colon + 2).c_str());
    }
    // The first address is the server's own end, the second the client's; a remote caller is one
    // whose address differs from the server's.
    const NPT_HttpRequestContext context(Address("127.0.0.1"), Address(remote ? "127.0.0.2" : "127.0.0.1"));
    NPT_HttpResponse response(200, "OK");
    response.SetEntity(new NPT_HttpEntity());
    (void)page.SetupResponse(request, context, response);
    PageAnswer answer;
    answer.status = response.GetStatusCode();
    if (NPT_HttpEntity* entity = response.GetEntity()) {
        answer.contentType = entity->GetContentType();
        NPT_DataBuffer buffer;
        // An entity without a stream leaves the body empty. The explicit size keeps zero bytes in
        // binary answers.
        if (entity->GetInputStream() && entity->Load(buffer) == NPT_SUCCESS)
            answer.body.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
    }
    return answer;
}

void SiteFixture::SetUp()
{
    // The tree is new for this test, but these values outlive a test, so they are dropped before
    // anything reads settings from the new home.
    CurrentCollection = 0;
    ForgetLoadedSettings();
    std::filesystem::create_directories(DataDir());
    // As the program fixes it at its start.
    SetTonewrightAppDataFolder(GetAppDataRoot());
}

void SiteFixture::TearDown()
{
    // HoldOneMoreCall leaves its last wait limit set; zero gives the site its own limit back.
    SetTestFolderWaitLimit(std::chrono::milliseconds(0));
    CurrentCollection = 0;
    ForgetLoadedSettings();
    SetTonewrightAppDataFolder(XStr());
}

// Loads the file before setting the key, so keys written by earlier calls stay. A failed save ends
// this helper but not the calling test, because a fatal assertion only returns from the function
// it stands in.
void SiteFixture::WriteSetting(int instance, const char16_t* key, const char16_t* value)
{
    std::filesystem::create_directories(InstanceDir(instance));
    const XStr path = GetSettingsFilePathOf(instance);
    SettingsMap map = LoadSettingsFile(path);
    map.Set(key, value);
    ASSERT_TRUE(SaveSettingsFileAt(path, map));
}

// Writes 12 bytes a record: id, disabled and reserved as 32-bit words, lowest byte first. Id 2
// becomes 02 00 00 00; the cast to unsigned lets a negative id such as -1 come out as FF FF FF FF.
void SiteFixture::WriteInstances(const std::vector<CollectionRecord>& records)
{
    std::string bytes;
    for (const CollectionRecord& r : records) {
        for (int32_t word : {r.id, r.disabled, r.reserved}) {
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<char>((static_cast<uint32_t>(word) >> shift) & 0xFF));
        }
    }
    filestest::WriteBytes(DataDir() + "/TundoUPnPCollections.bin", bytes);
}

void SiteFixture::WriteThreeInstances()
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}, {3, 1, 0}});
    // Instance 0 needs no folder here, as its folder is the data folder that SetUp made.
    for (int n : {2, 3})
        std::filesystem::create_directories(InstanceDir(n));
}

// The clock callback reads the fixture's time at the moment it is called, so AdvanceClock also
// affects an authority already made. The authority must not be used after the fixture is gone.
std::unique_ptr<PinAuthority> SiteFixture::MakePins(int iterations)
{
    return std::make_unique<PinAuthority>(XStr((DataDir() + "/PIN.txt").c_str(), true), iterations,
                                          [this] { return now_; });
}

NPT_Result RecordingPage::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                        NPT_HttpResponse& response)
{
    // Runs before anything is recorded, so while it blocks, Runs() does not yet count this
    // request.
    if (during)
        during();
    std::string body;
    if (NPT_HttpEntity* entity = request.GetEntity()) {
        NPT_DataBuffer buffer;
        if (entity->Load(buffer) == NPT_SUCCESS)
            body.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
    }
    {
        std::lock_guard guard(lock_);
        lastBody_ = body;
    }
    lastInstance_ = CurrentCollection.load();
    // Raised after the body and the instance are stored, so a test that waits for the count to
    // rise then finds the values of that request.
    ++runs_;
    const std::string text = "ran " + request.GetUrl().GetPath() + " " + std::to_string(CurrentCollection.load());
    return PLT_HttpHelper::SetBody(response, text, "text/plain");
}

std::string RecordingPage::LastBody()
{
    std::lock_guard guard(lock_);
    return lastBody_;
}

std::string UrlEncode(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because isalnum and the table index need values from 0 to
    // 255. A space becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string SiteRequest(const std::string& method, const std::string& path, const std::string& host,
                        const std::vector<std::string>& headers, const std::string& body)
{
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty())
        out += "Host: " + host + "\r\n";
    for (const std::string& h : headers)
        out += h + "\r\n";
    // An empty POST still states a length of 0, which tells the server not to expect a body.
    if (!body.empty() || method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

// Port 0 lets the system choose a free port, so Port() and Host() are of use only after Start.
TestSite::TestSite(std::unique_ptr<PinAuthority> pins) : server_(std::make_unique<TundoWCServer>(0, std::move(pins))) {}

TestSite::~TestSite()
{
    server_->Stop();
}

RecordingPage* TestSite::AddPage(const char* path, SiteMethods methods)
{
    auto* page = new RecordingPage();
    server_->AddRequestHandler(page, path, methods);
    return page;
}

void TestSite::Start()
{
    ASSERT_EQ(server_->Start(), NPT_SUCCESS);
}

kittest::RawResponse TestSite::Send(const std::string& request, const char* sourceAddress)
{
    kittest::RawClient client(Port(), "127.0.0.1", sourceAddress);
    // A failed connection or send gives a default response, which the test notices by its status.
    if (!client.Connected() || !client.Send(request))
        return {};
    // The flag marks a HEAD request, whose answer has no body even when it states a
    // Content-Length.
    return client.Read(readLimitMs, request.rfind("HEAD ", 0) == 0);
}

kittest::RawResponse TestSite::Get(const std::string& path, const std::vector<std::string>& headers)
{
    return Send(SiteRequest("GET", path, Host(), headers));
}

kittest::RawResponse TestSite::PostForm(const std::string& path, const std::string& fields,
                                        const std::vector<std::string>& headers)
{
    std::vector<std::string> all = headers;
    all.push_back("Content-Type: application/x-www-form-urlencoded");
    // The fields must already be urlencoded. "a=1" becomes "a=1&TundoCSRF=" and the token; with no
    // fields the "&" is left out.
    const std::string body = fields + (fields.empty() ? "" : "&") + "TundoCSRF=" + SiteFormToken();
    return Send(SiteRequest("POST", path, Host(), all, body));
}

kittest::RawResponse TestSite::PostMultipart(const std::string& path, const std::vector<UploadPart>& parts)
{
    // Part data is written as it is, so it must not contain this boundary.
    const std::string boundary = "----tundotestboundary7MA4YWxkTrZu0gW";
    std::string body;
    auto add = [&](const UploadPart& part) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.fileName.empty())
            body += "; filename=\"" + part.fileName + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += part.data;
        // This line break belongs to the delimiter that follows, not to the data, so the server
        // gets the part's bytes unchanged.
        body += "\r\n";
    };
    for (const UploadPart& part : parts)
        add(part);
    add({"TundoCSRF", "", SiteFormToken()});
    body += "--" + boundary + "--\r\n";
    return Send(SiteRequest("POST", path, Host(), {"Content-Type: multipart/form-data; boundary=" + boundary}, body));
}

FakeSupervisor::FakeSupervisor()
{
    // Made last, when the lock and the list its callback uses exist. As the last member it is also
    // destroyed first, before them.
    server_ = std::make_unique<KT::winPipeServer>(KT::controlPipePath(), [this](KT::streamIn& in, KT::streamOut&) {
        ReadControlMessages(in, [this](const ControlMessage& m) {
            std::lock_guard guard(lock_);
            seen_.push_back(m);
            arrived_.notify_all();
        });
    });
}

std::string FakeSupervisor::MessagesBefore(std::chrono::seconds timeout)
{
    constexpr char kMarker = '~';
    PostControlMessage(kMarker, 424242);
    std::unique_lock guard(lock_);
    const bool marked = arrived_.wait_for(guard, timeout, [this] {
        return std::any_of(seen_.begin(), seen_.end(), [](const ControlMessage& m) { return m.letter == kMarker; });
    });
    std::string out;
    for (const ControlMessage& m : seen_) {
        if (m.letter == kMarker)
            break;
        out += std::string(1, m.letter) + std::to_string(m.instance) + " ";
    }
    // Removes everything up to and including the marker. With "S2 r2 ~ r0" recorded, the call
    // returns "S2 r2 " and leaves r0 for the next one. Without a marker the search stops at the
    // end, where one step more would be out of range, so nothing is added.
    seen_.erase(seen_.begin(), std::find_if(seen_.begin(), seen_.end(),
                                            [](const ControlMessage& m) { return m.letter == kMarker; }) +
                                    (marked ? 1 : 0));
    return marked ? out : "(no marker) " + out;
}

HeldFolder::HeldFolder(const std::string& folder, std::set<SiteFolderCall> calls)
    : HeldFolder(std::vector<std::string>{folder}, std::move(calls))
{
}

HeldFolder::HeldFolder(const std::vector<std::string>& folders, std::set<SiteFolderCall> calls)
    : state_(std::make_shared<State>())
{
    for (const std::string& folder : folders)
        state_->folders.emplace_back(filestest::X(folder).View());
    // Folders and kinds are complete before the hook is set and do not change afterwards, so the
    // hook reads them without the lock.
    state_->calls = std::move(calls);
    TestSiteFolderHook() = [state = state_](SiteFolderCall call, const XStr& path) {
        const std::u16string_view text = path.View();
        // The slash check keeps siblings out: "/a/b" covers "/a/b/c" but not "/a/bc". Folders must
        // therefore be given without a trailing slash.
        const bool below = std::any_of(state->folders.begin(), state->folders.end(), [text](const std::u16string& folder) {
            return text == folder
                || (text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == u'/');
        });
        if (!below || state->calls.count(call) == 0)
            return;
        std::unique_lock guard(state->lock);
        if (state->released)
            return;
        // Counts calls ever held and is not lowered on release. The wait below gives up the lock,
        // so further calls can be held meanwhile.
        ++state->held[call];
        state->changed.notify_all();
        state->changed.wait(guard, [&] { return state->released; });
    };
}

HeldFolder::~HeldFolder()
{
    Release();
    // Not a fatal check, so the hook is cleared even when a call is still running after the wait.
    EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }))
        << "a call of the site on a user's folder is still running";
    TestSiteFolderHook() = nullptr;
}

bool HeldFolder::WaitUntilHeld(SiteFolderCall call, int count)
{
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::seconds(30), [&] { return state_->held[call] >= count; });
}

int HeldFolder::Held(SiteFolderCall call)
{
    std::lock_guard guard(state_->lock);
    return state_->held[call];
}

int HeldFolder::HeldInAll()
{
    std::lock_guard guard(state_->lock);
    int held = 0;
    for (const auto& [call, count] : state_->held)
        held += count;
    return held;
}

// Must be used before Release: afterwards the held count stays while the calls end, so the two
// numbers compared here no longer match.
bool HeldFolder::HoldOneMoreCall(std::chrono::milliseconds& limit, const std::function<void()>& request)
{
    const int before = HeldInAll();
    // The limit doubles only after a try that held nothing. Starting from 100 ms the tries use
    // 100, 200 and so on up to 6400 and 12800 ms; the last is past 10 s, so the loop gives up
    // there.
    for (;; limit *= 2) {
        SetTestFolderWaitLimit(limit);
        request();
        if (::testing::Test::HasFatalFailure())
            return false;
        // Equal numbers mean that no call is still on its way to the hook, so the count compared
        // next is final for this request.
        const bool settled = concurrencytest::Eventually(
            [this] { return UserFileCallsRunning() == static_cast<size_t>(HeldInAll()); });
        if (!settled) {
            ADD_FAILURE() << "a call of the site on a user's folder neither ended nor was held";
            return false;
        }
        if (HeldInAll() > before)
            return true;
        if (limit >= std::chrono::seconds(10))
            return false;
    }
}

void HeldFolder::Release()
{
    {
        std::lock_guard guard(state_->lock);
        // Set under the lock, so a call between testing the flag and going to sleep cannot miss
        // the wake-up. It is not set back.
        state_->released = true;
    }
    state_->changed.notify_all();
}

void ToolPageFixture::SetUp()
{
    SiteFixture::SetUp();
    supervisor = std::make_unique<FakeSupervisor>();
}

void ToolPageFixture::TearDown()
{
    // Closed before the fixture's state is reset, in the reverse order of SetUp.
    supervisor.reset();
    SiteFixture::TearDown();
}

} // namespace webtest
