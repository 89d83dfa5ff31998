// Whole scans in this process over real folders, audio files made by the test,
// the real tag-reader program and a real media database: what is added,
// written again, removed, and what an unavailable folder keeps.
#include "scanner/ScanDriver.h"

#include "foundation/core/KTException.h"
#include "foundation/core/MD5.h"
#include "foundation/threads/KTThread.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/FolderWatcher.h"
#include "scanner/MainLoop.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/FileAccessOverride.h"
#include "tests/support/MountNamespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Paths = std::vector<std::string>;

// Tests name tracks relative to the music folder, as "A/1.wav"; the helpers turn such names into
// files to make before a scan and into text to look for in the debug log after it.
class ScanDriverTest : public ScanTest {
protected:
    // album/<n>.wav for each name.
    void MakeFiles(const Paths& paths)
    {
        // Each file of one call gets its own seed, which WriteWav adds to the samples, so their
        // bytes differ. The count starts again at 1 with the next call, so the same list gives the
        // same files. 441 frames are 10 ms of sound.
        int seed = 0;
        for (const std::string& path : paths)
            WriteWav(Music() / path, 441, ++seed);
    }

    std::string MusicPath(const std::string& relative) const
    {
        return relative.empty() ? MusicRoot() : MusicRoot() + "/" + relative;
    }

