// A stream start beside browsing: a stream look-up reads its row under
// BrowseMutex and looks the file and the media folders up on the file system
// after letting it go, so a media folder on a network share that hangs holds
// up the stream starts, never a Browse.

#include "BrowseTestSupport.h"

#include "server/common/MediaFolderBounds.h"
#include "server/library/PlayTracking.h"
#include "tests/server/library/LibraryFixture.h"
#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using browsetest::Answer;
using browsetest::BrowseTest;
using browsetest::ItemTitles;
using concurrencytest::Eventually;
using libraryfixture::FixtureTrack;
using libraryfixture::LibraryFixture;
using namespace std::chrono_literals;

namespace {

// Set on the threads whose look-ups HeldFolderLookUps holds.
thread_local bool tStreamStart = false;

// Stream look-ups on threads of their own whose look-up of one media folder's
// real path is held, as a share that hangs holds it, until Release. Notes
// whether a held thread held BrowseMutex there. Lets every look-up go and
// waits for it at its end.
class HeldFolderLookUps {
public:
    explicit HeldFolderLookUps(std::u16string folder) : folder_(std::move(folder))
    {
        TestMediaFolderLookupHook() = [this](const XStr& folder) {
            if (!tStreamStart || folder.View() != folder_)
                return;
            std::unique_lock lock(lock_);
            ++held_;
            underBrowseMutex_ = underBrowseMutex_ || BrowseMutex.IsHeldByThisThread();
            released_.wait(lock, [this] { return release_; });
        };
    }
    ~HeldFolderLookUps()
    {
        Release();
        for (std::future<StreamSource>& lookUp : lookUps_) {
            if (lookUp.valid())
                lookUp.wait();
        }
        TestMediaFolderLookupHook() = nullptr;
    }
    HeldFolderLookUps(const HeldFolderLookUps&) = delete;
    HeldFolderLookUps& operator=(const HeldFolderLookUps&) = delete;

    // Starts the look-up of url; returns its number for Result.
    size_t Start(clsDBInterface& db, const std::string& url)
    {
        lookUps_.push_back(std::async(std::launch::async, [&db, url] {
            tStreamStart = true;
            return db.LookupStreamSource(url);
        }));
        return lookUps_.size() - 1;
    }
    // Waits until count look-ups are held at the folder.
    bool WaitUntilHeld(int count)
    {
        return Eventually([&] {
            std::lock_guard lock(lock_);
            return held_ >= count;
        });
    }
    bool HeldUnderBrowseMutex()
    {
        std::lock_guard lock(lock_);
        return underBrowseMutex_;
    }
    void Release()
    {
        {
            std::lock_guard lock(lock_);
            release_ = true;
        }
        released_.notify_all();
    }
    StreamSource Result(size_t lookUp) { return lookUps_[lookUp].get(); }

private:
    const std::u16string folder_;
    std::mutex lock_;
    std::condition_variable released_;
    int held_ = 0;
    bool underBrowseMutex_ = false;
    bool release_ = false;
    std::vector<std::future<StreamSource>> lookUps_;
};

// The fixture library with one more album, "Held Share" by "Test Band", of
// two real files in the media folder "music": "near.flac", and "far.flac",
// which has become a link to a file outside every media folder since it was
// listed. The media folders are "music" and "share".
class StreamStartBesideBrowsing : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        WriteFixtureLibrary();
        WriteDefaultBrowseTree();
        music_ = Root() / "music";
        share_ = Root() / "share";
        WriteBytes(music_ / "near.flac", "fLaC near");
        WriteBytes(music_ / "far.flac", "fLaC far");
        fs::create_directories(share_);
        WriteBytes(Root() / "private" / "secret.flac", "fLaC secret");
        WriteList("MediaFoldersWatch.txt", {music_.u16string(), share_.u16string()});
        LibraryFixture library(Instance());
        library.Begin();
        near_ = AddTrack(library, music_ / "near.flac", u"Near", u"1");
        far_ = AddTrack(library, music_ / "far.flac", u"Far", u"2");
        library.FinishScan();
        library.Commit();
        fs::remove(music_ / "far.flac");
        fs::create_symlink(Root() / "private" / "secret.flac", music_ / "far.flac");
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

    fs::path music_;
    fs::path share_;
    int64_t near_ = 0;
    int64_t far_ = 0;
};

TUNDO_TEST_F(LookupStreamSource, StreamStartBesideBrowsing, AHeldMediaFolderLookUpHoldsUpNoBrowse)
{
    const auto db = MakeDb();
    HeldFolderLookUps held(share_.u16string());

    const size_t near = held.Start(*db, TrackUrl(near_));
    ASSERT_TRUE(held.WaitUntilHeld(1));
    ASSERT_FALSE(held.HeldUnderBrowseMutex()) << "a Browse would wait for the held look-up";
    const size_t far = held.Start(*db, TrackUrl(far_));
    ASSERT_TRUE(held.WaitUntilHeld(2)) << "a stream start waits for no other";
    // The browses run on a thread of their own, so that the look-ups are let
    // go whatever they do.
    auto browsing = std::async(std::launch::async, [&] {
        const Answer root = Browse(*db, "0");
        const std::string album = Walk(*db, "0", {u"Album", u"[All Albums]", u"Held Share"});
        EXPECT_FALSE(album.empty()) << "the album is listed";
        return std::make_pair(root, Browse(*db, album));
    });
    const bool answered = browsing.wait_for(30s) == std::future_status::ready;
    held.Release();
    ASSERT_TRUE(answered) << "the Browses wait for the held look-up";
    const auto [root, album] = browsing.get();
    const StreamSource nearSource = held.Result(near);
    const StreamSource farSource = held.Result(far);

    EXPECT_EQ(0, root.result);
    EXPECT_NE(std::string::npos, root.didl.find("<dc:title>Album</dc:title>")) << root.didl;
    EXPECT_EQ(0, album.result);
    EXPECT_EQ((std::vector<std::string>{"Near", "Far"}), ItemTitles(album.didl));
    EXPECT_EQ((music_ / "near.flac").u16string(), Text(nearSource.Path));
    EXPECT_EQ(u"", Text(farSource.Path)) << "a link out of the media folders";
}

} // namespace
