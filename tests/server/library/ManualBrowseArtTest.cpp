/*
 * Tests the user's own browse images, from the key made of a file name to the bytes handed out,
 * and the map of display names. NameKey turns a name into a number, Load lists a folder's image
 * files under such keys, and Find looks a key up and fills a buffer. The tests separate lists that
 * read the file at the request from lists that hold converted images in memory, by deleting the
 * file between Load and Find. The last list test goes through clsDBInterface, which swaps in a new
 * list on a settings change while earlier holders keep theirs.
 */
#include "server/library/ManualBrowseArt.h"

#include "LibraryTestSupport.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/XImage.h"
#include "server/library/DisplayNameMap.h"
#include "server/library/clsDBInterface.h"

#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(NameKey, KeepsOnlyAsciiLettersAndDigitsAndFoldsCase)
{
    // The sum by hand for "ab": 'a' x (1 x 'a' + 1) + 'b' x (2 x 'b' + 1).
    const uint32_t ab = 97u * (1u * 97u + 1u) + 98u * (2u * 98u + 1u);
    struct Case {
        const char* name;
        const char16_t* text;
        uint32_t expected;
    };
    const Case cases[] = {
        {"two letters", u"ab", ab},
        {"capitals fold", u"AB", ab},
        {"other characters go", u"a-b! ", ab},
        {"accented letters go too", u"a\u00e9b", ab},
        {"empty", u"", 0},
    };
    // Dropped characters take no position in the sum: "a-b! " gives 97 x 98 + 98 x 197 = 28812,
    // just as "ab" does.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.expected, NameKey(XStr(c.text)));
    }
    EXPECT_EQ(NameKey(XStr(u"abcd9")), NameKey(XStr(u"Ab-Cd 9")));
    // The position is a factor of each term, so order counts: "ba" gives 98 x 99 + 97 x 195 =
    // 28617 against 28812 for "ab".
    EXPECT_NE(NameKey(XStr(u"ab")), NameKey(XStr(u"ba")));
}

TEST(HasImageExtension, KnowsTheSixImageTypesInAnyCase)
{
    for (const char16_t* name : {u"a.jpg", u"a.JPEG", u"a.Png", u"a.webp", u"a.BMP", u"a.gif", u"x.y.jpg"})
        EXPECT_TRUE(HasImageExtension(XStr(name))) << XStr(name).ToUtf8();
    // The text after the last dot of the last path element decides, so a bare "jpg" and a file
    // inside a folder called "dir.jpg" are refused.
    for (const char16_t* name : {u"a.txt", u"a.jpg.txt", u"jpg", u"a.tiff", u"dir.jpg/file"})
        EXPECT_FALSE(HasImageExtension(XStr(name))) << XStr(name).ToUtf8();
}

// A small PNG made with the image kit: a red square with a blue pixel.
std::string SmallPng()
{
    XImage image;
    EXPECT_TRUE(image.Create(8, 6, 24));
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // A pixel is three bytes with blue first and red last, so 255 in pixel[2] paints red
            // and 255 in pixel[0] paints the one blue pixel at (3, 2).
            uint8_t* pixel = image.GetBits(y) + x * 3;
            pixel[0] = (x == 3 && y == 2) ? 255 : 0;
            pixel[1] = 0;
            pixel[2] = (x == 3 && y == 2) ? 0 : 255;
        }
    }
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(image.Encode(bytes, XImage::TypePng));
    return std::string(bytes.begin(), bytes.end());
}

class ManualBrowseArt : public LibraryTest {};

TUNDO_TEST_F(clManualBrowseArt, ManualBrowseArt, ListsImageFilesByTheKeyOfTheirName)
{
    const fs::path folder = Root() / "images";
    const std::string png = SmallPng();
    WriteBytes(folder / "Rock.JPG", png);
    WriteBytes(folder / "Rock.txt", "not an image");
    WriteBytes(folder / ".Jazz.jpg", png);
    // PNG bytes under a .webp name: the file is listed by its extension, whatever it contains.
    WriteBytes(folder / "Blues.webp", png);
    fs::create_directories(folder / "Folk.jpg");
    clManualBrowseArt list;

    list.Load(PathText(folder), clManualBrowseArt::kNoRecolour, false);

    // Rock.JPG and Blues.webp remain; the text file, the dot file and the folder named like an
    // image do not count.
    ASSERT_EQ(2, list.GetCount());
    XBuffer bytes;
    EXPECT_TRUE(list.Find(NameKey(XStr(u"rock")), bytes));
    EXPECT_EQ(png, std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()))
        << "not preloaded: the file's own bytes, read at the request";
    EXPECT_TRUE(list.Find(NameKey(XStr(u"Blues")), bytes));
    EXPECT_FALSE(list.Find(NameKey(XStr(u"Jazz")), bytes)) << "hidden files are not listed";
    EXPECT_FALSE(list.Find(NameKey(XStr(u"Folk")), bytes)) << "folders are not listed";
    EXPECT_EQ(-1, list.Search(NameKey(XStr(u"Pop"))));
    // Order holds indexes into Entries by rising key; equal neighbours are allowed.
    for (size_t i = 1; i < list.Order.size(); ++i)
        EXPECT_LE(list.Entries[list.Order[i - 1]]->Key, list.Entries[list.Order[i]]->Key);
}

