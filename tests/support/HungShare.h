#pragma once

// Test support: tools/hung-share, the FUSE mirror of a folder that can stop
// answering as a network share does, started in a mount namespace of its own
// so that its mount is nobody else's. Paths on the mount are reached through
// /proc/<mirror pid>/root, which resolves them in that namespace.

#include "tests/support/HelperProcess.h"

#include <chrono>
#include <memory>
#include <string>

#include <sys/types.h>

namespace testsupport {

// Why the mirror cannot run here (no /dev/fuse, no private mount namespace),
// for GTEST_SKIP; empty when it can.
std::string HungShareUnavailable();

// Starts the mirror program of source at mount (a folder), with its control
// pipe at control, and waits up to limit for its "mounted" line; null (with
// a test failure) when it did not mount. The mirror's output lines follow
// (HelperProcess::ReadLine). A call the mirror holds waits for its answer
// even when its caller is killed, so the processes that make calls on the
// mount must end after the mirror (whose end answers every call).
std::unique_ptr<HelperProcess> StartHungShare(const std::string& program, const std::string& source,
                                              const std::string& mount, const std::string& control,
                                              std::chrono::milliseconds limit);

// The path below mount (as given to StartHungShare) as any process of this
// namespace reaches it.
std::string PathOnHungShare(pid_t mirror, const std::string& mount, const std::string& relative);

// Writes one command line ("hang", "hang-io", "release", "delay 200") into
// the mirror's control pipe; false when it could not be written.
bool CommandHungShare(const std::string& control, const std::string& line);

} // namespace testsupport
