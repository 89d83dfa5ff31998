#pragma once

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
    // Closes the held descriptor (if any) and takes fd.
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A second close-on-exec descriptor for the same open file; invalid when fd
// is invalid or the system has no descriptor to give.
UniqueFd DuplicateFd(int fd);

} // namespace platform
