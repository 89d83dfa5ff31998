/*
 * Tests which picture stands for a folder, and that none is served from outside the media folders.
 * Each test builds a folder tree, requests the art by the path a container would carry, and
 * compares the served bytes; pictures of different sizes reveal which file was chosen. The same
 * folders are also put to HasFolderArt, which tells a container whether to show art, and in places
 * to FindFolderArtFile, which names the chosen file. The answers can differ, since an image file
 * may be found by its name and still not be fit to serve.
 */
#include "server/library/FolderArt.h"

#include "ArtTestSupport.h"
#include "LibraryTestSupport.h"
#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XBase64.h"
#include "foundation/formats/XTagList.h"
#include "server/common/SettingsStore.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ClassTest.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace arttest;

namespace {

// A music folder listed in "MediaFoldersWatch.txt", with a library object
// that knows the extensions of the built decoder plug-ins.
class FolderArtTree : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        music_ = Root() / "music";
        fs::create_directories(music_);
        WriteList("MediaFoldersWatch.txt", {music_.u16string()});
        LibraryServices services;
        // The library object gets its audio extensions through this hook, filled here from the
        // decoder plug-ins. The FLAC tests below depend on it.
        services.listDecoderExtensions = [](XStrList& extensions) { LoadDecoderDLLs(&extensions); };
        db_ = std::make_unique<clsDBInterface>(std::move(services));
    }

    // A FLAC file of half a second of tone, with the picture embedded as its
    // front cover when one is given (sox makes it, metaflac adds the picture).
    static void MakeFlac(const fs::path& file, const std::string& picture)
    {
        fs::create_directories(file.parent_path());
        const auto made = testsupport::RunProgram("/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "-b", "16",
                                                                  file.string(), "synth", "0.5", "sine", "440"});
        ASSERT_EQ(0, made.exitCode) << made.err;
        if (picture.empty())
            return;
        // metaflac needs the picture as a file. It lies beside the audio file only for the import
        // and is removed afterwards, so that the folder under test holds no image besides the
        // embedded one.
        const fs::path picturePath = file.parent_path() / ".picture.png";
        WriteBytes(picturePath, picture);
        // The leading 3 is the picture type for a front cover. The empty fields between the bars
        // leave the MIME type, description and dimensions to metaflac.
        const auto tagged = testsupport::RunProgram(
            "/usr/bin/metaflac", {"--import-picture-from=3||||" + picturePath.string(), file.string()});
        ASSERT_EQ(0, tagged.exitCode) << tagged.err;
        fs::remove(picturePath);
    }

    // The art request path of a folder, as the container objects write it.
    static std::string FolderArtPath(const std::string& folder)
    {
        // Base64 text may contain slashes, which would split the argument into several parts of
        // the request path, so they are turned into dashes.
        XStr argument = Base64Encode(folder.c_str());
        SlashesToDashes(argument);
        return "/aa/" + argument.ToUtf8() + "/folderimg.jpg";
    }

    // A folder depth levels below parent, each level holding one folder.
    static fs::path Nested(const fs::path& parent, int depth)
    {
        fs::path folder = parent;
        // A depth of 2 gives parent/level1/level2, and the deepest folder is what the caller gets
        // back.
        for (int level = 1; level <= depth; ++level)
            folder /= "level" + std::to_string(level);
        fs::create_directories(folder);
        return folder;
    }

    fs::path music_;
    std::unique_ptr<clsDBInterface> db_;
};

