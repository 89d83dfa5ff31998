// The custom images page and its view, over the site on 127.0.0.1 with the
// images folder in a fresh data folder; restore archives made by tar and by
// Python at test time.
#include "foundation/core/XStrList.h"
#include "server/webconfig/ImagesPage.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using webtest::Contains;
namespace fs = std::filesystem;
using filestest::Exists;
using filestest::ListNames;
using filestest::ReadBytes;
using filestest::WriteBytes;
using filestest::X;

// Every path below root whose file name is name.
std::vector<std::string> FindNamed(const std::string& root, const std::string& name)
{
    std::vector<std::string> found;
    std::error_code ec;
    // With an error_code these calls do not throw: a root that cannot be opened gives the end
    // iterator at once, and so an empty list. The default options do not follow links to folders,
    // so the walk stays below root. Folders match by name just as files do.
    for (auto i = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         i != fs::recursive_directory_iterator(); i.increment(ec)) {
        if (i->path().filename() == name)
            found.push_back(i->path().string());
    }
    return found;
}

TEST(ImageNames, RequestedNamesAreCutToTheirLastComponent)
{
    struct Case {
        std::u16string requested;
        bool accepted;
        const char* name;
    } const cases[] = {
        {u"photo.PNG", true, "photo.PNG"},
        {u"../x.png", true, "x.png"},
        {u"..\\x.png", true, "x.png"},
        {u"C:\\a\\b.png", true, "b.png"},
        {u"/abs/dir/c.gif", true, "c.gif"},
        {u".", false, ""},
        {u"..", false, ""},
        {u"a/..", false, ""},
        {u"", false, ""},
        {u"dir/", false, ""},
        {u"a\u0001.png", false, ""},
        {u"tab\t.png", false, ""},
        {u"caf\u00e9.jpg", true, "caf\xc3\xa9.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.requested).ToUtf8());
        XStr name;

        const bool accepted = ReduceToImageName(XStr(c.requested), name);

        EXPECT_EQ(accepted, c.accepted);
        // The name is compared only for accepted input. What a refused call leaves in it is not
        // pinned, so callers should go by the return value.
        if (c.accepted) {
            EXPECT_EQ(name.ToUtf8(), c.name);
        }
    }
}

// The type is "image/" plus the lower-cased text after the last dot, so "b.tar.gz" gives
// "image/gz". The one spelling that is changed is jpg, which becomes jpeg. A name without a dot
// leaves the bare "image/".
TEST(ImageNames, ContentTypesFollowTheExtension)
{
    struct Case {
        const char* name;
        const char* type;
    } const cases[] = {
        {"x.jpg", "image/jpeg"}, {"X.JPG", "image/jpeg"}, {"y.webp", "image/webp"}, {"z.PNG", "image/png"},
        {"a.jpeg", "image/jpeg"}, {"noextension", "image/"}, {"b.tar.gz", "image/gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageContentType(X(c.name)), c.type);
    }
}

// Runs the page and the image view on a real local server, with requests sent over HTTP and
// results checked both in the answers and on disk. Two instances are set up: 0, which the pages
// restart, and 3, which they report as not running. The helpers below build the requests.
class ImagesPageTest : public webtest::ToolPageFixture {
protected:
    void SetUp() override
    {
        ToolPageFixture::SetUp();
        WriteInstances({{0, 0, 0}, {3, 1, 0}});
        // Both handlers are registered before the server starts, so no request can arrive ahead of
        // its route. The page takes form posts; the view is matched by a wildcard, and the rest of
        // the path is the image name.
        site.Server().AddRequestHandler(new clsRequestHandlerImages(), "/config/images", SiteMethods::Form);
        site.Server().AddRequestHandler(new clsRequestHandlerViewImage(), "/config/images/view/*");
        site.Start();
    }

    std::string Images(int instance = 0) { return InstanceDir(instance) + "/TundoUserUpstreamImages"; }

    // Instance 0 is served from the root and the others below a prefix of their own, so instance 3
    // is posted to /subtundo-3/config/images.
    kittest::RawResponse Upload(const std::string& fileName, const std::string& data, int instance = 0)
    {
        const std::string prefix = instance ? "/subtundo-" + std::to_string(instance) : "";
        return site.PostMultipart(prefix + "/config/images", {{"add-image", fileName, data}});
    }

    // The archive is sent under a fixed file name, whatever it is called on disk. The clear part
    // is left out when not wanted, the way a browser leaves out an unticked checkbox.
    kittest::RawResponse Restore(const std::string& archive, bool clear)
    {
        std::vector<webtest::TestSite::UploadPart> parts = {{"backup", "tundo-user-images.tar", ReadBytes(archive)}};
        if (clear)
            parts.push_back({"clear", "", "1"});
        return site.PostMultipart("/config/images", parts);
    }

    // An archive of one of the kinds of make_test_tar.py.
    std::string HostileArchive(const std::string& kind)
    {
        const std::string path = tree.Path(kind + ".tar");
        // The script is told the path of the outside folder so that entries can be aimed at a real
        // place beyond the images folder. The tests then check that this folder stays empty.
        const auto run = testsupport::RunProgram(
            "/usr/bin/python3", {TUNDO_TEST_SOURCE_DIR "/make_test_tar.py", kind, path, tree.Folder("outside")});
        // This has to be EXPECT and not ASSERT, because the fatal form returns without a value and
        // so does not compile in a function that returns a string.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return path;
    }

    webtest::TestSite site;
};

TEST_F(ImagesPageTest, AnUploadedImageIsStoredListedAndRestartsTheInstance)
{
    const auto page = Upload("photo.PNG", "png bytes");

    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(ReadBytes(Images() + "/photo.PNG"), "png bytes");
    // Mode 0600 lets only the owner of the file read and write it.
    EXPECT_EQ(filestest::ModeOf(Images() + "/photo.PNG"), 0600u);
    EXPECT_TRUE(Contains(page.body, "<div class=\"tundostatus center\">Added: photo.PNG<br/>\nRestarting Tundo...</div>"))
        << page.body;
    EXPECT_TRUE(Contains(page.body, "<a href=\"/config/images/view/photo.PNG\"><img src=\"/config/images/view/photo.PNG\" "
                                    "alt=\"image\" width=\"30\" height=\"30\"/></a>"));
    EXPECT_TRUE(Contains(page.body, "<td>photo.PNG</td>"));
    EXPECT_TRUE(Contains(page.body, "<input type=\"hidden\" name=\"remove-image\" value=\"photo.PNG\"/>"));
    // One message for instance 0 and nothing more. The loop in the next test expects the same text
    // again after each stored upload, so a call returns only what has come in since the call
    // before.
    EXPECT_EQ(supervisor->MessagesBefore(), "r0 ");
}

// Client paths are cut to their last component, so such an upload is stored under its plain name
// and not refused. The name "notes.txt" would pass that cut unchanged, so it is turned down for
// not being an image. A refusal is silent: the page still answers 200 but has no "Added:" line,
// and nothing is restarted.
TEST_F(ImagesPageTest, UploadNamesReachOnlyTheImagesFolder)
{
    struct Case {
        const char* fileName;
        const char* stored; // null: nothing stored, no message
    } const cases[] = {
        {"notes.txt", nullptr},
        {"../x.png", "x.png"},
        {"..\\y.png", "y.png"},
        {"C:\\Users\\me\\My Pictures\\cover.jpg", "cover.jpg"},
        {"..", nullptr},
        {".", nullptr},
        {"a\x01.png", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        // Files stored by earlier rows are still there, so a refused upload is checked against the
        // listing taken just before it and not against an empty folder.
        const std::vector<std::string> before = ListNames(Images());

        const auto page = Upload(c.fileName, "bytes");

        ASSERT_EQ(page.status, 200);
        if (c.stored) {
            EXPECT_TRUE(Exists(Images() + "/" + c.stored));
            EXPECT_TRUE(Contains(page.body, std::string("Added: ") + c.stored));
            EXPECT_EQ(supervisor->MessagesBefore(), "r0 ");
        } else {
            EXPECT_EQ(ListNames(Images()), before);
            EXPECT_FALSE(Contains(page.body, "Added:"));
            EXPECT_EQ(supervisor->MessagesBefore(), "");
        }
    }
    // This is where "../x.png" would land if the name were joined to the images folder as sent.
    EXPECT_FALSE(Exists(InstanceDir(0) + "/x.png"));
    EXPECT_FALSE(Exists(tree.Path("data/Tonewright/x.png")));
}

// Two files share the name x.png, one in the images folder and one in its parent, with different
// contents. The body of an answer thus shows which of them was read. The encoded %2F and %5C stand
// for / and \, which are decoded before the name is cut.
TEST_F(ImagesPageTest, RemovalAndViewNamesReachOnlyTheImagesFolder)
{
    fs::create_directories(Images());
    WriteBytes(Images() + "/x.png", "inside");
    WriteBytes(InstanceDir(0) + "/x.png", "outside");

    const auto viewed = site.Get("/config/images/view/..%2Fx.png");
    const auto viewedBackslash = site.Get("/config/images/view/..%5Cx.png");
    const auto refused = site.Get("/config/images/view/..");
    const auto missing = site.Get("/config/images/view/none.png");

    EXPECT_EQ(viewed.status, 200);
    EXPECT_EQ(viewed.body, "inside");
    EXPECT_EQ(viewed.Header("content-type"), "image/png");
    EXPECT_EQ(viewedBackslash.body, "inside");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(missing.status, 404);

    // Removal has to cut the name the same way as the view does. The copy inside goes and the one
    // in the parent folder stays.
    const auto removed = site.PostForm("/config/images", "remove-image=..%2Fx.png");

    EXPECT_TRUE(Contains(removed.body, "Deleted: x.png"));
    EXPECT_FALSE(Exists(Images() + "/x.png"));
    EXPECT_EQ(ReadBytes(InstanceDir(0) + "/x.png"), "outside");
    EXPECT_TRUE(Contains(removed.body, "no images present"));
    // The requests for images before the removal send no message, so the single restart here comes
    // from the removal.
    EXPECT_EQ(supervisor->MessagesBefore(), "r0 ");
}

// Natural order compares runs of digits as numbers, so img2 comes before img10, where a plain
// character comparison would put img10 first. Folders are listed after the files.
TEST_F(ImagesPageTest, ListingIsInNaturalOrderWithSubFoldersThatCannotBeRemoved)
{
    fs::create_directories(Images() + "/sub");
    for (const char* name : {"img10.png", "img2.png", "a b+c.jpg"})
        WriteBytes(Images() + "/" + name, "x");

    const auto page = site.Get("/config/images");
    const auto removal = site.PostForm("/config/images", "remove-image=sub");

    ASSERT_EQ(page.status, 200);
    const size_t a = page.body.find("<td>a b+c.jpg</td>");
    const size_t two = page.body.find("<td>img2.png</td>");
    const size_t ten = page.body.find("<td>img10.png</td>");
    const size_t sub = page.body.find("<td>sub</td>");
    // Checking this one position is enough to prove that all four were found. The value npos is
    // the largest size_t, so with sub below it, the chain of comparisons that follows would fail
    // if any of the others were missing.
    ASSERT_NE(sub, std::string::npos);
    EXPECT_LT(a, two);
    EXPECT_LT(two, ten);
    EXPECT_LT(ten, sub);
    EXPECT_TRUE(Contains(page.body, "src=\"/config/images/view/a+b%2Bc.jpg\""));
    // In this encoding a space is written as + and a real plus as %2B. Fetching the link shows
    // that the view decodes it back to "a b+c.jpg"; a plus left as it is would come back as a
    // space.
    EXPECT_EQ(site.Get("/config/images/view/a+b%2Bc.jpg").body, "x");
    EXPECT_TRUE(Contains(page.body, "id=\"remove-3\""));
    EXPECT_TRUE(Contains(page.body, "<form enctype=\"multipart/form-data\" method=\"post\" action=\"/config/images\">"));
    EXPECT_TRUE(Contains(page.body, "<form action=\"/config/images/tundo-user-images.tar\" method=\"get\" id=\"DownloadBackup\"></form>"));
    EXPECT_TRUE(Contains(removal.body, "Could not delete: sub"));
    EXPECT_TRUE(fs::is_directory(Images() + "/sub"));
    // A removal that fails changes nothing on disk, so it must not restart the instance.
    EXPECT_EQ(supervisor->MessagesBefore(), "");
}

// The upload is stored as usual, but the page says that the instance is not running instead of
// announcing a restart, and the supervisor gets no message. Links in the page keep the prefix of
// the instance, or they would lead to the images of instance 0.
TEST_F(ImagesPageTest, ADisabledInstanceSaysSoAndRestartsNothing)
{
    const auto page = Upload("cover.jpg", "jpeg", 3);

    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(Exists(Images(3) + "/cover.jpg"));
    EXPECT_TRUE(Contains(page.body, "Added: cover.jpg<br/>\n[Tundo instance not running]"));
    EXPECT_TRUE(Contains(page.body, "src=\"/subtundo-3/config/images/view/cover.jpg\""));
    EXPECT_TRUE(Contains(site.Get("/subtundo-3/config/images").body, "[Tundo instance not running]"));
    EXPECT_EQ(supervisor->MessagesBefore(), "");
}

TEST_F(ImagesPageTest, ABodyOverTheUploadCapIsRefusedUnread)
{
    kittest::RawClient client(site.Port());
    // The announced length is 33554433 bytes, one more than 32 MiB, and no byte of the body is
    // sent. A server that waited for the body would have nothing to read, so an answer shows that
    // the decision was made from the headers alone.
    ASSERT_TRUE(client.Send("POST /config/images HTTP/1.1\r\nHost: " + site.Host()
                            + "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: "
                            + std::to_string(32 * 1024 * 1024 + 1) + "\r\n\r\n"));

    const auto answer = client.Read(60000, false);

    EXPECT_EQ(answer.status, 413);
}

TEST_F(ImagesPageTest, ARestoreMovesTheArchivesImagesIn)
{
    const std::string source = tree.Folder("source");
    fs::create_directories(source + "/a/b");
    fs::create_directories(source + "/c");
    WriteBytes(source + "/a/b/cover.jpg", "first cover");
    WriteBytes(source + "/c/cover.jpg", "second cover");
    WriteBytes(source + "/notes.txt", "not an image");
    WriteBytes(source + "/top.PNG", "top");
    const std::string archive = tree.Path("backup.tar");
    // With -C the entry names are relative to the source folder, so the archive holds names such
    // as a/b/cover.jpg and no absolute paths.
    const auto tar = testsupport::RunProgram("/usr/bin/tar", {"--format=ustar", "-cf", archive, "-C", source, "a", "c",
                                                              "notes.txt", "top.PNG"});
    ASSERT_EQ(tar.exitCode, 0) << tar.err;
    fs::create_directories(Images());
    WriteBytes(Images() + "/old.png", "old");

    const auto page = Restore(archive, false);

    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(Contains(page.body, "Restored 3 files from backup")) << page.body;
    // Folders in the archive are flattened, so both covers end up under one name. They still count
    // separately, which is why the page reports 3 files while only cover.jpg and top.PNG are new
    // here. Which cover wins is not checked.
    EXPECT_EQ(ListNames(Images()), (std::vector<std::string> {"cover.jpg", "old.png", "top.PNG"}));
    EXPECT_FALSE(Exists(InstanceDir(0) + "/TundoUserUpstreamImages-restore"));
    // A restore takes effect at the next start of the server child.
    EXPECT_EQ(supervisor->MessagesBefore(), "");

    // Before this second restore the folder holds cover.jpg, old.png and top.PNG. The archive
    // brings back the first and the last, so only old.png is left to clear, and the page counts 1.
    const auto cleared = Restore(archive, true);

    EXPECT_TRUE(Contains(cleared.body, "Restored 3 files from backup<br/>\nCleared 1 existing file"));
    EXPECT_EQ(ListNames(Images()), (std::vector<std::string> {"cover.jpg", "top.PNG"}));
}

// Clearing depends on the restore having brought in at least one image. Otherwise a ticked box and
// an archive of the wrong kind would leave the user with an empty folder.
TEST_F(ImagesPageTest, ClearingAfterARestoreWithoutImagesKeepsEverything)
{
    const std::string source = tree.Folder("source");
    WriteBytes(source + "/readme.txt", "text");
    const std::string archive = tree.Path("backup.tar");
    ASSERT_EQ(testsupport::RunProgram("/usr/bin/tar", {"--format=ustar", "-cf", archive, "-C", source, "readme.txt"}).exitCode, 0);
    fs::create_directories(Images());
    WriteBytes(Images() + "/keep.png", "keep");

    const auto page = Restore(archive, true);

    EXPECT_TRUE(Contains(page.body, "Restored 0 files from backup"));
    EXPECT_FALSE(Contains(page.body, "Cleared"));
    EXPECT_TRUE(Exists(Images() + "/keep.png"));
}

// An entry with a dangerous name or type is dropped or cut to a plain name, and the rest of the
// archive is still restored. When reading breaks off, the images taken in before that point are
// kept and reported after the error. Tar works in blocks of 512 bytes, so a header and one block
// of data end at byte 1024, the offset named in both damage messages.
TEST_F(ImagesPageTest, HostileArchivesWriteNothingOutsideTheImagesFolder)
{
    struct Case {
        const char* kind;
        const char* messages;
        std::vector<std::string> names; // what the images folder holds afterwards (besides f*.png)
    } const cases[] = {
        {"traversal", "Restored 1 file from backup", {"ok.jpg"}},
        {"links", "Restored 2 files from backup", {"ok.jpg", "through-link.jpg"}},
        {"pax", "Restored 1 file from backup", {"ok.jpg"}},
        {"badsum", "Could not read backup: bad header checksum at byte 1024<br/>\nRestored 1 file from backup", {"ok.jpg"}},
        {"cut", "Could not read backup: entry body cut short at byte 1024<br/>\nRestored 1 file from backup", {"ok.jpg"}},
        {"many", "Could not read backup: the archive holds more than 10000 entries<br/>\nRestored 10000 files from backup",
         {"ok.jpg"}},
    };
    const std::string outside = tree.Folder("outside");
    // Ten thousand files restored ("many") take minutes on a loaded machine:
    // the bound against hanging grows with the work.
    site.readLimitMs = 300000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Starting from an empty folder keeps the results of one kind out of the listing of the
        // next.
        fs::remove_all(Images());
        fs::create_directories(Images());
        WriteBytes(Images() + "/kept.png", "kept");

        // Clearing is asked for each time, so kept.png shows what was decided: it is gone after an
        // archive that was read to its end and still there after a damaged one.
        const auto page = Restore(HostileArchive(c.kind), true);

        ASSERT_EQ(page.status, 200);
        EXPECT_TRUE(Contains(page.body, c.messages)) << page.body.substr(page.body.find("tundostatus center"), 300);
        std::vector<std::string> names;
        for (const std::string& name : ListNames(Images())) {
            // Leaves out the bulk files of the "many" archive, whose names have ten characters: f,
            // five more and ".png". The name kept.png has eight and starts with k, so it is never
            // filtered out.
            if (!(name.size() == 10 && name[0] == 'f' && name.ends_with(".png")))
                names.push_back(name);
        }
        std::vector<std::string> expected = c.names;
        // A damaged archive clears nothing.
        if (Contains(c.messages, "Could not read backup"))
            expected.insert(expected.begin(), "kept.png");
        // The vectors are compared position by position, so the expected names have to be in the
        // sorted order of the listing.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        // The script was given this same folder as a target, so a single name in it would mean
        // that an entry had escaped.
        EXPECT_EQ(ListNames(outside), std::vector<std::string> {});
        for (const char* name : {"evil.jpg", "abs.jpg", "back.jpg", "up.jpg", "drive.jpg", "drive2.jpg",
                                 "hard.jpg", "fifo.jpg", "char.jpg"})
            EXPECT_EQ(FindNamed(tree.Path(""), name), std::vector<std::string> {}) << name;
        // The search above covers the test's own tree and cannot see this absolute path, so it is
        // checked by itself. The file has to be in the images folder, as the "links" row expects.
        EXPECT_FALSE(Exists("/etc/through-link.jpg"));
        // The working folder of a restore has to be gone in every case, also after an archive that
        // could not be read to its end.
        EXPECT_FALSE(Exists(InstanceDir(0) + "/TundoUserUpstreamImages-restore"));
    }
}

} // namespace
