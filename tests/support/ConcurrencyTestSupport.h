#pragma once

// Test support for threads and streams: waiting for what another thread makes
// true, and a pipe whose ends close with the test.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace concurrencytest {

// Waits up to 30 seconds (or limit) for a condition another thread or
// process makes true. The limit only keeps a broken test from hanging: the
// wait ends as soon as the condition holds, however loaded the machine. The
// condition is asked again every 2 ms (or every; longer for one that costs,
// such as one that opens a database).
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(2))
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// A pipe whose ends close with the test (or earlier, on request).
struct Pipe {
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeRead()
    {
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = -1;
    }
    void closeWrite()
    {
        if (writeEnd >= 0)
            ::close(writeEnd);
        writeEnd = -1;
    }
    int readEnd = -1;
    int writeEnd = -1;
};

} // namespace concurrencytest
