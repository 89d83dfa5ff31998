/*
 * Checks how PinAuthority stores a PIN, judges guesses and keeps browser sessions. The first
 * fixture calls it directly and also reads PIN.txt itself, so what is on disk can be compared with
 * what the authority accepts. The second serves the /authorize and /PIN pages and follows a
 * browser through redirects, forms and cookies. Most tests move time with AdvanceClock(), since
 * waits and sessions depend on it. Wrong guesses are counted by peer address, so a test needs a
 * new peer number or a clock step before another guess is judged.
 */
#include "foundation/core/XStrList.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/PinAccess.h"
#include "server/webconfig/PinPages.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;
using webtest::SiteRequest;
using webtest::TestSite;

// Shared by the direct tests and, through PinPagesTest, by those that go over the site. Both look
// at the same PIN.txt in the test's data folder.
class PinAccessTest : public webtest::SiteFixture {
protected:
    std::string PinFile() const { return DataDir() + "/PIN.txt"; }
    // Gives the file's lines as UTF-8, so a test sees what was really written and not what the
    // authority remembers.
    std::vector<std::string> PinLines()
    {
        XStrList lines;
        ReadLineListFile(XStr(PinFile().c_str(), true), lines, true);
        std::vector<std::string> out;
        for (int64_t i = 0; i < lines.GetCount(); ++i)
            out.push_back(lines.At(i).ToUtf8());
        return out;
    }
    // For tests that don't look at the remaining wait, which is dropped here. The default peer is
    // 127.0.0.1. A wrong guess makes its peer wait, so callers pass a different number for each
    // independent guess; with a repeated one the next answer would be Refused instead of Accepted
    // or Rejected.
    PinAuthority::Check Check(PinAuthority& pins, const char16_t* pin, uint32_t peer = 0x7F000001)
    {
        unsigned wait = 0;
        return pins.CheckPin(pin, peer, wait);
    }
};

// A request for a page with the Cookie header (none when empty).
class RequestWithCookie : public NPT_HttpRequest {
public:
    explicit RequestWithCookie(const std::string& cookie) : NPT_HttpRequest(NPT_HttpUrl("/config"), "GET")
    {
        if (!cookie.empty())
            GetHeaders().AddHeader("Cookie", cookie.c_str());
    }
};

// The token of a Set-Cookie header that opens a session.
std::string SessionToken(const std::string& setCookie)
{
    // regex_match() must cover the whole header, so a changed lifetime, a missing attribute or a
    // "deleted" cookie all give an empty string. Callers therefore check for a size of 32, which
    // is 16 bytes in hex digits. Max-Age is the same hour after which the authority ends the
    // session.
    const std::regex form("TundoUPnP-PIN=([0-9a-f]{32}); Max-Age=3600; Path=/; HttpOnly; SameSite=Strict");
    std::smatch match;
    return std::regex_match(setCookie, match, form) ? match[1].str() : std::string();
}

TEST_F(PinAccessTest, StoresThePinAsASaltedSlowHashInAPrivateFile)
{
    // This test uses the full iteration count and the real clock, as it is about the stored
    // format. The authorities from MakePins() write records of 1000 iterations, which are much
    // cheaper to check.
    PinAuthority pins(XStr(PinFile().c_str(), true), kPinHashIterations, [] { return std::chrono::steady_clock::now(); });
    EXPECT_FALSE(pins.IsPinSet());

    ASSERT_TRUE(pins.StorePin(u"1234"));

    EXPECT_TRUE(pins.IsPinSet());
    // Only the owner may read or write the file.
    EXPECT_EQ(filestest::ModeOf(PinFile()), 0600u);
    const std::string bytes = filestest::ReadBytes(PinFile());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE") << "a UTF-16LE line-list file";
    const std::vector<std::string> lines = PinLines();
    ASSERT_EQ(lines.size(), 1u);
    // Four parts separated by dollar signs: the method, the iteration count, 16 bytes of salt as
    // 32 hex digits and the 32-byte hash as 64.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("pbkdf2-sha256\\$600000\\$[0-9a-f]{32}\\$[0-9a-f]{64}"))) << lines[0];
    EXPECT_EQ(lines[0].find("1234"), std::string::npos);

    // The record is the published PBKDF2 of the PIN under its salt.
    uint8_t salt[16];
    // The salt starts at character 21: "pbkdf2-sha256$" takes 14 and "600000$" takes 7. Byte 0 is
    // read from 21 and 22, byte 1 from 23 and 24. A different number of digits in the iteration
    // count would move this offset.
    for (int i = 0; i < 16; ++i)
        salt[i] = static_cast<uint8_t>(std::stoi(lines[0].substr(21 + 2 * i, 2), nullptr, 16));
    // MakePinRecord() with the same PIN, salt and count must give the very same line, which is
    // what lets a later check recompute it.
    EXPECT_EQ(MakePinRecord("1234", salt, kPinHashIterations), lines[0]);

    // Known answers of PBKDF2-HMAC-SHA256 (computed with Python's hashlib).
    uint8_t counting[16];
    for (int i = 0; i < 16; ++i)
        counting[i] = static_cast<uint8_t>(i);
    // Fixed answers from another implementation catch a mistake that StorePin() and
    // MakePinRecord() would share and the comparison above could not show.
    EXPECT_EQ(MakePinRecord("1234", counting, 1),
              "pbkdf2-sha256$1$000102030405060708090a0b0c0d0e0f$"
              "8bf179ec3d6a7080418afe40ce5281f0baaa5ea08dc2e6c826e647f0fe8ad6e2");
    EXPECT_EQ(MakePinRecord("12\xC3\xA9" "34", counting, 1000),
              "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
              "5278ffb8496bac8178df54374a80d58eb25d2c93e43652cfe87c21fb2b6bc650");
}

