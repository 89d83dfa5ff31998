#pragma once

#include <stdexcept>
#include <string>
#include <utility>

// The exception family of the KT layer. Every thrower passes the class's
// default text; catch sites rely on the class tree below.
namespace KT {

const char* InvalidInputText();
const char* BugCheckText();
const char* OverflowText();
const char* UserAbortText();
const char* NetworkErrorText();
const char* NetworkTimeoutText();
const char* FileAccessErrorText();
const char* FileNotFoundText();
const char* FileAlreadyExistsText();
const char* DirectoryNotEmptyText();
const char* FolderWatcherUnavailableText();

#define KT_DECLARE_EXCEPTION(name, base, defaultText)                  \
    class name : public base {                                         \
    public:                                                            \
        explicit name(const char* text = defaultText()) : base(text) {} \
        name(const name&) = default;                                   \
        name& operator=(const name&) = default;                        \
    };

KT_DECLARE_EXCEPTION(invalid_input, std::runtime_error, InvalidInputText)
KT_DECLARE_EXCEPTION(bug_check, std::runtime_error, BugCheckText)
KT_DECLARE_EXCEPTION(overflow, std::overflow_error, OverflowText)
KT_DECLARE_EXCEPTION(user_abort, std::runtime_error, UserAbortText)
KT_DECLARE_EXCEPTION(file_access_error, std::runtime_error, FileAccessErrorText)
KT_DECLARE_EXCEPTION(file_not_found, file_access_error, FileNotFoundText)
KT_DECLARE_EXCEPTION(file_already_exists, file_access_error, FileAlreadyExistsText)
KT_DECLARE_EXCEPTION(directory_not_empty, file_access_error, DirectoryNotEmptyText)

#undef KT_DECLARE_EXCEPTION

class network_error : public std::runtime_error {
public:
    explicit network_error(const char* text = NetworkErrorText()) : std::runtime_error(text) {}
    // The name resolver reports its own text.
    explicit network_error(const std::string& text) : std::runtime_error(text) {}
    network_error(const network_error&) = default;
    network_error& operator=(const network_error&) = default;
};

class network_error_timeout : public network_error {
public:
    explicit network_error_timeout(const char* text = NetworkTimeoutText()) : network_error(text) {}
    network_error_timeout(const network_error_timeout&) = default;
    network_error_timeout& operator=(const network_error_timeout&) = default;
};

// The system cannot watch a folder for changes (its file system reports none,
// or a kernel limit is reached). The text is always the class's own; why()
// tells the user what stands in the way (empty when nothing more is known).
class exception_folder_watcher_unavailable : public std::runtime_error {
public:
    explicit exception_folder_watcher_unavailable(std::string why = {})
        : std::runtime_error(FolderWatcherUnavailableText())
        , why_(std::move(why))
    {
    }
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

// Throws the file exception for a Windows error code, as stored texts and the
// older tools report them: 2 and 3 not found, 80 and 183 already exists,
// 145 directory not empty, anything else a general file access error.
[[noreturn]] void throwWin32Error(unsigned int code);

// The one place where an errno value becomes a KT exception: ENOENT and
// ENOTDIR not found, EEXIST already exists, ENOTEMPTY directory not empty,
// anything else a general file access error.
[[noreturn]] void throwErrno(int err);

// throwErrno with the calling thread's errno.
[[noreturn]] void throwLastError();

} // namespace KT
