/*
 * Tests the web server of the configuration site through real sockets: which page and instance a
 * path reaches, and which requests are turned away before a page runs. Most tests register pages
 * that record their runs, start the site, send raw requests, and then check both the answer and
 * that a refused request ran nothing. Pages have to be added before Start. The instance a page
 * works on is a single global, CurrentCollection, so it must be back at 0 after each request.
 * Later tests cover body limits and budgets, serial page runs, binding to a taken port, and the
 * choice of the address for links.
 */
#include "foundation/core/XStrList.h"
#include "foundation/net/XLocalAddresses.h"
#include "server/common/DataFolder.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/TundoWCServer.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using webtest::SiteRequest;
using webtest::TestSite;

class TundoWCServerTest : public webtest::SiteFixture {};

TEST_F(TundoWCServerTest, RoutesPathsToPagesAndInstances)
{
    // The first number of each entry is the instance. Instance 9 is left out on purpose, so that
    // paths naming it can be tested.
    WriteInstances({{0, 0, 0}, {2, 0, 0}, {3, 1, 0}});
    TestSite site(MakePins());
    webtest::RecordingPage* root = site.AddPage("/");
    webtest::RecordingPage* config = site.AddPage("/config");
    webtest::RecordingPage* pin = site.AddPage("/PIN");
    webtest::RecordingPage* instances = site.AddPage("/instances");
    webtest::RecordingPage* viewer = site.AddPage("/config/images/view/*");
    // The second page under the same path. It must never run, which the last check of the test
    // confirms.
    webtest::RecordingPage* duplicate = site.AddPage("/config");
    site.Start();

    struct Case {
        const char* path;
        webtest::RecordingPage* page; // null: 404
        // The value of CurrentCollection that the page must see while it runs. It is not used for
        // a 404.
        int32_t instance;
    };
    // A prefix without a number falls back to instance 0, but a number that names no instance is a
    // 404. 4294967298 is 2^32 + 2, which would turn into instance 2 if cut to 32 bits. /PIN and
    // /instances run for instance 0 whatever the prefix, even for the unknown 9. The wildcard
    // needs something after its slash, and the prefix is matched with its case.
    const Case cases[] = {
        {"/subtundo-3/config", config, 3},
        {"/subtundo-3", root, 3},
        {"/subtundo-3/", root, 3},
        {"/subtundo-x/config", config, 0},
        {"/SUBTUNDO-3/config", nullptr, 0},
        {"/config/images/view/cover.jpg", viewer, 0},
        {"/subtundo-2/config/images/view/a.png", viewer, 2},
        {"/config/images/view", nullptr, 0},
        {"/config?x=1", config, 0},
        {"/subtundo-3/PIN", pin, 0},
        {"/subtundo-9/instances", instances, 0},
        {"/subtundo-9/config", nullptr, 0},
        {"/subtundo--1/config", nullptr, 0},
        {"/subtundo-4294967298/config", nullptr, 0},
        {"/subtundo-2/nothing", nullptr, 0},
        {"/nothing", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Pages are shared by several cases, so a run is counted as a difference from the count
        // before the request.
        const int before = c.page ? c.page->Runs() : 0;
        const kittest::RawResponse r = site.Get(c.path);
        ASSERT_TRUE(r.complete);
        if (!c.page) {
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.reason, "Not Found");
            continue;
        }
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(c.page->Runs(), before + 1);
        EXPECT_EQ(c.page->LastInstance(), c.instance);
        EXPECT_EQ(r.Header("server"), "Tundo/8.x");
        EXPECT_EQ(CurrentCollection.load(), 0) << "the instance goes back to 0 after every request";
    }
    EXPECT_EQ(duplicate->Runs(), 0) << "the first entry of a path wins";
}

