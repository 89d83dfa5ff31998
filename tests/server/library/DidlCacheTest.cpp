/*
 * Tests the cache of browse results and the parts a result is built from: its growing text buffer,
 * its child entries with their order, and its value lists. The cache tests share one pattern:
 * records are planted with a chosen last use, lifetime, generation and size, the test's own clock
 * is moved, Trim runs, and the container indexes that survive are compared. Planting goes through
 * SelectList, which creates a list at the first use of its key, while the checks read the cache's
 * keys and lists directly. The buffer, entry and value tests need no clock.
 */
#include "server/library/BrowseResult.h"

#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using testsupport::ItemsUtf8;

namespace {

constexpr int32_t kGeneration = 7;

// A cache whose clock the test sets.
class DidlCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The lambda reads the member at each call, so a test moves time by assigning now and
        // never has to wait.
        cache.Clock = [this] { return now; };
    }

    // A cached record of container index, last used at lastUse.
    BrowseResult& Add(const char16_t* key, int32_t index, uint32_t lastUse, uint32_t lifetime = 1800000,
                      int32_t generation = kGeneration, size_t bytes = 0)
    {
        auto record = std::make_unique<BrowseResult>();
        record->ContainerIndex = index;
        record->LastUse = lastUse;
        record->Lifetime = lifetime;
        record->UpdateId = generation;
        record->ListingBytes = bytes;
        DidlResultList& list = cache.SelectList(XStr(key));
        // The move leaves record empty, so the reference returned below comes from the stored
        // element. The record lives on the heap, so that reference outlasts growth of the list and
        // ends when the record is removed.
        list.Records.push_back(std::move(record));
        return *list.Records.back();
    }

    // Keys and Lists run in parallel: position i of one belongs to position i of the other. The
    // scan avoids SelectList, which would create a missing list and change the current one. A key
    // that is gone gives an empty set, and records sharing an index count once.
    std::set<int32_t> Indexes(const char16_t* key)
    {
        std::set<int32_t> indexes;
        for (int64_t i = 0; i < cache.Keys.GetCount(); ++i) {
            if (cache.Keys.At(i).Equals(key)) {
                for (const auto& record : cache.Lists[static_cast<size_t>(i)]->Records)
                    indexes.insert(record->ContainerIndex);
            }
        }
        return indexes;
    }

    DidlCache cache;
    uint32_t now = 1000000;
};

TEST_F(DidlCacheTest, KeysAreKeptInOrderOfFirstUseAndMatchedExactly)
{
    DidlResultList& first = cache.SelectList(XStr(u"Player :: 10.0.0.2 :: 10.0.0.1"));
    DidlResultList& second = cache.SelectList(XStr(u"Player :: 10.0.0.2 :: 10.0.0.9"));
    // Asking for a known key again must neither add a second entry nor move the key: the expected
    // order below still has it first.
    DidlResultList& again = cache.SelectList(XStr(u"Player :: 10.0.0.2 :: 10.0.0.1"));
    DidlResultList& otherCase = cache.SelectList(XStr(u"player :: 10.0.0.2 :: 10.0.0.1"));

    EXPECT_EQ(&first, &again);
    EXPECT_NE(&first, &second);
    EXPECT_NE(&first, &otherCase);
    EXPECT_EQ(&otherCase, cache.CurrentList);
    EXPECT_EQ((std::vector<std::string>{"Player :: 10.0.0.2 :: 10.0.0.1", "Player :: 10.0.0.2 :: 10.0.0.9",
                                        "player :: 10.0.0.2 :: 10.0.0.1"}),
              ItemsUtf8(cache.Keys));
}

TEST_F(DidlCacheTest, AListKeepsItsFiftyMostRecentlyUsedRecords)
{
    // 51 records used one millisecond apart: the oldest (index 0) goes.
    for (int32_t i = 0; i < 51; ++i)
        Add(u"k", i, now - 100 + static_cast<uint32_t>(i));

    // The ages run from 100 ms for index 0 down to 50 ms for index 50, far below the default
    // lifetime, so only the limit on the number of records can remove one.
    cache.Trim(kGeneration);

    const std::set<int32_t> kept = Indexes(u"k");
    EXPECT_EQ(50u, kept.size());
    EXPECT_FALSE(kept.count(0));
    EXPECT_TRUE(kept.count(50));
}

