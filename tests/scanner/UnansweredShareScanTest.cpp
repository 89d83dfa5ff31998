// Scans while a music folder's share stops answering, over real folders, the
// scripted stand-in for the tag-reader program and a real media database:
// the start and the scan go on with the other music folders, nothing of the
// folder that does not answer is removed, and the scan comes back to it once
// it answers. What does not answer is held by the test: the watch set-up
// through the scanner's folder-watcher factory, a listing through the user
// files' test hook, a step of a real path's look-up through the look-ups'
// hook, a read through the stand-in, and a killed reader that cannot end
// through platform::KilledChildrenHeldForTesting. The folder that hangs
// stands for a share of its own (ScannerServices::shareOf).
#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/MD5.h"
#include "platform/ChildProcess.h"
#include "scanner/FolderWatcher.h"
#include "scanner/IndexingErrors.h"
#include "scanner/MainLoop.h"
#include "scanner/ScanDriver.h"
#include "scanner/ShareCalls.h"
#include "scanner/TagReaderRecord.h"

#include "server/common/UserFileCalls.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Paths = std::vector<std::string>;

// Where a test's calls wait until it opens. Shared with the calls' threads,
// which may outlive the test's other objects.
class Gate {
public:
    void Wait()
    {
        ++inside_;
        std::unique_lock guard(lock_);
        opened_.wait(guard, [this] { return open_; });
        --inside_;
    }
    void Open()
    {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int Inside() const { return inside_.load(); }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
    std::atomic<int> inside_{0};
};

// Runs work on a thread of its own and waits up to limit for it; true when
// it ended in time. The thread is waited for at the latest when the returned
// future goes (after the test has let go of what holds it).
bool EndsWithin(std::future<void>& running, std::function<void()> work, std::chrono::milliseconds limit)
{
    running = std::async(std::launch::async, std::move(work));
    return running.wait_for(limit) == std::future_status::ready;
}

class UnansweredShareScan : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        UseTagReaderStandIn();
        hung_ = Music("hung");
        healthy_ = Music("healthy");
        UseRoots({hung_.string(), healthy_.string()});
    }

    void TearDown() override
    {
        // Whatever the test held is let go, and every call it held has
        // ended, before the test's objects go.
        gate_->Open();
        quit_->store(true);
        for (const fs::path& go : goFiles_)
            std::ofstream{go};
        for (std::future<void>* running : {&start_, &scan_}) {
            if (running->valid())
                running->wait();
        }
        EXPECT_TRUE(concurrencytest::Eventually(
            [this] { return gate_->Inside() == 0 && (!context_ || context_->shareCalls.Running() == 0); }));
        TestUserFileHook() = nullptr;
        TestPlaceLookUpHook() = nullptr;
        loop_.reset();
        ScanTest::TearDown();
    }

    // The services of a context in which the hung folder is a share of its
    // own.
    ScannerServices Services() const
    {
        ScannerServices services;
        services.shareOf = [hung = hung_.string()](const std::string& real) {
            return real.rfind(hung, 0) == 0 ? std::string("/srv/hung") : std::string("/");
        };
        return services;
    }

    // A file whose read waits until the test's end, or until Release.
    fs::path WaitingFile(const fs::path& path, int seed)
    {
        WriteWav(path, 441, seed);
        goFiles_.push_back(fs::path(path.string() + ".go"));
        return path;
    }
    void Release(const fs::path& path) { std::ofstream{path.string() + ".go"}; }

    // The stand-in's requests, by file name.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> requests;
        std::ifstream log(StandInLog());
        std::string line;
        while (std::getline(log, line)) {
            const auto at = line.find(" request ");
            if (at != std::string::npos)
                requests.push_back(line.substr(at + 9));
        }
        return requests;
    }
    size_t Requested(const std::string& name) const
    {
        const std::vector<std::string> requests = Requests();
        return static_cast<size_t>(std::count(requests.begin(), requests.end(), name));
    }

    std::string WriteTimeOf(const std::string& relative)
    {
        return Db().Value("SELECT FileWriteTime FROM QuarnTable WHERE FileName = '" + (Music() / relative).string() +
                          "'");
    }

    void Queue(LibraryContext& context, const fs::path& root, const std::set<std::string>& names)
    {
        XCriticalSectionLock lock(&context.pendingLock);
        context.pendingChanges[PathHash(XStr(root.c_str(), true))].insert(names.begin(), names.end());
    }

    // Two music folders on one disk, which answers: five new files, the
    // first in the walk one its reader cannot finish (a-hang.wav). One
    // reader, as a machine of two cores has: the files after the one that
    // hangs wait for it.
    LibraryContext& ContextOfADiskWithAFileThatHangs()
    {
        WriteWav(hung_ / "a-hang.wav", 441, 1);
        WriteWav(hung_ / "b1.wav", 441, 2);
        WriteWav(hung_ / "Sub/b2.wav", 441, 3);
        WriteWav(healthy_ / "c1.wav", 441, 4);
        WriteWav(healthy_ / "Album/c2.wav", 441, 5);
        ScannerServices services;
        services.shareOf = [](const std::string&) { return std::string("/srv/disk"); };
        services.tagReaders = 1;
        LibraryContext& context = NewScanContext(std::move(services));
        // Short, yet far more than a file that answers takes on a busy machine.
        context.tagReader.timeoutMs = 5000;
        return context;
    }

    // After a scan of that disk: its other files read, the one that hangs
    // alone failed, and neither folder warned of nor held back.
    void ExpectOnlyTheFileThatHangsFailed(LibraryContext& context)
    {
        EXPECT_EQ((Paths{"healthy/Album/c2.wav", "healthy/c1.wav", "hung/Sub/b2.wav", "hung/b1.wav"}), TrackPaths())
            << "every other new file of the disk is read in the same scan";
        const std::vector<ErrorRecord> records = ErrorRecords(InstanceFile("MediaIndexingErrors.txt"));
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("a-hang.wav", records[0].file);
        for (const fs::path& root : {hung_, healthy_}) {
            EXPECT_FALSE(WarnedOf(root, "answer")) << root;
            EXPECT_FALSE(HeldBack(context, root)) << root;
        }
    }

    // From now on the reading of a file's first byte waits for the gate:
    // the files asked for, in order.
    std::shared_ptr<AskedFiles> HoldFirstByteReads()
    {
        auto asked = std::make_shared<AskedFiles>();
        TestUserFileHook() = [gate = gate_, asked](UserFileCall call, const XStr& path) {
            if (call == UserFileCall::FileRead) {
                asked->Add(path);
                gate->Wait();
            }
        };
        return asked;
    }

    bool HeldBack(LibraryContext& context, const fs::path& root)
    {
        XCriticalSectionLock lock(&context.pendingLock);
        const int64_t id = PathHash(XStr(root.c_str(), true));
        return std::any_of(context.deferredChanges.begin(), context.deferredChanges.end(),
                           [id](const DeferredChanges& deferred) { return deferred.rootFolderId == id; });
    }

    bool Pending(LibraryContext& context, const fs::path& root)
    {
        XCriticalSectionLock lock(&context.pendingLock);
        return context.pendingChanges.count(PathHash(XStr(root.c_str(), true))) != 0;
    }

    bool WarnedOf(const fs::path& root, const std::string& what) const
    {
        const std::vector<std::string> lines = UserWarningLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(root.string()) != std::string::npos && line.find(what) != std::string::npos;
        });
    }

    fs::path hung_;
    fs::path healthy_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::vector<fs::path> goFiles_;
    std::unique_ptr<LibraryMainLoop> loop_;
    std::future<void> start_;
    std::future<void> scan_;
    // Ends a main loop the test runs.
    std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(UnansweredShareScan, AFolderWhoseWatchSetUpAndReadsHangHoldsNeitherTheStartNorTheOtherFoldersNewAlbum)
{
    WriteWav(hung_ / "Old/1.wav", 441, 1);
    WriteWav(hung_ / "Old/2.wav", 441, 2);
    WriteWav(healthy_ / "Before/1.wav", 441, 3);
    FullScan();
    ASSERT_EQ((Paths{"healthy/Before/1.wav", "hung/Old/1.wav", "hung/Old/2.wav"}), TrackPaths());
    // A new file of the hung folder whose read waits, and a new album of the
    // healthy one.
    WaitingFile(hung_ / "Old/3-wait.wav", 4);
    WriteWav(healthy_ / "New Album/1.wav", 441, 5);
    WriteWav(healthy_ / "New Album/2.wav", 441, 6);
    ScannerServices services = Services();
    services.watchSetUpWaitMs = 200;
    services.makeFolderWatcher = [gate = gate_, hung = hung_.string()](const XStr& folder) -> std::unique_ptr<FolderWatcher> {
        if (folder.ToUtf8() == hung)
            gate->Wait();
        return std::make_unique<InertFolderWatcher>();
    };
    LibraryContext& context = NewScanContext(std::move(services));
    loop_ = std::make_unique<LibraryMainLoop>(context, 0);
    LibraryMainLoop& loop = *loop_;

    const bool started = EndsWithin(start_, [&loop] { loop.Start(); }, 20s);
    ASSERT_TRUE(started) << "the start waited for the hung folder's watch set-up";
    const bool scanned = EndsWithin(scan_, [&context] { ScanLibrary(context); }, 60s);
    ASSERT_TRUE(scanned) << "the scan waited for the hung folder";

    EXPECT_EQ((Paths{"healthy/Before/1.wav", "healthy/New Album/1.wav", "healthy/New Album/2.wav", "hung/Old/1.wav",
                     "hung/Old/2.wav"}),
              TrackPaths());
    EXPECT_TRUE(HeldBack(context, hung_));
    EXPECT_TRUE(WarnedOf(hung_, "did not answer in time"));

    // Once its watch is set up the folder is scanned again, and what its
    // first scan left out is read then.
    gate_->Open();
    Release(hung_ / "Old/3-wait.wav");
    EXPECT_TRUE(concurrencytest::Eventually([&] {
        loop.Pass();
        return Pending(context, hung_);
    }));
    ScanLibrary(context);

    EXPECT_EQ((Paths{"healthy/Before/1.wav", "healthy/New Album/1.wav", "healthy/New Album/2.wav", "hung/Old/1.wav",
                     "hung/Old/2.wav", "hung/Old/3-wait.wav"}),
              TrackPaths());
    EXPECT_FALSE(HeldBack(context, hung_));
    EXPECT_FALSE(WarnedOf(hung_, "did not answer in time"));
}

