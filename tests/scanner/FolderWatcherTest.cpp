// The directory watcher over real folder trees: the test changes files and
// folders and reads what the watcher reports, without waiting (the kernel
// queues a change before the call that made it returns).
#include "scanner/FolderWatcher.h"

#include "foundation/core/KTException.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/TempFolder.h"
#include "tests/support/SafeFork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Drives a real DirectoryFolderWatcher through changes made on disk and compares its reports as
// short text lines. The fixture gives each test a watched root and a folder beside it, from which
// things are moved in and to which they are moved out. A usual test builds the tree, then
// constructs the watcher, then changes the tree and polls; what exists before construction is not
// reported. The later tests cover waiting, a root that vanishes, a queue that overflows and a
// used-up watch limit, the last in a forked child whose exit code carries the result.
class DirectoryFolderWatcherTest : public testsupport::TempFolderTest {
protected:
    fs::path Root() const { return dir() / "root"; }
    // Lies beside the root under the same test folder, so fs::rename can move entries across the
    // border of the watched tree without crossing file systems.
    fs::path Outside() const { return dir() / "outside"; }

    void SetUp() override
    {
        fs::create_directories(Root());
        fs::create_directories(Outside());
    }

    // Makes missing parent folders first. In a folder already watched, a new file then gives
    // "added" and "modified"; where the parents are new too, only the topmost new folder is
    // expected as an event.
    static void Touch(const fs::path& path, const std::string& bytes = "x")
    {
        fs::create_directories(path.parent_path());
        filestest::WriteBytes(path.string(), bytes);
    }

    // The events of one poll, each as "kind name[ newName]".
    static std::vector<std::string> Poll(FolderWatcher& watcher)
    {
        std::vector<std::string> lines;
        for (const FolderChangeEvent& event : watcher.getEvents()) {
            // Indexed by the event's kind, so the order must match the values of that enumeration,
            // and a new kind needs its entry here.
            static const char* const kKinds[] = {"added", "removed", "renamed", "modified", "rescan"};
            std::string line = kKinds[event.kind];
            // Names are added only when set, so a rescan without a name becomes the bare line
            // "rescan" that later tests search for.
            if (!event.name.empty())
                line += " " + event.name;
            if (!event.newName.empty())
                line += " " + event.newName;
            lines.push_back(line);
        }
        return lines;
    }
};

using Lines = std::vector<std::string>;

