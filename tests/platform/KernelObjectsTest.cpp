/*
 * Checks runtime-folder rules, named mutexes, named events and file locks, partly inside one
 * process and partly against helper processes that are killed or left to finish. Named objects are
 * backed by files in the runtime folder, so some tests list that folder, plant a symlink in it or
 * lock a file there themselves. Tests with a helper usually read its status line first, because
 * only that line proves the helper has opened or taken the object. Long limits such as 30 seconds
 * bound a wait that went wrong and are not expected durations. Results written by a thread are
 * read after join, which orders the accesses.
 */
#include "platform/Event.h"
#include "platform/EventFd.h"
#include "platform/Mutex.h"
#include "platform/RuntimeFolder.h"
#include "tests/support/HelperProcess.h"
#include "platform/FileLock.h"
#include "platform/UniqueFd.h"
#include "platform/internal/FileLockWait.h"
#include "tests/support/RuntimeTestEnvironment.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::HelperProcess;

// Registration runs during static initialisation, before the tests start. GoogleTest takes
// ownership of the pointer and deletes it, so nothing here may.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);

const std::string helper = KERNEL_OBJECT_HELPER;

// The runtime folder of this process.
std::filesystem::path OpenedRuntimeFolder()
{
    // The descriptor is deliberately left open: repeated calls return the same one for the life of
    // the process, so closing it would pull it away from every later user.
    int fd = -1;
    std::filesystem::path folder;
    EXPECT_TRUE(platform::OpenRuntimeFolder(fd, folder)) << errno;
    return folder;
}