TEST_F(UnansweredShareScan, AListingThatHangsStopsOnlyItsFoldersWalkAndItsReadsInFlightAreNotWaitedFor)
{
    WriteWav(hung_ / "1.wav", 441, 1);
    WriteWav(hung_ / "Sub/2.wav", 441, 2);
    WriteWav(healthy_ / "Before/1.wav", 441, 3);
    FullScan();
    // The hung folder's new top file is being read when the listing of its
    // sub-folder hangs.
    WaitingFile(hung_ / "x-wait.wav", 4);
    WriteWav(hung_ / "Sub/3.wav", 441, 5);
    fs::remove(hung_ / "Sub/2.wav");
    WriteWav(healthy_ / "New Album/1.wav", 441, 6);
    ScannerServices services = Services();
    services.userFileWaitLimit = 1000ms;
    LibraryContext& context = NewScanContext(std::move(services));
    TestUserFileHook() = [gate = gate_, sub = (hung_ / "Sub").string()](UserFileCall call, const XStr& path) {
        if (call == UserFileCall::FolderRead && path.ToUtf8() == sub)
            gate->Wait();
    };

    const bool scanned = EndsWithin(scan_, [this] { FullScan(); }, 60s);
    ASSERT_TRUE(scanned) << "the scan waited for the hung folder";

    EXPECT_EQ((Paths{"healthy/Before/1.wav", "healthy/New Album/1.wav", "hung/1.wav", "hung/Sub/2.wav"}), TrackPaths())
        << "a folder that did not answer loses nothing, not even a file that has gone meanwhile";
    EXPECT_TRUE(HeldBack(context, hung_));
    EXPECT_TRUE(WarnedOf(hung_, "did not answer in time"));

    // Once the listing ends, the folder is scanned again.
    gate_->Open();
    Release(hung_ / "x-wait.wav");
    EXPECT_TRUE(concurrencytest::Eventually([&] { return RequeueAnsweredChanges(context); }));
    ScanLibrary(context);

    EXPECT_EQ((Paths{"healthy/Before/1.wav", "healthy/New Album/1.wav", "hung/1.wav", "hung/Sub/3.wav", "hung/x-wait.wav"}),
              TrackPaths());
    EXPECT_FALSE(WarnedOf(hung_, "did not answer in time"));
}

