/*
 * Checks how art bytes are read, resized, cached and limited. The fixture appends image bytes to a
 * store file with a database row for them, and the tests hand the resulting key and location to an
 * ArtStore of their own. A key carries the image's length in its upper 32 bits, and a location
 * holds an offset in the store or, with offset -1, the path of an outside file. Reading goes
 * through ReadArtBytes; resizing goes through GetArtAtSize, after which the cache is compared as a
 * list of key and size pairs, least recently used first.
 */
#include "server/library/ArtStore.h"

#include "ArtTestSupport.h"
#include "LibraryFixture.h"
#include "LibraryTestSupport.h"
#include "foundation/image/XImage.h"
#include "server/common/SettingsStore.h"

#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using libraryfixture::LibraryFixture;
using namespace arttest;

namespace {

using CachedList = std::vector<std::pair<uint64_t, int32_t>>;

// An art store file written by the library fixture (the scanner's layout),
// read by an ArtStore of its own.
class ArtStoreFile : public LibraryTest {
protected:
    // The base class must be set up first, because the library fixture is built from Instance().
    // That is also why library_ is an optional: it cannot be made together with the test object.
    void SetUp() override
    {
        LibraryTest::SetUp();
        library_.emplace(Instance());
    }

    // Appends bytes to the store with their Art row; their location.
    std::pair<uint64_t, ArtLocation> Add(const std::string& bytes)
    {
        // The offset is read back from the Art row rather than worked out here, so a test uses the
        // same number a database lookup would give. The empty path means the bytes lie in the
        // store.
        const uint64_t key = library_->AddArt(bytes);
        return {key, ArtLocation{OffsetOf(key), XStr()}};
    }

    // Looks up where the bytes of a key begin. The checks are EXPECT and not ASSERT because ASSERT
    // can only be used in a function that returns void; a failed lookup is reported and the test
    // goes on.
    int64_t OffsetOf(uint64_t key)
    {
        XSqlStatement select;
        EXPECT_TRUE(XSqlStatement::Prepare(select, u"SELECT OffsetInArtStore FROM Art WHERE (SizeCRC=?);",
                                           library_->Db()));
        (void)select.BindInt64(static_cast<int64_t>(key));
        // The column may be read only after a step has produced a row.
        EXPECT_TRUE(select.Step());
        return select.ColumnInt64(0);
    }

    XStr StorePath() const { return PathText(library_->ArtStorePath()); }

    // Settings as the server child takes them in at its next request.
    void UseSettings(const std::vector<std::pair<const char16_t*, const char16_t*>>& values)
    {
        WriteSettings(values);
        (void)GetChangedSettings();
    }

