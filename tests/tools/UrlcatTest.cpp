/*
 * Runs the urlcat program against a scripted test server and checks its exit code, standard output
 * and standard error. A test that needs a server starts it first, since its Url() supplies the
 * address for the command line. The cases expect 0 for a complete body, 1 for an address that
 * could not be opened, 2 for bad usage and 3 for a body that broke off.
 */
#include "tests/support/NetTestServer.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::Connection;
using nettest::Reply;
using nettest::Server;

// Runs urlcat with the arguments and collects both outputs and the exit code.
testsupport::ProgramRun RunUrlcat(const std::vector<std::string>& args)
{
    return testsupport::RunProgram(URLCAT_PROGRAM, args);
}

TEST(Urlcat, PrintsBodyAndContentType)
{
    Server server(Reply("HTTP/1.0 200 OK\r\nContent-Type: audio/x-scpls\r\nContent-Length: 12\r\n\r\n[playlist]\r\n"));

    testsupport::ProgramRun run = RunUrlcat({"--user-agent", "debugging", server.Url("/station.pls")});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "[playlist]\r\n");
    // The reply ends this header with "\r\n", so the match also requires that the carriage return
    // is not printed.
    EXPECT_NE(run.err.find("Content-Type: audio/x-scpls\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Address: " + server.Url("/station.pls")), std::string::npos) << run.err;
    // Must stop the test on failure, because the next line indexes the first request.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("user-agent: debugging\r\n"), std::string::npos);
}

TEST(Urlcat, ExitCodes)
{
    struct Case {
        const char* name;
        std::string response;
        int exitCode;
        std::string out;
    } const cases[] = {
        {"not found", "HTTP/1.0 404 Not Found\r\n\r\n", 1, ""},
        {"cut off", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 3, "abc"},
    };
    // A body of 3 bytes where 10 were announced gives 3, yet "abc" is still printed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Reply(c.response));

        testsupport::ProgramRun run = RunUrlcat({server.Url("/x")});

        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

// A refused open names its reason, not "error 0".
TEST(Urlcat, RefusedRedirectsNameTheirReason)
{
    Server server(Reply("HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n"));

    testsupport::ProgramRun run = RunUrlcat({server.Url("/a")});

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("(error 12006: redirect to an address that is not http:// or https://)"), std::string::npos)
        << run.err;
}

// A server that trickles its body is cut off within the time-out (and the
// little the trickled bytes add), with the reason; the body sent so far is
// printed.
TEST(Urlcat, ATricklingServerIsCutOff)
{
    // Declared before the server, so it outlives the handler that refers to it.
    std::atomic<bool> sentAll{false};
    Server server([&](Server& s, Connection& c, int) {
        s.Record(c.ReadHead());
        if (!c.Write("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n"))
            return;
        // At least 20 s in all, but each gap is only 20 ms: a 1000 ms limit on single reads would
        // not trip.
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!c.Write("t"))
                return;
        }
        sentAll = true;
    });

    testsupport::ProgramRun run = RunUrlcat({"--timeout", "1000", server.Url("/slow")});

    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("the body broke off (error 10060: timed out)"), std::string::npos) << run.err;
    EXPECT_LT(run.out.size(), 1000u);
    // How many bytes arrive depends on timing, so only their content is fixed.
    EXPECT_EQ(run.out, std::string(run.out.size(), 't'));
    EXPECT_FALSE(sentAll);
}

TEST(Urlcat, RefusesLocalPathsAndBadUsage)
{
    // A path without a scheme counts as a failed open, not as bad usage.
    EXPECT_EQ(RunUrlcat({"/etc/hostname"}).exitCode, 1);
    EXPECT_EQ(RunUrlcat({}).exitCode, 2);
    EXPECT_EQ(RunUrlcat({"--timeout", "abc", "http://127.0.0.1/"}).exitCode, 2);
}

} // namespace