// A name no other test uses, so that the tests stay independent.
std::string UniqueName(const char* base)
{
    // The process id separates test runs going on at once and the test name separates tests within
    // a run: base "m" in process 42 gives "m-42-" plus the test name. It must be called while a
    // test runs, since current_test_info() is null otherwise. The same base gives the same name
    // again within one test.
    return std::string(base) + "-" + std::to_string(::getpid()) + "-"
        + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// ---- runtime folder ----

TEST(RuntimeFolder, LiesUnderXdgRuntimeDirOrTmp)
{
    // Copied into a string because the setenv calls below may invalidate the pointer that getenv
    // returned. The last line of the test puts the value back for the tests that follow.
    std::string saved = std::getenv("XDG_RUNTIME_DIR");

    EXPECT_EQ(platform::RuntimeFolderPath(), std::filesystem::path(saved) / "Tundo");
    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    // A relative path counts as if the variable were unset: both lead to the folder in /tmp, which
    // carries the effective user id to keep users apart.
    EXPECT_EQ(platform::RuntimeFolderPath(), "/tmp/Tundo-" + std::to_string(::geteuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::RuntimeFolderPath(), "/tmp/Tundo-" + std::to_string(::geteuid()));

    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(RuntimeFolder, IsCreatedPrivate)
{
    int fd = -1;
    std::filesystem::path folder;
    ASSERT_TRUE(platform::OpenRuntimeFolder(fd, folder)) << errno;

    // lstat does not follow links, so a symlink to a good directory would fail the S_ISDIR check
    // instead of passing as its target.
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_GE(fd, 0);
    int again = -1;
    std::filesystem::path same;
    ASSERT_TRUE(platform::OpenRuntimeFolder(again, same));
    EXPECT_EQ(again, fd) << "opened once for the life of the process";
}

TEST(RuntimeFolder, RefusesASymlinkAWideModeAndAnotherOwner)
{
    auto base = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "checks";
    // Leftovers of an earlier run have to go first, because create_directory_symlink throws when
    // the link already exists.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto real = base / "real";
    ::mkdir(real.c_str(), 0700);
    auto link = base / "link";
    std::filesystem::create_directory_symlink(real, link);
    // mkdir applies the umask to its mode, so the chmod afterwards is what makes the mode exactly
    // 0755.
    auto wide = base / "wide";
    ::mkdir(wide.c_str(), 0700);
    ::chmod(wide.c_str(), 0755);

    // The plain 0700 folder is accepted first. Each refusal below then comes from the one property
    // that differs, and the link even points to this same accepted folder.
    platform::UniqueFd fd;
    EXPECT_TRUE(platform::OpenPrivateFolder(real, fd)) << errno;
    EXPECT_TRUE(fd.IsValid());
    platform::UniqueFd refused;
    EXPECT_FALSE(platform::OpenPrivateFolder(link, refused));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(platform::OpenPrivateFolder(wide, refused));
    EXPECT_EQ(errno, EPERM);
    // Only root can give a folder to another user, so other users skip this part. The mode stays
    // 0700, which leaves the owner as the only reason to refuse.
    if (::geteuid() == 0) {
        auto foreign = base / "foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::OpenPrivateFolder(foreign, refused));
        EXPECT_EQ(errno, EPERM);
    }
    // The same object went through every refused call, so this shows that a refusal hands out no
    // descriptor.
    EXPECT_FALSE(refused.IsValid());
}

TEST(RuntimeFolder, ObjectNamesAreChecked)
{
    // Names become parts of file names in the runtime folder, which is why a slash, a leading dot
    // or an empty name must not pass.
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {.name = "TundoVantoroRunning", .valid = true},
        {.name = "{823BFBCE-8AEC-4BF8-B502-2057041E9BB2}", .valid = true},
        {.name = "0123456789ABCDEF0123456789ABCDEF", .valid = true},
        {.name = "TundoEventClearLogsUPnP-3", .valid = true},
        {.name = "", .valid = false},
        {.name = "../escape", .valid = false},
        {.name = "a/b", .valid = false},
        {.name = ".hidden", .valid = false},
        {.name = "with space", .valid = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::IsValidObjectName(c.name), c.valid);
    }
    // All 101 characters are allowed ones, so the length alone causes the refusal.
    EXPECT_FALSE(platform::IsValidObjectName(std::string(101, 'A')));
}

// ---- mutex, in one process ----

TEST(NamedMutex, SecondCreateInTheProcessReportsExisted)
{
    std::string name = UniqueName("m");
    platform::Mutex::Origin first, second;

    platform::Mutex a;
    ASSERT_TRUE(platform::Mutex::Create(name, a, &first)) << errno;
    // The first handle must still be open at this point, because existence depends on live
    // handles.
    platform::Mutex b;
    ASSERT_TRUE(platform::Mutex::Create(name, b, &second)) << errno;

    EXPECT_EQ(first, platform::Mutex::Origin::created);
    EXPECT_EQ(second, platform::Mutex::Origin::existed);
}

TEST(NamedMutex, ACreateThatFailsIsAnError)
{
    std::string name = UniqueName("planted");
    // create_symlink throws if the path exists, so a leftover is removed first. The link takes the
    // place of the ".open" file that Create uses for this name.
    std::filesystem::remove(OpenedRuntimeFolder() / ("mutex." + name + ".open"));
    std::filesystem::create_symlink("/dev/null", OpenedRuntimeFolder() / ("mutex." + name + ".open"));
    platform::Mutex mutex;

    EXPECT_FALSE(platform::Mutex::Create("bad/name", mutex));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(platform::Mutex::Create(name, mutex)) << "a planted symlink must not be followed";
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(mutex.IsValid());
    std::filesystem::remove(OpenedRuntimeFolder() / ("mutex." + name + ".open"));
}

TEST(NamedMutex, IsRecursiveForTheOwnerAndExcludesOtherThreads)
{
    // The empty name makes an unnamed mutex, which has to follow the same rules of recursion and
    // exclusion.
    for (std::string name : {UniqueName("m"), std::string()}) {
        SCOPED_TRACE(name.empty() ? "unnamed" : "named");
        platform::Mutex m;
        ASSERT_TRUE(platform::Mutex::Create(name, m)) << errno;
        ASSERT_EQ(m.Acquire(), platform::Mutex::WaitResult::acquired);
        ASSERT_EQ(m.Acquire(0), platform::Mutex::WaitResult::acquired) << "the owner acquires again";

        platform::Mutex::WaitResult other{};
        // Joining at once means the attempt is over before the next line, so other needs no lock.
        // The 30 ms run out because this thread still holds two levels.
        std::thread([&] { other = m.Acquire(30); }).join();
        EXPECT_EQ(other, platform::Mutex::WaitResult::timeout);

        // Two acquires need two releases: the count goes from 2 to 1, where the mutex is still
        // owned, then to 0, and a third release has nothing to drop.
        EXPECT_TRUE(m.Release());
        EXPECT_TRUE(m.IsOwnedByThisProcess()) << "one level is still held";
        EXPECT_TRUE(m.Release());
        EXPECT_FALSE(m.Release()) << "nothing left to release";
        std::thread([&] {
            other = m.Acquire(30000);
            EXPECT_TRUE(m.Release());
        }).join();
        EXPECT_EQ(other, platform::Mutex::WaitResult::acquired);
    }
}

// Recursion is tied to the acquiring thread, but a release is accepted from any thread of the
// process.
TEST(NamedMutex, ReleaseWorksFromAnotherThread)
{
    platform::Mutex m;
    ASSERT_TRUE(platform::Mutex::Create(UniqueName("m"), m)) << errno;
    ASSERT_EQ(m.Acquire(), platform::Mutex::WaitResult::acquired);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        acquired = m.Acquire(30000) == platform::Mutex::WaitResult::acquired;
        (void)m.Release();
    });

    bool released = false;
    // The waiter can succeed only after this release, whether it was already blocked or had not
    // yet started to wait.
    std::thread([&] { released = m.Release(); }).join();
    waiter.join();

    EXPECT_TRUE(released);
    EXPECT_TRUE(acquired);
}