TEST_F(TundoWCServerTest, EveryAnswerForbidsFramingAndSniffing)
{
    TestSite site(MakePins());
    site.AddPage("/page");
    site.AddPage("/post-only", SiteMethods::PostOnly);
    site.Start();
    // One answer of each kind: a page, an unknown path, a wrong method, a foreign host, and a POST
    // without a token. The refusals are produced at different points, and each of them has to
    // carry the headers too.
    const kittest::RawResponse answers[] = {
        site.Get("/page"),
        site.Get("/nothing"),
        site.Get("/post-only"),
        site.Send(SiteRequest("GET", "/page", "evil.example")),
        site.Send(SiteRequest("POST", "/page", site.Host())),
    };
    // Matched to the answers above by index, so the two lists must keep the same order.
    const int statuses[] = {200, 404, 405, 403, 403};
    for (size_t i = 0; i < std::size(answers); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].status, statuses[i]);
        EXPECT_EQ(answers[i].Header("x-frame-options"), "DENY");
        EXPECT_EQ(answers[i].Header("content-security-policy"), "frame-ancestors 'none'");
        EXPECT_EQ(answers[i].Header("x-content-type-options"), "nosniff");
    }
    // The 405 also names the method that the path accepts.
    EXPECT_EQ(answers[2].Header("allow"), "POST");
}

