/*
 * Drives LibraryMainLoop one pass at a time with a fake clock and scripted watchers, so that hours
 * of scanner time pass without sleeping. A test makes a context, calls Start, usually empties what
 * Start queued, then moves the clock and runs passes. Results are read from the context's pending
 * changes, where an empty name stands for a whole root. The script is shared between the test and
 * the watchers, so events and failures can still be added once the context owns the watchers. The
 * last tests run the complete loop until it ends by itself, and check the path filter on its own.
 */
#include "scanner/MainLoop.h"

#include "foundation/core/MD5.h"
#include "scanner/FolderWatcher.h"
#include "server/common/SettingsStore.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One hour in the milliseconds of the scanner clock: 60 * 60 * 1000.
constexpr uint64_t kHour = 3600000;

// Events the test hands to the watchers the scanner makes, root by root.
struct WatcherScript {
    // Guards the members below, because the factory can be called for several roots at the same
    // time.
    std::mutex lock;
    std::map<std::string, std::deque<std::vector<FolderChangeEvent>>> batches; // by root folder
    std::set<std::string> failing;                                             // roots whose watcher throws
    std::vector<std::string> made;                                             // folders given to the factory
};

// Plays back the batches stored for its folder. It looks them up at each call, so a batch pushed
// after the watcher was made is still delivered.
class ScriptedWatcher : public FolderWatcher {
public:
    ScriptedWatcher(std::shared_ptr<WatcherScript> script, std::string folder)
        : script_(std::move(script))
        , folder_(std::move(folder))
    {
    }
    // Returns at once, so a pass spends no real time waiting for changes.
    bool wait(double) override { return false; }
    // Hands out at most one batch per call, oldest first, and an empty list once the queue is used
    // up. While its folder is in failing it throws instead and leaves the queue untouched.
    std::vector<FolderChangeEvent> getEvents() override
    {
        std::lock_guard guard(script_->lock);
        if (script_->failing.count(folder_))
            throw std::runtime_error("Folder monitoring not available for this resource");
        auto& queue = script_->batches[folder_];
        if (queue.empty())
            return {};
        // The events are moved out before pop_front destroys the element they live in.
        std::vector<FolderChangeEvent> events = std::move(queue.front());
        queue.pop_front();
        return events;
    }

private:
    std::shared_ptr<WatcherScript> script_;
    std::string folder_;
};

class MainLoop : public ScannerTest {
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        rootA_ = Folder("music/a").string();
        rootB_ = Folder("music/b").string();
        // The first line's trailing '/' stays in the root's text; the third
        // line lies inside the first and is dropped.
        WriteLines("MediaFoldersWatch.txt", {Utf16(rootA_ + "/"), Utf16(rootB_), Utf16(rootA_ + "/inner")});
    }

    static std::u16string Utf16(const std::string& utf8) { return std::u16string(XStr(utf8.c_str(), true).View()); }

    // The services keep a pointer to clock_, so a context from here must not outlive the fixture.
    // The factory holds its own share of the script and notes each folder before making the
    // watcher.
    std::unique_ptr<LibraryContext> ContextWithScript()
    {
        ScannerServices services;
        services.clock = &clock_;
        services.makeFolderWatcher = [script = script_](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
            std::lock_guard guard(script->lock);
            script->made.push_back(folder.ToUtf8());
            return std::make_unique<ScriptedWatcher>(script, folder.ToUtf8());
        };
        return MakeContext(std::move(services));
    }

    // The pending changes of a root, by its text as listed.
    static std::set<std::string> PendingOf(LibraryContext& context, const std::string& root)
    {
        // pendingChanges is read under its lock, and the set is returned as a copy that stays
        // valid after the lock is released.
        XCriticalSectionLock lock(&context.pendingLock);
        // The key is the hash of the root's text exactly as listed, so root A must be asked for as
        // rootA_ + "/". Without the slash the lookup finds nothing and looks like a root with no
        // changes.
        auto it = context.pendingChanges.find(PathHash(XStr(root.c_str(), true)));
        // An empty set means nothing is pending, while a set holding one empty name means the
        // whole root is to be scanned.
        return it == context.pendingChanges.end() ? std::set<std::string>{} : it->second;
    }

    // Takes the folder as the factory receives it, without a trailing slash: rootA_ here, but
    // rootA_ + "/" for PendingOf.
    void Push(const std::string& root, std::vector<FolderChangeEvent> events)
    {
        std::lock_guard guard(script_->lock);
        script_->batches[root].push_back(std::move(events));
    }

    // Moves the clock to tick and runs one pass.
    static void PassAt(LibraryMainLoop& loop, FakeScannerClock& clock, uint64_t tick)
    {
        clock.tick = tick;
        loop.Pass();
    }

    FakeScannerClock clock_;
    std::shared_ptr<WatcherScript> script_ = std::make_shared<WatcherScript>();
    std::string rootA_;
    std::string rootB_;
};

