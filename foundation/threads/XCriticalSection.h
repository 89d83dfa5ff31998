#pragma once

#include <mutex>

// An in-process lock that the thread holding it may enter again (re-entrant),
// for state shared by the threads of one process.
class XCriticalSection {
public:
    XCriticalSection() = default;
    XCriticalSection(const XCriticalSection&) = delete;
    XCriticalSection& operator=(const XCriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Enters a critical section for its scope. Given no section, it locks nothing.
class XCriticalSectionLock {
public:
    explicit XCriticalSectionLock(XCriticalSection* section) : section_(section)
    {
        if (section_) {
            section_->Enter();
            held_ = true;
        }
    }
    XCriticalSectionLock(const XCriticalSectionLock&) = delete;
    XCriticalSectionLock& operator=(const XCriticalSectionLock&) = delete;
    ~XCriticalSectionLock()
    {
        if (held_) {
            held_ = false;
            section_->Leave();
        }
    }

private:
    XCriticalSection* section_;
    bool held_ = false;
};

// Leaves a critical section that the caller has already entered when the scope
// ends.
class XCriticalSectionGuard {
public:
    explicit XCriticalSectionGuard(XCriticalSection* section) : section_(section) {}
    XCriticalSectionGuard(const XCriticalSectionGuard&) = delete;
    XCriticalSectionGuard& operator=(const XCriticalSectionGuard&) = delete;
    ~XCriticalSectionGuard()
    {
        if (section_)
            section_->Leave();
    }

private:
    XCriticalSection* section_;
};