TEST_F(PinAccessTest, ChecksPinsAgainstTheRecordAndTheOlderPlainLine)
{
    auto pins = MakePins();
    EXPECT_EQ(Check(*pins, u""), PinAuthority::Check::Accepted) << "no PIN: only the empty text";
    EXPECT_EQ(Check(*pins, u"x", 1), PinAuthority::Check::Rejected);

    // A letter outside ASCII shows that storing and checking turn the text into the same bytes.
    ASSERT_TRUE(pins->StorePin(u"12\u00E934"));
    const std::string first = PinLines().at(0);
    EXPECT_EQ(Check(*pins, u"12\u00E934", 2), PinAuthority::Check::Accepted);
    // One digit too many must fail, so the whole text counts and not just a matching start.
    EXPECT_EQ(Check(*pins, u"12\u00E9345", 3), PinAuthority::Check::Rejected);
    EXPECT_EQ(Check(*pins, u"", 4), PinAuthority::Check::Rejected);
    // The same PIN is stored again, so only a new salt can make the two records differ.
    ASSERT_TRUE(pins->StorePin(u"12\u00E934"));
    EXPECT_NE(PinLines().at(0), first) << "every PIN set gets a fresh salt";

    // A PIN written in plain by an older build: accepted as it is (letter
    // case counts), then kept as a record.
    XStrList plain;
    // The empty line ahead of the PIN must not be taken for the PIN itself, which would mean that
    // none is set.
    plain.Add(u"");
    plain.Add(u"AbC9");
    ASSERT_TRUE(WriteLineListFile(XStr(PinFile().c_str(), true), plain, true));
    EXPECT_EQ(Check(*pins, u"abc9", 5), PinAuthority::Check::Rejected);
    // A wrong guess leaves the plain line as it was. Only an accepted PIN is turned into a record.
    EXPECT_EQ(PinLines(), std::vector<std::string>{"AbC9"});
    EXPECT_EQ(Check(*pins, u"AbC9", 6), PinAuthority::Check::Accepted);
    ASSERT_EQ(PinLines().size(), 1u);
    // rfind() from position 0 tests for a prefix. The rest of the line holds a random salt and
    // can't be compared with a fixed text.
    EXPECT_EQ(PinLines()[0].rfind("pbkdf2-sha256$1000$", 0), 0u) << PinLines()[0];
    // This check runs against the new record and shows that the conversion kept the PIN usable.
    EXPECT_EQ(Check(*pins, u"AbC9", 7), PinAuthority::Check::Accepted);

    // A line that only looks like a record is a plain PIN.
    XStrList odd;
    // It has four parts like a record, but "x" is no iteration count. Were it treated as a broken
    // record, the owner of such a PIN could no longer get in.
    odd.Add(u"pbkdf2-sha256$x$1$2");
    ASSERT_TRUE(WriteLineListFile(XStr(PinFile().c_str(), true), odd, true));
    EXPECT_EQ(Check(*pins, u"pbkdf2-sha256$x$1$2", 8), PinAuthority::Check::Accepted);

    ASSERT_TRUE(pins->StorePin(u""));
    // The byte order mark and then CR and LF at two bytes each make 6 bytes. The length is given
    // because the text contains NULs, at the first of which the string would otherwise end.
    EXPECT_EQ(filestest::ReadBytes(PinFile()), std::string("\xFF\xFE\r\0\n\0", 6)) << "one empty line";
    EXPECT_FALSE(pins->IsPinSet());
}