TEST_F(UnansweredShareScan, AReadThatRunsOutOfTimeOnAShareLeavesItsOtherFilesUnreadAndKeptAndHoldsNoScan)
{
    WriteWav(hung_ / "h1.wav", 441, 1);
    WriteWav(hung_ / "Sub/h2.wav", 441, 2);
    WriteWav(hung_ / "Sub/h3.wav", 441, 3);
    WriteWav(healthy_ / "Before/b1.wav", 441, 4);
    FullScan();
    const std::string h2Written = WriteTimeOf("hung/Sub/h2.wav");
    // A new file whose read never ends (first in the walk: it lies in the
    // folder's top), two changed files and a new one.
    WriteWav(hung_ / "a-hang.wav", 441, 5);
    SetWriteTime(hung_ / "Sub/h2.wav", 2000000000);
    SetWriteTime(hung_ / "Sub/h3.wav", 2000000000);
    WriteWav(hung_ / "Sub/h4.wav", 441, 6);
    WriteWav(healthy_ / "New Album/n1.wav", 441, 7);
    ScannerServices services = Services();
    // One reader, so that the files after the one that hangs wait for it.
    services.tagReaders = 1;
    LibraryContext& context = NewScanContext(std::move(services));
    // Short, yet far more than a file that answers takes on a busy machine
    // (the read of a healthy file, a new reader's start after the kill).
    context.tagReader.timeoutMs = 5000;
    // The killed reader cannot end, as one held inside a read on a share.
    platform::KilledChildrenHeldForTesting held;
    // Nor does the share answer the reading of the file's first byte after.
    TestUserFileHook() = [gate = gate_](UserFileCall call, const XStr&) {
        if (call == UserFileCall::FileRead)
            gate->Wait();
    };

    const bool scanned = EndsWithin(scan_, [this] { FullScan(); }, 60s);
    ASSERT_TRUE(scanned) << "the scan waited for the reader that cannot end";

    EXPECT_EQ((Paths{"healthy/Before/b1.wav", "healthy/New Album/n1.wav", "hung/Sub/h2.wav", "hung/Sub/h3.wav",
                     "hung/h1.wav"}),
              TrackPaths())
        << "the files not read are neither added nor removed";
    EXPECT_EQ(h2Written, WriteTimeOf("hung/Sub/h2.wav")) << "a changed file not read keeps its row as it was";
    EXPECT_EQ(1u, Requested("a-hang.wav"));
    EXPECT_EQ(1u, Requested("h2.wav")) << "read by the first scan only";
    EXPECT_EQ(1u, Requested("h3.wav")) << "read by the first scan only";
    EXPECT_EQ(0u, Requested("h4.wav"));
    EXPECT_EQ(1u, Requested("n1.wav"));
    EXPECT_GE(platform::ChildrenLeftBehind(), 1u);
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty())
        << "the files not read are no failures, the one whose read ran out of its time included";
    EXPECT_TRUE(HeldBack(context, hung_));
    EXPECT_TRUE(WarnedOf(hung_, "were not read"));
}

