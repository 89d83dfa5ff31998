// The descriptor stream against TagLib's own file stream: the same random
// sequences of seeks and reads over files shorter and longer than the
// stream's block give the same bytes, positions and lengths.
#include "foundation/audio/internal/DescriptorStream.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <taglib/tfilestream.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <random>
#include <string>

namespace {

using DescriptorStreamTest = testsupport::TempFolderTest;

// The same size and seed give the same bytes, so a failing run can be repeated from the seed in
// its trace.
std::string Bytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

TEST_F(DescriptorStreamTest, SeeksAndReadsAnswerAsTagLibsFileStream)
{
    // A new seed for each run widens the coverage over time; the trace prints it with a failure,
    // and putting that number here replays the same sequence.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The sizes sit around the block boundary: empty, a single byte, well below one block, just
    // short of one, exactly one, and several blocks with a partial last one.
    for (const long size : {0L, 1L, 700L, DescriptorStream::kBlockBytes - 3, DescriptorStream::kBlockBytes,
                            3 * DescriptorStream::kBlockBytes + 1234}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        const std::string path = (dir() / ("file" + std::to_string(size))).string();
        std::ofstream(path, std::ios::binary) << Bytes(static_cast<size_t>(size), seed);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        DescriptorStream stream(fd);
        TagLib::FileStream reference(path.c_str(), true);
        ASSERT_TRUE(reference.isOpen());

        EXPECT_TRUE(stream.isOpen());
        EXPECT_TRUE(stream.readOnly());
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            switch (random() % 3) {
            case 0: {
                const auto where = static_cast<TagLib::IOStream::Position>(random() % 3);
                // Offsets run from -size - 32 to size + 31, so they reach beyond both ends of the
                // file. For 700 bytes the remainder is 0 to 1463, which gives -732 to 731.
                const long offset = static_cast<long>(random() % static_cast<uint32_t>(2 * size + 64)) - size - 32;
                stream.seek(offset, where);
                reference.seek(offset, where);
                break;
            }
            case 1: {
                // Short reads, reads about a block long, and reads longer
                // than the file (cut to its length when above 1 KiB).
                const unsigned long lengths[] = {random() % 40, random() % 2000,
                                                 static_cast<unsigned long>(DescriptorStream::kBlockBytes) - 5 +
                                                     random() % 10,
                                                 static_cast<unsigned long>(size) + random() % 5000, 1UL << 30};
                const unsigned long length = lengths[random() % 5];
                const TagLib::ByteVector read = stream.readBlock(length);
                const TagLib::ByteVector expected = reference.readBlock(length);
                // The sizes are compared first and fatally, because after a short read the two
                // streams would stand at different positions and the later steps would mean
                // nothing.
                ASSERT_EQ(expected.size(), read.size()) << "reading " << length;
                EXPECT_TRUE(expected == read) << "reading " << length;
                break;
            }
            default:
                EXPECT_EQ(reference.length(), stream.length());
                break;
            }
            // Checked after every step, including refused seeks and reads at the end of the file,
            // so the test stops at the step where the positions part.
            ASSERT_EQ(reference.tell(), stream.tell());
        }
        ::close(fd);
    }
}

TEST_F(DescriptorStreamTest, WritesAreRefusedAndTheDescriptorStaysOpen)
{
    const std::string path = (dir() / "file").string();
    std::ofstream(path, std::ios::binary) << "abcdef";
    // Opened for writing as well, so the refusal must come from the stream and not from the
    // descriptor's access mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The inner scope ends the stream's life before the descriptor is used again below.
        DescriptorStream stream(fd);
        stream.writeBlock(TagLib::ByteVector("xyz"));
        stream.insert(TagLib::ByteVector("xyz"), 1, 0);
        stream.removeBlock(0, 2);
        stream.truncate(1);
        stream.seek(0);
        // More is asked for than the file holds; the six original bytes show that none of the four
        // calls above changed the content or the length.
        EXPECT_EQ(TagLib::ByteVector("abcdef"), stream.readBlock(100));
    }

    char byte = 0;
    // pread takes its own offset, so the result does not depend on where the stream left the file
    // position.
    EXPECT_EQ(1, ::pread(fd, &byte, 1, 0)) << "the stream closed the caller's descriptor";
    EXPECT_EQ('a', byte);
    ::close(fd);
}

// Offsets that a damaged tag can make of its size fields: a seek to before
// the start or past what a long holds is refused and leaves the position
// where it was, even at the extremes of a long.
TEST_F(DescriptorStreamTest, SeeksOutOfRangeKeepThePosition)
{
    const std::string path = (dir() / "file").string();
    std::ofstream(path, std::ios::binary) << "abcdef";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr long kMin = std::numeric_limits<long>::min();
    constexpr long kMax = std::numeric_limits<long>::max();
    struct Case {
        long offset;
        TagLib::IOStream::Position from;
    };
    // Both the sum and its sign matter. From position 2 an offset of -3 gives -1, and from the end
    // of the 6 bytes -7 also gives -1; kMax added to 2 or 6 does not fit a long, and a signed
    // overflow would be undefined behaviour.
    const Case cases[] = {
        {kMin, TagLib::IOStream::Beginning}, {kMin, TagLib::IOStream::Current}, {kMin, TagLib::IOStream::End},
        {kMin + 1, TagLib::IOStream::End},   {-3, TagLib::IOStream::Current},   {-7, TagLib::IOStream::End},
        {kMax, TagLib::IOStream::Current},   {kMax, TagLib::IOStream::End},     {-1, TagLib::IOStream::Beginning},
    };
    DescriptorStream stream(fd);
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " from " + std::to_string(c.from));
        // Each case starts again from 2, since the read at the end of the previous one moved the
        // position to 4.
        stream.seek(2);
        stream.seek(c.offset, c.from);
        EXPECT_EQ(2, stream.tell());
        // The read shows that the next bytes really come from the kept position, not just that
        // tell reports it.
        EXPECT_EQ(TagLib::ByteVector("cd"), stream.readBlock(2));
    }
    ::close(fd);
}

} // namespace
