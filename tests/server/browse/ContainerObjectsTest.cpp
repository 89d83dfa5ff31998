// The container objects: the DIDL properties of a registered container and the
// art its chain of steps chooses (folder art, the art key, up-stream user
// images, up-stream art rows, user images), and the DIDL of the fixture's
// listings.

#include "server/browse/ContainerObjects.h"

#include "BrowseTestSupport.h"
#include "foundation/core/XBase64.h"
#include "server/didl/DidlXmlTree.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include "tests/server/library/LibraryFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using browsetest::BrowseTest;
using browsetest::ChildText;
using browsetest::DidlDocument;
using browsetest::ExpectGolden;
using browsetest::ExpectSchemaValid;
using libraryfixture::LibraryFixture;

namespace {

constexpr const char* kArtBase = "http://0.0.0.0:26125/aa";
constexpr const char* kArtAt = "http://192.168.1.20:26125/aa/";

// The one container element of an answer.
DidlXmlElement ContainerOf(const std::string& didl)
{
    DidlXmlElement root = ParseDidlXml(DidlDocument(didl));
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. With no child an empty element is returned, so the caller's checks still run and
    // report.
    EXPECT_EQ(1u, root.children.size()) << didl;
    return root.children.empty() ? DidlXmlElement() : root.children.front();
}

// A missing attribute becomes "(none)", which keeps it apart from one that is present but empty.
std::string AttributeOf(const DidlXmlElement& element, const char* name)
{
    const std::string* value = element.FindAttribute(name);
    return value ? *value : "(none)";
}

// The art URI of a container with its profile id, "(none)" without one.
std::string ArtOf(const DidlXmlElement& container)
{
    const DidlXmlElement* art = container.FindChild("urn:schemas-upnp-org:metadata-1-0/upnp/", "albumArtURI");
    if (!art)
        return "(none)";
    const std::string* profile = art->FindAttribute("dlna:profileID");
    return art->text + " [" + (profile ? *profile : "no profile") + "]";
}

// The folder part of a folder art URL: the path in base64, with '/' written as '-' so that it
// stays a single URL segment. It uses the library's own helpers; the literal spellings are pinned
// in AreWrittenAsTheArtRequestsReadThem.
std::string FolderArgument(const fs::path& folder)
{
    XStr text = Base64Encode(folder.string().c_str());
    SlashesToDashes(text);
    return text.ToUtf8();
}

// User images are addressed by a key computed from their name, written as eight hex digits. The
// name is the file name without its extension.
std::string UserKey(const char16_t* name)
{
    return XStr::FromHex(NameKey(XStr(name)), 8).ToUtf8();
}

// Gives a test a watched music folder, four rows of up-stream art, both sorts of user image and an
// open database. The tests then register the containers they need by hand and read back the DIDL
// written for them.
class ContainerObjects : public BrowseTest {
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        music_ = Root() / "music";
        // Folder art depends on this list: the case with "/etc", which lies outside music_,
        // expects no art.
        WriteList("MediaFoldersWatch.txt", {music_.u16string()});
        {
            // The inner scope ends the library fixture before MakeDb runs, so the scan is finished
            // and the rows are written by the time the database object exists.
            LibraryFixture library(Instance());
            // A row is named by a value, a dash and a field. "-artist" and "-Artist" are both
            // used, so a lookup that minded the field's case would miss one of them.
            library.AddUpStreamArt(u"Juno Band-artist", kJunoBandArt, 1);
            library.AddUpStreamArt(u"Rock-genre", kRockArt, 0);
            library.AddUpStreamArt(u"Kim Dell-Artist", kKimArt, 0);
            library.AddUpStreamArt(u"Plain-album", kAlbumRowArt, 0);
            library.FinishScan();
        }
        // Up-stream user images are read from the instance folder.
        const fs::path upstream = Instance() / "TundoUserUpstreamImages";
        // The two ways to name such an image: the path from the top joined with "&+&", or the bare
        // name. Kim Dell has an art row too, which is what the Top Artists case finds, as this
        // file name fits only the Artist menu.
        WriteBytes(upstream / "Artist&+&Kim Dell.png", "png");
        WriteBytes(upstream / "Mira Sol.jpg", "jpg");
        db_ = MakeDb();
        // The user images of the program folder: a list of the test's own.
        const fs::path images = Root() / "TundoImages";
        // "All" and "09" serve the A-to-Z groups of all and of digits. "Album Artist" is there so
        // that the letter group [B..], which expects no art, shows that it does not fall back to
        // its menu's image.
        for (const char* name : {"Genre.png", "All.png", "09.png", "Album Artist.png"})
            WriteBytes(images / name, "image");
        // The list is loaded in full before it is stored, so the database is never handed a
        // half-filled one. It has to follow MakeDb, which creates the object that holds it.
        auto list = std::make_shared<clManualBrowseArt>();
        list->Load(PathText(images), clManualBrowseArt::kNoRecolour, false);
        db_->UserImages.store(std::move(list));
        std::lock_guard lock(BrowseMutex);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // database that did not open.
        ASSERT_TRUE(db_->OpenMainDB(true));
    }

