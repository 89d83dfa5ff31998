// A network share that stops answering holds only the requests that read it:
// the browses of its folders, playlists and folder art wait for it (up to the
// server's wait) with BrowseMutex let go, and a stream start looks only at
// the media folder its file is listed under, so Browse of the library and
// the tracks of other media folders go on as if every disk answered.

#include "BrowseTestSupport.h"

#include "foundation/core/CallOnDestroy.h"
#include "server/common/UserFileCalls.h"
#include "server/library/PlayTracking.h"
#include "server/library/UserFileAnswers.h"
#include "tests/server/library/HeldShare.h"
#include "tests/server/library/LibraryFixture.h"
#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using browsetest::Answer;
using browsetest::BrowseTest;
using browsetest::ContainersWithArt;
using sharetest::HeldShare;
using browsetest::ItemTitles;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;
using namespace std::chrono_literals;

namespace {

constexpr const char16_t* kFolderNode = u"Folders & Filename Browsing";
constexpr const char16_t* kPlaylists = u"Playlists  ";

// The fixture library with one more album, "Held Share" by "Test Band", of
// real files in the media folder "music": "near.flac"; "far.flac", which has
// become a link to a file outside every media folder since it was listed;
// and "into.flac", a link into the media folder "other". "music" has a
// folder image. The media folders are "music", "share" and "other"; "share"
// holds a folder "sub" with a file, a folder image and the playlist folder
// "lists" with "mix.m3u".
class HungShare : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
        music_ = Root() / "music";
        share_ = Root() / "share";
        other_ = Root() / "other";
        WriteBytes(music_ / "near.flac", "fLaC near");
        WriteBytes(music_ / "far.flac", "fLaC far");
        WriteBytes(music_ / "folder.jpg", "jpeg");
        WriteBytes(other_ / "y.flac", "fLaC y");
        WriteBytes(share_ / "sub" / "x.flac", "fLaC x");
        WriteBytes(share_ / "folder.jpg", "jpeg");
        WriteBytes(share_ / "lists" / "mix.m3u", "http://h.example/a.mp3\n");
        WriteBytes(Root() / "private" / "secret.flac", "fLaC secret");
        fs::create_symlink(other_ / "y.flac", music_ / "into.flac");
        WriteList("MediaFoldersWatch.txt", {music_.u16string(), share_.u16string(), other_.u16string()});
        WriteList("PlaylistFoldersWatch.txt", {(share_ / "lists").u16string()});
        LibraryFixture library(Instance());
        library.Begin();
        near_ = AddTrack(library, music_ / "near.flac", u"Near", u"1");
        far_ = AddTrack(library, music_ / "far.flac", u"Far", u"2");
        into_ = AddTrack(library, music_ / "into.flac", u"Into", u"3");
        library.FinishScan();
        library.Commit();
        fs::remove(music_ / "far.flac");
        fs::create_symlink(Root() / "private" / "secret.flac", music_ / "far.flac");
    }

    void TearDown() override
    {
        SetTestUserFileWaitLimit(0ms);
        BrowseTest::TearDown();
    }

    static int64_t AddTrack(LibraryFixture& library, const fs::path& path, const std::u16string& title,
                            const std::u16string& number)
    {
        FixtureTrack track(path.u16string());
        track.Sorted(u"album artist", {{u"Test Band", u""}})
            .Set(u"album", {u"Held Share"})
            .Typed(u"title", title)
            .Typed(u"track", number)
            .Typed(u"type", u"FLAC");
        const int32_t row = library.AddTrack(track);
        XSqlStatement select;
        if (!XSqlStatement::Prepare(select, u"SELECT iId FROM QuarnTable WHERE id = ?;", library.Db()) ||
            !select.BindInt64(row) || !select.Step()) {
            ADD_FAILURE() << "no iId for row " << row;
            return -1;
        }
        return select.ColumnInt64(0);
    }

    static std::string TrackUrl(int64_t iId)
    {
        return "http://127.0.0.1:26125/content/c2/b16/f44100/d" + std::to_string(iId) + ".flac";
    }

    // A control point whose answers nothing is cached for yet.
    static BrowseRequestContext Other() { return Context("OtherPlayer/1.0", "127.0.0.2"); }

    // Waits until every call on the user's files has ended, as a test does
    // before it holds a share: a call of the test's own browses that its
    // request gave up on (a decoration on a loaded machine) would keep its
    // share from being asked for decoration until it ends.
    static bool NoCallRunning()
    {
        return concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; });
    }

    // Browses a container for a control point, and how long the answer took.
    static std::pair<Answer, std::chrono::steady_clock::duration> TimedBrowse(clsDBInterface& db, const std::string& id,
                                                                              const BrowseRequestContext& context)
    {
        const auto start = std::chrono::steady_clock::now();
        Answer answer = Browse(db, id, 0, 0, context);
        return {answer, std::chrono::steady_clock::now() - start};
    }

    // A Browse of id by a control point while share holds every call made
    // on it, how long its answer took, whether the Browse made a call of
    // kind on the share (waited for once the answer came), and a Browse of
    // the same once the share answers again.
    struct AcrossAHang {
        Answer during;
        std::chrono::steady_clock::duration took;
        bool asked;
        Answer after;
    };
    static AcrossAHang BrowseAcrossAHang(clsDBInterface& db, const std::string& id, const fs::path& share,
                                         HeldShare::Call kind)
    {
        std::optional<HeldShare> held(std::in_place, share);
        auto [during, took] = TimedBrowse(db, id, Other());
        const bool asked = held->WaitUntilHeld(kind, 1);
        held.reset();
        return {std::move(during), took, asked, Browse(db, id, 0, 0, Other())};
    }

    // BrowseAcrossAHang of "other", the test's mount point for the while,
    // by a Browse of the folder reached from the root by path (flac: the
    // decoder lists ".flac" files). Nothing, with the failure reported, when
    // the folder is not listed or a call of the test's own still runs.
    std::optional<AcrossAHang> BrowseAcrossAHangOfOther(const std::vector<std::u16string>& path, HeldShare::Call kind,
                                                        bool flac = false)
    {
        SetTestMountPoints({other_.string()});
        const CallOnDestroy unmount([] { SetTestMountPoints({}); });
        const auto db = flac ? MakeDb([](LibraryServices& services) {
            services.listDecoderExtensions = [](XStrList& extensions) { extensions.Add(u".flac"); };
        })
                             : MakeDb();
        const std::string id = Walk(*db, "0", path);
        if (id.empty()) {
            ADD_FAILURE() << "the folder is not listed";
            return std::nullopt;
        }
        if (!NoCallRunning()) {
            ADD_FAILURE() << "a call of the test's own still runs";
            return std::nullopt;
        }
        return BrowseAcrossAHang(*db, id, other_, kind);
    }

    // What a user of the healthy disk does meanwhile: Browse of the root and
    // of the album, and the start of the near track. On a thread of its own,
    // so that the share is let go whatever it does.
    struct Healthy {
        Answer root;
        Answer album;
        StreamSource near;
    };
    std::future<Healthy> UseTheHealthyDisk(clsDBInterface& db)
    {
        return std::async(std::launch::async, [this, &db] {
            Healthy healthy;
            healthy.root = Browse(db, "0");
            const std::string album = Walk(db, "0", {u"Album", u"[All Albums]", u"Held Share"});
            EXPECT_FALSE(album.empty()) << "the album is listed";
            healthy.album = Browse(db, album);
            healthy.near = db.LookupStreamSource(TrackUrl(near_));
            return healthy;
        });
    }

    void ExpectHealthyAnswers(Healthy healthy)
    {
        EXPECT_EQ(0, healthy.root.result);
        EXPECT_NE(std::string::npos, healthy.root.didl.find("<dc:title>Album</dc:title>")) << healthy.root.didl;
        EXPECT_EQ(0, healthy.album.result);
        EXPECT_EQ((std::vector<std::string>{"Near", "Far", "Into"}), ItemTitles(healthy.album.didl));
        EXPECT_EQ((music_ / "near.flac").u16string(), Text(healthy.near.Path));
    }

    fs::path music_;
    fs::path share_;
    fs::path other_;
    int64_t near_ = 0;
    int64_t far_ = 0;
    int64_t into_ = 0;
};

