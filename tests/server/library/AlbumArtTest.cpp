/*
 * Follows album art requests from the URL to the bytes sent back. The first tests cover the pure
 * steps: splitting path and query into a form, a key and a size, and choosing a content type from
 * the image bytes. The later ones fill a library with pictures and serve them through a database
 * object, comparing bytes, type and dimensions and, in places, the list of cached copies. Settings
 * are put in place before the database object that uses them is made.
 */
#include "server/library/AlbumArtRequest.h"

#include "ArtTestSupport.h"
#include "LibraryFixture.h"
#include "LibraryTestSupport.h"
#include "foundation/core/XBase64.h"
#include "server/common/SettingsStore.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using libraryfixture::LibraryFixture;
using namespace arttest;

namespace {

// The folder-art argument of a path: base64 of its bytes, '/' as '-'.
std::string FolderArgument(const std::string& path)
{
    // The argument is one piece of a path, so a slash from the base64 alphabet would split it. The
    // dash is not in that alphabet and can be turned back without doubt. As an example, "/music"
    // becomes L211c2lj.
    XStr text = Base64Encode(path.c_str());
    SlashesToDashes(text);
    return text.ToUtf8();
}

TEST(ParseAlbumArtRequest, ReadsTheFormsTheServerWrites)
{
    struct Case {
        const char* name;
        const char* path;
        const char* query;
        AlbumArtForm form;
        int64_t artKey;
        uint32_t userKey;
        const char* folder;
        int32_t size;
    };
    // Both paths are named variables because the rows below keep pointers into them; temporaries
    // would be gone before the loop runs.
    const std::string folderPath = "/aa/" + FolderArgument("/music/Juno/First") + "/folderimg.jpg";
    // The bytes are not valid UTF-8 and must come back unchanged. They also exercise the dash: the
    // group 'a', '/', 0xFF encodes to "YS//" and travels as "YS--". The last part in mixed case
    // shows that its spelling is matched without regard to case.
    const std::string oddFolderPath = "/aa/" + FolderArgument("/m\xE9sica/\xFF?") + "/FolderImg.JPG";
    // The size is decoded from the query first and then read as a number: leading blanks, one
    // sign, digits up to the first other character. So "%2B120px" gives 120, while "%2B%2075"
    // gives 0 because a blank follows the sign. Negative or unreadable sizes become 0, and large
    // ones are held at 4096, even when they exceed 64 bits. The first field named exactly "size"
    // counts.
    const Case cases[] = {
        {"library art", "/aa/360777252864/cover.jpg", "size=160", AlbumArtForm::Library, 360777252864, 0, "", 160},
        {"a negative key", "/aa/-8589934589/cover.jpg", "size=0", AlbumArtForm::Library, -8589934589, 0, "", 0},
        {"any other last part", "/aa/42/x", "", AlbumArtForm::Library, 42, 0, "", 0},
        {"no query", "/aa/42/cover.jpg", "", AlbumArtForm::Library, 42, 0, "", 0},
        {"size not a number", "/aa/42/cover.jpg", "size=abc", AlbumArtForm::Library, 42, 0, "", 0},
        {"negative size", "/aa/42/cover.jpg", "size=-160", AlbumArtForm::Library, 42, 0, "", 0},
        {"size above the limit", "/aa/42/cover.jpg", "size=100000", AlbumArtForm::Library, 42, 0, "", 4096},
        {"size beyond 64 bits", "/aa/42/cover.jpg", "size=99999999999999999999999", AlbumArtForm::Library, 42, 0,
         "", 4096},
        {"digits then other text", "/aa/42/cover.jpg", "size=%2B120px", AlbumArtForm::Library, 42, 0, "", 120},
        {"the first size field", "/aa/42/cover.jpg", "a=1&size=%31%35&size=99", AlbumArtForm::Library, 42, 0, "",
         15},
        {"names are exact", "/aa/42/cover.jpg", "Size=300&sizes=200", AlbumArtForm::Library, 42, 0, "", 0},
        {"a blank after the sign", "/aa/42/cover.jpg", "size=%2B%2075", AlbumArtForm::Library, 42, 0, "", 0},
        {"'+' is a blank", "/aa/42/cover.jpg", "size=+75", AlbumArtForm::Library, 42, 0, "", 75},
        {"blanks first", "/aa/42/cover.jpg", "size=%20%2075", AlbumArtForm::Library, 42, 0, "", 75},
        {"user art", "/aa/0A1B2C3D/userart.jpg", "size=5", AlbumArtForm::User, 0, 0x0A1B2C3D, "", 0},
        {"user art in capitals, lower-case key", "/aa/ff/USERART.JPG", "", AlbumArtForm::User, 0, 0xFF, "", 0},
        {"up-stream user art", "/aa/FFFFFFFF/userupart.jpg", "", AlbumArtForm::UpstreamUser, 0, 0xFFFFFFFF, "",
         0},
        {"folder art", folderPath.c_str(), "", AlbumArtForm::Folder, 0, 0, "/music/Juno/First", 0},
        {"a folder of any bytes", oddFolderPath.c_str(), "", AlbumArtForm::Folder, 0, 0, "/m\xE9sica/\xFF?", 0},
        {"more pieces before", "/x/y/aa/42/cover.jpg", "", AlbumArtForm::Library, 42, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const AlbumArtRequest request = ParseAlbumArtRequest(c.path, c.query);

        EXPECT_EQ(c.form, request.Form);
        EXPECT_EQ(c.artKey, request.ArtKey);
        EXPECT_EQ(c.userKey, request.UserKey);
        EXPECT_EQ(std::string(c.folder), request.FolderPath);
        EXPECT_EQ(c.size, request.Size);
    }
}

TEST(ParseAlbumArtRequest, RefusesEverythingElse)
{
    // The numeric edges lie one step outside the range: 9223372036854775808 is one above the
    // largest signed 64-bit value, and -9223372036854775809 one below the smallest. A user key has
    // at most eight hex digits and no sign. A folder argument must be whole base64 groups with
    // padding at the end, and its decoded path must be non-empty and free of zero bytes.
    const char* const paths[] = {
        "",
        "/aa",
        "aa/42",
        "/aa/cover.jpg",           // the prefix as the argument
        "/aa//cover.jpg",
        "/aa/0/cover.jpg",         // no art
        "/aa/+42/cover.jpg",
        "/aa/ 42/cover.jpg",
        "/aa/42x/cover.jpg",
        "/aa/9223372036854775808/cover.jpg", // beyond 64 bits
        "/aa/99999999999999999999/cover.jpg",
        "/aa/-9223372036854775809/cover.jpg",
        "/aa/123456789/userart.jpg", // nine digits
        "/aa//userart.jpg",
        "/aa/12G4/userupart.jpg",
        "/aa/-1/userart.jpg",
        "/aa/L211c2lj/folderimg.jpg/", // the last piece is empty: library art of "folderimg.jpg"
        "/aa/abc/folderimg.jpg",       // not whole groups
        "/aa/@@@@/folderimg.jpg",
        "/aa/AA==AA==/folderimg.jpg",  // padding inside
        "/aa/A===/folderimg.jpg",
        "/aa/====/folderimg.jpg",
        "/aa//folderimg.jpg",
        "/aa/AAAA/folderimg.jpg",      // zero bytes
        "/aa/bQBh/folderimg.jpg",      // "m", zero, "a"
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        // A valid size is passed along so that the zero expected below means something: a refused
        // request carries over no field, not even one that could be read.
        const AlbumArtRequest request = ParseAlbumArtRequest(path, "size=100");

        EXPECT_EQ(AlbumArtForm::Invalid, request.Form);
        EXPECT_EQ(0, request.ArtKey);
        EXPECT_EQ(0u, request.UserKey);
        EXPECT_EQ("", request.FolderPath);
        EXPECT_EQ(0, request.Size);
    }
}

TEST(AlbumArtContentType, FollowsTheImageKind)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* type;
    };
    // The type comes from the bytes, with image/jpeg as the answer for unknown or empty data.
    // Callers therefore always get a type and cannot use it to tell whether the data is an image.
    const Case cases[] = {
        {"JPEG", Jpeg(4, 4), "image/jpeg"},     {"PNG", Png(4, 4), "image/png"},
        {"GIF", Gif(4, 4), "image/gif"},        {"BMP", Bmp(4, 4), "image/x-bmp"},
        {"WebP", WebP(4, 4), "image/webp"},     {"unknown", "not an image at all", "image/jpeg"},
        {"empty", "", "image/jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the characters, since the result is a C string and comparing pointers would
        // prove nothing.
        EXPECT_STREQ(c.type, AlbumArtContentType(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    }
}

// A library of pictures in the art store, served through the library object.
class ArtRequests : public LibraryTest {
protected:
    void SetUp() override
    {
        // The base is set up first, and then the library is created at Instance().
        LibraryTest::SetUp();
        library_.emplace(Instance());
    }

    std::unique_ptr<clsDBInterface> MakeDb()
    {
        return std::make_unique<clsDBInterface>();
    }

    // Settings as the server child takes them in at its next request.
    void UseSettings(const std::vector<std::pair<const char16_t*, const char16_t*>>& values)
    {
        // Writing the settings is not enough by itself. The call after it is made for its effect
        // of taking them in, and its result is dropped.
        WriteSettings(values);
        (void)GetChangedSettings();
    }

    // Optional, so that it can be created in SetUp and so that a test can destroy it and create it
    // again.
    std::optional<LibraryFixture> library_;
};

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, EachKeyServesItsStoredBytesWithTheTypeOfItsKind)
{
    struct Image {
        const char* name;
        std::string bytes;
        const char* type;
    };
    const Image images[] = {
        {"JPEG", Jpeg(60, 40), "image/jpeg"}, {"PNG", Png(33, 21), "image/png"},
        {"GIF", Gif(16, 16), "image/gif"},    {"BMP", Bmp(10, 12), "image/x-bmp"},
        {"WebP", WebP(24, 24), "image/webp"}, {"unknown", "no picture, only forty-odd bytes of text", "image/jpeg"},
    };
    // Filled in the order of the images, so that index i stands for the same picture in both lists
    // below.
    std::vector<uint64_t> keys;
    for (const Image& image : images)
        keys.push_back(library_->AddArt(image.bytes));
    auto db = MakeDb();
    for (size_t i = 0; i < std::size(images); ++i) {
        // All five queries come down to size 0, which asks for the stored bytes: absent, zero,
        // unreadable, negative, and zero behind another field.
        for (const char* query : {"", "size=0", "size=abc", "size=-20", "other=1&size=0"}) {
            SCOPED_TRACE(std::string(images[i].name) + " with query \"" + query + "\"");

            const Served served = Serve(*db, LibraryArtPath(keys[i]), query);

            ASSERT_TRUE(served.found);
            EXPECT_EQ(images[i].bytes, served.bytes);
            EXPECT_EQ(images[i].type, served.contentType);
        }
    }
    EXPECT_TRUE(db->ArtStore.CachedImages().empty()) << "stored images are never cached";
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, ASizeGivesThatLongerSideInTheArtworkFormat)
{
    const uint64_t jpeg = library_->AddArt(Jpeg(600, 400));
    const uint64_t png = library_->AddArt(Png(90, 300));
    struct Case {
        const char* format;
        const char* type;
        int32_t kind;
    };
    // The setting is compared without regard to case but otherwise exactly: "webp" works, while
    // "webp " with its blank falls back to JPEG. So does "png", which means that a resized PNG
    // comes out as JPEG. The kinds 1 and 5 are what the shape reader reports for JPEG and WebP.
    const Case cases[] = {{nullptr, "image/jpeg", 1}, {"JPEG", "image/jpeg", 1}, {"png", "image/jpeg", 1},
                          {"WEBP", "image/webp", 5}, {"webp", "image/webp", 5}, {"webp ", "image/jpeg", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(no setting)");
        const XStr format(c.format ? c.format : "", true);
        if (c.format)
            UseSettings({{u"ArtworkFormat", format.GetText()}});
        else
            UseSettings({});
        // Made after the setting is in place, and anew for each format. Cached copies are listed
        // by key and size with no format, so reusing one object could hand back a copy from the
        // previous round.
        auto db = MakeDb();

        const Served wide = Serve(*db, LibraryArtPath(jpeg), "size=160");
        const Served tall = Serve(*db, LibraryArtPath(png), "size=160");

        ASSERT_TRUE(wide.found);
        ASSERT_TRUE(tall.found);
        EXPECT_EQ(c.type, wide.contentType);
        EXPECT_EQ(c.type, tall.contentType);
        const ImageShape wideShape = ShapeOf(wide.bytes);
        const ImageShape tallShape = ShapeOf(tall.bytes);
        EXPECT_EQ(c.kind, wideShape.format);
        // The longer side becomes 160 and the other follows in proportion, rounded down: 400 * 160
        // / 600 = 106.67 gives 106. For the tall picture, 90 * 160 / 300 is exactly 48.
        EXPECT_EQ(160, wideShape.width);
        EXPECT_EQ(106, wideShape.height);
        EXPECT_EQ(c.kind, tallShape.format);
        EXPECT_EQ(48, tallShape.width);
        EXPECT_EQ(160, tallShape.height) << "a smaller image is scaled up";
    }
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, ResizingSwitchedOffServesTheStoredBytes)
{
    const std::string image = Png(300, 200);
    const uint64_t key = library_->AddArt(image);
    // The value 1 switches resizing off, not on. The requested size is then ignored, so the
    // original PNG comes back with its own type and no copy is cached.
    UseSettings({{u"TundoSupportAlbumArtResizeINV", u"1"}});
    auto db = MakeDb();

    const Served served = Serve(*db, LibraryArtPath(key), "size=160");

    ASSERT_TRUE(served.found);
    EXPECT_EQ(image, served.bytes);
    EXPECT_EQ("image/png", served.contentType);
    EXPECT_TRUE(db->ArtStore.CachedImages().empty());
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, SizesAboveTheLimitShareTheLargestCopy)
{
    // 100000 is cut to 4096 before the copy is looked up, so both requests lead to one cache
    // entry, {key, 4096}. Were the limit applied later, every large number would leave a copy of
    // its own. The picture, 200 wide, is scaled up to that width.
    const uint64_t key = library_->AddArt(Jpeg(200, 20));
    auto db = MakeDb();

    const Served huge = Serve(*db, LibraryArtPath(key), "size=100000");
    const Served largest = Serve(*db, LibraryArtPath(key), "size=4096");

    ASSERT_TRUE(huge.found);
    ASSERT_TRUE(largest.found);
    EXPECT_EQ(huge.bytes, largest.bytes);
    EXPECT_EQ(4096, ShapeOf(largest.bytes).width);
    EXPECT_EQ((std::vector<std::pair<uint64_t, int32_t>>{{key, 4096}}), db->ArtStore.CachedImages());
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, AnArtRowWithAPathServesThatFile)
{
    const std::string image = Jpeg(50, 50);
    const fs::path file = Root() / "outside" / "folder.jpg";
    WriteBytes(file, image);
    // The key is computed from the picture's bytes while the row holds the path alone, so the file
    // on disk has to keep matching the key.
    const uint64_t key = LibraryFixture::ArtKey(image);
    library_->AddArtPath(key, file.u16string());
    auto db = MakeDb();

    const Served stored = Serve(*db, LibraryArtPath(key));
    const Served resized = Serve(*db, LibraryArtPath(key), "size=25");
    // Done after the first two requests, which need the original file. Five more bytes are enough
    // for the file to no longer match, and it is then refused rather than served under the old
    // key.
    WriteBytes(file, image + "grown");
    const Served changed = Serve(*db, LibraryArtPath(key));

    ASSERT_TRUE(stored.found);
    EXPECT_EQ(image, stored.bytes);
    ASSERT_TRUE(resized.found);
    EXPECT_EQ(25, ShapeOf(resized.bytes).width);
    EXPECT_FALSE(changed.found) << "a picture changed since the scan is not served";
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, WhatCannotBeFoundAnswersNotFound)
{
    const std::string image = Jpeg(40, 40);
    const uint64_t key = library_->AddArt(image);
    const int64_t storeSize = static_cast<int64_t>(fs::file_size(library_->ArtStorePath()));
    // Rows the scanner never writes.
    const std::string pastTheEnd = Jpeg(41, 41);
    const uint64_t pastKey = LibraryFixture::ArtKey(pastTheEnd);
    const uint64_t bareKey = LibraryFixture::ArtKey(Jpeg(42, 42));
    const uint64_t undecodable = library_->AddArt("forty bytes of something that is no image");
    {
        XSqlStatement insert;
        ASSERT_TRUE(XSqlStatement::Prepare(insert, u"INSERT INTO Art (SizeCRC, OffsetInArtStore) VALUES(?,?);",
                                           library_->Db()));
        (void)insert.BindInt64(static_cast<int64_t>(pastKey));
        (void)insert.BindInt64(storeSize + 1);
        (void)insert.Step();
        ASSERT_TRUE(insert.IsDone());
        // Sets the key alone, which leaves the row with no offset and no path: there is a row to
        // find, but nothing to read the picture from.
        XSqlStatement bare;
        ASSERT_TRUE(XSqlStatement::Prepare(bare, u"INSERT INTO Art (SizeCRC) VALUES(?);", library_->Db()));
        (void)bare.BindInt64(static_cast<int64_t>(bareKey));
        (void)bare.Step();
        ASSERT_TRUE(bare.IsDone());
    }
    auto db = MakeDb();
    // A control request: if the database failed to open, all the cases below would be not found as
    // well and would pass for the wrong reason.
    ASSERT_TRUE(Serve(*db, LibraryArtPath(key)).found) << "the library itself answers";
    struct Case {
        const char* name;
        std::string path;
        const char* query;
    };
    // The overflowing key is chosen with care. 18446744073709551616 is 2 to the power of 64, and
    // written in front of the real key it adds a multiple of that number, so arithmetic that wraps
    // at 64 bits would end at the real key and serve its picture. "L211c2l" has seven characters,
    // one short of two whole groups.
    const Case cases[] = {
        {"too few pieces", "/aa", ""},
        {"two pieces", "aa/" + std::to_string(key), ""},
        {"the prefix as the key", "/aa/cover.jpg", ""},
        {"an unknown key", LibraryArtPath(key + 1), ""},
        {"an overflowing key", "/aa/18446744073709551616" + std::to_string(key) + "/cover.jpg", ""},
        {"a key that is no number", "/aa/cover/cover.jpg", ""},
        {"no Art row", LibraryArtPath(LibraryFixture::ArtKey("never stored")), ""},
        {"a row with neither offset nor path", LibraryArtPath(bareKey), ""},
        {"an offset past the store", LibraryArtPath(pastKey), ""},
        {"an image that cannot be decoded, resized", LibraryArtPath(undecodable), "size=100"},
        {"a user key with no image", "/aa/0000ABCD/userart.jpg", ""},
        {"an up-stream user key with no image", "/aa/0000ABCD/userupart.jpg", ""},
        {"a user key that is no number", "/aa/XYZ/userart.jpg", ""},
        {"bad base64", "/aa/@@@@/folderimg.jpg", ""},
        {"base64 cut short", "/aa/L211c2l/folderimg.jpg", ""},
        {"a folder that does not exist", "/aa/" + FolderArgument("/no/such/folder") + "/folderimg.jpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const Served served = Serve(*db, c.path, c.query);

        EXPECT_FALSE(served.found);
        // A refusal must leave no partial answer behind, so bytes and type are checked as well as
        // the result.
        EXPECT_TRUE(served.bytes.empty());
        EXPECT_TRUE(served.contentType.empty());
    }
    // The same key failed above with size=100, because resizing needs a decoded image; without a
    // size nothing is decoded.
    EXPECT_TRUE(Serve(*db, LibraryArtPath(undecodable)).found) << "unresized, its bytes are served as they are";
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, WithoutAMediaDatabaseNothingIsFoundAndNothingIsMade)
{
    const uint64_t key = library_->AddArt(Jpeg(10, 10));
    // The fixture is let go before its database file is removed.
    library_.reset();
    fs::remove(Instance() / "FerndexMainDBv8.bin");
    auto db = MakeDb();

    EXPECT_FALSE(Serve(*db, LibraryArtPath(key)).found);
    // Looking for a picture must not create an empty database file as a side effect of opening it.
    EXPECT_FALSE(fs::exists(Instance() / "FerndexMainDBv8.bin"));

    library_.emplace(Instance());
    const uint64_t again = library_->AddArt(Jpeg(10, 10));
    // Uses the same object that found nothing before. A failed opening must not be remembered, or
    // a server started ahead of the first scan would go on finding nothing.
    EXPECT_TRUE(Serve(*db, LibraryArtPath(again)).found) << "opened once the scanner made it";
}

TUNDO_TEST_F(ServeAlbumArt, ArtRequests, UserImagesAreServedByTheirKeys)
{
    const fs::path folder = Instance() / "TundoUserUpstreamImages";
    fs::create_directories(folder);
    const std::string rock = Png(30, 30);
    WriteBytes(folder / "Rock.png", rock);
    WriteBytes(folder / "Empty.jpg", "");
    auto db = MakeDb();
    // The key is made from the file name without its extension, written as eight hex digits, the
    // form the URL expects.
    const std::string rockKey = XStr::FromHex(NameKey(XStr(u"Rock")), 8).ToUtf8();
    const std::string emptyKey = XStr::FromHex(NameKey(XStr(u"Empty")), 8).ToUtf8();

    const Served upstream = Serve(*db, "/aa/" + rockKey + "/userupart.jpg");
    // The same key under the other last part: userupart.jpg and userart.jpg search separate lists,
    // and the picture was placed in the up-stream folder.
    const Served otherList = Serve(*db, "/aa/" + rockKey + "/userart.jpg");
    const Served empty = Serve(*db, "/aa/" + emptyKey + "/userupart.jpg");

    ASSERT_TRUE(upstream.found);
    EXPECT_EQ(rock, upstream.bytes);
    EXPECT_EQ("image/png", upstream.contentType);
    EXPECT_FALSE(otherList.found) << "the user images are another list";
    EXPECT_FALSE(empty.found) << "an image of no bytes";
}

} // namespace