TEST_F(PinAccessTest, WrongPinsMakeTheirAddressWaitLongerEachTime)
{
    auto pins = MakePins();
    ASSERT_TRUE(pins->StorePin(u"1234"));
    const uint32_t peer = 0xC0A80105;
    unsigned wait = 0;

    EXPECT_EQ(pins->CheckPin(u"1", peer, wait), PinAuthority::Check::Rejected);
    // The wait is looked at before the PIN. If a right PIN were accepted here, guessing could go
    // on at full speed and the wait would slow nothing down.
    EXPECT_EQ(pins->CheckPin(u"1234", peer, wait), PinAuthority::Check::Refused) << "not even a right PIN is checked";
    EXPECT_EQ(wait, 1u);
    EXPECT_EQ(Check(*pins, u"1234", peer + 1), PinAuthority::Check::Accepted) << "other addresses go on";

    // Each further wrong PIN doubles the wait, up to five minutes.
    const unsigned expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    // The first wrong PIN cost 1 second. Ten more give 2, 4 and so on to 256; the next would be
    // 512 and is held at 300, as is the one after it.
    for (unsigned e : expected) {
        // 300 seconds outlast the longest wait, so the next guess is judged each time. Waiting
        // alone does not clear the count, or every round would give 1 again.
        AdvanceClock(300s);
        EXPECT_EQ(pins->CheckPin(u"1", peer, wait), PinAuthority::Check::Rejected);
        // A refused attempt reports the wait but is not counted as a wrong PIN; otherwise the wait
        // would grow by more than one step a round.
        EXPECT_EQ(pins->CheckPin(u"1", peer, wait), PinAuthority::Check::Refused);
        EXPECT_EQ(wait, e);
    }
    // The last wait was 300 seconds, so after 299 one is left. The refused attempt in between did
    // not prolong it.
    AdvanceClock(299s);
    EXPECT_EQ(pins->CheckPin(u"1", peer, wait), PinAuthority::Check::Refused);
    EXPECT_EQ(wait, 1u);
    EXPECT_EQ(PinAuthority::BackoffMessage(wait).ToUtf8(), "Too many wrong PINs, try again in 1 seconds.");

    // A right PIN starts the count again.
    AdvanceClock(1s);
    // After exactly 300 seconds the address is let through again, so the end of the wait is not
    // part of it.
    EXPECT_EQ(pins->CheckPin(u"1234", peer, wait), PinAuthority::Check::Accepted);
    EXPECT_EQ(pins->CheckPin(u"1", peer, wait), PinAuthority::Check::Rejected);
    EXPECT_EQ(pins->CheckPin(u"1", peer, wait), PinAuthority::Check::Refused);
    // With the old count still in place this would be 300 and not 1.
    EXPECT_EQ(wait, 1u);
}

TEST_F(PinAccessTest, RemembersTheLatestThousandAndTwentyFourAddresses)
{
    auto pins = MakePins(1);
    ASSERT_TRUE(pins->StorePin(u"1234"));
    // One address more than the limit makes a wrong guess, which must push out exactly one entry,
    // that of peer 1.
    for (uint32_t peer = 1; peer <= kMaxPinBackoffAddresses + 1; ++peer) {
        ASSERT_EQ(Check(*pins, u"0", peer), PinAuthority::Check::Rejected);
        AdvanceClock(0s);
    }
    // The newest address must still be known. No time has passed, so all the waits are still
    // running.
    EXPECT_EQ(Check(*pins, u"0", kMaxPinBackoffAddresses + 1), PinAuthority::Check::Refused);
    // Rejected means that the PIN was looked at. As the wait of peer 1 can't have ended, its entry
    // must be gone.
    EXPECT_EQ(Check(*pins, u"0", 1), PinAuthority::Check::Rejected) << "the oldest address was forgotten";
}