TEST_F(DirectoryFolderWatcherTest, ChangesBelowTheRootBecomeEventsWithNamesRelativeToIt)
{
    // Each case starts from a fresh tree: prepare, then steps of a change
    // and the events of the poll after it.
    struct Step {
        // Both folders are passed to each change, so one signature serves changes inside the root
        // and moves across its border.
        std::function<void(const fs::path& root, const fs::path& outside)> change;
        Lines events;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> prepare;
        std::vector<Step> steps;
    };
    // A step that changes nothing. It gives the watcher one more poll, in which a move out of the
    // tree is finally reported.
    const auto none = [](const fs::path&, const fs::path&) {};
    // The kernel reports a move as two halves. With both inside the tree they make one "renamed"
    // event. Of a folder moved out only the leaving half is seen: the first poll gives nothing,
    // and the next, still without its partner, gives "removed Gone".
    const Case cases[] = {
        {"a file added", [](const fs::path& r, const fs::path&) { fs::create_directories(r / "A"); },
         {{[](const fs::path& r, const fs::path&) { Touch(r / "A" / "new.flac"); },
           {"added A/new.flac", "modified A/new.flac"}}}},
        {"a folder made with its content at once is one name",
         none,
         {{[](const fs::path& r, const fs::path&) { Touch(r / "B" / "C" / "new.flac"); }, {"added B"}},
          {[](const fs::path& r, const fs::path&) { Touch(r / "B" / "C" / "later.flac"); },
           {"added B/C/later.flac", "modified B/C/later.flac"}}}},
        {"a file written and one made read-only",
         [](const fs::path& r, const fs::path&) {
             // Written before the watcher exists, so the poll shows just the later append and
             // permission change, not the creation of the files.
             Touch(r / "A" / "x.flac");
             Touch(r / "A" / "y.flac");
         },
         {{[](const fs::path& r, const fs::path&) {
               std::ofstream(r / "A" / "x.flac", std::ios::app) << "more";
               // A change of permissions alone, with the content untouched, must also count as
               // "modified".
               fs::permissions(r / "A" / "y.flac", fs::perms::owner_read);
           },
           {"modified A/x.flac", "modified A/y.flac"}}}},
        {"a file renamed, and moved to another folder",
         [](const fs::path& r, const fs::path&) {
             Touch(r / "A" / "x.flac");
             fs::create_directories(r / "B" / "C");
         },
         {{[](const fs::path& r, const fs::path&) { fs::rename(r / "A" / "x.flac", r / "A" / "y.flac"); },
           {"renamed A/x.flac A/y.flac"}},
          {[](const fs::path& r, const fs::path&) { fs::rename(r / "A" / "y.flac", r / "B" / "C" / "y.flac"); },
           {"renamed A/y.flac B/C/y.flac"}}}},
        {"a file deleted", [](const fs::path& r, const fs::path&) { Touch(r / "A" / "x.flac"); },
         {{[](const fs::path& r, const fs::path&) { fs::remove(r / "A" / "x.flac"); }, {"removed A/x.flac"}}}},
        {"a folder made and then filled", none,
         {{[](const fs::path& r, const fs::path&) { fs::create_directory(r / "New"); }, {"added New"}},
          {[](const fs::path& r, const fs::path&) { Touch(r / "New" / "f.flac"); },
           {"added New/f.flac", "modified New/f.flac"}}}},
        {"a folder renamed keeps its watches under the new name",
         [](const fs::path& r, const fs::path&) { fs::create_directories(r / "Old" / "Sub"); },
         {{[](const fs::path& r, const fs::path&) { fs::rename(r / "Old", r / "Renamed"); },
           {"renamed Old Renamed"}},
          {[](const fs::path& r, const fs::path&) { Touch(r / "Renamed" / "Sub" / "f.flac"); },
           {"added Renamed/Sub/f.flac", "modified Renamed/Sub/f.flac"}}}},
        {"a folder moved out is removed at the next poll and no longer watched",
         [](const fs::path& r, const fs::path&) { Touch(r / "Gone" / "Sub" / "f.flac"); },
         {{[](const fs::path& r, const fs::path& o) { fs::rename(r / "Gone", o / "Gone"); }, {}},
          {none, {"removed Gone"}},
          {[](const fs::path&, const fs::path& o) { Touch(o / "Gone" / "Sub" / "g.flac"); }, {}}}},
        {"a folder moved in is added and watched",
         [](const fs::path&, const fs::path& o) { Touch(o / "In" / "Sub" / "f.flac"); },
         {{[](const fs::path& r, const fs::path& o) { fs::rename(o / "In", r / "In"); }, {"added In"}},
          {[](const fs::path& r, const fs::path&) { Touch(r / "In" / "Sub" / "g.flac"); },
           {"added In/Sub/g.flac", "modified In/Sub/g.flac"}}}},
        {"a file moved in and one moved out",
         [](const fs::path& r, const fs::path& o) {
             Touch(o / "in.flac");
             Touch(r / "out.flac");
         },
         {{[](const fs::path& r, const fs::path& o) {
               // Two unrelated moves in one poll, each with one half in the tree. They must not be
               // paired into "renamed out.flac in.flac": the arrival is reported at once, the
               // departure one poll later.
               fs::rename(o / "in.flac", r / "in.flac");
               fs::rename(r / "out.flac", o / "out.flac");
           },
           {"added in.flac"}},
          {none, {"removed out.flac"}}}},
        {"a folder deleted", [](const fs::path& r, const fs::path&) { Touch(r / "Del" / "f.flac"); },
         {{[](const fs::path& r, const fs::path&) { fs::remove_all(r / "Del"); },
           {"removed Del/f.flac", "removed Del"}}}},
        {"a linked folder is not followed",
         [](const fs::path& r, const fs::path& o) {
             // Target and link both exist before watching starts. The write through the link lands
             // in Target, outside the root, so no event is due.
             fs::create_directories(o / "Target");
             fs::create_directory_symlink(o / "Target", r / "Link");
         },
         {{[](const fs::path& r, const fs::path&) { Touch(r / "Link" / "f.flac"); }, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The watcher of the previous case ended with its loop pass, so this clearing of the tree
        // is seen by none.
        fs::remove_all(Root());
        fs::remove_all(Outside());
        fs::create_directories(Root());
        fs::create_directories(Outside());
        c.prepare(Root(), Outside());
        DirectoryFolderWatcher watcher(Root().string());

        for (size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i].change(Root(), Outside());
            EXPECT_EQ(c.steps[i].events, Poll(watcher)) << "step " << i + 1;
        }
        // One poll beyond the listed steps catches duplicates and events held back from the last
        // step.
        EXPECT_EQ(Lines{}, Poll(watcher)) << "nothing more";
    }
}

TEST_F(DirectoryFolderWatcherTest, EveryFolderOfTheTreeIsWatchedFromTheStart)
{
    // Intermediate folders are made as well: a, a/b, a/b/c, a/b/c/d, a/e and f are six, and with
    // the root seven watches.
    for (const char* folder : {"a/b/c/d", "a/e", "f"})
        fs::create_directories(Root() / folder);
    DirectoryFolderWatcher watcher(Root().string());

    Touch(Root() / "a" / "b" / "c" / "d" / "deep.flac");

    EXPECT_EQ(7u, watcher.WatchCount()) << "the root and six folders";
    EXPECT_EQ((Lines{"added a/b/c/d/deep.flac", "modified a/b/c/d/deep.flac"}), Poll(watcher));
}

TEST_F(DirectoryFolderWatcherTest, WaitTellsWhetherChangesAreReady)
{
    DirectoryFolderWatcher watcher(Root().string());

    const auto start = std::chrono::steady_clock::now();
    const bool idle = watcher.wait(0.2);
    const auto waited = std::chrono::steady_clock::now() - start;
    Touch(Root() / "f.flac");
    // The file was written before this call, so its events are already queued and the five seconds
    // are only an upper bound.
    const bool ready = watcher.wait(5.0);

    EXPECT_FALSE(idle);
    // Slightly below the 200 ms asked for, to leave room for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_TRUE(ready);
}

TEST_F(DirectoryFolderWatcherTest, ARootThatGoesAwayGivesARescanAndThenFails)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> remove;
    };
    const Case cases[] = {
        {"deleted", [](const fs::path& r, const fs::path&) { fs::remove_all(r); }},
        {"moved away", [](const fs::path& r, const fs::path& o) { fs::rename(r, o / "moved"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Outside());
        fs::create_directories(Outside());
        // The previous case took the root away, so it is built again before a new watcher is
        // constructed.
        fs::create_directories(Root() / "A");
        DirectoryFolderWatcher watcher(Root().string());
        // Must pass while the root is there, which ties the exceptions below to its removal.
        watcher.check();

        c.remove(Root(), Outside());
        const Lines events = Poll(watcher);

        // Searched for rather than compared as a whole, since events of the root's content may
        // come with it.
        EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "rescan"));
        EXPECT_THROW(watcher.check(), KT::file_not_found);
        EXPECT_THROW(watcher.getEvents(), KT::file_not_found);
    }
}