TEST_F(TundoWCServerTest, AnswersOnlyRequestsThatNameThisComputer)
{
    // The first octet is in the highest byte: C0 00 02 07 reads as 192, 0, 2 and 7.
    std::vector<uint32_t> machine = {0xC0000207}; // 192.0.2.7
    int listings = 0;
    LocalAddressCache addresses([&](std::vector<uint32_t>& out) {
        ++listings;
        out = machine;
        return true;
    });
    struct Case {
        const char* host; // null: no Host header
        bool allowed;
    };
    // The port may be left out, but if a colon is there, the right port must follow it. The whole
    // 127 range and localhost in any case are accepted. Other addresses must be in the machine's
    // list and written in the usual form: a trailing dot or extra zeros are refused, and so is the
    // IPv6 loopback.
    const Case cases[] = {
        {"127.0.0.1:45537", true}, {"localhost:45537", true}, {"LocalHost", true},  {"127.4.5.6:45537", true},
        {"192.0.2.7:45537", true}, {"192.0.2.7", true},       {"192.0.2.8:45537", false},
        {"evil.example:45537", false}, {"evil.example", false}, {"127.0.0.1:8080", false}, {"127.0.0.1:", false},
        {"127.0.0.1.:45537", false},   {"127.000.0.1:45537", false}, {"[::1]:45537", false}, {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        // A missing header is passed as a null pointer and an empty one as a pointer to an empty
        // string. Both are refused.
        const NPT_String host = c.host ? c.host : "";
        EXPECT_EQ(IsAllowedHost(c.host ? &host : nullptr, 45537, addresses), c.allowed);
    }
    EXPECT_EQ(listings, 1) << "the addresses are read at most once a second";

    TestSite site(MakePins());
    webtest::RecordingPage* page = site.AddPage("/page");
    site.Start();
    // The address is right and only the port is wrong, so this tests the port alone.
    const std::string otherPort = "127.0.0.1:" + std::to_string(site.Port() + 1);
    for (const std::string& host : {std::string("evil.example"), otherPort, std::string()}) {
        SCOPED_TRACE(host);
        const kittest::RawResponse r = site.Send(SiteRequest("GET", "/page", host));
        EXPECT_EQ(r.status, 403);
    }
    // Checked before the first allowed request, so the count shows that none of the refused ones
    // reached the page.
    EXPECT_EQ(page->Runs(), 0);
    EXPECT_EQ(site.Get("/page").status, 200);
    EXPECT_EQ(site.Send(SiteRequest("GET", "/page", "localhost:" + std::to_string(site.Port()))).status, 200);
}

TEST_F(TundoWCServerTest, ServesAnotherComputerOnlyWhenAllowedSiteWideAndLockedByAPin)
{
    WriteInstances({{0, 0, 0}, {3, 0, 0}});
    auto pins = MakePins();
    // The pins move into the site below. This pointer lets the test change the PIN later, and it
    // may be used only while the site lives.
    PinAuthority* pinsSeen = pins.get();
    TestSite site(std::move(pins));
    webtest::RecordingPage* page = site.AddPage("/config");
    webtest::RecordingPage* authorize = site.AddPage("/authorize");
    // The length 3 leaves out the literal's closing zero. A string literal lasts as long as the
    // program, so the span stays valid after this call.
    RegisterResourceHandler(site.Server(), "/tundo.css", "text/css", std::span<const uint8_t>(
                                                                         reinterpret_cast<const uint8_t*>("a{}"), 3));
    site.Start();
    auto remote = [&](const std::string& path) {
        return site.Send(SiteRequest("GET", path, site.Host()), "127.0.0.2");
    };

    // By default only a browser on this computer.
    for (const char* path : {"/config", "/authorize", "/tundo.css"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(remote(path).status, 403);
    }
    EXPECT_EQ(site.Get("/config").status, 200);

    // An instance's own setting does not open the site.
    WriteSetting(3, u"WebConfigAllowRemote", u"1");
    // Instance 3 is even the one being asked for, and its setting still does not count: the server
    // goes by instance 0.
    EXPECT_EQ(remote("/subtundo-3/config").status, 403);

    // Allowed, but without a PIN the whole network could change settings.
    WriteSetting(0, u"WebConfigAllowRemote", u"1");
    const kittest::RawResponse noPin = remote("/config");
    EXPECT_EQ(noPin.status, 403);
    // The refusal has to mention the PIN, so that the user learns what is still missing.
    EXPECT_NE(noPin.body.find("PIN"), std::string::npos) << noPin.body;

    ASSERT_TRUE(pinsSeen->StorePin(u"1234"));
    // With both conditions met, a browser without a session is sent to the PIN page instead of
    // being refused. That page itself has to open without a session, or nobody could ever enter
    // the PIN.
    const kittest::RawResponse locked = remote("/subtundo-3/config");
    EXPECT_EQ(locked.status, 307);
    EXPECT_EQ(locked.Header("location"), "/authorize");
    EXPECT_EQ(remote("/authorize").status, 200);
    EXPECT_EQ(page->Runs(), 1) << "only the local request ran the page";
    EXPECT_EQ(authorize->Runs(), 1);

    // The site keeps running here. Switching the setting off closes even the PIN page to other
    // computers.
    WriteSetting(0, u"WebConfigAllowRemote", u"0");
    EXPECT_EQ(remote("/authorize").status, 403) << "the setting is read again when its file changes";
}

TEST_F(TundoWCServerTest, RunsAPostOnlyWhenItComesFromAPageOfThisSite)
{
    TestSite site(MakePins());
    webtest::RecordingPage* page = site.AddPage("/act");
    webtest::RecordingPage* postOnly = site.AddPage("/only", SiteMethods::PostOnly);
    site.Start();
    const std::string token = SiteFormToken();
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::string boundary = "XyZ";
    // Builds a body with one part: the blank line ends the part's headers, and the boundary with
    // two more dashes ends the body.
    auto multipart = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--"
            + boundary + "--\r\n";
    };
    const std::string multipartType = "Content-Type: multipart/form-data; boundary=" + boundary;
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string body;
        bool runs;
    };
    // The token may come as a header, as a form field, or as a multipart part of the right name;
    // the right value under the name "file" does not count. If the header is there, it decides
    // alone, even against a right field. An Origin header may be missing, but one that is sent
    // must match this site with its port.
    const Case cases[] = {
        {"no token", {form}, "a=1", false},
        {"a wrong token", {form}, "a=1&TundoCSRF=00000000000000000000000000000000", false},
        {"a token of the wrong length", {form}, "TundoCSRF=" + token + "0", false},
        {"the token as a field", {form}, "a=1&TundoCSRF=" + token, true},
        {"the token as the header", {"X-Tundo-CSRF: " + token}, "", true},
        {"a wrong header beats a right field", {form, "X-Tundo-CSRF: x"}, "TundoCSRF=" + token, false},
        {"the token in a multipart part", {multipartType}, multipart("TundoCSRF", token), true},
        {"a multipart body without it", {multipartType}, multipart("file", token), false},
        {"an origin of this site", {form, "Origin: http://" + site.Host()}, "TundoCSRF=" + token, true},
        {"an origin of another port",
         {form, "Origin: http://127.0.0.1:" + std::to_string(site.Port() + 1)},
         "TundoCSRF=" + token,
         false},
        {"an opaque origin", {form, "Origin: null"}, "TundoCSRF=" + token, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = page->Runs();
        // Sent by hand and not with PostForm, which adds the token to the body by itself.
        const kittest::RawResponse r = site.Send(SiteRequest("POST", "/act", site.Host(), c.headers, c.body));
        ASSERT_TRUE(r.complete);
        if (c.runs) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(page->Runs(), before + 1);
        } else {
            EXPECT_EQ(r.status, 403);
            // All refusals read the same, whichever check failed.
            EXPECT_EQ(r.body, "This page has expired; reload it.");
            EXPECT_EQ(page->Runs(), before) << "nothing ran";
        }
    }

    EXPECT_EQ(site.Get("/only").status, 405);
    EXPECT_EQ(site.PostForm("/only", "a=1").status, 200);
    EXPECT_EQ(postOnly->Runs(), 1);
    // The check has to read the body to find the token. It must leave the body whole for the page,
    // with the token field still in it.
    EXPECT_EQ(postOnly->LastBody(), "a=1&TundoCSRF=" + token) << "the page reads the body after the check";
}

