// The directory requests (the cached GET, its caps and time-out) and the JSON
// directory: server checks and fail-over, the list and station readers, and
// the browse menus, against servers on 127.0.0.1 reached as "localhost".

#include "RadioTestSupport.h"
#include "server/browse/RadioDirectory.h"

#include "foundation/core/KTException.h"
#include "foundation/core/XRandom.h"
#include "foundation/net/XUrlFile.h"
#include "platform/EventFd.h"
#include "platform/UniqueFd.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using radiotest::Answer;
using radiotest::DirectoryServer;
using radiotest::RadioTest;

namespace {

XStr Text(const std::string& utf8)
{
    return XStr(utf8.c_str(), true);
}

std::atomic<uint64_t> fakeNow{0};

class RadioFetch : public RadioTest {};

TEST_F(RadioFetch, AnAnswerIsKeptForItsPeriodAndTheNextOnly)
{
    int served = 0;
    DirectoryServer server(certificates_, [&](const std::string&) { return Answer("body " + std::to_string(++served)); });
    RadioResponseCache::Instance().SetClock([] { return fakeNow.load(); });
    const XStr url = Text(server.Url("/list"));

    fakeNow = 5 * RadioResponseCache::kPeriodMs + 10;
    EXPECT_EQ("body 1", RadioDirectoryFetch(url));
    fakeNow = 6 * RadioResponseCache::kPeriodMs - 1;
    EXPECT_EQ("body 1", RadioDirectoryFetch(url));
    fakeNow = 6 * RadioResponseCache::kPeriodMs + 5;
    EXPECT_EQ("body 1", RadioDirectoryFetch(url)) << "the previous period's answer is still served";
    fakeNow = 7 * RadioResponseCache::kPeriodMs;
    EXPECT_EQ("body 2", RadioDirectoryFetch(url));
    fakeNow = 9 * RadioResponseCache::kPeriodMs;
    EXPECT_EQ("body 3", RadioDirectoryFetch(url)) << "a whole period without a request drops both generations";

    EXPECT_EQ(3u, server.Targets().size());
}

TEST_F(RadioFetch, FailuresAreNeverKept)
{
    int served = 0;
    DirectoryServer server(certificates_, [&](const std::string&) {
        return ++served == 1 ? Answer("", "503 Service Unavailable") : Answer("fine");
    });
    const XStr url = Text(server.Url("/list"));

    EXPECT_THROW(RadioDirectoryFetch(url), std::runtime_error);
    EXPECT_EQ("fine", RadioDirectoryFetch(url));
    EXPECT_EQ("fine", RadioDirectoryFetch(url));

    EXPECT_EQ(2u, server.Targets().size());
}

TEST_F(RadioFetch, OversizedCutStalledOrLocalAnswersFailAsNetworkErrors)
{
    const std::string big(size_t{33} << 20, 'x');
    DirectoryServer server(certificates_, [&](const std::string& target) -> std::string {
        if (target == "/big")
            return Answer(big);
        // A head and part of a body, then the connection ends.
        return "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart";
    });
    // A head and part of a body, then nothing until the test ends.
    nettest::Server stalled(
        [](nettest::Server& self, nettest::Connection& connection, int) {
            (void)connection.ReadHead();
            connection.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart");
            self.WaitForStop(20000);
        },
        certificates_.ServerContext("localhost", -1, 30, true));
    // Only the stalled answer needs the short time-out to end; the others
    // end by themselves, so their handshakes get all the time a busy machine
    // may need.
    const std::string stall = "https://localhost:" + std::to_string(stalled.Port()) + "/stall";
    for (const std::string& url :
         {server.Url("/big"), server.Url("/cut"), stall, std::string("file:///etc/passwd"), std::string("/etc/passwd")}) {
        SCOPED_TRACE(url);
        SetRadioFetchTimeout(url == stall ? 300 : 60000);
        try {
            (void)RadioDirectoryFetch(Text(url));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ("Network error", error.what());
        }
    }
    EXPECT_EQ(2u, server.Targets().size()) << "the local names were never opened";
    stalled.Stop();
}

TEST(RadioResponseCacheLimit, AnAnswerThatDoesNotFitIsServedButNotKept)
{
    RadioResponseCache& cache = RadioResponseCache::Instance();
    cache.Reset();
    const std::string forty(size_t{40} << 20, 'a');
    const std::string thirty(size_t{30} << 20, 'b');
    std::string found;

    cache.Store(XStr(u"https://a/1"), forty);
    cache.Store(XStr(u"https://a/2"), thirty);
    cache.Store(XStr(u"https://a/1"), thirty);
    cache.Store(XStr(u"https://a/3"), thirty);

    EXPECT_TRUE(cache.Find(XStr(u"https://a/1"), found) && found == thirty) << "a replaced answer frees its room";
    EXPECT_FALSE(cache.Find(XStr(u"https://a/2"), found));
    EXPECT_TRUE(cache.Find(XStr(u"https://a/3"), found));
    cache.Reset();
}

// A JSON directory server: "/json/config" answers config, every other path
// what answers holds for it (404 when nothing).
struct JsonServer {
    JsonServer(nettest::CertificateSet& certificates, std::string config,
               std::vector<std::pair<std::string, std::string>> answers = {})
        : server(certificates, [config, answers](const std::string& target) {
              if (target == "/json/config")
                  return Answer(config);
              for (const auto& [path, body] : answers) {
                  if (path == target)
                      return Answer(body);
              }
              return Answer("", "404 Not Found");
          })
    {
    }
    DirectoryServer server;
};

constexpr const char* kGoodConfig = R"({"server_name":"de1","software_version":"0.7"})";

class JsonDirectory : public RadioTest {
protected:
    static std::vector<std::string> Names(const std::vector<DirectoryCategory>& list)
    {
        std::vector<std::string> names;
        for (const DirectoryCategory& entry : list)
            names.push_back(entry.name + "/" + entry.code + "/" + std::to_string(entry.stationCount));
        return names;
    }
};

TEST_F(JsonDirectory, AServerFailingItsCheckIsPassedOver)
{
    const char* const badConfigs[] = {R"({"software_version":"0.7"})", R"({"server_name":""})",
                                      R"({"server_name":7})", R"(["server_name","x"])", "not json"};
    JsonServer good(certificates_, kGoodConfig, {{"/json/tags", R"([{"name":"jazz","stationcount":3}])"}});
    for (const char* config : badConfigs) {
        for (uint32_t seed : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(std::string(config) + " seed " + std::to_string(seed));
            RadioResponseCache::Instance().Reset();
            SeedRandom(seed);
            JsonServer bad(certificates_, config);
            RadioDirectoryState state;
            state.Discover = [&] { return std::vector<std::string>{bad.server.Host(), good.server.Host()}; };

            const auto tags = RadioDirectoryClient(state).ListTags();

            EXPECT_EQ((std::vector<std::string>{"jazz//3"}), Names(tags));
            EXPECT_EQ(good.server.Host(), state.Server);
        }
    }
}

TEST_F(JsonDirectory, NoServerPassingGivesANetworkError)
{
    JsonServer bad(certificates_, R"({"server_name":""})");
    RadioDirectoryState state;
    state.Discover = [&] { return std::vector<std::string>{bad.server.Host()}; };
    RadioDirectoryState none;
    none.Discover = [] { return std::vector<std::string>{}; };

    EXPECT_THROW(RadioDirectoryClient(state).ListTags(), KT::network_error);
    EXPECT_THROW(RadioDirectoryClient(none).ListTags(), KT::network_error);
    EXPECT_TRUE(state.Server.empty());
}

TEST_F(JsonDirectory, AQueryWhoseServerFailsMovesOnOnce)
{
    JsonServer failing(certificates_, kGoodConfig);
    JsonServer working(certificates_, kGoodConfig, {{"/json/languages", R"([{"name":"german","iso_639":"de"}])"}});
    RadioDirectoryState state;
    state.Server = failing.server.Host();
    int discoveries = 0;
    state.Discover = [&] {
        ++discoveries;
        return std::vector<std::string>{working.server.Host()};
    };

    EXPECT_EQ((std::vector<std::string>{"german/de/0"}), Names(RadioDirectoryClient(state).ListLanguages()));
    EXPECT_EQ(working.server.Host(), state.Server);
    EXPECT_EQ(1, discoveries);

    // Both the chosen server and the next one fail: the second failure is
    // the caller's.
    state.Server = failing.server.Host();
    state.Discover = [&] { return std::vector<std::string>{failing.server.Host()}; };
    EXPECT_THROW(RadioDirectoryClient(state).ListLanguages(), std::runtime_error);
}

TEST_F(JsonDirectory, ListReadersKeepUsableEntriesInOrder)
{
    const char* const countries = R"([{"name":"Germany","iso_3166_1":"DE","stationcount":5.9},
        {"name":"Nowhere"},{"iso_3166_1":"XX"},{"name":"Austria","iso_3166_1":"AT","stationcount":"7"},
        {"name":"Big","iso_3166_1":"BG","stationcount":1e300}])";
    JsonServer server(certificates_, kGoodConfig,
                      {{"/json/countries", countries},
                       {"/json/tags", R"({"name":"not a list"})"},
                       {"/json/languages", "<html>"}});
    RadioDirectoryState state;
    state.Discover = [&] { return std::vector<std::string>{server.server.Host()}; };
    RadioDirectoryClient client(state);

    EXPECT_EQ((std::vector<std::string>{"Germany/DE/5", "Austria/AT/0", "Big/BG/9223372036854775807"}),
              Names(client.ListCountries()));
    EXPECT_TRUE(client.ListTags().empty());
    EXPECT_THROW(client.ListLanguages(), KT::invalid_input);
}

