#pragma once

#include "foundation/core/XStr.h"
#include "foundation/process/XProcess.h"
#include "platform/Event.h"
#include "platform/EventFd.h"
#include "platform/FileLock.h"
#include "platform/Mutex.h"
#include "server/common/DefaultFiles.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ControlMessage;
enum class ControlAnswer : char;
namespace KT {
class streamIn;
class streamOut;
}

// The supervisor of the server program: it starts the web-configuration child
// and, for every enabled instance, a server child and a scanner; tells them to
// stop through named mutexes; restarts them when they end; and carries out
// the control commands the other processes send.

// The supervisor's hold on one child's mutex, named by 32 hexadecimal digits.
// The child ends once it can acquire the mutex, so releasing it asks the child
// to stop.
class ChildMutexHolder {
public:
    // Releases any mutex held, then creates a fresh one, acquires it and
    // gives its name. False (errno set) when it cannot be made or taken.
    [[nodiscard]] bool New(XStr& name);
    // Releases the mutex (when owned) and forgets it; nothing when empty.
    void Release();
    bool IsEngaged() const { return mutex_.IsValid(); }

private:
    platform::Mutex mutex_;
    bool owned_ = false;
};

struct InstanceRecord {
    // Held shared (InstanceRunLockName) while the instance's children may
    // run. Declared first, so it is let go last: after the children are
    // stopped (ended, or terminated and left to end; see XProcess::Stop).
    platform::RuntimeFileLock runLock;
    int32_t id = 0;
    XProcess server;
    XProcess scanner;
    ChildMutexHolder serverMutex;
    ChildMutexHolder scannerMutex;
    // The restart of each child that waits until fewer than
    // kMaxChildrenLeftBehind children are left behind, one per child (0:
    // none): "r" or "S" for the server child, "u", "s" or "S" for the
    // scanner ("S", the database wipe, stands for both).
    char keptServer = 0;
    char keptScanner = 0;
    // Whether the instance's status file was made to say that a restart
    // waits, and what it said before (given back once nothing waits).
    bool waitShown = false;
    std::string statusBefore;
};

struct SupervisorState {
    // Instance records in the order they were started (new ones at the end).
    std::vector<std::unique_ptr<InstanceRecord>> instances;
    XProcess webConfig;
    ChildMutexHolder webConfigMutex;
    // Guards the list and every child record; the control commands and the
    // wait loop take it.
    std::recursive_mutex lock;
    // Signalled whenever a child is started, so the wait loop watches the new
    // process too.
    platform::EventFd childrenChanged;
    // The built-in browse tree written into a new instance's default files.
    DefaultBrowseTreeSource defaultBrowseTree = nullptr;
    // The programs the launches start; empty: ServerProgramPath() and
    // ScannerProgramPath(). Tests that run the launches in their own process
    // name stand-ins.
    XStr serverProgram;
    XStr scannerProgram;
    // Signalled once the supervisor is to end (when made; RunSupervisor
    // makes it). A command that runs when it comes neither waits for the
    // children it stops nor starts new ones, and later commands do nothing,
    // so that the supervisor's own stop is not held up by them.
    platform::EventFd stopping;
    // When the wait loop last asked the serve thread to carry out kept
    // restarts.
    std::chrono::steady_clock::time_point keptPostedAt;
};

// A child that was terminated but has not ended (the kernel holds it inside a
// call on a share that stopped answering) keeps its memory until it ends.
// While this many of the supervisor's children are in that state, a restart
// that would stop a running child waits (kept in its instance record, one per
// child, and said in the instance's status file), and the running child goes
// on; it is carried out within 2 s of fewer being left. A child that has
// ended is still started again, and a stop of the supervisor or of a removed
// instance still stops everything.
inline constexpr size_t kMaxChildrenLeftBehind = 8;

// The program to start for the children: this program for the web
// configuration and the server children, "Ferndex" beside it for scanners.
XStr ServerProgramPath();
XStr ScannerProgramPath();

// A fresh child mutex name: 32 upper-case hexadecimal digits of 16 random bytes.
XStr NewChildMutexName();

// (Re)start one child: the old process gets its release and up to 2000 ms,
// and is then terminated without waiting for it to end (XProcess::Stop). A
// child that cannot be started leaves its record without a process. A running
// child is not replaced while kMaxChildrenLeftBehind children are left (the
// control commands keep such a restart for later).
void LaunchWebConfig(SupervisorState& state);
void LaunchServerInstance(SupervisorState& state, InstanceRecord& record);
void LaunchLibraryScanner(SupervisorState& state, InstanceRecord& record, char16_t mode);

// Makes the running instances match the enabled records of the instances file.
void ReloadInstances(SupervisorState& state);

// File work before an instance's first start: the debug logs moved to their
// "-previous" names, the default files written, damaged databases moved aside.
void PrepareInstanceFiles(int32_t id, DefaultBrowseTreeSource defaultBrowseTree);

// Carries out one control command under the supervisor lock and gives the
// answer to send once the lock is let go; none once the supervisor is to end
// (stopping), when the command does nothing or is cut short. A restart ("r",
// "s", "u", "S") that would stop a running child while
// kMaxChildrenLeftBehind children are left is kept in the instance's record
// (merged with one kept before: "S" covers the others, "s" covers "u") and
// carried out by a later command for the instance ("z" included) once fewer
// are left. The answer is decided after the restarts kept for the instance
// have been carried out as far as they may go: waits when the command's
// restart of a matching instance ends kept (the stop of another child
// carried out with it may have reached the cap), taken otherwise.
ControlAnswer RunControlCommand(SupervisorState& state, const ControlMessage& message);

// The control channel's handler: every whole message a client sends is
// carried out and answered with one byte (ControlAnswer), written after the
// supervisor lock is let go.
void HandleControlCommands(SupervisorState& state, KT::streamIn& in, KT::streamOut& out);

// What the wait loop does with a child that has ended, or with an instance
// whose kept restarts can now be carried out: given the instance number (-1
// for the web configuration).
using ChildEndedHandler = std::function<void(int32_t instance)>;

// The wait loop: returns once quit is set. Posts "z" for every child that has
// ended, so the serve thread restarts it (childEnded, when given, is called
// instead); passes are at least 1000 ms apart. While restarts are kept it
// looks every 250 ms at the children left behind, and once fewer than
// kMaxChildrenLeftBehind are left posts "z" for each instance with kept
// restarts (again after a second while they stay kept); meanwhile it keeps
// their instances' status files saying that the restart waits. SIGTERM and
// SIGINT are let in on the calling thread only while it waits, so that their
// handler (which sets quit) has run before the loop looks at an ended child.
void SuperviseChildren(SupervisorState& state, const platform::Event& quit, const ChildEndedHandler& childEnded = {});

// Stops every child and empties the state: every child's mutex is released
// first, so that all of them start to shut down at once, and then they are
// stopped together (XProcess::StopTogether: one wait of up to 2000 ms, then
// termination of the rest, which does not wait for them to end). A database
// wipe still kept for an instance is then carried out (its databases
// deleted, its status file saying kDatabaseClearedText); the other kept
// restarts are dropped.
void StopAllChildren(SupervisorState& state);

// What an instance's status file says after a database wipe that was kept
// until the supervisor stopped: the next start rebuilds the library.
inline constexpr const char16_t* kDatabaseClearedText =
    u"Database cleared; the library is rebuilt when Tundo UPnP starts again";

// Runs the supervisor role: 0 after an orderly stop, -1 when the control
// channel could not be created.
int RunSupervisor(DefaultBrowseTreeSource defaultBrowseTree);