    // Stays empty until SetUp has run; the helpers above use it without asking, so they may be
    // called from a test body but not from a constructor.
    std::optional<LibraryFixture> library_;
};

// Makes a buffer of the given size with known contents. Assign gets no source here and only
// provides the room, so the bytes are written afterwards.
XBuffer Filled(uint64_t size)
{
    XBuffer buffer;
    EXPECT_TRUE(buffer.Assign(nullptr, size));
    std::fill_n(buffer.GetData(), size, uint8_t{0x5A});
    return buffer;
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, ReadsTheStoredBytesOfEveryKey)
{
    // The third entry is no picture at all: reading returns stored bytes by offset and length and
    // does not need them to decode.
    const std::string images[] = {Jpeg(30, 20), Png(17, 9), "\x01\x02 neither a picture nor long", Gif(8, 8)};
    std::vector<std::pair<uint64_t, ArtLocation>> stored;
    // Everything is appended before the first read, so the later images lie behind others and a
    // wrong offset or length would show up as foreign bytes.
    for (const std::string& image : images)
        stored.push_back(Add(image));
    ArtStore store;
    store.Open(StorePath());

    for (size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        XBuffer out;

        ASSERT_TRUE(store.ReadArtBytes(stored[i].first, out, stored[i].second));

        EXPECT_EQ(images[i], ToString(out));
    }
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, RefusesWhatTheStoreOrFileCannotHold)
{
    const std::string image = Jpeg(40, 30);
    const auto [key, location] = Add(image);
    // The file holds this one test's image at its end, so offsets counted back from the file size
    // tell exactly where a read would leave the store.
    const int64_t storeSize = static_cast<int64_t>(fs::file_size(library_->ArtStorePath()));
    const uint64_t length = key >> 32;
    const fs::path outside = Root() / "folder.jpg";
    // The outside file begins with the right bytes but is 22 bytes longer than the key says. A
    // matching start must not be enough.
    WriteBytes(outside, image + "changed since the scan");
    struct Case {
        const char* name;
        uint64_t key;
        ArtLocation location;
    };
    // The second case misses by a single byte: with a store of 1000 bytes and an image of 100,
    // offset 901 would end at 1001. The third puts the largest 32-bit length into the key, and the
    // fifth clears the upper half, which leaves a length of 0 at an otherwise valid location.
    const Case cases[] = {
        {"an offset past the end", key, ArtLocation{storeSize + 10, XStr()}},
        {"a length that runs past the end", key, ArtLocation{storeSize - static_cast<int64_t>(length) + 1, XStr()}},
        {"a length of 4 GiB - 1 at offset 0", (0xFFFFFFFFull << 32) | 7, ArtLocation{0, XStr()}},
        {"a negative offset and no path", key, ArtLocation{-1, XStr()}},
        {"a key of length 0", key & 0xFFFFFFFF, location},
        {"an outside file longer than the key", key, ArtLocation{-1, PathText(outside)}},
        {"an outside file that is missing", key, ArtLocation{-1, PathText(Root() / "gone.jpg")}},
        {"an outside path that is a folder", key, ArtLocation{-1, PathText(Root())}},
    };
    ArtStore store;
    store.Open(StorePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer starts with 3 bytes in it, so the size of 0 below proves that a refused read
        // empties it and leaves no earlier image behind.
        XBuffer out = Filled(3);

        EXPECT_FALSE(store.ReadArtBytes(c.key, out, c.location));

        EXPECT_EQ(0u, out.GetSize());
    }
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, AnOutsideFileOfTheKeysLengthIsRead)
{
    const std::string image = Png(20, 20);
    const fs::path outside = Root() / "cover.png";
    WriteBytes(outside, image);
    ArtStore store;
    store.Open(StorePath());
    XBuffer out;

    // The key is computed from the bytes and has no Art row, so the length in the key and the path
    // are all the store has to go by.
    ASSERT_TRUE(store.ReadArtBytes(LibraryFixture::ArtKey(image), out, ArtLocation{-1, PathText(outside)}));

    EXPECT_EQ(image, ToString(out));
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, AStoreMadeAfterTheStartIsOpenedAtItsFirstUse)
{
    // With the file gone, Open finds nothing and the first read has to fail. The same ArtStore
    // object is then used on, which shows that the failure is not remembered.
    fs::remove(library_->ArtStorePath());
    ArtStore store;
    store.Open(StorePath());
    XBuffer out;
    ASSERT_FALSE(store.ReadArtBytes(LibraryFixture::ArtKey("x"), out, ArtLocation{0, XStr()}));

    // An empty file is put in place before Add appends to it.
    WriteBytes(library_->ArtStorePath(), "");
    const std::string image = Jpeg(12, 12);
    const auto [key, location] = Add(image);

    ASSERT_TRUE(store.ReadArtBytes(key, out, location));
    EXPECT_EQ(image, ToString(out));
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, ResizedCopiesAreKeptLeastRecentlyUsedFirst)
{
    const auto [key, location] = Add(Jpeg(64, 48));
    ArtStore store;
    store.Open(StorePath());
    XBuffer out;
    // 51 sizes fill the cache.
    for (int32_t size = 10; size < 61; ++size)
        ASSERT_TRUE(store.GetArtAtSize(key, size, out, location)) << size;
    ASSERT_EQ(51u, store.CachedImages().size());
    // After the hit on size 10 the order is 11, 12 and so on to 60, then 10. The list is built
    // before the hit and compared after it.
    CachedList expected;
    for (int32_t size = 11; size < 61; ++size)
        expected.emplace_back(key, size);
    expected.emplace_back(key, 10);

    // A hit moves the copy to the newest end...
    ASSERT_TRUE(store.GetArtAtSize(key, 10, out, location));
    EXPECT_EQ(expected, store.CachedImages());
    EXPECT_EQ(10, ShapeOf(ToString(out)).Longer());
    // ...so the 52nd copy evicts the least recently used one, size 11.
    ASSERT_TRUE(store.GetArtAtSize(key, 61, out, location));
    // The front entry is size 11. Size 10 was made first but used last, so eviction in order of
    // creation would drop the wrong one here.
    expected.erase(expected.begin());
    expected.emplace_back(key, 61);
    EXPECT_EQ(expected, store.CachedImages());
    // The stored image (size 0, or less) is never kept.
    for (int32_t size : {0, -1}) {
        // A hit or an insertion would change the list, so comparing it after the loop covers both.
        // The longer side of 64 is that of the stored 64 x 48 picture.
        ASSERT_TRUE(store.GetArtAtSize(key, size, out, location));
        EXPECT_EQ(64, ShapeOf(ToString(out)).Longer());
    }
    EXPECT_EQ(expected, store.CachedImages());
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, ACopyKeepsTheFormatItWasMadeInUntilItIsEvicted)
{
    const auto [key, location] = Add(Png(80, 40));
    ArtStore store;
    store.Open(StorePath());
    XBuffer out;
    ASSERT_TRUE(store.GetArtAtSize(key, 40, out, location));
    ASSERT_EQ(1, ShapeOf(ToString(out)).format) << "JPEG by default";

    // The cache is keyed by image and size, not by format. Changing the setting therefore leaves
    // the copy of size 40 as it is, and only a size not yet cached is encoded in the new format.
    UseSettings({{u"ArtworkFormat", u"WEBP"}});

    ASSERT_TRUE(store.GetArtAtSize(key, 40, out, location));
    EXPECT_EQ(1, ShapeOf(ToString(out)).format) << "the cached copy";
    ASSERT_TRUE(store.GetArtAtSize(key, 41, out, location));
    EXPECT_EQ(5, ShapeOf(ToString(out)).format) << "a new copy";
    EXPECT_EQ(41, ShapeOf(ToString(out)).Longer());
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, TheCacheHoldsAtMost32MiB)
{
    // Six copies make 30 MiB and fit under 32 MiB; a seventh would make 35 MiB, so exactly one has
    // to go. The store is never opened, as the cache works without a file.
    constexpr uint64_t kFive = 5ull * 1024 * 1024;
    ArtStore store;
    for (int32_t size = 1; size <= 6; ++size)
        store.AddCachedArt(Filled(kFive), 7, size);
    ASSERT_EQ(6 * kFive, store.CachedBytes());

    // A seventh copy of 5 MiB takes the oldest one's place.
    store.AddCachedArt(Filled(kFive), 7, 7);
    EXPECT_EQ(6 * kFive, store.CachedBytes());
    EXPECT_EQ((CachedList{{7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7}}), store.CachedImages());
    // A copy above the cap is not kept, and takes nothing out.
    store.AddCachedArt(Filled(ArtStore::kMaxCachedBytes + 1), 7, 8);
    EXPECT_EQ(6u, store.CachedImages().size());
    // Neither are an empty copy and a second copy of a cached pair.
    store.AddCachedArt(XBuffer(), 7, 9);
    store.AddCachedArt(Filled(10), 7, 7);
    // Had the 10 bytes replaced the copy for size 7, the total would have dropped to 25 MiB and 10
    // bytes. The lookup below confirms that the first copy stayed.
    EXPECT_EQ(6 * kFive, store.CachedBytes());
    XBuffer out;
    ASSERT_TRUE(store.FindCachedArt(7, 7, out));
    EXPECT_EQ(kFive, out.GetSize());
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, SizesAreClampedBeforeTheCacheIsAsked)
{
    struct Case {
        int64_t asked;
        int32_t used;
    };
    // The clamp has to work on the 64-bit value. INT64_MAX cut down to 32 bits first would become
    // -1 and end as 0 instead of 4096.
    const Case cases[] = {{0, 0}, {-7, 0}, {INT64_MIN, 0}, {1, 1}, {160, 160}, {4096, 4096}, {4097, 4096},
                          {100000, 4096}, {INT64_MAX, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(c.used, ArtStore::ClampArtSize(c.asked));
    }
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, ThreadsAskingForTheSameSizesShareOneCopyEach)
{
    const auto [key, location] = Add(Jpeg(300, 200));
    ArtStore store;
    store.Open(StorePath());
    std::atomic<int> failures{0};
    // Sized before the threads start, with one slot for each thread, so no thread writes to
    // another's string or makes the vector grow.
    std::vector<std::string> first(8);
    {
        // The jthreads join when this block ends. The checks below rely on that: first and the
        // cache are read once all writing is over.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run.
            threads.emplace_back([&, t] {
                // Each size is asked for twice, so a thread meets both copies being made by others
                // and copies already cached.
                for (int32_t size : {50, 60, 70, 50, 60, 70}) {
                    XBuffer out;
                    if (!store.GetArtAtSize(key, size, out, location) || ShapeOf(ToString(out)).Longer() != size)
                        ++failures;
                    if (size == 50 && first[t].empty())
                        first[t] = ToString(out);
                }
            });
        }
    }

    EXPECT_EQ(0, failures.load());
    // Eight threads asking for three sizes leave three entries, not one for each request.
    EXPECT_EQ(3u, store.CachedImages().size());
    for (const std::string& bytes : first)
        EXPECT_EQ(first[0], bytes);
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, AResizeIsAdmittedWithThePixelsItHolds)
{
    struct Case {
        const char* name;
        std::string image;
        int32_t size;
        // The expected sum of the decoded pixels and the pixels of the result, since both are held
        // at once. For the first case that is 281,250 + 50,880 = 332,130 bytes. The shorter side
        // is rounded down: 160 * 2000 / 3000 gives 106.
        uint64_t bytes;
    };
    const Case cases[] = {
        // 375 x 250 decoded at 1/8, 160 x 106 made, 3 bytes a pixel.
        {"JPEG at an eighth", Jpeg(3000, 2000), 160, 375 * 250 * 3 + 160 * 106 * 3},
        // 400 x 400 at 1/2 covers 400 exactly.
        {"JPEG at a half", Jpeg(800, 800), 400, 400 * 400 * 3 + 400 * 400 * 3},
        // No decoding scale covers 2000 pixels: the whole picture.
        {"JPEG whole", Jpeg(3000, 2000), 2000, 3000 * 2000 * 3 + 2000 * 1333 * 3},
        {"JPEG made larger", Jpeg(300, 200), 600, 300 * 200 * 3 + 600 * 400 * 3},
        {"PNG whole at 4 bytes", Png(400, 300), 100, 400 * 300 * 4 + 100 * 75 * 4},
        {"no size in the header", std::string("not an image at all"), 500,
         ArtStore::kResizeBudgetBytes / ArtStore::kMaxConcurrentResizes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, ArtStore::ResizeBytes(ToBuffer(c.image), c.size));
    }
}

TUNDO_TEST_F(ArtStore, ArtStoreFile, AResizeBeyondTheBudgetIsStillMadeAndTheOthersAfterIt)
{
    // 3000 pixels square made 4096: about 77 MB of pixels, over the budget.
    const auto [big, bigLocation] = Add(Jpeg(3000, 3000));
    const auto [small, smallLocation] = Add(Jpeg(300, 200));
    // Guards the premise of the test: were the budget raised above this resize, the rest would
    // pass without testing anything.
    ASSERT_GT(ArtStore::ResizeBytes(ToBuffer(Jpeg(3000, 3000)), 4096), ArtStore::kResizeBudgetBytes);
    ArtStore store;
    store.Open(StorePath());
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        // A resize larger than the whole budget never finds enough room. If it waited for that,
        // the join at the end of the block would not return.
        threads.emplace_back([&] {
            XBuffer out;
            if (!store.GetArtAtSize(big, 4096, out, bigLocation) || ShapeOf(ToString(out)).Longer() != 4096)
                ++failures;
        });
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                XBuffer out;
                if (!store.GetArtAtSize(small, 40 + t, out, smallLocation) || ShapeOf(ToString(out)).Longer() != 40 + t)
                    ++failures;
            });
        }
    }

    EXPECT_EQ(0, failures.load());
    // One large copy and the three small ones of sizes 40, 41 and 42.
    EXPECT_EQ(4u, store.CachedImages().size());
}

} // namespace