    // Adds a record to the container cache and returns its index. In these tests kind 1 is a
    // folder, with its path passed as sql, and kind 0 is a menu or a value. A menu's path ends in
    // its name ("0\\Artist"), a value's path in a backslash after the menu ("0\\Artist\\"). The
    // method takes BrowseMutex itself, so call it before taking that lock.
    int32_t Register(int32_t kind, int32_t parent, const char16_t* name, const char16_t* path,
                     const std::u16string& sql = u"", uint64_t artKey = 0, const char16_t* artist = u"",
                     int32_t letter = 0, const char16_t* genre = u"", int32_t year = 0, const char16_t* sort = u"")
    {
        std::lock_guard lock(BrowseMutex);
        return static_cast<int32_t>(db_->ContainerAddToCache({
            .kind = kind, .parent = parent, .name = name, .sortText = sort, .path = path, .sql = sql.c_str(),
            .artKey = artKey, .artistText = artist, .atoZ = letter, .genreText = genre, .year = year}));
    }

    // Returns the DIDL of one registered container, with the parent taken from its record. The
    // defaults are a plain profile, up-stream art on, one server address and a filter that lets
    // everything through.
    std::string Build(int32_t index, const ControlPointProfile& profile = {}, bool upStreamArt = true,
                      const XStr& classOverride = XStr(), std::vector<std::string> addresses = {"192.168.1.20"},
                      const char* filter = "*")
    {
        // As a request builds it: a folder's art is read with the lock let
        // go, and the object built again with it.
        std::string text;
        (void)AnswerWithUserFiles([&] {
            std::lock_guard lock(BrowseMutex);
            // The buffer belongs to one run. The lambda may run again once a folder's art has been
            // read, and then text is overwritten with the later object.
            DidlBuffer out;
            EXPECT_TRUE(db_->BuildContainerObject(index, out, db_->GetContainer(index).ParentIndex, addresses,
                                                  filter, kArtBase, profile, upStreamArt, classOverride));
            text = out.Text();
            return 0;
        });
        return text;
    }

    // These keys need more than 32 bits. Cut to 32 bits, kAlbumArt would become 0 and the other
    // four would all become 1, so a narrowed key shows up as a wrong URL.
    static constexpr uint64_t kAlbumArt = 360777252864;
    static constexpr uint64_t kJunoBandArt = 77309411329;
    static constexpr uint64_t kRockArt = 42949672961;
    static constexpr uint64_t kKimArt = 4294967297;
    static constexpr uint64_t kAlbumRowArt = 8589934593;

    fs::path music_;
    std::unique_ptr<clsDBInterface> db_;
};