// Three browses ask the share: the media folders' level (the share's folder
// art), the share's folder (its listing) and the playlists (the share's
// playlist folder). None of them holds BrowseMutex while it waits. The
// listing waits for the share and answers in full once it is back; the art
// and the playlist folder only decorate their answers, which go on without
// them once the share has been silent for the grace.
TUNDO_TEST_F(UserFileAnswers, HungShare, AShareThatStopsAnsweringHoldsOnlyTheBrowsesThatReadIt)
{
    const auto db = MakeDb();
    const std::string folders = Walk(*db, "0", {u"Additional", kFolderNode});
    const std::string share = Walk(*db, folders, {u"share"});
    const std::string playlists = Walk(*db, "0", {kPlaylists});
    ASSERT_FALSE(share.empty());
    ASSERT_FALSE(playlists.empty());
    ASSERT_TRUE(NoCallRunning());
    HeldShare held(share_);

    auto art = std::async(std::launch::async, [&] { return Browse(*db, folders, 0, 0, Other()); });
    ASSERT_TRUE(held.WaitUntilHeld(HeldShare::Call::FolderArt, 1));
    auto listing = std::async(std::launch::async, [&] { return Browse(*db, share, 0, 0, Other()); });
    ASSERT_TRUE(held.WaitUntilHeld(HeldShare::Call::FolderRead, 1));
    auto menu = std::async(std::launch::async, [&] { return Browse(*db, playlists, 0, 0, Other()); });
    ASSERT_TRUE(held.WaitUntilHeld(HeldShare::Call::FolderRead, 2));
    auto healthy = UseTheHealthyDisk(*db);
    const bool answered = healthy.wait_for(30s) == std::future_status::ready;
    const bool decorated = art.wait_for(30s) == std::future_status::ready &&
                           menu.wait_for(30s) == std::future_status::ready;
    const bool underLock = held.HeldUnderBrowseMutex();
    held.Release();

    ASSERT_TRUE(answered) << "the healthy disk's requests wait for the share";
    ASSERT_TRUE(decorated) << "the art and the playlists wait for the share";
    EXPECT_FALSE(underLock) << "a call on the share was made under BrowseMutex";
    ExpectHealthyAnswers(healthy.get());
    const Answer artAnswer = art.get();
    EXPECT_EQ(0, artAnswer.result);
    EXPECT_EQ(3u, artAnswer.returned) << artAnswer.didl;
    const std::string folderArt = "/folderimg.jpg";
    size_t arts = 0;
    for (size_t at = artAnswer.didl.find(folderArt); at != std::string::npos; at = artAnswer.didl.find(folderArt, at + 1))
        ++arts;
    EXPECT_EQ(1u, arts) << "the art of music alone: " << artAnswer.didl;
    const Answer listed = listing.get();
    EXPECT_EQ(0, listed.result);
    EXPECT_NE(std::string::npos, listed.didl.find("<dc:title>sub</dc:title>")) << listed.didl;
    const Answer menuAnswer = menu.get();
    EXPECT_EQ(0, menuAnswer.result);
    EXPECT_EQ(std::string::npos, menuAnswer.didl.find("<dc:title>mix</dc:title>")) << menuAnswer.didl;
}

