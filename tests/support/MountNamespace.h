#pragma once

// Test support: private mount namespaces, so that a test can mount and unmount
// file systems (a disk that goes away, an empty mount over a folder) without
// touching the machine's own mounts. The test's body runs in a forked child;
// as root the namespace needs nothing more, otherwise a user namespace maps
// the user to root inside it (as "unshare -rm" does).

#include <functional>
#include <string>

namespace testsupport {

// Runs body in a forked child inside a new mount namespace whose mounts do
// not propagate back, and returns the child's exit code: body's result (0 to
// 119), 120 when the namespace could not be made (why then says why, as far
// as the child could tell), or -1 when the child could not be made or did
// not exit normally. The caller must have no other thread alive (see
// SafeFork.h): otherwise nothing runs, the test fails and the result is -1.
int RunInPrivateMountNamespace(const std::function<int()>& body, std::string& why);

// Mounts an empty file system in memory (tmpfs) of size bytes ("16m",
// "3m", "64k") on folder; false on failure.
bool MountEmptyFileSystem(const std::string& folder, const std::string& size = "16m");
// Gives the file system in memory mounted on folder a new size (as above);
// false on failure, or when what it holds does not fit.
bool ResizeFileSystem(const std::string& folder, const std::string& size);
// Mounts folder source over target (a bind mount); false on failure.
bool BindMount(const std::string& source, const std::string& target);
// Makes the bind mount at target read-only (the file or folder below it
// stays writable elsewhere); false on failure.
bool RemountReadOnly(const std::string& target);
// Unmounts folder; false on failure.
bool Unmount(const std::string& folder);

} // namespace testsupport
