/*
 * Runs a program with both outputs captured through pipes, and keeps folders that such programs
 * make. RunProgram builds the argument and environment arrays, spawns the child, drains the pipes
 * until both end or the limit passes, then reaps the child and turns its status into an exit code.
 * FolderMadeOnce goes through RunProgram and remembers the result in a static map guarded by a
 * mutex.
 */
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// The environment of this process with the given entries put in (replacing
// an entry of the same name).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra)
{
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra) {
            // The name keeps its '=', so "PATH=/bin" replaces "PATH=..." but leaves "PATHEXT=..."
            // alone.
            const auto name = x.substr(0, x.find('=') + 1);
            replaced = replaced || entry.compare(0, name.size(), name) == 0;
        }
        if (!replaced)
            all.push_back(entry);
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged until the
// spawn. The closing null ends the array as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& extraEnvironment, std::chrono::milliseconds limit)
{
    ProgramRun run;
    int out[2];
    int err[2];
    // Close-on-exec drops the pipe's own descriptors in the child; the copies that dup2 puts on 1
    // and 2 lack the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argvTexts = {program};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = EnvironmentWith(extraEnvironment);
    std::vector<char*> argv = Pointers(argvTexts);
    std::vector<char*> envp = Pointers(envTexts);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next: while it held one, its own reads would never see
    // end of data.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);

    // Both pipes are watched together, so a child that fills one can't block while the parent
    // waits on the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto until = std::chrono::steady_clock::now() + limit;
    int open = 2;
    bool late = false;
    while (spawned == 0 && open > 0) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as late.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    if (spawned != 0)
        return run;
    if (late)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first, since a child killed here would otherwise report 128 + 9 = 137.
    if (late)
        run.exitCode = -1;
    else if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.exitCode = 128 + WTERMSIG(status);
    return run;
}

std::string BuiltProgramFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

namespace {

// The folders made once, removed when the program ends.
struct MadeFolders {
    ~MadeFolders()
    {
        for (const auto& [name, folder] : folders) {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
    std::mutex lock;
    std::map<std::string, std::filesystem::path> folders;
};

} // namespace

const std::filesystem::path& FolderMadeOnce(const std::string& name, const std::string& program,
                                            const std::vector<std::string>& args)
{
    static MadeFolders made;
    // Held while the program runs, so a second thread asking for the same name waits and then
    // finds the folder.
    std::lock_guard guard(made.lock);
    const auto found = made.folders.find(name);
    if (found != made.folders.end())
        return found->second;
    // The process id keeps test programs running at the same time apart: name "x" in process 42
    // gives "tundo-x-42".
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tundo-" + name + "-" + std::to_string(::getpid()));
    std::vector<std::string> all = args;
    all.push_back(folder.string());
    const ProgramRun run = RunProgram(program, all);
    // A failed run is recorded but doesn't return, so the folder is still remembered and later
    // calls don't run the program again.
    EXPECT_EQ(0, run.exitCode) << program << " made no " << name << ": " << run.err;
    // Map elements don't move on later inserts, so the returned reference stays valid until the
    // static map is destroyed.
    return made.folders.emplace(name, folder).first->second;
}

} // namespace testsupport
