/*
 * Drives clsDBInterface through construction, use and teardown and checks what it leaves in memory
 * and on disk. Settings are written before the object is made, or changed while it lives and
 * brought in with ApplyChangedSettings. Callbacks and pool jobs run inside the constructor or the
 * destructor and record what TheDBInterface holds at that moment; the checks on those records
 * follow later. The write lock test starts its own program again to get a process whose runtime
 * folder is not yet opened.
 */
#include "server/library/clsDBInterface.h"

#include "LibraryTestSupport.h"
#include "foundation/image/ImageSniff.h"
#include "platform/Event.h"
#include "server/common/DataFolder.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/RunProgram.h"

#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using concurrencytest::Eventually;

namespace {

class LibraryObject : public LibraryTest {};

TUNDO_TEST_F(clsDBInterface, LibraryObject, ConstructionMakesThePrivateFolderRegistersTheRootAndPublishesLast)
{
    for (int32_t instance : {0, 2}) {
        SCOPED_TRACE(instance);
        CurrentCollection = instance;
        ForgetLoadedSettings();
        // Starts as true so that a constructor that never calls listDecoderExtensions fails the
        // check too.
        bool publishedEarly = true;
        bool rootRegisteredBefore = false;
        LibraryServices services;
        services.listDecoderExtensions = [&](XStrList& extensions) {
            // The last step before the object is published.
            publishedEarly = TheDBInterface.load() != nullptr;
            extensions.Add(u".flac");
        };
        {
            clsDBInterface db(services);
            rootRegisteredBefore = db.GetRegisteredContainerCount() == 1;

            EXPECT_FALSE(publishedEarly);
            EXPECT_EQ(&db, TheDBInterface.load());
            struct stat st {};
            ASSERT_EQ(0, ::stat(InstanceDir(instance).c_str(), &st));
            EXPECT_EQ(0700u, st.st_mode & 0777);
            const STReturnedContainer& root = db.GetContainer(db.RootContainer);
            EXPECT_EQ(u"0\\", Text(root.ContainerLong));
            EXPECT_EQ(-1, root.ParentIndex);
            EXPECT_EQ(0, root.Kind);
            EXPECT_EQ(u"0", Text(db.GetShortContainerId(db.RootContainer)));
            EXPECT_EQ(std::vector<std::string>{".flac"}, testsupport::ItemsUtf8(db.DecoderExtensions));
            EXPECT_FALSE(db.MainDB.IsOpen()) << "databases open on first use";
            EXPECT_FALSE(db.CacheDB.IsOpen());
            EXPECT_EQ(-1, db.SortTables.Generation);
        }
        EXPECT_TRUE(rootRegisteredBefore);
        // The destructor has to clear the pointer: in the second pass the callback would otherwise
        // find the old object and report an early publication.
        EXPECT_EQ(nullptr, TheDBInterface.load());
    }
}

// A job that runs a callable and counts its deletion.
class CountedJob : public _XThreadPoolThunk {
public:
    CountedJob(std::function<void(XEvent&)> run, std::atomic<int>& deleted) : run_(std::move(run)), deleted_(deleted) {}
    // Counts a job that has run and one that is dropped unrun alike, which is how the test sees
    // that both are freed.
    ~CountedJob() override { ++deleted_; }
    void Run(XEvent& stop) override { run_(stop); }

private:
    std::function<void(XEvent&)> run_;
    std::atomic<int>& deleted_;
};

TUNDO_TEST_F(clsDBInterface, LibraryObject, TeardownLetsTheRunningJobFinishAndDeletesAQueuedOneUnrun)
{
    std::atomic<int> deleted{0};
    std::atomic<bool> running{false};
    std::atomic<bool> sawPointer{false};
    std::atomic<bool> queuedRan{false};
    {
        clsDBInterface db;
        ASSERT_TRUE(db.JobPool.Post(new CountedJob(
            [&](XEvent& stop) {
                running = true;
                // Waits without a time limit, so the job gets past this line only once the pool
                // asks it to stop.
                stop.Wait(-1);
                // The pool is stopped before the object is unpublished.
                sawPointer = TheDBInterface.load() != nullptr;
            },
            deleted)));
        // Stays queued only because the first job keeps the pool busy; with a second worker it
        // would run at once and set queuedRan.
        ASSERT_TRUE(db.JobPool.Post(new CountedJob([&](XEvent&) { queuedRan = true; }, deleted)));
        // Without this wait the teardown could come before the first job has started; it would
        // then be dropped unrun and sawPointer would stay false.
        ASSERT_TRUE(Eventually([&] { return running.load(); }));
    }

    EXPECT_TRUE(sawPointer);
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(2, deleted.load());
}

TUNDO_TEST_F(clsDBInterface, LibraryObject, RowsWrittenOutsideARequestSurviveTeardown)
{
    uint64_t issued = 0;
    {
        clsDBInterface db;
        const uint32_t a = db.ContainerAddToCache({.parent = db.RootContainer, .name = u"A", .path = u"0\\A\\"});
        std::lock_guard lock(BrowseMutex);
        (void)db.GetShortContainerId(static_cast<int32_t>(a));
        issued = db.GetContainer(static_cast<int32_t>(a)).SegmentKey;
        ASSERT_TRUE(db.OpenCacheDB(true));
        ASSERT_TRUE(ExecSQLIgnoreText(
            db.CacheDB, u"INSERT INTO FixedURLs (ShownText, URL) VALUES('Station', 'http://radio.invalid/');"));
    }

    // A separate connection opened after the teardown sees only what was committed, so a row left
    // in an open transaction would be missing here.
    XSqlDatabase probe;
    ASSERT_EQ(0, OpenDatabase(probe, PathText(InstanceDir(0) / "TundoCacheDatav2.bin"), 1000));
    XSqlStatement station;
    ASSERT_TRUE(XSqlStatement::Prepare(station, u"SELECT ShownText FROM FixedURLs;", probe));
    ASSERT_TRUE(station.Step());
    EXPECT_EQ(u"Station", Text(station.ColumnText(0)));
    XSqlStatement id;
    ASSERT_TRUE(XSqlStatement::Prepare(id, u"SELECT COUNT(*) FROM ContainerIDs WHERE iId = ?;", probe));
    ASSERT_TRUE(id.BindInt64(static_cast<int64_t>(issued)));
    ASSERT_TRUE(id.Step());
    EXPECT_EQ(1, id.ColumnInt(0));
}

TUNDO_TEST_F(clsDBInterface, LibraryObject, AtoZGroupCountIsTheSettingPlusOneWithinOneToTwentySix)
{
    struct Case {
        const char* name;
        int64_t setting;
        int32_t expected;
    };
    // The setting plus one is held between 1 and 26: -1 gives 0, raised to 1, and 1000 gives 1001,
    // lowered to 26. INT64_MAX plus one would overflow, so the setting has to be limited before
    // the addition.
    const Case cases[] = {
        {"-1 (one letter a group, not an endless loop)", -1, 1},
        {"-1000", -1000, 1},
        {"0", 0, 1},
        {"1", 1, 2},
        {"25 (one group)", 25, 26},
        {"1000", 1000, 26},
        {"the largest number", INT64_MAX, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.expected, AtoZGroupCountFor(c.setting));
    }
    WriteSettings({{u"TundoGroupAtoZCount", u"-1"}});
    clsDBInterface db;
    EXPECT_EQ(1, db.AtoZGroupCount);
    WriteSettings({{u"TundoGroupAtoZCount", u"3"}});
    db.ApplyChangedSettings();
    EXPECT_EQ(4, db.AtoZGroupCount);
}

TUNDO_TEST_F(clsDBInterface, LibraryObject, TheDeviceIconsDecodeAtTheirSizesAndTypes)
{
    clsDBInterface db;
    std::array<XBuffer, 4> icons;

    db.MakeServerIcons(icons);

    struct Expected {
        int32_t format; // 1 JPEG, 2 PNG
        int32_t size;
    };
    // The position is part of the contract: both JPEG icons come first, then the PNG ones, each
    // pair with the small size before the large.
    const Expected expected[4] = {{1, 48}, {1, 120}, {2, 48}, {2, 120}};
    for (size_t i = 0; i < icons.size(); ++i) {
        SCOPED_TRACE(i);
        const ImageInfo info = SniffImage(icons[i].GetData(), icons[i].GetSize());
        EXPECT_EQ(expected[i].format, info.formatIndex);
        // The longer side is compared, so an icon of 120 by 80 would pass as 120; the logo need
        // not be square.
        EXPECT_EQ(expected[i].size, std::max(info.width, info.height));
    }
}

TEST(MakeServerIcons, WithoutALogoAllFourIconsAreEmpty)
{
    std::array<XBuffer, 4> icons;
    // Filled first, so that a call that returns early without emptying the icons is caught.
    for (XBuffer& icon : icons)
        ASSERT_TRUE(icon.Assign("old", 3));

    MakeServerIconsFrom(nullptr, 0, 0, icons);

    for (const XBuffer& icon : icons)
        EXPECT_EQ(0u, icon.GetSize());
    const uint8_t notAnImage[] = {1, 2, 3, 4};
    MakeServerIconsFrom(notAnImage, sizeof(notAnImage), 0, icons);
    for (const XBuffer& icon : icons)
        EXPECT_EQ(0u, icon.GetSize()) << "bytes that are no image give no icon";
}

// --- The debug log ---

class UPnPDebugLog : public LibraryTest {
protected:
    static void SetClearEvent()
    {
        platform::Event event;
        // A failed assertion leaves only this helper, not the test that called it. The event
        // object goes away on return, so the set state lasts only if a living clsDBInterface has
        // the same event open.
        ASSERT_TRUE(platform::Event::Create("TundoEventClearLogsUPnP-0", event));
        event.Set();
    }
};

TEST_F(UPnPDebugLog, OnWritesTheOpeningAndTheStartUpReport)
{
    WriteList("MediaFoldersWatch.txt", {u"/music/one", u"/music/two"});
    WriteSettings({{u"TundoDebug", u"1"}});

    clsDBInterface db;

    const std::string log = DebugLogText();
    EXPECT_EQ(1u, CountOf(log, "UPnP debug log opened")) << log;
    EXPECT_TRUE(Holds(log, "] Date: 20")) << log;
    EXPECT_TRUE(Holds(log, "Tundo install location: /")) << log;
    EXPECT_TRUE(Holds(log, "Tundo data location: " + InstanceDir(0).string())) << log;
    EXPECT_TRUE(Holds(log, "Process ID: ")) << log;
    EXPECT_TRUE(Holds(log, "2 media folders specified:")) << log;
    EXPECT_TRUE(Holds(log, "]   /music/two\r\n")) << log;
    EXPECT_TRUE(Holds(log, "No playlist folders specified")) << log;
}

TEST_F(UPnPDebugLog, OffWritesClosedOnceAndThenNothing)
{
    WriteSettings({{u"TundoDebug", u"1"}});
    clsDBInterface db;
    WriteSettings({{u"TundoDebug", u"0"}});

    db.ApplyChangedSettings();
    // Taken after the first call, which writes the closing line; the second call and the added
    // container must then leave the file at this size.
    const auto size = fs::file_size(DebugLogPath());
    db.ApplyChangedSettings();
    (void)db.ContainerAddToCache({.parent = db.RootContainer, .name = u"A", .path = u"0\\A"});

    EXPECT_EQ(1u, CountOf(DebugLogText(), "UPnP debug log closed"));
    EXPECT_EQ(size, fs::file_size(DebugLogPath())) << "nothing is written while the log is off";
    EXPECT_EQ(-1, GetDebugLogHandle());
}

TEST_F(UPnPDebugLog, TheClearEventReopensTheLogAndADeletedFileIsMadeAgain)
{
    WriteSettings({{u"TundoDebug", u"1"}});
    clsDBInterface db;
    ASSERT_EQ(1u, CountOf(DebugLogText(), "UPnP debug log opened"));
    struct Case {
        const char* name;
        bool deleteFile;
        size_t openings; // "opened" lines afterwards
    };
    // The cases share one log, so their order matters. The constructor's opening and the first
    // reopening make 2 in the kept file; deleting it loses both, and the next opening is the only
    // one, giving 1.
    for (const Case c : {Case{"kept file: appended", false, 2}, Case{"deleted file: made again", true, 1}}) {
        SCOPED_TRACE(c.name);
        // On Linux the removed file lives on behind an open handle, so lines written through it
        // would no longer show at the path; the log has to be opened anew.
        if (c.deleteFile)
            fs::remove(DebugLogPath());

        SetClearEvent();
        db.ApplyChangedSettings();

        const std::string log = DebugLogText();
        EXPECT_EQ(c.openings, CountOf(log, "UPnP debug log opened")) << log;
        EXPECT_EQ(c.openings, CountOf(log, "Process ID: ")) << "a start-up report after every opening";
    }
}

TEST_F(UPnPDebugLog, ALogPastTheLimitIsEmptiedAndOneAtTheLimitIsKept)
{
    WriteSettings({{u"TundoDebug", u"1"}});
    clsDBInterface db;
    struct Case {
        const char* name;
        uintmax_t size;
        bool emptied;
    };
    // The limit itself is still allowed; one byte more empties the file.
    for (const Case c : {Case{"50,000,000 bytes", 50000000, false}, Case{"50,000,001 bytes", 50000001, true}}) {
        SCOPED_TRACE(c.name);
        fs::resize_file(DebugLogPath(), c.size); // sparse: no disk space used

        db.UpdateDebugLog();

        const uintmax_t after = fs::file_size(DebugLogPath());
        if (c.emptied) {
            EXPECT_LT(after, 100000u);
            const std::string log = DebugLogText();
            // Had writing gone on at the old offset, zero bytes would stand in front of the first
            // bracket.
            EXPECT_EQ(0u, log.find('[')) << "the old content is gone";
            EXPECT_TRUE(Holds(log, "UPnP debug log reopened")) << log;
            EXPECT_TRUE(Holds(log, "Process ID: ")) << "a start-up report follows";
        } else {
            EXPECT_EQ(c.size, after) << "kept as it is";
        }
    }
}

// The write lock shared with the scanner cannot be made while the runtime
// folder is unusable; it is made at its next use once the folder is usable
// and never counts as held before. The runtime folder is opened once per
// process, so this runs in a child process of its own.
TUNDO_TEST_F(clsDBInterface, LibraryObject, TheWriteLockIsMadeAgainAtItsNextUse)
{
    // The test plays two parts: with the variable set it is the child that does the checks,
    // without it the parent that starts the child and judges its result.
    if (const char* runtime = std::getenv("TUNDO_TEST_CHILD_RUNTIME")) {
        const std::string good = runtime;
        const std::string bad = good + ".file";
        std::ofstream(bad) << "not a folder";
        setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
        clsDBInterface db;

        EXPECT_FALSE(db.DBWriteLock.IsAvailable());
        EXPECT_FALSE(db.DBWriteLock.Acquire());
        EXPECT_FALSE(db.DBWriteLock.IsHeld());

        fs::create_directories(good);
        fs::permissions(good, fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", good.c_str(), 1);
        EXPECT_TRUE(db.DBWriteLock.Acquire());
        EXPECT_TRUE(db.DBWriteLock.IsHeld());
        db.DBWriteLock.Release();
        // Keeps the child from going on to start a child of its own, and so on without end.
        return;
    }
    const testsupport::ProgramRun child = testsupport::RunProgram(
        fs::read_symlink("/proc/self/exe").string(),
        {"--gtest_filter=clsDBInterface.TheWriteLockIsMadeAgainAtItsNextUse"},
        {"TUNDO_TEST_CHILD_RUNTIME=" + (Root() / "runtime").string()});

    EXPECT_EQ(0, child.exitCode) << child.out << child.err;
    // The exit code is 0 too when the filter matches no test, so the passed count proves that the
    // child ran one. A renamed test needs the new name in the filter.
    EXPECT_TRUE(Holds(child.out, "[  PASSED  ] 1 test")) << child.out;
}

} // namespace