TEST_F(TundoWCServerTest, RefusesBodiesOverTheirCapBeforeReadingThem)
{
    WriteInstances({{0, 0, 0}, {3, 0, 0}});
    TestSite site(MakePins());
    webtest::RecordingPage* form = site.AddPage("/act");
    webtest::RecordingPage* apply = site.AddPage("/config/exclusions-apply");
    webtest::RecordingPage* images = site.AddPage("/config/images");
    site.Start();
    // With the token in the header, the body can be plain filler of exactly the wanted size.
    const std::string tokenHeader = "X-Tundo-CSRF: " + SiteFormToken();
    auto post = [&](const std::string& path, size_t size) {
        return site.Send(SiteRequest("POST", path, site.Host(), {tokenHeader}, std::string(size, 'x')));
    };
    // Only the head: the server must answer before the body comes. The room
    // of a body read before goes back once its request is done, which may
    // come after its answer: the head waits for it, so that only the cap
    // refuses it, not a budget still held.
    auto announce = [&](const std::string& path, NPT_LargeSize size) {
        EXPECT_TRUE(concurrencytest::Eventually([&] { return site.Server().HeldBodyBytes() == 0; }, 60s))
            << "the room of an earlier body never came back";
        // Content-Length promises a body that is never sent. A server that waited for it before
        // checking the size would not give the 413 expected below.
        return site.Send("POST " + path + " HTTP/1.1\r\nHost: " + site.Host() + "\r\n" + tokenHeader
                         + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    };

    // Each cap is tried at its edge: exactly the cap runs the page, and one byte more is refused.
    // The cap goes with the path behind the instance prefix, so the prefix does not change it.
    EXPECT_EQ(post("/act", kMaxFormBody).status, 200);
    EXPECT_EQ(announce("/act", kMaxFormBody + 1).status, 413);
    EXPECT_EQ(post("/subtundo-3/config/exclusions-apply", kMaxApplyBody).status, 200);
    EXPECT_EQ(announce("/subtundo-3/config/exclusions-apply", kMaxApplyBody + 1).status, 413);
    EXPECT_EQ(announce("/config/images", kMaxUploadBody + 1).status, 413);
    // The size that was accepted for the apply page is too much for an ordinary form.
    EXPECT_EQ(announce("/act", kMaxApplyBody).status, 413);
    EXPECT_EQ(form->Runs(), 1);
    EXPECT_EQ(apply->Runs(), 1);
    EXPECT_EQ(images->Runs(), 0);
}

TEST_F(TundoWCServerTest, RefusesARemoteUploadAtItsHeadAndHoldsNoneOfItsBody)
{
    auto pins = MakePins();
    PinAuthority* pinsSeen = pins.get();
    TestSite site(std::move(pins));
    webtest::RecordingPage* images = site.AddPage("/config/images");
    site.readLimitMs = 30000;
    site.Start();
    // Small enough to pass the cap for uploads, but large enough that two of them, 62,000,000
    // bytes, do not fit into one address's budget.
    constexpr uint64_t kUpload = 31 * 1000 * 1000;
    auto head = [&](const std::vector<std::string>& extra) {
        std::string text = "POST /config/images HTTP/1.1\r\nHost: " + site.Host()
            + "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(kUpload)
            + "\r\n";
        for (const std::string& h : extra)
            text += h + "\r\n";
        return text + "\r\n";
    };
    // Forty connections from another computer, all open at once, each sending
    // only the head of its upload: each is answered without its body.
    auto refuseForty = [&](int status, const std::vector<std::string>& extra) {
        // The vector keeps every connection open until the lambda returns, so any room held by
        // mistake would add up over the forty. An ASSERT in here leaves only the lambda, not the
        // test.
        std::vector<kittest::RawClient> clients;
        for (int i = 0; i < 40; ++i) {
            SCOPED_TRACE(i);
            clients.emplace_back(site.Port(), "127.0.0.1", "127.0.0.2");
            ASSERT_TRUE(clients.back().Connected());
            ASSERT_TRUE(clients.back().Send(head(extra)));
            // The client has sent no byte of the body, so an answer can only come from what the
            // head says.
            const kittest::RawResponse r = clients.back().Read(30000);
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(site.Server().HeldBodyBytes(), 0u) << "no bytes are set aside for a refused body";
        }
    };
    // The three rounds go through the refusals in turn. Each step removes one obstacle, and the
    // next one answers.
    refuseForty(403, {}); // remote access is off
    WriteSetting(0, u"WebConfigAllowRemote", u"1");
    refuseForty(403, {}); // no PIN
    ASSERT_TRUE(pinsSeen->StorePin(u"1234"));
    refuseForty(307, {}); // no session
    EXPECT_EQ(images->Runs(), 0);

    // An upload that may come is given its room while its body comes; a
    // second from the same address, which would pass the per-address budget,
    // is refused at once.
    ASSERT_TRUE(pinsSeen->StorePin(u""));
    // The PIN was just emptied, so these local uploads need no session.
    kittest::RawClient first(site.Port());
    ASSERT_TRUE(first.Send(head({"X-Tundo-CSRF: " + SiteFormToken()})));
    // The full announced length is set aside as soon as the head is accepted, before any of the
    // body has come.
    EXPECT_TRUE(concurrencytest::Eventually([&] { return site.Server().HeldBodyBytes() == kUpload; }, 30s));
    kittest::RawClient second(site.Port());
    ASSERT_TRUE(second.Send(head({"X-Tundo-CSRF: " + SiteFormToken()})));
    // This head passes the same checks as the first, so only the budget can refuse it. The 503 and
    // its Retry-After tell the client to come again later.
    const kittest::RawResponse busy = second.Read(30000);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("retry-after"), "10");
    // The refused upload neither took room of its own nor released what the first one holds.
    EXPECT_EQ(site.Server().HeldBodyBytes(), kUpload);
    first.Close();
    EXPECT_TRUE(concurrencytest::Eventually([&] { return site.Server().HeldBodyBytes() == 0; }, 30s))
        << "a client that leaves gives its room back";
    EXPECT_EQ(images->Runs(), 0);

    // A small upload runs and gives its room back once answered.
    const kittest::RawResponse small = site.PostMultipart("/config/images", {{"add-image", "a.png", "png"}});
    // Shows that the budget is really usable again after the abandoned upload, not only that the
    // counter reads zero.
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(images->Runs(), 1);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return site.Server().HeldBodyBytes() == 0; }, 30s));
}