// How long a request waits at most for what only decorates it (a folder's
// art, a mount point or a link into another mount in a folder, a playlist
// folder of the menu) when its share does not answer: the grace (a second),
// and what the request costs besides on a loaded machine; far below the
// server's wait for a share (15 s).
constexpr auto kDecorationWait = 5s;

// A folder's art only decorates its container: the level that lists the
// media folders, whose share folder's art does not answer, lists every
// folder, that one without art, once the share has been silent for the
// grace (not the server's wait), and is not kept; once the share answers the
// same control point gets the whole level, art and all.
TUNDO_TEST_F(UserFileAnswers, HungShare, AFolderWhoseArtDoesNotAnswerIsListedWithoutItsArtAndNotKept)
{
    const auto db = MakeDb();
    const std::string folders = Walk(*db, "0", {u"Additional", kFolderNode});
    ASSERT_FALSE(folders.empty());
    ASSERT_TRUE(NoCallRunning());

    const auto [during, took, artAsked, after] = BrowseAcrossAHang(*db, folders, share_, HeldShare::Call::FolderArt);

    EXPECT_TRUE(artAsked);
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"music (art)", "other", "share"}), ContainersWithArt(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"music (art)", "other", "share (art)"}), ContainersWithArt(after.didl));
}

// A share mounted in a folder of the media folders (here a mount point of
// the test's mount table) that stops answering holds only what the folder's
// level needs of it, which is asked on the share itself: once the share has
// been silent for the grace the level lists every entry, the mount point by
// its name and without art, and is not kept; once the share answers, the
// same control point gets the whole level.
TUNDO_TEST_F(UserFileAnswers, HungShare, AShareMountedInAFolderThatStopsAnsweringIsListedByItsName)
{
    const fs::path nas = share_ / "nas";
    WriteBytes(nas / "album" / "x.flac", "fLaC x");
    WriteBytes(nas / "folder.jpg", "jpeg");
    SetTestMountPoints({nas.string()});
    const CallOnDestroy unmount([] { SetTestMountPoints({}); });
    const auto db = MakeDb();
    const std::string share = Walk(*db, "0", {u"Additional", kFolderNode, u"share"});
    ASSERT_FALSE(share.empty());
    ASSERT_TRUE(NoCallRunning());

    const auto [during, took, asked, after] = BrowseAcrossAHang(*db, share, nas, HeldShare::Call::FolderRead);

    EXPECT_TRUE(asked) << "the mount point was not asked about on its own share";
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"lists", "nas", "sub"}), ContainersWithArt(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"lists", "nas (art)", "sub"}), ContainersWithArt(after.didl));
}

