/*
 * Wraps a platform mutex so that one object holds at most one level of it, tracked by a flag that
 * Wait sets and Release clears. Create closes the old handle first, so a failed call leaves the
 * object unowned. The scoped lock acquires through the handle directly, leaving that flag
 * untouched.
 */
#include "foundation/threads/XMutex.h"

#include <string>

XMutex::~XMutex()
{
    Release();
}

void XMutex::Close()
{
    // Must precede the replacement below, because Release works on the old handle.
    Release();
    handle_ = platform::Mutex();
    existed_ = false;
}

XMutex::CreateResult XMutex::Create(const char16_t* name)
{
    if (!name)
        return Create(static_cast<const char*>(nullptr));
    std::string ascii;
    for (const char16_t* p = name; *p; ++p) {
        if (*p > 0x7E) {
            Close(); // not a name the runtime folder can hold
            return CreateResult::failed;
        }
        ascii.push_back(static_cast<char>(*p));
    }
    return Create(ascii.c_str());
}

XMutex::CreateResult XMutex::Create(const char* name)
{
    Close();
    platform::Mutex::Origin origin;
    if (!platform::Mutex::Create(name ? name : "", handle_, &origin))
        return CreateResult::failed;
    existed_ = origin == platform::Mutex::Origin::existed;
    return existed_ ? CreateResult::existed : CreateResult::created;
}

bool XMutex::Wait(int timeoutMs, int abortFd)
{
    if (!handle_.IsValid())
        return false;
    if (handle_.AcquireUnless(abortFd, timeoutMs) != platform::Mutex::WaitResult::acquired)
        return false;
    // A second Wait raises the level from 1 to 2; this drops it back to 1, so one Release frees
    // the mutex.
    if (owned_) {
        // This object holds one level already; keep one level per object.
        handle_.Release();
    }
    owned_ = true;
    return true;
}

bool XMutex::Release()
{
    if (!owned_)
        return false;
    owned_ = false;
    return handle_.Release();
}

XMutexLock::XMutexLock(XMutex* mutex)
    : handle_(mutex ? mutex->Handle() : nullptr)
{
    if (!handle_)
        return;
    held_ = handle_->Acquire() == platform::Mutex::WaitResult::acquired;
}

XMutexLock::~XMutexLock()
{
    if (held_) {
        held_ = false;
        handle_->Release();
    }
}
