/*
 * Checks a byte queue for PCM audio through its public calls: blocks go in through Append, copied
 * or borrowed, and come out as views through Take. Each test builds its own queue and blocks, so
 * nothing carries over between them. The borrowing tests free the caller's memory after Compact
 * and then go on using the queue. The last test mixes the calls at random and compares the output
 * with a separate record of what went in.
 */
#include "foundation/audio/PcmFifo.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

using pcmtest::BytesOf;
using pcmtest::Plain;

TEST(PcmFifo, TakeFromAnEmptyQueueGivesAnEmptyView)
{
    PcmFifo fifo;

    // A count of -1 asks for everything queued, which is nothing here.
    PcmBuffer& view = fifo.Take(-1);

    EXPECT_EQ(view.GetLength(), 0u);
    EXPECT_EQ(fifo.GetAvailable(), 0u);
}

TEST(PcmFifo, AppendedBytesComeOutInOrder)
{
    const WaveFormat format = Plain(1, 1, 8000, 8);
    PcmBuffer a = pcmtest::Block(format, {1, 2, 3});
    PcmBuffer b = pcmtest::Block(format, {4, 5, 6, 7});
    PcmFifo fifo;

    fifo.Append(a, PcmBuffer::Borrow::No);
    // The borrowed block joins a queue that already holds copied bytes, and the two must read as
    // one run: 3 + 4 = 7 bytes, of which Take(2) leaves 5.
    fifo.Append(b, PcmBuffer::Borrow::Yes);

    EXPECT_EQ(fifo.GetAvailable(), 7u);
    EXPECT_EQ(BytesOf(fifo.Take(2)), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(BytesOf(fifo.Take(-1)), (std::vector<uint8_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(fifo.Take(10).GetLength(), 0u);
}

TEST(PcmFifo, TheQueueTakesTheFormatOfWhatIsAppended)
{
    PcmBuffer stereo = pcmtest::Block(Plain(1, 2, 44100, 16), {1, 2, 3, 4});
    PcmBuffer formatless = pcmtest::Block(WaveFormat(), {5, 6, 7, 8});
    PcmFifo fifo;

    fifo.Append(stereo, PcmBuffer::Borrow::No);
    // A block with an empty format must not wipe the format taken from the stereo block.
    fifo.Append(formatless, PcmBuffer::Borrow::No);

    EXPECT_EQ(fifo.GetFormat()->nChannels, 2);
    EXPECT_EQ(fifo.Take(-1).format->nSamplesPerSec, 44100u);
}

TEST(PcmFifo, BorrowsUntilCompacted)
{
    // The caller's memory on the heap, freed after Compact: any later use of
    // it by the queue is a use after free.
    auto memory = std::make_unique<std::vector<uint8_t>>(std::vector<uint8_t>{10, 11, 12, 13, 14, 15});
    PcmBuffer block;
    ASSERT_TRUE(block.Attach(memory->data(), 6, Plain(1, 1, 8000, 8), PcmBuffer::Borrow::Yes));
    PcmFifo fifo;

    fifo.Append(block, PcmBuffer::Borrow::Yes);
    // Equal pointers prove that the view lies in the caller's memory and nothing was copied.
    EXPECT_EQ(fifo.Take(1).GetData(), memory->data());
    fifo.Compact(0);
    block.Clear();
    memory.reset();

    PcmBuffer& rest = fifo.Take(-1);
    EXPECT_EQ(BytesOf(rest), (std::vector<uint8_t>{11, 12, 13, 14, 15}));
}

TEST(PcmFifo, CompactOfAnEmptyBorrowedQueueForgetsTheMemory)
{
    auto memory = std::make_unique<std::vector<uint8_t>>(8, 1);
    PcmBuffer block;
    ASSERT_TRUE(block.Attach(memory->data(), 8, Plain(1, 1, 8000, 8), PcmBuffer::Borrow::Yes));
    PcmFifo fifo;
    fifo.Append(block, PcmBuffer::Borrow::Yes);
    (void)fifo.Take(-1);

    // All 8 bytes are taken, so there is nothing left to copy, yet the queue still has to drop its
    // pointer.
    fifo.Compact(0);
    block.Clear();
    memory.reset();

    EXPECT_EQ(fifo.Take(-1).GetData(), nullptr);
    PcmBuffer next = pcmtest::Block(Plain(1, 1, 8000, 8), {9});
    fifo.Append(next, PcmBuffer::Borrow::No);
    EXPECT_EQ(BytesOf(fifo.Take(-1)), (std::vector<uint8_t>{9}));
}

TEST(PcmFifo, RandomAppendsAndTakesKeepEveryByte)
{
    std::random_device seeder;
    const unsigned seed = seeder();
    std::printf("PcmFifo random appends and takes from seed %u\n", seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    const WaveFormat format = Plain(1, 1, 8000, 8);
    PcmFifo fifo;
    std::deque<uint8_t> expected;
    std::vector<uint8_t> taken, wanted;
    // Wraps from 255 to 0; a lost or repeated byte shifts all that follow.
    uint8_t next = 0;

    for (int round = 0; round < 400; ++round) {
        // Lengths run from 0 to 299, so empty blocks are appended too.
        std::vector<uint8_t> bytes(random() % 300);
        for (uint8_t& b : bytes)
            b = next++;
        PcmBuffer block = pcmtest::Block(format, bytes);
        fifo.Append(block, random() % 2 ? PcmBuffer::Borrow::Yes : PcmBuffer::Borrow::No);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        // Copied out at once, before Compact can disturb the view. Asking for up to 399 bytes
        // often empties the queue.
        const std::vector<uint8_t> out = BytesOf(fifo.Take(random() % 400));
        taken.insert(taken.end(), out.begin(), out.end());
        // The block goes away after this round, so a borrowing queue compacts.
        fifo.Compact(static_cast<uint32_t>(random() % 100));
    }
    const std::vector<uint8_t> rest = BytesOf(fifo.Take(-1));
    taken.insert(taken.end(), rest.begin(), rest.end());

    wanted.assign(expected.begin(), expected.end());
    EXPECT_EQ(taken, wanted);
    EXPECT_EQ(fifo.GetAvailable(), 0u);
}

} // namespace
