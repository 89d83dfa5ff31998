/*
 * Binds an IPv4 socket and hands it over only after bind succeeds, so a failure leaves out
 * unchanged.
 */
#include "platform/TcpPort.h"

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

bool ReserveTcpPort(uint16_t port, UniqueFd& out)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // With port 0 the kernel picks a free port itself.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    out = std::move(fd);
    return true;
}

} // namespace platform
