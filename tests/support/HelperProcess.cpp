/*
 * Spawns a child whose output goes into a pipe, cuts that output into lines, and ends or awaits
 * the child. Kill and WaitExit share reaped_: once either has collected the child, its process
 * number may belong to another process, so neither touches it again.
 */
#include "tests/support/HelperProcess.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

HelperProcess::HelperProcess(const std::string& program, const std::vector<std::string>& args, Output output)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack the close-on-exec flag, so they survive in the child while both
    // original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    if (output == Output::StandardAndError)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        pid_ = pid;
    // The parent's write end must be closed too, or ReadLine would never see the end of the output
    // after the child has gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
}

HelperProcess::~HelperProcess()
{
    Kill();
    if (out_ >= 0)
        ::close(out_);
}

std::string HelperProcess::ReadLine(std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is served before the clock is checked. A chunk "a\nb" returns "a" and
        // keeps "b" until its line end arrives.
        auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0)
            return {};
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time is
        // worked out anew.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[256];
        ssize_t got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0)
            return {};
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

void HelperProcess::Kill()
{
    if (pid_ <= 0 || reaped_)
        return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

int HelperProcess::WaitExit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0 || reaped_)
        return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status;
        // With WNOHANG the call returns 0 while the child still runs, so the loop can keep to its
        // limit.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace testsupport
