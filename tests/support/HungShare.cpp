/*
 * Runs the mirror program under unshare, so that its mount lives in a private namespace, then
 * reaches that mount through /proc and steers the mirror through its control pipe. The
 * availability check and the real start take their options from the same function, so the check
 * tries the same kind of namespace.
 */
#include "tests/support/HungShare.h"

#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// The unshare options that give the mirror a mount namespace of its own:
// root needs none more, another user a user namespace where it is root.
std::vector<std::string> PrivateMountOptions()
{
    if (::geteuid() == 0)
        return {"--mount", "--propagation", "private"};
    return {"--map-root-user", "--mount", "--propagation", "private"};
}

} // namespace

std::string HungShareUnavailable()
{
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fuse);
    std::vector<std::string> probe = PrivateMountOptions();
    // A program that does nothing shows whether the namespace can be made, without involving the
    // mirror.
    probe.push_back("/bin/true");
    const ProgramRun run = RunProgram(kUnshare, probe);
    if (run.exitCode != 0)
        return "no private mount namespace here: " + run.err;
    return std::string();
}

std::unique_ptr<HelperProcess> StartHungShare(const std::string& program, const std::string& source,
                                              const std::string& mount, const std::string& control,
                                              std::chrono::milliseconds limit)
{
    std::vector<std::string> args = PrivateMountOptions();
    args.insert(args.end(), {program, source, mount, control});
    // Without a fork option unshare replaces itself with the program, so the helper's Pid() is the
    // mirror's own, as PathOnHungShare needs.
    auto mirror = std::make_unique<HelperProcess>(kUnshare, args);
    if (!mirror->Started()) {
        ADD_FAILURE() << "the mirror could not be started";
        return nullptr;
    }
    const std::string line = mirror->ReadLine(limit);
    // An empty line, from a timeout or an early end, fails this comparison as well. Returning null
    // destroys the helper, which kills the child.
    if (line != "mounted " + mount) {
        ADD_FAILURE() << "the mirror did not mount " << mount << ": \"" << line << "\"";
        return nullptr;
    }
    return mirror;
}

std::string PathOnHungShare(pid_t mirror, const std::string& mount, const std::string& relative)
{
    // Mirror 42 with mount "/tmp/m" and relative "a/b" gives "/proc/42/root/tmp/m/a/b"; an empty
    // relative gives the mount itself.
    return "/proc/" + std::to_string(mirror) + "/root" + mount + (relative.empty() ? "" : "/" + relative);
}

bool CommandHungShare(const std::string& control, const std::string& line)
{
    std::ofstream pipe(control);
    pipe << line << "\n";
    return static_cast<bool>(pipe.flush());
}

} // namespace testsupport
