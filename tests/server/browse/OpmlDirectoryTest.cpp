// The OPML radio directory against a directory served over HTTPS on
// 127.0.0.1: the request grammar, the outline walk, stations and links that
// are listed or not, and failures that leave the list empty.

#include "RadioTestSupport.h"
#include "server/browse/OpmlDirectory.h"
#include "server/browse/RadioDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using radiotest::Answer;
using radiotest::DirectoryServer;
using radiotest::RadioTest;

namespace {

// The formats parameter as it appears in the requests, with its commas percent-encoded.
constexpr const char* kFormats = "formats=aac%2Cmp3%2Cwma%2Cogg%2Chls";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends.
std::string Replaced(std::string text, const std::string& find, const std::string& with)
{
    for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + with.size()))
        text.replace(at, find.size(), with);
    return text;
}

// The directory's top page; HOST stands for the server's "localhost:port".
const char* const kTopPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<opml version="1">
<head><title>Browse</title></head>
<body>
<outline text="Local Radio" key="local">
  <outline type="audio" text="Alpha FM" URL="http://radio.example.org/Tune.ashx?id=s1&amp;formats=aac,mp3&amp;x=1" bitrate="128" formats="mp3,aac" image="https://img.example.org/a.png"/>
  <outline type="audio" text="Beta Live" URL="http://radio.example.org/Tune.ashx?id=s2" bitrate="64" formats="hls" image="file:///etc/passwd"/>
  <outline type="link" text="Sub Folder" URL="https://HOST/Browse.ashx?id=c1&amp;formats=aac%2Cmp3%2Cwma%2Cogg%2Chls&amp;partnerId=AB1_cde!&amp;username=Jo+Doe"/>
  <outline type="link" text="PLEASE Sign In to see presets" URL="https://HOST/Browse.ashx?c=presets"/>
  <outline type="link" text="Elsewhere" URL="https://evil.example.org/Browse.ashx?id=c2"/>
  <outline type="link" text="By Number" URL="https://127.0.0.1/Browse.ashx?id=c3"/>
  <outline text="Too Deep"><outline type="audio" text="Deep" URL="http://radio.example.org/deep" formats="mp3"/></outline>
</outline>
<outline type="audio" text="Gamma" URL="http://radio.example.org/g" bitrate="0" formats="mp3"/>
<outline type="audio" text="Gamma" URL="http://radio.example.org/g2" bitrate="0" formats="mp3"/>
<outline type="audio" text="Delta" URL="http://radio.example.org/d" formats="wma"/>
<outline type="audio" text="Loopback" URL="http://127.1:8000/x" formats="mp3"/>
<outline type="audio" text="Machine" URL="http://localhost:8000/x" formats="mp3"/>
<outline type="audio" text="Link Local" URL="http://169.254.1.1/x" formats="mp3"/>
<outline type="audio" text="Lossless" URL="http://radio.example.org/n" formats="flac"/>
<outline type="audio" text="Ftp" URL="ftp://radio.example.org/n" formats="mp3"/>
<outline type="link" text="Music" URL="https://HOST/Browse.ashx?c=music"/>
</body>
</opml>)";

// Answered for the "Sub Folder" link of the top page; its one station tells this page apart from
// the top one.
const char* const kSubPage = R"(<opml><body>
<outline type="audio" text="Sub Station" URL="http://radio.example.org/sub" bitrate="96" formats="aac"/>
</body></opml>)";