TUNDO_TEST_F(FolderArt, FolderArtTree, OnlyFoldersOfTheMediaFoldersHaveArt)
{
    // The same picture lies inside and outside the media folder, so a refused case fails because
    // of where the folder is and not for want of a cover.
    const std::string cover = Jpeg(40, 30);
    WriteBytes(music_ / "Juno" / "First" / "cover.jpg", cover);
    WriteBytes(music_ / "Upper" / "Folder.JPEG", cover);
    WriteBytes(music_ / "cover.jpg", cover);
    // Its path starts with the same characters as the media folder's, so comparing plain text
    // prefixes would wrongly let it in.
    const fs::path sibling = Root() / "music2";
    WriteBytes(sibling / "cover.jpg", cover);
    const fs::path outside = Root() / "private";
    WriteBytes(outside / "cover.jpg", cover);
    fs::create_directory_symlink(outside, music_ / "link");
    // The search from above reaches a cover eight levels down but not nine, so these two trees sit
    // on either side of the limit.
    const fs::path deep8 = Nested(music_ / "Deep8", 8);
    WriteBytes(deep8 / "folder.jpg", cover);
    const fs::path deep9 = Nested(music_ / "Deep9", 9);
    WriteBytes(deep9 / "folder.jpg", cover);
    // Below a folder with nothing but a symlinked folder, the search stops.
    fs::create_directories(music_ / "OnlyALink");
    fs::create_directory_symlink(outside, music_ / "OnlyALink" / "elsewhere");
    WriteBytes(music_ / "Empty" / "cover.jpg", "");
    WriteBytes(music_ / "Other names" / "front.jpg", cover);
    WriteBytes(music_ / "Other names" / "cover.png", Png(5, 5));
    WriteBytes(music_ / "Other names" / "cover.jpg.txt", cover);
    struct Case {
        const char* name;
        std::string folder;
        bool found;
        bool hasArt; // what a folder container shows
    };
    // The path is judged by where it really leads: climbing out and back into the media folder is
    // served, climbing out to music2 is not. The two answers differ for the cover of no bytes:
    // HasFolderArt goes by the file that was found, while serving needs content.
    const Case cases[] = {
        {"a folder inside the media folder", (music_ / "Juno" / "First").string(), true, true},
        {"the folder's path with a trailing slash", (music_ / "Juno" / "First").string() + "/", true, true},
        {"the media folder itself", music_.string(), true, true},
        {"its first sub-folder's art, found from above", (music_ / "Juno").string(), true, true},
        {"\"folder\" and \".JPEG\" in any case", (music_ / "Upper").string(), true, true},
        {"eight levels down", (music_ / "Deep8").string(), true, true},
        {"nine levels down", (music_ / "Deep9").string(), false, false},
        {"/etc", "/etc", false, false},
        {"/", "/", false, false},
        {"a sibling folder whose name begins with the media folder's", sibling.string(), false, false},
        {"a path that climbs out with ..", (music_ / ".." / "music2").string(), false, false},
        {"a path that climbs out and back", (music_ / ".." / "music" / "Juno" / "First").string(), true, true},
        {"a symlinked folder inside pointing out", (music_ / "link").string(), false, false},
        {"a folder holding only a symlinked folder", (music_ / "OnlyALink").string(), false, false},
        {"a cover of no bytes", (music_ / "Empty").string(), false, true},
        {"other names and kinds", (music_ / "Other names").string(), false, false},
        {"a relative path", "music", false, false},
        {"a folder that does not exist", (music_ / "missing").string(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Served served = Serve(*db_, FolderArtPath(c.folder));

        EXPECT_EQ(c.found, served.found);
        if (c.found) {
            EXPECT_EQ(cover, served.bytes);
            EXPECT_EQ("image/jpeg", served.contentType);
        }
        EXPECT_EQ(c.hasArt, db_->HasFolderArt(XStr(c.folder.c_str(), true)));
    }
}

TUNDO_TEST_F(FolderArt, FolderArtTree, TheFirstAudioFilesFrontCoverIsTheFolderArt)
{
    const std::string picture = Png(32, 24);
    MakeFlac(music_ / "With cover" / "01 - Tone.flac", picture);
    WriteBytes(music_ / "With cover" / "notes.txt", "no picture");
    MakeFlac(music_ / "Without cover" / "01 - Tone.flac", "");
    // This folder has no file of its own, so its art must come from the track in its sub-folder.
    MakeFlac(music_ / "Above" / "Disc 1" / "01.flac", picture);

    const Served embedded = Serve(*db_, FolderArtPath((music_ / "With cover").string()));
    const Served below = Serve(*db_, FolderArtPath((music_ / "Above").string()));
    const Served none = Serve(*db_, FolderArtPath((music_ / "Without cover").string()));

    ASSERT_TRUE(embedded.found);
    EXPECT_EQ(picture, embedded.bytes);
    EXPECT_EQ("image/png", embedded.contentType);
    ASSERT_TRUE(below.found);
    EXPECT_EQ(picture, below.bytes);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(db_->HasFolderArt(PathText(music_ / "With cover")));
    EXPECT_FALSE(db_->HasFolderArt(PathText(music_ / "Without cover")));
    // The search names the first audio file whether or not it holds a picture. Serve and
    // HasFolderArt then look for the embedded cover, which is why both report nothing for this
    // folder.
    const FolderArtFile file = db_->FindFolderArtFile(PathText(music_ / "Without cover"));
    EXPECT_TRUE(file.IsAudio) << "the audio file is the art file, though it has no cover";
    EXPECT_EQ((music_ / "Without cover" / "01 - Tone.flac").u16string(), Text(file.Path));
}

TUNDO_TEST_F(FolderArt, FolderArtTree, AnImageOutranksTheAudioFile)
{
    // The embedded picture is a PNG and the cover a JPEG, so the served bytes show which of the
    // two won.
    MakeFlac(music_ / "Both" / "01.flac", Png(8, 8));
    const std::string cover = Jpeg(16, 16);
    WriteBytes(music_ / "Both" / "cover.jpg", cover);

    const FolderArtFile file = db_->FindFolderArtFile(PathText(music_ / "Both"));
    const Served served = Serve(*db_, FolderArtPath((music_ / "Both").string()));

    EXPECT_FALSE(file.IsAudio);
    ASSERT_TRUE(served.found);
    EXPECT_EQ(cover, served.bytes);
}

TUNDO_TEST_F(FolderArt, FolderArtTree, EmbeddedTagsAreReadThroughTheDecoderPlugIn)
{
    const std::string picture = Png(12, 10);
    const fs::path file = music_ / "Tags" / "01.flac";
    MakeFlac(file, picture);
    XTagList tags;

    ASSERT_TRUE(ReadEmbeddedTags(PathText(file), tags));

    XStr kind;
    XStr description;
    const XTagItem* cover = tags.FindFrontCover(1, kind, description);
    ASSERT_NE(nullptr, cover);
    // The plug-in must hand over the embedded picture unchanged, byte for byte.
    EXPECT_EQ(picture, ToString(cover->data));
    // Two different reasons to fail follow: a missing file with a known extension, and an existing
    // file with an unknown one.
    XTagList none;
    EXPECT_FALSE(ReadEmbeddedTags(PathText(music_ / "Tags" / "missing.flac"), none));
    WriteBytes(music_ / "Tags" / "notes.xyz", "text");
    EXPECT_FALSE(ReadEmbeddedTags(PathText(music_ / "Tags" / "notes.xyz"), none)) << "no plug-in takes it";
}

TUNDO_TEST_F(FolderArt, FolderArtTree, AMediaFolderGivenThroughASymlinkCountsAsItsRealFolder)
{
    const fs::path real = Root() / "disks" / "music";
    WriteBytes(real / "Album" / "folder.jpg", Jpeg(8, 8));
    fs::create_directory_symlink(real, Root() / "linked");
    // The library object was built while the list still named the music folder, so the last check
    // shows that it follows the new list. The empty entry in front must not disturb the one behind
    // it.
    WriteList("MediaFoldersWatch.txt", {u"", (Root() / "linked").u16string()});

    // Both spellings lead to the same album: the real path, which the list does not name, and the
    // path through the link, which it does.
    EXPECT_TRUE(Serve(*db_, FolderArtPath((real / "Album").string())).found);
    EXPECT_TRUE(Serve(*db_, FolderArtPath((Root() / "linked" / "Album").string())).found);
    EXPECT_FALSE(Serve(*db_, FolderArtPath((music_ / "x").string())).found) << "music is no longer listed";
}

TUNDO_TEST_F(FolderArt, FolderArtTree, DiscFoldersTakeTheAlbumFoldersImageAndOnlyPicturesInsideAreServed)
{
    const std::string album = Jpeg(40, 30);
    const std::string disc = Jpeg(20, 20);
    const std::string secret = Jpeg(10, 10);
    const fs::path outside = Root() / "private";
    WriteBytes(outside / "secret.jpg", secret);
    MakeFlac(outside / "secret.flac", Png(6, 6));
    const fs::path otherRoot = Root() / "music2";
    WriteBytes(otherRoot / "shared.jpg", disc);
    // Only the "CD 1" folder inside becomes a media folder, not the shelf itself. Its name is that
    // of a disc, yet the image above it lies outside the list and may not be used.
    const fs::path shelf = Root() / "shelf";
    WriteBytes(shelf / "folder.jpg", album);
    fs::create_directories(shelf / "CD 1");
    WriteList("MediaFoldersWatch.txt", {music_.u16string(), otherRoot.u16string(), (shelf / "CD 1").u16string()});

    WriteBytes(music_ / "Box" / "folder.jpg", album);
    MakeFlac(music_ / "Box" / "Disc 1" / "01.flac", "");
    // An empty folder with a lower-case name and no space, which must still count as a disc.
    fs::create_directories(music_ / "Box" / "cd2");
    WriteBytes(music_ / "Own" / "folder.jpg", album);
    WriteBytes(music_ / "Own" / "Disc 1" / "Cover.jpeg", disc);
    WriteBytes(music_ / "Plain" / "folder.jpg", album);
    MakeFlac(music_ / "Plain" / "Extras" / "01.flac", "");
    fs::create_directories(music_ / "Linked");
    fs::create_symlink(outside / "secret.jpg", music_ / "Linked" / "folder.jpg");
    fs::create_directories(music_ / "LinkedBox" / "Disc 1");
    fs::create_symlink(outside / "secret.jpg", music_ / "LinkedBox" / "folder.jpg");
    fs::create_directories(music_ / "LinkedAudio");
    fs::create_symlink(outside / "secret.flac", music_ / "LinkedAudio" / "01.flac");
    fs::create_directories(music_ / "Inner");
    // The link leaves its own media folder but ends in another listed one, so the picture is
    // served.
    fs::create_symlink(otherRoot / "shared.jpg", music_ / "Inner" / "cover.jpg");
    // The name is that of an image but the content is not. HasFolderArt says yes from the name,
    // while nothing is served, because serving looks at the bytes.
    WriteBytes(music_ / "Fake" / "folder.jpg", "#!/bin/sh\necho this is no picture\n");
    struct Case {
        const char* name;
        fs::path folder;
        std::string bytes; // empty: nothing is served
        bool hasArt;       // what a folder container shows
    };
    // For linked files the target decides, also when the image is reached by way of a disc
    // folder's album folder. Unlike the fake image, a link leading outside the media folders does
    // not even count as art for HasFolderArt.
    const Case cases[] = {
        {"a disc folder takes its album folder's image", music_ / "Box" / "Disc 1", album, true},
        {"also without any file of its own", music_ / "Box" / "cd2", album, true},
        {"a disc folder with an image of its own keeps it", music_ / "Own" / "Disc 1", disc, true},
        {"no disc folder: nothing from above", music_ / "Plain" / "Extras", "", false},
        {"an image linked from outside the media folders", music_ / "Linked", "", false},
        {"an album folder's image linked from outside", music_ / "LinkedBox" / "Disc 1", "", false},
        {"an audio file linked from outside", music_ / "LinkedAudio", "", false},
        {"an image linked from another media folder", music_ / "Inner", disc, true},
        {"a media folder named as a disc: nothing from above it", shelf / "CD 1", "", false},
        {"a file named as an image that is none", music_ / "Fake", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Served served = Serve(*db_, FolderArtPath(c.folder.string()));

        EXPECT_EQ(!c.bytes.empty(), served.found);
        EXPECT_EQ(c.bytes, served.bytes);
        EXPECT_EQ(c.hasArt, db_->HasFolderArt(PathText(c.folder)));
    }

    // While every disc stays an album of its own, a disc folder keeps to
    // itself.
    WriteSettings({{u"TundoMultiDiscToAlbum", u"1"}});
    // The library object has already used the settings in the loop above, so the loaded values
    // must be dropped before the new one can take effect.
    ForgetLoadedSettings();
    // With the setting on, "Box/Disc 1" loses the image it took from its album folder, while
    // "Own/Disc 1" keeps the one lying in it.
    EXPECT_FALSE(Serve(*db_, FolderArtPath((music_ / "Box" / "Disc 1").string())).found);
    EXPECT_TRUE(Serve(*db_, FolderArtPath((music_ / "Own" / "Disc 1").string())).found);
}

TUNDO_TEST_F(FolderArt, FolderArtTree, ADiscFolderShowsItsOwnPictureThenItsTracksCoverThenTheAlbumFolders)
{
    // Four different pictures, one for each place art can come from, so the bytes alone tell which
    // place was used.
    const std::string album = Jpeg(40, 30);
    const std::string own = Jpeg(20, 20);
    const std::string embedded = Png(32, 24);
    const std::string below = Jpeg(12, 12);
    // "Set" holds the album folder's image; "Loose" holds none.
    WriteBytes(music_ / "Set" / "folder.jpg", album);
    WriteBytes(music_ / "Set" / "Disc 1" / "cover.jpg", own);
    // This disc has both an image and a track with a cover. The next two have only a track, with a
    // cover and without one.
    MakeFlac(music_ / "Set" / "Disc 1" / "01.flac", embedded);
    MakeFlac(music_ / "Set" / "Disc 2" / "01.flac", embedded);
    MakeFlac(music_ / "Set" / "Disc 3" / "01.flac", "");
    // Discs 4 and 5 hold nothing directly, only a sub-folder with an image or a track. They show
    // that the album folder is asked before the search goes further down.
    WriteBytes(music_ / "Set" / "Disc 4" / "Scans" / "cover.jpg", below);
    MakeFlac(music_ / "Set" / "Disc 5" / "Bonus" / "01.flac", embedded);
    MakeFlac(music_ / "Set" / "Extras" / "01.flac", "");
    WriteBytes(music_ / "Loose" / "Disc 1" / "Scans" / "cover.jpg", below);
    MakeFlac(music_ / "Loose" / "Disc 2" / "01.flac", "");
    MakeFlac(music_ / "Loose" / "Disc 3" / "01.flac", embedded);
    struct Case {
        const char* name;
        fs::path folder;
        std::string bytes; // empty: nothing is served
        bool isAudio;      // the art file is an audio file
    };
    // The order for a disc folder is its own image, its first track's cover, the album folder's
    // image, then its sub-folders. "Set/Disc 4" has neither image nor track, so it takes the
    // album's picture; "Loose/Disc 1" is built the same way but has no album image above it, so
    // the search goes down to "Scans".
    const Case cases[] = {
        {"its own image before its track's cover and the album folder's", music_ / "Set" / "Disc 1", own, false},
        {"its first track's cover before the album folder's image", music_ / "Set" / "Disc 2", embedded, true},
        {"a track without a cover: the album folder's image", music_ / "Set" / "Disc 3", album, false},
        {"no audio file: the album folder's image before a sub-folder's", music_ / "Set" / "Disc 4", album, false},
        {"no audio file: the album folder's image before a sub-folder's track", music_ / "Set" / "Disc 5", album,
         false},
        {"no disc folder: nothing from above", music_ / "Set" / "Extras", "", true},
        {"no album folder image: the sub-folder's", music_ / "Loose" / "Disc 1", below, false},
        {"no album folder image and a track without a cover: none", music_ / "Loose" / "Disc 2", "", true},
        {"no album folder image: the track's cover", music_ / "Loose" / "Disc 3", embedded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const FolderArtFile file = db_->FindFolderArtFile(PathText(c.folder));
        const Served served = Serve(*db_, FolderArtPath(c.folder.string()));

        // An audio file can be the art file while nothing is served: in "Extras" and "Loose/Disc
        // 2" the track has no cover and no other picture may step in. In "Set/Disc 3" the album
        // folder's image replaces such a track, so the flag is false there.
        EXPECT_EQ(c.isAudio, file.IsAudio);
        EXPECT_EQ(!c.bytes.empty(), served.found);
        EXPECT_EQ(c.bytes, served.bytes);
        // Here HasFolderArt must agree with what is served in each case, as every image in this
        // tree is a real picture.
        EXPECT_EQ(!c.bytes.empty(), db_->HasFolderArt(PathText(c.folder)));
    }
}

} // namespace