// With equal ages there is no oldest record to single out, so the list may exceed fifty: all 51
// stay.
TEST_F(DidlCacheTest, RecordsOfEqualAgeAtTheLimitAreAllKept)
{
    for (int32_t i = 0; i < 51; ++i)
        Add(u"k", i, now - 10);

    cache.Trim(kGeneration);

    EXPECT_EQ(51u, Indexes(u"k").size());
}

TEST_F(DidlCacheTest, BigExpiredAndStaleRecordsGo)
{
    struct Case {
        const char* name;
        uint32_t age;
        uint32_t lifetime;
        int32_t generation;
        size_t bytes;
        bool kept;
    };
    // Both bounds are inclusive: a record of exactly kMaxCachedBytes stays, and so does one aged
    // 120000 with a lifetime of 120000, while one more of either removes it. The generation must
    // be equal: against 7, both 6 and 8 are stale.
    const Case cases[] = {
        {"fresh", 10, 1800000, kGeneration, 3, true},
        {"the byte bound", 10, 1800000, kGeneration, DidlCache::kMaxCachedBytes, true},
        {"a byte more than the bound", 10, 1800000, kGeneration, DidlCache::kMaxCachedBytes + 1, false},
        {"age at its lifetime", 120000, 120000, kGeneration, 0, true},
        {"age past its lifetime", 120001, 120000, kGeneration, 0, false},
        {"an earlier generation", 10, 1800000, kGeneration - 1, 0, false},
        {"a later generation", 10, 1800000, kGeneration + 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache.Clear();
        // The clock stands still in this loop, and full trims are spaced 5000 ms apart. With the
        // last trim at 0 and now at 1000000, each case gets its full trim.
        cache.LastTrimTick = 0;
        Add(u"other", 99, now);
        Add(u"k", 1, now - c.age, c.lifetime, c.generation, c.bytes);

        cache.Trim(kGeneration);

        EXPECT_EQ(c.kept ? std::set<int32_t>{1} : std::set<int32_t>{}, Indexes(u"k"));
        // A list left empty goes with its key; the other list stays.
        EXPECT_EQ(c.kept ? 2 : 1, cache.Keys.GetCount());
        EXPECT_EQ(std::set<int32_t>{99}, Indexes(u"other"));
    }
}

TEST_F(DidlCacheTest, AgesAreUnsignedAcrossTheTickWrap)
{
    // In 32-bit unsigned arithmetic 50 - 0xFFFFFFCE is 100, below the lifetime of 1000, although
    // the stored tick is numerically far larger than now.
    now = 50;
    // Used 100 ms before now, before the 32-bit tick count wrapped.
    Add(u"k", 1, 0xFFFFFFFFu - 49, 1000);

    cache.Trim(kGeneration);

    EXPECT_EQ(std::set<int32_t>{1}, Indexes(u"k"));
}

TEST_F(DidlCacheTest, FullTrimsOfAnUnchangedLibraryAreFiveSecondsApart)
{
    // This trim sets the start of the interval. The record added next is already expired, 200 ms
    // old with a lifetime of 100, so only the interval keeps it alive at 4999 ms; at 5000 ms it
    // goes.
    cache.Trim(kGeneration);
    Add(u"k", 1, now - 200, 100);

    now += 4999;
    cache.Trim(kGeneration);
    EXPECT_EQ(std::set<int32_t>{1}, Indexes(u"k")) << "trimmed again within 5000 ms";

    now += 1;
    cache.Trim(kGeneration);
    EXPECT_TRUE(Indexes(u"k").empty());
}

TEST_F(DidlCacheTest, ARecordTooBigOrANewGenerationTrimsAtOnce)
{
    struct Case {
        const char* name;
        size_t bytes;
        int32_t generation;
    };
    const Case cases[] = {
        {"a record of more than the byte bound", DidlCache::kMaxCachedBytes + 1, kGeneration},
        {"a new library generation", 0, kGeneration + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache.Clear();
        cache.Trim(kGeneration);
        Add(u"k", 1, now, 1800000, kGeneration, c.bytes);
        // Expired as well, so its removal in the first case shows that the big record set off a
        // full trim, and not just its own removal. In the second case both records are stale, 7
        // against 8.
        Add(u"k", 2, now - 200, 100);

        now += 10;
        cache.Trim(c.generation);

        EXPECT_TRUE(Indexes(u"k").empty());
    }
}

TEST(DidlBuffer, StartsWithRoomFor16KiBAndDoublesAsItGrows)
{
    DidlBuffer buffer;
    EXPECT_GE(buffer.Text().capacity(), DidlBuffer::kInitialCapacity);

    // Two blocks make 20000 characters, more than the initial 16384, so the buffer has to grow to
    // at least 32768.
    const std::string block(10000, 'x');
    buffer.Append(block);
    buffer.Append(block);
    buffer.Append("<end/>");

    EXPECT_EQ(20006u, buffer.GetLength());
    EXPECT_EQ(block + block + "<end/>", buffer.Text());
    EXPECT_GE(buffer.Text().capacity(), 2 * DidlBuffer::kInitialCapacity);
    buffer.Free();
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(BrowseResult, ANewEntryTakesTheNextPositionAlsoAfterTheOrderWasSorted)
{
    BrowseResult result;
    for (int i = 0; i < 10; ++i)
        AddTextEntry(XStr::FromInt64(i), 3, result);
    // Reversing leaves id 0 at the back of Order. The new id must therefore come from the number
    // of entries, 10, and not from the last id plus one, which would be 1 and already taken.
    std::reverse(result.Order.begin(), result.Order.end());

    ChildEntry& entry = AddChild(result);

    EXPECT_EQ(10, result.Order.back().Id);
    EXPECT_EQ(&entry, result.Entries[10].get());
    EXPECT_EQ(&entry, result.CurrentEntry);
    EXPECT_EQ(ChildEntry::LibraryTrack, entry.Kind);
    EXPECT_EQ(ChildEntry::TextLine, result.Entries[9]->Kind);
    EXPECT_EQ(3, result.Entries[9]->Parent);
}

TEST(EntryValues, KeepValuesInOrderAndJoinThem)
{
    struct Case {
        const char* name;
        std::vector<std::u16string> added;
        std::vector<std::u16string> expected;
        std::u16string joined;
    };
    // Joining puts a separator between neighbours even when they are empty, so three values always
    // give two separators. The value with U+0000 is built with an explicit length, since a plain
    // literal would already end at the zero.
    const Case cases[] = {
        {"none", {}, {}, u""},
        {"one", {u"Kim Dell"}, {u"Kim Dell"}, u"Kim Dell"},
        {"several", {u"Kim Dell", u"Mira Sol", u"Ann"}, {u"Kim Dell", u"Mira Sol", u"Ann"}, u"Kim Dell; Mira Sol; Ann"},
        {"empty values stay", {u"", u"B", u""}, {u"", u"B", u""}, u"; B; "},
        {"a value ends at U+0000", {std::u16string(u"Ab\0cd", 5), u"E"}, {u"Ab", u"E"}, u"Ab; E"},
        {"outside the BMP", {u"\U0001F3B5 Song"}, {u"\U0001F3B5 Song"}, u"\U0001F3B5 Song"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryValues added;
        XStrList list;
        for (const std::u16string& value : c.added) {
            added.Add(value);
            list.Add(XStr(std::u16string_view(value)).GetText());
        }
        EntryValues assigned;
        // Assign must replace what is there: this value may not show up in the count or in the
        // joined text.
        assigned.Add(u"left over");
        assigned.Assign(list);
        for (const EntryValues* values : {&added, &assigned}) {
            ASSERT_EQ(static_cast<int64_t>(c.expected.size()), values->GetCount());
            for (size_t i = 0; i < c.expected.size(); ++i)
                EXPECT_EQ(c.expected[i], values->At(static_cast<int64_t>(i)));
            EXPECT_EQ(c.joined, std::u16string(values->Join(u"; ").View()));
        }
        added.Clear();
        EXPECT_EQ(0, added.GetCount());
    }
}

} // namespace
