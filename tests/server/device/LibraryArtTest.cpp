// The art and tracks of a library made at test time and scanned by the
// scanner's own walk (with the real tag reader), as a player meets them: the
// album-art URIs of the device's Browse answers and the images and streams
// its HTTP server hands out, in a network namespace each test makes.
#include "server/device/DeviceIdentity.h"
#include "server/device/MediaConnect.h"
#include "server/device/UPnPService.h"

#include "foundation/core/XBase64.h"
#include "kit/PltUPnP.h"
#include "server/common/SettingsStore.h"

#include "tests/kit/KitTestSupport.h"
#include "tests/server/browse/BrowseTestSupport.h"
#include "tests/server/browse/ScannerWrites.h"
#include "tests/server/device/DeviceTestSupport.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace devicetest;

namespace {

constexpr uint16_t kPort = 26125;

// A one-colour JPEG of 48 x 32 pixels made by ffmpeg.
void MakeJpeg(const fs::path& path, const std::string& colour)
{
    fs::create_directories(path.parent_path());
    const auto made = testsupport::RunProgram(
        "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=48x32", "-frames:v",
                            "1", path.string()});
    ASSERT_EQ(0, made.exitCode) << made.err;
}

// A FLAC file of a short tone (sox) with its album, artists and title
// (metaflac).
void MakeFlac(const fs::path& path, const std::string& album, const std::string& title)
{
    fs::create_directories(path.parent_path());
    const auto made = testsupport::RunProgram(
        "/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path.string(), "synth", "0.2", "sine", "440"});
    ASSERT_EQ(0, made.exitCode) << made.err;
    const auto tagged = testsupport::RunProgram(
        "/usr/bin/metaflac", {"--set-tag=ALBUM=" + album, "--set-tag=ALBUMARTIST=Shelf Band",
                              "--set-tag=ARTIST=Shelf Band", "--set-tag=TITLE=" + title, path.string()});
    ASSERT_EQ(0, tagged.exitCode) << tagged.err;
}

// The texts of every element of that name in xml (escapes undone).
std::vector<std::string> ElementTexts(const std::string& xml, const std::string& name)
{
    std::vector<std::string> texts;
    const std::string open = "<" + name;
    const std::string close = "</" + name + ">";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const size_t begin = xml.find('>', at) + 1;
        const size_t end = xml.find(close, begin);
        if (end == std::string::npos)
            break;
        texts.push_back(XmlUnescape(xml.substr(begin, end - begin)));
    }
    return texts;
}

// The path and query of a URL of the device ("/aa/...").
std::string PathOf(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    return slash == std::string::npos ? url : url.substr(slash);
}

