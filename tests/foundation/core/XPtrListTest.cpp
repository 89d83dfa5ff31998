/*
 * Checks XPtrList, a growing list of pointers, and XBuffer, a resizable block of bytes. The list
 * tests store small numbers disguised as pointers through P and Fill, then read them back as
 * numbers through Entries. They cover growth from the inline entries, edits at indexes inside and
 * outside the list, and sorting of a range. The buffer tests follow one block through Resize,
 * Assign and a move, watching when it is reused and how size, capacity, dataLength and position
 * change together.
 */
#include "foundation/core/XBuffer.h"
#include "foundation/core/XPtrList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes a pointer that serves only as a number to compare; it must not be dereferenced.
void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }

std::vector<uintptr_t> Entries(const XPtrList& list)
{
    std::vector<uintptr_t> out;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        out.push_back(reinterpret_cast<uintptr_t>(list.At(i)));
    return out;
}

void Fill(XPtrList& list, std::initializer_list<uintptr_t> values)
{
    for (uintptr_t v : values)
        list.Add(P(v));
}

// Strict order by numeric value, so equal entries compare false both ways. The third parameter
// receives the context pointer given to Sort and is not needed here.
bool LessThan(void* a, void* b, void*) { return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b); }

TEST(XPtrList, GrowsFromInlineEntriesByADoublingStep)
{
    XPtrList list;
    std::vector<int64_t> capacities;

    // The list starts with 16 entries and a step of 32. The 17th entry raises the capacity to 16 +
    // 32 = 48 and the step to 64, and the 49th raises them to 48 + 64 = 112 and 128. Stopping at
    // 49 therefore shows exactly two growths.
    for (uintptr_t i = 1; i <= 49; ++i) {
        list.Add(P(i));
        if (capacities.empty() || capacities.back() != list.GetCapacity())
            capacities.push_back(list.GetCapacity());
    }

    EXPECT_EQ(capacities, (std::vector<int64_t>{16, 48, 112}));
    EXPECT_EQ(list.GetGrowStep(), 128);
    ASSERT_EQ(list.GetCount(), 49);
    for (int64_t i = 0; i < 49; ++i)
        EXPECT_EQ(list.At(i), P(static_cast<uintptr_t>(i + 1)));
}

TEST(XPtrList, GrowStepStopsAtItsCeiling)
{
    XPtrList list;
    std::vector<int64_t> steps;

    for (int i = 0; i < 16; ++i) {
        list.Grow();
        steps.push_back(list.GetGrowStep());
    }

    // The step after the first call is 64, so after the 13th it is 64 * 4096 = 262144. Doubling
    // again would give 524288, which is cut to 500000 and stays there.
    EXPECT_EQ(steps[12], 262144);
    EXPECT_EQ(steps[13], 500000);
    EXPECT_EQ(steps[15], 500000);
}

TEST(XPtrList, ResetReturnsToInlineEntries)
{
    XPtrList list;
    for (uintptr_t i = 1; i <= 40; ++i)
        list.Add(P(i));

    // The 40 entries had raised the capacity to 48. Reset also puts the step back to 32, so the
    // next growth follows the same path as in a new list.
    list.Reset();

    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetCapacity(), 16);
    EXPECT_EQ(list.GetGrowStep(), 32);
}

