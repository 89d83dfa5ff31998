/*
 * Checks that a reserved TCP port is refused to a second caller until the first descriptor is
 * closed. Port 0 lets the system choose a free port, which is then read back from the socket, so
 * no fixed number can clash.
 */
#include "platform/TcpPort.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

uint16_t BoundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket address holds the port in network byte order.
    return ntohs(addr.sin_port);
}

TEST(TcpPort, ReservedPortCannotBeTakenTwiceAndIsFreedAfterwards)
{
    platform::UniqueFd first;
    ASSERT_TRUE(platform::ReserveTcpPort(0, first)) << "errno " << errno;
    uint16_t port = BoundPort(first.Get());
    platform::UniqueFd second;

    EXPECT_FALSE(platform::ReserveTcpPort(port, second));

    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(second.IsValid());
    first.Reset();
    EXPECT_TRUE(platform::ReserveTcpPort(port, second)) << "errno " << errno;
}

} // namespace