TEST_F(PinAccessTest, ReadsCookiesAsTheBrowserSendsThem)
{
    struct Case {
        const char* header;
        std::vector<std::pair<std::string, std::string>> cookies;
    };
    // Pieces are split at each semicolon and lose their leading spaces. Name and value part at the
    // first equals sign: "x=a=b" gives x and "a=b". Spaces around that sign stay, nothing is
    // percent-decoded, and empty pieces become entries with an empty name, so "x=a=b;;" gives
    // three.
    const Case cases[] = {
        {"a=1;  TundoUPnP-PIN=abc", {{"a", "1"}, {"TundoUPnP-PIN", "abc"}}},
        {" a = 1 ;b", {{"a ", " 1"}, {"b", ""}}},
        {"x=a=b;;", {{"x", "a=b"}, {"", ""}, {"", ""}}},
        {"n=%41", {{"n", "%41"}}},
        {"", {{"", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        NPT_HttpRequest request(NPT_HttpUrl("/"), "GET");
        request.GetHeaders().AddHeader("Cookie", c.header);
        // Only the first Cookie header is read, so this one must not show up in any case.
        request.GetHeaders().AddHeader("Cookie", "second=ignored");
        const FormFieldList cookies = ParseCookies(request);
        std::vector<std::pair<std::string, std::string>> got;
        for (int64_t i = 0; i < cookies.GetCount(); ++i)
            got.emplace_back(cookies.NameAt(i).ToUtf8(), cookies.ValueAt(i).ToUtf8());
        EXPECT_EQ(got, c.cookies);
    }
    // No header gives no entries, while an empty header gives one empty entry, as the last case
    // shows.
    EXPECT_EQ(ParseCookies(NPT_HttpRequest(NPT_HttpUrl("/"), "GET")).GetCount(), 0);
}

TEST_F(PinAccessTest, SessionsLastAnHourAndEndWhenThePinChanges)
{
    auto pins = MakePins();
    EXPECT_TRUE(pins->IsPinAuthorized(RequestWithCookie(""))) << "no PIN: everyone";
    ASSERT_TRUE(pins->StorePin(u"1234"));
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("")));

    NPT_HttpResponse response(200, "OK");
    // Given the right PIN, this opens a session and puts its token into the response's Set-Cookie
    // header.
    pins->SetPinCookie(response, u"1234");
    const NPT_String* setCookie = response.GetHeaders().GetHeaderValue("Set-Cookie");
    ASSERT_NE(setCookie, nullptr);
    const std::string token = SessionToken(*setCookie);
    ASSERT_EQ(token.size(), 32u) << *setCookie;

    EXPECT_TRUE(pins->IsPinAuthorized(RequestWithCookie("a=1;  TundoUPnP-PIN=" + token)));
    // Cookie names are compared with their letter case.
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("tundoupnp-pin=" + token)));
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=x; TundoUPnP-PIN=" + token)))
        << "the first cookie of the name counts";
    // A token lacking its first character must not match by its remaining 31.
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + token.substr(1))));

    // The session is still good at 3599 seconds and over at 3600. The successful request in
    // between does not renew it, so the hour runs from when it was opened.
    AdvanceClock(3599s);
    EXPECT_TRUE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + token)));
    AdvanceClock(1s);
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + token)));

    NPT_HttpResponse again(200, "OK");
    pins->SetPinCookie(again, u"1234");
    const std::string second = SessionToken(*again.GetHeaders().GetHeaderValue("Set-Cookie"));
    // This must hold before the PIN changes; otherwise the failure below would not show that
    // StorePin() ended the session.
    ASSERT_TRUE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + second)));
    ASSERT_TRUE(pins->StorePin(u"5678"));
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + second)));

    // An empty PIN opens no session but tells the browser to drop its cookie. The path must be the
    // one the cookie was set with, as browsers tell cookies apart by name, domain and path.
    NPT_HttpResponse removal(200, "OK");
    pins->SetPinCookie(removal, u"");
    EXPECT_EQ(*removal.GetHeaders().GetHeaderValue("Set-Cookie"),
              "TundoUPnP-PIN=deleted; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
}

TEST_F(PinAccessTest, KeepsAtMostSixtyFourSessions)
{
    auto pins = MakePins();
    ASSERT_TRUE(pins->StorePin(u"1234"));
    std::vector<std::string> tokens;
    // The loop runs once more than the limit, so exactly one session has to go.
    for (size_t i = 0; i <= kMaxPinSessions; ++i) {
        NPT_HttpResponse response(200, "OK");
        pins->SetPinCookie(response, u"1234");
        tokens.push_back(SessionToken(*response.GetHeaders().GetHeaderValue("Set-Cookie")));
        // A second between logins gives each session its own end, so which one ends first is never
        // in doubt.
        AdvanceClock(1s);
    }
    // Barely more than a minute has passed, so the first session can't have run out. Only the
    // limit explains its loss.
    EXPECT_FALSE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + tokens.front())))
        << "the session that would end first gave way";
    for (size_t i = 1; i < tokens.size(); ++i)
        EXPECT_TRUE(pins->IsPinAuthorized(RequestWithCookie("TundoUPnP-PIN=" + tokens[i]))) << i;
}

