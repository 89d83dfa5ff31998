// The scanner's calls on the user's files: a call that does not answer in
// time is left behind, and what it was made under does not answer until it
// ends; a call of another share goes on meanwhile. A real path is looked up
// one mount at a time, each mount's steps a call under its share.
#include "scanner/ShareCalls.h"

#include "foundation/core/CallOnDestroy.h"
#include "server/common/UserFileCalls.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

// Where a call waits until the test opens it (shared with the call's thread,
// which may outlive the test).
struct Gate {
    // Guards open alone; entered is atomic so the test can read it while a call sits in Wait().
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;

    // Counted before the wait begins, so it tells how many calls got in, whether or not they have
    // come out again.
    std::atomic<int> entered{0};

    void Wait()
    {
        ++entered;
        std::unique_lock guard(lock);
        // The predicate lets a call that comes after Open() pass at once, as open is never set
        // back to false.
        opened.wait(guard, [this] { return open; });
    }
    void Open()
    {
        {
            // Setting open under the lock keeps a waiter from checking it, finding false, and then
            // missing the notification before it sleeps.
            std::lock_guard guard(lock);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(ShareCalls, ACallThatDoesNotAnswerInTimeHoldsItsKeysBackUntilItEnds)
{
    ShareCalls calls(200ms, {});
    auto gate = std::make_shared<Gate>();
    auto startedAgain = std::make_shared<std::atomic<int>>(0);

    // The gate stays shut, so the 200 ms run out and held is empty; the 1 returned later does not
    // reach it.
    const std::optional<int> held = calls.Call<int>({"folder:1", "share:/srv"}, [gate] {
        gate->Wait();
        return 1;
    });
    const CallLeftBehind leftBehind = calls.Unanswered({"share:/srv"});
    // An empty result alone could also mean a second timeout. The counter still at 0 shows that
    // the function was not run at all.
    const std::optional<int> again = calls.Call<int>({"share:/srv"}, [startedAgain] { return ++*startedAgain; });
    const std::optional<int> elsewhere = calls.Call<int>({"share:/other"}, [] { return 3; });

    EXPECT_FALSE(held);
    ASSERT_TRUE(leftBehind);
    EXPECT_FALSE(Ended(leftBehind));
    // One call was made under two keys, so asking for either key finds the same call.
    EXPECT_EQ(leftBehind, calls.Unanswered({"folder:1"}));
    EXPECT_FALSE(again);
    EXPECT_EQ(0, startedAgain->load()) << "no call is made on a share that does not answer";
    EXPECT_EQ(3, elsewhere);

    // Opening the gate lets the call's thread finish. Its end is polled for, and both keys must be
    // free before a new call on the share is expected to answer.
    gate->Open();
    ASSERT_TRUE(concurrencytest::Eventually([&] { return Ended(leftBehind); }));
    EXPECT_FALSE(calls.Unanswered({"folder:1", "share:/srv"}));
    EXPECT_EQ(4, calls.Call<int>({"share:/srv"}, [] { return 4; }));
    EXPECT_TRUE(concurrencytest::Eventually([&] { return calls.Running() == 0; }));
}

TEST(ShareCalls, ALinkIntoAShareCountsAgainstTheShareAndAShareThatHangsHoldsOnlyItsOwnLookUps)
{
    namespace fs = std::filesystem;
    testsupport::TempFolder temp;
    const fs::path dir = temp.Root();
    // "share" stands for the mount point of a share.
    const std::string share = (dir / "share").string();
    // Stands in for the mount table: a path that begins with the share folder's text belongs to
    // /srv/share, any other to /. The link local/nas therefore lies on / while its target lies on
    // the share.
    ShareCalls calls(2000ms, [share](const std::string& real) {
        return real.rfind(share, 0) == 0 ? std::string("/srv/share") : std::string("/");
    });
    auto gate = std::make_shared<Gate>();
    // Declared after calls and gate, so it runs before they are destroyed, also when an ASSERT
    // leaves the test early. The hook is cleared after the running calls have ended, so it is not
    // changed under a call still using it.
    CallOnDestroy release([&] {
        gate->Open();
        EXPECT_TRUE(concurrencytest::Eventually([&] { return calls.Running() == 0; }));
        TestPlaceLookUpHook() = nullptr;
    });
    fs::create_directories(dir / "share" / "album");
    fs::create_directories(dir / "local" / "album");
    fs::create_directory_symlink(dir / "share" / "album", dir / "local" / "nas");
    CallLeftBehind none;

    const std::optional<ShareCalls::RealPlace> link = calls.LookUpRealPath((dir / "local" / "nas").string(), none);
    const std::optional<ShareCalls::RealPlace> missing =
        calls.LookUpRealPath((dir / "share" / "gone" / "x").string(), none);

    ASSERT_TRUE(link);
    EXPECT_EQ(0, link->error);
    // Compared with the canonical path, since the temporary folder's own path may contain links.
    EXPECT_EQ(fs::canonical(dir / "share" / "album").string(), link->realPath);
    EXPECT_EQ(ShareKey("/srv/share"), link->share) << "a link on the local disk counts against its target's share";
    ASSERT_TRUE(missing);
    EXPECT_EQ(ENOENT, missing->error);
    EXPECT_EQ(ShareKey("/srv/share"), missing->share) << "a place not there counts against where it went missing";

    // The share stops answering its look-ups.
    TestPlaceLookUpHook() = [gate, share](const std::string& path) {
        // Blocks paths under the share alone, so the link itself can still be read on / before the
        // step into its target hangs.
        if (path.rfind(share, 0) == 0)
            gate->Wait();
    };
    CallLeftBehind held;
    const std::optional<ShareCalls::RealPlace> hung = calls.LookUpRealPath((dir / "local" / "nas").string(), held);
    CallLeftBehind heldAgain;
    // Goes straight to the share without the link. It must be refused because of the call already
    // held, so entered stays at 1.
    const std::optional<ShareCalls::RealPlace> again =
        calls.LookUpRealPath((dir / "share" / "album").string(), heldAgain);
    const std::optional<ShareCalls::RealPlace> local = calls.LookUpRealPath((dir / "local" / "album").string(), none);

    EXPECT_FALSE(hung);
    ASSERT_TRUE(held);
    EXPECT_FALSE(Ended(held));
    EXPECT_EQ(held, calls.Unanswered({ShareKey("/srv/share")}));
    EXPECT_FALSE(calls.Unanswered({ShareKey("/")})) << "the disk the link lies on answers";
    EXPECT_FALSE(again);
    EXPECT_EQ(held, heldAgain);
    EXPECT_EQ(1, gate->entered.load()) << "a share that does not answer is not asked again";
    ASSERT_TRUE(local) << "a look-up on another mount goes on";
    EXPECT_EQ(ShareKey("/"), local->share);
}

} // namespace
