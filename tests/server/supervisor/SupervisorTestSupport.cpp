/*
 * Takes snapshots of a process's children from /proc, gives each child a role from its exact
 * command line, and polls until the wanted roles are seen or no child started from a given folder
 * is left. WaitForRoles and ReapOrphans both build on ChildrenOf and read /proc afresh on each
 * pass. A snapshot can be stale at once, since a listed process may end at any moment.
 */
#include "tests/server/supervisor/SupervisorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace supervisortest {

namespace {

std::vector<std::string> CommandLineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    // The kernel ends each argument with a zero byte, so an argument is stored when its zero is
    // met, empty ones included. A file that can't be read gives an empty list.
    for (char c : all) {
        if (c == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

bool IsHex32(const std::string& s)
{
    return s.size() == 32 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

} // namespace

std::vector<Process> ChildrenOf(pid_t parent)
{
    std::vector<Process> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the directory listing and this read; it is then skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...; comm may hold blanks, so read after ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // Skips the parenthesis and the blank after it: "42 (a b) S 7" leaves "S 7", so state is S
        // and ppid 7.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z')
            out.push_back({static_cast<pid_t>(std::stoi(name)), CommandLineOf(std::stoi(name))});
    }
    return out;
}

std::string Describe(const std::vector<Process>& processes)
{
    std::string out;
    for (const auto& p : processes) {
        out += std::to_string(p.pid) + ":";
        for (const auto& a : p.args)
            out += " " + a;
        out += "\n";
    }
    return out;
}

std::string RoleOf(const Process& p, const fs::path& bin)
{
    const auto& a = p.args;
    // The size is tested first, which keeps the indexes that follow in range.
    if (a.size() == 4 && a[0] == (bin / "Tundo-UPnP").string() && a[1] == "--webconfig" && a[2] == "--mutex" &&
        IsHex32(a[3]))
        return "webconfig";
    if (a.size() == 5 && a[0] == (bin / "Tundo-UPnP").string() && a[1] == "--iswatched" && a[3] == "--mutex" &&
        IsHex32(a[4]))
        return "server " + a[2];
    if (a.size() == 7 && a[0] == (bin / "Ferndex").string() && a[1] == "--tundoid" && a[3] == "--mutex" &&
        IsHex32(a[4]) && a[5] == "--ferndex-param")
        return "scanner " + a[2] + " " + a[6];
    return "unexpected";
}

std::map<std::string, Process> WaitForRoles(pid_t supervisor, const fs::path& bin, std::vector<std::string> wanted,
    std::chrono::seconds limit)
{
    std::sort(wanted.begin(), wanted.end());
    std::vector<Process> children;
    auto until = Clock::now() + limit;
    do {
        children = ChildrenOf(supervisor);
        std::vector<std::string> roles;
        std::map<std::string, Process> byRole;
        for (const auto& c : children) {
            roles.push_back(RoleOf(c, bin));
            // A second child with the same role is not added to the map, but it still counts in
            // roles, so an unwanted duplicate prevents a match.
            byRole.emplace(roles.back(), c);
        }
        std::sort(roles.begin(), roles.end());
        if (roles == wanted)
            return byRole;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    // This failure is not fatal: the calling test runs on with an empty map.
    ADD_FAILURE() << "children never matched; last seen:\n" << Describe(children);
    return {};
}

bool ReapOrphans(const fs::path& bin, std::chrono::milliseconds limit)
{
    auto until = Clock::now() + limit;
    for (;;) {
        // Collects any ended child of this process, so an exit status the caller still needs must
        // be fetched beforehand.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool left = false;
        // The arguments can be empty when a child ends during the scan, hence the test before
        // args[0].
        for (const auto& p : ChildrenOf(::getpid()))
            left = left || (!p.args.empty() && p.args[0].rfind(bin.string(), 0) == 0);
        if (!left)
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace supervisortest
