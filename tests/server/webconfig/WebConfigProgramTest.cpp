// The real server program run as the README says (the supervisor, which
// starts the web-configuration child), in a private network namespace and a
// private home, so that port 45537 and the supervisor's named objects meet no
// other test.
#include "tests/kit/KitTestSupport.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for the program before it gives up: a bound against
// hanging, generous for a loaded machine under the sanitizers.
constexpr auto kPatience = 60s;

constexpr const char* kStartLine = "Starting Tundo web interface at http://127.0.0.1:45537";

class WebConfigProgram : public webtest::SiteFixture {
protected:
    void SetUp() override
    {
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        SiteFixture::SetUp();
        filestest::IsolatedEnvironment::Set("XDG_RUNTIME_DIR", tree.Folder("run", 0700));
    }
    std::string LinkFile() const { return tree.Path("data/Tonewright/TundoConfigLink.txt"); }
    std::string Program() const { return testsupport::BuiltProgramFolder() + "/Tundo-UPnP"; }

    // Reads lines of the program's outputs until one begins with prefix;
    // that line, or empty when none came within limit.
    static std::string WaitForLine(testsupport::HelperProcess& program, const std::string& prefix,
                                   std::chrono::milliseconds limit, std::string* seen = nullptr)
    {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const std::string line = program.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (seen)
                *seen += line + "\n";
            if (line.rfind(prefix, 0) == 0)
                return line;
        }
        return {};
    }

    // Ends the supervisor as Ctrl-C does; it stops its children first.
    static void Stop(testsupport::HelperProcess& program)
    {
        ::kill(program.Pid(), SIGTERM);
        EXPECT_EQ(program.WaitExit(kPatience), 0);
    }
};

int ListenOn(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(WebConfigProgram, SupervisorPrintsTheSiteAddressOnceItListens)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    std::string why;
    ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
    testsupport::HelperProcess program(Program(), {}, testsupport::HelperProcess::Output::StandardAndError);
    ASSERT_TRUE(program.Started());
    std::string seen;
    EXPECT_EQ(WaitForLine(program, "Starting Tundo web interface", kPatience, &seen), kStartLine) << seen;
    // The link file follows the message.
    EXPECT_TRUE(concurrencytest::Eventually([&] { return filestest::Exists(LinkFile()); }, kPatience));
    EXPECT_EQ(filestest::ReadBytes(LinkFile()), "http://127.0.0.1:45537");
    EXPECT_EQ(filestest::ModeOf(LinkFile()), 0600u);

    kittest::RawClient client(45537);
    ASSERT_TRUE(client.Connected());
    client.Send(webtest::SiteRequest("GET", "/PIN", "127.0.0.1:45537"));
    const kittest::RawResponse page = client.Read();
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<b>PIN</b>"), std::string::npos);
    Stop(program);
}

TEST_F(WebConfigProgram, SaysOnceWhenThePortIsTakenAndListensSoonAfterItIsFree)
{
    TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
    std::string why;
    ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
    const int holder = ListenOn(45537);
    ASSERT_GE(holder, 0);
    testsupport::HelperProcess program(Program(), {}, testsupport::HelperProcess::Output::StandardAndError);
    ASSERT_TRUE(program.Started());
    std::string seen;
    const std::string failure = WaitForLine(program, "Tundo web interface: port 45537", kPatience, &seen);
    EXPECT_EQ(failure,
              "Tundo web interface: port 45537 cannot be used (Address already in use); trying again every 10 "
              "seconds")
        << seen;
    EXPECT_EQ(seen.find("Starting Tundo web interface"), std::string::npos) << seen;
    EXPECT_FALSE(filestest::Exists(LinkFile()));

    ::close(holder);
    seen.clear();
    // The program tries again every 10 s, as the line says, but a loaded
    // machine may be later than that; the site's own tests drive the retries
    // with a period of their choosing, so here the wait is only bounded
    // against hanging.
    EXPECT_EQ(WaitForLine(program, "Starting Tundo web interface", kPatience, &seen), kStartLine) << seen;
    EXPECT_EQ(seen.find("Tundo web interface: port"), std::string::npos) << "the failure is said once";
    EXPECT_TRUE(concurrencytest::Eventually([&] { return filestest::Exists(LinkFile()); }, kPatience));
    EXPECT_EQ(filestest::ReadBytes(LinkFile()), "http://127.0.0.1:45537");
    kittest::RawClient client(45537);
    client.Send(webtest::SiteRequest("GET", "/tundo.css", "localhost:45537"));
    EXPECT_EQ(client.Read().status, 200);
    Stop(program);
}

} // namespace