TEST_F(JsonDirectory, StationQueriesArePercentEncoded)
{
    JsonServer server(certificates_, kGoodConfig,
                      {{"/json/stations/bytagexact/rock%20%2F%20pop", "[]"},
                       {"/json/stations/bylanguageexact/swiss%20german", "[]"},
                       {"/json/stations/bycountrycodeexact/D%C3%A9!~", "[]"}});
    RadioDirectoryState state;
    state.Discover = [&] { return std::vector<std::string>{server.server.Host()}; };
    RadioDirectoryClient client(state);

    (void)client.StationsByTag("rock / pop");
    (void)client.StationsByLanguage("swiss german");
    (void)client.StationsByCountryCode("D\xC3\xA9!~");

    EXPECT_EQ((std::vector<std::string>{"/json/config", "/json/stations/bytagexact/rock%20%2F%20pop",
                                        "/json/stations/bylanguageexact/swiss%20german",
                                        "/json/stations/bycountrycodeexact/D%C3%A9!~"}),
              server.server.Targets());
}

TEST_F(JsonDirectory, StationsNeedANameAUrlAndAnId)
{
    size_t position = 0;
    const KT::jsonValue value = KT::jsonParse(R"([
        {"name":"  One  ","url":"http://a/1","stationuuid":"u1","codec":"MP3","bitrate":128.7,"clickcount":4},
        {"name":"No Id","url":"http://a/2"},
        {"name":"   ","url":"http://a/3","stationuuid":"u3"},
        {"url":"http://a/4","stationuuid":"u4"},
        {"name":"Five","url":"http://a/5","stationuuid":"u5","codec":7,"clickcount":-1e20}
    ])", position);

    const auto stations = ParseDirectoryStations(value);

    ASSERT_EQ(2u, stations.size());
    EXPECT_EQ("One", stations[0].name);
    EXPECT_EQ("MP3", stations[0].codec);
    EXPECT_EQ(128, stations[0].bitrate);
    EXPECT_EQ(4, stations[0].clickcount);
    EXPECT_EQ("Five", stations[1].name);
    EXPECT_EQ("", stations[1].codec);
    EXPECT_EQ(INT32_MIN, stations[1].clickcount);
}

