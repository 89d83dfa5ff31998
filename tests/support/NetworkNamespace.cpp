/*
 * Creates network namespaces with unshare, either for the calling thread or for a forked child,
 * and changes interface flags by ioctl. Both paths unshare before bringing lo up, because the
 * control socket belongs to the namespace that is current when it is created.
 */
#include "tests/support/NetworkNamespace.h"

#include "tests/support/SafeFork.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool AddInterfaceFlags(const char* name, short flags)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The flags are read first because SIOCSIFFLAGS replaces the whole set: writing only
    // IFF_MULTICAST would take a running interface down.
    bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | flags);
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

bool BringInterfaceUp(const char* name)
{
    return AddInterfaceFlags(name, IFF_UP);
}

bool EnableMulticast(const char* name)
{
    return AddInterfaceFlags(name, IFF_MULTICAST);
}

bool CanMakeNetworkNamespaces()
{
    return ::geteuid() == 0;
}

bool EnterPrivateNetworkNamespace(std::string& why)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    if (!BringInterfaceUp("lo")) {
        why = std::string("bringing lo up: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int RunInPrivateNetworkNamespace(const std::function<int()>& body, Loopback loopback)
{
    const pid_t pid = ForkWithOneThread("RunInPrivateNetworkNamespace");
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The child leaves through _exit, so the parent's exit handlers and buffered output copied
        // by the fork don't run or appear twice.
        if (::unshare(CLONE_NEWNET) != 0 || (loopback == Loopback::Up && !BringInterfaceUp("lo")))
            ::_exit(120);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // Only the low 8 bits of body's result survive, so 256 would read as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
