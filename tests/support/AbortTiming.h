#pragma once

#include "foundation/threads/KTThread.h"
#include "platform/Thread.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace nettest {

// Whether thread tid of this process sleeps in the kernel (state S of its
// /proc stat: waiting in a call, not running nor waiting for its turn).
inline bool ThreadAsleep(int tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") S") == 0;
}

// Runs body on a thread of its own, signals abort once body waits in the
// call the abort is to end, and returns the milliseconds from the signal to
// body's return. body makes abort its thread's aborter or passes it on
// itself. reached says that body has done what comes before that call (a
// connect, an open); the abort waits until it holds and body's thread then
// sleeps in the kernel, however loaded the machine (up to a bound against
// hanging, or until body returns), and 200 ms more, in case that sleep was
// a brief one on the way.
inline long long MsFromAbortToReturn(KT::aborter& abort, const std::function<void()>& body,
                                     const std::function<bool()>& reached)
{
    using Clock = std::chrono::steady_clock;
    std::promise<Clock::time_point> returned;
    std::atomic<int> tid{0};
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        tid = platform::CurrentThreadId();
        body();
        ended = true;
        returned.set_value(Clock::now());
    });
    (void)concurrencytest::Eventually(
        [&] { return ended.load() || (tid.load() != 0 && reached() && ThreadAsleep(tid.load())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    Clock::time_point signalled = Clock::now();
    abort.signal();
    Clock::time_point done = returned.get_future().get();
    worker.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(done - signalled).count();
}

// The bound those tests allow: generous for a loaded machine under the
// sanitizers, and far below the 20 s socket timeout the abort cuts short.
inline constexpr long long kAbortLatencyBoundMs = 5000;

} // namespace nettest