// The PIN pages through the site, as a browser uses them.
class PinPagesTest : public PinAccessTest {
protected:
    // The site and both pages share one authority, so a PIN set on /PIN locks the other pages at
    // once. The pages are added before Start(), and the tests reach the authority through
    // site->Server().Pins().
    void SetUp() override
    {
        PinAccessTest::SetUp();
        site = std::make_unique<TestSite>(MakePins());
        PinAuthority& pins = site->Server().Pins();
        site->Server().AddRequestHandler(new CPageAuthorize(pins), "/authorize", SiteMethods::Form);
        site->Server().AddRequestHandler(new clsRequestHandlerManagePIN(pins), "/PIN", SiteMethods::Form);
        config = site->AddPage("/config");
        // The length 3 leaves out the literal's closing NUL. The stylesheet is there to show that
        // a resource is served without a PIN.
        RegisterResourceHandler(site->Server(), "/tundo.css", "text/css",
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("a{}"), 3));
        site->Start();
    }
    void TearDown() override
    {
        // The site goes first, so that no server is running while the base class takes down what
        // the site was built on.
        site.reset();
        PinAccessTest::TearDown();
    }
    // The values go into the form body as they are, so a PIN with characters such as & or + would
    // have to be encoded by the caller.
    kittest::RawResponse SetPin(const std::string& oldPin, const std::string& newPin, const std::string& again,
                                const std::string& cookie = {})
    {
        std::vector<std::string> headers;
        if (!cookie.empty())
            headers.push_back("Cookie: " + cookie);
        return site->PostForm("/PIN", "OldPIN=" + oldPin + "&NewPIN=" + newPin + "&NewPINAgain=" + again, headers);
    }

    std::unique_ptr<TestSite> site;
    webtest::RecordingPage* config = nullptr;
};

TEST_F(PinPagesTest, SetsAPinAndLetsOnlyBrowsersThatEnteredItThrough)
{
    // With no PIN set there is nothing to enter, and the page sends the browser on to the start
    // page.
    const kittest::RawResponse open = site->Get("/authorize");
    EXPECT_EQ(open.status, 307);
    EXPECT_EQ(open.reason, "Already authorized");
    EXPECT_EQ(open.Header("location"), "/");

    const kittest::RawResponse form = site->Get("/PIN");
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("<form action=\"/PIN\" method=\"post\" id=\"pin\">"), std::string::npos);
    EXPECT_NE(form.body.find("name=\"TundoCSRF\" value=\"" + SiteFormToken() + "\""), std::string::npos);

    // No PIN exists yet, so the old one is sent empty.
    const kittest::RawResponse set = SetPin("", "1234", "1234");
    EXPECT_NE(set.body.find("<div class=\"tundostatus center\">PIN code set successfully!</div>"), std::string::npos)
        << set.body;
    const std::string ownSession = SessionToken(set.Header("set-cookie"));
    EXPECT_EQ(ownSession.size(), 32u) << "the browser that set the PIN keeps its way in";

    const kittest::RawResponse locked = site->Get("/config");
    EXPECT_EQ(locked.protocol, "HTTP/1.0");
    EXPECT_EQ(locked.status, 307);
    EXPECT_EQ(locked.reason, "Please enter PIN");
    EXPECT_EQ(locked.Header("location"), "/authorize");
    // The redirect came before the page was run, so a locked page can't have any effect.
    EXPECT_EQ(config->Runs(), 0);
    // The form for the PIN must be able to load its stylesheet before anyone is let in.
    EXPECT_EQ(site->Get("/tundo.css").status, 200);
    EXPECT_EQ(site->Get("/config", {"Cookie: TundoUPnP-PIN=" + ownSession}).status, 200);

    // A wrong PIN shows the form again; a second one at once is refused.
    const kittest::RawResponse wrong = site->PostForm("/authorize", "PIN=9999");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("action=\"/authorize\""), std::string::npos);
    EXPECT_EQ(wrong.body.find("Too many"), std::string::npos);
    // The PIN is right this time, but the wrong one just before started a wait of 1 second. The
    // answer must not carry a session cookie either.
    const kittest::RawResponse refused = site->PostForm("/authorize", "PIN=1234");
    EXPECT_NE(refused.body.find("Too many wrong PINs, try again in 1 seconds."), std::string::npos) << refused.body;
    EXPECT_EQ(refused.Header("set-cookie"), "");

    AdvanceClock(1s);
    const kittest::RawResponse right = site->PostForm("/authorize", "PIN=1234");
    EXPECT_EQ(right.status, 307);
    EXPECT_EQ(right.reason, "Authorized successfully");
    EXPECT_EQ(right.Header("location"), "/");
    const std::string session = SessionToken(right.Header("set-cookie"));
    ASSERT_EQ(session.size(), 32u) << right.Header("set-cookie");
    EXPECT_EQ(site->Get("/config", {"Cookie: a=1;  TundoUPnP-PIN=" + session}).status, 200);
    EXPECT_EQ(site->Get("/authorize", {"Cookie: TundoUPnP-PIN=" + session}).reason, "Already authorized");
    // The two requests with a good session ran the page, the redirected one didn't.
    EXPECT_EQ(config->Runs(), 2);

    AdvanceClock(3600s);
    EXPECT_EQ(site->Get("/config", {"Cookie: TundoUPnP-PIN=" + session}).status, 307);
}

