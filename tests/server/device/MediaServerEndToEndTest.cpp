// The real server program, started as a user starts it, over a library
// scanned from audio files made at test time, browsed and searched by a
// GUPnP control point; each test in a network namespace of its own.
#include "foundation/files/XPath.h"
#include "platform/ChildProcess.h"
#include "platform/Event.h"
#include "server/common/ControlCommands.h"
#include "server/common/DefaultFiles.h"

#include "tests/kit/KitTestSupport.h"
#include "tests/server/device/DeviceTestSupport.h"
#include "tests/server/library/LibraryTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/QuitEvent.h"
#include "tests/support/RunProgram.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using devicetest::CountTracks;
using testsupport::SetQuitEvent;

constexpr int kFixtureTracks = 19;

// A socket holding a port of this namespace (without SO_REUSEADDR, so that
// nobody can share it).
struct HeldPort {
    HeldPort(int type, uint16_t port)
    {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        held = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               (type != SOCK_STREAM || ::listen(fd, 4) == 0);
    }
    ~HeldPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool held = false;
};

class MediaServerEndToEnd : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        ASSERT_TRUE(testsupport::EnableMulticast("lo"));
        SetQuitEvent(false);
        const fs::path& made = testsupport::FolderMadeOnce(
            "device-library", "/usr/bin/python3", {std::string(DEVICE_TEST_SOURCE_DIR) + "/make_device_library.py"});
        music_ = Root() / "music";
        fs::copy(made, music_, fs::copy_options::recursive);
        results_ = Root() / "results";
        fs::create_directories(results_);
        // The user's music folder is the fixture.
        std::ofstream(Root() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music_.string() << "\"\n";
        bin_ = testsupport::BuiltProgramFolder();
    }

    void TearDown() override
    {
        if (supervisor_.IsStarted()) {
            SetQuitEvent(true);
            if (!supervisor_.WaitForExit(30000))
                supervisor_.Kill();
        }
        if (child_.IsStarted())
            child_.Kill();
        SetQuitEvent(false);
        LibraryTest::TearDown();
    }

    // Runs the program as the README's run command does: the supervisor,
    // which starts the scanner, the server child and the web site.
    void StartServer()
    {
        ASSERT_TRUE(platform::ChildProcess::Spawn({bin_ + "/Tundo-UPnP"}, supervisor_)) << errno;
    }

    // The music folder becomes the library of 1 s tracks: FLAC at 16 and 24
    // bits, an MP3 and an M4A.
    void UseLengthLibrary()
    {
        const fs::path& made = testsupport::FolderMadeOnce(
            "length-library", "/usr/bin/python3",
            {std::string(DEVICE_TEST_SOURCE_DIR) + "/make_device_library.py", "--lengths"});
        fs::remove_all(music_);
        fs::copy(made, music_, fs::copy_options::recursive);
    }

    // Waits until the library holds count tracks and the server child takes
    // connections on its HTTP port.
    bool WaitForTracks(int count, std::chrono::seconds limit)
    {
        return devicetest::WaitForTracksAndServer(DataDir() / "FerndexMainDBv8.bin", count, 26125, limit);
    }

    // Reads the client's lines until one starts with want (included) or the
    // time runs out.
    std::vector<std::string> LinesUntil(testsupport::HelperProcess& client, const std::string& want,
                                        std::chrono::seconds limit)
    {
        std::vector<std::string> lines;
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const std::string line =
                client.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (line.empty())
                break;
            lines.push_back(line);
            if (line.rfind(want, 0) == 0)
                break;
        }
        return lines;
    }

    static std::string Join(const std::vector<std::string>& lines)
    {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }

    static bool Has(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::string ServerName() const { return DefaultServerName(0).ToUtf8(); }

    // One request to the server's HTTP port and its whole answer.
    static kittest::RawResponse Get(const std::string& method, const std::string& path,
                                    const std::vector<std::string>& headers)
    {
        kittest::RawClient client(26125);
        EXPECT_TRUE(client.Send(kittest::MakeRequest(method, path, headers)));
        return client.Read(60000, method == "HEAD");
    }

    // A Search of the whole library for its audio items, sent to the
    // ContentDirectory's control URL as the description gives it.
    static devicetest::SoapAnswer SearchAudioItems()
    {
        const std::string description = Get("GET", "/DeviceDescription.xml", {}).body;
        const size_t control = description.find("/ContentDirectory/control.xml");
        EXPECT_NE(control, std::string::npos) << description;
        if (control == std::string::npos)
            return {};
        const size_t open = description.rfind("<controlURL>", control) + std::string("<controlURL>").size();
        const std::string controlUrl = description.substr(open, description.find('<', control) - open);
        return devicetest::CallAction(26125, controlUrl, "urn:schemas-upnp-org:service:ContentDirectory:1", "Search",
                                      devicetest::SearchArguments("0", "upnp:class derivedfrom \"object.item.audioItem\""));
    }

    testsupport::HelperProcess StartClient(const char* mode)
    {
        return testsupport::HelperProcess(
            "/usr/bin/python3",
            {std::string(DEVICE_TEST_SOURCE_DIR) + "/device_client.py", ServerName(),
             results_.string(), mode});
    }

    fs::path music_;
    fs::path results_;
    std::string bin_;
    platform::ChildProcess supervisor_;
    platform::ChildProcess child_;
};