TEST_F(JsonDirectory, TheDiscoveryNameIsResolvedForReal)
{
    JsonServer server(certificates_, kGoodConfig, {{"/json/tags", R"([{"name":"blues"}])"}});
    auto db = MakeRadioDb({{u"TundoRadioDirectoryHost", Text(server.server.Host()).GetText()}});

    const std::vector<std::string> servers = DiscoverDirectoryServers(RadioRequestDeadline());
    RadioDirectoryClient client(db->RadioDirectoryState);

    ASSERT_FALSE(servers.empty());
    EXPECT_EQ(server.server.Host(), servers.front()) << "the reverse name of 127.0.0.1 is the discovery name";
    EXPECT_EQ((std::vector<std::string>{"blues//0"}), Names(client.ListTags()));
    EXPECT_EQ(server.server.Host(), db->RadioDirectoryState.Server);
}

TEST(DirectoryReverseNames, OnlyNamesInsideTheDiscoveryDomainAreBelieved)
{
    struct Case {
        const char* reverse;
        const char* discovery;
        bool trusted;
    };
    const Case cases[] = {
        {"de1.api.radio-browser.info", "all.api.radio-browser.info", true},
        {"DE1.API.Radio-Browser.info.", "all.api.radio-browser.info", true},
        {"all.api.radio-browser.info", "all.api.radio-browser.info", true},
        {"localhost", "localhost", true},
        {"api.radio-browser.info", "all.api.radio-browser.info", false},
        {"evil.example.org", "all.api.radio-browser.info", false},
        {"api.radio-browser.info.evil.example.org", "all.api.radio-browser.info", false},
        {"x.radio-browser.info", "all.api.radio-browser.info", false},
        {"xapi.radio-browser.info", "all.api.radio-browser.info", false},
        {"anything.info", "radio-browser.info", false},
        {"127.0.0.1", "localhost", false},
        {"", "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reverse) + " for " + c.discovery);
        EXPECT_EQ(c.trusted, IsTrustedReverseName(c.reverse, c.discovery));
    }
}

// Browsing the "RadioBrowser" node and its menus.
class JsonBrowse : public RadioTest {};

TEST_F(JsonBrowse, TheMenusNeedNoNetworkAndTheListsKeepTheirMarkers)
{
    JsonServer server(certificates_, kGoodConfig,
                      {{"/json/countries", R"([{"name":"Germany","iso_3166_1":"DE"},{"name":"Chile","iso_3166_1":"CL"}])"},
                       {"/json/languages", R"([{"name":"swiss german","iso_639":"gsw"}])"},
                       {"/json/tags", R"([{"name":"rock / pop"}])"},
                       {"/json/stations/bycountrycodeexact/CL", "[]"},
                       {"/json/stations/bylanguageexact/swiss%20german", "[]"}});
    WriteList("TundoUPnPUserRenameList.txt", {u"display:=by country:=Countries"});
    auto db = MakeRadioDb();
    db->RadioDirectoryState.Discover = [&] { return std::vector<std::string>{server.server.Host()}; };
    const std::string node = Walk(*db, "0", {u"RadioBrowser"});

    const auto menus = ListChildren(*db, node);
    EXPECT_EQ((std::vector<std::string>{"Countries | radio-browser:countries", "By Language | radio-browser:languages",
                                        "By Tags | radio-browser:tags"}),
              Containers(*db, *menus));
    EXPECT_TRUE(server.server.Targets().empty());

    const auto countries = ListChildren(*db, IdOf(*db, menus->Containers[0]));
    const auto languages = ListChildren(*db, IdOf(*db, menus->Containers[1]));
    const auto tags = ListChildren(*db, IdOf(*db, menus->Containers[2]));

    EXPECT_EQ((std::vector<std::string>{"Germany | radio-browser:country:DE", "Chile | radio-browser:country:CL"}),
              Containers(*db, *countries));
    EXPECT_EQ((std::vector<std::string>{"swiss german | radio-browser:language:swiss german"}),
              Containers(*db, *languages));
    EXPECT_EQ((std::vector<std::string>{"rock / pop | radio-browser:tag:rock / pop"}), Containers(*db, *tags));

    (void)ListChildren(*db, IdOf(*db, countries->Containers[1]));
    (void)ListChildren(*db, IdOf(*db, languages->Containers[0]));
    const std::vector<std::string> targets = server.server.Targets();
    EXPECT_EQ("/json/stations/bycountrycodeexact/CL", targets[targets.size() - 2]);
    EXPECT_EQ("/json/stations/bylanguageexact/swiss%20german", targets.back());
}

TEST_F(JsonBrowse, StationsShowMostClickedFirstOncePerUrlAndNeverLocal)
{
    const char* const stations = R"json([
        {"name":"Quiet","url":"http://radio.example.org/a","stationuuid":"1","codec":"AAC","clickcount":10,
         "favicon":"https://img.example.org/q.png"},
        {"name":"Loud","url":"http://radio.example.org/a","stationuuid":"2","codec":"MP3","clickcount":500,
         "favicon":"javascript:alert(1)"},
        {"name":"Other","url":"https://radio.example.org/b","stationuuid":"3","codec":"OGG","clickcount":20},
        {"name":"Dot","url":"http://127.0.0.1:8000/","stationuuid":"4","clickcount":900},
        {"name":"Short","url":"http://127.1/","stationuuid":"5","clickcount":900},
        {"name":"Six","url":"http://[::1]/","stationuuid":"6","clickcount":900},
        {"name":"Link","url":"http://169.254.1.1/","stationuuid":"7","clickcount":900},
        {"name":"Host","url":"http://localhost/","stationuuid":"8","clickcount":900},
        {"name":"Ftp","url":"ftp://radio.example.org/c","stationuuid":"9","clickcount":900}
    ])json";
    JsonServer server(certificates_, kGoodConfig,
                      {{"/json/tags", R"([{"name":"news"},{"name":"talk"}])"},
                       {"/json/stations/bytagexact/news", stations},
                       {"/json/stations/bytagexact/talk", stations}});
    auto db = MakeRadioDb();
    db->RadioDirectoryState.Discover = [&] { return std::vector<std::string>{server.server.Host()}; };
    const std::string tags = Walk(*db, "0", {u"RadioBrowser", u"By Tags"});
    const auto tagList = ListChildren(*db, tags);

    const auto news = ListChildren(*db, IdOf(*db, tagList->Containers[0]));
    const auto talk = ListChildren(*db, IdOf(*db, tagList->Containers[1]));

    const std::vector<std::string> expected = {
        "3 Loud | MP3 | http://radio.example.org/a |  | 0",
        "3 Other | OGG | https://radio.example.org/b |  | 0",
    };
    EXPECT_EQ(expected, Items(*db, *news));
    EXPECT_EQ(expected, Items(*db, *talk));
    EXPECT_EQ(news->Entries[0]->ItemId, talk->Entries[0]->ItemId) << "one row per station URL";
}