TEST_F(PinPagesTest, ChangesAndRemovesThePinOnlyWithTheCurrentOne)
{
    // The PIN is set past the page, so that the test starts locked and has to log in for its
    // session.
    ASSERT_TRUE(site->Server().Pins().StorePin(u"1234"));
    const std::string cookie = "TundoUPnP-PIN=" + SessionToken(site->PostForm("/authorize", "PIN=1234").Header("set-cookie"));
    struct Case {
        std::string oldPin, newPin, again;
        const char* message;
    };
    // The first case has the right old PIN but two different new ones; the second agrees on the
    // new PIN but has the wrong old one. Either mistake alone must stop the change.
    const Case cases[] = {
        {"1234", "1", "2", "New PIN code mismatch!"},
        {"4321", "1", "1", "Old PIN code mismatch!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const kittest::RawResponse r = SetPin(c.oldPin, c.newPin, c.again, cookie);
        EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
        EXPECT_EQ(r.Header("set-cookie"), "");
    }
    AdvanceClock(1s);
    // Peer 9 has made no wrong guess, so the attempts on the page can't get this check refused.
    EXPECT_EQ(Check(site->Server().Pins(), u"1234", 9), PinAuthority::Check::Accepted) << "the PIN stayed";

    // Two empty new fields remove the PIN, provided the old one is right.
    const kittest::RawResponse removed = SetPin("1234", "", "", cookie);
    EXPECT_NE(removed.body.find("PIN code removed successfully!"), std::string::npos) << removed.body;
    EXPECT_EQ(removed.Header("set-cookie"), "TundoUPnP-PIN=deleted; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(filestest::ReadBytes(PinFile()), std::string("\xFF\xFE\r\0\n\0", 6));
    // No cookie is sent: without a PIN the page is open to everyone again.
    EXPECT_EQ(site->Get("/config").status, 200);
    const kittest::RawResponse mismatch = SetPin("x", "1", "1");
    EXPECT_NE(mismatch.body.find("Old PIN code mismatch!"), std::string::npos) << "with no PIN the old field stays empty";
}

TEST_F(PinAccessTest, APinThatCannotBeWrittenChangesNothing)
{
    // The folder "missing" is never created, so the file can't be opened for writing.
    TestSite site(std::make_unique<PinAuthority>(XStr(tree.Path("missing/PIN.txt").c_str(), true), 1000,
                                                 [] { return std::chrono::steady_clock::now(); }));
    site.Server().AddRequestHandler(new clsRequestHandlerManagePIN(site.Server().Pins()), "/PIN",
                                    SiteMethods::Form);
    site.Start();
    const kittest::RawResponse r = site.PostForm("/PIN", "OldPIN=&NewPIN=1&NewPINAgain=1");
    EXPECT_NE(r.body.find("Internal error - PIN not changed!"), std::string::npos) << r.body;
    EXPECT_EQ(r.Header("set-cookie"), "");
    // The PIN must not take effect in memory alone. It would lock the pages now and be gone after
    // a restart, though the user was told that nothing changed.
    EXPECT_FALSE(site.Server().Pins().IsPinSet());
}

} // namespace
