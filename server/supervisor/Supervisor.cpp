#include "server/supervisor/Supervisor.h"

#include "foundation/core/KTException.h"
#include "foundation/core/XBuffer.h"
#include "foundation/core/XRandom.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/files/XRegistry.h"
#include "foundation/formats/XSqlite.h"
#include "foundation/net/KTPipe.h"
#include "foundation/threads/KTThread.h"
#include "server/common/ControlCommands.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"
#include "server/common/InstanceFolder.h"
#include "server/common/InstancesFile.h"
#include "server/common/StatusFile.h"
#include "platform/ChildProcess.h"
#include "platform/RuntimeFolder.h"
#include "server/supervisor/AddressWatcher.h"
#include "server/supervisor/TerminalStatus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

bool Matches(const InstanceRecord& record, int32_t instance)
{
    return instance < 0 || record.id == instance;
}

XStrList ChildArguments(std::initializer_list<XStr> args)
{
    XStrList list;
    for (const XStr& a : args)
        list.Add(a.GetText());
    return list;
}

bool Quitting(const SupervisorState& state)
{
    return state.stopping.IsValid() && state.stopping.IsSignalled();
}

// What cuts the wait of a stop short: the supervisor's own stop.
int HurryFd(const SupervisorState& state)
{
    return state.stopping.IsValid() ? state.stopping.Fd() : -1;
}

// Stops the old process of a child before its launch. A stop of the
// supervisor that comes meanwhile cuts the wait short.
void StopForLaunch(const SupervisorState& state, XProcess& process)
{
    XProcess* const one[] = {&process};
    XProcess::StopTogether(one, HurryFd(state));
}

void StartChild(SupervisorState& state, XProcess& process, const XStrList& args)
{
    // Once the supervisor is to end, nothing is started: its stop would only
    // have to stop it again.
    if (Quitting(state))
        return;
    // A child that cannot be started leaves its record without a process; the
    // wait loop then does not watch it and "z" does not restart it.
    (void)process.Start(args);
    state.childrenChanged.Signal();
}

// A child is started only with a mutex that can tell it to end; without one
// its record stays without a process, as for a child that cannot be started.
bool NewChildMutex(ChildMutexHolder& holder, XStr& name)
{
    if (holder.New(name))
        return true;
    DebugPrint(u"Child mutex unavailable (%i)\n", errno);
    return false;
}

// Takes the instance's run lock shared before its files are prepared. Only a
// deletion of the instance's folder holds it exclusively, for a bounded time;
// should it stay taken, the instance starts without it.
void HoldInstanceRunLock(InstanceRecord& record)
{
    const auto result = platform::RuntimeFileLock::Acquire(InstanceRunLockName(record.id),
        platform::RuntimeFileLock::Mode::Shared, kInstanceStopWaitMs, record.runLock);
    if (result != platform::RuntimeFileLock::WaitResult::acquired)
        DebugPrint(u"Instance %i starts without its run lock (%i)\n", record.id, errno);
}