// A directory server that never finishes its answer holds the fetch, and
// every browse request waiting while the directory is fetched, no longer
// than the fetch's limit: a Browse of the root sent while the fetch is held
// answers within it, before the server stops sending.
class HeldDirectory : public RadioTest, public ::testing::WithParamInterface<nettest::Trickle> {};

TEST_P(HeldDirectory, ARootBrowseWaitsNoLongerThanTheFetchLimit)
{
    constexpr int32_t kTimeoutMs = 1000;
    // What a loaded machine may add to the fetch's end and to the root's own
    // answer; a fetch held by its sender would hold the root for a minute.
    constexpr long long kSlackMs = 6000;
    constexpr int kSendingMs = 60000;
    std::promise<void> requested;
    std::atomic<bool> sentAll{false};
    nettest::Server server(
        [&](nettest::Server& self, nettest::Connection& connection, int index) {
            (void)connection.ReadHead();
            if (index == 0)
                requested.set_value();
            sentAll = nettest::SendTrickle(self, connection, GetParam(), kSendingMs);
        },
        certificates_.ServerContext("localhost", -1, 30, true));
    auto db = MakeRadioDb();
    db->RadioDirectoryState.Discover = [&] {
        return std::vector<std::string>{"localhost:" + std::to_string(server.Port())};
    };
    SetRadioFetchTimeout(kTimeoutMs);
    const std::string tags = Walk(*db, "0", {u"RadioBrowser", u"By Tags"});
    browsetest::Answer listed;
    std::jthread lister([&] { listed = Browse(*db, tags); });
    ASSERT_EQ(std::future_status::ready, requested.get_future().wait_for(std::chrono::seconds(30)))
        << "the directory was never asked";

    const auto start = std::chrono::steady_clock::now();
    const browsetest::Answer root = Browse(*db, "0");
    const auto waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const bool serverWasSending = !sentAll;
    lister.join();

    EXPECT_EQ(0, root.result);
    EXPECT_GT(root.returned, 0u);
    EXPECT_TRUE(serverWasSending) << "the fetch ended by its own limit, not by the server";
    EXPECT_LT(waitedMs, XUrlFile::DocumentTimeLimit(kTimeoutMs).count() + kSlackMs);
    EXPECT_EQ(0, listed.result);
    EXPECT_EQ(0u, listed.returned) << "a directory that never answered lists nothing";
}