TEST(NamedMutex, TwoHandlesOfOneNameShareOwnership)
{
    std::string name = UniqueName("m");
    platform::Mutex a;
    ASSERT_TRUE(platform::Mutex::Create(name, a)) << errno;
    platform::Mutex b;
    ASSERT_TRUE(platform::Mutex::Create(name, b)) << errno;

    // Both handles see the same owner, so the acquire through b adds a second level instead of
    // waiting. Each level then takes its own release.
    ASSERT_EQ(a.Acquire(), platform::Mutex::WaitResult::acquired);

    EXPECT_EQ(b.Acquire(0), platform::Mutex::WaitResult::acquired) << "the same thread must not deadlock on itself";
    EXPECT_TRUE(b.Release());
    EXPECT_TRUE(a.Release());
}

// ---- mutex and event across processes ----

TEST(NamedMutex, AHolderKilledWithSigkillFreesItForAWaiter)
{
    std::string name = UniqueName("m");
    HelperProcess holder(helper, {"hold-mutex", name});
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadLine(milliseconds(30000)), "held");
    platform::Mutex::Origin origin;
    platform::Mutex m;
    ASSERT_TRUE(platform::Mutex::Create(name, m, &origin)) << errno;
    EXPECT_EQ(origin, platform::Mutex::Origin::existed) << "a live process has it open";
    ASSERT_EQ(m.Acquire(50), platform::Mutex::WaitResult::timeout) << "the holder must really hold it";
    std::atomic<bool> acquired{false};
    // A plain variable is enough: the waiter writes it before it ends and this thread reads it
    // after join.
    Clock::time_point acquiredAt;
    std::thread waiter([&] {
        acquired = m.Acquire(60000) == platform::Mutex::WaitResult::acquired;
        acquiredAt = Clock::now();
    });
    // Gives the waiter time to block before the kill. If it is slower than that, the test still
    // passes but covers an acquire of a mutex that is already free.
    std::this_thread::sleep_for(milliseconds(100));

    // Taken before the kill, so the difference covers the holder's death as well as the waking of
    // the waiter.
    auto killedAt = Clock::now();
    holder.Kill();
    waiter.join();

    // Acquired, not timed out: the holder's death freed it (bench_reaction
    // measures how soon).
    EXPECT_TRUE(acquired);
    // The bound is half the waiter's limit of 60 seconds, so a wait that merely ran long cannot
    // pass.
    EXPECT_LT(acquiredAt - killedAt, std::chrono::seconds(30));
    EXPECT_TRUE(m.Release());
}