TEST_F(DirectoryFolderWatcherTest, AnOverflowGivesOneRescanAndTheTreeIsWatchedAfresh)
{
    // The loop below is sized from the machine's own limit. With 16384 it makes 8203 files, hence
    // 16406 events.
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    ASSERT_TRUE(limitFile >> limit);
    fs::create_directories(Root() / "Sub");
    DirectoryFolderWatcher watcher(Root().string());

    // Made without the watcher reading: two events each, more than the queue holds.
    for (long i = 0; i <= limit / 2 + 10; ++i) {
        const int fd = ::open((Root() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    fs::create_directory(Root() / "Sub" / "Lost"); // its creation is among the lost events
    const Lines overflowed = Poll(watcher);
    // An event from inside Lost can arrive only if the rescan put a watch on that folder, as its
    // own creation event was dropped.
    Touch(Root() / "Sub" / "Lost" / "f.flac");
    const Lines after = Poll(watcher);

    EXPECT_EQ(1, std::count(overflowed.begin(), overflowed.end(), "rescan"));
    EXPECT_EQ((Lines{"added Sub/Lost/f.flac", "modified Sub/Lost/f.flac"}), after);
}

// Runs body in a forked child inside a user namespace of its own in which
// the user may watch only limit folders; body's result, or 120 when the
// namespace cannot be made.
int WithWatchLimit(long limit, const std::function<int()>& body)
{
    // Taken before the namespace is made: inside it, until the maps are
    // written, the user is nobody.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses a new user namespace to a process with several threads, so the child must
    // have just one.
    const pid_t pid = testsupport::ForkWithOneThread("watch-limit namespace");
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const auto write = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            // The whole text must go in one write: the kernel accepts an id map only once, and a
            // short write counts as failure.
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return written;
        };
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied. A map such as "0 1000 1" makes user 1000 root inside, for one id. The first
        // failure ends the chain with 120. Leaving by _exit keeps the child out of the parent's
        // exit handlers.
        if (::unshare(CLONE_NEWUSER) != 0 || !write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            !write("/proc/sys/user/max_inotify_watches", std::to_string(limit)))
            ::_exit(120);
        ::_exit(body());
    }
    int status = 0;
    // A child killed by a signal has no exit code and gives -1, apart from 120 and the body's own
    // codes.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(DirectoryFolderWatcherTest, TheWatchLimitMakesTheRootUnwatchableAndNamesTheLimit)
{
    fs::create_directories(Root() / "A");

    // Test expectations that fail in the child would not reach the parent, so each outcome has its
    // own return code.
    const int result = WithWatchLimit(3, [&]() -> int {
        // The root and A fit; a tree of more folders does not.
        try {
            // Root, A, B and B/C need four watches where three are allowed, so the constructor
            // must throw.
            fs::create_directories(Root() / "B" / "C");
            DirectoryFolderWatcher tooMany(Root().string());
            return 10;
        } catch (const KT::exception_folder_watcher_unavailable& error) {
            if (error.why().find("fs.inotify.max_user_watches, 3 for this user") == std::string::npos)
                return 11;
        }
        // Back to root and A, two watches, which leaves exactly one to spare for D.
        fs::remove_all(Root() / "B");
        DirectoryFolderWatcher watcher(Root().string());
        // Two new folders: the second one is one watch too many.
        fs::create_directory(Root() / "D");
        fs::create_directory(Root() / "E");
        // E is still reported although it can't be watched; the rescan follows it, and the
        // exception waits for the next poll.
        if (Poll(watcher) != Lines{"added D", "added E", "rescan"})
            return 12;
        try {
            (void)watcher.getEvents();
            return 13;
        } catch (const KT::exception_folder_watcher_unavailable&) {
        }
        return 0;
    });

    if (result == 120)
        GTEST_SKIP() << "no user namespace can be made here";
    EXPECT_EQ(0, result) << "10 a tree beyond the limit watched, 11 the limit not named, 12 the events before the "
                            "failure, 13 the failure not raised at the next poll";
}

TEST_F(DirectoryFolderWatcherTest, AMissingRootCannotBeWatched)
{
    EXPECT_THROW(DirectoryFolderWatcher((dir() / "missing").string()), KT::file_not_found);
    Touch(dir() / "file");
    // A plain file as root is refused with the same exception as a path that does not exist.
    EXPECT_THROW(DirectoryFolderWatcher((dir() / "file").string()), KT::file_not_found);
}

} // namespace