INSTANTIATE_TEST_SUITE_P(Senders, HeldDirectory,
    ::testing::Values(nettest::Trickle::ChunkExtensions, nettest::Trickle::PlainBody),
    [](const ::testing::TestParamInfo<nettest::Trickle>& info) {
        return info.param == nettest::Trickle::ChunkExtensions ? "ChunkExtensions" : "PlainBody";
    });

// A browse on a thread of its own, timed from its start.
class TimedBrowse {
public:
    explicit TimedBrowse(std::function<browsetest::Answer()> browse)
        : thread_([this, browse = std::move(browse)] {
              const auto start = std::chrono::steady_clock::now();
              answer_ = browse();
              elapsedMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                               .count();
              done_.set_value();
          })
    {
    }
    ~TimedBrowse() { thread_.join(); }
    TimedBrowse(const TimedBrowse&) = delete;
    TimedBrowse& operator=(const TimedBrowse&) = delete;

    // Waits for the answer; the bound only keeps a broken test from hanging.
    bool Answered(std::chrono::seconds bound = std::chrono::seconds(60))
    {
        return ready_.wait_for(bound) == std::future_status::ready;
    }
    // Once Answered.
    const browsetest::Answer& Answer() const { return answer_; }
    long long ElapsedMs() const { return elapsedMs_; }

private:
    browsetest::Answer answer_;
    long long elapsedMs_ = 0;
    std::promise<void> done_;
    std::future<void> ready_ = done_.get_future();
    std::thread thread_;
};