TEST(XPtrList, InsertAtAppendsForMinusOneAndIndexesBeyondTheEnd)
{
    // A negative index or one at or past the count appends; it leaves no gap and is not an error.
    struct Case {
        const char* name;
        int64_t index;
        std::vector<uintptr_t> expected;
    } const cases[] = {
        {.name = "minus one", .index = -1, .expected = {1, 2, 3, 9}},
        {.name = "other negative", .index = -7, .expected = {1, 2, 3, 9}},
        {.name = "count", .index = 3, .expected = {1, 2, 3, 9}},
        {.name = "count + 5", .index = 8, .expected = {1, 2, 3, 9}},
        {.name = "front", .index = 0, .expected = {9, 1, 2, 3}},
        {.name = "middle", .index = 2, .expected = {1, 2, 9, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XPtrList list;
        Fill(list, {1, 2, 3});

        list.InsertAt(c.index, P(9));

        EXPECT_EQ(Entries(list), c.expected);
    }
}

TEST(XPtrList, InsertAtGrowsAFullList)
{
    XPtrList list;
    for (uintptr_t i = 1; i <= 16; ++i)
        list.Add(P(i));

    // With 16 of 16 entries in use, the list must grow before it shifts everything up by one; the
    // old last entry ends at index 16.
    list.InsertAt(0, P(100));

    EXPECT_EQ(list.GetCapacity(), 48);
    EXPECT_EQ(list.GetCount(), 17);
    EXPECT_EQ(list.At(0), P(100));
    EXPECT_EQ(list.At(16), P(16));
}

TEST(XPtrList, RemoveAtIgnoresIndexesOutsideTheList)
{
    // Valid indexes run from 0 to count - 1. Unlike InsertAt, which appends for an index outside
    // the list, RemoveAt then changes nothing.
    struct Case {
        const char* name;
        int64_t index;
        std::vector<uintptr_t> expected;
    } const cases[] = {
        {.name = "negative", .index = -1, .expected = {1, 2, 3}},
        {.name = "count", .index = 3, .expected = {1, 2, 3}},
        {.name = "first", .index = 0, .expected = {2, 3}},
        {.name = "last", .index = 2, .expected = {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XPtrList list;
        Fill(list, {1, 2, 3});

        list.RemoveAt(c.index);

        EXPECT_EQ(Entries(list), c.expected);
    }
}

TEST(XPtrList, RemoveNullsKeepsTheOrder)
{
    XPtrList list;
    Fill(list, {5, 0, 7, 0});

    // Returns how many entries were dropped; the others close up in their old order.
    const int64_t removed = list.RemoveNulls();

    EXPECT_EQ(removed, 2);
    EXPECT_EQ(Entries(list), (std::vector<uintptr_t>{5, 7}));
}

TEST(XPtrList, ContainsSearchesLinearly)
{
    XPtrList list;
    Fill(list, {4, 8});

    EXPECT_TRUE(list.Contains(P(8)));
    EXPECT_FALSE(list.Contains(P(5)));
}

TEST(XPtrList, SortOrdersTheGivenRange)
{
    // Both bounds are inclusive, and -1 for both means the whole list. Sorting 1 to 2 of {3, 2, 1}
    // leaves the 3 alone and gives {3, 1, 2}. A last index equal to the count is out of range and
    // leaves the list unsorted instead of being cut to fit.
    struct Case {
        const char* name;
        std::vector<uintptr_t> input;
        int64_t first;
        int64_t last;
        std::vector<uintptr_t> expected;
    } const cases[] = {
        {.name = "whole list", .input = {3, 1, 2}, .first = -1, .last = -1, .expected = {1, 2, 3}},
        {.name = "tail range", .input = {3, 2, 1}, .first = 1, .last = 2, .expected = {3, 1, 2}},
        {.name = "empty list", .input = {}, .first = -1, .last = -1, .expected = {}},
        {.name = "first equals last", .input = {3, 2, 1}, .first = 1, .last = 1, .expected = {3, 2, 1}},
        {.name = "last beyond count", .input = {3, 2, 1}, .first = 0, .last = 3, .expected = {3, 2, 1}},
        {.name = "duplicates", .input = {2, 1, 2, 1, 2}, .first = -1, .last = -1, .expected = {1, 1, 2, 2, 2}},
        {.name = "one entry", .input = {7}, .first = -1, .last = -1, .expected = {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XPtrList list;
        for (uintptr_t v : c.input)
            list.Add(P(v));

        list.Sort(LessThan, nullptr, c.first, c.last);

        EXPECT_EQ(Entries(list), c.expected);
    }
}

TEST(XPtrList, SortHandlesManyEntries)
{
    XPtrList list;
    uint32_t seed = 12345; // fixed seed: the same order on every run
    std::vector<uintptr_t> expected;
    for (int i = 0; i < 5000; ++i) {
        // The unsigned arithmetic wraps by definition, so the sequence is the same on each
        // platform. The shift drops the low bits, which repeat quickly in this kind of generator.
        // Only 1000 different values for 5000 entries guarantee many duplicates, and the + 1 keeps
        // null out.
        seed = seed * 1103515245u + 12345u;
        const uintptr_t v = (seed >> 8) % 1000 + 1;
        list.Add(P(v));
        expected.push_back(v);
    }
    std::sort(expected.begin(), expected.end());

    list.Sort(LessThan, nullptr);

    EXPECT_EQ(Entries(list), expected);
}

TEST(XBuffer, NewBufferIsAllZero)
{
    XBuffer buffer;

    // A new buffer owns no block; memory comes with the first Resize or Assign.
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.dataLength, 0u);
    EXPECT_EQ(buffer.position, 0u);
}

TEST(XBuffer, ResizeToZeroAllocatesOneByte)
{
    XBuffer buffer;

    // Size 0 still yields a real block of one byte, so a null data pointer can't be mistaken for
    // an empty but allocated buffer.
    const bool ok = buffer.Resize(0, XBuffer::Keep::No, XBuffer::Zero::No);

    EXPECT_TRUE(ok);
    EXPECT_NE(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 1u);
}

TEST(XBuffer, ResizeKeepsContentAndLowersPositions)
{
    XBuffer buffer;
    ASSERT_TRUE(buffer.Resize(50, XBuffer::Keep::No, XBuffer::Zero::No));
    for (int i = 0; i < 50; ++i)
        buffer.GetData()[i] = static_cast<uint8_t>(i + 1);

    // The extra 10 bytes count towards the size, giving 110. The old block of 50 is too small, so
    // Keep::Yes has to carry its content over.
    ASSERT_TRUE(buffer.Resize(100, XBuffer::Keep::Yes, XBuffer::Zero::No, 10));

    EXPECT_EQ(buffer.GetSize(), 110u);
    EXPECT_EQ(buffer.GetCapacity(), 110u);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(buffer.GetData()[i], i + 1) << "byte " << i;

    const uint8_t* block = buffer.GetData();
    buffer.dataLength = 100;
    buffer.position = 90;
    // 80 fits into the capacity of 110, so the block is reused and nothing is copied or cleared,
    // even with Keep::No. dataLength and position lay beyond the new size and are lowered to it.
    ASSERT_TRUE(buffer.Resize(80, XBuffer::Keep::No, XBuffer::Zero::No));

    EXPECT_EQ(buffer.GetData(), block);
    EXPECT_EQ(buffer.GetSize(), 80u);
    EXPECT_EQ(buffer.GetCapacity(), 110u);
    EXPECT_EQ(buffer.dataLength, 80u);
    EXPECT_EQ(buffer.position, 80u);
    EXPECT_EQ(buffer.GetData()[49], 50);
}

TEST(XBuffer, ResizeWithZeroClearsTheSize)
{
    XBuffer buffer;
    ASSERT_TRUE(buffer.Resize(8, XBuffer::Keep::No, XBuffer::Zero::No));
    std::memset(buffer.GetData(), 0xAB, 8);

    ASSERT_TRUE(buffer.Resize(6, XBuffer::Keep::No, XBuffer::Zero::Yes));

    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buffer.GetData()[i], 0) << "byte " << i;
    // Only the 6 bytes of the new size are cleared. Byte 6 lies past the size but still inside the
    // 8 allocated bytes, so it keeps its old value.
    EXPECT_EQ(buffer.GetData()[6], 0xAB);
}

TEST(XBuffer, AssignCopiesAndSetsTheDataLength)
{
    XBuffer buffer;

    // The third argument reserves room after the data: the size becomes 5 + 3 = 8, while
    // dataLength counts only the 5 copied bytes.
    ASSERT_TRUE(buffer.Assign("hello", 5, 3));

    EXPECT_EQ(buffer.GetSize(), 8u);
    EXPECT_EQ(buffer.dataLength, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), 5), "hello");

    const uint8_t* block = buffer.GetData();
    // Position 7 lies past the 2 bytes assigned next, so Assign has to lower it to 2.
    buffer.position = 7;
    ASSERT_TRUE(buffer.Assign("ab", 2));

    EXPECT_EQ(buffer.GetData(), block);
    EXPECT_EQ(buffer.GetSize(), 2u);
    EXPECT_EQ(buffer.dataLength, 2u);
    EXPECT_EQ(buffer.position, 2u);
}

TEST(XBuffer, AssignFromItsOwnContentWhileGrowing)
{
    XBuffer buffer;
    ASSERT_TRUE(buffer.Assign("abcdef", 6));

    // The source points into the buffer's own block, and 4 + 100 bytes force a larger one. The old
    // block must therefore stay alive until the bytes have been copied.
    ASSERT_TRUE(buffer.Assign(buffer.GetData() + 2, 4, 100));

    EXPECT_EQ(buffer.GetSize(), 104u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), 4), "cdef");
}

TEST(XBuffer, MoveTakesTheBlock)
{
    XBuffer source;
    ASSERT_TRUE(source.Assign("xyz", 3));

    XBuffer target(std::move(source));

    // The moved-from buffer is read on purpose: it must have given up its pointer, or both objects
    // would own the same block.
    EXPECT_EQ(source.GetData(), nullptr);
    EXPECT_EQ(source.GetSize(), 0u);
    EXPECT_EQ(target.dataLength, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.GetData()), 3), "xyz");
}

} // namespace
