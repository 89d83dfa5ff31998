// The media server device in this process over a library written as the
// scanner writes it: its description variants, services and actions through
// real SOAP requests on loopback, in a network namespace each test makes.
#include "server/device/DeviceIdentity.h"
#include "server/device/MediaConnect.h"
#include "server/device/MediaHttp.h"
#include "server/device/ServiceDescriptions.h"
#include "server/device/UPnPService.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/MD5.h"
#include "foundation/core/XBase64.h"
#include "foundation/threads/KTDetachedCall.h"
#include "foundation/threads/KTRequestContext.h"
#include "kit/PltUPnP.h"
#include "server/common/SettingsStore.h"
#include "server/common/UserFileCalls.h"
#include "server/didl/DidlText.h"
#include "server/library/ProtocolInfo.h"
#include "server/library/UserFileAnswers.h"

#include "tests/kit/KitTestSupport.h"
#include "tests/server/browse/BrowseTestSupport.h"
#include "tests/server/device/DeviceTestSupport.h"
#include "tests/server/library/HeldShare.h"
#include "tests/server/library/LibraryFixture.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

using namespace devicetest;
using namespace std::chrono_literals;
using sharetest::HeldShare;

namespace {

constexpr const char* kCd = PLT_MediaServer::kContentDirectoryType;
constexpr const char* kCm = PLT_MediaServer::kConnectionManagerType;
constexpr const char* kRegistrar = PLT_MediaConnect::kRegistrarType;

constexpr const char* kXboxAgent = "Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0";
constexpr const char* kSonosAgent = "Linux UPnP/1.0 Sonos/26.1-76230 (ZPS1)";
constexpr const char* kPs3Info =
    "X-AV-Client-Info: av=5.0; cn=\"Sony Computer Entertainment Inc.\"; mn=\"PLAYSTATION 3\"; mv=\"1.0\";";

// The device as the service thread builds it (CreateMediaServerDevice), over
// the fixture library, on 127.0.0.1:26125 of the test's own namespace.
class MediaServerTest : public browsetest::BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        ASSERT_TRUE(testsupport::EnableMulticast("lo"));
        WriteDefaultBrowseTree();
        WriteFixtureLibrary();
    }

    void TearDown() override
    {
        StopDevice();
        db_.reset();
        BrowseTest::TearDown();
    }

    void StartDevice(const char16_t* name = u"Rock & Roll", bool debugLog = false)
    {
        StopDevice();
        if (debugLog)
            WriteSettings({{u"TundoName", name}, {u"TundoDebug", u"1"}});
        else
            WriteSettings({{u"TundoName", name}});
        ForgetLoadedSettings();
        if (!db_)
            db_ = MakeDb();
        engine_ = std::make_unique<PLT_UPnP>();
        CreateMediaServerDevice(*engine_);
        ASSERT_EQ(engine_->Start(), NPT_SUCCESS);
        uuid_ = MakeDeviceUuid(GetMachineUuidPrefix(), 0);
    }

    void StopDevice()
    {
        if (engine_)
            engine_->Stop();
        engine_.reset();
    }

    std::string ControlUrl(const char* service) const { return "/" + uuid_ + "/" + service + "/control.xml"; }

    SoapAnswer Cd(const std::string& action, const Arguments& arguments, const std::vector<std::string>& headers = {})
    {
        return CallAction(kPort, ControlUrl("ContentDirectory"), kCd, action, arguments, headers);
    }

    kittest::RawResponse Description(const std::vector<std::string>& headers)
    {
        kittest::RawClient client(kPort);
        client.Send(kittest::MakeRequest("GET", "/DeviceDescription.xml", headers));
        return client.Read();
    }

    static constexpr uint16_t kPort = 26125;
    std::unique_ptr<clsDBInterface> db_;
    std::unique_ptr<PLT_UPnP> engine_;
    std::string uuid_;
};

// The fields of a description that its variants change, "(absent)" for an
// element it does not hold.
struct Variant {
    std::string friendlyName;
    std::string modelName;
    std::string modelNumber;
    std::string modelUrl;
    std::string dlnaDoc;
    std::string dlnaCap;
    std::string aggregationFlags;

    bool operator==(const Variant&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Variant& v)
{
    return out << "{" << v.friendlyName << " | " << v.modelName << " | " << v.modelNumber << " | " << v.modelUrl
               << " | " << v.dlnaDoc << " | " << v.dlnaCap << " | " << v.aggregationFlags << "}";
}

Variant VariantOf(const std::string& description)
{
    return {ElementText(description, "friendlyName"), ElementText(description, "modelName"),
            ElementText(description, "modelNumber"),  ElementText(description, "modelURL"),
            ElementText(description, "X_DLNADOC"),    ElementText(description, "X_DLNACAP"),
            ElementText(description, "aggregationFlags")};
}

std::string Join(const std::vector<std::string>& texts)
{
    std::string all;
    for (const std::string& text : texts)
        all += text;
    return all;
}

const Variant kPlain{"Rock & Roll", "Tundo UPnP Server", "1.0", kMakerUrl, "DMS-1.50", "(absent)", "(absent)"};

TEST_F(MediaServerTest, DescriptionVariantsFollowThePlayersHeaders)
{
    const std::string console = "http://www.microsoft.com/";
    struct Case {
        const char* name;
        const char16_t* friendlyName;
        std::vector<std::string> headers;
        Variant expected;
    } const cases[] = {
        {"no player headers", u"Rock & Roll", {}, kPlain},
        {"Xbox", u"Rock & Roll", {std::string("User-Agent: ") + kXboxAgent},
         {"Rock & Roll: 1: Windows Media Connect", "Windows Media Connect", "2.0", console, "(absent)", "(absent)",
          "(absent)"}},
        {"Xbox, a name with a colon", u"Den: Music", {std::string("User-Agent: ") + kXboxAgent},
         {"Den: Music: Windows Media Connect", "Windows Media Connect", "2.0", console, "(absent)", "(absent)",
          "(absent)"}},
        {"Sonos", u"Rock & Roll", {std::string("User-Agent: ") + kSonosAgent},
         {"Rock & Roll", "Rhapsody", "3.0", kMakerUrl, "DMS-1.50", "(absent)", "(absent)"}},
        {"PS3", u"Rock & Roll", {kPs3Info},
         {"Rock & Roll", "Tundo UPnP Server", "1.0", kMakerUrl, "DMS-1.50", "av-upload,image-upload,audio-upload",
          "10"}},
        {"Xbox and PS3", u"Rock & Roll", {std::string("User-Agent: ") + kXboxAgent, kPs3Info},
         {"Rock & Roll: 1: Windows Media Connect", "Windows Media Connect", "2.0", console, "DMS-1.50",
          "av-upload,image-upload,audio-upload", "10"}},
        {"Sonos and PS3", u"Rock & Roll", {std::string("User-Agent: ") + kSonosAgent, kPs3Info},
         {"Rock & Roll", "Rhapsody", "3.0", kMakerUrl, "DMS-1.50", "av-upload,image-upload,audio-upload", "10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartDevice(c.friendlyName);
        const kittest::RawResponse answer = Description(c.headers);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.Header("content-type"), "text/xml; charset=\"utf-8\"");
        EXPECT_EQ(VariantOf(answer.body), c.expected);
        EXPECT_EQ(testsupport::CheckWellFormedXml({answer.body}), std::vector<std::string>{""});
        if (c.expected.friendlyName.starts_with("Rock")) {
            EXPECT_NE(answer.body.find("<friendlyName>Rock &amp; Roll"), std::string::npos) << answer.body;
        }

        // The next plain request sees the device's own fields again; the
        // name keeps what an Xbox added, and a second Xbox adds nothing.
        Variant plain = kPlain;
        plain.friendlyName = c.expected.friendlyName;
        EXPECT_EQ(VariantOf(Description({}).body), plain);
        const std::string again = VariantOf(Description(c.headers).body).friendlyName;
        EXPECT_EQ(again, c.expected.friendlyName);
    }
}

TEST_F(MediaServerTest, ConcurrentDescriptionRequestsEachSeeTheirOwnVariant)
{
    StartDevice(u"Rock & Roll");
    const std::vector<std::vector<std::string>> headers = {
        {}, {std::string("User-Agent: ") + kSonosAgent}, {kPs3Info}, {std::string("User-Agent: ") + kXboxAgent}};
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 25; ++i) {
                const size_t which = random() % headers.size();
                kittest::RawClient client(kPort);
                client.Send(kittest::MakeRequest("GET", "/DeviceDescription.xml", headers[which]));
                const Variant seen = VariantOf(client.Read().body);
                ++answered;
                const char* const models[] = {"Tundo UPnP Server", "Rhapsody", "Tundo UPnP Server",
                                              "Windows Media Connect"};
                const bool ps3 = which == 2;
                if (seen.modelName != models[which] || (seen.dlnaCap != "(absent)") != ps3 ||
                    (seen.dlnaDoc == "(absent)") != (which == 3))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(answered.load(), 200);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(VariantOf(Description({}).body).friendlyName, "Rock & Roll: 1: Windows Media Connect")
        << "the additions are made once";
}

TEST_F(MediaServerTest, TheDescriptionListsTheServicesInOrderAndFourIcons)
{
    StartDevice();
    const std::string description = Description({}).body;
    const size_t registrar = description.find(kRegistrar);
    const size_t directory = description.find(kCd);
    const size_t connections = description.find(kCm);
    ASSERT_NE(registrar, std::string::npos);
    EXPECT_LT(registrar, directory);
    EXPECT_LT(directory, connections);
    EXPECT_EQ(ElementText(description, "UDN"), "uuid:" + uuid_);
    EXPECT_EQ(ElementText(description, "manufacturer"), kDefaultManufacturer);
    EXPECT_EQ(ElementText(description, "modelDescription"), "Media Server");
    EXPECT_EQ(ElementText(description, "deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");

    const std::pair<const char*, const char*> icons[] = {{"/images/platinum-120x120.jpg", "image/jpeg"},
                                                         {"/images/platinum-48x48.jpg", "image/jpeg"},
                                                         {"/images/platinum-120x120.png", "image/png"},
                                                         {"/images/platinum-48x48.png", "image/png"}};
    size_t at = 0;
    for (const auto& [url, type] : icons) {
        SCOPED_TRACE(url);
        const size_t found = description.find(std::string("<url>") + url + "</url>");
        ASSERT_NE(found, std::string::npos);
        EXPECT_GT(found, at) << "in the table's order";
        at = found;
        kittest::RawClient client(kPort);
        client.Send(kittest::MakeRequest("GET", url));
        const kittest::RawResponse icon = client.Read();
        EXPECT_EQ(icon.status, 200);
        EXPECT_EQ(icon.Header("content-type"), type);
        EXPECT_GT(icon.body.size(), 100u);
    }
    EXPECT_EQ(CountOf(description, "<depth>24</depth>"), 4u);

    // Paths the device does not serve yet, with the handlers' Server header.
    kittest::RawClient client(kPort);
    client.Send(kittest::MakeRequest("GET", "/nothing"));
    const kittest::RawResponse none = client.Read();
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.Header("server"), kHandlerServerHeaderText);
}

TEST_F(MediaServerTest, ConnectionCapabilityAndRegistrarActionsAnswerTheirFixedValues)
{
    StartDevice();
    struct Case {
        const char* service;
        const char* type;
        const char* action;
        Arguments in;
        int status;
        int error;
        std::vector<std::pair<std::string, std::string>> out;
    } const cases[] = {
        {"ContentDirectory", kCd, "GetSearchCapabilities", {}, 200, 0, {{"SearchCaps", "*"}}},
        {"ContentDirectory", kCd, "GetSortCapabilities", {}, 200, 0, {{"SortCaps", ""}}},
        {"ConnectionManager", kCm, "GetCurrentConnectionIDs", {}, 200, 0, {{"ConnectionIDs", "0"}}},
        {"ConnectionManager", kCm, "GetProtocolInfo", {}, 200, 0,
         {{"Source", GetSourceProtocolList().ToUtf8()}, {"Sink", ""}}},
        {"ConnectionManager", kCm, "GetCurrentConnectionInfo", {{"ConnectionID", "0"}}, 200, 0,
         {{"RcsID", "-1"}, {"AVTransportID", "-1"}, {"ProtocolInfo", "http-get:*:*:*"},
          {"PeerConnectionManager", "/"}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
          {"Status", "Unknown"}}},
        {"ConnectionManager", kCm, "GetCurrentConnectionInfo", {{"ConnectionID", "1"}}, 500, 706, {}},
        {"X_MS_MediaReceiverRegistrar", kRegistrar, "IsAuthorized", {{"DeviceID", "anything"}}, 200, 0,
         {{"Result", "1"}}},
        {"X_MS_MediaReceiverRegistrar", kRegistrar, "isauthorized", {{"DeviceID", ""}}, 200, 0, {{"Result", "1"}}},
        {"X_MS_MediaReceiverRegistrar", kRegistrar, "IsValidated", {{"DeviceID", "x"}}, 200, 0, {{"Result", "1"}}},
        {"X_MS_MediaReceiverRegistrar", kRegistrar, "RegisterDevice", {{"RegistrationReqMsg", "AAEC"}}, 200, 0,
         {{"RegistrationRespMsg", ""}}},
        {"ContentDirectory", kCd, "NoSuchThing", {}, 500, 401, {}},
    };
    EXPECT_FALSE(GetSourceProtocolList().IsEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + (c.in.empty() ? "" : c.in[0].second));
        const SoapAnswer answer = CallAction(kPort, ControlUrl(c.service), c.type, c.action, c.in);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.errorCode, c.error);
        for (const auto& [name, value] : c.out)
            EXPECT_EQ(answer.Out(name), value) << name;
    }
    const SoapAnswer missing = CallAction(kPort, ControlUrl("ConnectionManager"), kCm, "GetCurrentConnectionInfo", {});
    EXPECT_EQ(missing.errorCode, 402) << "the kit refuses a missing input before the device sees it";
    EXPECT_EQ(CallAction(kPort, ControlUrl("ConnectionManager"), kCm, "GetCurrentConnectionInfo",
                         {{"ConnectionID", "1"}})
                  .errorDescription,
              "No Such Connection.");
}