// A child waits for its parent's mutex and for a stop signal at once: the
// wait ends on whichever comes, without polling in between.
TEST(NamedMutex, AWaitWithAnAbortDescriptorEndsOnTheAbortOrOnTheRelease)
{
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "release");
        std::string name = UniqueName("m");
        HelperProcess holder(helper, {"hold-mutex", name});
        ASSERT_EQ(holder.ReadLine(milliseconds(30000)), "held");
        platform::Mutex m;
        ASSERT_TRUE(platform::Mutex::Create(name, m)) << errno;
        platform::EventFd stop;
        ASSERT_TRUE(platform::EventFd::Create(stop));
        // Starts as failed, which neither case expects, so a result that was never stored cannot
        // pass.
        std::atomic<platform::Mutex::WaitResult> result{platform::Mutex::WaitResult::failed};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            result = m.AcquireUnless(stop.Fd());
            done = true;
        });
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(done) << "the wait ended while the mutex was held";

        if (abort)
            stop.Signal();
        else
            holder.Kill();
        waiter.join();

        EXPECT_EQ(result, abort ? platform::Mutex::WaitResult::aborted : platform::Mutex::WaitResult::acquired);
        // An aborted wait must leave this process without ownership. That is also why the release
        // below belongs to the other case only.
        EXPECT_EQ(m.IsOwnedByThisProcess(), !abort);
        if (!abort) {
            EXPECT_TRUE(m.Release());
        }
    }
}

TEST(NamedMutex, AnUntimedWaitEndsWhenTheHolderIsKilled)
{
    std::string name = UniqueName("m");
    HelperProcess holder(helper, {"hold-mutex", name});
    ASSERT_EQ(holder.ReadLine(milliseconds(30000)), "held");
    platform::Mutex m;
    ASSERT_TRUE(platform::Mutex::Create(name, m)) << errno;
    Clock::time_point acquiredAt;
    std::thread waiter([&] {
        (void)m.Acquire();
        acquiredAt = Clock::now();
    });
    std::this_thread::sleep_for(milliseconds(100));

    auto killedAt = Clock::now();
    holder.Kill();
    // Acquire() has no time limit, so a missed death would show as a join that does not return
    // rather than as a failed check.
    waiter.join();

    // The wait has no limit: only the holder's death can end it.
    EXPECT_LT(acquiredAt - killedAt, std::chrono::seconds(30));
}

// The holder's descriptor that the waiter's sleep hook below unlocks.
std::atomic<int> unlockBeforeSleep{-1};

// A holder that closes its lock file just after a waiter's try failed but
// before the waiter's watch exists: the kernel reports that close to nobody,
// and drops the lock a moment after the report. The hook reproduces that
// order exactly: the lock is dropped (LOCK_UN, no close) once the watch
// exists and the next try has failed, so no report ever reaches the waiter.
// The wait must still end; the abort descriptor only bounds a wait that
// missed the release.
TEST(NamedMutex, AnUntimedWaitSeesAReleaseThatCameBeforeItsWatch)
{
    const std::string name = UniqueName("m");
    platform::Mutex m;
    ASSERT_TRUE(platform::Mutex::Create(name, m)) << errno;
    // A second open of the lock file holds the lock as another process would.
    platform::UniqueFd holder(
        ::open((OpenedRuntimeFolder() / ("mutex." + name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder) << errno;
    // flock locks belong to an open file description, not to a process, so this separate open
    // conflicts with the mutex's own descriptor even though both live in one process.
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0) << errno;
    // Must be set before the waiter starts, since the hook runs on the waiter's thread and does
    // nothing when it finds -1.
    unlockBeforeSleep = holder.Get();
    platform::internal::SetLockWaitSleepHookForTesting([] {
        // The exchange takes the descriptor out, so the unlock happens once even if the waiter
        // sleeps several times.
        const int fd = unlockBeforeSleep.exchange(-1);
        if (fd >= 0)
            (void)::flock(fd, LOCK_UN);
    });
    platform::EventFd stop;
    ASSERT_TRUE(platform::EventFd::Create(stop));

    // Guards result and done. The waiter takes it only after its wait has ended, so it never holds
    // it while blocked on the mutex.
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    platform::Mutex::WaitResult result = platform::Mutex::WaitResult::failed;
    std::thread waiter([&] {
        const auto r = m.AcquireUnless(stop.Fd());
        std::lock_guard guard(lock);
        result = r;
        done = true;
        changed.notify_all();
    });
    {
        std::unique_lock guard(lock);
        // The predicate covers a waiter that finished before this line and spurious wakeups. On a
        // timeout the signal ends the wait as aborted, so the join below returns and the test
        // fails instead of hanging.
        if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return done; }))
            stop.Signal();
    }
    waiter.join();
    // Cleared only after the join, because until then the waiter may still call the hook.
    platform::internal::SetLockWaitSleepHookForTesting(nullptr);

    // -1 shows that the hook ran. Without this check, an acquire that never reached the sleep
    // would pass without testing the intended order.
    EXPECT_EQ(unlockBeforeSleep.load(), -1) << "the waiter never slept";
    EXPECT_EQ(result, platform::Mutex::WaitResult::acquired) << "the wait missed the release";
    if (result == platform::Mutex::WaitResult::acquired) {
        EXPECT_TRUE(m.Release());
    }
}

