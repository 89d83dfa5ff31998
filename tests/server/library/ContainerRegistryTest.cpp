/*
 * Checks the keys that identify browse containers and the registry that stores them.
 * ContainerAddToCache hashes parent, name, path, condition and letter to a 32-bit key, and a
 * registration whose texts match an existing record returns that record's index. An index holds
 * the bucket in its low 8 bits and the position within the bucket above them. A separate 64-bit
 * segment key, made from name, artist and condition, is what FindChildContainer searches for below
 * a parent. The last test works on a single bucket and the sorted order it keeps.
 */
#include "server/library/ContainerRegistry.h"

#include "LibraryTestSupport.h"
#include "foundation/core/XUtf8.h"
#include "server/common/DebugLog.h"
#include "server/library/clsDBInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace {

// The golden keys were computed with Python's hashlib, independently of our
// MD5:
//   registration: md5(f"{parent}{name}{path}{sql}{letter}".encode("utf-16-le")),
//                 the four little-endian 32-bit words XORed;
//   segment:      md5(f"{name}\t{artist}\t{sql}".encode("utf-8")),
//                 the two little-endian 64-bit halves XORed.
TEST(ContainerRegistrationKey, MatchesTheGoldenKeys)
{
    struct Case {
        const char* name;
        int32_t parent;
        const char16_t* text;
        const char16_t* path;
        const char16_t* sql;
        int32_t letter;
        uint32_t expected;
    };
    // The parts are joined without separators, numbers in decimal. The root gives -1, an empty
    // name, 0\, an empty condition and 0, so the hashed text is "-10\0". The letter goes in as its
    // number, 66 and not B. A missing name is hashed as "7(null)0\x0" and an empty one as "70\x0",
    // which is why the last two keys differ.
    const Case cases[] = {
        {"the root", -1, u"", u"0\\", u"", 0, 0xedda90e6u},
        {"a genre with its condition", 5, u"Rock", u"0\\Genre\\", u"genre = 'Rock'", 0, 0x02045da5u},
        {"non-ASCII name and a letter", 300, u"Bj\u00f6rk", u"0\\Artist\\", u"", 66, 0x58c633f4u},
        {"a missing name is written (null)", 7, nullptr, u"0\\x", u"", 0, 0xdd4877c2u},
        {"an empty name is empty", 7, u"", u"0\\x", u"", 0, 0x84e3a075u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.expected, ContainerRegistrationKey(c.parent, c.text, c.path, c.sql, c.letter));
    }
}

