#pragma once

#include "platform/Mutex.h"

// A mutex of the X layer: unnamed for the threads of this process, or named
// and shared with other processes (see platform/Mutex.h for the semantics:
// recursive for the owning thread, releasable from any thread, freed when the
// owning process dies). Failures are results; nothing here throws.
class XMutex {
public:
    enum class CreateResult {
        created, // a new mutex (or, named, one that no live process had open)
        existed, // a live process (this one included) had the named mutex open
        failed,  // nothing was made: bad name, unusable runtime folder or files
    };

    XMutex() = default;
    // Releases the mutex when this object owns it.
    ~XMutex();
    XMutex(const XMutex&) = delete;
    XMutex& operator=(const XMutex&) = delete;

    // Releases (when owned) and closes a mutex already held, then creates or
    // opens the mutex of that name, not owned; a null name makes an unnamed
    // one. Names are ASCII (see platform::IsValidObjectName). A mutex that
    // cannot be made is `failed`, never `existed`, and leaves no handle.
    [[nodiscard]] CreateResult Create(const char16_t* name);
    [[nodiscard]] CreateResult Create(const char* name);

    bool IsValid() const { return handle_.IsValid(); }
    bool Existed() const { return existed_; }
    bool IsOwned() const { return owned_; }

    // Waits for the mutex (timeoutMs < 0: without limit) and marks this object
    // the owner. False on time-out, failure or without a mutex, and when
    // abortFd (optional) became readable while another process held it.
    [[nodiscard]] bool Wait(int timeoutMs = -1, int abortFd = -1);
    // Releases the mutex when this object owns it. False when it did not.
    bool Release();

    // The handle, for XMutexLock.
    platform::Mutex* Handle() { return handle_.IsValid() ? &handle_ : nullptr; }

private:
    void Close();

    platform::Mutex handle_;
    bool owned_ = false;
    bool existed_ = false;
};

// Holds a mutex for its scope: waits without limit in the constructor and
// releases in the destructor. Given no mutex (null, or one never created), it
// waits for nothing and releases nothing. IsHeld tells whether it holds it.
class XMutexLock {
public:
    explicit XMutexLock(XMutex* mutex);
    explicit XMutexLock(XMutex& mutex) : XMutexLock(&mutex) {}
    ~XMutexLock();
    XMutexLock(const XMutexLock&) = delete;
    XMutexLock& operator=(const XMutexLock&) = delete;

    bool IsHeld() const { return held_; }

private:
    platform::Mutex* handle_;
    bool held_ = false;
};