TEST_F(MediaServerTest, BrowseAndSearchArgumentsAreCheckedAsEachActionReadsThem)
{
    StartDevice();
    const SoapAnswer reference = Cd("Browse", BrowseArguments("0", "BrowseDirectChildren"));
    ASSERT_EQ(reference.status, 200) << reference.body;
    const std::string total = reference.Out("TotalMatches");
    ASSERT_GE(std::stoi(total), 5) << reference.body;

    struct Case {
        const char* name;
        const char* action;
        Arguments in;
        int status;
        int error;
        const char* description;
        std::string returned; // "" when not checked
    } const cases[] = {
        {"Browse reads bad numbers as 0", "Browse", BrowseArguments("0", "BrowseDirectChildren", "abc", ""), 200, 0,
         "", reference.Out("NumberReturned")},
        {"Browse reads 5x as 5", "Browse", BrowseArguments("0", "BrowseDirectChildren", "0", "5x"), 200, 0, "", "5"},
        {"Browse with a value past 32 bits", "Browse",
         BrowseArguments("0", "BrowseDirectChildren", "4294967296", "4294967297"), 200, 0, "",
         reference.Out("NumberReturned")},
        {"BrowseFlag in lower case", "Browse", BrowseArguments("0", "browsemetadata"), 200, 0, "", "1"},
        {"an unknown BrowseFlag", "Browse", BrowseArguments("0", "BrowseChildren"), 200, 402, "Invalid args", ""},
        {"Browse ignores bad sort criteria", "Browse",
         BrowseArguments("0", "BrowseDirectChildren", "0", "2", "+dc:title, -upnp:album"), 200, 0, "", "2"},
        {"Browse of an unknown container", "Browse", BrowseArguments("co0123456789ABCDEF", "BrowseDirectChildren"),
         500, 800, "Internal error", ""},
        {"Search refuses bad numbers", "Search", SearchArguments("0", "*", "abc", ""), 500, 402, "Invalid args", ""},
        {"Search refuses an empty count", "Search", SearchArguments("0", "*", "0", ""), 500, 402, "Invalid args", ""},
        {"Search refuses 2^32", "Search", SearchArguments("0", "*", "4294967296", "1"), 500, 402, "Invalid args", ""},
        {"Search reads 5x as 5", "Search", SearchArguments("0", "*", " 0", "5x"), 200, 0, "", "5"},
        {"Search takes signed sort criteria", "Search", SearchArguments("0", "*", "0", "3", "+dc:title,-upnp:album"),
         200, 0, "", "3"},
        {"Search: a criterion without sign", "Search", SearchArguments("0", "*", "0", "3", "dc:title"), 500, 709,
         "Unsupported or invalid sort criteria error", ""},
        {"Search: two colons", "Search", SearchArguments("0", "*", "0", "3", "+upnp:artist:x"), 500, 709,
         "Unsupported or invalid sort criteria error", ""},
        {"Search: a blank after the comma", "Search",
         SearchArguments("0", "*", "0", "3", "+dc:title, -upnp:album"), 500, 709,
         "Unsupported or invalid sort criteria error", ""},
        {"Search with malformed criteria", "Search", SearchArguments("0", R"(dc:title = x)"), 500, 708,
         "Unsupported or invalid search criteria", ""},
        {"Search of an unknown container", "Search",
         SearchArguments("co0123456789ABCDEF", R"(upnp:class = "object.container.album.musicAlbum")"), 500, 710,
         "No such container", ""},
        {"browse in lower case", "browse", BrowseArguments("0", "BrowseDirectChildren", "0", "1"), 200, 0, "", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SoapAnswer answer = Cd(c.action, c.in);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.errorCode, c.error) << answer.body;
        EXPECT_EQ(answer.errorDescription, c.description);
        if (!c.returned.empty()) {
            EXPECT_EQ(answer.Out("NumberReturned"), c.returned);
            const std::string result = answer.Out("Result");
            EXPECT_TRUE(result.starts_with(kDidlLiteOpen)) << result;
            EXPECT_TRUE(result.ends_with("</DIDL-Lite>")) << result;
        }
    }
}

TEST_F(MediaServerTest, SearchWithoutCriteriaAnswersAsBrowseDirectChildren)
{
    StartDevice();
    const std::string albums = Walk(*db_, "0", {u"Album"});
    ASSERT_FALSE(albums.empty());
    for (const std::string& id : {std::string("0"), albums}) {
        for (const char* criteria : {"*", ""}) {
            SCOPED_TRACE(id + " [" + criteria + "]");
            const SoapAnswer browse = Cd("Browse", BrowseArguments(id, "BrowseDirectChildren", "1", "4"));
            const SoapAnswer search = Cd("Search", SearchArguments(id, criteria, "1", "4"));
            ASSERT_EQ(browse.status, 200);
            EXPECT_EQ(search.status, 200);
            EXPECT_EQ(search.out, browse.out);
            EXPECT_NE(browse.Out("NumberReturned"), "0");
        }
    }
}

TEST_F(MediaServerTest, ResultsOfTheWholeTreeValidateAgainstTheSchema)
{
    for (const char16_t* title : {u"Odd & Ends", u"Odd <b>bold</b>", u"Odd 'quoted'", u"Odd \x01 one",
                                        u"Odd \x1F unit", u"Odd \xDC80 byte", u"Odd \U0001F3B5 note"})
        AddFixtureSong(u"\u00C4rzte Tribute", title);
    StartDevice();

    std::vector<std::string> results;
    const SoapAnswer odd = Cd("Search", SearchArguments("0", R"(dc:title contains "Odd")"));
    ASSERT_EQ(odd.status, 200) << odd.body;
    EXPECT_EQ(odd.Out("NumberReturned"), "7");
    results.push_back(odd.Out("Result"));
    const std::string oddResult = odd.Out("Result");
    std::string_view objects = oddResult;
    objects.remove_prefix(kDidlLiteOpen.size());
    objects.remove_suffix(kDidlLiteClose.size());
    EXPECT_EQ(browsetest::ItemTitles(objects).size(), 7u);

    // The root, the album menu and every album with its tracks.
    std::vector<std::string> ids = {"0"};
    const std::string albums = Walk(*db_, "0", {u"Album", u"[All Albums]"});
    ASSERT_FALSE(albums.empty());
    ids.push_back(albums);
    (void)Cd("Browse", BrowseArguments(albums, "BrowseDirectChildren"));
    const BrowseResult& listing = Kept(*db_, albums);
    for (int32_t album : listing.Containers)
        ids.push_back(IdOf(*db_, album));
    ASSERT_GT(ids.size(), 5u);
    for (const std::string& id : ids) {
        const SoapAnswer children = Cd("Browse", BrowseArguments(id, "BrowseDirectChildren", "0", "50"));
        EXPECT_EQ(children.status, 200) << id << children.body;
        results.push_back(children.Out("Result"));
        const SoapAnswer metadata = Cd("Browse", BrowseArguments(id, "BrowseMetadata"));
        EXPECT_EQ(metadata.status, 200) << id << metadata.body;
        results.push_back(metadata.Out("Result"));
    }
    EXPECT_GT(CountOf(Join(results), "<item "), 20u) << "the tracks of every album";
    // Every answer is well-formed; those that list tracks validate against
    // the DIDL-Lite schema (which wants at least one object, and whose class
    // names leave out the root's search class "object").
    std::vector<std::string> withItems;
    for (const std::string& result : results) {
        EXPECT_TRUE(result.starts_with(kDidlLiteOpen));
        EXPECT_TRUE(result.ends_with("</DIDL-Lite>"));
        if (result.find("<item ") != std::string::npos)
            withItems.push_back(result);
    }
    EXPECT_EQ(testsupport::CheckWellFormedXml(results), std::vector<std::string>(results.size()));
    ASSERT_GT(withItems.size(), 5u);
    const std::vector<std::string> verdicts = testsupport::ValidateDidlDocuments(withItems);
    ASSERT_EQ(verdicts.size(), withItems.size());
    for (size_t i = 0; i < withItems.size(); ++i)
        EXPECT_EQ(verdicts[i], "") << withItems[i];
}

