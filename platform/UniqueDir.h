#pragma once

#include <cerrno>

#include <dirent.h>

#include <utility>

namespace platform {

// Owns one open directory stream and closes it on destruction. Move-only.
class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR* dir) : dir_(dir) {}
    ~UniqueDir() { Reset(); }

    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    UniqueDir(UniqueDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    UniqueDir& operator=(UniqueDir&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.dir_, nullptr));
        return *this;
    }

    DIR* Get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

    // Closes the held stream (if any; errno is left as it was) and takes dir.
    void Reset(DIR* dir = nullptr)
    {
        if (dir_) {
            const int saved = errno;
            closedir(dir_);
            errno = saved;
        }
        dir_ = dir;
    }

private:
    DIR* dir_ = nullptr;
};

// Opens the folder at path for listing into out (following a symlink given as
// the path itself, never one met inside). False with errno set on failure.
[[nodiscard]] bool OpenFolderForListing(const char* path, UniqueDir& out);
// The same for path relative to the open folder folderFd ("." lists that
// folder itself); the listing has a descriptor of its own, folderFd stays the
// caller's.
[[nodiscard]] bool OpenFolderForListingAt(int folderFd, const char* path, UniqueDir& out);

} // namespace platform