TEST_F(UnansweredShareScan, AReadThatRunsOutOfTimeOnAShareThatAnswersFailsOnlyItsFile)
{
    LibraryContext& context = ContextOfADiskWithAFileThatHangs();
    auto asked = std::make_shared<std::atomic<int>>(0);
    TestUserFileHook() = [asked](UserFileCall call, const XStr&) {
        if (call == UserFileCall::FileRead)
            ++*asked;
    };

    const bool scanned = EndsWithin(scan_, [this] { FullScan(); }, 60s);
    ASSERT_TRUE(scanned);

    ExpectOnlyTheFileThatHangsFailed(context);
    EXPECT_EQ(1u, Requested("a-hang.wav"));
    EXPECT_EQ(1, asked->load()) << "the share is asked once more after the time-out";
    for (const fs::path& root : {hung_, healthy_})
        EXPECT_FALSE(Pending(context, root)) << root;
    EXPECT_FALSE(RequeueAnsweredChanges(context)) << "nothing is queued again for the file";
    EXPECT_FALSE(context.shareCalls.Unanswered({ShareKey("/srv/disk")})) << "no call on the disk is left behind";
}

TEST_F(UnansweredShareScan, FilesNotReadForWantOfATagReaderWaitUntilOneLeftBehindEnds)
{
    WriteWav(healthy_ / "Before/1.wav", 441, 1);
    FullScan();
    // The cap of tag readers is taken by one that an earlier scanner of the
    // instance left behind (one a share holds), and a new file waits.
    platform::ChildProcess heldProgram;
    platform::ChildProcess earlierScanner;
    const platform::ProcessIdentity held = StartSleeper(heldProgram);
    WriteTagReaderEntry(StartSleeper(earlierScanner), TagReaderRecordContent(held));
    earlierScanner.Kill();
    WriteWav(hung_ / "New/n1.wav", 441, 2);
    LibraryContext& context = NewScanContext(Services());
    context.tagReader.maxProgramsLeftBehind = 1;
    loop_ = std::make_unique<LibraryMainLoop>(context, 0);
    LibraryMainLoop& loop = *loop_;
    loop.Start();
    ScanLibrary(context);
    ASSERT_EQ((Paths{"healthy/Before/1.wav"}), TrackPaths());
    ASSERT_TRUE(HeldBack(context, hung_));

    // While the reader left behind lives, the folder is not scanned again:
    // passes of the main loop over more than a second (when it looks again
    // whether a reader may start) queue nothing.
    bool queued = false;
    for (const auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
        loop.Pass();
        queued = queued || Pending(context, hung_);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(queued) << "the folder was scanned again while no reader could start";
    EXPECT_TRUE(HeldBack(context, hung_));
    heldProgram.Kill();
    EXPECT_TRUE(concurrencytest::Eventually([&] {
        loop.Pass();
        return Pending(context, hung_);
    }));
    ScanLibrary(context);

    EXPECT_EQ((Paths{"healthy/Before/1.wav", "hung/New/n1.wav"}), TrackPaths());
    EXPECT_EQ(1u, Requested("n1.wav")) << "the file waited unread, then was read once";
    EXPECT_FALSE(HeldBack(context, hung_));
}

TEST_F(UnansweredShareScan, ALoneNewTrackWhoseReadHangsIsNoFailureAndIsReadOnceItsShareAnswers)
{
    WriteWav(healthy_ / "Before/b1.wav", 441, 1);
    FullScan();
    // The share's only file, new: its read hangs, and so does the reading of
    // its first byte after (the share holds no other file to ask).
    const fs::path lone = WaitingFile(hung_ / "New/1-wait.wav", 2);
    LibraryContext& context = NewScanContext(Services());
    // Short, yet far more than a file that answers takes on a busy machine.
    context.tagReader.timeoutMs = 5000;
    const std::shared_ptr<AskedFiles> asked = HoldFirstByteReads();

    const bool scanned = EndsWithin(scan_, [this] { FullScan(); }, 60s);
    ASSERT_TRUE(scanned) << "the scan waited for the share";

    EXPECT_EQ((Paths{"healthy/Before/b1.wav"}), TrackPaths());
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty())
        << "a read given up with its share is no failure of its file";
    EXPECT_EQ((Paths{lone.string()}), asked->Paths()) << "with no other file on the share, its own first byte is read";
    EXPECT_TRUE(HeldBack(context, hung_));
    EXPECT_TRUE(WarnedOf(hung_, "were not read"));

    // Once the share answers, the folder is scanned again and the track read.
    gate_->Open();
    Release(lone);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return RequeueAnsweredChanges(context); }));
    ScanLibrary(context);

    EXPECT_EQ((Paths{"healthy/Before/b1.wav", "hung/New/1-wait.wav"}), TrackPaths());
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty());
    EXPECT_FALSE(HeldBack(context, hung_));
    EXPECT_FALSE(WarnedOf(hung_, "were not read"));
}