TEST(NamedMutex, ExistedOnlyWhileALiveProcessHasItOpen)
{
    std::string name = UniqueName("m");
    {
        // The block ends the helper while it still holds the mutex, so it never closes its handle
        // and its files remain for the Create below to find.
        HelperProcess holder(helper, {"hold-mutex", name});
        ASSERT_EQ(holder.ReadLine(milliseconds(30000)), "held");
    } // killed here, leaving its files behind

    platform::Mutex::Origin origin;
    platform::Mutex m;
    ASSERT_TRUE(platform::Mutex::Create(name, m, &origin)) << errno;

    EXPECT_EQ(origin, platform::Mutex::Origin::created) << "files of a dead process do not make it exist";
    EXPECT_EQ(m.Acquire(30000), platform::Mutex::WaitResult::acquired);
}

// ---- files of named objects ----

// The runtime folder's entries that belong to names starting with prefix.
std::vector<std::string> FilesOf(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(OpenedRuntimeFolder())) {
        const std::string file = entry.path().filename();
        // rfind with position 0 is a starts-with test. Longer names that begin with the prefix
        // match too, which lets one call cover a whole series such as "-0" to "-199".
        if (file.rfind("mutex." + prefix, 0) == 0 || file.rfind("event." + prefix, 0) == 0)
            found.push_back(file);
    }
    // Directory order is unspecified, so callers can compare with a fixed list only after sorting.
    std::sort(found.begin(), found.end());
    return found;
}

// A scanner restarts its tag reader with fresh names each time: the reader
// opens the mutex its parent holds, ends, and the parent closes the name.
TEST(NamedObjects, FreshNamesUsedByTwoProcessesLeaveNoFiles)
{
    const std::string prefix = UniqueName("fresh");

    for (int run = 0; run < 200; ++run) {
        const std::string name = prefix + "-" + std::to_string(run);
        platform::Mutex mutex;
        ASSERT_TRUE(platform::Mutex::Create(name, mutex)) << errno;
        platform::Event event;
        ASSERT_TRUE(platform::Event::Create(name, event)) << errno;
        // The mutex is held while the reader opens it. The reader's command opens without
        // acquiring, so it does not block on this.
        ASSERT_EQ(mutex.Acquire(30000), platform::Mutex::WaitResult::acquired);
        {
            HelperProcess reader(helper, {"open-mutex", name});
            ASSERT_EQ(reader.ReadLine(milliseconds(30000)), "open") << "run " << run;
            event.Set();
        } // the reader is killed and reaped here
        EXPECT_TRUE(mutex.Release());
    }

    EXPECT_EQ(FilesOf(prefix), std::vector<std::string>{});
}

TEST(NamedObjects, TheLastHandleInAnyProcessRemovesTheFiles)
{
    const std::string name = UniqueName("last");
    // Listed in sorted order to match what FilesOf returns: each object has a main file and an
    // ".open" file.
    const std::vector<std::string> files = {"event." + name, "event." + name + ".open", "mutex." + name,
                                            "mutex." + name + ".open"};
    {
        platform::Mutex first;
        ASSERT_TRUE(platform::Mutex::Create(name, first)) << errno;
        platform::Event event;
        ASSERT_TRUE(platform::Event::Create(name, event)) << errno;
        {
            // Closing this handle must not remove files that the first handle, in the same
            // process, still uses.
            platform::Mutex second;
            ASSERT_TRUE(platform::Mutex::Create(name, second)) << errno;
        }
        EXPECT_EQ(FilesOf(name), files) << "another handle still holds them";
    }
    EXPECT_EQ(FilesOf(name), std::vector<std::string>{});

    // The helper opens only the mutex, so the two mutex files are expected afterwards and no event
    // files.
    HelperProcess other(helper, {"open-mutex", name});
    ASSERT_EQ(other.ReadLine(milliseconds(30000)), "open");
    {
        platform::Mutex mine;
        ASSERT_TRUE(platform::Mutex::Create(name, mine)) << errno;
    }
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(FilesOf(name), (std::vector<std::string>{"mutex." + name, "mutex." + name + ".open"}))
        << "the other process still has it open";
}