// SIGTERM and SIGINT, which stop the supervisor by setting its quit event.
sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Lets the stop signals in on the calling thread for the life of the object,
// then gives the thread back the signal mask it had.
class StopSignalsLetIn {
public:
    StopSignalsLetIn()
    {
        const sigset_t set = StopSignalSet();
        (void)::pthread_sigmask(SIG_UNBLOCK, &set, &saved_);
    }
    ~StopSignalsLetIn() { (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    StopSignalsLetIn(const StopSignalsLetIn&) = delete;
    StopSignalsLetIn& operator=(const StopSignalsLetIn&) = delete;

private:
    sigset_t saved_;
};

// Both children of an instance are released first and stopped together.
void StopInstance(const SupervisorState& state, InstanceRecord& record)
{
    record.serverMutex.Release();
    record.scannerMutex.Release();
    XProcess* const children[] = {&record.server, &record.scanner};
    XProcess::StopTogether(children, HurryFd(state));
}

// Whether a restart may stop process now: a child that still runs is not
// stopped while kMaxChildrenLeftBehind terminated children have not ended. A
// child that has ended, or none, leaves nothing behind.
bool MayStopForRestart(XProcess& process)
{
    if (!process.IsRunning() || process.HasEnded())
        return true;
    return platform::ChildrenLeftBehind() < kMaxChildrenLeftBehind;
}

// The same for a launch, which says in the log why it does not go ahead.
bool MayStopForRestart(XProcess& process, const char16_t* what, int32_t instance)
{
    if (MayStopForRestart(process))
        return true;
    DebugPrint(u"The %s of instance %i is not restarted: %i stopped children have not ended yet\n", XStr(what),
               instance, static_cast<int>(platform::ChildrenLeftBehind()));
    return false;
}

bool Wipes(const InstanceRecord& record)
{
    return record.keptServer == 'S' || record.keptScanner == 'S';
}

bool HasKept(const InstanceRecord& record)
{
    return record.keptServer != 0 || record.keptScanner != 0;
}

// Adds a restart to the record's kept ones, one per child: "S" (both
// children) covers the others, "s" (a rescan) covers "u".
void KeepRestart(InstanceRecord& record, char letter)
{
    switch (letter) {
    case 'S':
        record.keptServer = 'S';
        record.keptScanner = 'S';
        return;
    case 'r':
        if (record.keptServer != 'S')
            record.keptServer = 'r';
        return;
    case 's':
        if (record.keptScanner != 'S')
            record.keptScanner = 's';
        return;
    case 'u':
        if (record.keptScanner == 0)
            record.keptScanner = 'u';
        return;
    default:
        return;
    }
}

// Makes the instance's status file say that a restart waits while one is
// kept, keeping what it said before (the scanner's latest message, which
// may come meanwhile); once none is kept, gives that back, unless something
// else was written since.
void ShowWhetherKept(InstanceRecord& record)
{
    if (!HasKept(record) && !record.waitShown)
        return;
    const XStr path = GetStatusFilePathOf(record.id);
    if (path.IsEmpty())
        return;
    XStr noteText(kRestartWaitsText);
    const std::string note = noteText.GetAnsi();
    std::string now;
    XBuffer buffer;
    if (ReadFileToBuffer(path, buffer) && buffer.dataLength > 0)
        now.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.dataLength);
    if (HasKept(record)) {
        if (now != note) {
            if (!record.waitShown)
                DebugPrint(u"%s (instance %i)\n", noteText, record.id);
            record.statusBefore = now;
            (void)WriteWholeFile(path, note.data(), note.size());
        }
        record.waitShown = true;
        return;
    }
    record.waitShown = false;
    if (now == note)
        (void)WriteWholeFile(path, record.statusBefore.data(), record.statusBefore.size());
    record.statusBefore.clear();
}

// Carries out the record's kept restarts that may go now; those that may not
// stay kept, and the wait loop is told, so that it looks for the children
// left behind to end.
void CarryOutKept(SupervisorState& state, InstanceRecord& record)
{
    if (Wipes(record)) {
        if (MayStopForRestart(record.server) && MayStopForRestart(record.scanner)) {
            record.keptServer = 0;
            record.keptScanner = 0;
            // The databases are deleted only once both children have ended
            // or been terminated. A terminated child that the kernel still
            // holds (inside a call on a share) runs no more code of its own,
            // so it can neither write the old files nor touch the new ones:
            // the deletion only removes the names, without opening, locking
            // or truncating anything (which would wait for that process), and
            // the old process keeps the old files until it ends, while the new
            // scanner makes new ones.
            StopInstance(state, record);
            DeleteInstanceDatabases(record.id);
            LaunchLibraryScanner(state, record, u's');
            LaunchServerInstance(state, record);
        }
    } else {
        // When both may go, and would even if the first stop left its child
        // behind, both children are stopped together: one wait for the two,
        // so that the command is answered within one stop's time. Otherwise
        // the server child goes first, and the scanner's restart stays kept
        // when that stop reaches the cap.
        if (record.keptServer != 0 && record.keptScanner != 0 && MayStopForRestart(record.server) &&
            MayStopForRestart(record.scanner) && platform::ChildrenLeftBehind() + 1 < kMaxChildrenLeftBehind)
            StopInstance(state, record);
        if (record.keptServer != 0 && MayStopForRestart(record.server)) {
            record.keptServer = 0;
            LaunchServerInstance(state, record);
        }
        if (record.keptScanner != 0 && MayStopForRestart(record.scanner)) {
            const char16_t mode = static_cast<char16_t>(record.keptScanner);
            record.keptScanner = 0;
            LaunchLibraryScanner(state, record, mode);
        }
    }
    if (HasKept(record)) {
        DebugPrint(u"A restart of instance %i waits: %i stopped children have not ended yet\n", record.id,
                   static_cast<int>(platform::ChildrenLeftBehind()));
        state.childrenChanged.Signal();
    }
    ShowWhetherKept(record);
}

// Drops the record's kept restarts (its instance is stopped) and gives its
// status file back what it said.
void ForgetKept(InstanceRecord& record)
{
    record.keptServer = 0;
    record.keptScanner = 0;
    ShowWhetherKept(record);
}

// At the supervisor's stop, once both children of the instance are stopped:
// a database wipe still kept is carried out, as between the stop and the new
// start of the children when it is not kept, and the status file says so.
// The next start only updates the library (which, with the databases gone,
// rebuilds it), so the wipe would otherwise never happen and the status file
// would go back to what it said before. Any other kept restart is dropped: a
// start restarts both children anyway.
void SettleKeptAtStop(InstanceRecord& record)
{
    if (!Wipes(record)) {
        ForgetKept(record);
        return;
    }
    record.keptServer = 0;
    record.keptScanner = 0;
    record.waitShown = false;
    record.statusBefore.clear();
    DeleteInstanceDatabases(record.id);
    XStr text(kDatabaseClearedText);
    DebugPrint(u"%s (instance %i)\n", text, record.id);
    const XStr path = GetStatusFilePathOf(record.id);
    const std::string bytes = text.GetAnsi();
    if (!path.IsEmpty())
        (void)WriteWholeFile(path, bytes.data(), bytes.size());
}

XStr ProgramOr(const XStr& program, XStr (*standard)())
{
    return program.IsEmpty() ? standard() : program;
}

} // namespace

