/*
 * Implements the byte streams in two groups: adapters over memory or another stream, and transfers
 * on a descriptor. A short count from read means the data ended, and the exact variants turn it
 * into invalid_input. The descriptor streams hand their work to readOverlapped and
 * writeOverlapped, which try the system call first and poll only when it would block, checking the
 * thread's aborter on each round.
 */
#include "foundation/threads/KTStream.h"

#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KT {

std::size_t streamIn::readExact(void* buffer, std::size_t count)
{
    if (read(buffer, count) < count)
        throw invalid_input();
    return count;
}

namespace {

template <typename ReadFunction>
std::uint64_t skipThrough(std::uint64_t count, ReadFunction readStep)
{
    unsigned char scratch[256];
    std::uint64_t done = 0;
    while (done < count) {
        // A count of 600 is asked for as 256, 256 and 88. The minimum is taken in 64 bits, so a
        // large count is not cut before it is compared.
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, sizeof scratch));
        std::size_t got = readStep(scratch, ask);
        done += got;
        if (got < ask)
            break;
    }
    return done;
}

} // namespace

std::uint64_t streamIn::skip(std::uint64_t count)
{
    return skipThrough(count, [this](void* b, std::size_t n) { return read(b, n); });
}

void streamIn::skipExact(std::uint64_t count)
{
    if (skip(count) < count)
        throw invalid_input();
}

std::size_t streamIn::readSome(void* buffer, std::size_t count)
{
    beforeRead(buffer, count);
    return readRaw(buffer, count);
}

// By default readSome ends up here and then in read. A class whose read gathers through readSome,
// as streamPrefixed does, must override readSome or readRaw, or the calls would never end.
std::size_t streamIn::readRaw(void* buffer, std::size_t count)
{
    return read(buffer, count);
}

std::uint64_t streamIn::skipRaw(std::uint64_t count)
{
    return skipThrough(count, [this](void* b, std::size_t n) { return readRaw(b, n); });
}

std::size_t streamOut::writeAll(const void* buffer, std::size_t count)
{
    write(buffer, count);
    return count;
}

std::size_t streamInLimited::read(void* buffer, std::size_t count)
{
    // A spent budget asks for 0 bytes and so reads as the end of the data, even while the inner
    // stream has more.
    std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(count, budget_));
    std::size_t got = inner_.read(buffer, ask);
    budget_ -= got;
    return got;
}

std::size_t streamInLimited::readExact(void* buffer, std::size_t count)
{
    if (count > budget_)
        throw invalid_input();
    inner_.readExact(buffer, count);
    // Charged only once the inner call has returned: when it throws, the budget stays as it was.
    budget_ -= count;
    return count;
}

std::uint64_t streamInLimited::skip(std::uint64_t count)
{
    std::uint64_t got = inner_.skip(std::min(count, budget_));
    budget_ -= got;
    return got;
}

void streamInLimited::skipExact(std::uint64_t count)
{
    if (count > budget_)
        throw invalid_input();
    inner_.skipExact(count);
    budget_ -= count;
}

std::size_t streamPrefixed::read(void* buffer, std::size_t count)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        checkAbort();
        // With 4 prefix bytes left and 10 asked for, the first step gives 4 and the next asks the
        // inner stream for 6.
        std::size_t got = readSome(out + total, count - total);
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

std::size_t streamPrefixed::readSome(void* buffer, std::size_t count)
{
    // One call never mixes the two sources, so prefix bytes are handed over without waiting for
    // the inner stream.
    if (left_ == 0)
        return inner_.readSome(buffer, count);
    std::size_t n = std::min(count, left_);
    std::memcpy(buffer, prefix_, n);
    prefix_ += n;
    left_ -= n;
    return n;
}

