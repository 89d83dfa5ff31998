/*
 * Checks a vector allocator that gives blocks from kOwnPagesBytes upwards a memory mapping of
 * their own. One test sends vectors of sizes around that threshold through fill, move and release;
 * the other looks the blocks up in the process's own map list before and after they are freed.
 */
#include "platform/PageAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using PageVector = std::vector<uint8_t, platform::PageAllocator<uint8_t>>;

// Whether an address lies in a mapping of /proc/self/maps that begins at it.
[[maybe_unused]] bool IsMappingStart(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto wanted = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        // A line begins with the range in hex, as in "7f12a000-7f12b000", and only the part before
        // the dash is compared.
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == wanted)
            return true;
    }
    return false;
}

TEST(PageAllocator, BuffersOfEverySizeHoldWhatIsWrittenAndMoveWhole)
{
    const size_t sizes[] = {0, 1, 4095, platform::kOwnPagesBytes - 1, platform::kOwnPagesBytes,
                            3 * platform::kOwnPagesBytes + 17};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        PageVector buffer;

        buffer.assign(size, 0);
        // Marks run from 1 to 251 and are never 0, so a lost one shows against the zero fill: at
        // 997 the mark is 997 % 251 + 1 = 245.
        for (size_t i = 0; i < size; i += 997)
            buffer[i] = static_cast<uint8_t>(i % 251 + 1);
        const uint8_t* data = buffer.data();
        PageVector moved = std::move(buffer);

        EXPECT_EQ(size, moved.size());
        EXPECT_EQ(data, moved.data()) << "a move keeps the block";
        for (size_t i = 0; i < size; ++i) {
            const uint8_t expected = i % 997 == 0 ? static_cast<uint8_t>(i % 251 + 1) : 0;
            if (moved[i] != expected) {
                ADD_FAILURE() << "byte " << i << " is " << int(moved[i]) << ", not " << int(expected);
                break;
            }
        }
        moved.clear();
        // clear keeps the capacity; only this call gives the block back to the allocator.
        moved.shrink_to_fit();
        EXPECT_EQ(0u, moved.capacity());
    }
}

TEST(PageAllocator, ALargeBlockIsAMappingOfItsOwnUntilItIsFreed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer every block comes from its checked heap";
#else
    platform::PageAllocator<uint8_t> allocator;
    uint8_t* small = allocator.allocate(4096);
    uint8_t* large = allocator.allocate(platform::kOwnPagesBytes);

    EXPECT_FALSE(IsMappingStart(small));
    EXPECT_TRUE(IsMappingStart(large));

    // The size must be the one allocated. Afterwards large serves only as a number to look up and
    // is never read through.
    allocator.deallocate(large, platform::kOwnPagesBytes);
    allocator.deallocate(small, 4096);
    EXPECT_FALSE(IsMappingStart(large)) << "the pages went back to the system";
#endif
}

} // namespace
