/*
 * Checks the eight-byte control messages at three levels: their encoding, their reading from a
 * stream, and their way through the control pipe. The stream test cuts known bytes into random
 * pieces and hands them to ReadControlMessages, which passes each whole message to a callback. The
 * pipe tests run a server whose handler uses the same reader and collects messages under a mutex,
 * while the test waits on a condition variable. They all share the one control pipe path, so a
 * server's lifetime decides whether a sender finds somebody listening.
 */
#include "server/common/ControlCommands.h"

#include "foundation/net/KTPipe.h"
#include "foundation/threads/KTStream.h"
#include "platform/RuntimeFolder.h"
#include "tests/support/ControlListener.h"
#include "tests/support/RuntimeTestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every test of this program shares one private runtime folder, set before
// anything asks for it.
const auto* const kRuntimeFolder = testing::AddGlobalTestEnvironment(new testsupport::RuntimeTestEnvironment);


TEST(ControlCommands, MessageLayout)
{
    // The letter is byte 0, bytes 1 to 3 are zero, and the instance follows as a 32-bit number
    // with its low byte first. So 258, which is 0x0102, becomes 2, 1, 0, 0. 65534 and -1 differ
    // only in the top two bytes, which shows that the full width is kept.
    struct Case {
        char letter;
        int32_t instance;
        std::array<uint8_t, 8> bytes;
    } const cases[] = {
        {'r', -1, {'r', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {'I', 0, {'I', 0, 0, 0, 0, 0, 0, 0}},
        {'S', 258, {'S', 0, 0, 0, 2, 1, 0, 0}},
        {'z', 65534, {'z', 0, 0, 0, 0xFE, 0xFF, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + std::to_string(c.instance));

        EXPECT_EQ(EncodeControlMessage(c.letter, c.instance), c.bytes);

        ControlMessage decoded = DecodeControlMessage(c.bytes.data());
        EXPECT_EQ(decoded.letter, c.letter);
        EXPECT_EQ(decoded.instance, c.instance);
    }
    const uint8_t noisy[8] = {'u', 9, 9, 9, 3, 0, 0, 0}; // bytes 1 to 3 are ignored
    EXPECT_EQ(DecodeControlMessage(noisy).letter, 'u');
    EXPECT_EQ(DecodeControlMessage(noisy).instance, 3);
}

// A stream that hands out its bytes in the chunk sizes it is given.
class ChunkedStream : public KT::streamIn {
public:
    ChunkedStream(std::string data, std::vector<size_t> chunks) : data_(std::move(data)), chunks_(std::move(chunks)) {}
    // Returns at most one chunk per call, and 0 once the data is used up, which read() and the
    // code under test take as the end.
    std::size_t readSome(void* buffer, std::size_t count) override
    {
        // The smallest of three limits wins: the room asked for, the bytes left, and the next
        // chunk. A chunk is used up even when count was the smaller one, and after the last chunk
        // only the first two limits apply. With chunks 5 and 11, a request for 8 gets 5, and a
        // following request for 3 gets 3.
        size_t n = std::min({count, data_.size() - pos_, next_ < chunks_.size() ? chunks_[next_++] : count});
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    // Joins chunks until count is reached, so a result below count means the data ended.
    std::size_t read(void* buffer, std::size_t count) override
    {
        size_t total = 0;
        while (total < count) {
            size_t n = readSome(static_cast<char*>(buffer) + total, count - total);
            if (n == 0)
                break;
            total += n;
        }
        return total;
    }

private:
    std::string data_;
    std::vector<size_t> chunks_;
    size_t pos_ = 0;
    size_t next_ = 0;
};

TEST(ControlCommands, WholeMessagesAreCarriedOutInOrderAndAShortTailIsDropped)
{
    auto bytes = [](char letter, int32_t n) {
        auto b = EncodeControlMessage(letter, n);
        return std::string(b.begin(), b.end());
    };
    // "Two and a half" is 18 bytes: two messages of eight and a tail of two that must not reach
    // the callback. Five bytes alone give no message at all.
    struct Case {
        const char* name;
        std::string data;
        const char* expected;
    } const cases[] = {
        {"five bytes then close", bytes('r', 1).substr(0, 5), ""},
        {"sixteen bytes", bytes('r', 1) + bytes('s', 2), "r1 s2 "},
        {"two and a half", bytes('I', 0) + bytes('z', -1) + "zz", "I0 z-1 "},
        {"nothing", "", ""},
    };
    std::mt19937 random(1234); // fixed seed: the splits are the same in every run
    for (const auto& c : cases) {
        for (int round = 0; round < 5; ++round) {
            std::vector<size_t> chunks;
            // Each piece is between 1 and what is left, so the pieces add up to the data size and
            // none is 0, which would look like the end of the stream. Empty data makes no pieces.
            for (size_t left = c.data.size(); left > 0;) {
                size_t n = std::uniform_int_distribution<size_t>(1, left)(random);
                chunks.push_back(n);
                left -= n;
            }
            // The split goes into the trace so that a failing round can be told from the others.
            std::string split;
            for (size_t n : chunks)
                split += std::to_string(n) + " ";
            SCOPED_TRACE(std::string(c.name) + ", split " + split);
            ChunkedStream in(c.data, chunks);
            std::vector<ControlMessage> seen;

            ReadControlMessages(in, [&](const ControlMessage& m) { seen.push_back(m); });

            EXPECT_EQ(DescribeControlMessages(seen), c.expected);
        }
    }
}

TEST(ControlCommands, PostedMessagesArriveInTheOrderPosted)
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ControlMessage> seen;
    // Declared after the mutex, the condition variable and the list because its handler refers to
    // them: locals are destroyed in reverse order, so the server goes first.
    KT::winPipeServer server(KT::controlPipePath(), [&](KT::streamIn& in, KT::streamOut&) {
        ReadControlMessages(in, [&](const ControlMessage& m) {
            std::lock_guard lock(mutex);
            seen.push_back(m);
            arrived.notify_all();
        });
    });

    PostControlMessage('r', 2);
    PostControlMessage('S', 3);
    PostControlMessage('z', -1);

    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so messages that arrived before this line are not
    // missed. The lock is still held when the list is printed on failure or compared below.
    ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return seen.size() == 3; })) << DescribeControlMessages(seen);
    EXPECT_EQ(DescribeControlMessages(seen), "r2 S3 z-1 ");
}