// A playlist folder whose share does not answer lists nothing: once it has
// been silent for the grace, the Playlists menu shows the other folders'
// playlists, and all of them once the share answers. The test's folders lie
// on one mount, whose questions are asked together: the held folder comes
// first, and holds none of the others.
TUNDO_TEST_F(UserFileAnswers, HungShare, APlaylistFolderThatDoesNotAnswerLeavesTheOthersListed)
{
    WriteBytes(music_ / "lists" / "party.m3u", "http://h.example/b.mp3\n");
    WriteList("PlaylistFoldersWatch.txt", {(share_ / "lists").u16string(), (music_ / "lists").u16string()});
    const auto db = MakeDb();
    const std::string playlists = Walk(*db, "0", {kPlaylists});
    ASSERT_FALSE(playlists.empty());
    ASSERT_TRUE(NoCallRunning());

    const auto [during, took, folderAsked, after] = BrowseAcrossAHang(*db, playlists, share_, HeldShare::Call::FolderRead);

    EXPECT_TRUE(folderAsked);
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"party"}), ContainersWithArt(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"party", "mix"}), ContainersWithArt(after.didl));
}

// A link named as an audio file whose target lies on another mount (here
// "into.flac", a link into the media folder "other", a mount point of the
// test's mount table) is not followed by the folder's listing: what the
// folder needs of it is asked on that mount's own share. While that share
// does not answer, the folder lists its own tracks once the share has been
// silent for the grace, without the linked one, and is not kept; once the
// share answers, the linked track is listed too.
TUNDO_TEST_F(UserFileAnswers, HungShare, ALinkIntoAShareThatStopsAnsweringLeavesItsFolderListed)
{
    const std::optional<AcrossAHang> across =
        BrowseAcrossAHangOfOther({u"Additional", kFolderNode, u"music"}, HeldShare::Call::FolderRead, true);
    ASSERT_TRUE(across);
    const auto& [during, took, asked, after] = *across;

    EXPECT_TRUE(asked) << "the link was not asked about on its target's share";
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"far", "near"}), ItemTitles(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"far", "into", "near"}), ItemTitles(after.didl));
}

// A folder whose own files give no art, and which holds a link named as its
// art into another mount, asks that link on the mount's own share, after the
// folder's own files: while that share does not answer, the level lists
// every other folder with its art once the share has been silent for the
// grace, that folder without, and is not kept; once the share answers, the
// link gives that folder its art.
TUNDO_TEST_F(UserFileAnswers, HungShare, AnArtLinkIntoAShareThatStopsAnsweringHoldsNoOtherFolderOfTheLevel)
{
    const fs::path albums = music_ / "albums";
    WriteBytes(albums / "Linked" / "01.flac", "fLaC linked");
    fs::create_symlink(other_ / "cover.jpg", albums / "Linked" / "cover.jpg");
    WriteBytes(other_ / "cover.jpg", "jpeg");
    for (const char* name : {"Own A", "Own B", "Own C"}) {
        WriteBytes(albums / name / "01.flac", "fLaC own");
        WriteBytes(albums / name / "folder.jpg", "jpeg");
    }
    const std::optional<AcrossAHang> across =
        BrowseAcrossAHangOfOther({u"Additional", kFolderNode, u"music", u"albums"}, HeldShare::Call::FolderArt);
    ASSERT_TRUE(across);
    const auto& [during, took, asked, after] = *across;

    EXPECT_TRUE(asked) << "the link was not asked about on its target's share";
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"Linked", "Own A (art)", "Own B (art)", "Own C (art)"}),
              ContainersWithArt(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"Linked (art)", "Own A (art)", "Own B (art)", "Own C (art)"}),
              ContainersWithArt(after.didl));
}