// The scanned library served by the media server device of this process.
class LibraryArt : public browsetest::BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE();
        std::string why;
        ASSERT_TRUE(testsupport::EnterPrivateNetworkNamespace(why)) << why;
        ASSERT_TRUE(testsupport::EnableMulticast("lo"));
        WriteDefaultBrowseTree();
        music_ = Root() / "music";
        otherRoot_ = Root() / "music2";
        outside_ = Root() / "private";
        fs::create_directories(music_);
        fs::create_directories(otherRoot_);
        WriteList("MediaFoldersWatch.txt", {music_.u16string(), otherRoot_.u16string()});
    }

    void TearDown() override
    {
        if (engine_)
            engine_->Stop();
        engine_.reset();
        db_.reset();
        BrowseTest::TearDown();
    }

    // Scans the library as the scanner's first scan does, then starts the
    // device over it.
    void ScanAndStart()
    {
        ASSERT_TRUE(browsetest::ScanAsTheScannerDoes(BROWSE_TEST_SCANNER));
        WriteSettings({{u"TundoName", u"Shelf"}});
        ForgetLoadedSettings();
        db_ = MakeDb();
        engine_ = std::make_unique<PLT_UPnP>();
        CreateMediaServerDevice(*engine_);
        ASSERT_EQ(engine_->Start(), NPT_SUCCESS);
        uuid_ = MakeDeviceUuid(GetMachineUuidPrefix(), 0);
    }

    // The object id of the album of that name.
    std::string Album(const std::u16string& name)
    {
        const std::string albums = Walk(*db_, "0", {u"Album", u"[All Albums]"});
        const std::string id = Walk(*db_, albums, {name});
        if (id.empty()) {
            for (const std::string& shown : Names(*db_, Kept(*db_, albums)))
                ADD_FAILURE() << "album shown: " << shown;
            for (const std::string& file : IndexedFiles())
                ADD_FAILURE() << "file indexed: " << file;
        }
        return id;
    }

    std::string Browse(const std::string& id, const char* flag)
    {
        const SoapAnswer answer =
            CallAction(kPort, "/" + uuid_ + "/ContentDirectory/control.xml", PLT_MediaServer::kContentDirectoryType,
                       "Browse", BrowseArguments(id, flag));
        EXPECT_EQ(200, answer.status) << answer.body;
        return answer.Out("Result");
    }

    std::string Search(const std::string& criteria)
    {
        const SoapAnswer answer =
            CallAction(kPort, "/" + uuid_ + "/ContentDirectory/control.xml", PLT_MediaServer::kContentDirectoryType,
                       "Search", SearchArguments("0", criteria));
        EXPECT_EQ(200, answer.status) << answer.body;
        return answer.Out("Result");
    }

    // The paths of the untouched FLAC streams of every item of a result.
    static std::vector<std::string> FlacPaths(const std::string& result)
    {
        std::set<std::string> paths;
        for (const std::string& url : ElementTexts(result, "res")) {
            if (url.find("/content/") != std::string::npos && url.ends_with(".flac") &&
                url.find(".forced.") == std::string::npos)
                paths.insert(PathOf(url));
        }
        return {paths.begin(), paths.end()};
    }

    static kittest::RawResponse Get(const std::string& path)
    {
        kittest::RawClient client(kPort);
        EXPECT_TRUE(client.Send(kittest::MakeRequest("GET", path)));
        return client.Read(60000);
    }

    // The FileName of every track row, sorted.
    std::vector<std::string> IndexedFiles() const
    {
        std::vector<std::string> files;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((DataDir() / "FerndexMainDBv8.bin").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* select = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT FileName FROM QuarnTable;", -1, &select, nullptr) == SQLITE_OK) {
                while (sqlite3_step(select) == SQLITE_ROW)
                    files.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
            }
            sqlite3_finalize(select);
        }
        sqlite3_close(db);
        std::sort(files.begin(), files.end());
        return files;
    }

    // The folder-art request path of a folder, as folder containers name it.
    static std::string FolderArtPath(const fs::path& folder)
    {
        XStr argument = Base64Encode(folder.c_str());
        SlashesToDashes(argument);
        return "/aa/" + argument.ToUtf8() + "/folderimg.jpg";
    }

    fs::path music_;
    fs::path otherRoot_;
    fs::path outside_;
    std::unique_ptr<clsDBInterface> db_;
    std::unique_ptr<PLT_UPnP> engine_;
    std::string uuid_;
};

TEST_F(LibraryArt, TheDiscsOfABoxSetShowTheCoverOfTheirAlbumFolder)
{
    MakeJpeg(music_ / "Box Set" / "folder.jpg", "red");
    MakeFlac(music_ / "Box Set" / "Disc 1" / "01 One.flac", "Box Set", "One");
    MakeFlac(music_ / "Box Set" / "Disc 2" / "01 Two.flac", "Box Set", "Two");
    MakeJpeg(music_ / "Own Discs" / "folder.jpg", "blue");
    MakeJpeg(music_ / "Own Discs" / "CD1" / "cover.jpg", "green");
    MakeFlac(music_ / "Own Discs" / "CD1" / "01 Three.flac", "Own Discs", "Three");
    ScanAndStart();
    const std::string boxCover = ReadBytes(music_ / "Box Set" / "folder.jpg");
    const std::string ownCover = ReadBytes(music_ / "Own Discs" / "CD1" / "cover.jpg");
    ASSERT_NE(boxCover, ownCover);
    struct Case {
        std::u16string album;
        size_t tracks;
        std::string cover;
    };
    const Case cases[] = {{u"Box Set", 2, boxCover}, {u"Own Discs", 1, ownCover}};

    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.album).ToUtf8());
        const std::string id = Album(c.album);
        ASSERT_FALSE(id.empty());

        const std::vector<std::string> albumArt = ElementTexts(Browse(id, "BrowseMetadata"), "upnp:albumArtURI");
        const std::string children = Browse(id, "BrowseDirectChildren");
        const std::vector<std::string> trackArt = ElementTexts(children, "upnp:albumArtURI");

        ASSERT_EQ(1u, albumArt.size()) << "the album container has its cover";
        ASSERT_EQ(c.tracks, ElementTexts(children, "dc:title").size()) << children;
        ASSERT_EQ(c.tracks, trackArt.size()) << "every track has it: " << children;
        for (const std::string& uri : std::vector<std::string>{albumArt.front(), trackArt.front(), trackArt.back()}) {
            SCOPED_TRACE(uri);
            const kittest::RawResponse image = Get(PathOf(uri));
            EXPECT_EQ(200, image.status);
            EXPECT_EQ("image/jpeg", image.Header("content-type"));
            EXPECT_TRUE(image.body == c.cover) << "the album folder's picture, as stored";
        }
    }
    // The folder containers of the discs show the same pictures.
    const kittest::RawResponse disc = Get(FolderArtPath(music_ / "Box Set" / "Disc 2"));
    EXPECT_EQ(200, disc.status);
    EXPECT_TRUE(disc.body == boxCover);
    const kittest::RawResponse ownDisc = Get(FolderArtPath(music_ / "Own Discs" / "CD1"));
    EXPECT_EQ(200, ownDisc.status);
    EXPECT_TRUE(ownDisc.body == ownCover);
}

