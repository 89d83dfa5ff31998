// The folder walk over real folders and audio files made by the test, read by
// the real tag-reader program (or its scripted stand-in where the test needs
// to count its starts).
#include "scanner/FolderWalker.h"

#include "foundation/core/MD5.h"
#include "foundation/formats/XTagList.h"
#include "scanner/DatabaseSchema.h"
#include "scanner/PendingTrack.h"
#include "scanner/ScanDriver.h"
#include "scanner/ScanOptions.h"
#include "tests/scanner/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int64_t FileTimeOfSeconds(int64_t seconds)
{
    return (seconds + 11644473600LL) * 10000000LL;
}

class FolderWalkerTest : public ScanTest {
protected:
    // A context ready to walk: the database open with its schema, the
    // options read, no rows loaded.
    LibraryContext& ReadyContext(ScannerServices services = {})
    {
        LibraryContext& context = NewScanContext(std::move(services));
        EXPECT_TRUE(OpenMainDatabase(context));
        CheckDatabaseSchema(context);
        context.scanOptions = ReadScanOptions();
        return context;
    }

    // The real path a walk of folder starts from.
    static XStr RealPathOf(const fs::path& folder) { return XStr(fs::weakly_canonical(folder).c_str(), true); }

    WalkResult Walk(const fs::path& folder)
    {
        int32_t counter = 0;
        const XStr root(MusicRoot().c_str(), true);
        return WalkFolder(Context(), XStr(folder.c_str(), true), RealPathOf(folder), PathHash(root), counter);
    }