TEST_F(MediaServerEndToEnd, AControlPointBrowsesSearchesAndFollowsTheScannedLibrary)
{
    StartServer();
    ASSERT_TRUE(WaitForTracks(kFixtureTracks, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");

    testsupport::HelperProcess client = StartClient("walk");
    const std::vector<std::string> lines = LinesUntil(client, "READY", 90s);
    const std::string all = Join(lines);
    ASSERT_TRUE(Has(lines, "READY")) << all;
    EXPECT_TRUE(Has(lines, "FOUND http://127.0.0.1:26125/DeviceDescription.xml")) << all;
    for (const char* trouble : {"PARSE-FAILED", "BROWSE-FAILED", "SEARCH-FAILED", "COUNT-MISMATCH"})
        EXPECT_EQ(all.find(trouble), std::string::npos) << all;
    // Menus and albums are listed as container objects; while the library
    // writes none, the walk stays at the root (and says so).
    if (all.find("UNWRITTEN") != std::string::npos) {
        std::cout << "note: the root's containers are counted but not written; the tree walk stopped there\n";
        EXPECT_TRUE(Has(lines, "WALKED 0 0")) << all;
    }
    // Paging the album of seven tracks: start, count, returned, total, parsed.
    for (const char* page : {"PAGE 0 0 7 7 7", "PAGE 0 3 3 7 3", "PAGE 5 3 2 7 2", "PAGE 7 3 0 7 0"})
        EXPECT_TRUE(Has(lines, page)) << page << "\n" << all;
    // Once the album's container is listed, Browse pages it alike.
    for (const auto& line : lines) {
        if (line.rfind("BROWSE-PAGE ", 0) == 0) {
            EXPECT_NE(all.find(line.substr(7) + " "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(Has(lines, "ODD 7 7")) << all;
    EXPECT_TRUE(Has(lines, "SEARCH-STAR 0 equal")) << all;

    // Every Result the control point read is well-formed, and those that
    // hold objects validate against the DIDL-Lite schema.
    std::vector<std::string> documents;
    for (const auto& entry : fs::directory_iterator(results_))
        documents.push_back(ReadBytes(entry.path()));
    ASSERT_FALSE(documents.empty());
    const std::vector<std::string> verdicts = testsupport::ValidateDidlDocuments(documents);
    for (size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(verdicts[i], "") << documents[i];

    // A track added and scanned: the update id rises, for the control point
    // that asks and for the one subscribed.
    fs::copy_file(music_ / "Seven Band" / "Seven Songs" / "01 Seven 1.flac",
                  music_ / "Seven Band" / "Seven Songs" / "08 Seven 1 Again.flac");
    PostControlMessage('s', 0);
    ASSERT_TRUE(WaitForTracks(kFixtureTracks + 1, 240s));
    std::vector<std::string> after = LinesUntil(client, "UPDATEID-RISEN", 30s);
    std::vector<std::string> notified = LinesUntil(client, "NOTIFY-RISEN", 30s);
    after.insert(after.end(), notified.begin(), notified.end());
    EXPECT_NE(Join(after).find("UPDATEID-RISEN"), std::string::npos) << Join(after);
    EXPECT_NE(Join(after).find("NOTIFY-RISEN"), std::string::npos) << Join(after);

    // Stopping the program says goodbye at once: the supervisor kills a
    // child that has not ended 2 s after the quit, and a killed child says
    // nothing (the control point would only drop the device when its
    // announcement runs out, half an hour on).
    SetQuitEvent(true);
    const std::vector<std::string> bye = LinesUntil(client, "BYEBYE", 30s);
    EXPECT_NE(Join(bye).find("BYEBYE"), std::string::npos) << Join(bye);
    EXPECT_TRUE(supervisor_.WaitForExit(30000));
}

// A GUPnP control point takes a notification only once it has read its
// SUBSCRIBE answer (before, it answers 200 OK and drops it): subscribing
// again and again, it gets the first notification with SystemUpdateID
// every time.
TEST_F(MediaServerEndToEnd, EverySubscriptionGetsItsFirstNotification)
{
    StartServer();
    ASSERT_TRUE(WaitForTracks(kFixtureTracks, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");

    testsupport::HelperProcess client = StartClient("subscribe");
    const std::vector<std::string> lines = LinesUntil(client, "ROUNDS-DONE", 300s);

    const std::string all = Join(lines);
    ASSERT_TRUE(Has(lines, "ROUNDS-DONE")) << all;
    int initial = 0;
    for (const std::string& line : lines) {
        if (line.rfind("INITIAL ", 0) != 0)
            continue;
        // The round's number, the variable, and the update id in decimal.
        const std::string value = line.substr(line.rfind(' ') + 1);
        EXPECT_EQ(line, "INITIAL " + std::to_string(initial) + " SystemUpdateID " + value) << all;
        EXPECT_TRUE(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) << line;
        ++initial;
    }
    EXPECT_EQ(initial, 20) << all;
    EXPECT_EQ(all.find("MISSED"), std::string::npos) << all;
}

TEST_F(MediaServerEndToEnd, HeldPortsGiveTheStatusTextOrAFallbackPort)
{
    const fs::path status = DataDir() / "TundoStatus.bin";
    {
        // The discovery port held by another program: the exact status text,
        // and the child idles until it is told to end.
        HeldPort discovery(SOCK_DGRAM, 1900);
        ASSERT_TRUE(discovery.held) << errno;
        ASSERT_TRUE(platform::ChildProcess::Spawn({bin_ + "/Tundo-UPnP", "--iswatched", "0"}, child_));
        const std::string expected = "Could not start UPnP service - port bind failure, please close other apps";
        std::string text;
        for (auto until = Clock::now() + 30s; Clock::now() < until && text.find(expected) == std::string::npos;) {
            std::this_thread::sleep_for(100ms);
            text = fs::exists(status) ? ReadBytes(status) : "";
        }
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(child_.HasExited()) << "the child idles";
        child_.Kill();
    }
    // The HTTP port held: the device is announced on a fallback port.
    HeldPort http(SOCK_STREAM, 26125);
    ASSERT_TRUE(http.held) << errno;
    child_ = platform::ChildProcess();
    ASSERT_TRUE(platform::ChildProcess::Spawn({bin_ + "/Tundo-UPnP", "--iswatched", "0"}, child_));
    testsupport::HelperProcess client = StartClient("find");
    const std::vector<std::string> lines = LinesUntil(client, "FOUND", 30s);
    ASSERT_FALSE(lines.empty());
    const std::string found = lines.back();
    ASSERT_EQ(found.rfind("FOUND http://127.0.0.1:", 0), 0u) << Join(lines);
    const int port = std::atoi(found.c_str() + std::string("FOUND http://127.0.0.1:").size());
    EXPECT_NE(port, 26125);
    EXPECT_GE(port, 50000);
    EXPECT_LE(port, 64999);
}

TEST_F(MediaServerEndToEnd, TracksFoundBySearchStreamAsTheirFilesAndTranscoded)
{
    StartServer();
    ASSERT_TRUE(WaitForTracks(kFixtureTracks, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");
    auto get = [](const std::string& method, const std::string& path, const std::vector<std::string>& headers = {}) {
        return Get(method, path, headers);
    };
    const devicetest::SoapAnswer found = SearchAudioItems();
    ASSERT_EQ(found.status, 200) << found.body;
    // The FLAC tracks' resource paths, as a player reads them from Result.
    const std::string result = found.Out("Result");
    std::vector<std::string> paths;
    for (size_t at = result.find("<res"); at != std::string::npos; at = result.find("<res", at + 1)) {
        const size_t begin = result.find('>', at) + 1;
        const std::string url = devicetest::XmlUnescape(result.substr(begin, result.find("</res>", begin) - begin));
        const size_t content = url.find("/content/");
        if (content != std::string::npos && url.ends_with(".flac"))
            paths.push_back(url.substr(content));
    }
    ASSERT_GE(paths.size(), 3u) << result;
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(music_))
        if (entry.is_regular_file())
            files.insert(ReadBytes(entry.path()));

    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        const kittest::RawResponse whole = get("GET", paths[i], {"getcontentFeatures.dlna.org: 1"});
        const kittest::RawResponse head = get("HEAD", paths[i], {"Range: bytes=10-"});
        const kittest::RawResponse part = get("GET", paths[i], {"Range: bytes=100-"});
        const std::string wavePath = paths[i].substr(0, paths[i].size() - 5) + ".forced.wav";
        const kittest::RawResponse wave = get("GET", wavePath);

        ASSERT_TRUE(whole.complete);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.Header("server"), "Tundo/8.x");
        EXPECT_EQ(whole.Header("transfermode.dlna.org"), "Streaming");
        EXPECT_EQ(files.count(whole.body), 1u) << "the body is one of the library's files";
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("content-length"), std::to_string(whole.body.size()));
        EXPECT_EQ(part.status, 206);
        EXPECT_TRUE(part.body == whole.body.substr(100));
        ASSERT_TRUE(wave.complete);
        EXPECT_EQ(wave.status, 200);
        EXPECT_EQ(wave.body.substr(0, 4), "RIFF");
        EXPECT_EQ(wave.body.size(), 44u + 13230u * 4); // 0.3 s of 44.1 kHz 16-bit stereo
    }
    const kittest::RawResponse nothing = get("GET", "/nothing");
    EXPECT_EQ(nothing.status, 404);
    EXPECT_EQ(nothing.Header("server"), "Tundo/8.x");
    EXPECT_EQ(get("GET", "/content/d999999.flac").status, 404);
    EXPECT_EQ(get("DELETE", paths[0]).status, 405);
}

// The resources of a Result whose URLs end in one of endings: their paths
// (from "/content/") and the size and bitrate they advertise.
struct AdvertisedResource {
    std::string size;
    std::string bitrate;
};
std::map<std::string, AdvertisedResource> AdvertisedResources(const std::string& result,
                                                              const std::vector<std::string>& endings)
{
    std::map<std::string, AdvertisedResource> found;
    const auto attribute = [](const std::string& head, const std::string& name) {
        const size_t at = head.find(" " + name + "=\"");
        if (at == std::string::npos)
            return std::string();
        const size_t start = at + name.size() + 3;
        return head.substr(start, head.find('"', start) - start);
    };
    for (size_t at = result.find("<res"); at != std::string::npos; at = result.find("<res", at + 1)) {
        const size_t end = result.find('>', at);
        const std::string head = result.substr(at, end - at);
        const std::string url = devicetest::XmlUnescape(result.substr(end + 1, result.find("</res>", end) - end - 1));
        if (std::none_of(endings.begin(), endings.end(), [&url](const std::string& e) { return url.ends_with(e); }))
            continue;
        found[url.substr(url.find("/content/"))] = {attribute(head, "size"), attribute(head, "bitrate")};
    }
    return found;
}

TEST_F(MediaServerEndToEnd, ConvertedResourcesAdvertiseTheBytesTheyServe)
{
    // 1 s tracks: FLAC at 16 and 24 bits, an MP3 and an M4A, whose encoder
    // delay and padding the decoder drops; L24 offered where the bits allow.
    UseLengthLibrary();
    WriteSettings({{u"TundoL24", u"1"}});
    StartServer();
    ASSERT_TRUE(WaitForTracks(4, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");
    const devicetest::SoapAnswer found = SearchAudioItems();
    ASSERT_EQ(found.status, 200) << found.body;
    const std::string result = found.Out("Result");

    // Every converted PCM resource: its path and the size it advertises.
    const std::map<std::string, AdvertisedResource> resources =
        AdvertisedResources(result, {".forced.wav", ".forced.l16", ".forced.l24"});
    // WAV of each track, L16 of the three 16-bit or lossy ones, L24 of the
    // 24-bit FLAC.
    ASSERT_EQ(resources.size(), 8u) << result;
    std::set<std::string> kinds;
    for (const auto& [path, advertised] : resources) {
        SCOPED_TRACE(path);
        const kittest::RawResponse whole = Get("GET", path, {});

        ASSERT_TRUE(whole.complete);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(advertised.size, std::to_string(whole.body.size()));
        EXPECT_EQ(whole.Header("content-length"), advertised.size);
        kinds.insert(path.substr(path.rfind('.')));
    }
    EXPECT_EQ(kinds, (std::set<std::string>{".l16", ".l24", ".wav"}));
}

// The pid of the server child a supervisor started; 0 when there is none.
pid_t ServerChildOf(pid_t supervisor)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = ReadBytes(entry.path() / "stat");
        const size_t afterName = stat.rfind(')');
        if (afterName == std::string::npos)
            continue;
        // ") S ppid ...": the state, then the parent.
        std::istringstream fields(stat.substr(afterName + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == supervisor && ReadBytes(entry.path() / "cmdline").find("--iswatched") != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// Whether a process has mapped a decoder plug-in of the build.
bool MapsADecoder(pid_t pid)
{
    return ReadBytes(fs::path("/proc") / std::to_string(pid) / "maps").find("/decoder/") != std::string::npos;
}

TEST_F(MediaServerEndToEnd, TheServerChildMapsTheDecodersOnlyWhenAStreamDecodes)
{
    // The decoder list is made by a child of the server child, so browsing
    // and searching map no codec library; the first converted stream loads
    // the plug-in it needs.
    UseLengthLibrary();
    StartServer();
    ASSERT_TRUE(WaitForTracks(4, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");
    const devicetest::SoapAnswer found = SearchAudioItems();
    ASSERT_EQ(found.status, 200) << found.body;
    const pid_t server = ServerChildOf(supervisor_.Pid());
    ASSERT_NE(server, 0);
    EXPECT_FALSE(MapsADecoder(server));

    const std::map<std::string, AdvertisedResource> resources =
        AdvertisedResources(found.Out("Result"), {".forced.wav"});
    ASSERT_FALSE(resources.empty()) << found.Out("Result");
    const kittest::RawResponse whole = Get("GET", resources.begin()->first, {});
    ASSERT_TRUE(whole.complete);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(MapsADecoder(server));
}

TEST_F(MediaServerEndToEnd, Mp3ResourcesAdvertiseTheBitRateTheStreamIsEncodedAt)
{
    // A bit rate setting below the lowest MP3 rate, as an older version could
    // store it: Browse and the stream both fall back to 256 kbit/s.
    UseLengthLibrary();
    WriteSettings({{u"Stream-.FLAC", u"MP3"}, {u"TundoUPnPMp3BitRate", u"16"}});
    StartServer();
    ASSERT_TRUE(WaitForTracks(4, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");
    const devicetest::SoapAnswer found = SearchAudioItems();
    ASSERT_EQ(found.status, 200) << found.body;

    const std::map<std::string, AdvertisedResource> resources =
        AdvertisedResources(found.Out("Result"), {".forced.mp3"});

    // The two FLAC tracks, 1 s each.
    ASSERT_EQ(resources.size(), 2u) << found.Out("Result");
    for (const auto& [path, advertised] : resources) {
        SCOPED_TRACE(path);
        EXPECT_EQ(advertised.size, "32000");
        EXPECT_EQ(advertised.bitrate, "32000");

        const kittest::RawResponse whole = Get("GET", path, {});

        ASSERT_TRUE(whole.complete);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.Header("content-length"), advertised.size);
        EXPECT_EQ(std::to_string(whole.body.size()), advertised.size);
    }
}

// A player that GETs path from the server's port with a small receive
// buffer, takes the head and the first 1 MB of the body, takes nothing for
// pause, then reads to the end of the body (or until the server closes or
// sends nothing for a minute).
struct PausedGet {
    int status = 0;
    uint64_t length = 0;
    std::string body;
};

PausedGet GetWithPause(const std::string& path, std::chrono::milliseconds pause)
{
    PausedGet got;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return got;
    const int receiveBuffer = 16384;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(26125);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:26125\r\nConnection: close\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return got;
    }
    std::string bytes;
    size_t headEnd = std::string::npos;
    // Reads until want(bytes) holds; false when the server closed or sent
    // nothing for a minute first.
    auto readUntil = [&](const std::function<bool()>& want) {
        char buffer[65536];
        while (!want()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0)
                return false;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    constexpr size_t kFirst = 1024 * 1024;
    if (readUntil([&] { return (headEnd = bytes.find("\r\n\r\n")) != std::string::npos; })) {
        const std::string head = bytes.substr(0, headEnd);
        got.status = std::atoi(head.c_str() + head.find(' ') + 1);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t length = lower.find("\r\ncontent-length:");
        if (length != std::string::npos)
            got.length = std::strtoull(head.c_str() + length + 17, nullptr, 10);
        const size_t bodyStart = headEnd + 4;
        if (readUntil([&] { return bytes.size() >= bodyStart + std::min<uint64_t>(kFirst, got.length); })) {
            std::this_thread::sleep_for(pause);
            (void)readUntil([&] { return bytes.size() >= bodyStart + got.length; });
        }
        got.body = bytes.substr(bodyStart);
    }
    ::close(fd);
    return got;
}

// A player that pauses keeps its stream: with the stall time of the server
// set to a second, a player that takes the first 1 MB of a long FLAC, and of
// its WAV conversion, and then reads nothing for several stall times gets
// every byte afterwards (the server promises to keep such connections).
TEST_F(MediaServerEndToEnd, APausedPlayerGetsEveryByteOfALongTrackAfterward)
{
    const fs::path flac = music_ / "long" / "long-noise.flac";
    fs::create_directories(flac.parent_path());
    const testsupport::ProgramRun made = testsupport::RunProgram(
        "/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", flac.string(), "synth", "60", "whitenoise"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const testsupport::ProgramRun pcm =
        testsupport::RunProgram("/usr/bin/sox", {flac.string(), "-t", "raw", "-e", "signed", "-b", "16", "-"});
    ASSERT_EQ(pcm.exitCode, 0) << pcm.err;
    const std::string flacBytes = ReadBytes(flac);
    ASSERT_EQ(pcm.out.size(), 60u * 44100 * 4);

    ASSERT_TRUE(platform::ChildProcess::Spawn(
        {"/usr/bin/env", "TUNDO_STREAM_STALL_MS=1000", bin_ + "/Tundo-UPnP"}, supervisor_))
        << errno;
    ASSERT_TRUE(WaitForTracks(kFixtureTracks + 1, 240s)) << CountTracks(DataDir() / "FerndexMainDBv8.bin");
    const devicetest::SoapAnswer found = SearchAudioItems();
    ASSERT_EQ(found.status, 200) << found.body;
    std::string flacPath;
    for (const auto& [path, advertised] : AdvertisedResources(found.Out("Result"), {".flac"}))
        if (advertised.size == std::to_string(flacBytes.size()))
            flacPath = path;
    ASSERT_FALSE(flacPath.empty()) << found.Out("Result");
    const std::string wavePath = flacPath.substr(0, flacPath.size() - 5) + ".forced.wav";

    const PausedGet original = GetWithPause(flacPath, 6s);
    const PausedGet wave = GetWithPause(wavePath, 6s);

    EXPECT_EQ(original.status, 200);
    EXPECT_EQ(original.length, flacBytes.size());
    EXPECT_TRUE(original.body == flacBytes) << original.body.size() << " of " << flacBytes.size() << " bytes";
    EXPECT_EQ(wave.status, 200);
    EXPECT_EQ(wave.length, 44u + pcm.out.size());
    ASSERT_EQ(wave.body.size(), 44u + pcm.out.size());
    EXPECT_EQ(wave.body.substr(0, 4), "RIFF");
    EXPECT_TRUE(wave.body.compare(44, std::string::npos, pcm.out) == 0) << "the samples are the FLAC's";
}

} // namespace