// A holder that is killed never closes its handle; its files go at the next
// close of any named object.
TEST(NamedObjects, FilesOfAKilledHolderGoAtTheNextClose)
{
    const std::string name = UniqueName("killed");
    {
        HelperProcess holder(helper, {"open-mutex", name});
        ASSERT_EQ(holder.ReadLine(milliseconds(30000)), "open");
        platform::Mutex mine;
        // Declared after the helper and therefore destroyed before it. This close finds the name
        // still open elsewhere and must keep the files, and the kill that follows leaves nobody to
        // remove them.
        ASSERT_TRUE(platform::Mutex::Create(name, mine)) << errno;
    } // this process closed first, then the holder was killed
    ASSERT_EQ(FilesOf(name).size(), 2u);

    {
        // The name is unrelated on purpose: closing any named object has to clear away what dead
        // processes left.
        platform::Mutex other;
        ASSERT_TRUE(platform::Mutex::Create(UniqueName("other"), other)) << errno;
    }

    EXPECT_EQ(FilesOf(name), std::vector<std::string>{});
}

// Processes open, take, let go and close one name over and over, so its files
// come and go all the time. An opener that ended up locking a removed file
// would hold the mutex beside another holder, and the counter would lose
// steps.
TEST(NamedObjects, ExclusionHoldsWhileTheFilesComeAndGo)
{
    const std::string name = UniqueName("churn");
    // The counter sits in the same folder, but its name starts with neither "mutex." nor "event.",
    // so FilesOf does not count it.
    const std::string counter = (OpenedRuntimeFolder() / ("counter-" + name)).string();
    // The temporary stream is flushed and closed at the end of this statement, before any worker
    // reads the file.
    std::ofstream(counter) << "0";
    constexpr int kProcesses = 4;
    constexpr int kRounds = 200;

    std::vector<std::unique_ptr<HelperProcess>> workers;
    for (int i = 0; i < kProcesses; ++i)
        workers.push_back(std::make_unique<HelperProcess>(
            helper, std::vector<std::string>{"churn", name, counter, std::to_string(kRounds)}));
    // The helper exits with 3 when a mutex call fails and with 4 when the counter cannot be
    // updated, so the code tells the two apart.
    for (auto& worker : workers)
        ASSERT_EQ(worker->WaitExit(milliseconds(60000)), 0);

    std::ifstream in(counter);
    int total = 0;
    in >> total;
    // Four workers with 200 rounds make 800. If two of them were inside at once, both could read 7
    // and both write 8, and the total would fall short.
    EXPECT_EQ(total, kProcesses * kRounds);
    EXPECT_EQ(FilesOf(name), std::vector<std::string>{});
    std::filesystem::remove(counter);
}

TEST(NamedEvent, SetInOneProcessWakesAWaiterInAnother)
{
    std::string name = UniqueName("e");
    platform::Event event;
    ASSERT_TRUE(platform::Event::Create(name, event)) << errno;
    HelperProcess waiter(helper, {"wait-event", name, "60000"});
    ASSERT_EQ(waiter.ReadLine(milliseconds(30000)), "waiting");
    // The helper prints its line just before it starts to wait, so this pause lets it block. A set
    // that came earlier would still count, because the event stays set.
    std::this_thread::sleep_for(milliseconds(50));

    event.Set();

    // The waiter gives up after a minute with exit code 1: code 0 within
    // half of that means the set woke it.
    EXPECT_EQ(waiter.WaitExit(milliseconds(30000)), 0) << "the waiter must wake and see the event set";
}