// The time-out of the fetches while a directory request is held: its limit,
// four time-outs, is the request's deadline.
constexpr int32_t kHeldTimeoutMs = 1000;
// How long a held request, and a Browse of the root waiting behind it, may
// take: one fetch limit, and one and a half more for what a loaded machine
// may add. The chains of old took four limits or more.
long long HeldRequestBoundMs()
{
    return XUrlFile::DocumentTimeLimit(kHeldTimeoutMs).count() * 5 / 2;
}

// A directory request has one deadline, the limit of one fetch, however long
// its chain: every server here holds each fetch with a body that never ends
// (a fetch runs to its limit), and the chain of old, a check of each of the
// four servers the discovery gives, after the query of a chosen server when
// there is one, took four or five limits. The request ends within one limit,
// and a Browse of the root sent meanwhile answers within it.
class SlowDirectoryServers : public RadioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowDirectoryServers, ARequestEndsWithinOneFetchLimitAndTheRootAnswersMeanwhile)
{
    constexpr int kSendingMs = 60000;
    const bool serverChosen = GetParam();
    std::atomic<int> requests{0};
    std::promise<void> requested;
    std::vector<std::unique_ptr<nettest::Server>> servers;
    for (int i = 0; i < 5; ++i) {
        servers.push_back(std::make_unique<nettest::Server>(
            [&](nettest::Server& self, nettest::Connection& connection, int) {
                (void)connection.ReadHead();
                if (requests.fetch_add(1) == 0)
                    requested.set_value();
                (void)nettest::SendTrickle(self, connection, nettest::Trickle::PlainBody, kSendingMs);
            },
            certificates_.ServerContext("localhost", -1, 30, true)));
    }
    const auto host = [&](int i) { return "localhost:" + std::to_string(servers[static_cast<size_t>(i)]->Port()); };
    auto db = MakeRadioDb();
    db->RadioDirectoryState.Discover = [&] { return std::vector<std::string>{host(0), host(1), host(2), host(3)}; };
    if (serverChosen)
        db->RadioDirectoryState.Server = host(4);
    SetRadioFetchTimeout(kHeldTimeoutMs);
    const std::string tags = Walk(*db, "0", {u"RadioBrowser", u"By Tags"});

    TimedBrowse lister([&] { return Browse(*db, tags); });
    ASSERT_EQ(std::future_status::ready, requested.get_future().wait_for(std::chrono::seconds(30)))
        << "the directory was never asked";
    TimedBrowse root([&] { return Browse(*db, "0"); });
    ASSERT_TRUE(root.Answered());
    ASSERT_TRUE(lister.Answered());

