#pragma once

// Test support of the web configuration's tests: a fresh home per test, the
// settings and instances files written as the other programs write them, a
// page that records what reached it, and a site server on 127.0.0.1 with a
// port the system chose, spoken to over real sockets.

#include "foundation/net/KTPipe.h"
#include "server/common/ControlCommands.h"
#include "server/common/InstancesFile.h"
#include "server/webconfig/FolderBrowsing.h"
#include "server/webconfig/TundoWCServer.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/support/ControlListener.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace webtest {

// HOME and the XDG folders in a fresh tree, instance 0 current, the settings
// of an earlier test forgotten, the site's wait for folders its own again
// after the test. The data folder is <tree>/data/Tonewright/
// Ferndex-r8.
class SiteFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string AppDataDir() const { return tree.Path("data/Tonewright"); }
    std::string DataDir() const { return tree.Path("data/Tonewright/Ferndex-r8"); }
    std::string InstanceDir(int n) const { return n == 0 ? DataDir() : DataDir() + "/" + std::to_string(n); }
    // Sets one key of an instance's settings file (made with its folder when missing).
    void WriteSetting(int instance, const char16_t* key, const char16_t* value);
    // Replaces the instances file.
    void WriteInstances(const std::vector<CollectionRecord>& records);
    // Instances 0 and 2 enabled and 3 disabled, with their folders.
    void WriteThreeInstances();
    // A PIN authority on the data folder's "PIN.txt" with a cheap hash and
    // the fixture's clock.
    std::unique_ptr<PinAuthority> MakePins(int iterations = 1000);
    void AdvanceClock(std::chrono::seconds by) { now_ += by; }

    filestest::TempTree tree;
    filestest::IsolatedEnvironment environment {tree};

private:
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

// SiteFixture with a stand-in supervisor on the control socket, which
// records what the pages post.
class SupervisedSiteFixture : public SiteFixture {
protected:
    void SetUp() override
    {
        SiteFixture::SetUp();
        supervisor.emplace();
    }
    void TearDown() override
    {
        supervisor.reset();
        SiteFixture::TearDown();
    }
    // Every message posted so far, as "S2 r2 " (see ControlListener::Drain).
    std::string Posted() { return DescribeControlMessages(supervisor->Drain()); }

    std::optional<ControlListener> supervisor;
};

// What a page answered when called directly, without the server.
struct PageAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
};
// Runs a page's SetupResponse for a request to path with an urlencoded body
// (none when fields is empty and the method is not POST); from 127.0.0.2 to
// 127.0.0.1 when remote, else from 127.0.0.1 to itself. The caller sets the
// current instance.
PageAnswer RunPage(NPT_HttpRequestHandler& page, const std::string& method, const std::string& path,
                   const std::string& fields = {}, bool remote = false, const std::vector<std::string>& headers = {});

// A page that answers "ran <path> <instance>" and records each request.
class RecordingPage : public NPT_HttpRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;

    int Runs() const { return runs_.load(); }
    int32_t LastInstance() const { return lastInstance_.load(); }
    std::string LastBody();

    // Runs while the page handles a request (under the site's request mutex).
    std::function<void()> during;

private:
    std::atomic<int> runs_ {0};
    std::atomic<int32_t> lastInstance_ {-1};
    std::mutex lock_;
    std::string lastBody_;
};

// Whether text holds part.
inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
// Percent-encodes a form value (letters, digits, "-_./" stay).
std::string UrlEncode(const std::string& text);

// A request with a Host header ("Host:" given in headers replaces it; an
// empty host leaves it out).
std::string SiteRequest(const std::string& method, const std::string& path, const std::string& host,
                        const std::vector<std::string>& headers = {}, const std::string& body = {});

// A site server on 127.0.0.1 (any free port), started by Start.
class TestSite {
public:
    explicit TestSite(std::unique_ptr<PinAuthority> pins = nullptr);
    ~TestSite();

