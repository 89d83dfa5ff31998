/*
 * Checks creation by name, ownership and release of XMutex, and the XMutexLock guard over it. Two
 * objects created with one name share one mutex, which lets a test see through the second whether
 * the first let go. Those attempts run on another thread with a 30 second limit, so a mutex that
 * was never released fails the test instead of hanging it.
 */
#include "foundation/threads/XMutex.h"

#include "tests/support/RuntimeTestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using std::chrono::milliseconds;

// Registered while statics are initialised, before the tests run; GoogleTest takes ownership and
// deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);

// The process id and test name keep parallel runs and other tests off the same mutex. Call it from
// a running test, as current_test_info is null outside one.
std::string UniqueName(const char* base)
{
    return std::string(base) + "-" + std::to_string(::getpid()) + "-"
        + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(XMutex, CreateReportsCreatedThenExisted)
{
    std::string name = UniqueName("x");
    std::u16string wide(name.begin(), name.end());
    XMutex first;
    XMutex second;

    EXPECT_EQ(first.Create(wide.c_str()), XMutex::CreateResult::created);
    // The wide and narrow forms of a name must reach the same mutex.
    EXPECT_EQ(second.Create(name.c_str()), XMutex::CreateResult::existed);

    EXPECT_FALSE(first.Existed());
    EXPECT_TRUE(second.Existed());
    EXPECT_FALSE(first.IsOwned());
}

TEST(XMutex, ACreateThatFailsLeavesNoLock)
{
    XMutex bad;
    EXPECT_EQ(bad.Create(u"no/slashes"), XMutex::CreateResult::failed);
    EXPECT_FALSE(bad.IsValid());
    EXPECT_FALSE(bad.Wait(0));

    XMutex nonAscii;
    EXPECT_EQ(nonAscii.Create(u"caf\u00e9"), XMutex::CreateResult::failed);
    EXPECT_FALSE(nonAscii.Existed());
}

TEST(XMutex, UnnamedMutexExcludesOtherThreads)
{
    XMutex m;
    // The cast picks the overload, as a bare nullptr fits both pointer types.
    ASSERT_EQ(m.Create(static_cast<const char16_t*>(nullptr)), XMutex::CreateResult::created);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                XMutexLock lock(m);
                EXPECT_TRUE(lock.IsHeld());
                int now = ++inside;
                // Each holder should count itself alone, so now is 1; two threads inside together
                // would give 2.
                most = std::max(most.load(), now);
                --inside;
            }
        });
    }
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(most, 1);
}

TEST(XMutex, WaitOwnsAndReleaseFreesForAnotherThread)
{
    XMutex m;
    ASSERT_NE(m.Create(UniqueName("x").c_str()), XMutex::CreateResult::failed);

    ASSERT_TRUE(m.Wait());
    EXPECT_TRUE(m.IsOwned());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = m.Wait(20); }).join();
    EXPECT_FALSE(otherGotIt);

    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release()) << "not owned any more";
    XMutexLock lock(m);
    EXPECT_TRUE(lock.IsHeld());
}

TEST(XMutex, DestructionReleasesAnOwnedMutex)
{
    std::string name = UniqueName("x");
    XMutex keeper;
    // Keeps the name open so that the mutex outlives owner.
    ASSERT_NE(keeper.Create(name.c_str()), XMutex::CreateResult::failed);
    {
        XMutex owner;
        ASSERT_NE(owner.Create(name.c_str()), XMutex::CreateResult::failed);
        ASSERT_TRUE(owner.Wait());
    }

    bool free = false;
    std::thread([&] {
        free = keeper.Wait(30000);
        keeper.Release();
    }).join();
    EXPECT_TRUE(free);
}

TEST(XMutex, RecreatingReleasesTheOldMutex)
{
    std::string first = UniqueName("a");
    XMutex m;
    ASSERT_NE(m.Create(first.c_str()), XMutex::CreateResult::failed);
    ASSERT_TRUE(m.Wait());

    ASSERT_NE(m.Create(UniqueName("b").c_str()), XMutex::CreateResult::failed);

    EXPECT_FALSE(m.IsOwned());
    XMutex other;
    // Whether this creates or finds the first name doesn't matter; a mutex still held would make
    // the wait below time out.
    ASSERT_NE(other.Create(first.c_str()), XMutex::CreateResult::failed);
    bool free = false;
    std::thread([&] {
        free = other.Wait(30000);
        other.Release();
    }).join();
    EXPECT_TRUE(free);
}

TEST(XMutexLock, GivenNoMutexLocksNothing)
{
    XMutex never;

    XMutexLock none(nullptr);
    XMutexLock uncreated(never);

    EXPECT_FALSE(none.IsHeld());
    EXPECT_FALSE(uncreated.IsHeld());
}

} // namespace