TUNDO_TEST_F(LibraryMainLoop, MainLoop, StartQueuesEveryRootWholeAndWatchesOnlyWithoutAPeriod)
{
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> settings;
        bool watched;
    };
    // The setting for new files is inverted: "1" turns their scans off. Watchers are made only
    // when such scans are on and no rescan period is set.
    const Case cases[] = {
        {"new files scanned, no period", {}, true},
        {"a rescan period", {{u"TundoForcedRescanPeriodMinutes", u"30"}}, false},
        {"scans of new files off", {{u"TundoScanNewINV", u"1"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings already loaded would otherwise carry over from the previous case and hide what
        // WriteSettings stores next.
        ForgetLoadedSettings();
        WriteSettings(c.settings);
        script_->made.clear();
        auto context = ContextWithScript();
        LibraryMainLoop loop(*context, 0);

        loop.Start();

        EXPECT_EQ(std::set<std::string>{""}, PendingOf(*context, rootA_ + "/"));
        EXPECT_EQ(std::set<std::string>{""}, PendingOf(*context, rootB_));
        // Three lines are listed but only two roots remain, since the inner folder is already
        // covered by root A.
        EXPECT_EQ(2, context->rootFolders.GetCount());
        // There is one entry per root even when nothing is watched. Later tests rely on the order
        // too: index 0 is root A and index 1 is root B.
        EXPECT_EQ(2u, context->watchers.size());
        const std::vector<std::string> expected =
            c.watched ? std::vector<std::string>{rootA_, rootB_} : std::vector<std::string>{};
        // The roots' watchers are set up side by side, in no set order.
        std::vector<std::string> made = script_->made;
        std::sort(made.begin(), made.end());
        EXPECT_EQ(expected, made);
    }
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, WithScansOfNewFilesOffPassesQueueNothing)
{
    WriteSettings({{u"TundoScanNewINV", u"1"}, {u"TundoForcedRescanPeriodMinutes", u"1"}});
    auto context = ContextWithScript();
    LibraryMainLoop loop(*context, 0);
    loop.Start();
    (void)TakePendingChanges(*context);

    // With a period of one minute, 600 rescans would be due by now. The context is also still on
    // its first run, so this pass shows that neither reason queues anything.
    PassAt(loop, clock_, 10 * kHour);

    EXPECT_FALSE(loop.ScanNew());
    EXPECT_TRUE(TakePendingChanges(*context).empty());
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, ATimedRescanIsQueuedEveryPeriodAndALongPeriodNeverWraps)
{
    struct Case {
        const char16_t* minutes;
        uint64_t period;
        std::vector<uint64_t> quiet; // ticks at which no rescan may come
    };
    // The period is the minutes times 60000, so 30 gives 1800000. The quiet ticks of the long
    // period include the last 32-bit value and the one after it, where a narrower counter would
    // start again from 0.
    const Case cases[] = {
        {u"30", 1800000, {100, 1799999}},
        // 71583 minutes overflow 32 bits: as 32-bit milliseconds they would be
        // 12704 ms.
        {u"71583", 4294980000, {12704, 4294967295, 4294967296, 4294979999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.minutes).ToUtf8());
        ForgetLoadedSettings();
        WriteSettings({{u"TundoForcedRescanPeriodMinutes", c.minutes}});
        clock_.tick = 0;
        auto context = ContextWithScript();
        LibraryMainLoop loop(*context, 0);
        loop.Start();
        // On a first run the first pass queues a full rescan, which would break the check at the
        // first quiet tick.
        context->firstRun = false;
        (void)TakePendingChanges(*context);
        ASSERT_EQ(c.period, loop.RescanPeriodMs());

        for (uint64_t tick : c.quiet) {
            PassAt(loop, clock_, tick);
            EXPECT_TRUE(TakePendingChanges(*context).empty()) << "at " << tick;
        }
        PassAt(loop, clock_, c.period);
        const std::set<std::string> first = PendingOf(*context, rootB_);
        (void)TakePendingChanges(*context);
        // The second period counts from the first rescan: for 30 minutes nothing may come at
        // 3599999, and the next rescan is due at 3600000.
        PassAt(loop, clock_, 2 * c.period - 1);
        // Taking the changes also empties them, so what the next pass leaves can only come from
        // that pass.
        const bool earlySecond = !TakePendingChanges(*context).empty();
        PassAt(loop, clock_, 2 * c.period);

        EXPECT_EQ(std::set<std::string>{""}, first);
        EXPECT_FALSE(earlySecond);
        EXPECT_EQ(std::set<std::string>{""}, PendingOf(*context, rootA_ + "/"));
    }
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, AFolderThatChangesEverySecondMergesOnce2001MsAfterTheLastChange)
{
    auto context = ContextWithScript();
    LibraryMainLoop loop(*context, 0);
    loop.Start();
    context->firstRun = false;
    (void)TakePendingChanges(*context);
    std::set<std::string> expected;
    bool mergedEarly = false;

    for (uint64_t second = 1; second <= 5; ++second) {
        const std::string name = "Album " + std::to_string(second) + "/track.flac";
        expected.insert(name);
        Push(rootA_, {{FolderChangeEvent::modified, name, ""}});
        // Passes run every 100 ms from 1000 to 5900, with one new change at each full second. The
        // quiet time never exceeds 900 ms, although 4900 ms go by after the first change, so a
        // wait counted from the first change would show up as an early merge.
        for (uint64_t tick = second * 1000; tick < (second + 1) * 1000; tick += 100) {
            PassAt(loop, clock_, tick);
            mergedEarly = mergedEarly || !PendingOf(*context, rootA_ + "/").empty();
        }
    }
    const uint64_t last = 5000;
    // Exactly 2000 ms of quiet, at tick 7000, is not enough. The merge comes at 7001, with all
    // five names in one set.
    PassAt(loop, clock_, last + 2000);
    const bool mergedAt2000 = !PendingOf(*context, rootA_ + "/").empty();
    PassAt(loop, clock_, last + 2001);
    const std::set<std::string> merged = PendingOf(*context, rootA_ + "/");
    (void)TakePendingChanges(*context);
    // By 14000 another quiet time has long passed, so names left behind by the merge would be
    // queued again here.
    PassAt(loop, clock_, last + 9000);

    EXPECT_FALSE(mergedEarly);
    EXPECT_FALSE(mergedAt2000);
    EXPECT_EQ(expected, merged);
    EXPECT_TRUE(TakePendingChanges(*context).empty()) << "merged a second time";
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, EventsBecomeNamesOnlyWhenWatchable)
{
    auto context = ContextWithScript();
    LibraryMainLoop loop(*context, 0);
    loop.Start();
    context->firstRun = false;
    (void)TakePendingChanges(*context);
    // A rename counts with both names here: "x/song.tmp" alone would be skipped, but it comes
    // along because "x/song.flac" is watchable. The event with an empty name is dropped and must
    // not be taken for a whole root. Only the rescan event, pushed for root A, asks for that.
    Push(rootB_, {{FolderChangeEvent::added, "x/._track.flac", ""},
                  {FolderChangeEvent::modified, "@eaDir/thumb.jpg", ""},
                  {FolderChangeEvent::renamed, "x/song.tmp", "x/song.flac"},
                  {FolderChangeEvent::removed, "gone.flac", ""},
                  {FolderChangeEvent::added, "", ""}});
    Push(rootA_, {{FolderChangeEvent::rescan, "", ""}});

    // The first pass collects the events at 1000. The second comes 2001 ms later, the earliest
    // moment at which they are merged.
    PassAt(loop, clock_, 1000);
    PassAt(loop, clock_, 3001);

    EXPECT_EQ((std::set<std::string>{"gone.flac", "x/song.flac", "x/song.tmp"}), PendingOf(*context, rootB_));
    EXPECT_EQ(std::set<std::string>{""}, PendingOf(*context, rootA_ + "/"));
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, AWatcherThatFailsIsReplacedByAnInertOneAndTheUserIsTold)
{
    auto context = ContextWithScript();
    LibraryMainLoop loop(*context, 0);
    loop.Start();
    context->firstRun = false;
    (void)TakePendingChanges(*context);
    script_->failing.insert(rootB_);

    PassAt(loop, clock_, 1000);
    // The folder works again from here, so only a lasting replacement explains a watcher that is
    // no longer a ScriptedWatcher after the next pass.
    script_->failing.clear();
    Push(rootB_, {{FolderChangeEvent::added, "new.flac", ""}});
    PassAt(loop, clock_, 5000);

    EXPECT_EQ(nullptr, dynamic_cast<ScriptedWatcher*>(context->watchers[1].get()));
    EXPECT_NE(nullptr, dynamic_cast<ScriptedWatcher*>(context->watchers[0].get()));
    EXPECT_TRUE(PendingOf(*context, rootB_).empty());
    const std::vector<std::string> warnings = UserWarningLines();
    // One warning for two passes: the user is told at the failure and not again at each pass. The
    // assertion also protects the access to warnings[0].
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find(rootB_));
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, ARootWhoseWatcherCannotBeMadeGetsAnInertOneAndTheUserIsTold)
{
    ScannerServices services;
    services.clock = &clock_;
    // Compares with rootA_ without the slash, the form in which the factory gets the folder.
    services.makeFolderWatcher = [this](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
        if (folder.ToUtf8() == rootA_)
            throw std::runtime_error("no such folder");
        return std::make_unique<ScriptedWatcher>(script_, folder.ToUtf8());
    };
    auto context = MakeContext(std::move(services));
    LibraryMainLoop loop(*context, 0);

    loop.Start();

    ASSERT_EQ(2u, context->watchers.size());
    EXPECT_NE(nullptr, dynamic_cast<InertFolderWatcher*>(context->watchers[0].get()));
    EXPECT_NE(nullptr, dynamic_cast<ScriptedWatcher*>(context->watchers[1].get()));
    EXPECT_EQ(std::set<std::string>{""}, PendingOf(*context, rootA_ + "/")) << "still scanned whole at start";
    const std::vector<std::string> warnings = UserWarningLines();
    ASSERT_EQ(1u, warnings.size());
    // The warning names the root as it is listed, with its slash, and gives the text of the
    // exception as the reason.
    EXPECT_NE(std::string::npos, warnings[0].find(rootA_ + "/ are not noticed (no such folder)"));
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, UnwatchedRootsAreRescannedWholeEveryHourWhileWatching)
{
    struct Case {
        const char* name;
        std::map<std::u16string, std::u16string> settings;
        bool hourly;
    };
    // In the second case the period is 600 minutes, or 10 hours, so neither an hourly nor a timed
    // rescan may appear within the two hours tested.
    const Case cases[] = {
        {"watching", {}, true},
        {"a rescan period instead of watching", {{u"TundoForcedRescanPeriodMinutes", u"600"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetLoadedSettings();
        WriteSettings(c.settings);
        clock_.tick = 0;
        // Root A cannot be watched; root B can.
        ScannerServices services;
        services.clock = &clock_;
        services.makeFolderWatcher = [this](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
            if (folder.ToUtf8() == rootA_)
                throw std::runtime_error("Folder monitoring not available for this resource");
            return std::make_unique<ScriptedWatcher>(script_, folder.ToUtf8());
        };
        auto context = MakeContext(std::move(services));
        LibraryMainLoop loop(*context, 0);
        loop.Start();
        context->firstRun = false;
        (void)TakePendingChanges(*context);

        // One millisecond before the hour, at 3599999, nothing may be queued yet. The same edge is
        // tested for the second hour, at 7199999.
        PassAt(loop, clock_, kHour - 1);
        const bool early = !TakePendingChanges(*context).empty();
        PassAt(loop, clock_, kHour);
        const std::set<std::string> first = PendingOf(*context, rootA_ + "/");
        // Read before the changes are taken: at the moment root A is queued whole, root B must
        // still have nothing.
        const std::set<std::string> watched = PendingOf(*context, rootB_);
        (void)TakePendingChanges(*context);
        PassAt(loop, clock_, 2 * kHour - 1);
        const bool earlySecond = !TakePendingChanges(*context).empty();
        PassAt(loop, clock_, 2 * kHour);

        EXPECT_FALSE(early);
        EXPECT_FALSE(earlySecond);
        EXPECT_TRUE(watched.empty()) << "a watched root waits for its changes";
        const std::set<std::string> whole = c.hourly ? std::set<std::string>{""} : std::set<std::string>{};
        EXPECT_EQ(whole, first);
        EXPECT_EQ(whole, PendingOf(*context, rootA_ + "/"));
    }
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, TheFirstRunQueuesAFullRescanAtTheFirstPass)
{
    auto context = ContextWithScript();
    // The first run is a precondition here, so the flag is left set, unlike in the tests that
    // clear it to keep this rescan out.
    ASSERT_TRUE(context->firstRun);
    LibraryMainLoop loop(*context, 0);
    loop.Start();
    (void)TakePendingChanges(*context);

    PassAt(loop, clock_, 100);
    const std::set<std::string> first = PendingOf(*context, rootB_);
    (void)TakePendingChanges(*context);
    PassAt(loop, clock_, 200);

    EXPECT_EQ(std::set<std::string>{""}, first);
    EXPECT_FALSE(context->firstRun);
    EXPECT_TRUE(TakePendingChanges(*context).empty());
    // The first context has made the database in the same instance folder, so a second one no
    // longer counts as a first run.
    auto second = ContextWithScript();
    EXPECT_FALSE(second->firstRun) << "the database exists now";
}

TUNDO_TEST_F(LibraryMainLoop, MainLoop, TheLoopEndsAtTheFirstPassOfHour3After36Hours)
{
    struct Case {
        const char* name;
        uint64_t uptime; // at the first pass
        int hour;
        int minute;
        uint64_t runs; // until the loop ends
    };
    const uint64_t minute = 60000;
    // Both conditions must hold in the same pass. At 36 hours and 04:00 the loop has to wait 23
    // hours for hour 3 to return. One minute short of 36 hours at 03:00 it ends at 03:01, because
    // the whole hour counts and not only its first minute.
    const Case cases[] = {
        {"36 hours at 02:59", 36 * kHour, 2, 59, minute},
        {"36 hours at 03:00", 36 * kHour, 3, 0, 0},
        {"36 hours at 04:00", 36 * kHour, 4, 0, 23 * kHour},
        {"a minute short of 36 hours at 03:00", 36 * kHour - minute, 3, 0, minute},
        {"12 hours at 03:00", 12 * kHour, 3, 0, 24 * kHour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock_.tick = c.uptime;
        // From here the local time moves along with the tick, so 04:00 plus 23 hours of ticks
        // reads as 03:00 at the end.
        clock_.SetLocalTimeNow(c.hour, c.minute);
        auto context = ContextWithScript();
        int waits = 0;

        // Each wait for the quit mutex lets a minute of scanner time pass.
        RunLibraryMainLoop(*context, 0, [&](int ms) {
            EXPECT_EQ(100, ms);
            clock_.tick += minute;
            // Returning true tells the loop to quit. The limit of 3000 waits, or 50 hours of
            // scanner time, only stops a loop that does not end by itself: the longest case needs
            // 1440.
            return ++waits > 3000;
        });

        EXPECT_LE(waits, 3000) << "the loop did not end by itself";
        EXPECT_EQ(c.uptime + c.runs, clock_.tick.load());
        EXPECT_EQ(3, clock_.LocalHour());
        // The loop must leave no scan thread that still has to be joined, since destroying a
        // joinable std::thread ends the program.
        EXPECT_FALSE(context->scanThread.joinable());
    }
}

TEST(IsWatchablePath, SkippedPartsMakeANameUnwatchable)
{
    struct Case {
        const char* name;
        bool watchable;
    };
    // Each part of the path is tested, so a skipped folder makes everything below it unwatchable.
    // The temporary endings count only at the end of a part, which is why "track.tmp.flac" passes
    // and "Album.tmp/track.flac" does not.
    const Case cases[] = {
        {"Album/track.flac", true},
        {"", false},
        {"Album/._track.flac", false},
        {"@eaDir/Album/cover.jpg", false},
        {"Album/#recycle/x.flac", false},
        {"Album/mix.temp", false},
        {"Album.tmp/track.flac", false},
        {"Album/track.tmp.flac", true},
        {"Album\\._x.flac", true}, // a backslash is part of a Linux name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.watchable, IsWatchablePath(c.name));
    }
}

} // namespace
