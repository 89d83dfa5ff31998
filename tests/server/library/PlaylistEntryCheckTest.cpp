// What a playlist entry outside the library may be: an address the player
// fetches, or an audio file; never a device, FIFO, folder or other file,
// also not behind a symlink with an audio file's name.

#include "server/library/PlaylistEntryCheck.h"

#include "foundation/core/XStrList.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Fills a temporary folder with a real file named as audio, a text file, a folder, a FIFO and
// several symlinks, then asks IsAcceptedPlaylistEntry about them. SetUp runs before each test, so
// both tests start from the same tree. The first test compares verdict and reason for a table of
// entries, the second repeats two of them with an empty extension list.
class PlaylistEntryCheck : public testsupport::TempFolderTest {
protected:
    void SetUp() override
    {
        std::ofstream(dir() / "song.flac") << "fLaC";
        std::ofstream(dir() / "notes.txt") << "notes";
        fs::create_directory(dir() / "folder.flac");
        // The filesystem calls throw on failure, but mkfifo only returns a code, so it needs its
        // own check. Nothing ever writes to this pipe: a check that opened it for plain blocking
        // reading would hang here.
        ASSERT_EQ(0, mkfifo((dir() / "pipe.flac").c_str(), 0600));
        fs::create_symlink(dir() / "song.flac", dir() / "link.flac");
        fs::create_symlink(dir() / "notes.txt", dir() / "disguised.flac");
        fs::create_symlink("/etc/passwd", dir() / "passwd.flac");
        fs::create_symlink("/dev/zero", dir() / "zero.flac");
        // A symlink can be made without its target, and gone.flac is never created.
        fs::create_symlink(dir() / "gone.flac", dir() / "dangling.flac");
        fs::create_symlink(dir() / "folder.flac", dir() / "folderlink.flac");
        fs::create_symlink(dir() / "song.flac", dir() / "song-without-extension");
    }

    std::string Path(const char* name) const { return (dir() / name).string(); }
};

TEST_F(PlaylistEntryCheck, OnlyAddressesAndAudioFilesPass)
{
    const XStrList extensions(u".flac|.mp3", u"|");
    struct Case {
        const char* name;
        std::string entry;
        bool accepted;
    };
    // An absent plain name is judged by its extension alone: missing.mp3 passes, and so does
    // SONG.FLAC where the file system tells case apart. An absent target behind a symlink is
    // refused, so the two must not be treated alike. For a symlink both ends count: disguised.flac
    // fails by its target, song-without-extension by its own name.
    const Case cases[] = {
        {"an https address", "https://h.example/x", true},
        {"an http address in capitals, any name", "HTTP://h.example/notes.txt", true},
        {"a FLAC file", Path("song.flac"), true},
        {"the extension in another case", Path("SONG.FLAC"), true},
        {"an audio file that is not there", Path("missing.mp3"), true},
        {"a symlink to a FLAC file", Path("link.flac"), true},
        {"a file:// address", "file://" + Path("song.flac"), false},
        {"an rtsp:// address", "rtsp://h.example/x.flac", false},
        {"/dev/zero", "/dev/zero", false},
        {"/etc/passwd", "/etc/passwd", false},
        {"a text file", Path("notes.txt"), false},
        {"a folder with an audio name", Path("folder.flac"), false},
        {"a FIFO with an audio name", Path("pipe.flac"), false},
        {"a symlink song.flac to a text file", Path("disguised.flac"), false},
        {"a symlink to /etc/passwd", Path("passwd.flac"), false},
        {"a symlink to /dev/zero", Path("zero.flac"), false},
        {"a symlink that leads nowhere", Path("dangling.flac"), false},
        {"a symlink to a folder", Path("folderlink.flac"), false},
        {"a name without extension that leads to a FLAC", Path("song-without-extension"), false},
        {"an empty entry", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XStr reason;

        const bool accepted = IsAcceptedPlaylistEntry(extensions, XStr(c.entry.c_str(), true), &reason);

        EXPECT_EQ(c.accepted, accepted);
        // The reason must be empty exactly when the entry passes. It is declared anew for each
        // case, so no text is carried over from an earlier refusal.
        EXPECT_EQ(c.accepted, reason.IsEmpty()) << reason.ToUtf8();
    }
}

// An empty list means that no file passes, not that every file does. Web addresses do not depend
// on the list, even when they end in .flac. The calls also leave out the reason, which is
// optional.
TEST_F(PlaylistEntryCheck, WithoutDecoderExtensionsNoFileIsAudio)
{
    const XStrList none;

    EXPECT_FALSE(IsAcceptedPlaylistEntry(none, XStr(Path("song.flac").c_str(), true)));
    EXPECT_TRUE(IsAcceptedPlaylistEntry(none, XStr(u"https://h.example/x.flac")));
}

} // namespace