    size_t CountInLog(const std::string& text) const
    {
        const std::string log = DebugLogText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    std::vector<std::string> Warnings() const { return UserWarningLines(); }
};

TEST_F(ScanDriverTest, AFirstScanWritesEveryTrackAndMarksTheLibraryChangedOnce)
{
    MakeFiles({"A/1.wav", "A/2.wav", "B/C/3.wav", "top.wav"});

    FullScan();

    EXPECT_EQ((Paths{"A/1.wav", "A/2.wav", "B/C/3.wav", "top.wav"}), TrackPaths());
    EXPECT_EQ("1", Config("LibraryUpdateID"));
    EXPECT_EQ("1", Config("CleanFlag"));
    EXPECT_EQ(std::to_string(PathHash(XStr(MusicRoot().c_str(), true))),
              Db().Value("SELECT DISTINCT RootFolderID FROM QuarnTable"));
    EXPECT_FALSE(Context().db.IsOpen()) << "a scan closes the database";
    EXPECT_TRUE(Context().existingTracks.empty());
}

TEST_F(ScanDriverTest, AScanThatChangesNothingWritesNothing)
{
    MakeFiles({"A/1.wav", "B/2.wav"});
    FullScan();
    // The dump shows no row ids, so a track deleted and written again with the same content would
    // leave it unchanged. The list of ids below is compared for that reason.
    const std::string first = DumpLibrary(InstanceFile("FerndexMainDBv8.bin"), MusicRoot(), {"A", "B"});
    const std::string firstRows = Db().Value("SELECT group_concat(id) FROM QuarnTable");

    FullScan();
    ScanLibrary(Context()); // nothing pending

    EXPECT_EQ(first, DumpLibrary(InstanceFile("FerndexMainDBv8.bin"), MusicRoot(), {"A", "B"}));
    EXPECT_EQ(firstRows, Db().Value("SELECT group_concat(id) FROM QuarnTable"));
    EXPECT_EQ("1", Config("LibraryUpdateID"));
}

TEST_F(ScanDriverTest, QuickRescansWalkOnlyWhatChangedAndRemoveWhatIsGone)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& music)> change;
        std::set<std::string> names;
        Paths expected;
        std::string updateId;
        Paths walked; // folders entered, relative
    };
    // A name that is gone from disk is taken out of the library without entering a folder. An
    // existing file is walked from the folder it lies in downwards: "B/D/new.wav" enters just B/D,
    // while the new "2.wav" lies in the root and brings in the root, A, B and B/D. With "B", "B/D"
    // and "B/D/new.wav" all named, B covers the rest and B/D is still entered once. The update ID
    // goes from 1 to 2 only where tracks were added or removed.
    const Case cases[] = {
        {"a deleted file", [](const fs::path& music) { fs::remove(music / "A/1.wav"); }, {"A/1.wav"},
         {"A/2.wav", "B/3.wav", "B/D/4.wav", "top.wav"}, "2", {}},
        {"a deleted folder", [](const fs::path& music) { fs::remove_all(music / "B"); }, {"B"},
         {"A/1.wav", "A/2.wav", "top.wav"}, "2", {}},
        {"a new file", [](const fs::path& music) { WriteWav(music / "B/D/new.wav"); }, {"B/D/new.wav"},
         {"A/1.wav", "A/2.wav", "B/3.wav", "B/D/4.wav", "B/D/new.wav", "top.wav"}, "2", {"B/D"}},
        {"nested changes walked once", [](const fs::path& music) { WriteWav(music / "B/D/new.wav"); },
         {"B", "B/D/new.wav", "B/D"},
         {"A/1.wav", "A/2.wav", "B/3.wav", "B/D/4.wav", "B/D/new.wav", "top.wav"}, "2", {"B", "B/D"}},
        {"a file in the root", [](const fs::path& music) { fs::remove(music / "top.wav"); }, {"top.wav"},
         {"A/1.wav", "A/2.wav", "B/3.wav", "B/D/4.wav"}, "2", {}},
        {"a changed name that was never indexed", [](const fs::path&) {}, {"gone.tmp"},
         {"A/1.wav", "A/2.wav", "B/3.wav", "B/D/4.wav", "top.wav"}, "1", {}},
        {"a file moved out of a folder", [](const fs::path& music) { fs::rename(music / "A/2.wav", music / "2.wav"); },
         {"A/2.wav", "2.wav"}, {"2.wav", "A/1.wav", "B/3.wav", "B/D/4.wav", "top.wav"}, "2", {"", "A", "B", "B/D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        MakeFiles({"A/1.wav", "A/2.wav", "B/3.wav", "B/D/4.wav", "top.wav"});
        FullScan();
        // Switched on after the first scan, so that the log holds only the folders that the quick
        // scan enters.
        WriteSettings({{u"TundoDebug", u"1"}});
        NewScanContext();
        c.change(Music());

        QuickScan(MusicRoot(), c.names);

        EXPECT_EQ(c.expected, TrackPaths());
        EXPECT_EQ(c.updateId, Config("LibraryUpdateID"));
        // The total catches folders entered beyond the list. The loop then matches each one
        // together with its line end, or the line for B/D would count for B as well.
        EXPECT_EQ(c.walked.size(), CountInLog("Entering folder ")) << DebugLogText();
        for (const std::string& folder : c.walked)
            EXPECT_EQ(1u, CountInLog("Entering folder " + MusicPath(folder) + "\r\n")) << folder;
        // Switched off again, or the next case's full scan would log its folders too and spoil the
        // count.
        WriteSettings({});
    }
}

TEST_F(ScanDriverTest, AMissingRootKeepsItsTracksAndSaysSo)
{
    MakeFiles({"A/1.wav", "2.wav"});
    FullScan();
    // Until the folder is moved back nothing may call Music(), which would create the missing root
    // again as an empty folder.
    fs::rename(Music(), Root() / "away");

    FullScan();
    // Both names look deleted while the root is away. The quick scan must not take that for a
    // removal, and it must not add a second warning to the full scan's.
    QuickScan(MusicRoot(), {"2.wav", "A"});

    EXPECT_EQ((Paths{"2.wav", "A/1.wav"}), TrackPaths());
    EXPECT_EQ("1", Config("LibraryUpdateID"));
    ASSERT_EQ(1u, Warnings().size());
    EXPECT_NE(std::string::npos, Warnings()[0].find(MusicRoot() + " cannot be found"));

    // Music() first makes an empty folder at the target, which the rename replaces. With 2.wav
    // then removed for real, the next scan has one true deletion to act on.
    fs::rename(Root() / "away", Music());
    fs::remove(Music() / "2.wav");
    FullScan();

    EXPECT_EQ((Paths{"A/1.wav"}), TrackPaths());
    EXPECT_TRUE(Warnings().empty()) << "the root was found again";
    EXPECT_EQ("2", Config("LibraryUpdateID"));
}

TEST_F(ScanDriverTest, ARootThatListsNothingWhileItHasTracksIsUnavailable)
{
    MakeFiles({"A/1.wav", "2.wav"});
    FullScan();
    fs::remove_all(Music());
    Music();

    FullScan();
    QuickScan(MusicRoot(), {"2.wav"});

    EXPECT_EQ((Paths{"2.wav", "A/1.wav"}), TrackPaths());
    EXPECT_EQ("1", Config("LibraryUpdateID"));
    ASSERT_EQ(1u, Warnings().size());
    EXPECT_NE(std::string::npos, Warnings()[0].find("lists nothing while the library holds tracks of it"));

    // One file is enough to make the root count as available, and the missing 2.wav is then a real
    // deletion.
    MakeFiles({"A/1.wav"});
    FullScan();

    EXPECT_EQ((Paths{"A/1.wav"}), TrackPaths()) << "a root that lists something again is walked as always";
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(ScanDriverTest, AFirstScanOfAnEmptyRootIsNoProblem)
{
    Music();

    FullScan();

    EXPECT_TRUE(TrackPaths().empty());
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ("1", Config("LibraryUpdateID")) << "the first scan marks the new library";
}

TEST_F(ScanDriverTest, FoldersThatCannotBeReadKeepTheirTracks)
{
    struct Case {
        const char* name;
        std::string unreadable; // relative; "" for the root itself
        Paths expected;
    };
    // C/3.wav is really deleted before the second scan. With the root unreadable the scan cannot
    // know that and keeps the row; with only A unreadable it removes the row and keeps both tracks
    // below A.
    const Case cases[] = {
        {"the root", "", {"A/1.wav", "A/B/2.wav", "C/3.wav", "top.wav"}},
        {"a folder", "A", {"A/1.wav", "A/B/2.wav", "top.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        MakeFiles({"A/1.wav", "A/B/2.wav", "C/3.wav", "top.wav"});
        FullScan();
        fs::remove(Music() / "C/3.wav");
        const fs::path folder = c.unreadable.empty() ? Music() : Music() / c.unreadable;
        ASSERT_EQ(0, chmod(folder.c_str(), 0));

        {
            // Root may read a folder whatever its mode, so the override is given up for the scan
            // alone; the scope ends before the mode is put back.
            testsupport::WithoutFileAccessOverride scope;
            if (!scope.Applies()) {
                // GTEST_SKIP returns from the test, so the mode is put back first, or the closed
                // folder could stand in the way of removing the test's files.
                chmod(folder.c_str(), 0755);
                GTEST_SKIP() << "root's file access override could not be taken away";
            }
            FullScan();
        }
        chmod(folder.c_str(), 0755);

        EXPECT_EQ(c.expected, TrackPaths());
        ASSERT_FALSE(Warnings().empty());
        EXPECT_NE(std::string::npos, Warnings()[0].find(folder.string() + " could not be read"));
    }
}

TEST_F(ScanDriverTest, UnmountedAndHiddenFoldersKeepTheirTracksInAPrivateMountNamespace)
{
    struct Case {
        const char* name;
        // Runs in the namespace before the second scan; false when it failed.
        std::function<bool(const fs::path& root, const fs::path& music)> hide;
        // Mounted before the files are made (the first scan sees them there).
        std::string mountFirst;
        Paths expected;
    };
    const Case cases[] = {
        {"the root unmounted",
         [](const fs::path&, const fs::path& music) { return testsupport::Unmount(music.string()); }, "", {"A/1.wav", "B/2.wav", "top.wav"}},
        {"the root under an empty bind mount",
         [](const fs::path& root, const fs::path& music) {
             fs::create_directories(root / "empty");
             return testsupport::BindMount((root / "empty").string(), music.string());
         },
         "-", {"A/1.wav", "B/2.wav", "top.wav"}},
        {"a folder under an empty bind mount",
         [](const fs::path& root, const fs::path& music) {
             fs::create_directories(root / "empty");
             // Really gone, next to the hidden B: the scan must still remove this track while it
             // keeps B/2.wav.
             fs::remove(music / "top.wav");
             return testsupport::BindMount((root / "empty").string(), (music / "B").string());
         },
         "-", {"A/1.wav", "B/2.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        fs::remove_all(Root() / "empty");
        std::string why;

        // The steps report by return code, and the codes are spelt out in the last check. 120
        // means that no private namespace could be had, which skips the test.
        const int result = RunInPrivateMountNamespace(
            [&]() -> int {
                Music();
                // An empty mountFirst is the case that mounts: the files are then written inside
                // the new file system, and unmounting it uncovers the bare folder below. With "-"
                // the files lie in the folder itself and a bind mount covers them later.
                if (c.mountFirst.empty() && !testsupport::MountEmptyFileSystem(MusicRoot()))
                    return 10;
                MakeFiles({"A/1.wav", "B/2.wav", "top.wav"});
                FullScan();
                if (TrackPaths().size() != 3)
                    return 11;
                db_.reset();
                if (!c.hide(Root(), Music()))
                    return 12;
                NewScanContext();
                FullScan();
                const Paths found = TrackPaths();
                if (found != c.expected) {
                    for (const std::string& path : found)
                        std::cerr << "row: " << path << "\n";
                    return 13;
                }
                if (Warnings().size() != 1 || Warnings()[0].find("its tracks are kept") == std::string::npos)
                    return 14;
                return 0;
            },
            why);

        if (result == 120)
            GTEST_SKIP() << "the kernel refuses a private mount namespace: " << why;
        EXPECT_EQ(0, result) << "10 mount, 11 first scan, 12 hide, 13 rows, 14 warning";
    }
}

TEST_F(ScanDriverTest, ARootDroppedFromTheListLosesItsTracksAtTheNextStartOnly)
{
    const std::string other = (Root() / "other").string();
    fs::create_directories(other);
    WriteWav(fs::path(other) / "x.wav");
    MakeFiles({"1.wav"});
    UseRoots({MusicRoot(), other});
    FullScan();
    ASSERT_EQ(2u, TrackPaths().size());

    UseRoots({MusicRoot()});
    FullScan(); // the same process: the list it started with still counts
    const size_t sameProcess = TrackPaths().size();
    NewScanContext();
    FullScan();

    EXPECT_EQ(2u, sameProcess);
    EXPECT_EQ((Paths{"1.wav"}), TrackPaths());
    // The first scan gives 1 and the scan that dropped the tracks adds one; the scan in between
    // changed nothing.
    EXPECT_EQ("2", Config("LibraryUpdateID"));
}

TEST_F(ScanDriverTest, TheStatisticsLineCountsTracksAndAlbumsWithTracks)
{
    LibraryContext& context = NewScanContext();
    LogLibraryStatistics(context);
    const std::string withoutDatabase = ReadBytes(InstanceFile("TundoStatus.bin"));
    const bool created = fs::exists(InstanceFile("FerndexMainDBv8.bin"));
    ASSERT_TRUE(OpenMainDatabase(context));
    CheckDatabaseSchema(context);
    CloseDatabase(context.db);
    // Makes 1200 tracks and 105 albums, of which the first 100 have a trackcount of 12 and the
    // last five 0. The line must say 100 albums, so those five do not count.
    Db().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
              "INSERT INTO QuarnTable (iId, RootFolderID, FileCreateTime, FileWriteTime, PlayCount, FileName, "
              "FolderHash) SELECT i, 1, 0, 0, 0, 'f' || i, 0 FROM n;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
              "INSERT INTO t_album (storedvalue, sortvalue, albumartistidx, trackcount, albumpathhash) "
              "SELECT 'album ' || i, '', 0, CASE WHEN i <= 100 THEN 12 ELSE 0 END, 0 FROM n;");

    LogLibraryStatistics(context);

    EXPECT_EQ("Library Contains 0 Tracks, 0 Albums", withoutDatabase);
    EXPECT_FALSE(created) << "a statistics line creates no database";
    EXPECT_EQ("Library Contains 1200 Tracks, 100 Albums", ReadBytes(InstanceFile("TundoStatus.bin")));
    EXPECT_FALSE(context.db.IsOpen());
}

using ScanAbort = ScanDriverTest;

TEST_F(ScanAbort, AScanStoppedMidwayLosesNothingAndTheNextScanFinishesIt)
{
    UseTagReaderStandIn();
    for (size_t readers : {1u, 4u}) {
        SCOPED_TRACE(readers);
        StartOver();
        // StartOver keeps this log, and an old "request hang.wav" line could end the wait below
        // too early.
        fs::remove(StandInLog());
        // 210 files in the root are met before the folder below it: the first
        // flush (at the 201st) lands before the stand-in hangs on "hang.wav".
        for (int i = 0; i < 210; ++i)
            WriteWav(Music() / ("t" + std::to_string(i) + ".wav"));
        WriteWav(Music("later") / "hang.wav");
        WriteWav(Music("later") / "z.wav");
        ScannerServices services;
        services.tagReaders = readers;
        NewScanContext(services);
        KT::aborter stop;
        bool aborted = false;

        std::thread scan([&] {
            KT::aborterScope scope(stop);
            try {
                FullScan();
            } catch (const KT::user_abort&) {
                aborted = true;
            }
        });
        // Stopped while one reader hangs and the first batch is written. A
        // loaded machine reads the 210 files first through one stand-in
        // reader in minutes: the bound is only against hanging.
        const bool hung = concurrencytest::Eventually(
            [&] {
                // The log is looked at first, so the test opens the database only after the scan
                // has asked a reader for hang.wav.
                return ReadBytes(StandInLog()).find("request hang.wav") != std::string::npos &&
                       Db().Value("SELECT COUNT(*) FROM QuarnTable") == "201";
            },
            600s);
        // Nothing is asserted before the join, since leaving the test with a joinable thread would
        // end the process. After it, the flag and the rows can be read without a race.
        stop.signal();
        scan.join();
        const std::string rowsAtStop = Db().Value("SELECT COUNT(*) FROM QuarnTable");
        const std::string updateIdAtStop = Config("LibraryUpdateID");
        const std::string integrity = Db().Value("PRAGMA integrity_check");
        fs::rename(Music("later") / "hang.wav", Music("later") / "fine.wav");
        db_.reset();
        NewScanContext(services);
        FullScan();

        EXPECT_TRUE(hung);
        EXPECT_TRUE(aborted);
        // Just the first batch: the nine other files of the root and the two in "later" are left
        // to the next scan. The stopped scan has not written an update ID either.
        EXPECT_EQ("201", rowsAtStop);
        EXPECT_EQ("", updateIdAtStop);
        EXPECT_EQ("ok", integrity);
        EXPECT_EQ(212u, TrackPaths().size());
        EXPECT_EQ("1", Config("LibraryUpdateID"));
        EXPECT_EQ("1", Config("CleanFlag"));
        EXPECT_EQ("ok", Db().Value("PRAGMA integrity_check"));
        ExpectArtStoreWhole();
    }
}

} // namespace
