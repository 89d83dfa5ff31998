// The real server program, started as a user starts it, over a library
// scanned from audio files made at test time, browsed by the npm control
// point upnp-device-client (installed by scripts/deps.sh into build/node),
// with and without keep-alive, in a network namespace of the test's own.
#include "platform/ChildProcess.h"
#include "server/common/DefaultFiles.h"

#include "tests/server/device/DeviceTestSupport.h"
#include "tests/server/library/LibraryTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/QuitEvent.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::SetQuitEvent;

constexpr int kFixtureTracks = 19;

// The words of a line, split at blanks.
std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

class NodeClientEndToEnd : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        ASSERT_TRUE(fs::exists(fs::path(TUNDO_NODE_MODULES) / "upnp-device-client" / "package.json"))
            << "the npm test clients are missing from " << TUNDO_NODE_MODULES << ": run scripts/deps.sh";
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        ASSERT_TRUE(testsupport::EnableMulticast("lo"));
        SetQuitEvent(false);
        const fs::path& made = testsupport::FolderMadeOnce(
            "device-library", "/usr/bin/python3", {std::string(DEVICE_TEST_SOURCE_DIR) + "/make_device_library.py"});
        const fs::path music = Root() / "music";
        fs::copy(made, music, fs::copy_options::recursive);
        std::ofstream(Root() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music.string() << "\"\n";
    }

    void TearDown() override
    {
        if (supervisor_.IsStarted()) {
            SetQuitEvent(true);
            if (!supervisor_.WaitForExit(30000))
                supervisor_.Kill();
        }
        SetQuitEvent(false);
        LibraryTest::TearDown();
    }

    // The client's lines up to its last one (DONE, or why it stopped), and
    // its exit code.
    std::vector<std::string> RunClient(const char* mode, int& exitCode)
    {
        testsupport::HelperProcess client(
            "/usr/bin/node",
            {std::string(DEVICE_TEST_SOURCE_DIR) + "/node_client.js", TUNDO_NODE_MODULES,
             "http://127.0.0.1:26125/DeviceDescription.xml", mode},
            testsupport::HelperProcess::Output::StandardAndError);
        std::vector<std::string> lines;
        for (const auto until = Clock::now() + 240s; Clock::now() < until;) {
            const std::string line =
                client.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (line.empty())
                break;
            lines.push_back(line);
            if (line == "DONE" || line.starts_with("ERROR") || line.starts_with("CRASH"))
                break;
        }
        exitCode = client.WaitExit(30000ms);
        return lines;
    }

    platform::ChildProcess supervisor_;
};

TEST_F(NodeClientEndToEnd, TheNpmClientBrowsesTheRootAndAContainerWithAndWithoutKeepAlive)
{
    ASSERT_TRUE(platform::ChildProcess::Spawn({testsupport::BuiltProgramFolder() + "/Tundo-UPnP"}, supervisor_))
        << errno;
    // The client asks for the description at once: the server child must
    // take connections, which may come after the scan.
    const bool ready =
        devicetest::WaitForTracksAndServer(DataDir() / "FerndexMainDBv8.bin", kFixtureTracks, 26125, 240s);
    ASSERT_EQ(devicetest::CountTracks(DataDir() / "FerndexMainDBv8.bin"), kFixtureTracks);
    ASSERT_TRUE(ready) << "the server child never took connections";

    for (const char* mode : {"close", "keep-alive"}) {
        SCOPED_TRACE(mode);
        int exitCode = -1;
        const std::vector<std::string> lines = RunClient(mode, exitCode);
        std::string all;
        std::map<std::string, std::vector<std::string>> said; // first word -> the rest
        for (const std::string& line : lines) {
            all += line + "\n";
            std::vector<std::string> words = Words(line);
            if (!words.empty())
                said[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
        }
        ASSERT_EQ(lines.empty() ? "" : lines.back(), "DONE") << all;
        EXPECT_EQ(exitCode, 0) << all;
        EXPECT_EQ(all.find("DEVICE " + DefaultServerName(0).ToUtf8() + "\n"), 0u) << all;

        // The root: every child counted is listed and parsed, menus among them.
        const std::vector<std::string> root = said["ROOT"]; // returned, total, parsed, containers
        ASSERT_EQ(root.size(), 4u) << all;
        EXPECT_EQ(root[0], root[1]) << all;
        EXPECT_EQ(root[0], root[2]) << all;
        EXPECT_GT(std::stoi(root[3]), 0) << all;
        EXPECT_EQ(said["ROOT-META"], (std::vector<std::string>{"1", "1", "0"})) << all;
        // The first container the root lists: its children alike.
        const std::vector<std::string> container = said["CONTAINER"]; // returned, total, parsed, title
        ASSERT_GE(container.size(), 3u) << all;
        EXPECT_GT(std::stoi(container[0]), 0) << all;
        EXPECT_EQ(container[0], container[1]) << all;
        EXPECT_EQ(container[0], container[2]) << all;
        // A fault is an answer the client reads: HTTP status and UPnP error,
        // for an object that does not exist, and for a body that is not
        // whole XML (the client cuts it short).
        EXPECT_EQ(said["FAULT"], (std::vector<std::string>{"500", "800"})) << all;
        EXPECT_EQ(said["CUT"], (std::vector<std::string>{"500", "402"})) << all;

        // requests, connections, requests that went over a kept connection
        const std::vector<std::string> connections = said["CONNECTIONS"];
        ASSERT_EQ(connections.size(), 3u) << all;
        const int requests = std::stoi(connections[0]);
        EXPECT_EQ(requests, 6) << all; // description, SCPD, three Browse, the fault
        if (std::string(mode) == "close") {
            EXPECT_EQ(connections[1], connections[0]) << all;
            EXPECT_EQ(connections[2], "0") << all;
        } else {
            EXPECT_EQ(connections[1], "1") << all; // every request over one kept connection
        }
    }
}

} // namespace