// Runs the directory on a local server and points the database at it. A test calls Directory
// first, which also fills host_, and then MakeOpmlDb with that server, whose URL goes into the
// settings.
class OpmlDirectory : public RadioTest {
protected:
    // A directory whose "/Browse.ashx" answers the top page, "id=c1" the sub
    // page and "c=music" an empty body.
    std::unique_ptr<DirectoryServer> Directory()
    {
        // The handler reads host_ when a request arrives, not when it is created, because the port
        // is known only once the server exists. It captures the fixture, so the server must not
        // outlive it.
        auto server = std::make_unique<DirectoryServer>(certificates_, [this](const std::string& target) {
            if (target.find("id=c1") != std::string::npos)
                return Answer(kSubPage);
            if (target.find("c=music") != std::string::npos)
                return Answer("<opml><body></body></opml>");
            return Answer(Replaced(kTopPage, "HOST", host_));
        });
        // This must be set before the first request, or the links in the top page would name no
        // host and would not count as links on the endpoint's host.
        host_ = server->Host();
        return server;
    }

    std::unique_ptr<clsDBInterface> MakeOpmlDb(DirectoryServer& server,
                                               std::vector<std::pair<const char16_t*, const char16_t*>> settings = {})
    {
        // The settings carry bare pointers to text. Keeping the URL in a member means the pointer
        // stays valid after this function returns.
        endpoint_ = XStr(server.Url("/Browse.ashx").c_str(), true);
        settings.emplace_back(u"TundoRadioOpmlUrl", endpoint_.GetText());
        return MakeRadioDb(settings);
    }

    std::string host_;
    XStr endpoint_;
};