    EXPECT_EQ(0, root.Answer().result);
    EXPECT_GT(root.Answer().returned, 0u);
    EXPECT_LT(root.ElapsedMs(), HeldRequestBoundMs());
    EXPECT_LT(lister.ElapsedMs(), HeldRequestBoundMs()) << requests << " fetches";
    EXPECT_EQ(0, lister.Answer().result);
    EXPECT_EQ(0u, lister.Answer().returned);
    EXPECT_EQ(1u, CountOf(DebugLogText(), "Radio-Browser operation error"));
}

INSTANTIATE_TEST_SUITE_P(Chains, SlowDirectoryServers, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "QueryThenNewChoice" : "FirstChoice"; });

// A name server on 127.0.0.1:53 of the test's own network namespace. It
// answers a question for the address records of any name with three loopback
// addresses, 127.0.0.2 to 127.0.0.4 (and one for IPv6 ones with none), when
// told to, and nothing else ever: a look-up then waits for it until the
// resolver's own time-outs end it. It records the type of every question.
class StubNameServer {
public:
    static constexpr uint16_t kAddress = 1;
    static constexpr uint16_t kReverse = 12;
    static constexpr uint16_t kIpv6Address = 28;

    explicit StubNameServer(bool answerAddresses) : answerAddresses_(answerAddresses)
    {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            !platform::EventFd::Create(stop_))
            return;
        socket_ = std::move(fd);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StubNameServer()
    {
        if (thread_.joinable()) {
            stop_.Signal();
            thread_.join();
        }
    }
    StubNameServer(const StubNameServer&) = delete;
    StubNameServer& operator=(const StubNameServer&) = delete;

    bool Listening() const { return thread_.joinable(); }
    // Waits until a question of that type came; 30 s at most.
    bool WaitForQuestion(uint16_t type)
    {
        std::unique_lock lock(lock_);
        return seen_.wait_for(lock, std::chrono::seconds(30),
                              [&] { return std::find(types_.begin(), types_.end(), type) != types_.end(); });
    }

private:
    void Serve()
    {
        for (;;) {
            pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) != 0)
                Answer();
        }
    }

    void Answer()
    {
        uint8_t query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got =
            ::recvfrom(socket_.Get(), query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The head (12 bytes), then the question: the name's labels, its
        // type and its class.
        size_t end = 12;
        while (got > 0 && end < static_cast<size_t>(got) && query[end] != 0)
            end += query[end] + 1u;
        if (got <= 0 || end + 5 > static_cast<size_t>(got))
            return;
        const auto type = static_cast<uint16_t>(query[end + 1] << 8 | query[end + 2]);
        end += 5;
        {
            std::lock_guard guard(lock_);
            types_.push_back(type);
        }
        seen_.notify_all();
        if (!answerAddresses_ || (type != kAddress && type != kIpv6Address))
            return;
        const uint8_t count = type == kAddress ? 3 : 0;
        std::vector<uint8_t> answer(query, query + end);
        answer[2] = static_cast<uint8_t>(0x84 | (query[2] & 0x01)); // an authoritative answer; recursion as asked
        answer[3] = 0x80;
        const uint8_t counts[] = {0, 1, 0, count, 0, 0, 0, 0};
        std::copy(std::begin(counts), std::end(counts), answer.begin() + 4);
        for (uint8_t last = 2; last < 2 + count; ++last) {
            // The name by a pointer to the question's, type A, class IN, a
            // minute to live, four bytes of address.
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, last};
            answer.insert(answer.end(), std::begin(record), std::end(record));
        }
        (void)::sendto(socket_.Get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                       fromLength);
    }

    bool answerAddresses_;
    platform::UniqueFd socket_;
    platform::EventFd stop_;
    std::mutex lock_;
    std::condition_variable seen_;
    std::vector<uint16_t> types_;
    std::thread thread_;
};