TEST_F(UnansweredShareScan, TheFilesOfAShareThatAnswersListingsButHangsItsReadsWaitUnreadForAllItsFolders)
{
    // Two music folders on the share, and the healthy one.
    const fs::path second = Music("second");
    UseRoots({hung_.string(), second.string(), healthy_.string()});
    WriteWav(hung_ / "Old/o1.wav", 441, 1);
    WriteWav(second / "Old/o2.wav", 441, 2);
    WriteWav(healthy_ / "Before/b1.wav", 441, 3);
    FullScan();
    // A new file in each folder of the share, whose reads hang; its listings
    // and look-ups answer.
    const fs::path first = WaitingFile(hung_ / "Old/n1-wait.wav", 4);
    const fs::path other = WaitingFile(second / "Old/n2-wait.wav", 5);
    WriteWav(healthy_ / "New/n3.wav", 441, 6);
    ScannerServices services;
    services.shareOf = [hung = hung_.string(), second = second.string()](const std::string& real) {
        return real.rfind(hung, 0) == 0 || real.rfind(second, 0) == 0 ? std::string("/srv/hung") : std::string("/");
    };
    services.tagReaders = 1;
    LibraryContext& context = NewScanContext(std::move(services));
    // Short, yet far more than a file that answers takes on a busy machine.
    context.tagReader.timeoutMs = 5000;
    const std::shared_ptr<AskedFiles> asked = HoldFirstByteReads();

    const bool scanned = EndsWithin(scan_, [this] { FullScan(); }, 60s);
    ASSERT_TRUE(scanned) << "the scan waited for the share";

    EXPECT_EQ((Paths{"healthy/Before/b1.wav", "healthy/New/n3.wav", "hung/Old/o1.wav", "second/Old/o2.wav"}),
              TrackPaths());
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty()) << "the files not read are no failures";
    EXPECT_EQ((Paths{(hung_ / "Old/o1.wav").string()}), asked->Paths())
        << "the share is asked with another file of the folder, once";
    EXPECT_TRUE(WarnedOf(hung_, "were not read"));
    // The second folder, met once the share was known not to answer, is
    // not even walked.
    EXPECT_TRUE(WarnedOf(second, "did not answer in time"));
    for (const fs::path& root : {hung_, second})
        EXPECT_TRUE(HeldBack(context, root)) << root;
    EXPECT_FALSE(HeldBack(context, healthy_));

    // Once the share answers, both its folders are scanned again.
    gate_->Open();
    Release(first);
    Release(other);
    EXPECT_TRUE(concurrencytest::Eventually([&] { return RequeueAnsweredChanges(context); }));
    ScanLibrary(context);

    EXPECT_EQ((Paths{"healthy/Before/b1.wav", "healthy/New/n3.wav", "hung/Old/n1-wait.wav", "hung/Old/o1.wav",
                     "second/Old/n2-wait.wav", "second/Old/o2.wav"}),
              TrackPaths());
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty());
    for (const fs::path& root : {hung_, second})
        EXPECT_FALSE(HeldBack(context, root)) << root;
}