// ---------------------------------------------------------------------------
// Child mutexes and programs

XStr NewChildMutexName()
{
    return NewGuidText();
}

bool ChildMutexHolder::New(XStr& name)
{
    Release();
    XStr fresh = NewChildMutexName();
    if (!platform::Mutex::Create(fresh.ToUtf8(), mutex_) || mutex_.Acquire(-1) != platform::Mutex::WaitResult::acquired) {
        const int saved = errno;
        mutex_ = platform::Mutex();
        errno = saved;
        return false;
    }
    owned_ = true;
    name = fresh;
    return true;
}

void ChildMutexHolder::Release()
{
    if (owned_)
        mutex_.Release();
    owned_ = false;
    mutex_ = platform::Mutex();
}

XStr ServerProgramPath()
{
    return GetProgramFilePath();
}

XStr ScannerProgramPath()
{
    XStr folder = GetFolder(GetProgramFilePath());
    return folder.JoinPath(u"Ferndex");
}

// ---------------------------------------------------------------------------
// Launching

void LaunchWebConfig(SupervisorState& state)
{
    if (!MayStopForRestart(state.webConfig, u"web configuration", -1))
        return;
    XStr name;
    if (!NewChildMutex(state.webConfigMutex, name))
        return;
    // Released with the new mutex; the start would stop it too, without the
    // supervisor's quit in view.
    StopForLaunch(state, state.webConfig);
    StartChild(state, state.webConfig,
               ChildArguments({ProgramOr(state.serverProgram, ServerProgramPath), XStr(u"--webconfig"),
                               XStr(u"--mutex"), name}));
}

void LaunchServerInstance(SupervisorState& state, InstanceRecord& record)
{
    if (!MayStopForRestart(record.server, u"server child", record.id))
        return;
    record.serverMutex.Release();
    StopForLaunch(state, record.server);
    XStr name;
    if (!NewChildMutex(record.serverMutex, name))
        return;
    StartChild(state, record.server,
               ChildArguments({ProgramOr(state.serverProgram, ServerProgramPath), XStr(u"--iswatched"),
                               XStr::FromInt64(record.id), XStr(u"--mutex"), name}));
}

