#pragma once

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

    // Whether the walk has ended: the whole path found, or a step failed.
    bool Done() const { return error_ != 0 || parts_.empty(); }
    // The errno of the step that failed (ENOENT, ENOTDIR, EACCES, ELOOP ...);
    // 0 while none did.
    int Error() const { return error_; }
    // The real path found so far: the whole path's once Done without Error,
    // else the real folder the failed step looked in.
    const std::string& Found() const { return found_; }

    // The path the next step looks up (Found() and the next part); empty
    // once Done. Takes away the "." and ".." parts before it, which need no
    // call; the same path until Step.
    std::string NextPath();
    // Looks up NextPath() (lstat, and readlink when it is a link, whose
    // target takes the part's place); a failure ends the walk.
    void Step();

private:
    std::string found_ = "/";
    bool foundIsFolder_ = true;
    std::deque<std::string> parts_;
    int links_ = 0;
    int error_ = 0;
};

} // namespace platform
