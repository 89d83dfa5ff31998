#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace platform {

// The real path of an absolute path found one step at a time, as realpath(3)
// finds it: every symbolic link followed (at most 40), "." and ".." taken
// away, each part looked up in the real folder found before it. A caller can
// tell which file system each step reads before it is made (NextPath), and
// so make the steps that read one file system on a thread of their own and
// the next ones elsewhere: a network share that stops answering then holds
// only the steps that read it. A walk is a value: copies go on apart.
class RealPathWalk {
public:
    // A walk of path; one that is not absolute fails at once (ENOENT).
    explicit RealPathWalk(std::string_view path);
    // A walk of path from the real folder realFolder, as a link of that
    // folder leads: a relative path is looked up from there, an absolute
    // one from the root. Fails at once (ENOENT) when realFolder is needed
    // and is not absolute.
    RealPathWalk(std::string_view realFolder, std::string_view path);

    // Whether the walk has ended: the whole path found, or a step failed.
    bool Done() const { return error_ != 0 || parts_.empty(); }
    // The errno of the step that failed (ENOENT, ENOTDIR, EACCES, ELOOP ...);
    // 0 while none did.
    int Error() const { return error_; }
    // The real path found so far: the whole path's once Done without Error,
    // else the real folder the failed step looked in.
    const std::string& Found() const { return found_; }
    // Whether the last step found the root of a mount (a file system
    // mounted on a folder of another; the kernel's mount-root attribute, or
    // where it has none, a device that differs from the folder's the step
    // looked in): the step that found it has read that mount. False before
    // a step, and once a ".." part or an absolute link took the walk on.
    bool FoundMountRoot() const { return foundMountRoot_; }
    // What the walk has left to look up, as text: Found() and the parts
    // after it, "." and ".." as they are written.
    std::string Rest() const;

    // The path the next step looks up (Found() and the next part); empty
    // once Done. Takes away the "." and ".." parts before it, which need no
    // call; the same path until Step.
    std::string NextPath();
    // Looks up NextPath() (as lstat does, with the entry's mount-root
    // attribute; and readlink when it is a link, whose target takes the
    // part's place); a failure ends the walk.
    void Step();

private:
    std::string found_ = "/";
    bool foundIsFolder_ = true;
    // The device of the file system that holds Found(); 0 when not known.
    uint64_t foundDevice_ = 0;
    bool foundMountRoot_ = false;
    std::deque<std::string> parts_;
    int links_ = 0;
    int error_ = 0;
};

} // namespace platform