TEST_F(TundoWCServerTest, DropsABodyThatTricklesPastItsTime)
{
    TestSite site(MakePins());
    webtest::RecordingPage* page = site.AddPage("/act");
    // Each byte comes well within the stall time; only the limit on the whole
    // body can end it.
    site.Server().Config().bodyTimeoutMs = 500;
    // The stall limit is far longer than the whole test should take, so a 408 can only come from
    // the 500 ms limit on the body.
    site.Server().Config().bodyStallTimeoutMs = 60000;
    site.Start();

    kittest::RawClient client(site.Port());
    ASSERT_TRUE(client.Send("POST /act HTTP/1.1\r\nHost: " + site.Host() + "\r\nX-Tundo-CSRF: " + SiteFormToken()
                            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n"));
    // The server has accepted the head and is now waiting for the body, so the trickle below falls
    // into the right phase.
    EXPECT_TRUE(concurrencytest::Eventually([&] { return site.Server().HeldBodyBytes() == 100000; }, 30s));
    std::atomic<bool> stop {false};
    // One byte every 50 ms makes about ten bytes by the time the limit is reached, out of 100000.
    // The loop ends by the flag, or when the server has closed the connection and a send fails.
    std::thread trickle([&] {
        while (!stop && client.Send("a"))
            std::this_thread::sleep_for(50ms);
    });
    const kittest::RawResponse r = client.Read(30000);
    stop = true;
    // The thread uses the client and the flag by reference, so it must end before they do. No
    // ASSERT may stand between its start and this line: leaving the test with a running thread
    // would end the whole program.
    trickle.join();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(page->Runs(), 0);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return site.Server().HeldBodyBytes() == 0; }, 30s));
}