    std::vector<std::string> QueuedNames()
    {
        std::vector<std::string> names;
        for (const auto& track : Context().pendingTracks)
            names.push_back(fs::path(track->FileName.ToUtf8()).filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> RowIds() { return Db().Column("SELECT FileName || ' ' || id FROM QuarnTable ORDER BY 1"); }
};

std::vector<ListedFile> Images(const std::vector<std::string>& names)
{
    std::vector<ListedFile> images;
    int64_t time = 1;
    for (const std::string& name : names)
        images.push_back({XStr(("/m/" + name).c_str(), true), XStr(name.c_str(), true), time++, 0, std::nullopt});
    return images;
}

TEST(FindFolderArt, TheFilesOwnPictureComesFirstThenFolderThenCover)
{
    struct Case {
        const char* name;
        std::string audio;
        std::vector<std::string> images;
        std::string expected; // "" for none
    };
    const Case cases[] = {
        {"own name first", "Song.mp3", {"folder.jpg", "Song.jpg"}, "Song.jpg"},
        {"folder before cover", "Song.mp3", {"Cover.PNG", "FOLDER.jpg"}, "FOLDER.jpg"},
        {"cover alone", "Song.mp3", {"other.jpg", "cover.gif"}, "cover.gif"},
        {"own name in any case", "Song.Live.mp3", {"folder.jpg", "song.live.WEBP"}, "song.live.WEBP"},
        {"first of two in listing order", "a.flac", {"Folder.png", "folder.jpg"}, "Folder.png"},
        {"no match", "a.flac", {"back.jpg", "scan.png"}, ""},
        {"no images", "a.flac", {}, ""},
        {"a name that only begins alike", "a.flac", {"folders.jpg", "covers.jpg"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const auto art = FindFolderArt(XStr(("/m/" + c.audio).c_str(), true), Images(c.images));

        EXPECT_EQ(c.expected, art ? art->name.ToUtf8() : std::string());
    }
}

TEST(IsImageFileName, TheSixImageExtensionsInAnyCase)
{
    for (const char* name : {"a.jpg", "a.JPEG", "a.png", "a.WebP", "a.bmp", "a.gif"})
        EXPECT_TRUE(IsImageFileName(XStr(name, true))) << name;
    for (const char* name : {"a.tif", "jpg", "a.jpg.txt", "a."})
        EXPECT_FALSE(IsImageFileName(XStr(name, true))) << name;
}

TEST_F(FolderWalkerTest, IsFlushDueWeighsTracksImagesAndImageBytes)
{
    struct Case {
        const char* name;
        size_t tracks;
        std::vector<size_t> images; // byte sizes
        bool due;
    };
    const Case cases[] = {
        {"200 tracks", 200, {}, false},
        {"201 tracks", 201, {}, true},
        {"33 tracks with an image each", 33, std::vector<size_t>(33, 10), false},
        {"34 tracks with an image each", 34, std::vector<size_t>(34, 10), true},
        {"an image of 0x400000 bytes", 0, {0x400000}, false},
        {"an image of 0x400001 bytes", 0, {0x400001}, true},
        {"images adding up past 0x400000 bytes", 1, {0x200000, 0x200001}, true},
    };
    LibraryContext& context = NewScanContext();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context.pendingTracks.clear();
        context.pendingArt.clear();
        for (size_t i = 0; i < c.tracks; ++i)
            context.pendingTracks.push_back(std::make_unique<PendingTrack>());
        uint64_t key = 1;
        for (size_t size : c.images)
            context.pendingArt[key++] = std::vector<uint8_t>(size);

        EXPECT_EQ(c.due, IsFlushDue(context));
    }
    context.pendingTracks.clear();
    context.pendingArt.clear();
}

// The library is marked changed (CleanFlag "0") by the batch that changes
// it, in its write operation: queued tracks write nothing.
TEST_F(FolderWalkerTest, TheQueuesAreWrittenAtThe201stNewTrack)
{
    struct Case {
        int files;
        std::string rows;
        size_t queued;
        std::string cleanFlag;
    };
    for (const Case& c : {Case{200, "0", 200, "0 rows"}, Case{201, "201", 0, "0"}}) {
        SCOPED_TRACE(c.files);
        StartOver();
        for (int i = 0; i < c.files; ++i)
            WriteWav(Music() / ("t" + std::to_string(i) + ".wav"));
        ReadyContext();

        Walk(Music());

        EXPECT_EQ(c.rows, Db().Value("SELECT COUNT(*) FROM QuarnTable"));
        EXPECT_EQ(c.queued, Context().pendingTracks.size());
        EXPECT_EQ(c.cleanFlag, Db().Value("SELECT IFNULL(MAX(value), '0 rows') FROM FdxConfig WHERE key = 'CleanFlag'"));
    }
}

TEST_F(FolderWalkerTest, OnlyRegularFilesAreIndexedAndFolderSymlinksAreNeverEntered)
{
    const fs::path outside = Root() / "outside";
    WriteWav(outside / "elsewhere.wav");
    fs::create_directories(outside / "album.wav");
    const fs::path otherRoot = Root() / "music2";
    WriteWav(otherRoot / "there.wav");
    UseRoots({MusicRoot(), otherRoot.string()});
    WriteWav(Music("A") / "real.wav");
    WriteWav(Music("B") / "beside.wav");
    // Symlinks to files are read as their files while those lie inside a
    // media folder, this one or another.
    fs::create_symlink(otherRoot / "there.wav", Music("A") / "to-other-root.wav");
    fs::create_symlink(Music("B") / "beside.wav", Music("A") / "to-same-root.wav");
    fs::create_symlink(outside / "elsewhere.wav", Music("A") / "link.wav");
    fs::create_symlink(Music() / ".." / "outside" / "elsewhere.wav", Music("A") / "climbing.wav");
    fs::create_directory_symlink(Music(), Music("A") / "loop");
    fs::create_directory_symlink(outside / "album.wav", Music("A") / "dir.wav");
    fs::create_symlink(outside / "missing.wav", Music("A") / "dangling.wav");
    fs::create_symlink("/dev/null", Music("A") / "device.wav");
    ASSERT_EQ(0, mkfifo((Music("A") / "fifo.wav").c_str(), 0644));
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (Music("A") / "sock.wav").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ReadyContext();

    Walk(Music());
    close(sock);

    EXPECT_EQ((std::vector<std::string>{"beside.wav", "real.wav", "to-other-root.wav", "to-same-root.wav"}),
              QueuedNames());
    for (const auto& track : Context().pendingTracks)
        EXPECT_EQ(std::string::npos, track->FileName.ToUtf8().find("/loop/"));
    EXPECT_FALSE(fs::exists(InstanceFile("MediaIndexingErrors.txt"))) << "the tag reader was handed no other file";
    Context().pendingTracks.clear();
}

TEST_F(FolderWalkerTest, AudioExtensionsMatchInAnyCaseAndOtherFilesAreSkipped)
{
    WriteWav(Music() / "LOUD.WAV");
    WriteWav(Music() / "quiet.Wav");
    WriteBytes(Music() / "notes.txt", "x");
    WriteWav(Music() / "._resource.wav");
    WriteWav(Music("@eaDir") / "thumb.wav");
    WriteWav(Music() / "part.wav.tmp");
    ReadyContext();

    Walk(Music());

    EXPECT_EQ((std::vector<std::string>{"LOUD.WAV", "quiet.Wav"}), QueuedNames());
    Context().pendingTracks.clear();
}

TEST_F(FolderWalkerTest, AQueuedTrackCarriesItsTimesRootAndFolderArtAndNoInternalItems)
{
    WriteWav(Music("A") / "Song.wav");
    WriteBytes(Music("A") / "Song.jpg", "own picture");
    WriteBytes(Music("A") / "folder.jpg", "folder picture");
    SetWriteTime(Music("A") / "Song.wav", 1000000000);
    SetWriteTime(Music("A") / "Song.jpg", 1100000000);
    WriteWavWithPicture(Music("B") / "Embedded.wav", "\xff\xd8\xff\xe0 cover bytes", "Embedded");
    WriteBytes(Music("B") / "folder.jpg", "folder picture");
    ReadyContext();
    const auto before = std::chrono::system_clock::now();

    Walk(Music());

    ASSERT_EQ(2u, Context().pendingTracks.size());
    std::map<std::string, PendingTrack*> queued;
    for (const auto& track : Context().pendingTracks)
        queued[fs::path(track->FileName.ToUtf8()).filename().string()] = track.get();
    const PendingTrack& song = *queued.at("Song.wav");
    EXPECT_EQ((Music("A") / "Song.wav").string(), song.FileName.ToUtf8());
    EXPECT_EQ(PathHash(XStr(MusicRoot().c_str(), true)), song.RootFolderID);
    EXPECT_EQ(FileTimeOfSeconds(1000000000), song.FileWriteTime);
    EXPECT_EQ("Song.jpg", song.ArtFileName.ToUtf8());
    EXPECT_EQ(FileTimeOfSeconds(1100000000), song.ArtFileWriteTime);
    // The birth time where the file system keeps one (it is made after
    // "before", its last-write time was set back to 2001), else the
    // last-write time.
    struct statx st {};
    ASSERT_EQ(0, statx(AT_FDCWD, (Music("A") / "Song.wav").c_str(), 0, STATX_BTIME, &st));
    if (st.stx_mask & STATX_BTIME) {
        const int64_t made = FileTimeOfSeconds(std::chrono::system_clock::to_time_t(before)) - 20000000;
        EXPECT_GE(song.FileCreateTime, made);
    } else {
        EXPECT_EQ(song.FileWriteTime, song.FileCreateTime);
    }
    const PendingTrack& embedded = *queued.at("Embedded.wav");
    EXPECT_EQ("{self}", embedded.ArtFileName.ToUtf8()) << "embedded art wins over folder.jpg";
    EXPECT_EQ(0, embedded.ArtFileWriteTime);
    EXPECT_EQ("Embedded", const_cast<PendingTrack&>(embedded).tags.GetValue(u"title").ToUtf8());
    for (const PendingTrack* track : {&song, &embedded}) {
        for (int64_t i = 0; i < track->tags.GetCount(); ++i)
            EXPECT_FALSE(track->tags.At(i)->name.StartsWith(u"_")) << track->tags.At(i)->name.ToUtf8();
    }
    Context().pendingTracks.clear();
}

TEST_F(FolderWalkerTest, DiscFoldersWithoutAPictureTakeTheAlbumFoldersAndLinkedPicturesStayInside)
{
    const fs::path outside = Root() / "outside";
    WriteBytes(outside / "private.jpg", "\xff\xd8\xff\xe0 private picture");
    const fs::path otherRoot = Root() / "music2";
    WriteBytes(otherRoot / "shared.jpg", "shared picture of another media folder");
    const fs::path shelf = Root() / "shelf";
    UseRoots({MusicRoot(), otherRoot.string(), (shelf / "CD 1").string()});
    // Each picture has a write time of its own, which tells which one a track
    // took.
    const auto picture = [](const fs::path& path, int64_t seconds) {
        WriteBytes(path, "picture " + std::to_string(seconds));
        SetWriteTime(path, seconds);
    };
    picture(Music("Box") / "folder.jpg", 1000000001);
    WriteWav(Music("Box/Disc 1") / "a.wav");
    WriteWav(Music("Box/CD2") / "b.wav");
    picture(Music("Own") / "folder.jpg", 1000000002);
    picture(Music("Own/Disc 1") / "Cover.JPG", 1000000003);
    WriteWav(Music("Own/Disc 1") / "c.wav");
    picture(Music("Plain") / "folder.jpg", 1000000004);
    WriteWav(Music("Plain/Extras") / "d.wav");
    picture(Music("Named") / "front.jpg", 1000000005);
    WriteWav(Music("Named/Vol. 3") / "e.wav");
    fs::create_symlink(outside / "private.jpg", Music("Linked") / "folder.jpg");
    WriteWav(Music("Linked") / "f.wav");
    fs::create_symlink(outside / "private.jpg", Music("LinkedBox") / "folder.jpg");
    WriteWav(Music("LinkedBox/Disc 1") / "g.wav");
    fs::create_symlink(otherRoot / "shared.jpg", Music("Inner") / "cover.jpg");
    SetWriteTime(otherRoot / "shared.jpg", 1000000006);
    WriteWav(Music("Inner") / "h.wav");
    picture(shelf / "folder.jpg", 1000000007);
    WriteWav(shelf / "CD 1" / "i.wav");
    ReadyContext();

    int32_t counter = 0;
    Walk(Music());
    (void)WalkFolder(Context(), XStr((shelf / "CD 1").c_str(), true), RealPathOf(shelf / "CD 1"),
                     PathHash(XStr((shelf / "CD 1").c_str(), true)), counter);

    struct Case {
        const char* track;
        const char* artFile; // "" for no art
        int64_t artTime;
    };
    const Case cases[] = {
        {"a.wav", "folder.jpg", 1000000001}, // a disc folder takes its album folder's picture
        {"b.wav", "folder.jpg", 1000000001},
        {"c.wav", "Cover.JPG", 1000000003},  // one with its own picture keeps it
        {"d.wav", "", 0},                    // no disc folder: nothing from above
        {"e.wav", "", 0},                    // only "folder" and "cover" stand for an album
        {"f.wav", "", 0},                    // a link out of the media folders is no picture
        {"g.wav", "", 0},
        {"h.wav", "cover.jpg", 1000000006},  // a link into another media folder is
        {"i.wav", "", 0},                    // above a media folder lies no album folder
    };
    std::map<std::string, const PendingTrack*> queued;
    for (const auto& track : Context().pendingTracks)
        queued[fs::path(track->FileName.ToUtf8()).filename().string()] = track.get();
    ASSERT_EQ(std::size(cases), queued.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track);
        const PendingTrack& track = *queued.at(c.track);
        EXPECT_EQ(c.artFile, track.ArtFileName.ToUtf8());
        EXPECT_EQ(c.artTime ? FileTimeOfSeconds(c.artTime) : 0, track.ArtFileWriteTime);
        EXPECT_EQ(c.artTime != 0, track.MainArtSizeCRC != 0);
    }
    EXPECT_EQ(queued.at("a.wav")->MainArtSizeCRC, queued.at("b.wav")->MainArtSizeCRC);
    EXPECT_NE(queued.at("a.wav")->MainArtSizeCRC, queued.at("c.wav")->MainArtSizeCRC);
    Context().pendingTracks.clear();

    // While every disc stays an album of its own, a disc folder keeps to its
    // own pictures.
    Context().scanOptions.MultiDiscToAlbum = 1;
    Walk(Music("Box"));
    ASSERT_EQ(2u, Context().pendingTracks.size());
    for (const auto& track : Context().pendingTracks)
        EXPECT_EQ("", track->ArtFileName.ToUtf8());
    Context().pendingTracks.clear();
}

TEST_F(FolderWalkerTest, ChangedFilesAndChangedFolderArtAreWrittenAgainAndUnchangedOnesAreNot)
{
    WriteWav(Music("A") / "plain.wav");
    WriteWav(Music("A") / "touched.wav");
    WriteWavWithPicture(Music("A") / "self.wav", "\xff\xd8\xff\xe0 own", "Self");
    WriteBytes(Music("A") / "folder.jpg", "first");
    WriteWav(Music("B") / "still.wav");
    for (const char* name : {"A/plain.wav", "A/touched.wav", "A/self.wav", "A/folder.jpg", "B/still.wav"})
        SetWriteTime(Music() / name, 1000000000);
    FullScan();
    const std::vector<std::string> first = RowIds();
    const std::string firstId = Config("LibraryUpdateID");

    SetWriteTime(Music("A") / "touched.wav", 1000000100);
    FullScan();
    const std::vector<std::string> second = RowIds();
    SetWriteTime(Music("A") / "folder.jpg", 1000000200);
    FullScan();
    const std::vector<std::string> third = RowIds();
    FullScan();

    ASSERT_EQ(4u, first.size());
    const auto row = [](const std::vector<std::string>& rows, const std::string& name) {
        for (const std::string& r : rows) {
            if (r.find("/" + name + " ") != std::string::npos)
                return r;
        }
        return std::string();
    };
    EXPECT_NE(row(first, "touched.wav"), row(second, "touched.wav"));
    EXPECT_EQ(row(first, "plain.wav"), row(second, "plain.wav"));
    EXPECT_NE(row(second, "plain.wav"), row(third, "plain.wav")) << "its folder picture changed";
    EXPECT_NE(row(second, "touched.wav"), row(third, "touched.wav"));
    EXPECT_EQ(row(second, "self.wav"), row(third, "self.wav")) << "embedded art ignores folder pictures";
    EXPECT_EQ(row(first, "still.wav"), row(third, "still.wav"));
    EXPECT_EQ(third, RowIds()) << "an unchanged rescan writes nothing";
    EXPECT_EQ("1", firstId);
    EXPECT_EQ("3", Config("LibraryUpdateID"));
}

TEST_F(FolderWalkerTest, AnEmptyFolderIsListedOnceAndAFailingListingFiveTimes)
{
    WriteSettings({{u"TundoDebug", u"1"}});
    Music("Empty");
    ReadyContext();

    const WalkResult empty = Walk(Music("Empty"));
    const WalkResult missing = Walk(Music() / "Missing");

    const std::string log = DebugLogText();
    const auto count = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(empty.startListedEmpty);
    EXPECT_TRUE(empty.unavailableFolders.empty()) << "an empty folder that is no mount point is to be trusted";
    EXPECT_EQ(1u, count("Found 0 files and 0 folders, status: 0"));
    EXPECT_EQ(5u, count("Found 0 files and 0 folders, status: 2\r\n")) << "ENOENT, five listings";
    EXPECT_EQ(4u, count("Retrying in 5 seconds..."));
    EXPECT_FALSE(missing.startListedEmpty);
    ASSERT_EQ(1u, missing.unavailableFolders.size());
    EXPECT_EQ((Music() / "Missing").string(), missing.unavailableFolders[0].ToUtf8());
}

TEST_F(FolderWalkerTest, NamesThatAreNotUtf8KeepTheirBytes)
{
    WriteWav(Music("caf\xE9") / "d\xE9j\xE0.wav");
    ReadyContext();

    Walk(Music());
    ASSERT_TRUE(FlushPendingQueues(Context()));

    EXPECT_EQ((std::vector<std::string>{"caf\xE9/d\xE9j\xE0.wav"}), TrackPaths());
    const std::string path = MusicRoot() + "/caf\xE9/d\xE9j\xE0.wav";
    EXPECT_EQ(std::to_string(PathHash(XStr(path.c_str(), true))), Db().Value("SELECT iId FROM QuarnTable"));
}

TEST_F(FolderWalkerTest, ExcludedAndUnreadableFilesAreNotQueuedAndKeepTheirOldRows)
{
    WriteWav(Music() / "keep.wav");
    WriteWav(Music() / "skip me.wav");
    WriteWav(Music() / "broken.wav");
    FullScan();
    ASSERT_EQ(3u, TrackPaths().size());
    WriteBytes(Music() / "broken.wav", "RIFF not really a wave file");
    WriteLines("TundoUPnPExclusions.txt", {u"title:=skip me"});
    SetWriteTime(Music() / "skip me.wav", 1000000000);
    WriteWav(Music("B") / "skip me.wav");
    WriteWav(Music() / "new.wav");
    WriteBytes(Music() / "corrupt.wav", "nothing to read here");
    NewScanContext();

    FullScan();

    EXPECT_EQ((std::vector<std::string>{"broken.wav", "keep.wav", "new.wav", "skip me.wav"}), TrackPaths())
        << "rows of changed files that could not be read or were left out stay; new ones get none";
    const std::string errors = ReadBytes(InstanceFile("MediaIndexingErrors.txt"));
    EXPECT_NE(std::string::npos, errors.find("broken.wav"));
    EXPECT_NE(std::string::npos, errors.find("corrupt.wav"));
}

class TagReaderStarts : public FolderWalkerTest {
protected:
    // Requests per program, in the order the programs started.
    std::vector<int> RequestsPerProgram()
    {
        std::vector<std::string> pids;
        std::map<std::string, int> requests;
        std::ifstream in(StandInLog());
        for (std::string pid, what, rest; in >> pid >> what && std::getline(in, rest);) {
            if (what == "start")
                pids.push_back(pid);
            else if (what == "request")
                ++requests[pid];
        }
        std::vector<int> counts;
        for (const std::string& pid : pids)
            counts.push_back(requests[pid]);
        return counts;
    }
};

TEST_F(TagReaderStarts, EachReaderStartsAFreshProgramAfterEvery500FilesItRead)
{
    for (int i = 0; i < 502; ++i)
        WriteWav(Music(i < 300 ? "A" : "B") / ("t" + std::to_string(i) + ".wav"));
    UseTagReaderStandIn();
    ScannerServices services;
    services.tagReaders = 1;
    ReadyContext(std::move(services));
    int32_t counter = 0;

    (void)WalkFolder(Context(), XStr(MusicRoot().c_str(), true), RealPathOf(MusicRoot()),
                     PathHash(XStr(MusicRoot().c_str(), true)), counter);

    EXPECT_EQ(502, counter);
    EXPECT_EQ((std::vector<int>{500, 2}), RequestsPerProgram());
    EXPECT_EQ("Scanning Library...Track 500", ReadBytes(InstanceFile("TundoStatus.bin")));
    EXPECT_EQ("402", Db().Value("SELECT COUNT(*) FROM QuarnTable")) << "flushed at the 201st and 402nd";
    EXPECT_EQ(100u, Context().pendingTracks.size()) << "the rest waits for the scan's own flush";
    Context().pendingTracks.clear();
}

} // namespace