TEST_F(ContainerObjects, TheArtChainTakesTheFirstStepThatFindsArt)
{
    // Both folders have to exist on disk before their containers are built: one holds a cover, the
    // other nothing. Both are registered with an art key as well, to show that a folder does not
    // fall back to it.
    WriteBytes(music_ / "Juno" / "First" / "cover.jpg", "a cover");
    fs::create_directories(music_ / "Empty");
    const int32_t root = db_->RootContainer;
    // The menu in a value's path decides which up-stream rows are tried: artists under "Artist /
    // Album" and "Top Artists", genres under "Genre", and none under "Album".
    const int32_t artists = Register(0, root, u"Artist", u"0\\Artist");
    const int32_t albumMenu = Register(0, root, u"Album", u"0\\Album");
    const int32_t genres = Register(0, root, u"Genre", u"0\\Genre");
    const int32_t byAlbum = Register(0, root, u"Artist / Album", u"0\\Artist / Album");
    const int32_t top = Register(0, root, u"Top Artists", u"0\\Top Artists");
    const int32_t groups = Register(0, root, u"Album Artist", u"0\\Album Artist");
    // A forced size ends up in the URL, here as "?size=160"; without one the URL says "?size=0".
    // Folder and user image URLs are expected without a size.
    constexpr uint32_t forced = 160;
    const std::string folderUrl = kArtAt + FolderArgument(music_ / "Juno" / "First") + "/folderimg.jpg";
    const std::string coverArt = std::string(kArtAt) + std::to_string(kAlbumArt) + "/cover.jpg";
    // The art is given in the form ArtOf returns. The last two members have defaults, so a case
    // names them only when it is about them.
    struct Case {
        const char* name;
        int32_t index;
        std::string art;
        uint32_t forcedSize = 0;
        bool upStreamArt = true;
    };
    // Several cases set up art that must lose. "Plain" has a row "Plain-album", so its "(none)"
    // proves that albums are not looked up. "The Juno Band" and "Juno Band, THE" both reach the
    // row "Juno Band-artist", because the article is dropped at either end and in either case.
    // "Jazz" has no art of its own and takes the image of Genre, its menu. With up-stream art off,
    // The Juno Band loses its row while Mira Sol keeps her image, which is a file and not a row.
    const Case cases[] = {
        {"an album's art key, no forced size", Register(0, albumMenu, u"First", u"0\\Album\\", u"", kAlbumArt),
         coverArt + "?size=0 [JPEG_TN]"},
        {"an album's art key at the profile's forced size",
         Register(0, albumMenu, u"First", u"0\\Album\\", u"", kAlbumArt), coverArt + "?size=160 [JPEG_TN]", forced},
        {"a folder with a cover image, its art key unused",
         Register(1, root, u"First", u"0\\Folders\\", (music_ / "Juno" / "First").u16string(), kAlbumArt),
         folderUrl + " [JPEG_TN]"},
        {"a folder without art, its art key unused",
         Register(1, root, u"Empty", u"0\\Folders\\", (music_ / "Empty").u16string(), kAlbumArt), "(none)"},
        {"a folder outside the media folders", Register(1, root, u"etc", u"0\\Folders\\", u"/etc", kAlbumArt),
         "(none)"},
        {"an up-stream user image named by the path from the top",
         Register(0, artists, u"Kim Dell", u"0\\Artist\\"), kArtAt + UserKey(u"Artist&+&Kim Dell") +
                                                                "/userupart.jpg [JPEG_TN]"},
        {"an up-stream user image named by the name", Register(0, artists, u"Mira Sol", u"0\\Artist\\"),
         kArtAt + UserKey(u"Mira Sol") + "/userupart.jpg [JPEG_TN]"},
        {"up-stream art of \"The \" and a name under Artist / Album",
         Register(0, byAlbum, u"The Juno Band", u"0\\Artist / Album\\"),
         std::string(kArtAt) + std::to_string(kJunoBandArt) + "/cover.jpg?size=0 [JPEG_TN]"},
        {"up-stream art of a name and \", the\", at the forced size",
         Register(0, byAlbum, u"Juno Band, THE", u"0\\Artist / Album\\"),
         std::string(kArtAt) + std::to_string(kJunoBandArt) + "/cover.jpg?size=160 [JPEG_TN]", forced},
        {"up-stream art of a genre, the field's case aside", Register(0, genres, u"Rock", u"0\\Genre\\"),
         std::string(kArtAt) + std::to_string(kRockArt) + "/cover.jpg?size=0 [JPEG_TN]"},
        {"Top Artists looks artists up", Register(0, top, u"Kim Dell", u"0\\Top Artists\\"),
         std::string(kArtAt) + std::to_string(kKimArt) + "/cover.jpg?size=0 [JPEG_TN]"},
        {"albums are never looked up; the menu has no user image",
         Register(0, albumMenu, u"Plain", u"0\\Album\\"), "(none)"},
        {"without up-stream art no row is read", Register(0, byAlbum, u"The Juno Band", u"0\\Artist / Album\\"),
         "(none)", 0, false},
        {"without up-stream art the up-stream user images still count",
         Register(0, artists, u"Mira Sol", u"0\\Artist\\"), kArtAt + UserKey(u"Mira Sol") + "/userupart.jpg [JPEG_TN]",
         0, false},
        {"a menu's user image", genres, kArtAt + UserKey(u"Genre") + "/userart.jpg [JPEG_TN]"},
        {"a menu's user image without up-stream art", genres, kArtAt + UserKey(u"Genre") + "/userart.jpg [JPEG_TN]",
         0, false},
        {"a value's user image is its menu's", Register(0, genres, u"Jazz", u"0\\Genre\\"),
         kArtAt + UserKey(u"Genre") + "/userart.jpg [JPEG_TN]"},
        {"the A-to-Z group of all", Register(0, groups, u"[All Album Artists]", u"0\\Album Artist\\", u"", 0, u"", '*'),
         kArtAt + UserKey(u"All") + "/userart.jpg [JPEG_TN]"},
        {"the A-to-Z group of digits", Register(0, groups, u"[0-9]", u"0\\Album Artist\\", u"", 0, u"", '.'),
         kArtAt + UserKey(u"09") + "/userart.jpg [JPEG_TN]"},
        {"a letter's A-to-Z group", Register(0, groups, u"[B..]", u"0\\Album Artist\\", u"", 0, u"", 'b'), "(none)"},
        {"a menu without any image", artists, "(none)"},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) {
        // The cases share the same assertions, so the trace is what tells which one failed.
        SCOPED_TRACE(c.name);
        ControlPointProfile profile;
        profile.ForceAlbumArtSize = c.forcedSize;

        const std::string didl = Build(c.index, profile, c.upStreamArt);

        EXPECT_EQ(c.art, ArtOf(ContainerOf(didl)));
        answers.push_back(didl);
    }
    // The answers are checked against the schema together, after the loop, so an art mismatch in
    // one case does not stop the others from being validated.
    ExpectSchemaValid(answers);
}