    TundoWCServer& Server() { return *server_; }
    RecordingPage* AddPage(const char* path, SiteMethods methods = SiteMethods::Form);
    void Start();
    uint16_t Port() { return server_->GetPort(); }
    std::string Host() { return "127.0.0.1:" + std::to_string(Port()); }
    // How long a request waits for its answer: a bound against hanging,
    // generous for a loaded machine.
    int readLimitMs = 60000;

    // One request on a fresh connection (from sourceAddress when given).
    kittest::RawResponse Send(const std::string& request, const char* sourceAddress = nullptr);
    kittest::RawResponse Get(const std::string& path, const std::vector<std::string>& headers = {});
    // A POST of an urlencoded body carrying the site's form token.
    kittest::RawResponse PostForm(const std::string& path, const std::string& fields,
                                  const std::vector<std::string>& headers = {});
    // A POST of a multipart body with these parts and the site's form token.
    struct UploadPart {
        std::string name;
        std::string fileName; // no "filename" parameter when empty
        std::string data;
    };
    kittest::RawResponse PostMultipart(const std::string& path, const std::vector<UploadPart>& parts);

private:
    std::unique_ptr<TundoWCServer> server_;
};

// The supervisor's end of the control channel in the runtime folder (a
// private one for the whole test program), recording every message that
// arrives.
class FakeSupervisor {
public:
    FakeSupervisor();

    // Posts a marker message of its own and waits until it arrived: the
    // process posts its messages in order, so every message posted before is
    // recorded by then. The letters and instances seen before the marker, as
    // "r0 I-1 ". The timeout bounds the wait against hanging, generously for
    // a loaded machine.
    std::string MessagesBefore(std::chrono::seconds timeout = std::chrono::seconds(60));

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<ControlMessage> seen_;
    std::unique_ptr<KT::winPipeServer> server_;
};

// A folder on a share that stops answering, as the site meets it: the
// site's calls of the given kinds on the folder or below it wait in the
// site's test hook until the test lets them go. Every call the site makes on
// a user's folder keeps a copy of the hook, so a call left behind by its
// request still holds until then.
class HeldFolder {
public:
    explicit HeldFolder(const std::string& folder,
                        std::set<SiteFolderCall> calls = {SiteFolderCall::Check, SiteFolderCall::Listing});
    // The same for several folders, each as a share of its own would be.
    HeldFolder(const std::vector<std::string>& folders, std::set<SiteFolderCall> calls);
    // Lets every held call go, waits until the site's calls have ended and
    // clears the hook.
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Waits (up to 30 s) until count calls of that kind have been held.
    bool WaitUntilHeld(SiteFolderCall call, int count);
    // The calls of that kind held so far.
    int Held(SiteFolderCall call);
    // The calls held so far, of every kind.
    int HeldInAll();
    // Makes request, which calls on the folder and gives up on it at the
    // site's folder wait limit, leave one more call held here. A request may
    // give up before its call has even reached the folder: on a busy machine
    // a thread may take longer than the limit to start, or an earlier call
    // of the request (the look-up of another mount) longer to answer. So
    // after each request this waits (up to 30 s) until every call of the
    // site on a user's folder that still runs is held here (a call whose
    // request gave up on it either reaches the hold or ends), and makes the
    // request again with twice the limit while none more is held, up to a
    // limit of 10 s. The wait limit is set to limit before each request, and
    // limit is left at the one that held a call, for the requests after.
    // Whether one more call is held (false too when request failed an
    // assertion).
    bool HoldOneMoreCall(std::chrono::milliseconds& limit, const std::function<void()>& request);
    // Lets the held calls go, and every later one pass.
    void Release();

private:
    struct State {
        std::vector<std::u16string> folders;
        std::set<SiteFolderCall> calls;
        std::mutex lock;
        std::condition_variable changed;
        std::map<SiteFolderCall, int> held;
        bool released = false;
    };
    // Shared with the hook's copies, which calls left behind keep.
    std::shared_ptr<State> state_;
};

// A site fixture with a fake supervisor.
class ToolPageFixture : public SiteFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The text of a page answer with its markup, as UTF-8.
    static std::string Page(const kittest::RawResponse& response) { return response.body; }

    std::unique_ptr<FakeSupervisor> supervisor;
};

} // namespace webtest