void LaunchLibraryScanner(SupervisorState& state, InstanceRecord& record, char16_t mode)
{
    if (!MayStopForRestart(record.scanner, u"scanner", record.id))
        return;
    record.scannerMutex.Release();
    StopForLaunch(state, record.scanner);
    XStr name;
    if (!NewChildMutex(record.scannerMutex, name))
        return;
    const char16_t modeText[2] = {mode, 0};
    StartChild(state, record.scanner,
               ChildArguments({ProgramOr(state.scannerProgram, ScannerProgramPath), XStr(u"--tundoid"),
                               XStr::FromInt64(record.id), XStr(u"--mutex"), name, XStr(u"--ferndex-param"),
                               XStr(modeText)}));
}

void PrepareInstanceFiles(int32_t id, DefaultBrowseTreeSource defaultBrowseTree)
{
    XStr folder = GetCollectionFolder(id);
    struct Move {
        const char16_t* from;
        const char16_t* to;
    };
    for (const Move& m : {Move{u"tundo-debug-lib.txt", u"tundo-debug-lib-previous.txt"},
                          Move{u"tundo-debug-tundo.txt", u"tundo-debug-tundo-previous.txt"}}) {
        XStr from = folder.JoinPath(m.from);
        if (PathExists(from))
            (void)MoveFileReplacing(from, folder.JoinPath(m.to));
    }
    WriteDefaultConfigFiles(id, defaultBrowseTree);
    for (const char16_t* database : {u"FerndexMainDBv8.bin", u"TundoCacheDatav2.bin"}) {
        XStr path = folder.JoinPath(database);
        if (PathExists(path) && !CheckDatabase(path))
            (void)MoveFileReplacing(path, path + u".bad");
    }
}

void ReloadInstances(SupervisorState& state)
{
    XBuffer records;
    LoadCollections(records);
    std::set<int32_t> enabled;
    for (int64_t i = 0; i < GetCollectionCount(records); ++i) {
        CollectionRecord r = GetCollectionRecord(records, i);
        if (r.disabled == 0)
            enabled.insert(r.id);
    }
    auto& list = state.instances;
    for (auto it = list.begin(); it != list.end();) {
        if (enabled.erase((*it)->id) == 0) {
            std::unique_ptr<InstanceRecord> record = std::move(*it);
            it = list.erase(it);
            ForgetKept(*record);
            StopInstance(state, *record);
            // Only now may the instance's folder go. A child that was
            // terminated and has not ended runs no more code of its own: the
            // deletion only removes names, and the old process keeps the
            // files it has open until the kernel lets it end.
            record->runLock.Release();
        } else {
            ++it;
        }
    }
    for (int32_t id : enabled) {
        auto record = std::make_unique<InstanceRecord>();
        record->id = id;
        InstanceRecord& r = *record;
        list.push_back(std::move(record));
        HoldInstanceRunLock(r);
        PrepareInstanceFiles(id, state.defaultBrowseTree);
        LaunchServerInstance(state, r);
        LaunchLibraryScanner(state, r, u'u');
    }
}

// ---------------------------------------------------------------------------
// Control commands

ControlAnswer RunControlCommand(SupervisorState& state, const ControlMessage& message)
{
    std::lock_guard lock(state.lock);
    if (Quitting(state))
        return ControlAnswer::none;
    const int32_t n = message.instance;
    const char letter = message.letter;
    switch (letter) {
    case 'I':
        ReloadInstances(state);
        break;
    case 'r':
    case 's':
    case 'u':
    case 'S': {
        // Every restart is kept first and then carried out as far as it may
        // go now, together with those kept before for the instance; it is
        // answered by what came of it.
        bool matched = false;
        bool waits = false;
        const bool server = letter == 'r' || letter == 'S';
        const bool scanner = letter != 'r';
        for (auto& r : state.instances) {
            if (!Matches(*r, n))
                continue;
            matched = true;
            KeepRestart(*r, letter);
            CarryOutKept(state, *r);
            if ((server && r->keptServer != 0) || (scanner && r->keptScanner != 0))
                waits = true;
        }
        if (letter == 'S' && !matched && n >= 0)
            DeleteInstanceDatabases(n);
        if (waits)
            return ControlAnswer::waits;
        break;
    }
    case 'z':
        if (n < 0) {
            if (state.webConfig.HasEnded())
                LaunchWebConfig(state);
            break;
        }
        for (auto& r : state.instances) {
            if (!Matches(*r, n))
                continue;
            // A kept restart of a child that has ended is carried out with
            // its start.
            CarryOutKept(state, *r);
            if (r->server.HasEnded())
                LaunchServerInstance(state, *r);
            if (r->scanner.HasEnded())
                LaunchLibraryScanner(state, *r, u'u');
        }
        break;
    default:
        break;
    }
    // A stop of the supervisor that came meanwhile cut the command short:
    // what it would have started was not.
    return Quitting(state) ? ControlAnswer::none : ControlAnswer::taken;
}