TEST_F(LibraryArt, LinksCarryNoFileOutOfTheMediaFolders)
{
    MakeJpeg(outside_ / "secret.jpg", "yellow");
    MakeFlac(outside_ / "secret.flac", "Secret", "Secret");
    MakeFlac(otherRoot_ / "Inner" / "01 Five.flac", "Inner", "Five");
    fs::create_directories(music_ / "Leaky");
    fs::create_symlink(outside_ / "secret.jpg", music_ / "Leaky" / "folder.jpg");
    fs::create_symlink(outside_ / "secret.flac", music_ / "Leaky" / "02 Secret.flac");
    MakeFlac(music_ / "Leaky" / "01 Four.flac", "Leaky", "Four");
    fs::create_directories(music_ / "Linked");
    fs::create_symlink(otherRoot_ / "Inner" / "01 Five.flac", music_ / "Linked" / "01 Five.flac");
    WriteBytes(music_ / "Fake" / "folder.jpg", std::string("#!/bin/sh\nexit 0\n"));
    MakeFlac(music_ / "Fake" / "01 Six.flac", "Fake", "Six");
    ScanAndStart();

    // The link out of the media folders is not indexed; the one into
    // another media folder is, as its own path.
    EXPECT_EQ((std::vector<std::string>{(music_ / "Fake" / "01 Six.flac").string(),
                                        (music_ / "Leaky" / "01 Four.flac").string(),
                                        (music_ / "Linked" / "01 Five.flac").string(),
                                        (otherRoot_ / "Inner" / "01 Five.flac").string()}),
              IndexedFiles());
    // No picture reaches the tracks or the folders from outside, and a file
    // that is no picture is not served as one.
    const std::string leaky = Browse(Album(u"Leaky"), "BrowseDirectChildren");
    EXPECT_EQ(1u, ElementTexts(leaky, "dc:title").size()) << leaky;
    EXPECT_TRUE(ElementTexts(leaky, "upnp:albumArtURI").empty()) << leaky;
    EXPECT_EQ(404, Get(FolderArtPath(music_ / "Leaky")).status);
    EXPECT_EQ(404, Get(FolderArtPath(music_ / "Fake")).status);

    // A track that becomes a link out of the media folders after the scan
    // is no longer streamed; the two rows of the file in the other media
    // folder, one through a link, are.
    const std::vector<std::string> leakyTracks = FlacPaths(leaky);
    const std::vector<std::string> innerTracks = FlacPaths(Search("dc:title = \"Five\""));
    ASSERT_EQ(1u, leakyTracks.size()) << leaky;
    ASSERT_EQ(2u, innerTracks.size());
    const kittest::RawResponse before = Get(leakyTracks.front());
    EXPECT_EQ(200, before.status);
    EXPECT_TRUE(before.body == ReadBytes(music_ / "Leaky" / "01 Four.flac"));
    fs::remove(music_ / "Leaky" / "01 Four.flac");
    fs::create_symlink(outside_ / "secret.flac", music_ / "Leaky" / "01 Four.flac");

    const kittest::RawResponse after = Get(leakyTracks.front());

    EXPECT_EQ(404, after.status);
    EXPECT_EQ(std::string::npos, after.body.find("fLaC"));
    const std::string inner = ReadBytes(otherRoot_ / "Inner" / "01 Five.flac");
    for (const std::string& track : innerTracks) {
        const kittest::RawResponse linked = Get(track);
        EXPECT_EQ(200, linked.status) << track;
        EXPECT_TRUE(linked.body == inner) << track;
    }
}

} // namespace