TEST_F(ContainerObjects, WithoutServerAddressesNoArtIsSet)
{
    const int32_t album = Register(0, db_->RootContainer, u"First", u"0\\Album\\", u"", kAlbumArt);

    // The last argument is the empty address list. The same art key gives a cover URL in the chain
    // test, so here the missing address alone accounts for "(none)".
    const std::string didl = Build(album, {}, true, XStr(), {});

    EXPECT_EQ("(none)", ArtOf(ContainerOf(didl)));
}

TEST_F(ContainerObjects, PropertiesComeFromTheRecord)
{
    const int32_t root = db_->RootContainer;
    const int32_t albums = Register(0, root, u"Album", u"0\\Album");
    struct Case {
        const char* name;
        int32_t index;
        const char* className;
        const char* title;
        // Equals the title unless the record has a sort text: "First Light" is sorted as "First
        // Light, The", "Album" as itself.
        const char* sortTitle;
        const char* artist;
        // Follows the artist. Without one a single space is written, and a SimpleArtist profile
        // leaves the element out while the artist itself stays.
        const char* creator;
        // A year is written as its first of January, 1995 as "1995-01-01". Records registered
        // without a year carry 0, which falls outside the accepted range and gives no date.
        const char* date;
        const char* genre; // the writer shows "Unknown" for none
        bool simpleArtist = false;
        // When empty, the class comes from the record: a value under "0\\Album\\" is a musicAlbum,
        // the menu "0\\Album" a plain album container.
        const char16_t* classOverride = u"";
    };
    // The year cases sit on both sides of each limit: 1001 and 2999 are written, 1000 and 3000 are
    // not. The two track lists are registered with an artist on purpose, so "(none)" shows that it
    // was held back rather than absent. Their titles begin with a space, which has to survive into
    // the DIDL.
    const Case cases[] = {
        {"an album value",
         Register(0, albums, u"First Light", u"0\\Album\\", u"", 0, u"Juno Barrow", 0, u"Folk; Rock", 1995,
                  u"First Light, The"),
         "object.container.album.musicAlbum", "First Light", "First Light, The", "Juno Barrow", "Juno Barrow",
         "1995-01-01", "Folk; Rock"},
        {"a menu", albums, "object.container.album", "Album", "Album", "(none)", " ", "(none)", "Unknown"},
        {"the first and last years written", Register(0, albums, u"Old", u"0\\Album\\", u"", 0, u"", 0, u"", 1001),
         "object.container.album.musicAlbum", "Old", "Old", "(none)", " ", "1001-01-01", "Unknown"},
        {"", Register(0, albums, u"Late", u"0\\Album\\", u"", 0, u"", 0, u"", 2999),
         "object.container.album.musicAlbum", "Late", "Late", "(none)", " ", "2999-01-01", "Unknown"},
        {"years outside 1001..2999 are not",
         Register(0, albums, u"Older", u"0\\Album\\", u"", 0, u"", 0, u"", 1000), "object.container.album.musicAlbum",
         "Older", "Older", "(none)", " ", "(none)", "Unknown"},
        {"", Register(0, albums, u"Later", u"0\\Album\\", u"", 0, u"", 0, u"", 3000),
         "object.container.album.musicAlbum", "Later", "Later", "(none)", " ", "(none)", "Unknown"},
        {"all tracks show no artist",
         Register(0, albums, u" [All Tracks]", u"0\\Album\\First\\", u"", 0, u"Juno Barrow"), "object.container",
         " [All Tracks]", " [All Tracks]", "(none)", " ", "(none)", "Unknown"},
        {"nor do shuffled tracks",
         Register(0, albums, u" [Shuffle Tracks]", u"0\\Album\\First\\", u"", 0, u"Juno Barrow"), "object.container",
         " [Shuffle Tracks]", " [Shuffle Tracks]", "(none)", " ", "(none)", "Unknown"},
        {"a simple-artist player gets no creator",
         Register(0, albums, u"Second", u"0\\Album\\", u"", 0, u"Kim Dell"), "object.container.album.musicAlbum",
         "Second", "Second", "Kim Dell", "(none)", "(none)", "Unknown", true},
        {"a class given by the caller", Register(0, root, u"Kim Dell", u"0\\UNIQUE-SEARCH\\Album\\"),
         "object.container.album.musicAlbum", "Kim Dell", "Kim Dell", "(none)", " ", "(none)", "Unknown", false,
         u"object.container.album.musicAlbum"},
    };
    std::vector<std::string> answers;
    for (const Case& c : cases) {
        // Cases that continue the one above have an empty name and are traced by their title.
        SCOPED_TRACE(c.name[0] ? c.name : c.title);
        ControlPointProfile profile;
        profile.SimpleArtist = c.simpleArtist;

        // The filter lists the optional properties that are checked below. Title and class are not
        // in it and are still expected.
        const std::string didl =
            Build(c.index, profile, true, XStr(c.classOverride), {"192.168.1.20"},
                  "dc:sorttitle,upnp:artist,dc:creator,dc:date,upnp:genre");

        const DidlXmlElement container = ContainerOf(didl);
        EXPECT_EQ("container", container.localName);
        EXPECT_EQ(IdOf(*db_, c.index), AttributeOf(container, "id"));
        // Compared with the parent in the record, not with a fixed id, so the check holds for
        // containers under the root and under the Album menu alike.
        EXPECT_EQ(IdOf(*db_, db_->GetContainer(c.index).ParentIndex), AttributeOf(container, "parentID"));
        EXPECT_EQ("1", AttributeOf(container, "restricted"));
        EXPECT_EQ(c.className, ChildText(container, "upnp", "class"));
        EXPECT_EQ(c.title, ChildText(container, "dc", "title"));
        EXPECT_EQ(c.sortTitle, ChildText(container, "dc", "sorttitle"));
        EXPECT_EQ(c.artist, ChildText(container, "upnp", "artist"));
        EXPECT_EQ(c.creator, ChildText(container, "dc", "creator"));
        EXPECT_EQ(c.date, ChildText(container, "dc", "date"));
        EXPECT_EQ(c.genre, ChildText(container, "upnp", "genre"));
        answers.push_back(didl);
    }
    ExpectSchemaValid(answers);
}