void HandleControlCommands(SupervisorState& state, KT::streamIn& in, KT::streamOut& out)
{
    ReadControlMessages(in, [&](const ControlMessage& m) {
        const ControlAnswer answer = RunControlCommand(state, m);
        if (answer == ControlAnswer::none)
            return;
        // Written once the lock is let go, and never waited for: the channel
        // closes a client that leaves its answers unread. A sender that does
        // not wait for the answer may have closed its end already: a failed
        // answer changes nothing, and the client's further messages are
        // still carried out.
        const char byte = static_cast<char>(answer);
        try {
            out.write(&byte, 1);
        } catch (const KT::user_abort&) {
            throw;
        } catch (const std::exception&) {
        }
    });
}

// ---------------------------------------------------------------------------
// The wait loop

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait loop looks at the children left behind while restarts
// are kept: well within the 2 s in which a kept restart is to follow the end
// of one of them.
constexpr int kKeptLookMs = 250;
// How long the wait loop waits before it asks again for kept restarts that
// are still kept (its "z" was lost, or came while another command ran).
constexpr auto kKeptAskAgain = std::chrono::seconds(1);

bool AnyKept(SupervisorState& state)
{
    std::lock_guard lock(state.lock);
    return std::any_of(state.instances.begin(), state.instances.end(),
                       [](const auto& r) { return HasKept(*r); });
}

// Keeps the status files of the instances with kept restarts saying so, and
// once fewer than kMaxChildrenLeftBehind children are left (those that have
// ended are reaped by the count) asks the serve thread to carry them out.
void LookAtKept(SupervisorState& state, const platform::Event& quit, const ChildEndedHandler& childEnded)
{
    std::vector<int32_t> ready;
    {
        std::lock_guard lock(state.lock);
        bool any = false;
        for (auto& r : state.instances) {
            if (HasKept(*r)) {
                any = true;
                ShowWhetherKept(*r);
            }
        }
        const auto now = Clock::now();
        if (!any || now - state.keptPostedAt < kKeptAskAgain ||
            platform::ChildrenLeftBehind() >= kMaxChildrenLeftBehind)
            return;
        for (const auto& r : state.instances) {
            if (HasKept(*r))
                ready.push_back(r->id);
        }
        state.keptPostedAt = now;
    }
    // Once the supervisor is to end, nothing more is started.
    if (quit.IsSet())
        return;
    for (const int32_t id : ready) {
        if (childEnded)
            childEnded(id);
        else
            PostControlMessage('z', id);
    }
}

// Waits up to 1000 ms for quit; true when it is set. While restarts are
// kept, looks at them meanwhile.
bool WaitForQuit(SupervisorState& state, const platform::Event& quit, const ChildEndedHandler& childEnded)
{
    const auto until = Clock::now() + std::chrono::milliseconds(1000);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        const int leftMs = static_cast<int>(std::clamp<long long>(left, 0, 1000));
        if (!AnyKept(state))
            return quit.Wait(leftMs);
        if (quit.Wait(std::min(leftMs, kKeptLookMs)))
            return true;
        LookAtKept(state, quit, childEnded);
        if (Clock::now() >= until)
            return false;
    }
}

} // namespace

