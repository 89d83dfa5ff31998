#include "tests/support/NetTestServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

using nettest::Connection;
using nettest::Reply;
using nettest::Server;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs urlcat with the arguments and collects both outputs and the exit code.
Outcome RunUrlcat(const std::vector<std::string>& args)
{
    int out[2];
    int err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = {URLCAT_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, URLCAT_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    Outcome run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0)
            close(p.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Urlcat, PrintsBodyAndContentType)
{
    Server server(Reply("HTTP/1.0 200 OK\r\nContent-Type: audio/x-scpls\r\nContent-Length: 12\r\n\r\n[playlist]\r\n"));

    Outcome run = RunUrlcat({"--user-agent", "debugging", server.Url("/station.pls")});

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "[playlist]\r\n");
    EXPECT_NE(run.err.find("Content-Type: audio/x-scpls\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Address: " + server.Url("/station.pls")), std::string::npos) << run.err;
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(Reply(c.response));

        Outcome run = RunUrlcat({server.Url("/x")});

        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(Urlcat, RefusesLocalPathsAndBadUsage)
{
    EXPECT_EQ(RunUrlcat({"/etc/hostname"}).exitCode, 1);
    EXPECT_EQ(RunUrlcat({}).exitCode, 2);
    EXPECT_EQ(RunUrlcat({"--timeout", "abc", "http://127.0.0.1/"}).exitCode, 2);
}

} // namespace