TEST(SegmentKey, MatchesTheGoldenKeys)
{
    struct Case {
        const char* name;
        const char16_t* text;
        const char16_t* artist;
        const char16_t* sql;
        uint64_t expected;
    };
    // Here tabs separate the parts, so three empty texts still hash two tab characters. The last
    // case has a character that takes two units in UTF-16 but must become one four-byte UTF-8
    // sequence; converting each unit on its own would change the key.
    const Case cases[] = {
        {"three empty texts", u"", u"", u"", 0xa90678439b035b9dull},
        {"a condition", u"Rock", u"", u"genre = 'Rock'", 0xe397edd8000b2915ull},
        {"UTF-8 of non-ASCII texts", u"Bj\u00f6rk", u"Bj\u00f6rk; Sigur R\u00f3s", u"", 0x7be40f3c15ebe487ull},
        {"a missing artist is written (null)", u"Radio", nullptr, u"", 0x84e580e9778d6691ull},
        {"an empty artist is not missing", u"Radio", u"", u"", 0xe23be8736144564full},
        {"a character outside the BMP", u"\U0001F3B5 Songs", u"", u"x", 0x92b45f8b8beda08aull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        EXPECT_EQ(c.expected, SegmentKey(c.text, c.artist, c.sql));
    }
}

TEST(DescribeContainer, NamesPathAndTheSetParts)
{
    struct Case {
        const char* name;
        const char16_t* sql;
        int32_t letter;
        uint64_t segment;
        const char16_t* expected;
    };
    // An empty condition and a letter of 0 leave out their brackets, while the segment key is
    // written even when it is 0. It is printed in hexadecimal without padding: 171 becomes 0xAB,
    // and the leading zero of the last key disappears. The letter is stored as a number but shown
    // as a character.
    const Case cases[] = {
        {"no condition, no letter", u"", 0, 171, u"Blue :: 0\\Genre\\Blue [Seg: 0xAB]"},
        {"a key of 0 is one digit", u"", 0, 0, u"Blue :: 0\\Genre\\Blue [Seg: 0x0]"},
        {"condition and letter", u"genre = ?", 'B', 0x0FFE712B3A0F92F2ull,
         u"Blue :: 0\\Genre\\Blue [SQL: genre = ?] [AtoZ: B] [Seg: 0xFFE712B3A0F92F2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STReturnedContainer record;
        record.Name = u"Blue";
        record.ContainerLong = u"0\\Genre\\Blue";
        record.Sql = c.sql;
        record.AtoZLimiter = c.letter;
        record.SegmentKey = c.segment;

        EXPECT_EQ(std::u16string(c.expected), Text(DescribeContainer(record)));
    }
}

// Registration is tested through a clsDBInterface and so runs on the library fixture. The key and
// description functions above take plain values and need none.
class ContainerRegistry : public LibraryTest {};

TEST_F(ContainerRegistry, RegisteringAgainGivesTheSameIndexAndChangesOnlyTheArtKey)
{
    clsDBInterface db;
    // Debug logging has to be on before the first registration, or the lines checked at the end of
    // the test would not be written.
    WriteSettings({{u"TundoDebug", u"1"}});
    db.ApplyChangedSettings();
    const uint32_t first = db.ContainerAddToCache({
        .parent = db.RootContainer, .name = u"Rock", .sortText = u"rock sort", .path = u"0\\Genre\\", .sql = u"g=1",
        .artKey = 11, .artistText = u"Art", .genreText = u"Rock", .optionText = u"opt", .year = 1999});

    // Parent, name, path and condition are the same as before, and the letter is left out both
    // times. All the other fields differ, so any that was overwritten by mistake shows up in the
    // checks below.
    const uint32_t again = db.ContainerAddToCache({
        .kind = 4, .parent = db.RootContainer, .name = u"Rock", .sortText = u"other sort", .path = u"0\\Genre\\",
        .sql = u"g=1", .artKey = 22, .artistText = u"Other", .genreText = u"Pop", .optionText = u"other",
        .year = 2001});

    EXPECT_EQ(first, again);
    const STReturnedContainer& record = db.GetContainer(static_cast<int32_t>(first));
    EXPECT_EQ(22u, record.ArtKey) << "the one field a repeated registration updates";
    EXPECT_EQ(0, record.Kind);
    EXPECT_EQ(u"rock sort", Text(record.SortText));
    EXPECT_EQ(u"Art", Text(record.ArtistText));
    EXPECT_EQ(u"Rock", Text(record.GenreText));
    EXPECT_EQ(u"opt", Text(record.OptionText));
    EXPECT_EQ(1999, record.Year);
    EXPECT_EQ(db.RootContainer, record.ParentIndex);
    // The segment key still comes from the first artist text, "Art", although the second call
    // passed "Other".
    EXPECT_EQ(SegmentKey(u"Rock", u"Art", u"g=1"), record.SegmentKey);
    const std::string log = DebugLogText();
    EXPECT_TRUE(Holds(log, "ContainerAddToCache: added Rock :: 0\\Genre\\ [SQL: g=1] [Seg: 0x")) << log;
    EXPECT_TRUE(Holds(log, "ContainerAddToCache: already exists Rock :: 0\\Genre\\ [SQL: g=1] [Seg: 0x")) << log;
}

TEST_F(ContainerRegistry, EachComparedPartMakesANewContainer)
{
    clsDBInterface db;
    const int32_t parent = db.RootContainer;
    // Each case below differs from this container in exactly one part, so a part left out of the
    // comparison would return this index.
    const uint32_t base = db.ContainerAddToCache({.parent = parent, .name = u"A", .path = u"0\\X\\", .sql = u"s"});
    struct Case {
        const char* name;
        const char16_t* text;
        const char16_t* path;
        const char16_t* sql;
        int32_t letter;
    };
    const Case cases[] = {
        {"another name", u"B", u"0\\X\\", u"s", 0},
        {"another name case", u"a", u"0\\X\\", u"s", 0},
        {"another path", u"A", u"0\\Y\\", u"s", 0},
        {"another condition", u"A", u"0\\X\\", u"t", 0},
        {"another letter", u"A", u"0\\X\\", u"s", 'A'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const uint32_t index = db.ContainerAddToCache({
            .parent = parent, .name = c.text, .path = c.path, .sql = c.sql, .atoZ = c.letter});

        EXPECT_NE(base, index);
        // Registering the same parts once more must find the new record, which shows that it
        // differs from the base but still matches itself.
        EXPECT_EQ(index, db.ContainerAddToCache({
            .parent = parent, .name = c.text, .path = c.path, .sql = c.sql, .atoZ = c.letter}));
    }
    // The root, the base and the five cases make 7. The repeated registrations in the loop add
    // nothing.
    EXPECT_EQ(1 + 1 + std::size(cases), static_cast<size_t>(db.GetRegisteredContainerCount()));
}

TEST_F(ContainerRegistry, AMissingTextNeverMatchesAndDiffersFromAnEmptyOne)
{
    clsDBInterface db;

    // The artist text and the condition are left at their defaults here, which are empty texts.
    // The calls that follow replace one of them by a null pointer.
    const uint32_t empty = db.ContainerAddToCache({
        .kind = 1, .parent = db.RootContainer, .name = u"Radio", .path = u"0\\R\\"});
    const uint32_t missingArtist =
        db.ContainerAddToCache({
            .kind = 1, .parent = db.RootContainer, .name = u"Radio", .path = u"0\\R\\", .artistText = nullptr});
    const uint32_t missingSql =
        db.ContainerAddToCache({
            .kind = 1, .parent = db.RootContainer, .name = u"Radio", .path = u"0\\R\\", .sql = nullptr});
    const uint32_t missingSqlAgain =
        db.ContainerAddToCache({
            .kind = 1, .parent = db.RootContainer, .name = u"Radio", .path = u"0\\R\\", .sql = nullptr});

    EXPECT_EQ(empty, missingArtist) << "the artist text is not compared";
    EXPECT_NE(empty, missingSql);
    EXPECT_NE(missingSql, missingSqlAgain) << "a missing text never matches, not even another missing one";
    // The record stores a missing condition as an empty text, so the stored text no longer tells
    // the two apart. The segment key is made from the null pointer as it was passed.
    EXPECT_EQ(u"", Text(db.GetContainer(static_cast<int32_t>(missingSql)).Sql));
    EXPECT_EQ(SegmentKey(u"Radio", u"", nullptr), db.GetContainer(static_cast<int32_t>(missingSql)).SegmentKey);
}

TEST_F(ContainerRegistry, TheUniqueSearchTitleContainerHasItsFixedSegmentKey)
{
    clsDBInterface db;
    // The fixed key goes with the path, not the name. The displayed name can therefore be in
    // another language without changing the key.
    for (const char16_t* name : {u"Title", u"Titel", u"anything"}) {
        SCOPED_TRACE(Utf16ToUtf8(name));

        const uint32_t index =
            db.ContainerAddToCache({.parent = 5, .name = name, .path = u"0\\UNIQUE-SEARCH\\Title", .sql = u"x"});

        EXPECT_EQ(0x0FFE712B3A0F92F2ull, db.GetContainer(static_cast<int32_t>(index)).SegmentKey);
    }
    // A neighbouring path under the same parent gets a computed key, so the exception covers only
    // the Title path and not everything below UNIQUE-SEARCH.
    const uint32_t other = db.ContainerAddToCache({
        .parent = 5, .name = u"Title", .path = u"0\\UNIQUE-SEARCH\\Album", .sql = u"x"});
    EXPECT_EQ(SegmentKey(u"Title", u"", u"x"), db.GetContainer(static_cast<int32_t>(other)).SegmentKey);
}

TEST_F(ContainerRegistry, IndexesOutsideTheRegistryGiveTheEmptyRecord)
{
    clsDBInterface db;
    const uint32_t added = db.ContainerAddToCache({.parent = db.RootContainer, .name = u"A", .path = u"0\\A"});
    // Splits the index the way the registry builds it. Bucket 37 with position 0 gives index 37,
    // and position 1 in the same bucket gives 256 + 37 = 293.
    const int32_t bucket = static_cast<int32_t>(added & 255);
    const int32_t count = static_cast<int32_t>(db.ContainerBuckets[static_cast<size_t>(bucket)]->GetCount());
    struct Case {
        const char* name;
        int32_t index;
    };
    // The third case is the first index past the end of a bucket that is in use. The last one
    // takes the next bucket, where the remainder wraps 255 round to 0, at a position that two
    // registered containers cannot reach.
    const Case cases[] = {
        {"-1", -1},
        {"a large negative index", INT32_MIN},
        {"the position after the bucket's last", count * 256 + bucket},
        {"a bucket with nothing in it at position 5", 5 * 256 + (bucket + 1) % 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const STReturnedContainer& record = db.GetContainer(c.index);

        // The address is compared, not just the contents: a failed lookup returns the one shared
        // empty record. Callers get a valid reference for any index and can recognise the failure
        // by it.
        EXPECT_EQ(&db.EmptyContainer, &record);
        EXPECT_EQ(-1, record.ParentIndex);
        EXPECT_TRUE(record.Name.IsEmpty());
    }
    EXPECT_EQ(u"A", Text(db.GetContainer(static_cast<int32_t>(added)).Name));
    EXPECT_EQ(u"0\\", Text(db.GetContainer(db.RootContainer).ContainerLong));
    EXPECT_EQ(-1, db.GetContainer(db.RootContainer).ParentIndex);
}

TEST_F(ContainerRegistry, IndexZeroIsTheFirstContainerOfBucketZero)
{
    clsDBInterface db;
    uint32_t found = 0;
    bool haveOne = false;
    // Registers numbered names until one lands in bucket 0. With 256 buckets, 2000 names are far
    // more than are normally needed, and since names and keys are fixed, each run finds the same
    // one.
    for (int i = 0; i < 2000 && !haveOne; ++i) {
        const std::u16string name = u"c" + std::u16string(XStr::FromInt64(i).View());
        const uint32_t index =
            db.ContainerAddToCache({.parent = db.RootContainer, .name = name.c_str(), .path = u"0\\C"});
        if ((index & 255) == 0) {
            found = index;
            haveOne = true;
        }
    }
    ASSERT_TRUE(haveOne) << "2000 keys without one in bucket 0";

    // Position 0 in bucket 0 makes the whole index 0. So 0 is an ordinary container, and code that
    // needs a value for "none" has to use a negative one.
    EXPECT_EQ(0u, found) << "the first record of bucket 0 has position 0";
    EXPECT_EQ(&db.GetContainer(static_cast<int32_t>(found)), &db.GetContainer(0));
}

TEST_F(ContainerRegistry, FindChildContainerScansBucketsInOrderForParentAndSegmentKey)
{
    clsDBInterface db;
    const uint32_t a = db.ContainerAddToCache({.parent = db.RootContainer, .name = u"A", .path = u"0\\A"});
    // B is registered below A, not below the root, so the lookups can tell a wrong parent from a
    // wrong key.
    const uint32_t b = db.ContainerAddToCache({.parent = static_cast<int32_t>(a), .name = u"B", .path = u"0\\A\\B"});
    const uint64_t keyB = db.GetContainer(static_cast<int32_t>(b)).SegmentKey;

    EXPECT_EQ(static_cast<int32_t>(a),
              db.FindChildContainer(db.RootContainer, db.GetContainer(static_cast<int32_t>(a)).SegmentKey));
    EXPECT_EQ(static_cast<int32_t>(b), db.FindChildContainer(static_cast<int32_t>(a), keyB));
    EXPECT_EQ(-1, db.FindChildContainer(db.RootContainer, keyB)) << "the right key under another parent";
    // The right parent with a key that none of its children has also gives -1, so both parts must
    // match.
    EXPECT_EQ(-1, db.FindChildContainer(static_cast<int32_t>(a), keyB + 1));
}

// Two containers whose registration texts collide on the 32-bit key share a
// bucket and are told apart by their texts. The pair is found at test time:
// a 32-bit collision comes after about 80,000 names (birthday bound), and
// within 2^20 names it is all but certain.
TEST_F(ContainerRegistry, TwoNamesWithCollidingKeysStayTwoContainers)
{
    std::unordered_map<uint32_t, int> seen;
    int first = -1;
    int second = -1;
    for (int i = 0; i < (1 << 20) && second < 0; ++i) {
        const std::u16string name = u"Artist " + std::u16string(XStr::FromInt64(i).View());
        // Parent, path, condition and letter must equal those of the registrations further down.
        // With any of them different, the two names found here would no longer share a key.
        const uint32_t key = ContainerRegistrationKey(7, name.c_str(), u"0\\Artist\\", u"", 0);
        // emplace leaves an existing entry alone and returns it with fresh set to false. If names
        // 5 and 90 had the same key, the entry would still hold 5 when i is 90, which gives the
        // pair 5 and 90.
        const auto [it, fresh] = seen.emplace(key, i);
        if (!fresh) {
            first = it->second;
            second = i;
        }
    }
    ASSERT_GE(second, 0) << "no collision among 2^20 names";
    const std::u16string nameA = u"Artist " + std::u16string(XStr::FromInt64(first).View());
    const std::u16string nameB = u"Artist " + std::u16string(XStr::FromInt64(second).View());
    clsDBInterface db;

    const uint32_t a = db.ContainerAddToCache({
        .parent = 7, .name = nameA.c_str(), .path = u"0\\Artist\\", .artKey = 1});
    const uint32_t b = db.ContainerAddToCache({
        .parent = 7, .name = nameB.c_str(), .path = u"0\\Artist\\", .artKey = 2});

    EXPECT_NE(a, b);
    EXPECT_EQ(a & 255, b & 255) << "one bucket";
    // Confirms that the registry computed the same key for both, so that only the comparison of
    // the texts can have kept them apart.
    EXPECT_EQ(db.GetContainer(static_cast<int32_t>(a)).Key, db.GetContainer(static_cast<int32_t>(b)).Key);
    EXPECT_EQ(nameA, Text(db.GetContainer(static_cast<int32_t>(a)).Name));
    EXPECT_EQ(nameB, Text(db.GetContainer(static_cast<int32_t>(b)).Name));
    // A repeated registration has to pass over the other record with the same key. The new art
    // keys, 3 and 4, show which record each call reached; stopping at the first match of the key
    // would put both into one.
    EXPECT_EQ(a, db.ContainerAddToCache({.parent = 7, .name = nameA.c_str(), .path = u"0\\Artist\\", .artKey = 3}));
    EXPECT_EQ(b, db.ContainerAddToCache({.parent = 7, .name = nameB.c_str(), .path = u"0\\Artist\\", .artKey = 4}));
    EXPECT_EQ(3u, db.GetContainer(static_cast<int32_t>(a)).ArtKey);
    EXPECT_EQ(4u, db.GetContainer(static_cast<int32_t>(b)).ArtKey);
}

TEST(STContainerCacheInt, OrderStaysSortedByKeyWithEqualKeysInRegistrationOrder)
{
    STContainerCacheInt bucket;
    // The keys come unsorted, with 0x100 three times, and include two that would be negative as
    // signed numbers.
    const uint32_t keys[] = {0x300, 0x100, 0xFFFFFF00u, 0x200, 0x100, 0x80000000u, 0x100};
    for (uint32_t key : keys) {
        auto record = std::make_unique<STReturnedContainer>();
        record->Key = key;
        // The bucket takes over ownership of the record, whose position is its place in the order
        // of the Append calls.
        bucket.Append(std::move(record));
    }

    // Each entry is the position of a record, listed by rising key: 0x100 at 1, 4 and 6, then
    // 0x200 at 3, 0x300 at 0, 0x80000000 at 5 and 0xFFFFFF00 at 2. Only this list is sorted, so a
    // record's position does not change when a smaller key is added later.
    std::vector<int32_t> expected = {1, 4, 6, 3, 0, 5, 2};
    EXPECT_EQ(expected, bucket.Order);
    EXPECT_EQ(0, bucket.FindFirst(0x100)) << "the first of the equal keys";
    // FindFirst returns a place in Order, not the position of the record. Key 0x300 is found at
    // place 4, and Order[4] is 0, the record appended first.
    EXPECT_EQ(4, bucket.FindFirst(0x300));
    EXPECT_EQ(6, bucket.FindFirst(0xFFFFFF00u)) << "keys compare as unsigned";
    // 0x250 would fall between 0x200 and 0x300. A key that is not there gives -1, not the place
    // where it would be inserted.
    EXPECT_EQ(-1, bucket.FindFirst(0x250));
}

} // namespace