TEST_F(UnansweredShareScan, AFileSlowToGiveItsFirstByteOnADiskThatAnswersFailsAloneAndWarnsOfNothing)
{
    // The file that hangs is slow to give its first byte too, 3 s (a
    // damaged first sector the disk retries); every other call on the disk
    // answers at once.
    LibraryContext& context = ContextOfADiskWithAFileThatHangs();
    auto asked = std::make_shared<AskedFiles>();
    TestUserFileHook() = [asked, slow = (hung_ / "a-hang.wav").string()](UserFileCall call, const XStr& path) {
        if (call != UserFileCall::FileRead)
            return;
        asked->Add(path);
        if (path.ToUtf8() == slow)
            std::this_thread::sleep_for(3s);
    };

    const bool scanned = EndsWithin(scan_, [this] { FullScan(); }, 60s);
    ASSERT_TRUE(scanned);

    ExpectOnlyTheFileThatHangsFailed(context);
    EXPECT_EQ((Paths{(hung_ / "b1.wav").string()}), asked->Paths())
        << "the disk is asked with another of its files, not with the slow one";
}

TEST_F(UnansweredShareScan, TheScannersStopWaitsForNoCallOnAShareAndLeavesNoDatabaseLockBehind)
{
    WriteWav(hung_ / "1.wav", 441, 1);
    WriteWav(healthy_ / "1.wav", 441, 2);
    FullScan();
    ScannerServices services = Services();
    services.scanLibrary = ScanLibrary;
    // Far longer than the stop may take.
    services.userFileWaitLimit = 600s;
    LibraryContext& context = NewScanContext(std::move(services));
    TestUserFileHook() = [gate = gate_, hung = hung_.string()](UserFileCall call, const XStr& path) {
        if (call == UserFileCall::FolderRead && path.ToUtf8() == hung)
            gate->Wait();
    };
    const bool ran = EndsWithin(
        start_,
        [&context, quit = quit_] {
            RunLibraryMainLoop(context, 0, [quit](int ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return quit->load();
            });
        },
        0ms);
    ASSERT_FALSE(ran);
    ASSERT_TRUE(concurrencytest::Eventually([this] { return gate_->Inside() == 1; }))
        << "the scan never made its call on the hung folder";

    quit_->store(true);
    const bool stopped = start_.wait_for(20s) == std::future_status::ready;

    ASSERT_TRUE(stopped) << "the stop waited for the call on the hung folder";
    EXPECT_FALSE(context.db.IsOpen());
    EXPECT_FALSE(context.writeLock.IsHeld());
    EXPECT_TRUE(Db().Exec("BEGIN EXCLUSIVE")) << "the stopped scanner holds a lock of the database";
    EXPECT_TRUE(Db().Exec("COMMIT"));
    EXPECT_EQ(1, gate_->Inside()) << "the call on the hung folder was left to end by itself";
}

