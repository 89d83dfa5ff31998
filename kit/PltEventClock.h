#pragma once

#include <chrono>
#include <functional>

// The time a device's eventing goes by: moderation periods, the pause before
// a first notification and between its offers, delivery time-outs and
// subscription expiry. The default runs with the steady clock; a test passes
// one that it moves by hand, so nothing it checks depends on how fast the
// machine is.
class PLT_EventClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~PLT_EventClock() = default;
    virtual TimePoint Now() const = 0;
    // The eventing hands over a function to call whenever the time jumps
    // forward (so that whatever became due goes out at once), and an empty
    // one when it stops. A clock that simply runs never needs to call it.
    virtual void SetOnJump(std::function<void()> wake) { (void)wake; }
};
