#pragma once

// Test support: private network namespaces, so that a test that binds the
// server's fixed ports or changes addresses never meets another test (or a
// real server) doing the same. Making one needs root; without it the test is
// skipped (see TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE).

#include <functional>
#include <string>

namespace testsupport {

// Whether a new namespace's loopback interface is brought up (it starts down).
enum class Loopback { Up, Down };

// Moves the calling thread, and every process and thread it starts from now
// on, into a new network namespace with only the loopback interface, brought
// up. False (with the reason in why) when the system refuses.
bool EnterPrivateNetworkNamespace(std::string& why);

// Runs body in a forked child inside a new network namespace and returns the
// child's exit code: body's result (0 to 119), 120 when the namespace could
// not be made, or -1 when the child could not be made or did not exit
// normally. The caller must have no other thread alive (see SafeFork.h):
// otherwise nothing runs, the test fails and the result is -1.
int RunInPrivateNetworkNamespace(const std::function<int()>& body, Loopback loopback = Loopback::Up);

// Brings an interface up (in the calling thread's namespace). False on failure.
bool BringInterfaceUp(const char* name);

// Lets an interface carry multicast (a new namespace's loopback does not), in
// the calling thread's namespace. False on failure.
bool EnableMulticast(const char* name);

// True when this process may make network namespaces (it runs as root).
bool CanMakeNetworkNamespaces();

} // namespace testsupport

// Skips the current test when network namespaces cannot be made here.
#define TUNDO_SKIP_WITHOUT_NETWORK_NAMESPACE()                                                                      \
    do {                                                                                                              \
        if (!::testsupport::CanMakeNetworkNamespaces())                                                               \
            GTEST_SKIP() << "a private network namespace needs root";                                               \
    } while (0)
