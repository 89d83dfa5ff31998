/*
 * Forks a child, moves it into a mount namespace of its own, runs the body there and hands back
 * its exit code. The child's memory is separate, so the reason of a failed setup travels to the
 * parent through a pipe. The mount functions act on the namespace of whichever process calls them,
 * so they belong inside the body.
 */
#include "tests/support/MountNamespace.h"

#include "tests/support/SafeFork.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool WriteProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as failure instead of
    // being continued.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Enters the namespaces; the reason of a failure goes through the pipe.
bool EnterPrivateMountNamespace(std::string& why)
{
    // The ids are read before unshare, because inside a new user namespace they are unmapped and
    // would no longer show the real user.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return false;
        }
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups is denied, so the order
        // matters. For user 1000 the map reads "0 1000 1": root inside is 1000 outside, for one
        // id.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = std::string("mapping the user: ") + std::strerror(errno);
            return false;
        }
    }
    // The new namespace starts with copies of the mounts that may still be shared with the
    // machine's; making them all private stops changes from spreading.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making / private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int RunInPrivateMountNamespace(const std::function<int()>& body, std::string& why)
{
    int reasons[2];
    if (::pipe2(reasons, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ForkWithOneThread("RunInPrivateMountNamespace");
    if (pid < 0) {
        ::close(reasons[0]);
        ::close(reasons[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(reasons[0]);
        std::string reason;
        if (!EnterPrivateMountNamespace(reason)) {
            [[maybe_unused]] ssize_t written = ::write(reasons[1], reason.data(), reason.size());
            ::_exit(120);
        }
        ::close(reasons[1]);
        ::_exit(body());
    }
    ::close(reasons[1]);
    char buffer[256];
    why.clear();
    // Reading ends when the last write end closes. The child closes its own before running the
    // body, so an empty reason means that the setup succeeded.
    for (ssize_t n; (n = ::read(reasons[0], buffer, sizeof buffer)) > 0;)
        why.append(buffer, static_cast<size_t>(n));
    ::close(reasons[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MountEmptyFileSystem(const std::string& folder, const std::string& size)
{
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

bool ResizeFileSystem(const std::string& folder, const std::string& size)
{
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) == 0;
}

bool BindMount(const std::string& source, const std::string& target)
{
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool RemountReadOnly(const std::string& target)
{
    // MS_BIND limits the change to this one mount point; without it the remount would address the
    // whole file system behind it.
    return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool Unmount(const std::string& folder)
{
    return ::umount2(folder.c_str(), 0) == 0;
}

} // namespace testsupport