TEST_F(MediaServerTest, GetSystemUpdateIdReadsTheLibraryAfreshAndNothingElseChangesIt)
{
    StartDevice();
    const SoapAnswer before = Cd("GetSystemUpdateID", {});
    ASSERT_EQ(before.status, 200);
    const uint32_t first = static_cast<uint32_t>(std::stoul(before.Out("Id")));
    {
        std::lock_guard lock(BrowseMutex);
        EXPECT_EQ(std::to_string(first), db_->GetLibraryUpdateId().ToUtf8()) << "the library's own id";
        EXPECT_EQ(0, db_->LibraryUpdateId) << "moves only with the sort tables, which no browse has read yet";
    }

    AddFixtureSong(u"\u00C4rzte Tribute", u"Added Later"); // a scan raises the library's update id
    const SoapAnswer browse = Cd("Browse", BrowseArguments("0", "BrowseDirectChildren"));
    EXPECT_EQ(browse.Out("UpdateID"), std::to_string(first + 1)) << "the worker reads the library's id";
    const SoapAnswer after = Cd("getsystemupdateid", {});
    EXPECT_EQ(after.Out("Id"), std::to_string(first + 1));
}

TEST_F(MediaServerTest, WithoutALibraryObjectTheBodiesFailAndTheUpdateIdIsEmpty)
{
    StartDevice();
    db_.reset();
    EXPECT_EQ(Cd("GetSystemUpdateID", {}).Out("Id"), "");
    for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
        const SoapAnswer browse = Cd("Browse", BrowseArguments("0", flag));
        EXPECT_EQ(browse.status, 500);
        EXPECT_EQ(browse.errorCode, 800);
        EXPECT_EQ(browse.errorDescription, "Internal error");
    }
    const SoapAnswer search = Cd("Search", SearchArguments("0", R"(dc:title contains "a")"));
    EXPECT_EQ(search.errorCode, 800);
}

// Fails every statement step of a connection (SQLITE_INTERRUPT), as a read
// that hits an I/O error, a busy time-out or a hot journal fails.
int FailEveryStep(void*)
{
    return 1;
}

// A page whose tracks cannot be read fails as a whole with 800 "Internal
// error"; the same page asked again, with the library readable, comes
// whole: the failed answer was not kept.
TEST_F(MediaServerTest, APageWhoseTracksCannotBeReadFailsAndIsNotKept)
{
    StartDevice();
    const std::string titles = Walk(*db_, "0", {u"Title", u"[All Titles]"});
    ASSERT_FALSE(titles.empty());
    const SoapAnswer first = Cd("Browse", BrowseArguments(titles.c_str(), "BrowseDirectChildren", "0", "2"));
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(first.Out("NumberReturned"), "2");
    {
        std::unique_ptr<MediaReadConnection> connection = db_->ReadConnections.Take(db_->MainDBPath);
        ASSERT_TRUE(connection);
        sqlite3_progress_handler(connection->Database.Get(), 1, &FailEveryStep, nullptr);
        db_->ReadConnections.Give(std::move(connection));
    }

    const SoapAnswer failed = Cd("Browse", BrowseArguments(titles.c_str(), "BrowseDirectChildren", "2", "2"));
    const SoapAnswer again = Cd("Browse", BrowseArguments(titles.c_str(), "BrowseDirectChildren", "2", "2"));

    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.errorCode, 800);
    EXPECT_EQ(failed.errorDescription, "Internal error");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.Out("NumberReturned"), "2");
    EXPECT_EQ(again.Out("TotalMatches"), first.Out("TotalMatches"));
}

TEST_F(MediaServerTest, RequestsAreTracedWhileTheDebugLogIsOpen)
{
    StartDevice(u"Rock & Roll", true);
    db_->UpdateDebugLog();
    ASSERT_TRUE(db_->DebugLog.IsOpen());
    (void)Cd("Browse", BrowseArguments("0", "BrowseDirectChildren", "2", "3"));
    (void)Cd("Search", SearchArguments("0", R"(dc:title contains "Dawn")", "0", "9", "+dc:title,-upnp:album"));
    const std::string log = DebugLogText();
    EXPECT_TRUE(Holds(log, "===========OnBrowseDirectChildern================")) << log;
    EXPECT_TRUE(Holds(log, "0 Filter: * Start Idx: 2 Count: 3"));
    EXPECT_TRUE(Holds(log, "===========OnSearch================"));
    EXPECT_TRUE(Holds(log, "0 searchCriteria: dc:title contains \"Dawn\" Filter: * Start Idx: 0 Count: 9"));
    EXPECT_TRUE(Holds(log, "Sort Criteria: "));
    EXPECT_TRUE(Holds(log, "-upnp:album"));
    EXPECT_TRUE(Holds(log, " NumberReturned: "));
    EXPECT_TRUE(Holds(log, std::string(45, '=')));
}

// Players that GET a long track, take its start and then stop reading
// (small receive buffers, as paused renderers) hold no task of the device's
// HTTP server: with more of them than it has tasks (20), the description and
// a Browse are still answered, and a player that reads on gets the rest of
// its track intact.
TEST_F(MediaServerTest, StalledStreamsDoNotStarveDescriptionOrBrowse)
{
    constexpr int kStalled = 24;
    constexpr size_t kTrackBytes = 30 * 1000 * 1000;
    // The track lies in a media folder: nothing else is streamed.
    const std::filesystem::path music = Root() / "music";
    std::filesystem::create_directories(music);
    WriteList("MediaFoldersWatch.txt", {music.u16string()});
    const std::string trackPath = (music / "long-track.bin").string();
    std::string track(kTrackBytes, '\0');
    std::mt19937 random(45);
    for (char& byte : track)
        byte = static_cast<char>(random());
    {
        std::ofstream(trackPath, std::ios::binary) << track;
        libraryfixture::LibraryFixture library(Instance());
        library.Begin();
        libraryfixture::FixtureTrack row(std::u16string(trackPath.begin(), trackPath.end()));
        row.Typed(u"title", u"Long Track");
        (void)library.AddTrack(row);
        library.FinishScan();
        library.Commit();
    }
    const std::string url = "/content/d" + std::to_string(PathHash(std::u16string(trackPath.begin(), trackPath.end())))
        + ".bin";
    StartDevice();
    std::vector<kittest::RawClient> players;
    for (int i = 0; i < kStalled; ++i) {
        players.emplace_back(kPort, "127.0.0.1", nullptr, 4096);
        ASSERT_TRUE(players.back().Send(kittest::MakeRequest("GET", url)));
    }
    for (int i = 0; i < kStalled; ++i)
        ASSERT_TRUE(players[static_cast<size_t>(i)].ReadSome(30000)) << "player " << i << " got nothing";

    const kittest::RawResponse description = Description({});
    const SoapAnswer browse = Cd("Browse", BrowseArguments("0", "BrowseDirectChildren"));
    const kittest::RawResponse rest = players.front().Read(60000);

    EXPECT_EQ(description.status, 200);
    EXPECT_TRUE(description.complete);
    EXPECT_EQ(browse.status, 200);
    EXPECT_NE(browse.Out("NumberReturned"), "0");
    EXPECT_NE(browse.Out("NumberReturned"), "(absent)");
    ASSERT_TRUE(rest.complete);
    EXPECT_EQ(rest.status, 200);
    EXPECT_TRUE(rest.body == track);
}

