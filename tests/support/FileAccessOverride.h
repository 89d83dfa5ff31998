#pragma once

// Test support: lets a test that runs as root meet permission checks, so
// that a folder made unreadable (mode 000) really cannot be read. Root reads
// every file through two capabilities; the scope takes them out of the
// calling thread's effective set (capabilities belong to each thread) and
// puts them back at its end. Other threads and child processes keep theirs.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride()
    {
        if (Get(saved_)) {
            __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped_ = Set(reduced);
        }
    }
    ~WithoutFileAccessOverride()
    {
        if (dropped_)
            (void)Set(saved_);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

    // Whether permission checks now apply to this thread: the capabilities
    // were taken away, or the process never had them.
    bool Applies() const { return dropped_ || ::geteuid() != 0; }

private:
    static bool Get(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &header, data) == 0;
    }
    static bool Set(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

} // namespace testsupport