// Links of the music folder's own disk that lead on: "nas" to the mount
// point "other" by its absolute path, "near" to it by a relative one, "hop"
// to "nas" (two links on the way), and "here" to the local folder "local".
void LinkTheMountFromTheMusicFolder(const fs::path& music, const fs::path& other)
{
    fs::create_directory_symlink(other, music / "nas");
    fs::create_directory_symlink("../other", music / "near");
    fs::create_directory_symlink("nas", music / "hop");
    fs::create_directory_symlink("local", music / "here");
}

// A link named as an audio file whose chain passes through links of the
// folder's own disk into another mount (here "other", a mount point of the
// test's mount table, reached through the local links "near", "nas" and
// "hop", with relative and absolute texts) is not followed by the folder's
// listing either: while that mount's share does not answer, the folder
// lists its own tracks, and the track of a link that stays on the local disk
// (through the local link "here"), once the share has been silent for the
// grace, without the tracks linked into the share; once the share answers,
// they are listed too.
TUNDO_TEST_F(UserFileAnswers, HungShare, ALinkThroughALocalLinkIntoAShareThatStopsAnsweringLeavesItsFolderListed)
{
    LinkTheMountFromTheMusicFolder(music_, other_);
    WriteBytes(music_ / "local" / "z.flac", "fLaC z");
    fs::create_symlink("near/y.flac", music_ / "rel.flac");
    fs::create_symlink(music_ / "nas" / "y.flac", music_ / "abs.flac");
    fs::create_symlink("hop/y.flac", music_ / "hop.flac");
    fs::create_symlink("here/z.flac", music_ / "mine.flac");
    {
        LibraryFixture library(Instance());
        library.Begin();
        const std::pair<const char*, const char16_t*> links[] = {
            {"rel.flac", u"4"}, {"abs.flac", u"5"}, {"hop.flac", u"6"}, {"mine.flac", u"7"}};
        for (const auto& [name, number] : links)
            (void)AddTrack(library, music_ / name, fs::path(name).stem().u16string(), number);
        library.FinishScan();
        library.Commit();
    }
    const std::optional<AcrossAHang> across =
        BrowseAcrossAHangOfOther({u"Additional", kFolderNode, u"music"}, HeldShare::Call::FolderRead, true);
    ASSERT_TRUE(across);
    const auto& [during, took, asked, after] = *across;

    EXPECT_TRUE(asked) << "the links were not asked about on their target's share";
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"far", "mine", "near"}), ItemTitles(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"abs", "far", "hop", "into", "mine", "near", "rel"}), ItemTitles(after.didl));
}

