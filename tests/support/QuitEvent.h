#pragma once

// Test support: the supervisor's quit event, as tundo-quit sets it (the
// supervisor ends everything when it is set). Tests that run the real
// program set it to stop it and reset it for the next test.

#include "platform/Event.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace testsupport {

inline void SetQuitEvent(bool set)
{
    platform::Event quit;
    ASSERT_TRUE(platform::Event::Create("GlobalTundoQuit", quit)) << errno;
    if (set)
        quit.Set();
    else
        quit.Reset();
}

} // namespace testsupport