void SuperviseChildren(SupervisorState& state, const platform::Event& quit, const ChildEndedHandler& childEnded)
{
    struct Entry {
        platform::UniqueFd fd;
        int32_t id;
    };
    // A stop signal sent to the whole process group is queued for this
    // process before any child that it ends can be seen to have ended. The
    // stop signals are let in only while this thread waits, and every other
    // thread blocks them (RunSupervisor), so their handler runs here before a
    // wait returns: a child that ended of the same signal is seen only with
    // the quit event already set, and is not started again.
    for (;;) {
        {
            StopSignalsLetIn signals;
            if (WaitForQuit(state, quit, childEnded))
                return;
        }
        // Duplicates keep each wait valid while the serve thread replaces a
        // child and closes its old descriptor.
        std::vector<Entry> entries;
        {
            std::lock_guard lock(state.lock);
            state.childrenChanged.Reset();
            auto watch = [&](const XProcess& p, int32_t id) {
                platform::UniqueFd copy;
                if (p.IsRunning() && platform::DuplicateFd(p.WaitFd(), copy))
                    entries.push_back({std::move(copy), id});
            };
            watch(state.webConfig, -1);
            for (const auto& r : state.instances) {
                watch(r->server, r->id);
                watch(r->scanner, r->id);
            }
        }
        KT::fdWaitable quitWait(quit.WaitFd());
        KT::fdWaitable changedWait(state.childrenChanged.Fd());
        std::vector<KT::fdWaitable> childWaits;
        childWaits.reserve(entries.size());
        std::vector<KT::waitable*> waits = {&quitWait, &changedWait};
        for (const Entry& e : entries) {
            if (e.fd) {
                childWaits.emplace_back(e.fd.Get());
                waits.push_back(&childWaits.back());
            }
        }
        // Children terminated and left to end are reaped by the next pass
        // once they have ended, so none stays a zombie for long.
        const double waitSeconds = platform::ChildrenLeftBehind() > 0 ? 1.0 : -1.0;
        int index = -1;
        {
            StopSignalsLetIn signals;
            for (;;) {
                // While restarts are kept, the children left behind are
                // looked at every kKeptLookMs.
                const bool kept = AnyKept(state);
                index = KT::waitAny(waits, kept ? kKeptLookMs / 1000.0 : waitSeconds);
                if (index >= 0 || !kept)
                    break;
                LookAtKept(state, quit, childEnded);
            }
        }
        if (index == 0 && quit.IsSet())
            return;
        // A child started meanwhile (a new instance, a restart) is watched
        // from the next pass on.
        if (index < 2)
            continue;
        const Entry* ended = nullptr;
        size_t k = 2;
        for (const Entry& e : entries) {
            if (e.fd && k++ == static_cast<size_t>(index)) {
                ended = &e;
                break;
            }
        }
        // A signal to the whole process group ends the children together
        // with this loop: once the quit event is set nothing is restarted.
        if (quit.IsSet())
            return;
        if (ended) {
            if (childEnded)
                childEnded(ended->id);
            else
                PostControlMessage('z', ended->id);
        }
    }
}

void StopAllChildren(SupervisorState& state)
{
    std::lock_guard lock(state.lock);
    // All mutexes first, so every child starts to shut down at once; then one
    // wait for all of them, so that the stop takes one child's time however
    // many children wait on a share that stopped answering.
    std::vector<XProcess*> children;
    for (auto& r : state.instances) {
        r->serverMutex.Release();
        r->scannerMutex.Release();
        children.push_back(&r->server);
        children.push_back(&r->scanner);
    }
    state.webConfigMutex.Release();
    children.push_back(&state.webConfig);
    XProcess::StopTogether(children);
    for (auto& r : state.instances)
        SettleKeptAtStop(*r);
    state.instances.clear();
}

// ---------------------------------------------------------------------------
// The supervisor role

namespace {

// Why the runtime folder cannot be used, from the errno of OpenRuntimeFolder.
XStr RuntimeFolderProblem(int code)
{
    switch (code) {
    case EPERM:
        return XStr(u"belongs to another user or is open to others");
    case ENOTDIR:
        return XStr(u"is a link or not a folder");
    default:
        return XStr(std::strerror(code), true);
    }
}

// The supervisor's named objects and its control channel live in the
// runtime folder: one that is not private to this user ends the start, with
// one line saying why.
bool CheckRuntimeFolder()
{
    int fd = -1;
    std::filesystem::path path;
    if (platform::OpenRuntimeFolder(fd, path))
        return true;
    const int code = errno;
    DebugPrint(u"Cannot start: the runtime folder %s %s", XStr(platform::RuntimeFolderPath().c_str(), true),
        RuntimeFolderProblem(code));
    return false;
}

} // namespace