TEST_F(TundoWCServerTest, ANewRequestPassesWhenSixtyFourIdleConnectionsAreOpen)
{
    TestSite site(MakePins());
    webtest::RecordingPage* page = site.AddPage("/page");
    site.Start();
    std::vector<kittest::RawClient> idle;
    // Seventy connections that never send a byte, kept open by the vector. That is more than the
    // 64 in the test's name, so the request below has to find a place in spite of them.
    for (int i = 0; i < 70; ++i) {
        idle.emplace_back(site.Port());
        ASSERT_TRUE(idle.back().Connected());
    }
    const kittest::RawResponse r = site.Get("/page");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(page->Runs(), 1);
}

TEST_F(TundoWCServerTest, RunsPagesOneAtATimeAndAnswersUnknownPathsMeanwhile)
{
    TestSite site(MakePins());
    webtest::RecordingPage* slow = site.AddPage("/slow");
    webtest::RecordingPage* other = site.AddPage("/other");
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    // Runs inside the page, while the server treats the request as being served. The wait gives up
    // the lock, so the test can read entered and set release.
    slow->during = [&] {
        std::unique_lock guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    };
    site.Start();

    auto first = std::async(std::launch::async, [&] { return site.Get("/slow"); });
    {
        std::unique_lock guard(lock);
        // From here on the slow page is known to be running, so the next requests really meet a
        // busy site.
        ASSERT_TRUE(changed.wait_for(guard, 60s, [&] { return entered; }));
    }
    auto second = std::async(std::launch::async, [&] { return site.Get("/other"); });
    // The page is released only further down. If this request had to wait for it, the test would
    // hang here.
    EXPECT_EQ(site.Get("/nothing").status, 404) << "a path without a page does not wait";
    // After 200 ms the second page has still not answered, and its run count shows that it has not
    // even started.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(other->Runs(), 0);
    {
        std::lock_guard guard(lock);
        // Set under the lock, so the waiting page cannot miss the change between its test of
        // release and going to sleep.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(other->Runs(), 1);
}

TEST_F(TundoWCServerTest, APageThatThrowsLeavesTheSiteRunning)
{
    WriteInstances({{0, 0, 0}, {2, 0, 0}});
    TestSite site(MakePins());
    webtest::RecordingPage* failing = site.AddPage("/fail");
    webtest::RecordingPage* page = site.AddPage("/page");
    // The exception leaves the page while the instance is 2, so both the request mutex and
    // CurrentCollection have to be restored on this way out too.
    failing->during = [] { throw std::runtime_error("page failed"); };
    site.Start();

    const kittest::RawResponse failed = site.Get("/subtundo-2/fail");
    // The client gets a complete, empty answer with status 200, not a broken connection.
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(CurrentCollection.load(), 0);
    // Pages run one at a time, so a mutex left locked would make this request wait without end.
    EXPECT_EQ(site.Get("/page").status, 200) << "the request mutex was released";
    EXPECT_EQ(page->LastInstance(), 0);
}

TEST_F(TundoWCServerTest, HeadGetsThePageHeadersWithoutItsBody)
{
    TestSite site(MakePins());
    site.AddPage("/");
    site.Start();
    const kittest::RawResponse r = site.Send(SiteRequest("HEAD", "/", site.Host()));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    // The recording page writes "ran / 0", the path and the instance, which is 7 bytes. HEAD has
    // to give the length that a GET would send.
    EXPECT_EQ(r.Header("content-length"), std::to_string(std::string("ran / 0").size()));
    EXPECT_EQ(r.body, "");
}

TEST_F(TundoWCServerTest, ListensOnceTheTakenPortIsFreeAgain)
{
    // A port of this machine held by another listener.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The port field stays 0, so the system picks a free port, and getsockname below tells which
    // one. Listening on every address makes the port taken for the server too.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    TundoWCServer server(port, MakePins());
    std::atomic<int> announced {0};
    // Tries every 100 ms and calls back once it listens. The count is atomic because the callback
    // may run on another thread.
    server.StartListening(100ms, [&] { ++announced; });
    // Long enough for several tries, all of which must fail while the holder is open.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(announced.load(), 0);
    ::close(holder);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return announced.load() == 1; }, 60s));
    EXPECT_EQ(server.GetPort(), port);
    server.Stop();
    // Stop must not lead to a second announcement.
    EXPECT_EQ(announced.load(), 1);
}