TEST_F(ContainerObjects, TheFilterChoosesTheProperties)
{
    // The record has art, an artist, a genre and a year, so whatever is missing from the answer
    // was removed by the filter. It is registered before the lock is taken, as Register locks too.
    const int32_t album = Register(0, db_->RootContainer, u"First", u"0\\Album\\", u"", kAlbumArt, u"Juno Barrow", 0,
                                   u"Folk", 1995);
    std::lock_guard lock(BrowseMutex);
    DidlBuffer out;

    // Called directly instead of through Build: this container is no folder, so there is no folder
    // art to read with the lock released.
    ASSERT_TRUE(db_->BuildContainerObject(album, out, db_->RootContainer, {"192.168.1.20"}, "dc:title", kArtBase, {},
                                          true, XStr()));

    const DidlXmlElement container = ContainerOf(out.Text());
    EXPECT_EQ("First", ChildText(container, "dc", "title"));
    EXPECT_EQ("(none)", ChildText(container, "upnp", "artist"));
    EXPECT_EQ("(none)", ChildText(container, "dc", "date"));
    EXPECT_EQ("(none)", ArtOf(container));
    // The class is written although the filter names only dc:title.
    EXPECT_EQ("object.container.album.musicAlbum", ChildText(container, "upnp", "class"));
}