std::size_t fileInMemRef::read(void* buffer, std::size_t count)
{
    // position_ never passes size_, since seek refuses that and read and skip clamp, so the
    // subtraction cannot wrap.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - position_));
    if (n > 0)
        std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

std::uint64_t fileInMemRef::skip(std::uint64_t count)
{
    std::uint64_t n = std::min(count, size_ - position_);
    position_ += n;
    return n;
}

void fileInMemRef::seek(std::uint64_t position)
{
    if (position > size_)
        throw invalid_input();
    position_ = position;
}

void streamOutMem::write(const void* buffer, std::size_t count)
{
    data_.append(static_cast<const char*>(buffer), count);
}

int transferLimitMs(double seconds)
{
    // Written as a negation so that NaN also means no limit.
    if (!(seconds > 0))
        return -1;
    // Half a millisecond rounds up: 0.0625 s is 62.5 ms and becomes 63. The cap is applied while
    // the value is still a double, because converting one too large for int is undefined.
    double ms = std::floor(seconds * 1000.0 + 0.5);
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

namespace {

// The flag belongs to the open file description, so duplicates of the descriptor see it too, and
// it stays set after the transfer.
void makeNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        throwErrno(errno);
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throwErrno(errno);
}

// One wait for the descriptor; the limit applies to this wait alone.
void waitFor(int fd, short events, int milliseconds)
{
    // An error or hang-up also counts as ready here; the read or write that follows reports it.
    if (pollAbortable(fd, events, milliseconds) == 0)
        throw network_error_timeout();
}

} // namespace

std::size_t readOverlapped(int fd, void* buffer, std::size_t count, int milliseconds, std::size_t* progress)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    // Cleared before makeNonBlocking, which may throw: a caller that catches must not find an
    // older count.
    if (progress)
        *progress = 0;
    makeNonBlocking(fd);
    while (total < count) {
        checkAbort();
        ssize_t got = ::read(fd, out + total, std::min(count - total, maxTransferChunk));
        if (got > 0) {
            total += static_cast<std::size_t>(got);
            if (progress)
                *progress = total;
            continue;
        }
        if (got == 0)
            break; // the data ended
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(fd, POLLIN, milliseconds);
            continue;
        }
        if (errno == ECONNRESET || errno == EPIPE)
            break; // the other end has gone: the data ended
        throwErrno(errno);
    }
    return total;
}

void writeOverlapped(int fd, const void* buffer, std::size_t count, int milliseconds)
{
    // Leaves before the descriptor is touched, so an empty write does not change its mode.
    if (count == 0)
        return;
    const auto* in = static_cast<const unsigned char*>(buffer);
    struct stat st;
    // send works only on sockets, and MSG_NOSIGNAL only with send, so the kind is looked up once.
    // If fstat fails, plain write is used.
    bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    makeNonBlocking(fd);
    std::size_t done = 0;
    while (done < count) {
        checkAbort();
        std::size_t ask = std::min(count - done, maxTransferChunk);
        ssize_t put = socket ? ::send(fd, in + done, ask, MSG_NOSIGNAL) : ::write(fd, in + done, ask);
        if (put > 0) {
            // A partial write is normal on a full pipe or socket: go on.
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor(fd, POLLOUT, milliseconds);
            continue;
        }
        // A result of 0 sets no errno, so EIO is thrown for it instead of a stale code.
        throwErrno(put < 0 ? errno : EIO);
    }
}

std::size_t streamInOverlapped::read(void* buffer, std::size_t count)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t fromPending = std::min(count, pending_.size());
    std::memcpy(out, pending_.data(), fromPending);
    pending_.erase(0, fromPending);
    if (fromPending == count)
        return count;
    // Reaching this point means pending_ is empty, so putting bytes back keeps their order. If 3
    // came from pending_ and 5 more arrived before a time-out, the handler stores all 8, and the
    // next read starts with them.
    std::size_t progress = 0;
    try {
        return fromPending
            + readOverlapped(fd_, out + fromPending, count - fromPending, transferLimitMs(timeLimit_), &progress);
    } catch (...) {
        // Keep what had arrived for the next read, in order.
        pending_.insert(0, reinterpret_cast<const char*>(out), fromPending + progress);
        throw;
    }
}

void streamOutOverlapped::write(const void* buffer, std::size_t count)
{
    // When this throws, the caller does not learn how many bytes had already gone out.
    writeOverlapped(fd_, buffer, count, transferLimitMs(timeLimit_));
}

} // namespace KT