// A folder's art link whose chain passes through links of the folder's own
// disk into another mount (relative and absolute texts, two links on the
// way) is asked on that mount's share as a link straight into it is: while
// that share does not answer, the level lists those folders without art,
// and with their art once it answers; a folder whose art link stays on the
// local disk (through a local link) has its art all along.
TUNDO_TEST_F(UserFileAnswers, HungShare, AnArtLinkThroughALocalLinkIntoAShareIsAskedOnThatShare)
{
    LinkTheMountFromTheMusicFolder(music_, other_);
    WriteBytes(other_ / "cover.jpg", "jpeg");
    WriteBytes(music_ / "local" / "cover.jpg", "jpeg");
    const fs::path albums = music_ / "albums";
    const std::pair<const char*, fs::path> linkedCovers[] = {
        {"Linked abs", music_ / "nas" / "cover.jpg"},
        {"Linked hop", "../../hop/cover.jpg"},
        {"Linked rel", "../../near/cover.jpg"},
        {"Local link", "../../here/cover.jpg"},
    };
    for (const auto& [name, target] : linkedCovers) {
        WriteBytes(albums / name / "01.flac", "fLaC linked");
        fs::create_symlink(target, albums / name / "cover.jpg");
    }
    WriteBytes(albums / "Own" / "01.flac", "fLaC own");
    WriteBytes(albums / "Own" / "folder.jpg", "jpeg");
    const std::optional<AcrossAHang> across =
        BrowseAcrossAHangOfOther({u"Additional", kFolderNode, u"music", u"albums"}, HeldShare::Call::FolderArt);
    ASSERT_TRUE(across);
    const auto& [during, took, asked, after] = *across;

    EXPECT_TRUE(asked) << "the links were not asked about on their target's share";
    EXPECT_LT(took, kDecorationWait);
    EXPECT_EQ(0, during.result);
    EXPECT_EQ((std::vector<std::string>{"Linked abs", "Linked hop", "Linked rel", "Local link (art)", "Own (art)"}),
              ContainersWithArt(during.didl));
    EXPECT_EQ(0, after.result);
    EXPECT_EQ((std::vector<std::string>{"Linked abs (art)", "Linked hop (art)", "Linked rel (art)", "Local link (art)",
                                        "Own (art)"}),
              ContainersWithArt(after.didl));
}

// A share that answers every call, slowly (a tenth of a second each, as a
// network store whose cache is off): each call at or below the folder takes
// that long before it goes on.
class SlowShare {
public:
    SlowShare(const fs::path& folder, std::chrono::milliseconds delay) : folder_(folder.u16string())
    {
        TestUserFileHook() = [this, delay](UserFileCall, const XStr& path) {
            const std::u16string_view text = path.View();
            if (text == folder_ || (text.starts_with(folder_) && text.size() > folder_.size() &&
                                    text[folder_.size()] == u'/'))
                std::this_thread::sleep_for(delay);
        };
    }
    ~SlowShare()
    {
        EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
        TestUserFileHook() = nullptr;
    }
    SlowShare(const SlowShare&) = delete;
    SlowShare& operator=(const SlowShare&) = delete;

private:
    const std::u16string folder_;
};

// A share whose calls go on answering, however slowly, is waited for past
// the wait limit, as long as the request's wait in all lasts: a folder of
// many album folders, whose art takes longer than the limit in all on a
// share that answers every call in a tenth of a second, is answered whole.
// A share that gives no answer for the wait limit still fails the Browse.
TUNDO_TEST_F(UserFileAnswers, HungShare, ABrowseOfAShareThatAnswersSlowlyGoesOnPastTheWaitLimit)
{
    constexpr int kAlbums = 35;
    constexpr auto kCallTime = 110ms;
    constexpr auto kWaitLimit = 3s; // less than the art's kAlbums * kCallTime, more than a call's
    for (int i = 0; i < kAlbums; ++i) {
        const fs::path album = share_ / "albums" / ("Album " + std::to_string(10 + i));
        WriteBytes(album / "folder.jpg", "jpeg");
        WriteBytes(album / "01.flac", "fLaC");
    }
    const auto db = MakeDb();
    const std::string albums = Walk(*db, "0", {u"Additional", kFolderNode, u"share", u"albums"});
    ASSERT_FALSE(albums.empty());
    SetTestUserFileWaitLimit(kWaitLimit);

    std::optional<SlowShare> slowShare(std::in_place, share_ / "albums", kCallTime);
    const auto start = std::chrono::steady_clock::now();
    const Answer slow = Browse(*db, albums, 0, 0, Other());
    const auto took = std::chrono::steady_clock::now() - start;
    slowShare.reset();
    std::optional<HeldShare> held(std::in_place, share_);
    const Answer failed = Browse(*db, albums, 0, 0, Context("ThirdPlayer/1.0", "127.0.0.3"));
    held.reset();

    EXPECT_EQ(0, slow.result);
    EXPECT_EQ(static_cast<uint32_t>(kAlbums), slow.returned) << slow.didl;
    EXPECT_GT(took, kWaitLimit) << "the share's calls took longer than the wait limit in all";
    EXPECT_EQ(kUserFilesUnanswered, failed.result) << "a share that gives no answer fails the Browse";
}