// Where a call on the first music folder of a share runs out of its time.
enum class HangAt {
    RealPathStep,       // a step of the look-up of its real path
    RootLookUp,         // its first look-up
    FirstListing,       // its walk's first listing
    ChangedNamesLookUp, // the look-up of its changed names before a quick rescan
};

TEST_F(UnansweredShareScan, ACallOfAShareFolderThatRunsOutHoldsBackEveryFolderOfItsShareAtOnceAndNoLocalOne)
{
    struct Case {
        const char* name;
        HangAt hangAt;
        // The first folder of the share is listed as a link on the local disk
        // into the share.
        bool throughLink = false;
    };
    const Case cases[] = {
        {.name = "a step of the real path's look-up", .hangAt = HangAt::RealPathStep},
        {.name = "the first look-up", .hangAt = HangAt::RootLookUp},
        {.name = "the first listing", .hangAt = HangAt::FirstListing},
        {.name = "the changed names' look-up", .hangAt = HangAt::ChangedNamesLookUp},
        {.name = "a step of a link's look-up", .hangAt = HangAt::RealPathStep, .throughLink = true},
        {.name = "the first look-up of a link", .hangAt = HangAt::RootLookUp, .throughLink = true},
        {.name = "the first listing of a link", .hangAt = HangAt::FirstListing, .throughLink = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        // "share" stands for the mount point of a network share, with two
        // music folders on it; the local folder is listed after them.
        const fs::path share = Music("share");
        const fs::path onShare = Music("share/a");
        const fs::path first = c.throughLink ? Music() / "nas-a" : onShare;
        if (c.throughLink)
            fs::create_directory_symlink(onShare, first);
        const fs::path second = Music("share/b");
        const fs::path local = Music("local");
        WriteWav(onShare / "Old/1.wav", 441, 1);
        WriteWav(second / "Old/1.wav", 441, 2);
        WriteWav(local / "Old/1.wav", 441, 3);
        UseRoots({first.string(), second.string(), local.string()});
        FullScan();
        WriteWav(onShare / "New/1.wav", 441, 4);
        WriteWav(second / "New/1.wav", 441, 5);
        WriteWav(local / "New Album/1.wav", 441, 6);
        WriteWav(local / "New Album/2.wav", 441, 7);
        const std::string firstName = c.throughLink ? "nas-a" : "share/a";
        ScannerServices services;
        services.shareOf = [share = share.string()](const std::string& real) {
            return real.rfind(share, 0) == 0 ? std::string("/srv/share") : std::string("/");
        };
        // Short, yet far more than a call on a folder that answers takes on
        // a busy machine.
        services.userFileWaitLimit = 2000ms;
        LibraryContext& context = NewScanContext(std::move(services));
        // Every path the hooks were called with. The share stops answering at
        // the call the case names: that call and every later one on the share
        // wait until the case ends.
        auto gate = std::make_shared<Gate>();
        auto asked = std::make_shared<std::vector<std::string>>();
        auto askedLock = std::make_shared<std::mutex>();
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        CallOnDestroy release([&] {
            gate->Open();
            EXPECT_TRUE(concurrencytest::Eventually(
                [&] { return gate->Inside() == 0 && context.shareCalls.Running() == 0; }));
            TestUserFileHook() = nullptr;
            TestPlaceLookUpHook() = nullptr;
        });
        const auto note = [gate, asked, askedLock, stopped](const std::string& path, bool onTheShare, bool stopsHere) {
            {
                std::lock_guard guard(*askedLock);
                asked->push_back(path);
            }
            if (stopsHere)
                stopped->store(true);
            if (onTheShare && stopped->load())
                gate->Wait();
        };
        const std::string shareText = share.string();
        if (c.hangAt == HangAt::RealPathStep) {
            TestPlaceLookUpHook() = [note, shareText](const std::string& path) {
                const bool onTheShare = path.rfind(shareText, 0) == 0;
                note(path, onTheShare, onTheShare);
            };
        } else {
            const std::string firstText = first.string();
            const int stopsAt = c.hangAt == HangAt::FirstListing ? 2 : 1;
            auto callsOnFirst = std::make_shared<std::atomic<int>>(0);
            TestUserFileHook() = [note, shareText, firstText, stopsAt, callsOnFirst](UserFileCall call,
                                                                                     const XStr& path) {
                if (call != UserFileCall::FolderRead)
                    return;
                const std::string text = path.ToUtf8();
                const bool onFirst = text.rfind(firstText, 0) == 0;
                note(text, onFirst || text.rfind(shareText, 0) == 0, text == firstText && ++*callsOnFirst == stopsAt);
            };
        }
        // The errors log holds a file of the second folder that has gone
        // since: whether it has gone can be told only once the share answers.
        const fs::path gone = second / "Gone.wav";
        AppendIndexingError(MakeIndexingErrorRecord(XStr(gone.c_str(), true), {XStr(u"unreadable")}));
        const auto logged = [this, &gone] {
            const std::vector<ErrorRecord> records = ErrorRecords(InstanceFile("MediaIndexingErrors.txt"));
            return std::any_of(records.begin(), records.end(),
                               [&gone](const ErrorRecord& record) { return record.file == gone.filename().string(); });
        };
        if (c.hangAt == HangAt::ChangedNamesLookUp) {
            Queue(context, first, {"New/1.wav"});
            Queue(context, second, {"New/1.wav"});
            Queue(context, local, {"New Album"});
        } else {
            QueueFullRescan(context);
        }

        const bool scanned = EndsWithin(scan_, [&context] { ScanLibrary(context); }, 60s);

        ASSERT_TRUE(scanned) << "the scan waited for the share";
        EXPECT_EQ(1, gate->Inside()) << "one call on the share waits";
        std::vector<std::string> askedOfSecond;
        {
            std::lock_guard guard(*askedLock);
            for (const std::string& path : *asked) {
                if (path.rfind(second.string(), 0) == 0)
                    askedOfSecond.push_back(path);
            }
        }
        EXPECT_EQ(Paths{}, askedOfSecond) << "the share's other folder was held back without a call of its own";
        EXPECT_EQ((Paths{"local/New Album/1.wav", "local/New Album/2.wav", "local/Old/1.wav", firstName + "/Old/1.wav",
                         "share/b/Old/1.wav"}),
                  TrackPaths())
            << "the local folder listed after the share's is scanned; the share's tracks are kept";
        for (const fs::path& root : {first, second}) {
            EXPECT_TRUE(HeldBack(context, root)) << root;
            EXPECT_TRUE(WarnedOf(root, "did not answer in time")) << root;
        }
        EXPECT_FALSE(HeldBack(context, local));
        EXPECT_FALSE(WarnedOf(local, "answer"));
        EXPECT_TRUE(logged()) << "nothing more was asked of the second folder's files";

        // Once the share answers, both its folders are scanned again.
        gate->Open();
        EXPECT_TRUE(concurrencytest::Eventually([&] { return RequeueAnsweredChanges(context); }));
        ScanLibrary(context);

        EXPECT_EQ((Paths{"local/New Album/1.wav", "local/New Album/2.wav", "local/Old/1.wav", firstName + "/New/1.wav",
                         firstName + "/Old/1.wav", "share/b/New/1.wav", "share/b/Old/1.wav"}),
                  TrackPaths());
        for (const fs::path& root : {first, second}) {
            EXPECT_FALSE(HeldBack(context, root)) << root;
            EXPECT_FALSE(WarnedOf(root, "did not answer in time")) << root;
        }
        EXPECT_FALSE(logged());
    }
}

} // namespace