// A player may pause a stream whose type promises to keep a connection it
// stops reading (DLNA's connection-stalling flag in the type's protocolInfo:
// the built-in FLAC, WAV, linear-PCM and MP3 rows); other types do not let
// it.
TEST_F(MediaServerTest, StreamsMayPauseWhereTheirTypePromisesToKeepTheConnection)
{
    db_ = MakeDb();
    const MediaServices services = LibraryMediaServices();
    ASSERT_TRUE(services.keepsStalledConnection);
    struct Case {
        const char* path;
        bool mayPause;
    };
    const Case cases[] = {
        {"/content/c2/b16/f44100/d5-co00A1B2C3D4E5F607.flac", true},
        {"/content/c2/b16/f44100/d5-co00A1B2C3D4E5F607.forced.wav", true},
        {"/content/c2/b16/f44100/d5-co00A1B2C3D4E5F607.forced.l16", true},
        {"/content/d5.mp3", true},
        {"/content/d5.mp2", false},
        {"/content/d5.ape", false},
        {"/content/d5.bin", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(services.keepsStalledConnection(c.path), c.mayPause) << c.path;
    db_.reset();
    EXPECT_FALSE(services.keepsStalledConnection(cases[0].path)) << "no library object";
}

// The device over the fixture library and three more media folders of real
// files: "music", whose disk answers, "share", a network share the test can
// make stop answering (HeldShare), and "linked", a link to the folder "nas"
// of another share. "share" and "nas" are mount points of their own (in the
// mount table the shares are told by). Each holds one track of 1000 bytes,
// sent untouched ("near.flac", "held.flac" and "far.flac"); "share" has a
// folder image, whose bytes are also the art of an art key of the library.
class MediaServerHungShare : public MediaServerTest {
protected:
    void SetUp() override
    {
        MediaServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        music_ = Root() / "music";
        share_ = Root() / "share";
        linked_ = Root() / "linked";
        nearBytes_ = TrackBytes(3);
        heldBytes_ = TrackBytes(7);
        WriteBytes(music_ / "near.flac", nearBytes_);
        WriteBytes(share_ / "held.flac", heldBytes_);
        WriteBytes(Root() / "nas" / "far.flac", TrackBytes(11));
        std::filesystem::create_directory_symlink(Root() / "nas", linked_);
        SetTestMountPoints({share_.string(), (Root() / "nas").string()});
        const auto made = testsupport::RunProgram("/usr/bin/ffmpeg",
                                                  {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=48x32",
                                                   "-frames:v", "1", (share_ / "folder.jpg").string()});
        ASSERT_EQ(0, made.exitCode) << made.err;
        WriteList("MediaFoldersWatch.txt", {music_.u16string(), share_.u16string(), linked_.u16string()});
        libraryfixture::LibraryFixture library(Instance());
        library.Begin();
        for (const std::filesystem::path& file : {music_ / "near.flac", share_ / "held.flac", linked_ / "far.flac"}) {
            libraryfixture::FixtureTrack row(file.u16string());
            row.Typed(u"title", file.stem().u16string());
            (void)library.AddTrack(row);
        }
        artBytes_ = ReadBytes(share_ / "folder.jpg");
        artKey_ = library.AddArt(artBytes_);
        library.FinishScan();
        library.Commit();
    }

    void TearDown() override
    {
        SetTestUserFileWaitLimit(0ms);
        MediaServerTest::TearDown();
        SetTestMountPoints({});
    }

    // Adds tracks of the files to the library, as a scan that found them.
    void AddTracks(const std::vector<std::filesystem::path>& files)
    {
        libraryfixture::LibraryFixture library(Instance());
        library.Begin();
        for (const std::filesystem::path& file : files) {
            libraryfixture::FixtureTrack row(file.u16string());
            row.Typed(u"title", file.stem().u16string());
            (void)library.AddTrack(row);
        }
        library.FinishScan();
        library.Commit();
    }

    static std::string ReadBytes(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string TrackBytes(unsigned seed)
    {
        std::string bytes(1000, '\0');
        std::mt19937 random(seed);
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        return bytes;
    }

    // The stream URL path of a track of the library.
    static std::string TrackPath(const std::filesystem::path& file)
    {
        return "/content/d" + std::to_string(PathHash(file.u16string())) + ".flac";
    }
    std::string HeldTrack() const { return TrackPath(share_ / "held.flac"); }
    // The object id of the share's folder under "Folders & Filename
    // Browsing" (empty when it is not listed).
    std::string ShareFolderId() const
    {
        return Walk(*db_, "0", {u"Additional", u"Folders & Filename Browsing", share_.filename().u16string()});
    }
    std::string NearTrack() const { return TrackPath(music_ / "near.flac"); }
    std::string FarTrack() const { return TrackPath(linked_ / "far.flac"); }
    // The art of the library's art key, from the art store.
    std::string StoredArt() const { return "/aa/" + std::to_string(static_cast<int64_t>(artKey_)) + "/cover.jpg"; }
    std::string FolderArt(const std::filesystem::path& folder) const
    {
        XStr argument = Base64Encode(folder.string().c_str());
        SlashesToDashes(argument);
        return "/aa/" + argument.ToUtf8() + "/folderimg.jpg";
    }

    kittest::RawResponse Get(const std::string& path)
    {
        kittest::RawClient client(kPort);
        client.Send(kittest::MakeRequest("GET", path));
        return client.Read();
    }

    // A 503 as the device answers what it cannot send now.
    static void ExpectUnavailable(const kittest::RawResponse& answer)
    {
        ASSERT_TRUE(answer.complete);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.reason, "Service Unavailable");
        EXPECT_EQ(answer.protocol, "HTTP/1.0");
        EXPECT_EQ(answer.Header("connection"), "close");
        EXPECT_EQ(answer.body, "");
    }

    // Gets path, and how long the answer took.
    std::pair<kittest::RawResponse, std::chrono::steady_clock::duration> TimedGet(const std::string& path)
    {
        const auto start = std::chrono::steady_clock::now();
        kittest::RawResponse answer = Get(path);
        return {answer, std::chrono::steady_clock::now() - start};
    }

    // What a user of the healthy disk asks meanwhile, each answered in full
    // and at once: the bound is far below the hold (a minute, or until the
    // test lets the share go) that the requests of the share wait for.
    void ExpectHealthyAnswersAtOnce()
    {
        const auto [near, nearTook] = TimedGet(NearTrack());
        const auto [art, artTook] = TimedGet(StoredArt());
        EXPECT_EQ(near.status, 200);
        EXPECT_TRUE(near.body == nearBytes_);
        EXPECT_LT(nearTook, std::chrono::seconds(10));
        EXPECT_EQ(art.status, 200);
        EXPECT_TRUE(art.body == artBytes_);
        EXPECT_LT(artTook, std::chrono::seconds(10));
    }

    // count starts of the healthy disk's track sent at once, each sent whole.
    void ExpectStartsAtOnceAllSent(int count)
    {
        std::vector<kittest::RawClient> players;
        for (int i = 0; i < count; ++i) {
            players.emplace_back(kPort);
            ASSERT_TRUE(players.back().Send(kittest::MakeRequest("GET", NearTrack())));
        }
        for (size_t i = 0; i < players.size(); ++i) {
            const kittest::RawResponse answer = players[i].Read();
            EXPECT_EQ(answer.status, 200) << "player " << i;
            EXPECT_TRUE(answer.body == nearBytes_) << "player " << i;
        }
    }

    // A Browse of the root, the device description and an event
    // subscription, each answered in full and at once.
    void ExpectControlRequestsAnsweredAtOnce()
    {
        struct Case {
            const char* name;
            std::string request;
            std::string bodyHolds;  // empty: not checked
            std::string headerName; // a header the answer carries; empty: none checked
        };
        const Case cases[] = {
            {.name = "Browse of the root",
             .request = SoapRequest(ControlUrl("ContentDirectory"), kCd, "Browse",
                                    BrowseArguments("0", "BrowseDirectChildren")),
             .bodyHolds = "<NumberReturned>", .headerName = ""},
            {.name = "device description", .request = kittest::MakeRequest("GET", "/DeviceDescription.xml"),
             .bodyHolds = "<UDN>uuid:" + uuid_ + "</UDN>", .headerName = ""},
            {.name = "event subscription",
             .request = kittest::MakeRequest("SUBSCRIBE", "/" + uuid_ + "/ContentDirectory/event.xml",
                                             {"CALLBACK: <http://127.0.0.1:9/events>", "NT: upnp:event",
                                              "TIMEOUT: Second-300"}),
             .bodyHolds = "", .headerName = "sid"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            kittest::RawClient client(kPort);
            client.Send(c.request);
            const auto start = std::chrono::steady_clock::now();
            const kittest::RawResponse answer = client.Read(10000);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(answer.complete) << "not answered while the share's requests wait";
            EXPECT_EQ(answer.status, 200);
            EXPECT_LT(took, std::chrono::seconds(10));
            if (!c.bodyHolds.empty()) {
                EXPECT_NE(answer.body.find(c.bodyHolds), std::string::npos) << answer.body;
            }
            if (!c.headerName.empty()) {
                EXPECT_TRUE(answer.Has(c.headerName));
            }
        }
    }

    std::filesystem::path music_;
    std::filesystem::path share_;
    std::filesystem::path linked_;
    std::string nearBytes_;
    std::string heldBytes_;
    std::string artBytes_;
    uint64_t artKey_ = 0;
};

// Whether a connection to port has had its client's end arrive: the
// server's socket is in CLOSE_WAIT in this namespace's tables.
bool ServerSeesClientClosed(uint16_t port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                state == "08")
                return true;
        }
    }
    return false;
}

// A track whose share does not answer is answered 503 once the server's wait
// is over, and the device goes on: the next request is answered, and once
// the share is back the same track is sent whole.
TEST_F(MediaServerHungShare, AStreamWhoseShareDoesNotAnswerIsUnavailableAfterTheWait)
{
    StartDevice();
    SetTestUserFileWaitLimit(300ms);
    std::optional<HeldShare> held(std::in_place, share_);

    const kittest::RawResponse late = Get(HeldTrack());
    const bool wasHeld = held->WaitUntilHeld(HeldShare::Call::MediaFolder, 1);
    const kittest::RawResponse near = Get(NearTrack());
    held.reset();
    const kittest::RawResponse again = Get(HeldTrack());

    ExpectUnavailable(late);
    EXPECT_TRUE(wasHeld) << "the look-up of the share's media folder was not held";
    EXPECT_EQ(near.status, 200);
    EXPECT_TRUE(near.body == nearBytes_);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == heldBytes_);
}

// A track whose row the library cannot read (the page of the index its
// look-up reads lost from the file) is answered 503, with SQLite's error in
// the debug log, and sent whole once the page is back, by the same device;
// a track the library does not hold stays 404.
TEST_F(MediaServerHungShare, AStreamWhoseRowCannotBeReadIsUnavailableUntilTheFileIsWholeAgain)
{
    StartDevice(u"Rock & Roll", true);
    const std::filesystem::path database = Instance() / "FerndexMainDBv8.bin";
    ASSERT_EQ("sqlite_autoindex_QuarnTable_1",
              IndexTheQueryReads(database, "SELECT FileName FROM QuarnTable WHERE (iId=?);"));
    const kittest::RawResponse before = Get(NearTrack());
    std::optional<LostIndexPage> lost(std::in_place, database, "sqlite_autoindex_QuarnTable_1");
    ASSERT_TRUE(lost->Zeroed());

    const kittest::RawResponse failed = Get(NearTrack());
    const std::string log = DebugLogText();
    lost->Restore();
    const kittest::RawResponse restored = Get(NearTrack());
    const kittest::RawResponse missing = Get(TrackPath(music_ / "never-scanned.flac"));

    EXPECT_EQ(before.status, 200);
    ExpectUnavailable(failed);
    EXPECT_TRUE(Holds(log, "Stream failed for \"" + NearTrack() +
                               "\": the library could not read the track's row: SQLite error 11 (database disk "
                               "image is malformed); the media database connection was not in a read "
                               "transaction before the read, answered 503"))
        << log;
    EXPECT_EQ(restored.status, 200);
    EXPECT_TRUE(restored.body == nearBytes_);
    EXPECT_EQ(missing.status, 404);
}

