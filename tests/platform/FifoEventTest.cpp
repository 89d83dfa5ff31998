/*
 * Checks a named event kept as a FIFO in the runtime folder: one handle creates it, another opens
 * it by name, and setting or resetting through either is seen by both. Further tests cover names
 * and file types that are refused, and the creator's duty to remove the FIFO. The tests use
 * different event names, so that one left in the folder does not disturb another.
 */
#include "platform/FifoEvent.h"

#include "platform/RuntimeFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The runtime folder is the test program's private one (KernelObjectsTest.cpp).
fs::path RuntimeFile(const std::string& name)
{
    int fd = -1;
    fs::path folder;
    EXPECT_TRUE(platform::OpenRuntimeFolder(fd, folder));
    return folder / name;
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 only looks and does not wait.
    return ::poll(&p, 1, 0) == 1;
}

TEST(FifoEvent, SetAndResetReachTheOtherHandle)
{
    platform::FifoEvent created;
    platform::FifoEvent opened;
    ASSERT_TRUE(platform::FifoEvent::Create("FifoEventTest1", created));
    ASSERT_TRUE(platform::FifoEvent::Open("FifoEventTest1", opened));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(RuntimeFile("fifo.FifoEventTest1").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_FALSE(opened.IsSet());

    created.Set();
    created.Set();
    const bool setSeen = opened.IsSet();
    const bool readable = Readable(opened.Fd());
    opened.Reset();
    const bool stillSet = created.IsSet();
    // The FIFO is already empty here, so this reset must return without blocking on a read.
    opened.Reset();

    EXPECT_TRUE(setSeen);
    EXPECT_TRUE(readable);
    EXPECT_FALSE(stillSet) << "one reset clears however often it was set";
    EXPECT_FALSE(Readable(created.Fd()));
}

TEST(FifoEvent, RefusesWhatIsNotItsFifo)
{
    platform::FifoEvent first;
    ASSERT_TRUE(platform::FifoEvent::Create("FifoEventTest2", first));
    std::ofstream(RuntimeFile("fifo.FifoEventTest3")) << "plain file";
    // Leads to a real FIFO, so the refusal with EPERM has to come from the link and not from the
    // type of its target.
    fs::create_symlink(RuntimeFile("fifo.FifoEventTest2"), RuntimeFile("fifo.FifoEventTest4"));
    struct Case {
        const char* name;
        bool create;
        int err;
    };
    // The first case relies on the handle above still being alive, since its FIFO has to exist for
    // EEXIST.
    const Case cases[] = {
        {"FifoEventTest2", true, EEXIST},
        {"../FifoEventTest2", true, EINVAL},
        {"../FifoEventTest2", false, EINVAL},
        {"FifoEventMissing", false, ENOENT},
        {"FifoEventTest3", false, EPERM}, // a regular file
        {"FifoEventTest4", false, EPERM}, // a symbolic link to a FIFO
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FifoEvent event;
        errno = 0;

        const bool ok = c.create ? platform::FifoEvent::Create(c.name, event) : platform::FifoEvent::Open(c.name, event);

        EXPECT_FALSE(ok);
        EXPECT_EQ(c.err, errno);
        EXPECT_FALSE(event.IsValid());
    }
}

TEST(FifoEvent, TheCreatorTakesTheFifoAway)
{
    const fs::path path = RuntimeFile("fifo.FifoEventTest5");
    {
        platform::FifoEvent created;
        ASSERT_TRUE(platform::FifoEvent::Create("FifoEventTest5", created));
        {
            platform::FifoEvent opened;
            ASSERT_TRUE(platform::FifoEvent::Open("FifoEventTest5", opened));
        }
        EXPECT_TRUE(fs::exists(path)) << "an opener leaves it";
        // The duty to remove the FIFO moves along with the handle, so the path must survive the
        // move.
        platform::FifoEvent moved(std::move(created));
        EXPECT_TRUE(fs::exists(path));
        platform::FifoEvent other;
        ASSERT_TRUE(platform::FifoEvent::Create("FifoEventTest6", other));
        // The target gives up FifoEventTest5 and removes it, then takes over FifoEventTest6, which
        // Remove deletes below.
        moved = std::move(other);
        EXPECT_FALSE(fs::exists(path)) << "a move over the creator removes its FIFO";
        moved.Remove();
        EXPECT_FALSE(moved.IsValid());
    }

    EXPECT_FALSE(fs::exists(RuntimeFile("fifo.FifoEventTest6")));
}

} // namespace
