#include "platform/Thread.h"

#include "platform/CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<int> passingStarts{0};
std::atomic<int> failingStarts{0};

// Whether this start is one of those FailThreadStartsForTesting fails.
bool FailsForTesting()
{
    for (int pass = passingStarts.load(); pass > 0;) {
        if (passingStarts.compare_exchange_weak(pass, pass - 1))
            return false;
    }
    for (int left = failingStarts.load(); left > 0;) {
        if (failingStarts.compare_exchange_weak(left, left - 1))
            return true;
    }
    return false;
}

} // namespace

bool StartThread(std::thread& out, std::function<void()> body)
{
    if (FailsForTesting()) {
        errno = EAGAIN;
        return false;
    }
    try {
        // Every thread gets its own alternate signal stack, so a stack
        // overflow on it still leaves a crash dump.
        out = std::thread([body = std::move(body)] {
            (void)PrepareThreadForCrashHandling();
            body();
        });
        return true;
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
}

void FailThreadStartsForTesting(int count, int after)
{
    failingStarts.store(count);
    passingStarts.store(after);
}

void SetCurrentThreadName(const std::string& name)
{
    // The kernel limit is 16 bytes with the terminator.
    std::size_t length = name.size() < 15 ? name.size() : 15;
    // Do not split a UTF-8 sequence: back up over continuation bytes.
    if (length < name.size()) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    std::string cut = name.substr(0, length);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

int CurrentThreadId()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

int GetThreadNice(int tid)
{
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? nice : 0;
}

void SetThreadNice(int tid, int nice)
{
    // On Linux PRIO_PROCESS with a thread id changes that one thread.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

void SpinPause(unsigned round, unsigned yieldEvery)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    if (yieldEvery != 0 && round % yieldEvery == 0)
        ::sched_yield();
}

namespace {

// The I/O priority interface of the kernel (linux/ioprio.h), which glibc does
// not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

} // namespace

void SetCurrentThreadIdleIo()
{
    // With IOPRIO_WHO_PROCESS the id names one thread; 0 is the caller.
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

bool IsThreadIdleIo(int tid)
{
    const long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    return value >= 0 && (value >> kIoprioClassShift) == kIoprioClassIdle;
}

} // namespace platform
