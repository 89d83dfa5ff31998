#pragma once

#include "platform/UniqueFd.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A folder that files are created below by relative names only, so that no
// name can lead out of it: every step is taken from the open folder with
// openat and mkdirat, a symbolic link is never followed (neither the folder
// itself nor any part below it), and files are created new (an existing entry
// of the same name, a link included, is left alone and the create fails).
// Files are created with mode 0600, folders with 0700.
class ConfinedFolder {
public:
    // Opens the folder at path; a symbolic link as the last component is
    // refused (ENOTDIR). False with errno set.
    [[nodiscard]] bool Open(const std::string& path);
    bool IsOpen() const { return root_.IsValid(); }

    // Creates the folder named by the parts, each a plain name (not empty,
    // ".", "..", nor holding '/'), with every missing parent. Folders that
    // exist already (real ones, not links) are fine. False with errno set:
    // EINVAL for a part that is no plain name, ENOTDIR when a part is a
    // link or a file.
    [[nodiscard]] bool MakeFolders(const std::vector<std::string>& parts);
    // Creates the file named by the parts (its folders made as MakeFolders
    // does) and writes data into it. False with errno set; EEXIST when the
    // name is taken. A file whose writing failed is removed again.
    [[nodiscard]] bool WriteNewFile(const std::vector<std::string>& parts, std::string_view data);

private:
    // The open folder of the first count parts (made when missing); the root
    // itself for 0.
    [[nodiscard]] bool OpenFolderOf(const std::vector<std::string>& parts, size_t count, UniqueFd& out);

    UniqueFd root_;
};

// Removes the file or folder at path with everything inside it, staying on
// the file system the path lies on: a symbolic link is removed as a link and
// never followed (a path that is itself a link is refused with ELOOP), and a
// folder that is the mount point of another file system is neither entered
// nor removed (EXDEV), so the files it shows survive. The walk goes on after
// a failure; the result is true only when the path is gone, false with the
// errno of the first failure otherwise.
[[nodiscard]] bool RemoveTreeOnOneFileSystem(const std::string& path);

} // namespace platform
