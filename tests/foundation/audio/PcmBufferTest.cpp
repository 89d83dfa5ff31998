/*
 * Checks who owns a PCM block's memory and how its length, capacity and format change together. A
 * buffer either borrows the caller's memory or holds its own, and the tests tell the two apart by
 * comparing data pointers and by changing the source afterwards. Length counts the valid bytes and
 * stays within the capacity, so several tests raise it with SetLength to look at memory that was
 * filled but not yet counted as content.
 */
#include "foundation/audio/PcmBuffer.h"
#include "tests/foundation/audio/PcmFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using pcmtest::BytesOf;
using pcmtest::Plain;

// Neighbouring bytes differ and the pattern repeats only after 256 bytes. The first zero comes at
// index 73 (73 * 7 + 1 = 512), so the ramps used here, at most 64 bytes long, cannot be mistaken
// for cleared memory.
std::vector<uint8_t> Ramp(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(PcmBuffer, AttachBorrowsCopiesOrPreparesMemory)
{
    std::vector<uint8_t> memory = Ramp(64);
    const WaveFormat format = Plain(1, 2, 44100, 16);

    PcmBuffer borrowed;
    ASSERT_TRUE(borrowed.Attach(memory.data(), 64, format, PcmBuffer::Borrow::Yes));
    PcmBuffer copied;
    ASSERT_TRUE(copied.Attach(memory.data(), 64, format, PcmBuffer::Borrow::No));
    PcmBuffer prepared;
    // Without memory to borrow, Borrow::Yes still yields a block of the buffer's own with the
    // length already set; its content is not checked.
    ASSERT_TRUE(prepared.Attach(nullptr, 64, format, PcmBuffer::Borrow::Yes));

    EXPECT_EQ(borrowed.GetData(), memory.data());
    EXPECT_TRUE(borrowed.IsBorrowed());
    EXPECT_EQ(borrowed.GetCapacity(), 64u);
    EXPECT_NE(copied.GetData(), memory.data());
    EXPECT_FALSE(copied.IsBorrowed());
    EXPECT_EQ(BytesOf(copied), memory);
    EXPECT_NE(prepared.GetData(), nullptr);
    EXPECT_FALSE(prepared.IsBorrowed());
    EXPECT_GE(prepared.GetCapacity(), 64u);
    for (const PcmBuffer* b : {&borrowed, &copied, &prepared}) {
        EXPECT_EQ(b->GetLength(), 64u);
        // 16-bit stereo takes 4 bytes a frame, so 64 bytes are 16 frames.
        EXPECT_EQ(b->GetFrames(), 16u);
        EXPECT_EQ(b->format->nBlockAlign, 4);
    }
}

TEST(PcmBuffer, AttachCopiesFromItsOwnStorage)
{
    const std::vector<uint8_t> bytes = Ramp(32);
    PcmBuffer buffer = pcmtest::Block(Plain(1, 1, 8000, 8), bytes);

    // The source lies inside the buffer's own block, so its bytes must be copied before that block
    // is released or overwritten.
    ASSERT_TRUE(buffer.Attach(buffer.GetData() + 8, 16, buffer.format, PcmBuffer::Borrow::No));

    EXPECT_EQ(BytesOf(buffer), std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 24));
}

TEST(PcmBuffer, ResizeTakesOverBorrowedContent)
{
    std::vector<uint8_t> memory = Ramp(40);
    PcmBuffer buffer;
    ASSERT_TRUE(buffer.Attach(memory.data(), 40, Plain(1, 2, 44100, 16), PcmBuffer::Borrow::Yes));

    ASSERT_TRUE(buffer.Resize(400, PcmBuffer::Fill::No, PcmBuffer::Keep::Yes));
    // Wiping the caller's memory shows that the content was copied: a buffer still reading from it
    // would now return zeros.
    std::fill(memory.begin(), memory.end(), 0);

    EXPECT_FALSE(buffer.IsBorrowed());
    EXPECT_NE(buffer.GetData(), memory.data());
    EXPECT_GE(buffer.GetCapacity(), 400u);
    EXPECT_EQ(BytesOf(buffer), Ramp(40));
}