// Literal URLs, so that a change in the encoding is noticed even if the writer and the helpers
// above change together.
TEST(ContainerArtUrls, AreWrittenAsTheArtRequestsReadThem)
{
    // The '=' padding is kept. The next two paths differ in one character to reach the special
    // base64 digits: "/m?" encodes to "L20/" and is written "L20-", while "/m>" encodes to "L20+"
    // and stays. The base64 alphabet has no '-', so the swap can be undone.
    EXPECT_EQ("http://h:1/aa/L211c2ljL0p1bm8vRmlyc3Q=/folderimg.jpg",
              FolderArtUrl("http://h:1/aa", XStr(u"/music/Juno/First")));
    EXPECT_EQ("http://h:1/aa/L20-/folderimg.jpg", FolderArtUrl("http://h:1/aa", XStr(u"/m?")))
        << "'/' of the base64 text written as '-'";
    EXPECT_EQ("http://h:1/aa/L20+/folderimg.jpg", FolderArtUrl("http://h:1/aa", XStr(u"/m>")));
    // The key is padded to eight upper-case digits, 0xABCD becoming 0000ABCD. The second key fills
    // all 32 bits and must not come out as a negative number.
    EXPECT_EQ("http://h:1/aa/0000ABCD/userart.jpg", UserArtUrl("http://h:1/aa", 0xABCD, "/userart.jpg"));
    EXPECT_EQ("http://h:1/aa/FFFFFFFF/userupart.jpg", UserArtUrl("http://h:1/aa", 0xFFFFFFFF, "/userupart.jpg"));
}

