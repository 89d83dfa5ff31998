#pragma once

#include "foundation/threads/KTThread.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace nettest {

// Runs body on a thread of its own, signals abort once body has had time to
// block (200 ms), and returns the milliseconds from the signal to body's
// return. body makes abort its thread's aborter or passes it on itself.
inline long long MsFromAbortToReturn(KT::aborter& abort, const std::function<void()>& body)
{
    using Clock = std::chrono::steady_clock;
    std::promise<Clock::time_point> returned;
    std::thread worker([&] {
        body();
        returned.set_value(Clock::now());
    });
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