TEST(NamedEvent, AWaiterHereWakesWhenAnotherProcessSetsIt)
{
    std::string name = UniqueName("e");
    platform::Event event;
    ASSERT_TRUE(platform::Event::Create(name, event)) << errno;
    std::atomic<bool> woke{false};
    Clock::time_point wokeAt;
    std::thread waiter([&] {
        woke = event.Wait(60000);
        wokeAt = Clock::now();
    });
    std::this_thread::sleep_for(milliseconds(50));

    auto start = Clock::now();
    // The setter exits right after the set. The handle held here keeps the event and its state
    // alive beyond that.
    HelperProcess setter(helper, {"set-event", name});
    EXPECT_EQ(setter.WaitExit(milliseconds(30000)), 0);
    waiter.join();

    EXPECT_TRUE(woke);
    EXPECT_LT(wokeAt - start, std::chrono::seconds(30)) << "woken by the set, not by the one-minute limit";
    EXPECT_TRUE(event.IsSet()) << "manual reset: it stays set";
}

TEST(NamedEvent, TheFirstLiveHandleDecidesTheState)
{
    std::string name = UniqueName("e");
    platform::Event::Origin origin;
    {
        platform::Event first;
        // The third argument is the initial state. It applies only when this call creates the
        // event, as the second Create below shows by asking for false and finding it set.
        ASSERT_TRUE(platform::Event::Create(name, first, true, &origin)) << errno;
        EXPECT_EQ(origin, platform::Event::Origin::created);
        EXPECT_TRUE(first.IsSet());

        platform::Event second;
        ASSERT_TRUE(platform::Event::Create(name, second, false, &origin)) << errno;
        EXPECT_EQ(origin, platform::Event::Origin::existed);
        EXPECT_TRUE(second.IsSet()) << "an existing event keeps its state";
        second.Reset();
        EXPECT_FALSE(first.IsSet());
        // Set again before both handles close, so the unset event found afterwards proves that the
        // old state was dropped.
        first.Set();
    }

    platform::Event again;
    ASSERT_TRUE(platform::Event::Create(name, again, false, &origin)) << errno;

    EXPECT_EQ(origin, platform::Event::Origin::created);
    EXPECT_FALSE(again.IsSet()) << "the state of closed handles is gone";
}

TEST(NamedEvent, WaitTimesOutWhenNotSet)
{
    for (std::string name : {UniqueName("e"), std::string()}) {
        SCOPED_TRACE(name.empty() ? "unnamed" : "named");
        platform::Event event;
        ASSERT_TRUE(platform::Event::Create(name, event)) << errno;
        // Taken before the wait, so the measured time includes all of it and a wait that ended
        // early would fall below 40 ms.
        auto start = Clock::now();

        EXPECT_FALSE(event.Wait(40));

        EXPECT_GE(Clock::now() - start, milliseconds(40));
        event.Set();
        EXPECT_TRUE(event.Wait(0));
        event.Reset();
        EXPECT_FALSE(event.IsSet());
    }
}

TEST(NamedEvent, TerminationSignalsSetTheEvent)
{
    platform::Event quit;
    ASSERT_TRUE(platform::Event::Create(UniqueName("quit"), quit)) << errno;
    ASSERT_TRUE(quit.SetOnTerminationSignals()) << errno;

    ::raise(SIGTERM);

    // Waits instead of checking at once, so the event need not be set by the time raise returns.
    EXPECT_TRUE(quit.Wait(30000));
    // Without the reset, the event would still be set from SIGTERM and the check for SIGINT would
    // prove nothing.
    quit.Reset();
    ::raise(SIGINT);
    EXPECT_TRUE(quit.Wait(30000));
}

