/*
 * Maps file error codes to the KT exceptions and holds their default texts. Both code mappers end
 * every path in a throw, and each type they throw is file_access_error or derives from it, so one
 * catch of that base covers them.
 */
#include "foundation/core/KTException.h"

#include <cerrno>

namespace KT {

const char* InvalidInputText() { return "invalid input"; }
const char* BugCheckText() { return "bug check"; }
const char* OverflowText() { return "overflow"; }
const char* UserAbortText() { return "user abort"; }
const char* NetworkErrorText() { return "network error"; }
const char* NetworkTimeoutText() { return "network timeout"; }
const char* FileAccessErrorText() { return "file access error"; }
const char* FileNotFoundText() { return "file not found"; }
const char* FileAlreadyExistsText() { return "file already exists"; }
const char* DirectoryNotEmptyText() { return "directory not empty"; }
const char* FolderWatcherUnavailableText() { return "Folder monitoring not available for this resource"; }

void throwWin32Error(unsigned int code)
{
    switch (code) {
    case 2:
    case 3:
        throw file_not_found();
    case 80:
    case 183:
        throw file_already_exists();
    case 145:
        throw directory_not_empty();
    default:
        throw file_access_error();
    }
}

// Zero gets no special treatment: it falls to the default and throws, so call this only after a
// failure.
void throwErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        throw file_not_found();
    case EEXIST:
        throw file_already_exists();
    case ENOTEMPTY:
        throw directory_not_empty();
    default:
        throw file_access_error();
    }
}

void throwLastError()
{
    // Call this right after the failing call, before cleanup or logging can overwrite errno.
    throwErrno(errno);
}

} // namespace KT
