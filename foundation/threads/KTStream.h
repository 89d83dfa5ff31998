#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The KT layer's byte streams: parsers and protocol code read and write
// through streamIn and streamOut, whatever lies beneath (memory, a part of
// another stream, a pipe or socket). Failures are KT exceptions; streams that
// can block watch the calling thread's current aborter (KTThread.h) and throw
// KT::user_abort once it is signalled.
namespace KT {

class streamIn {
public:
    virtual ~streamIn() = default;

    // Reads up to count bytes; fewer means the data ended.
    virtual std::size_t read(void* buffer, std::size_t count) = 0;
    // read, but throws KT::invalid_input when fewer than count bytes came.
    virtual std::size_t readExact(void* buffer, std::size_t count);
    // Discards up to count bytes through read, 256 bytes at a time, stopping
    // at the first short read; returns the bytes discarded.
    virtual std::uint64_t skip(std::uint64_t count);
    // skip, but throws KT::invalid_input when fewer bytes were skipped.
    virtual void skipExact(std::uint64_t count);
    // One read that may return fewer bytes than asked while more is still to
    // come; 0 means the end. By default beforeRead, then readRaw.
    virtual std::size_t readSome(void* buffer, std::size_t count);
    // By default read.
    virtual std::size_t readRaw(void* buffer, std::size_t count);
    // Like skip, through readRaw.
    virtual std::uint64_t skipRaw(std::uint64_t count);
    // A hook before readSome; does nothing here.
    virtual void beforeRead(void* buffer, std::size_t count) {}
    virtual bool isGood() { return true; }
};

class streamOut {
public:
    virtual ~streamOut() = default;

    // Writes all count bytes or throws.
    virtual void write(const void* buffer, std::size_t count) = 0;
    // write, then returns count.
    virtual std::size_t writeAll(const void* buffer, std::size_t count);
    virtual void flush() {}
    virtual bool isGood() { return true; }
};

// A seekable input stream.
class fileIn : public streamIn {
public:
    virtual bool isSeekable() = 0;
    virtual void seek(std::uint64_t position) = 0;
    virtual std::uint64_t getPosition() = 0;
    virtual std::uint64_t getSize() = 0;
    virtual bool isSequential() = 0;
};

// At most a budget of bytes of an inner stream (a box or chunk of a container
// format). The inner stream is not owned.
class streamInLimited : public streamIn {
public:
    streamInLimited(streamIn& inner, std::uint64_t budget) : budget_(budget), inner_(inner) {}

    std::size_t read(void* buffer, std::size_t count) override;
    // Throws KT::invalid_input before touching the inner stream when count
    // exceeds the budget.
    std::size_t readExact(void* buffer, std::size_t count) override;
    std::uint64_t skip(std::uint64_t count) override;
    void skipExact(std::uint64_t count) override;

    std::uint64_t budget() const { return budget_; }
    void addBudget(std::uint64_t count) { budget_ += count; }

private:
    std::uint64_t budget_;
    streamIn& inner_;
};

// Gives a limited stream count bytes of budget back when the scope ends (a
// parser that lent part of the outer budget to a nested box).
class RestoreLimitedBudget {
public:
    RestoreLimitedBudget(streamInLimited& stream, std::uint64_t count) : stream_(stream), count_(count) {}
    ~RestoreLimitedBudget() { stream_.addBudget(count_); }
    RestoreLimitedBudget(const RestoreLimitedBudget&) = delete;
    RestoreLimitedBudget& operator=(const RestoreLimitedBudget&) = delete;

private:
    streamInLimited& stream_;
    std::uint64_t count_;
};

// Replays bytes that were read ahead (a format probe) before the rest of the
// inner stream. Neither the prefix nor the inner stream is owned.
class streamPrefixed : public streamIn {
public:
    streamPrefixed(const void* prefix, std::size_t prefixLength, streamIn& inner)
        : prefix_(static_cast<const unsigned char*>(prefix)), left_(prefixLength), inner_(inner)
    {
    }

    // Gathers count bytes through readSome, checking the aborter before each
    // step; stops early only at the end of the data.
    std::size_t read(void* buffer, std::size_t count) override;
    // The prefix while any of it is left, then the inner stream's readSome.
    std::size_t readSome(void* buffer, std::size_t count) override;

private:
    const unsigned char* prefix_;
    std::size_t left_;
    streamIn& inner_;
};

// A read-only stream over a caller's memory block (not owned).
class fileInMemRef : public fileIn {
public:
    fileInMemRef(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}

    std::size_t read(void* buffer, std::size_t count) override;
    std::uint64_t skip(std::uint64_t count) override;
    bool isSeekable() override { return true; }
    // Throws KT::invalid_input past the end; the end itself is allowed.
    void seek(std::uint64_t position) override;
    std::uint64_t getPosition() override { return position_; }
    std::uint64_t getSize() override { return size_; }
    bool isSequential() override { return false; }

private:
    const unsigned char* data_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// An output stream that appends to a byte string in memory.
class streamOutMem : public streamOut {
public:
    void write(const void* buffer, std::size_t count) override;
    const std::string& data() const { return data_; }
    std::string take() { return std::move(data_); }

private:
    std::string data_;
};

// Transfers move at most this much per system call.
constexpr std::size_t maxTransferChunk = 16u * 1024 * 1024;

// A time limit in seconds as milliseconds for the transfers below: rounded to
// the nearest millisecond when above 0 (so 0.0004 s is 0 ms, which only
// succeeds at once); 0 or less means no limit (-1).
int transferLimitMs(double seconds);

// Reads count bytes from a pipe or socket, waiting with poll() at most
// milliseconds (-1: no limit) each time nothing is ready, and watching the
// calling thread's current aborter. Returns the total, below count only when
// the data ended (end of file, or the other end reset). Throws KT::user_abort
// when cancelled, KT::network_error_timeout when a wait runs out, a KT file
// exception for other failures. progress (optional) always holds the bytes
// placed in buffer so far, also when the call throws. The descriptor is
// switched to non-blocking mode.
std::size_t readOverlapped(int fd, void* buffer, std::size_t count, int milliseconds, std::size_t* progress = nullptr);

// Writes all count bytes, looping over partial writes, with the same waits,
// limit and cancellation as readOverlapped. Writing to a pipe or socket whose
// reader has gone throws KT::file_access_error (never SIGPIPE for a socket).
void writeOverlapped(int fd, const void* buffer, std::size_t count, int milliseconds);

// Input from a descriptor (not owned) with a time limit per wait in seconds
// (0 or less: none). Bytes that had arrived when a read was cancelled or timed
// out are kept and returned first by the next read, so none is lost.
class streamInOverlapped : public streamIn {
public:
    streamInOverlapped(int fd, double timeLimitSeconds) : fd_(fd), timeLimit_(timeLimitSeconds) {}
    std::size_t read(void* buffer, std::size_t count) override;

private:
    int fd_;
    double timeLimit_;
    std::string pending_;
};

// Output to a descriptor (not owned) with a time limit per wait in seconds.
class streamOutOverlapped : public streamOut {
public:
    streamOutOverlapped(int fd, double timeLimitSeconds) : fd_(fd), timeLimit_(timeLimitSeconds) {}
    void write(const void* buffer, std::size_t count) override;

private:
    int fd_;
    double timeLimit_;
};

} // namespace KT