// The art of a folder on a share that does not answer is answered 503 once
// the server's wait is over; once the share is back it is sent.
TEST_F(MediaServerHungShare, AFolderArtRequestWhoseShareDoesNotAnswerIsUnavailableAfterTheWait)
{
    StartDevice();
    SetTestUserFileWaitLimit(300ms);
    const std::string art = "/aa/" + [&] {
        XStr argument = Base64Encode(share_.string().c_str());
        SlashesToDashes(argument);
        return argument.ToUtf8();
    }() + "/folderimg.jpg";
    std::optional<HeldShare> held(std::in_place, share_);

    const kittest::RawResponse late = Get(art);
    const bool wasHeld = held->WaitUntilHeld(HeldShare::Call::FolderArt, 1);
    held.reset();
    const kittest::RawResponse again = Get(art);

    ExpectUnavailable(late);
    EXPECT_TRUE(wasHeld) << "the search of the folder's art was not held";
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.Header("content-type"), "image/jpeg");
    EXPECT_FALSE(again.body.empty());
}

// With more stream starts waiting for a share that stopped answering than the
// device has media tasks (20), a Browse, the device description and an event
// subscription are still answered. (The wait is made longer than the test,
// so that every stream start is still held while they are asked.) Once the
// share answers, every stream is sent: each start held longer than the grace
// waited on beside the media tasks.
TEST_F(MediaServerHungShare, ControlRequestsAreAnsweredWhileEveryMediaTaskWaitsForAShare)
{
    constexpr int kMediaTasks = 20;
    constexpr int kStarts = kMediaTasks + 2;
    StartDevice();
    SetTestUserFileWaitLimit(10min);
    std::optional<HeldShare> held(std::in_place, share_);
    std::vector<kittest::RawClient> players;
    for (int i = 0; i < kStarts; ++i) {
        players.emplace_back(kPort);
        ASSERT_TRUE(players.back().Send(kittest::MakeRequest("GET", HeldTrack())));
    }
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::MediaFolder, kMediaTasks));
    ExpectControlRequestsAnsweredAtOnce();

    // The share is let go, and its hooks kept until every stream has opened
    // its file.
    held->Release();
    for (size_t i = 0; i < players.size(); ++i) {
        const kittest::RawResponse stream = players[i].Read();
        EXPECT_EQ(stream.status, 200) << "player " << i;
        EXPECT_TRUE(stream.body == heldBytes_) << "player " << i;
    }
}

// A Browse of a folder on a share that does not answer fails with 800 once
// the server's wait is over, and the connection goes on: the next Browse on
// it is answered.
TEST_F(MediaServerHungShare, ABrowseOfAShareThatDoesNotAnswerFailsAfterTheWaitAndItsConnectionGoesOn)
{
    StartDevice();
    const std::string folder = ShareFolderId();
    ASSERT_FALSE(folder.empty());
    SetTestUserFileWaitLimit(300ms);
    std::optional<HeldShare> held(std::in_place, share_);
    kittest::RawClient client(kPort);

    const auto browse = [&](const std::string& id) {
        ASSERT_TRUE(client.Send(SoapRequest(ControlUrl("ContentDirectory"), kCd, "Browse",
                                            BrowseArguments(id, "BrowseDirectChildren"))));
    };
    browse(folder);
    const SoapAnswer failed = ReadSoapAnswer(client, "Browse");
    browse("0");
    const SoapAnswer next = ReadSoapAnswer(client, "Browse");
    const bool wasHeld = held->WaitUntilHeld(HeldShare::Call::FolderRead, 1);
    held.reset();

    EXPECT_TRUE(wasHeld) << "the listing of the share's folder was not held";
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.errorCode, 800);
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_NE(next.Out("NumberReturned"), "0");
    EXPECT_NE(next.Out("NumberReturned"), "(absent)");
}

// A stream start whose player closes its connection while the look-up waits
// for the share stops waiting soon after, without waiting for the share: its
// request ends with one line in the debug log, nothing is opened once the
// share answers, and the next request is answered.
TEST_F(MediaServerHungShare, AStreamWhosePlayerLeavesDuringItsLookUpStopsWaitingAndOpensNothing)
{
    StartDevice(u"Rock & Roll", true);
    db_->UpdateDebugLog();
    ASSERT_TRUE(db_->DebugLog.IsOpen());
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, share_);
    std::optional<kittest::RawClient> player(std::in_place, kPort);
    ASSERT_TRUE(player->Send(kittest::MakeRequest("GET", HeldTrack())));
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::MediaFolder, 1));
    player.reset();
    ASSERT_TRUE(concurrencytest::Eventually([] { return ServerSeesClientClosed(kPort); }));

    // (A look-up that did not answer gives no file to name.)
    const std::string line = "Stream failed for \"" + HeldTrack()
        + "\": the client closed the connection during the look-up, nothing was opened";
    const bool loggedWhileHeld = concurrencytest::Eventually([&] { return Holds(DebugLogText(), line); }, 10s);
    held.reset();
    const kittest::RawResponse near = Get(NearTrack());

    EXPECT_TRUE(loggedWhileHeld) << DebugLogText();
    const std::string log = DebugLogText();
    EXPECT_EQ(CountOf(log, line), 1u) << log;
    EXPECT_FALSE(Holds(log, "Opening audio file: " + (share_ / "held.flac").string())) << log;
    EXPECT_EQ(near.status, 200);
    EXPECT_TRUE(near.body == nearBytes_);
    EXPECT_TRUE(Holds(DebugLogText(), "Opening audio file: " + (music_ / "near.flac").string()))
        << "the debug log shows the files a stream opens";
}

// A device told to stop answers at once the requests that wait for a share
// that stopped answering, as when their waits ran out (a Browse 800, a
// stream start and a folder's art 503), lets go of its port (a new device,
// a restarted server child, binds it and answers on it) and ends without
// waiting for the share: the calls it gave up on end once the share answers.
TEST_F(MediaServerHungShare, AStoppingDeviceAnswersTheRequestsThatWaitForAShareAndLetsGoOfItsPort)
{
    StartDevice();
    const std::string folder = ShareFolderId();
    ASSERT_FALSE(folder.empty());
    SetTestUserFileWaitLimit(10min);
    std::optional<HeldShare> held(std::in_place, share_);
    kittest::RawClient browser(kPort);
    kittest::RawClient player(kPort);
    kittest::RawClient artViewer(kPort);
    ASSERT_TRUE(browser.Send(
        SoapRequest(ControlUrl("ContentDirectory"), kCd, "Browse", BrowseArguments(folder, "BrowseDirectChildren"))));
    ASSERT_TRUE(player.Send(kittest::MakeRequest("GET", HeldTrack())));
    ASSERT_TRUE(artViewer.Send(kittest::MakeRequest("GET", FolderArt(share_))));
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::FolderRead, 1));
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::FolderArt, 1));
    ASSERT_TRUE(concurrencytest::Eventually([] { return KT::requestWaitsInProgress() == 3; }))
        << "the three requests do not all wait for the share";
    std::atomic<bool> stopped {false};
    const auto stopStart = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        engine_->Stop();
        stopped = true;
    });

    const SoapAnswer browsed = ReadSoapAnswer(browser, "Browse");
    const auto browsedAfter = std::chrono::steady_clock::now() - stopStart;
    const kittest::RawResponse stream = player.Read();
    const kittest::RawResponse art = artViewer.Read();
    const auto answeredAfter = std::chrono::steady_clock::now() - stopStart;
    const bool stopEnded = concurrencytest::Eventually([&] { return stopped.load(); });
    PLT_UPnP next;
    CreateMediaServerDevice(next);
    const bool bound = concurrencytest::Eventually([&] {
        if (next.Start() != NPT_SUCCESS)
            return false;
        // A device that could not bind its port is kept, unstarted.
        if (Description({}).status == 200)
            return true;
        next.Stop();
        return false;
    });
    const kittest::RawResponse description = Description({});
    held.reset();
    stopper.join();
    next.Stop();

    EXPECT_EQ(browsed.status, 500) << browsed.body;
    EXPECT_EQ(browsed.errorCode, 800);
    EXPECT_LT(browsedAfter, std::chrono::seconds(3));
    ExpectUnavailable(stream);
    ExpectUnavailable(art);
    EXPECT_LT(answeredAfter, std::chrono::seconds(3));
    EXPECT_TRUE(stopEnded) << "the stop waited for the share";
    EXPECT_TRUE(bound) << "the port stayed bound after the stop";
    EXPECT_EQ(description.status, 200);
    EXPECT_NE(description.body.find("<UDN>uuid:" + uuid_ + "</UDN>"), std::string::npos);
}

// The requests that a share which stopped answering has held past their
// grace (each left its class's tasks for a held place) when the device stops
// are answered before their connections go, as requests inside the tasks
// are: a Browse 800, a stream start and a folder's art 503. Round after
// round, since the answers and the stop's end run on different threads.
TEST_F(MediaServerHungShare, AStoppingDeviceAnswersTheRequestsHeldPastTheirGrace)
{
    constexpr int kRounds = 24;
    constexpr int kBrowses = 4;
    StartDevice();
    const std::string folder = ShareFolderId();
    ASSERT_FALSE(folder.empty());
    SetTestUserFileWaitLimit(10min);
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1)
            StartDevice();
        std::optional<HeldShare> held(std::in_place, share_);
        const size_t heldBefore = KT::requestsHeldSoFar();
        std::vector<kittest::RawClient> browsers;
        for (int i = 0; i < kBrowses; ++i) {
            browsers.emplace_back(kPort);
            ASSERT_TRUE(browsers.back().Send(SoapRequest(ControlUrl("ContentDirectory"), kCd, "Browse",
                                                         BrowseArguments(folder, "BrowseDirectChildren"))));
        }
        kittest::RawClient player(kPort);
        kittest::RawClient artViewer(kPort);
        ASSERT_TRUE(player.Send(kittest::MakeRequest("GET", HeldTrack())));
        ASSERT_TRUE(artViewer.Send(kittest::MakeRequest("GET", FolderArt(share_))));
        ASSERT_TRUE(KT::waitForRequestsHeld(heldBefore + kBrowses + 2, 30s)) << "the requests were not all held";

        StopDevice();
        std::vector<SoapAnswer> browsed;
        for (kittest::RawClient& browser : browsers)
            browsed.push_back(ReadSoapAnswer(browser, "Browse"));
        const kittest::RawResponse stream = player.Read();
        const kittest::RawResponse art = artViewer.Read();
        held.reset();

        for (size_t i = 0; i < browsed.size(); ++i) {
            EXPECT_EQ(browsed[i].status, 500) << "Browse " << i << ": " << browsed[i].body;
            EXPECT_EQ(browsed[i].errorCode, 800) << "Browse " << i;
        }
        ExpectUnavailable(stream);
        ExpectUnavailable(art);
    }
}

