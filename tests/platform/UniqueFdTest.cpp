/*
 * Checks who closes a descriptor and when, using real descriptors on /dev/null. Ownership is
 * followed through destruction, move-assignment, release and duplication, and the kernel is asked
 * whether a number is still open.
 */
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// F_GETFD changes nothing and fails for a number that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndMoveAssignment)
{
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        platform::UniqueFd first(a);
        platform::UniqueFd second(b);

        // Two things happen here: the old a is closed at once, and b changes owner, so it must be
        // closed just once, at the end of the block.
        first = std::move(second);

        EXPECT_FALSE(IsOpen(a)) << "move-assignment must close the old descriptor";
        EXPECT_EQ(first.Get(), b);
        EXPECT_FALSE(second.IsValid());
    }
    EXPECT_FALSE(IsOpen(b));
}

TEST(UniqueFd, ReleaseGivesUpOwnership)
{
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    {
        platform::UniqueFd owner(a);
        EXPECT_EQ(owner.Release(), a);
    }
    EXPECT_TRUE(IsOpen(a));
    ::close(a);
}

} // namespace

namespace {

TEST(UniqueFd, DuplicateIsASecondCloseOnExecDescriptor)
{
    platform::UniqueFd original(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    platform::UniqueFd copy;

    ASSERT_TRUE(platform::DuplicateFd(original.Get(), copy)) << errno;

    EXPECT_NE(copy.Get(), original.Get());
    EXPECT_TRUE(::fcntl(copy.Get(), F_GETFD) & FD_CLOEXEC);
    platform::UniqueFd none;
    EXPECT_FALSE(platform::DuplicateFd(-1, none));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(none.IsValid());
}

TEST(UniqueFd, ClosingKeepsTheReasonOfAFailure)
{
    platform::UniqueFd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(owner.IsValid());
    // Stands for the error of an earlier call. Cleanup on a failure path must not replace it
    // before the caller reads it.
    errno = ENOSPC;

    owner.Reset();

    EXPECT_EQ(errno, ENOSPC);
}

} // namespace