// The fixture library with art for two albums, up-stream art for an artist
// and a genre: every container of these listings is written and valid.
TEST_F(ContainerObjects, FixtureListingsAreWrittenAsDidl)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    {
        // Art is added to the library that was just written, again in a scope that ends before the
        // database object is made.
        LibraryFixture library(Instance());
        const uint64_t first = library.AddArt("art of First Light");
        const uint64_t harbour = library.AddArt("art of Harbour");
        const uint64_t juno = library.AddArt("art of Juno Barrow");
        const uint64_t folk = library.AddArt("art of Folk");
        XStr error;
        // Formatted turns "%%" into the single '%' that LIKE needs as its wildcard. The four "%s"
        // take the two keys in pairs, since both art columns of an album get the same key.
        ASSERT_TRUE(ExecSQL(library.Db(),
                            XStr::Formatted(u"UPDATE QuarnTable SET MainArtSizeCRC = %s, QuickBrowseArtSizeCRC = %s "
                                            u"WHERE FileName LIKE '/music/Juno Barrow/First Light/%%';"
                                            u"UPDATE QuarnTable SET MainArtSizeCRC = %s, QuickBrowseArtSizeCRC = %s "
                                            u"WHERE FileName LIKE '/music/The Quiet Hours/Harbour/%%';",
                                            XStr::FromInt64(static_cast<int64_t>(first)),
                                            XStr::FromInt64(static_cast<int64_t>(first)),
                                            XStr::FromInt64(static_cast<int64_t>(harbour)),
                                            XStr::FromInt64(static_cast<int64_t>(harbour))),
                            error))
            << error.ToUtf8();
        library.AddUpStreamArt(u"Juno Barrow-artist", juno, 0);
        library.AddUpStreamArt(u"Folk-genre", folk, 0);
        library.FinishScan();
    }
    // Replaces the object made in SetUp, so the listings come from the fixture library. The user
    // image list stored there goes away with the old object.
    db_ = MakeDb();
    // Breaks the answer after each closing tag to make the golden files readable line by line. The
    // tag has 12 characters, so at moves just past it, the newline goes in there and the next
    // search starts behind the tag. The schema check gets the text without these breaks.
    const auto oneALine = [](std::string didl) {
        for (size_t at = didl.find("</container>"); at != std::string::npos; at = didl.find("</container>", at))
            didl.insert(at += 12, "\n");
        return didl;
    };
    // Walk goes down from an id by titles and gives the id it arrives at. The two deeper listings
    // start from this one instead of from the root.
    const std::string albumArtists = Walk(*db_, "0", {u"Album Artist"});
    struct Listing {
        const char* golden;
        std::string id;
    };
    const Listing listings[] = {
        {"didl-root", "0"},
        {"didl-album-artists", Walk(*db_, albumArtists, {u"[All Album Artists]"})},
        {"didl-albums-of-an-artist", Walk(*db_, albumArtists, {u"[All Album Artists]", u"Juno Barrow"})},
        {"didl-albums", Walk(*db_, "0", {u"Album"})},
        {"didl-genres", Walk(*db_, "0", {u"Genre"})},
    };
    std::vector<std::string> answers;
    for (const Listing& listing : listings) {
        SCOPED_TRACE(listing.golden);
        // Stops before an empty id is browsed, with the trace naming the listing whose walk came
        // to nothing.
        ASSERT_FALSE(listing.id.empty());

        const browsetest::Answer answer = Browse(*db_, listing.id);

        ASSERT_EQ(0, answer.result);
        EXPECT_EQ(answer.total, ParseDidlXml(DidlDocument(answer.didl)).children.size()) << "every child written";
        ExpectGolden(listing.golden, oneALine(answer.didl));
        answers.push_back(answer.didl);
    }
    ExpectSchemaValid(answers);
}

// Search answers list containers of the searched class.
TEST_F(ContainerObjects, SearchResultsCarryTheSearchedClass)
{
    WriteFixtureLibrary();
    WriteDefaultBrowseTree();
    db_ = MakeDb();
    std::string didl;
    uint32_t returned = 0;
    uint32_t total = 0;
    int32_t updateId = 0;

    ASSERT_EQ(0, db_->OnSearch(didl, "*", "0", "upnp:class derivedfrom \"object.container.person.musicArtist\"", 0, 0,
                               returned, total, Context(), updateId));

    // Without a result the loop below would check nothing and pass, so at least one container is
    // required, and the reported count has to match the elements written.
    ASSERT_GT(returned, 0u);
    const DidlXmlElement root = ParseDidlXml(DidlDocument(didl));
    ASSERT_EQ(returned, root.children.size());
    for (const DidlXmlElement& container : root.children)
        EXPECT_EQ("object.container.person.musicArtist", ChildText(container, "upnp", "class"));
    ExpectSchemaValid({didl});
}

} // namespace