TUNDO_TEST_F(clManualBrowseArt, ManualBrowseArt, PreloadedImagesAreKeptAsJpegAndServedFromMemory)
{
    const fs::path folder = Root() / "images";
    WriteBytes(folder / "Rock.png", SmallPng());
    clManualBrowseArt list;

    // A recolour value is enough to have the images kept in memory, even with the last argument
    // false. With the file deleted next, the bytes can come from nowhere else, and the PNG comes
    // back as JPEG.
    list.Load(PathText(folder), 0x00FF00, false);
    fs::remove(folder / "Rock.png");

    XBuffer bytes;
    ASSERT_TRUE(list.Find(NameKey(XStr(u"Rock")), bytes));
    EXPECT_EQ(1, SniffImage(bytes.GetData(), bytes.GetSize()).formatIndex) << "JPEG";
}

TUNDO_TEST_F(clManualBrowseArt, ManualBrowseArt, AnImageThatVanishedIsStillFoundWithNoBytes)
{
    const fs::path folder = Root() / "images";
    WriteBytes(folder / "Rock.png", SmallPng());
    clManualBrowseArt list;
    list.Load(PathText(folder), clManualBrowseArt::kNoRecolour, false);
    fs::remove(folder / "Rock.png");

    XBuffer bytes;
    // True says that the key is listed, not that its file could be read; a caller has to look at
    // the length as well.
    EXPECT_TRUE(list.Find(NameKey(XStr(u"Rock")), bytes));
    EXPECT_EQ(0u, bytes.dataLength);
}

TUNDO_TEST_F(clManualBrowseArt, ManualBrowseArt, ASettingsChangeReplacesTheListsWholeAndKeepsTheOldOnesForTheirHolders)
{
    const fs::path folder = Instance() / "TundoUserUpstreamImages";
    WriteBytes(folder / "Rock.png", SmallPng());
    clsDBInterface db;
    const auto before = db.GetUserUpstreamImages();
    ASSERT_EQ(1, before->GetCount());
    WriteBytes(folder / "Jazz.png", SmallPng());

    // The setting goes on and off again, so it ends at 0. Jazz.png was written after the first
    // load, and the count of 2 shows that the folder was read again.
    WriteSettings({{u"TundoPreloadUserImages", u"1"}});
    db.ApplyChangedSettings();
    WriteSettings({{u"TundoPreloadUserImages", u"0"}});
    db.ApplyChangedSettings();

    const auto after = db.GetUserUpstreamImages();
    // Comparing addresses is sound here because before still holds the old list, so its memory
    // cannot have been reused.
    EXPECT_NE(before.get(), after.get());
    EXPECT_EQ(1, before->GetCount()) << "the list a request started with is not changed under it";
    EXPECT_EQ(2, after->GetCount());
}

TEST(DisplayNameMap, TheFirstTextOfAKeyStaysAndKeysAreLowerCased)
{
    DisplayNameMap names;
    names.Add(XStr(u"Album Artist"), XStr(u"Album Artists"));
    // The same key as the line above once lower-cased, so this text is dropped and the map ends
    // with 2 entries.
    names.Add(XStr(u"ALBUM ARTIST"), XStr(u"Second"));
    names.Add(XStr(u"\u00c9t\u00e9"), XStr(u"Summer"));

    // Find takes the key in the same string it puts the display text into; on a miss the string
    // stays as it was.
    XStr found(u"album artist");
    EXPECT_TRUE(names.Find(found));
    EXPECT_EQ(u"Album Artists", Text(found));
    XStr upper(u"Album Artist");
    EXPECT_FALSE(names.Find(upper)) << "the caller lower-cases the key";
    EXPECT_EQ(u"Album Artist", Text(upper));
    XStr accented(u"\u00c9t\u00e9");
    EXPECT_TRUE(names.Find(accented)) << "only A to Z are lower-cased";
    EXPECT_EQ(2u, names.GetCount());
}

} // namespace