// A media folder listed through a link into another mount (a music folder
// that is a link to a network share) counts its calls against that mount:
// with as many of its look-ups held as a share may have, a track of the
// local disk still starts at once. And once a start of the linked folder
// outlived its wait, and its call was left behind, the local tracks still
// start at once.
TEST_F(MediaServerHungShare, AMediaFolderListedThroughALinkCountsAgainstTheMountItLeadsTo)
{
    StartDevice();
    std::optional<HeldShare> held(std::in_place, linked_);
    std::vector<std::future<StreamSource>> lookUps;
    for (size_t i = 0; i < kMaxCallsPerShare; ++i)
        lookUps.push_back(std::async(std::launch::async, [&] { return db_->LookupStreamSource(FarTrack()); }));
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::MediaFolder, static_cast<int>(kMaxCallsPerShare)));

    const auto [near, nearTook] = TimedGet(NearTrack());
    held.reset();
    for (auto& lookUp : lookUps)
        EXPECT_EQ(Text(lookUp.get().Path), (linked_ / "far.flac").u16string());
    SetTestUserFileWaitLimit(300ms);
    held.emplace(linked_);
    const kittest::RawResponse late = Get(FarTrack());
    std::vector<std::pair<kittest::RawResponse, std::chrono::steady_clock::duration>> later;
    for (int i = 0; i < 3; ++i)
        later.push_back(TimedGet(NearTrack()));
    held.reset();

    EXPECT_EQ(near.status, 200) << "the local disk is another share";
    EXPECT_TRUE(near.body == nearBytes_);
    EXPECT_LT(nearTook, std::chrono::seconds(10));
    ExpectUnavailable(late);
    for (const auto& [answer, took] : later) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.body == nearBytes_);
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

// A music folder that holds the mount point of a share ("holder/nas") beside
// local albums: with as many look-ups of the share's places held as the
// share may have calls (starts of its tracks, none looked up before, held
// where the share that stopped answering holds them), the first start of one
// local album and the folder art of another, neither looked up before, are
// answered at once; and so they are again once every real path kept was
// forgotten (as when more places were looked up than are kept).
TEST_F(MediaServerHungShare, LocalAlbumsBesideAHeldMountPointInTheirMusicFolderAnswerAtOnce)
{
    const std::filesystem::path holder = Root() / "holder";
    const std::filesystem::path onTheShare = holder / "nas" / "album" / "far.flac";
    const std::filesystem::path localTrack = holder / "first" / "near.flac";
    const std::filesystem::path localArtFolder = holder / "second";
    WriteBytes(onTheShare, TrackBytes(13));
    WriteBytes(localTrack, nearBytes_);
    WriteBytes(localArtFolder / "folder.jpg", artBytes_);
    SetTestMountPoints({share_.string(), (Root() / "nas").string(), (holder / "nas").string()});
    WriteList("MediaFoldersWatch.txt",
              {music_.u16string(), share_.u16string(), linked_.u16string(), holder.u16string()});
    AddTracks({onTheShare, localTrack});
    StartDevice();
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, holder / "nas");
    held->HoldPlaceLookUps();
    std::vector<std::future<StreamSource>> lookUps;
    for (size_t i = 0; i < kMaxCallsPerShare; ++i)
        lookUps.push_back(
            std::async(std::launch::async, [&] { return db_->LookupStreamSource(TrackPath(onTheShare)); }));
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::PlaceLookUp, static_cast<int>(kMaxCallsPerShare)));

    for (const bool forgotten : {false, true}) {
        SCOPED_TRACE(forgotten ? "after the kept real paths were forgotten" : "never looked up before");
        if (forgotten)
            ForgetUserFileRealPaths();
        const auto [start, startTook] = TimedGet(TrackPath(localTrack));
        const auto [art, artTook] = TimedGet(FolderArt(localArtFolder));
        EXPECT_EQ(start.status, 200) << "a local album's start waited for the share beside it";
        EXPECT_TRUE(start.body == nearBytes_);
        EXPECT_LT(startTook, std::chrono::seconds(10));
        EXPECT_EQ(art.status, 200) << "a local album's art waited for the share beside it";
        EXPECT_TRUE(art.body == artBytes_);
        EXPECT_LT(artTook, std::chrono::seconds(10));
    }
    held.reset();
    for (auto& lookUp : lookUps)
        (void)lookUp.get();
    const kittest::RawResponse far = Get(TrackPath(onTheShare));

    EXPECT_EQ(far.status, 200) << "the share's track once the share answers";
    EXPECT_TRUE(far.body == TrackBytes(13));
}

// Stream starts of a folder of a share that stopped answering (their
// look-ups held) and Browses of the share's own folder (their listings
// held), all at once and more than the share may have calls, hold one
// ceiling of calls together: the rest are refused at once. Once the share
// answers, each held one is answered in full.
TEST_F(MediaServerHungShare, StartsAndBrowsesOfOneHeldMountHoldOneCeilingOfCallsTogether)
{
    constexpr size_t kEach = kMaxCallsPerShare + 8;
    const std::filesystem::path deep = share_ / "album" / "deep.flac";
    WriteBytes(deep, TrackBytes(19));
    AddTracks({deep});
    StartDevice();
    const std::string folder = ShareFolderId();
    ASSERT_FALSE(folder.empty());
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, share_);
    held->HoldPlaceLookUps();
    std::vector<std::future<StreamSource>> starts;
    std::vector<std::future<int>> browses;
    for (size_t i = 0; i < kEach; ++i) {
        starts.push_back(std::async(std::launch::async, [&] { return db_->LookupStreamSource(TrackPath(deep)); }));
        browses.push_back(std::async(std::launch::async, [&] { return Browse(*db_, folder).result; }));
    }
    // Each is held by the share or answered.
    const auto isAnswered = [](const auto& request) { return request.wait_for(0s) == std::future_status::ready; };
    const auto answered = [&] {
        return static_cast<size_t>(std::count_if(starts.begin(), starts.end(), isAnswered) +
                                   std::count_if(browses.begin(), browses.end(), isAnswered));
    };
    const bool settled = concurrencytest::Eventually(
        [&] { return answered() + static_cast<size_t>(held->HeldInAll()) == 2 * kEach; });
    const size_t heldCalls = static_cast<size_t>(held->HeldInAll());
    const size_t refused = answered();
    std::vector<bool> startRefused;
    for (const auto& start : starts)
        startRefused.push_back(isAnswered(start));
    std::vector<bool> browseRefused;
    for (const auto& browse : browses)
        browseRefused.push_back(isAnswered(browse));
    const bool countedAlike = concurrencytest::Eventually([&] { return UserFileCallsRunning() == heldCalls; });
    held.reset();
    for (size_t i = 0; i < kEach; ++i) {
        const StreamSource source = starts[i].get();
        const int result = browses[i].get();
        if (startRefused[i]) {
            EXPECT_TRUE(source.Unanswered) << "start " << i;
        }
        if (browseRefused[i]) {
            EXPECT_EQ(result, kUserFilesUnanswered) << "Browse " << i;
        }
    }
    const StreamSource again = db_->LookupStreamSource(TrackPath(deep));
    const browsetest::Answer browsedAgain = Browse(*db_, folder);

    EXPECT_TRUE(settled) << heldCalls << " held, " << refused << " answered";
    EXPECT_EQ(heldCalls, kMaxCallsPerShare) << "the starts and Browses of one share held other than its ceiling";
    EXPECT_TRUE(countedAlike) << UserFileCallsRunning() << " calls run, " << heldCalls << " held";
    EXPECT_EQ(Text(again.Path), deep.u16string()) << "a start once the share answers";
    EXPECT_EQ(browsedAgain.result, 0) << "a Browse once the share answers";
}

// Twenty starts of a share that stopped answering, whose players close their
// connections at once (as players that give up do), give their tasks back
// soon after, without waiting for the share (a minute here): their waits
// end, and a track of the healthy disk is answered at once.
TEST_F(MediaServerHungShare, StartsWhosePlayersLeaveGiveTheirTasksBack)
{
    constexpr int kMediaTasks = 20;
    StartDevice();
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, share_);
    std::vector<kittest::RawClient> players;
    for (int i = 0; i < kMediaTasks; ++i) {
        players.emplace_back(kPort);
        ASSERT_TRUE(players.back().Send(kittest::MakeRequest("GET", HeldTrack())));
    }
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::MediaFolder, kMediaTasks));
    // Every one waits (once the share held it for the grace, beside the
    // media tasks).
    ASSERT_GE(KT::requestWaitsInProgress(), static_cast<size_t>(kMediaTasks));

    players.clear();
    const bool givenBack = concurrencytest::Eventually([] { return KT::requestWaitsInProgress() == 0; }, 5s);
    const auto [near, nearTook] = TimedGet(NearTrack());
    held.reset();

    EXPECT_TRUE(givenBack) << KT::requestWaitsInProgress() << " starts still wait for the share";
    EXPECT_EQ(near.status, 200);
    EXPECT_TRUE(near.body == nearBytes_);
    EXPECT_LT(nearTook, std::chrono::seconds(10));
}

// More folder-art requests of a share that stopped answering than the device
// has media tasks (a control point showing the share's folders as a grid of
// art) all wait for the share, each once the share held it for the grace
// beside the media tasks, which it leaves free: a track and an album art of
// the art store are answered at once meanwhile. Once the share answers, each
// request is answered with the art.
TEST_F(MediaServerHungShare, FolderArtOfAShareThatStopsAnsweringWaitsAndLeavesTheMediaTasksFree)
{
    constexpr int kMediaTasks = 20;
    constexpr int kRequests = 24;
    StartDevice();
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, share_);
    std::vector<kittest::RawClient> grid;
    for (int i = 0; i < kRequests; ++i) {
        grid.emplace_back(kPort);
        ASSERT_TRUE(grid.back().Send(kittest::MakeRequest("GET", FolderArt(share_))));
    }
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::FolderArt, kMediaTasks));

    ExpectHealthyAnswersAtOnce();
    const bool settled = concurrencytest::Eventually([] { return KT::requestWaitsInProgress() == kRequests; });
    held->Release();
    int answered = 0;
    for (kittest::RawClient& request : grid) {
        const kittest::RawResponse answer = request.Read();
        EXPECT_EQ(answer.status, 200);
        if (answer.status == 200 && answer.body == artBytes_)
            ++answered;
    }
    held.reset();

    EXPECT_TRUE(settled) << KT::requestWaitsInProgress() << " requests wait for the share";
    EXPECT_EQ(answered, kRequests) << "every request waited for the share";
}