TEST(ControlCommands, PostingWithoutASupervisorReturnsAtOnceAndGivesUp)
{
    // The sender itself gives up after its 100 attempts 50 ms apart.
    auto sendBegin = std::chrono::steady_clock::now();
    SendControlPipeMessage(EncodeControlMessage('r', 0));
    auto spent = std::chrono::steady_clock::now() - sendBegin;
    // A hundred attempts have 99 pauses between them, 4950 ms, so 4500 ms leaves some slack below.
    // The upper limit is wide and only catches a sender that does not stop.
    EXPECT_GE(spent, 4500ms);
    EXPECT_LT(spent, 30s);

    // Posting returns while there is still no channel: the message reaches a
    // supervisor that comes only afterwards, from the sender's later attempts.
    // Had posting waited for the channel, it would have given up first.
    PostControlMessage('r', 7);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ControlMessage> seen;
    KT::winPipeServer server(KT::controlPipePath(), [&](KT::streamIn& in, KT::streamOut&) {
        ReadControlMessages(in, [&](const ControlMessage& m) {
            std::lock_guard lock(mutex);
            seen.push_back(m);
            arrived.notify_all();
        });
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, 30s, [&] { return !seen.empty(); })) << "posting must not wait for the channel";
    // Only the second message may show up: the one with instance 0 was given up before the server
    // existed and must not be delivered late.
    EXPECT_EQ(DescribeControlMessages(seen), "r7 ");
}

} // namespace