TEST(KernelObjects, ASpawnedChildInheritsNoDescriptorOfThem)
{
    platform::Mutex mutex;
    ASSERT_TRUE(platform::Mutex::Create(UniqueName("m"), mutex)) << errno;
    ASSERT_EQ(mutex.Acquire(), platform::Mutex::WaitResult::acquired);
    platform::Event named;
    ASSERT_TRUE(platform::Event::Create(UniqueName("e"), named)) << errno;
    platform::Event unnamed;
    ASSERT_TRUE(platform::Event::Create("", unnamed)) << errno;
    HelperProcess child(helper, {"idle"});
    // The line proves that the helper program is running. Before exec, a forked child still holds
    // copies of the parent's descriptors, even those marked close-on-exec.
    ASSERT_EQ(child.ReadLine(milliseconds(30000)), "ready");

    auto folder = OpenedRuntimeFolder().string();
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/fd")) {
        // With the error code, a descriptor that closes during the listing yields an empty target
        // instead of an exception.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        SCOPED_TRACE(entry.path().string() + " -> " + target);
        EXPECT_EQ(target.rfind(folder, 0), std::string::npos) << "a runtime-folder file leaked into the child";
        // Linux shows these as anonymous inodes with the kind inside the text, so the search
        // covers the whole target and not just its start.
        EXPECT_EQ(target.find("inotify"), std::string::npos);
        EXPECT_EQ(target.find("eventfd"), std::string::npos);
        ++checked;
    }
    // Standard input, output and error make three. A lower count would mean that the checks above
    // had little or nothing to look at.
    EXPECT_GE(checked, 3) << "the child's descriptors were not read";
    EXPECT_TRUE(mutex.Release());
}

} // namespace

namespace {

using LockMode = platform::RuntimeFileLock::Mode;
using LockResult = platform::RuntimeFileLock::WaitResult;

TEST(RuntimeFileLock, ReadersShareAWriterWaitsForThemAll)
{
    platform::RuntimeFileLock first;
    platform::RuntimeFileLock second;
    platform::RuntimeFileLock writer;
    ASSERT_EQ(platform::RuntimeFileLock::Acquire("lock.share", LockMode::Shared, 0, first), LockResult::acquired);
    ASSERT_EQ(platform::RuntimeFileLock::Acquire("lock.share", LockMode::Shared, 0, second), LockResult::acquired);

    EXPECT_EQ(platform::RuntimeFileLock::Acquire("lock.share", LockMode::Exclusive, 0, writer), LockResult::timeout);
    EXPECT_FALSE(writer.IsHeld());
    first.Release();
    // One of the two readers is still there, so releasing the first must not let the writer in.
    EXPECT_EQ(platform::RuntimeFileLock::Acquire("lock.share", LockMode::Exclusive, 50, writer), LockResult::timeout);

    // The last reader lets go while the writer waits.
    const auto begin = std::chrono::steady_clock::now();
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        second.Release();
    });
    EXPECT_EQ(platform::RuntimeFileLock::Acquire("lock.share", LockMode::Exclusive, 30000, writer), LockResult::acquired);
    reader.join();
    // The reader lets go no sooner than 200 ms after begin, so an acquire within 150 ms would mean
    // the writer did not wait for it.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    EXPECT_TRUE(writer.IsHeld());
    EXPECT_EQ(platform::RuntimeFileLock::Acquire("lock.share", LockMode::Shared, 0, first), LockResult::timeout);
}

TEST(RuntimeFileLock, AHolderThatDiesLetsGo)
{
    const pid_t child = testsupport::ForkWithOneThread("AHolderThatDiesLetsGo");
    // The child leaves through _exit, which skips the exit handlers and static destructors it
    // inherited from the test process.
    if (child == 0) {
        platform::RuntimeFileLock held;
        if (platform::RuntimeFileLock::Acquire("lock.dies", LockMode::Shared, 0, held) != LockResult::acquired)
            ::_exit(1);
        ::sleep(30);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    platform::RuntimeFileLock writer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A zero limit makes this a single try. The loop ends when a try is refused, which is the sign
    // that the child's shared lock is in place.
    while (platform::RuntimeFileLock::Acquire("lock.dies", LockMode::Exclusive, 0, writer) == LockResult::acquired) {
        // The child has not taken it yet.
        writer.Release();
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The child has been killed and reaped by now, so its lock must be gone without any release
    // call.
    EXPECT_EQ(platform::RuntimeFileLock::Acquire("lock.dies", LockMode::Exclusive, 30000, writer), LockResult::acquired);
}

TEST(RuntimeFileLock, ABadNameIsRefused)
{
    platform::RuntimeFileLock lock;
    for (const char* name : {"", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        // Cleared on each pass, because EINVAL left from the previous name would otherwise satisfy
        // the check.
        errno = 0;
        EXPECT_EQ(platform::RuntimeFileLock::Acquire(name, LockMode::Shared, 0, lock), LockResult::failed);
        EXPECT_EQ(errno, EINVAL);
    }
}

} // namespace