// More Browses of a share that stopped answering than the 8 control tasks
// all wait for the share beside those tasks: a Browse of the root, the
// description and an event subscription are answered at once meanwhile, and
// once the share answers every Browse is answered.
TEST_F(MediaServerHungShare, BrowsesOfAShareThatStopsAnsweringLeaveTheControlTasksFree)
{
    constexpr int kControlTasks = 8;
    constexpr int kBrowses = kControlTasks + 4;
    StartDevice();
    const std::string folder =
        Walk(*db_, "0", {u"Additional", u"Folders & Filename Browsing", share_.filename().u16string()});
    ASSERT_FALSE(folder.empty());
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, share_);
    std::vector<kittest::RawClient> browsers;
    for (int i = 0; i < kBrowses; ++i) {
        browsers.emplace_back(kPort);
        ASSERT_TRUE(browsers.back().Send(SoapRequest(ControlUrl("ContentDirectory"), kCd, "Browse",
                                                     BrowseArguments(folder, "BrowseDirectChildren"))));
    }
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::FolderRead, kControlTasks));

    ExpectControlRequestsAnsweredAtOnce();
    const bool settled = concurrencytest::Eventually([] { return KT::requestWaitsInProgress() == kBrowses; });
    held->Release();
    for (kittest::RawClient& browser : browsers) {
        const SoapAnswer answer = ReadSoapAnswer(browser, "Browse");
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    held.reset();

    EXPECT_TRUE(settled) << KT::requestWaitsInProgress() << " Browses wait for the share";
}

// Stream starts of two shares that stopped answering, more than the device
// has media tasks and two more than the 32 requests of a kind that may wait
// beside them: 32 wait on, the two past them are answered 503 once the share
// held them for the grace, and a track of the healthy disk starts at once
// meanwhile. Once the shares answer, each start that waited is sent.
TEST_F(MediaServerHungShare, StartsOfTwoSharesThatStopAnsweringWaitBesideTheMediaTasksUpTo32)
{
    constexpr int kHeldPlaces = 32;
    constexpr int kStartsPerShare = kHeldPlaces / 2 + 1;
    StartDevice();
    SetTestUserFileWaitLimit(60s);
    std::optional<HeldShare> held(std::in_place, std::vector<std::filesystem::path> {share_, linked_});
    std::vector<kittest::RawClient> players;
    for (int i = 0; i < 2 * kStartsPerShare; ++i) {
        players.emplace_back(kPort);
        ASSERT_TRUE(players.back().Send(kittest::MakeRequest("GET", i % 2 == 0 ? HeldTrack() : FarTrack())));
    }
    ASSERT_TRUE(held->WaitUntilHeld(HeldShare::Call::MediaFolder, 2 * kStartsPerShare));
    const bool settled = concurrencytest::Eventually([] { return KT::requestWaitsInProgress() == kHeldPlaces; });

    const auto [near, nearTook] = TimedGet(NearTrack());
    held->Release();
    int sent = 0;
    int unavailable = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        const kittest::RawResponse answer = players[i].Read();
        if (answer.status == 503) {
            ++unavailable;
            continue;
        }
        EXPECT_EQ(answer.status, 200) << "player " << i;
        if (answer.body == (i % 2 == 0 ? heldBytes_ : TrackBytes(11)))
            ++sent;
    }
    held.reset();

    EXPECT_TRUE(settled) << KT::requestWaitsInProgress() << " starts wait for the shares";
    EXPECT_EQ(near.status, 200);
    EXPECT_TRUE(near.body == nearBytes_);
    EXPECT_LT(nearTook, std::chrono::seconds(10));
    EXPECT_EQ(sent, kHeldPlaces);
    EXPECT_EQ(unavailable, 2 * kStartsPerShare - kHeldPlaces);
}

// A disk that takes a second and a half to open each file (a disk spinning
// up, a busy USB disk) is waited for: more stream starts at once than the
// device has media tasks are all sent, each one whose file took longer than
// the grace waiting on beside the media tasks while the next one started.
TEST_F(MediaServerHungShare, StartsOfADiskThatTakesASecondAndAHalfPerFileAreAllSent)
{
    constexpr int kStarts = 24;
    StartDevice();
    const std::u16string slowFolder = music_.u16string() + u"/";
    TestUserFileHook() = [slowFolder](UserFileCall call, const XStr& path) {
        if (call == UserFileCall::StreamFile && std::u16string(path.View()).starts_with(slowFolder))
            std::this_thread::sleep_for(1500ms);
    };
    const CallOnDestroy unhook([] {
        EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
        TestUserFileHook() = nullptr;
    });
    ExpectStartsAtOnceAllSent(kStarts);
}

// A disk that takes a second and a half to open each file: a Browse of a
// level whose art search passes the grace goes on without the art, and the
// search it gave up on, which still gets on, does not make the disk count as
// one that stopped answering: a start on the disk right after, while the
// search still runs, waits for its file and is sent. A second Browse of the
// level meanwhile starts no second search of the same folder's art.
TEST_F(MediaServerHungShare, AStartOfASlowDiskIsSentAfterABrowseWentOnWithoutItsArt)
{
    constexpr auto kOpen = 1500ms;
    const std::filesystem::path albums = music_ / "albums";
    WriteBytes(albums / "Album" / "01.flac", TrackBytes(50));
    StartDevice();
    // The level's id, found without listing the level itself.
    const std::string level = Walk(*db_, "0", {u"Additional", u"Folders & Filename Browsing", u"music", u"albums"});
    ASSERT_FALSE(level.empty());
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
    const std::u16string slowFolder = music_.u16string() + u"/";
    auto artSearches = std::make_shared<std::atomic<int>>(0);
    TestUserFileHook() = [slowFolder, artSearches, open = kOpen](UserFileCall call, const XStr& path) {
        if (!std::u16string(path.View()).starts_with(slowFolder))
            return;
        if (call == UserFileCall::StreamFile)
            std::this_thread::sleep_for(open);
        // The search of a folder without an image opens its first track for
        // a cover, and then looks for the album folder's image: two opens.
        if (call == UserFileCall::FolderArt) {
            ++*artSearches;
            std::this_thread::sleep_for(2 * open);
        }
    };
    const CallOnDestroy unhook([] {
        EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
        TestUserFileHook() = nullptr;
    });
    const std::vector<std::string> agent = {"User-Agent: LinkPlayer/1.0"};

    const SoapAnswer first = Cd("Browse", BrowseArguments(level, "BrowseDirectChildren"), agent);
    const SoapAnswer second = Cd("Browse", BrowseArguments(level, "BrowseDirectChildren"), agent);
    const auto [start, startTook] = TimedGet(NearTrack());

    for (const SoapAnswer* browse : {&first, &second}) {
        ASSERT_EQ(browse->status, 200) << browse->body;
        EXPECT_NE(browse->Out("Result").find("<dc:title>Album</dc:title>"), std::string::npos) << browse->body;
    }
    EXPECT_EQ(artSearches->load(), 1) << "the folder's art was searched again while its search still ran";
    EXPECT_EQ(start.status, 200) << "the slow disk was refused as one that stopped answering";
    EXPECT_TRUE(start.body == nearBytes_);
    EXPECT_GE(startTook, kOpen);
}

// A share that stops answering: a Browse of the level that lists it goes on
// without its art at the grace, and once that search has been silent for the
// server's wait for a share (15 s), the share counts as one that stopped
// answering: a start of its track is refused at the grace, within 2 s.
TEST_F(MediaServerHungShare, OnceACallOfAShareHasBeenSilentForTheWaitItsStartsAreRefusedAtTheGrace)
{
    StartDevice();
    const std::string level = Walk(*db_, "0", {u"Additional", u"Folders & Filename Browsing"});
    ASSERT_FALSE(level.empty());
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
    const auto leftBehindOnTheShare = [this] {
        const auto shares = UserFileShares({XStr(share_.u16string())}, UserFileDeadlineFromNow());
        return shares ? shares->front()->leftBehind() : 0;
    };
    std::optional<HeldShare> held(std::in_place, share_);

    const SoapAnswer browsed =
        Cd("Browse", BrowseArguments(level, "BrowseDirectChildren"), {"User-Agent: LinkPlayer/1.0"});
    const bool artHeld = held->WaitUntilHeld(HeldShare::Call::FolderArt, 1);
    const bool counted = concurrencytest::Eventually([&] { return leftBehindOnTheShare() > 0; }, 60s);
    const auto [start, startTook] = TimedGet(HeldTrack());
    held.reset();

    ASSERT_EQ(browsed.status, 200) << browsed.body;
    EXPECT_NE(browsed.Out("Result").find("<dc:title>share</dc:title>"), std::string::npos) << browsed.body;
    EXPECT_TRUE(artHeld) << "the share's art was not searched";
    EXPECT_TRUE(counted) << "the silent search never counted against the share";
    ExpectUnavailable(start);
    EXPECT_LT(startTook, 2s) << "refused after more than the grace";
}

