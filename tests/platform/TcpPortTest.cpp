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
    return ntohs(addr.sin_port);
}

TEST(TcpPort, ReservedPortCannotBeTakenTwiceAndIsFreedAfterwards)
{
    int err = 0;
    platform::UniqueFd first = platform::ReserveTcpPort(0, err);
    ASSERT_TRUE(first.IsValid()) << "errno " << err;
    uint16_t port = BoundPort(first.Get());

    platform::UniqueFd second = platform::ReserveTcpPort(port, err);

    EXPECT_FALSE(second.IsValid());
    EXPECT_EQ(err, EADDRINUSE);
    first.Reset();
    EXPECT_TRUE(platform::ReserveTcpPort(port, err).IsValid()) << "errno " << err;
}

} // namespace
