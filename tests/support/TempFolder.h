#pragma once

// Test support: a fresh private folder for one test, removed at its end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace testsupport {

// A fresh folder below /tmp, open to every user for traversal so that a child
// running as "nobody" can reach what a test prepares. The destructor gives
// back every permission a test took away, then removes the whole tree.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Root() const { return root_; }
    // A path below the folder (nothing is made).
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    // Makes a folder (with parents) and returns its path.
    std::string Folder(const std::string& relative, mode_t mode = 0755) const;

private:
    std::string root_;
};

// A test with its own fresh folder: temp.Root(), temp.Path("name"), or dir()
// as a std::filesystem::path.
class TempFolderTest : public ::testing::Test {
protected:
    std::filesystem::path dir() const { return temp.Root(); }

    TempFolder temp;
};

} // namespace testsupport