TEST_F(OpmlDirectory, TheRequestAsksForTheFormatsAndOnlyTheAccountValuesThatAreSet)
{
    struct Case {
        const char* name;
        const char16_t* user;
        const char16_t* partner;
        std::string top;
        std::string link;
        std::string music;
    };
    const std::string formats = kFormats;
    // A parameter is appended only if the link does not already hold it with the same value. The
    // sub folder's link has its own partnerId and username, so the second case adds nothing to it,
    // while in the third the differing partner is appended after the existing one. The music link
    // has no formats, so they are added first, then the user name and the partner. A space in the
    // user name is sent as "+".
    const Case cases[] = {
        {.name = "nothing set",
         .user = u"",
         .partner = u"",
         .top = "/Browse.ashx?" + formats,
         .link = "/Browse.ashx?id=c1&" + formats + "&partnerId=AB1_cde!&username=Jo+Doe",
         .music = "/Browse.ashx?c=music&" + formats},
        {.name = "user and partner",
         .user = u"Jo Doe",
         .partner = u"AB1_cde!",
         .top = "/Browse.ashx?" + formats + "&username=Jo+Doe&partnerId=AB1_cde!",
         .link = "/Browse.ashx?id=c1&" + formats + "&partnerId=AB1_cde!&username=Jo+Doe",
         .music = "/Browse.ashx?c=music&" + formats + "&username=Jo+Doe&partnerId=AB1_cde!"},
        {.name = "partner only",
         .user = u"",
         .partner = u"XY9_zz?",
         .top = "/Browse.ashx?" + formats + "&partnerId=XY9_zz?",
         .link = "/Browse.ashx?id=c1&" + formats + "&partnerId=AB1_cde!&username=Jo+Doe&partnerId=XY9_zz?",
         .music = "/Browse.ashx?c=music&" + formats + "&partnerId=XY9_zz?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cache is one instance for the whole process, so answers from the previous case are
        // dropped before requests are counted.
        RadioResponseCache::Instance().Reset();
        auto server = Directory();
        auto db = MakeOpmlDb(*server, {{u"TundoRadioTimeUN", c.user}, {u"TundoRadioPartnerId", c.partner}});
        const std::string top = Walk(*db, "0", {u"TuneIn Internet Radio"});
        const auto listing = ListChildren(*db, top);

        (void)ListChildren(*db, IdOf(*db, ChildNamed(*db, *listing, u"Sub Folder")));
        (void)ListChildren(*db, IdOf(*db, ChildNamed(*db, *listing, u"Music")));

        // The whole list is compared, in order, so this also shows that walking to the radio menu
        // and listing it cost a single request.
        EXPECT_EQ((std::vector<std::string>{c.top, c.link, c.music}), server->Targets());
        EXPECT_TRUE(Holds(DebugLogText(), "Internet Radio Request: " + server->Url(c.top)));
    }
}

TEST_F(OpmlDirectory, OutlinesBecomeStationsPerFormatAndLinksOnTheEndpointsHost)
{
    auto server = Directory();
    auto db = MakeOpmlDb(*server);

    const auto listing = ListChildren(*db, Walk(*db, "0", {u"TuneIn Internet Radio"}));

    // One outline gives one station per known format, each with that format alone in its URL:
    // Alpha's "mp3,aac" yields two. The bitrate and format are added to the name when the bitrate
    // is present and not zero, so Gamma and Delta stay plain. Of the two Gammas the first remains.
    // Left out are FLAC, FTP, addresses on this machine or the local link, and the station nested
    // one level further down. Beta keeps its place but loses its file image.
    EXPECT_EQ((std::vector<std::string>{
                  "3  Alpha FM  [128 kbps AAC] | .aac | http://radio.example.org/Tune.ashx?id=s1&formats=aac&x=1 | "
                  "https://img.example.org/a.png | 1",
                  "3  Alpha FM  [128 kbps MP3] | .mp3 | http://radio.example.org/Tune.ashx?id=s1&formats=mp3&x=1 | "
                  "https://img.example.org/a.png | 1",
                  "3  Beta Live  [64 kbps HLS] | .m3u8 | http://radio.example.org/Tune.ashx?id=s2 |  | 1",
                  "3 Delta | .wma | http://radio.example.org/d |  | 1",
                  "3 Gamma | .mp3 | http://radio.example.org/g |  | 1",
              }),
              Items(*db, *listing));
    EXPECT_EQ((std::vector<std::string>{
                  "Music | " + server->Url("/Browse.ashx?c=music"),
                  "Sub Folder | " + server->Url("/Browse.ashx?id=c1&formats=[GENERIC]&partnerId=AB1_cde!&username=Jo+Doe"),
              }),
              Containers(*db, *listing));
}

TEST_F(OpmlDirectory, ADirectoryContainerFetchesItsLinkAgain)
{
    auto server = Directory();
    auto db = MakeOpmlDb(*server);
    const auto top = ListChildren(*db, Walk(*db, "0", {u"TuneIn Internet Radio"}));

    // The container's id is all that is passed on, so the sub page has to be requested through the
    // link stored with that container.
    const auto sub = ListChildren(*db, IdOf(*db, ChildNamed(*db, *top, u"Sub Folder")));

    EXPECT_EQ((std::vector<std::string>{"3 Sub Station  [96 kbps AAC] | .aac | http://radio.example.org/sub |  | 1"}),
              Items(*db, *sub));
}

TEST_F(OpmlDirectory, RedirectsAwayFromHttpsOrToFilesGiveAnEmptyList)
{
    // The first location leads back to the same host, so it is the change of scheme from HTTPS to
    // HTTP that is refused there, not a foreign address.
    const char* const locations[] = {"http://HOST/Browse.ashx", "file:///etc/passwd", "ftp://HOST/x"};
    for (const char* location : locations) {
        SCOPED_TRACE(location);
        RadioResponseCache::Instance().Reset();
        std::string host;
        // The handler takes host by reference because the value exists only after the server has
        // been built. The string is declared before the server and so outlives it.
        DirectoryServer server(certificates_, [&](const std::string&) {
            return "HTTP/1.0 302 Found\r\nLocation: " + Replaced(location, "HOST", host) + "\r\n\r\n";
        });
        host = server.Host();
        // The temporary XStr lives until the end of this statement, which covers the call that
        // reads the pointer. Storing the pair in a variable first would leave the pointer
        // dangling.
        auto db = MakeRadioDb({{u"TundoRadioOpmlUrl", XStr(server.Url("/Browse.ashx").c_str(), true).GetText()}});

        const auto listing = ListChildren(*db, Walk(*db, "0", {u"TuneIn Internet Radio"}));

        EXPECT_TRUE(listing->Order.empty());
        EXPECT_TRUE(listing->Containers.empty());
        EXPECT_EQ(1u, server.Targets().size()) << "the redirect is not followed";
        // A refused redirect is logged the same way as a failed request, and the user sees an
        // empty list.
        EXPECT_TRUE(Holds(DebugLogText(), "Internet radio list request error: Network error"));
    }
}

TEST_F(OpmlDirectory, FailedOrUnreadableAnswersAreAskedForAgain)
{
    struct Case {
        const char* name;
        std::string answer;
        const char* logged;
    };
    // The first answer has a well-formed body, so it is the status that makes it fail. The last
    // one is well-formed XML too, but a document with two bodies is rejected like one that cannot
    // be parsed.
    const Case cases[] = {
        {.name = "server error", .answer = Answer("<opml/>", "500 Internal Server Error"), .logged = "Network error"},
        {.name = "not XML", .answer = Answer("<html><body>busy"), .logged = "XML error"},
        {.name = "two bodies", .answer = Answer("<opml><body/><body/></opml>"), .logged = "XML error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RadioResponseCache::Instance().Reset();
        DirectoryServer server(certificates_, [&](const std::string&) { return c.answer; });
        auto db = MakeRadioDb({{u"TundoRadioOpmlUrl", XStr(server.Url("/Browse.ashx").c_str(), true).GetText()}});
        const std::string id = Walk(*db, "0", {u"TuneIn Internet Radio"});

        const auto first = ListChildren(*db, id);
        const auto second = ListChildren(*db, id);

        EXPECT_TRUE(first->Order.empty() && first->Containers.empty());
        EXPECT_TRUE(second->Order.empty() && second->Containers.empty());
        // Two listings cost two requests: a failed answer is not kept, so the directory recovers
        // at the next browse.
        EXPECT_EQ(2u, server.Targets().size());
        EXPECT_TRUE(Holds(DebugLogText(), std::string("Internet radio list request error: ") + c.logged));
    }
}

TEST_F(OpmlDirectory, AGoodAnswerIsServedFromTheCache)
{
    auto server = Directory();
    auto db = MakeOpmlDb(*server);
    const std::string id = Walk(*db, "0", {u"TuneIn Internet Radio"});

    const auto first = ListChildren(*db, id);
    const auto second = ListChildren(*db, id);

    EXPECT_EQ(Items(*db, *first), Items(*db, *second));
    // The counterpart of the test before: after a good answer the second listing causes no
    // request.
    EXPECT_EQ(1u, server->Targets().size());
}

TEST(OpmlUrls, SetUrlFormatsParameterReplacesTheLastFormatsValue)
{
    struct Case {
        const char16_t* url;
        const char16_t* format;
        const char16_t* expected;
    };
    // The value replaced is that of the last "&formats=", up to the next "&" or the end. In the
    // third case the earlier formats=a and the trailing "&d" are left alone. Directly after the
    // "?" the parameter is not recognised, so the fourth URL comes back unchanged. The new value
    // is form-encoded: a space becomes "+" and a comma "%2C".
    const Case cases[] = {
        {u"http://a/t?id=1&formats=aac,mp3&x=2", u"mp3", u"http://a/t?id=1&formats=mp3&x=2"},
        {u"http://a/t?id=1&formats=aac,mp3", u"aac", u"http://a/t?id=1&formats=aac"},
        {u"http://a/t?formats=a&b=1&formats=c&d", u"m p", u"http://a/t?formats=a&b=1&formats=m+p&d"},
        {u"http://a/t?formats=aac,mp3", u"mp3", u"http://a/t?formats=aac,mp3"},
        {u"http://a/t?id=1&formats=", u"a,b", u"http://a/t?id=1&formats=a%2Cb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.url).ToUtf8());
        EXPECT_EQ(XStr(c.expected).ToUtf8(), SetUrlFormatsParameter(XStr(c.url), XStr(c.format)).ToUtf8());
    }
}

} // namespace