namespace {

// Takes the mutex that only one supervisor holds at a time. When another copy
// of the program holds it, this one says so once on the terminal (it would
// otherwise seem to hang) and waits for that copy to end.
bool AcquireSupervisorMutex(platform::Mutex& running)
{
    platform::Mutex::WaitResult result = running.Acquire(0);
    if (result == platform::Mutex::WaitResult::timeout) {
        std::fputs("Another copy of Tundo-UPnP is running; this one waits for it to end.\n", stdout);
        std::fflush(stdout);
        result = running.Acquire(-1);
    }
    return result == platform::Mutex::WaitResult::acquired;
}

} // namespace

int RunSupervisor(DefaultBrowseTreeSource defaultBrowseTree)
{
    SetDebugOutputOnTerminal(true);
    if (!CheckRuntimeFolder())
        return -1;
    platform::Mutex running;
    if (!platform::Mutex::Create("TundoVantoroRunning", running) || !AcquireSupervisorMutex(running)) {
        DebugPrint(u"Supervisor mutex unavailable (%i)\n", errno);
        return -1;
    }

    // The quit event exists from the start, so SIGTERM and SIGINT during the
    // start-up also end the supervisor in order.
    platform::Event quit;
    if (!platform::Event::Create("GlobalTundoQuit", quit)) {
        DebugPrint(u"Quit event unavailable (%i)\n", errno);
        running.Release();
        return -1;
    }
    // This supervisor holds the mutex, so a quit still set was meant for the
    // one before it (one that took a SIGTERM while this one waited for it to
    // end, and still had the event open when it let go of the mutex).
    quit.Reset();
    if (!quit.SetOnTerminationSignals())
        DebugPrint(u"Termination signals do not reach the quit event (%i)\n", errno);
    // From here on the stop signals are taken only by the wait loop, while it
    // waits (see SuperviseChildren). No other thread runs yet, and every one
    // started below inherits them blocked; one that arrives before the loop
    // waits for the first time stops the supervisor from there.
    const sigset_t stopSignals = StopSignalSet();
    (void)::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (::geteuid() == 0) {
        // The administrator-written pointer to this user's data folder.
        XStr folder = GetDataFolder();
        if (auto key = CreateRegistryKey(KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE, kProductKeyPath)) {
            (void)key->DeleteValue(u"DefaultUserPath");
            (void)key->SetValue(u"DefaultUserPath", REG_SZ, folder.GetText(),
                                static_cast<uint32_t>((folder.GetLength() + 1) * sizeof(char16_t)));
        }
    }
    MigrateDataFolder();

    AddressWatcher watcher;
    watcher.Start();

    SupervisorState state;
    state.defaultBrowseTree = defaultBrowseTree;
    if (!platform::EventFd::Create(state.childrenChanged) || !platform::EventFd::Create(state.stopping)) {
        DebugPrint(u"Supervisor event unavailable (%i)\n", errno);
        watcher.Stop();
        running.Release();
        return -1;
    }
    LaunchWebConfig(state);
    ReloadInstances(state);

    std::unique_ptr<KT::winPipeServer> pipe;
    try {
        pipe = std::make_unique<KT::winPipeServer>(
            KT::controlPipePath(), [&state](KT::streamIn& in, KT::streamOut& out) { HandleControlCommands(state, in, out); });
    } catch (const std::exception& e) {
        const auto* failure = dynamic_cast<const KT::pipe_creation_failure*>(&e);
        const XStr path(KT::controlPipePath().c_str(), true);
        if (failure && failure->code() == EADDRINUSE)
            DebugPrint(u"Cannot start: the control channel %s is held by another process", path);
        else
            DebugPrint(u"Cannot start: the control channel %s cannot be served (%s)", path,
                XStr(failure ? std::strerror(failure->code()) : e.what(), true));
        StopAllChildren(state);
        watcher.Stop();
        running.Release();
        return -1;
    }

    {
        TerminalStatus terminal([&state] {
            std::lock_guard lock(state.lock);
            std::vector<int32_t> ids;
            for (const auto& record : state.instances)
                ids.push_back(record->id);
            return ids;
        });
        SuperviseChildren(state, quit);
    }

    // A command running now (a restart) ends at once, so that the stop
    // below is not held up by it.
    state.stopping.Signal();
    pipe.reset();
    StopAllChildren(state);
    watcher.Stop();
    running.Release();
    return 0;
}
