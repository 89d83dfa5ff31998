/*
 * Gives each object its own uniquely named folder under /tmp and deletes the whole tree with it,
 * reporting setup errors as test failures.
 */
#include "tests/support/TempFolder.h"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

namespace testsupport {

TempFolder::TempFolder()
{
    char pattern[] = "/tmp/tundo-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) {
        ADD_FAILURE() << "mkdtemp failed";
        root_ = "/tmp/tundo-test-missing";
        return;
    }
    root_ = made;
    ::chmod(root_.c_str(), 0755);
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The chmod comes before the increment that descends into the entry, so a folder left at
        // mode 0 can still be listed. Links are skipped because chmod would change their target.
        if (!it->is_symlink())
            ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ec);
}

std::string TempFolder::Folder(const std::string& relative, mode_t mode) const
{
    std::string path = Path(relative);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    EXPECT_FALSE(ec) << path << ": " << ec.message();
    ::chmod(path.c_str(), mode);
    return path;
}

} // namespace testsupport
