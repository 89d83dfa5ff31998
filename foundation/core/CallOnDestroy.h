#pragma once

#include <utility>

// Runs a callable exactly once when it goes out of scope, however the scope is
// left (return, exception). Declared after a lock guard, it runs before the
// lock is released.
template <typename Callable>
class CallOnDestroy {
public:
    explicit CallOnDestroy(Callable callable) : callable_(std::move(callable)) {}
    ~CallOnDestroy() { callable_(); }
    CallOnDestroy(const CallOnDestroy&) = delete;
    CallOnDestroy& operator=(const CallOnDestroy&) = delete;

private:
    Callable callable_;
};