// A browse of the share gives up after the server's wait with the answer of a
// failed Browse, and its thread answers the next request; once the share is
// back the same browse answers.
TUNDO_TEST_F(UserFileAnswers, HungShare, ABrowseOfAShareThatStopsAnsweringFailsAfterTheWait)
{
    const auto db = MakeDb();
    const std::string share = Walk(*db, "0", {u"Additional", kFolderNode, u"share"});
    ASSERT_FALSE(share.empty());
    SetTestUserFileWaitLimit(200ms);
    std::optional<HeldShare> held(std::in_place, share_);

    const Answer failed = Browse(*db, share, 0, 0, Other());
    const Answer next = Browse(*db, "0", 0, 0, Other());
    held.reset();
    const Answer again = Browse(*db, share, 0, 0, Other());

    EXPECT_EQ(kUserFilesUnanswered, failed.result);
    EXPECT_EQ(0u, failed.returned);
    EXPECT_EQ(0, next.result);
    EXPECT_NE(std::string::npos, next.didl.find("<dc:title>Album</dc:title>")) << next.didl;
    EXPECT_EQ(0, again.result);
    EXPECT_NE(std::string::npos, again.didl.find("<dc:title>sub</dc:title>")) << again.didl;
}

// While the share's media folder cannot be looked up, a track of another
// media folder starts and that folder's art is found; a link out of the
// media folders is still refused (once the share answers: every media folder
// must be looked up to tell), and a link into another media folder is
// still served.
TUNDO_TEST_F(LookupStreamSource, HungShare, AStreamStartLooksOnlyAtTheMediaFoldersItsFileNeeds)
{
    const auto db = MakeDb();
    std::optional<HeldShare> held(std::in_place, share_);

    auto starts = std::async(std::launch::async, [&] {
        const StreamSource near = db->LookupStreamSource(TrackUrl(near_));
        const StreamSource into = db->LookupStreamSource(TrackUrl(into_));
        const FolderArtFile art = db->FindFolderArtFile(XStr(music_.u16string()));
        return std::make_tuple(near, into, art);
    });
    const bool started = starts.wait_for(30s) == std::future_status::ready;
    auto far = std::async(std::launch::async, [&] { return db->LookupStreamSource(TrackUrl(far_)); });
    const bool farHeld = held->WaitUntilHeld(HeldShare::Call::MediaFolder, 1);
    auto healthy = UseTheHealthyDisk(*db);
    const bool answered = healthy.wait_for(30s) == std::future_status::ready;
    const bool underLock = held->HeldUnderBrowseMutex();
    held.reset();

    ASSERT_TRUE(started) << "a track of a healthy media folder waits for the share";
    EXPECT_TRUE(farHeld) << "a link out of its media folder is checked against the others";
    ASSERT_TRUE(answered) << "the Browses wait for the share";
    EXPECT_FALSE(underLock);
    ExpectHealthyAnswers(healthy.get());
    const auto [near, into, art] = starts.get();
    EXPECT_EQ((music_ / "near.flac").u16string(), Text(near.Path));
    EXPECT_EQ((music_ / "into.flac").u16string(), Text(into.Path)) << "a link into another media folder";
    EXPECT_EQ((music_ / "folder.jpg").u16string(), Text(art.Path));
    const StreamSource farSource = far.get();
    EXPECT_EQ(u"", Text(farSource.Path)) << "a link out of the media folders";
    EXPECT_FALSE(farSource.Unanswered);
}

// A stream start that waits for its share gives up after the server's wait
// and says the share did not answer.
TUNDO_TEST_F(LookupStreamSource, HungShare, AStreamStartThatWaitsForItsShareGivesUpAfterTheWait)
{
    const auto db = MakeDb();
    SetTestUserFileWaitLimit(200ms);
    std::optional<HeldShare> held(std::in_place, share_);

    const StreamSource far = db->LookupStreamSource(TrackUrl(far_));
    const StreamSource near = db->LookupStreamSource(TrackUrl(near_));
    held.reset();

    EXPECT_TRUE(far.Unanswered);
    EXPECT_EQ(u"", Text(far.Path));
    EXPECT_FALSE(near.Unanswered);
    EXPECT_EQ((music_ / "near.flac").u16string(), Text(near.Path));
}

} // namespace