// The discovery's name look-ups, which nothing can interrupt, count against
// the request's deadline too: the name server never answers the look-up of
// the discovery name, or answers it with three addresses and then never a
// reverse look-up of one of them, and still the request ends within one
// fetch limit, and a Browse of the root sent meanwhile answers within it.
// The old discovery waited for the name service for a minute or more. It
// runs in a mount and network namespace of the test's own, whose resolver
// asks only the stub on 127.0.0.1.
class SilentNameServer : public RadioTest, public ::testing::WithParamInterface<bool> {
protected:
    // Points the name look-ups of this mount namespace at 127.0.0.1 (30 s a
    // try, two tries) after the hosts file, which names only localhost.
    bool UseStubNameServer()
    {
        std::ifstream original("/etc/nsswitch.conf");
        std::ostringstream nsswitch;
        for (std::string line; std::getline(original, line);) {
            if (!line.starts_with("hosts:"))
                nsswitch << line << "\n";
        }
        nsswitch << "hosts: files dns\n";
        const struct {
            const char* name;
            std::string text;
        } files[] = {
            {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"},
            {"nsswitch.conf", nsswitch.str()},
            {"hosts", "127.0.0.1 localhost\n"},
        };
        for (const auto& file : files) {
            const std::string path = (Root() / file.name).string();
            std::ofstream(path) << file.text;
            if (!testsupport::BindMount(path, std::string("/etc/") + file.name))
                return false;
        }
        return true;
    }
};

TEST_P(SilentNameServer, ARequestEndsWithinOneFetchLimitAndTheRootAnswersMeanwhile)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    const bool answerAddresses = GetParam();
    std::string why;

    const int result = testsupport::RunInPrivateMountNamespace(
        [&] {
            std::string networkWhy;
            if (!testsupport::EnterPrivateNetworkNamespace(networkWhy) || !UseStubNameServer())
                return 1;
            StubNameServer nameServer(answerAddresses);
            if (!nameServer.Listening())
                return 2;
            auto db = MakeRadioDb({{u"TundoRadioDirectoryHost", u"all.tundo.test"}});
            SetRadioFetchTimeout(kHeldTimeoutMs);
            const std::string tags = Walk(*db, "0", {u"RadioBrowser", u"By Tags"});

            TimedBrowse lister([&] { return Browse(*db, tags); });
            if (!nameServer.WaitForQuestion(answerAddresses ? StubNameServer::kReverse : StubNameServer::kAddress))
                ::_exit(3);
            TimedBrowse root([&] { return Browse(*db, "0"); });
            // A browse still held past the bound would hold the threads that
            // use the library object: the child ends without unwinding.
            if (!root.Answered(std::chrono::seconds(30)))
                ::_exit(4);
            if (!lister.Answered(std::chrono::seconds(30)))
                ::_exit(5);
            if (root.Answer().result != 0 || root.Answer().returned == 0)
                return 6;
            if (root.ElapsedMs() >= HeldRequestBoundMs())
                return 7;
            if (lister.ElapsedMs() >= HeldRequestBoundMs())
                return 8;
            if (lister.Answer().result != 0 || lister.Answer().returned != 0)
                return 9;
            return CountOf(DebugLogText(), "Radio-Browser operation error: network timeout") == 1 ? 0 : 10;
        },
        why);

    if (result == 120)
        GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
    EXPECT_EQ(0, result) << "1 no network namespace or resolver set-up, 2 no name server, 3 the look-up "
                            "never came, 4 the root was held past 30 s, 5 the directory request was held past "
                            "30 s, 6 the root failed, 7 the root answered after the bound, 8 the request ended "
                            "after the bound, 9 the request listed something, 10 no time-out logged";
}

INSTANTIATE_TEST_SUITE_P(Lookups, SilentNameServer, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ReverseUnanswered" : "ForwardUnanswered"; });

TEST_F(JsonBrowse, AnUnreachableDirectoryLogsOneErrorAndListsNothing)
{
    auto db = MakeRadioDb();
    db->RadioDirectoryState.Discover = [] { return std::vector<std::string>{"localhost:1"}; };
    const std::string tags = Walk(*db, "0", {u"RadioBrowser", u"By Tags"});

    const auto listing = ListChildren(*db, tags);

    EXPECT_TRUE(listing->Containers.empty());
    EXPECT_EQ(1u, CountOf(DebugLogText(), "Radio-Browser operation error: network error"));
}

} // namespace
