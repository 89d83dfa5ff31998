#pragma once

#include "platform/UniqueFd.h"

#include <string>

namespace platform::internal {

// The files of one named object (mutex or event) in the runtime folder: the
// object's own file "<base>" and "<base>.open", on which every live handle, in
// any process, holds a shared lock. The last handle to close, anywhere,
// removes both, so names used once leave nothing behind.
//
// Opening and the last close happen under an exclusive lock on the runtime
// folder itself, so they never interleave: an opener never finds a file that
// is being removed, and never ends up holding a lock on a removed file. The
// files of handles whose process died without closing them go at the next
// close of any named object.
class NamedObjectFiles {
public:
    NamedObjectFiles() = default;
    // Close.
    ~NamedObjectFiles();
    NamedObjectFiles(NamedObjectFiles&& other) noexcept = default;
    NamedObjectFiles& operator=(NamedObjectFiles&& other) noexcept;
    NamedObjectFiles(const NamedObjectFiles&) = delete;
    NamedObjectFiles& operator=(const NamedObjectFiles&) = delete;

    // Opens (creating when missing) both files of base for out and takes the
    // shared lock. first tells whether no other live handle had the object
    // open; then Open holds the object alone while it calls setup(objectFd),
    // so the caller prepares the object's file before anyone else sees it.
    // False, with errno set, when the runtime folder or a file cannot be used.
    template <typename Setup>
    [[nodiscard]] static bool Open(const std::string& base, NamedObjectFiles& out, bool& first, Setup&& setup);
    [[nodiscard]] static bool Open(const std::string& base, NamedObjectFiles& out, bool& first)
    {
        return Open(base, out, first, [](int) {});
    }

    bool IsOpen() const { return openFd_.IsValid(); }
    // The object's own file, open for reading and writing.
    int ObjectFd() const { return objectFd_.Get(); }

    // Gives up this handle; the last one anywhere removes both files.
    void Close();

private:
    // The exclusive lock on the runtime folder, held for one open or close.
    class FolderLock {
    public:
        [[nodiscard]] bool Take();
    private:
        UniqueFd fd_;
    };

    [[nodiscard]] bool OpenLocked(const std::string& base, bool& first);
    void Downgrade();

    std::string base_;
    UniqueFd openFd_;
    UniqueFd objectFd_;
};

template <typename Setup>
bool NamedObjectFiles::Open(const std::string& base, NamedObjectFiles& out, bool& first, Setup&& setup)
{
    NamedObjectFiles files;
    {
        FolderLock lock;
        if (!lock.Take() || !files.OpenLocked(base, first))
            return false;
        if (first)
            setup(files.objectFd_.Get());
        files.Downgrade();
    }
    // Outside the folder lock: giving up what out held may take it again.
    out = std::move(files);
    return true;
}

} // namespace platform::internal
