#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace platform {

// Owns one file descriptor and closes it on destruction. Move-only; a
// move-assignment closes the descriptor it held before.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    explicit operator bool() const { return IsValid(); }

    // Gives up ownership without closing.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes fd. errno is left as it
    // was, so clean-up never hides the reason of a failure.
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// Makes out a second close-on-exec descriptor for the same open file. False
// (errno set) when fd is invalid or the system has no descriptor to give.
[[nodiscard]] bool DuplicateFd(int fd, UniqueFd& out);

// Writes all bytes at the descriptor's position, going on after short writes
// and EINTR. False (errno set) on any failure; EIO when the system takes no
// byte, EBADF for a descriptor below 0.
[[nodiscard]] bool WriteAll(int fd, const void* bytes, size_t length);
// Appends everything from the descriptor's position to its end to bytes,
// going on after short reads and EINTR. False (errno set) on any failure.
[[nodiscard]] bool ReadAll(int fd, std::string& bytes);

} // namespace platform