// A local album folder of the healthy disk that holds, beside its own
// tracks, a link named as an audio file into the share, as do the other
// album folders of its music folder: while the share does not answer, every
// Browse of the music folder's level answers after the grace at most (not
// the server's wait for a share) with every other album's art, and every
// Browse of the album answers 200 with its own tracks as soon, the first
// visits included. Nothing of those visits is left behind on the healthy
// disk's share, whose starts answer at once after them. Once the share
// answers, the album lists the linked track too.
TEST_F(MediaServerHungShare, ALinkIntoAShareThatStopsAnsweringHoldsNeitherItsFolderNorTheLevelAbove)
{
    constexpr int kAlbums = 6;
    constexpr int kVisits = 40;
    // The grace a decoration of the answer waits for (a second), and what a
    // Browse costs besides on a loaded machine: far below the server's wait
    // for a share (15 s) that a Browse held by the share would take.
    constexpr auto kBound = std::chrono::seconds(5);
    const std::filesystem::path albums = music_ / "albums";
    std::vector<std::filesystem::path> ownTracks;
    for (int i = 0; i < kAlbums; ++i) {
        const std::filesystem::path album = albums / ("Album " + std::to_string(i));
        WriteBytes(album / "01 local.flac", TrackBytes(20 + static_cast<unsigned>(i)));
        std::filesystem::create_symlink(share_ / "held.flac", album / "x.flac");
        if (i > 0)
            WriteBytes(album / "folder.jpg", artBytes_);
    }
    WriteBytes(albums / "Album 0" / "02 local.flac", TrackBytes(30));
    {
        libraryfixture::LibraryFixture library(Instance());
        library.Begin();
        for (const char* name : {"01 local.flac", "02 local.flac", "x.flac"}) {
            libraryfixture::FixtureTrack row((albums / "Album 0" / name).u16string());
            row.Typed(u"title", std::filesystem::path(name).stem().u16string());
            (void)library.AddTrack(row);
        }
        library.FinishScan();
        library.Commit();
    }
    db_ = MakeDb([](LibraryServices& services) {
        services.listDecoderExtensions = [](XStrList& extensions) { extensions.Add(u".flac"); };
    });
    StartDevice();
    // The level's id, found without listing the level itself: nothing of it
    // is kept before the share stops answering.
    const std::string level = Walk(*db_, "0", {u"Additional", u"Folders & Filename Browsing", u"music", u"albums"});
    ASSERT_FALSE(level.empty());
    const std::vector<std::string> agent = {"User-Agent: LinkPlayer/1.0"};
    // The id of the container of an answer's objects with that title.
    const auto containerId = [](const std::string& objects, const std::string& title) {
        for (const DidlXmlElement& child : ParseDidlXml(browsetest::DidlDocument(objects)).children) {
            const std::string* id = child.FindAttribute("id");
            if (child.localName == "container" && id && browsetest::ChildText(child, "dc", "title") == title)
                return *id;
        }
        return std::string();
    };
    const auto browse = [&](const std::string& id) {
        const auto start = std::chrono::steady_clock::now();
        SoapAnswer answer = Cd("Browse", BrowseArguments(id, "BrowseDirectChildren"), agent);
        std::string objects = answer.Out("Result");
        if (objects.starts_with(kDidlLiteOpen) && objects.ends_with(kDidlLiteClose))
            objects = objects.substr(kDidlLiteOpen.size(), objects.size() - kDidlLiteOpen.size() - kDidlLiteClose.size());
        return std::make_tuple(answer.status, objects, std::chrono::steady_clock::now() - start);
    };
    const std::vector<std::string> levelWithArt = {"Album 0",       "Album 1 (art)", "Album 2 (art)",
                                                   "Album 3 (art)", "Album 4 (art)", "Album 5 (art)"};
    // What the walk left running on a loaded machine has ended: a share
    // with a call left behind is not asked for decoration.
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
    std::optional<HeldShare> held(std::in_place, share_);

    std::string album;
    for (int visit = 0; visit < kVisits; ++visit) {
        SCOPED_TRACE("visit " + std::to_string(visit));
        const auto [levelStatus, levelObjects, levelTook] = browse(level);
        ASSERT_EQ(levelStatus, 200);
        ASSERT_EQ(browsetest::ContainersWithArt(levelObjects), levelWithArt);
        ASSERT_LT(levelTook, kBound);
        if (album.empty())
            album = containerId(levelObjects, "Album 0");
        ASSERT_FALSE(album.empty());
        const auto [albumStatus, albumObjects, albumTook] = browse(album);
        ASSERT_EQ(albumStatus, 200);
        ASSERT_EQ(browsetest::ItemTitles(albumObjects), (std::vector<std::string>{"01 local", "02 local"}));
        ASSERT_LT(albumTook, kBound);
    }
    const auto musicShare = UserFileShares({XStr(music_.u16string())}, UserFileDeadlineFromNow());
    const size_t leftOnMusic = musicShare ? musicShare->front()->leftBehind() : 99;
    const auto [near, nearTook] = TimedGet(NearTrack());
    held.reset();
    const auto [afterStatus, afterObjects, afterTook] = browse(album);

    EXPECT_EQ(leftOnMusic, 0u) << "calls left behind on the healthy disk's share";
    EXPECT_EQ(near.status, 200);
    EXPECT_TRUE(near.body == nearBytes_);
    EXPECT_LT(nearTook, kBound);
    EXPECT_EQ(afterStatus, 200);
    EXPECT_EQ(browsetest::ItemTitles(afterObjects), (std::vector<std::string>{"01 local", "02 local", "x"}));
}

// A level of the healthy disk that holds the mount point of a share that
// stops answering answers after the grace, the mount point listed by its
// name, rather than after the server's wait.
TEST_F(MediaServerHungShare, ALevelHoldingTheMountPointOfAShareThatStopsAnsweringAnswersSoon)
{
    const std::filesystem::path holder = music_ / "holder";
    WriteBytes(holder / "local" / "01.flac", TrackBytes(40));
    WriteBytes(holder / "nas" / "02.flac", TrackBytes(41));
    SetTestMountPoints({share_.string(), (Root() / "nas").string(), (holder / "nas").string()});
    StartDevice();
    const std::string level = Walk(*db_, "0", {u"Additional", u"Folders & Filename Browsing", u"music", u"holder"});
    ASSERT_FALSE(level.empty());
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
    std::optional<HeldShare> held(std::in_place, holder / "nas");

    const auto start = std::chrono::steady_clock::now();
    const SoapAnswer answer = Cd("Browse", BrowseArguments(level, "BrowseDirectChildren"), {"User-Agent: LinkPlayer/1.0"});
    const auto took = std::chrono::steady_clock::now() - start;
    const bool asked = held->WaitUntilHeld(HeldShare::Call::FolderRead, 1);
    held.reset();

    EXPECT_TRUE(asked) << "the mount point was not asked about on its own share";
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string result = answer.Out("Result");
    EXPECT_NE(result.find("<dc:title>local</dc:title>"), std::string::npos) << result;
    EXPECT_NE(result.find("<dc:title>nas</dc:title>"), std::string::npos) << result;
    EXPECT_LT(took, std::chrono::seconds(5)) << "the grace and the Browse, not the server's wait for a share";
}

// As many stream starts of the healthy disk as the device has media tasks,
// all at once, are all answered: the tasks kept free of requests that wait
// for a share never refuse a request that does not.
TEST_F(MediaServerHungShare, AsManyHealthyStartsAsMediaTasksAtOnceAreAllAnswered)
{
    constexpr int kMediaTasks = 20;
    StartDevice();
    ExpectStartsAtOnceAllSent(kMediaTasks);
}

// A client that ends its sending side right after its request (as some
// players and command-line clients do) gets its track whole, as it gets the
// description.
TEST_F(MediaServerHungShare, AClientThatEndsItsSendingSideGetsItsTrack)
{
    StartDevice();
    kittest::RawClient client(kPort);
    ASSERT_TRUE(client.Send(kittest::MakeRequest("GET", NearTrack())));
    client.ShutdownWrite();

    const kittest::RawResponse answer = client.Read();

    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == nearBytes_);
}

// The argument checks without the kit's SOAP layer in front of them: a
// missing argument reaches the handlers only from other callers.
class ActionHandlers : public testing::Test {
protected:
    ActionHandlers()
    {
        EXPECT_EQ(service_.SetSCPDXML(kContentDirectoryScpd), NPT_SUCCESS);
    }
    PLT_Action Make(const char* name, const Arguments& in)
    {
        PLT_Action action(*service_.FindActionDesc(name));
        for (const auto& [key, value] : in)
            action.SetInputValue(key, value);
        return action;
    }

    PLT_MediaServer device_{"Test", "0a1b2c3d-4e5f-6a7b-0-123456789abc", 0};
    PLT_Service service_{&device_, PLT_MediaServer::kContentDirectoryType, "urn:upnp-org:serviceId:ContentDirectory",
                         "ContentDirectory"};
    NPT_HttpRequestContext context_;
};

TEST_F(ActionHandlers, MissingArgumentsAnswer402AsSuccessOrFailure)
{
    struct Case {
        const char* name;
        const char* action;
        Arguments in;
        NPT_Result result;
        unsigned error;
    } const cases[] = {
        {"Browse without ObjectID", "Browse", {{"BrowseFlag", "BrowseMetadata"}}, NPT_SUCCESS, 402},
        {"Browse without BrowseFlag", "Browse", {{"ObjectID", "0"}}, NPT_SUCCESS, 402},
        {"Search without Filter", "Search", {{"ContainerID", "0"}, {"SearchCriteria", "*"}}, NPT_SUCCESS, 402},
        {"Search without StartingIndex", "Search",
         {{"ContainerID", "0"}, {"SearchCriteria", "*"}, {"Filter", "*"}, {"RequestedCount", "1"},
          {"SortCriteria", ""}},
         NPT_FAILURE, 402},
        {"Search without SortCriteria", "Search",
         {{"ContainerID", "0"}, {"SearchCriteria", "*"}, {"Filter", "*"}, {"StartingIndex", "0"},
          {"RequestedCount", "1"}},
         NPT_FAILURE, 402},
        // The bodies of the plain media server are not implemented.
        {"Browse reaching an unimplemented body", "Browse", {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}},
         NPT_ERROR_NOT_IMPLEMENTED, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLT_Action action = Make(c.action, c.in);
        const NPT_Result r = c.action == std::string("Browse") ? device_.OnBrowse(action, context_)
                                                               : device_.OnSearch(action, context_);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(action.GetErrorCode(), c.error);
    }
}

TEST_F(ActionHandlers, SortCriteriaAreSplitAtCommasAndCheckedOneByOne)
{
    struct Case {
        const char* text;
        NPT_Result result;
        std::vector<std::string> list;
    } const cases[] = {
        {"", NPT_SUCCESS, {}},
        {"*", NPT_SUCCESS, {}},
        {"+dc:title", NPT_SUCCESS, {"+dc:title"}},
        {"+dc:title,-upnp:album", NPT_SUCCESS, {"+dc:title", "-upnp:album"}},
        {"dc:title", NPT_FAILURE, {"dc:title"}},
        {"+upnp:artist:x", NPT_FAILURE, {"+upnp:artist:x"}},
        {"+dc:title, -upnp:album", NPT_FAILURE, {"+dc:title", " -upnp:album"}},
        {"+dc:title,", NPT_FAILURE, {"+dc:title", ""}},
        {"-dc:date,+x,+y:z", NPT_FAILURE, {"-dc:date", "+x", "+y:z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NPT_List<NPT_String> list{"stale"};
        EXPECT_EQ(device_.ParseSort(c.text, list), c.result);
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.list);
    }
}

TEST(CountArguments, BrowseReadsLenientlyAndSearchStrictly)
{
    struct Case {
        const char* text;
        uint32_t lenient;
        bool strictOk;
        uint32_t strict;
    } const cases[] = {
        {"0", 0, true, 0},          {"12", 12, true, 12},         {" \t7", 7, true, 7},
        {"5x", 5, true, 5},         {"abc", 0, false, 0},         {"", 0, false, 0},
        {"-1", 0, false, 0},        {"4294967295", 4294967295u, true, 4294967295u},
        {"4294967296", 0, false, 0}, {"99999999999999999999", 0, false, 0}, {"+3", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseLenientCount(c.text), c.lenient);
        uint32_t value = 77;
        EXPECT_EQ(ParseStrictCount(c.text, value), c.strictOk);
        if (c.strictOk) {
            EXPECT_EQ(value, c.strict);
        }
    }
}

} // namespace