TEST(PcmBuffer, ResizeWithoutKeepEmptiesAndSilenceFills)
{
    struct Case {
        const char* name;
        uint16_t bits;
        uint8_t silence;
    };
    const Case cases[] = {{"8-bit silence is 128", 8, 128}, {"16-bit silence is 0", 16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmBuffer buffer = pcmtest::Block(Plain(1, 1, 8000, c.bits), Ramp(20));

        ASSERT_TRUE(buffer.Resize(100, PcmBuffer::Fill::Silence, PcmBuffer::Keep::No));

        // The filled bytes do not count as content; the length has to be raised before they can be
        // read.
        EXPECT_EQ(buffer.GetLength(), 0u);
        buffer.SetLength(100);
        EXPECT_EQ(BytesOf(buffer), std::vector<uint8_t>(100, c.silence));
    }
}

TEST(PcmBuffer, SetLengthStaysWithinTheCapacity)
{
    PcmBuffer buffer;
    ASSERT_TRUE(buffer.AllocateFrames(10, Plain(1, 2, 44100, 16)));

    buffer.SetLength(1000);

    // Ten frames of 4 bytes need 40, so the 1000 asked for is cut to whatever was allocated.
    EXPECT_EQ(buffer.GetLength(), buffer.GetCapacity());
}

TEST(PcmBuffer, AllocateFramesRefusesMoreThanFourGigabytes)
{
    PcmBuffer buffer = pcmtest::Block(Plain(1, 8, 44100, 32), Ramp(64));

    // 200,000,000 frames of 8 * 4 bytes are 6,400,000,000 bytes. Reduced to 32 bits that would be
    // 2,105,032,704, a size that looks valid but is far too small, so the product has to be
    // checked in a wider type.
    EXPECT_FALSE(buffer.AllocateFrames(200'000'000, buffer.format));

    // The block held before the call is given up as well, so a caller cannot count on the old
    // content after a failure.
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(PcmBuffer, MakeSilenceHoldsSixteenThousandFramesOfSilence)
{
    struct Case {
        const char* name;
        WaveFormat format;
        uint8_t silence;
    };
    const Case cases[] = {
        {"U8 stereo", Plain(1, 2, 22050, 8), 128},
        {"S24 6 channels", Plain(1, 6, 96000, 24), 0},
        {"F64 mono", Plain(3, 1, 48000, 64), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        PcmBuffer silence = PcmBuffer::MakeSilence(c.format);

        EXPECT_EQ(silence.GetLength(), 0u);
        // For 6 channels of 24 bits a frame is 18 bytes, which makes 16384 * 18 = 294,912.
        ASSERT_EQ(silence.GetCapacity(), 16384u * c.format.FrameBytes());
        silence.SetLength(silence.GetCapacity());
        const std::vector<uint8_t> bytes = BytesOf(silence);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == c.silence; }));
    }
}

TEST(PcmBuffer, CopyIsAViewOfTheSameMemory)
{
    PcmBuffer owner = pcmtest::Block(Plain(1, 2, 44100, 16), Ramp(16));
    PcmBuffer view;

    // The view owns nothing, so it may be used only while the owner keeps this block.
    view.Copy(owner);

    EXPECT_EQ(view.GetData(), owner.GetData());
    EXPECT_EQ(view.GetLength(), 16u);
    EXPECT_TRUE(view.IsBorrowed());
    EXPECT_EQ(view.format->nSamplesPerSec, 44100u);
}

TEST(PcmBuffer, ClearEmptiesEverything)
{
    PcmBuffer buffer = pcmtest::Block(Plain(1, 2, 44100, 16), Ramp(16));

    buffer.Clear();

    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetLength(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.format->nChannels, 0);
}

TEST(PcmBuffer, ViewCountsWholeFrames)
{
    // 34 bytes at 6 bytes a frame are 5 whole frames; the 4 bytes left over are not counted.
    PcmBuffer buffer = pcmtest::Block(Plain(1, 2, 48000, 24), Ramp(6 * 5 + 4));

    const PcmSampleView view(buffer);

    EXPECT_EQ(view.frames, 5u);
    EXPECT_EQ(view.channels, 2u);
    EXPECT_EQ(view.layout, SampleLayout::S24);
    EXPECT_EQ(view.data, buffer.GetData());
}

} // namespace