TEST_F(TundoWCServerTest, StopEndsTheRetriesOfAPortThatStaysTaken)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    // The address is left at zero, which is INADDR_ANY, and port 0 again lets the system choose.
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    TundoWCServer server(ntohs(address.sin_port), MakePins());
    std::atomic<int> announced {0};
    // The next try is five minutes away: a Stop that waited for it would take
    // five times the bound below, which only keeps a hang from passing.
    server.StartListening(std::chrono::minutes(5), [&] { ++announced; });
    const auto before = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s) << "Stop does not wait for the next try";
    // The holder is still open here, so the server can never have reached the port.
    EXPECT_EQ(announced.load(), 0);
    ::close(holder);
}

// Checks the choice of the one address that goes into links, without looking at the real machine:
// each case gives its own list of addresses.
TEST(SelectLinkAddress, PrefersTheHomeNetworkAndFallsBackToLoopback)
{
    struct Case {
        std::vector<const char16_t*> machine;
        const char16_t* expected;
    };
    const Case cases[] = {
        {{u"10.0.0.5", u"192.168.1.20"}, u"192.168.1.20"},
        {{u"192.168.1.20", u"192.168.0.7"}, u"192.168.0.7"},
        {{u"127.0.0.1", u"10.1.2.3"}, u"10.1.2.3"},
        {{u"127.0.0.1"}, u"127.0.0.1"},
        {{}, u"127.0.0.1"},
    };
    for (const Case& c : cases) {
        XStrList all;
        for (const char16_t* a : c.machine)
            all.Add(a);
        SCOPED_TRACE(all.Join(u",").ToUtf8());
        XStrList preferred = SelectPreferredAddresses(all);
        // The choice takes two steps. If the filter keeps nothing, the whole list goes to the
        // second step, so that a machine with only unusual addresses still gets a link.
        if (preferred.GetCount() == 0)
            preferred = all;
        EXPECT_EQ(SelectLinkAddressFrom(preferred).ToUtf8(), XStr(c.expected).ToUtf8());
    }
    EXPECT_EQ(SelectLinkAddressFrom(testsupport::ListOf({u"0.0.0.0", u"127.0.0.1"})).ToUtf8(), "127.0.0.1");
}

} // namespace
