#include "platform/CrashHandler.h"

#include "platform/RuntimeFolder.h"
#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"
#include "platform/internal/SpawnSignals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

extern char** environ;

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// Crash state: written once by InstallCrashSignalHandler before the handler is
// installed and only read by the handler afterwards.

struct CrashState {
    CrashHandlerSetup setup;
    std::vector<char*> relaunchArgv; // program, arguments..., nullptr
    uint8_t processors = 1;          // read at install: sysconf is not safe in a handler
};
CrashState* gState = nullptr;
std::atomic<bool> gCrashing{false};

// Large enough for the dump writer's frames, which run on this stack after a
// stack overflow.
constexpr size_t kAltStackSize = 256 * 1024;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ---------------------------------------------------------------------------
// Minidump layout. Little-endian records as the minidump format defines them;
// written byte by byte into a static buffer, so the handler needs no heap.

constexpr uint32_t kMinidumpSignature = 0x504d444d; // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xa793;
constexpr uint32_t kStreamThreadList = 3;
constexpr uint32_t kStreamModuleList = 4;
constexpr uint32_t kStreamMemoryList = 5;
constexpr uint32_t kStreamException = 6;
constexpr uint32_t kStreamSystemInfo = 7;
constexpr int kStreamCount = 5;
constexpr uint16_t kArchitectureAmd64 = 9;
// The platform id the Breakpad tools use for Linux dumps.
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64Full = 0x0010000B; // control, integer, floating point
constexpr size_t kContextAmd64Size = 1232;
constexpr size_t kThreadRecordSize = 48;
constexpr size_t kModuleRecordSize = 108;
constexpr size_t kMemoryDescriptorSize = 16;
constexpr size_t kExceptionStreamSize = 168;
constexpr size_t kSystemInfoSize = 56;

// The stack copied for the crashed thread, from just below the stack pointer.
constexpr uint64_t kStackRedZone = 128;
constexpr uint64_t kStackBytes = 64 * 1024;
constexpr uint64_t kPage = 4096;
// Extra memory: 1024 bytes around each register value and each stack word that
// points to readable memory (the first 1024 bytes of the stack, every 4 bytes).
constexpr uint64_t kAroundSize = 1024;
constexpr int kMaxMemoryRanges = 16 + 256 + 1;
constexpr int kMaxModules = 512;

alignas(16) uint8_t gDump[6 * 1024 * 1024];
char gMaps[1024 * 1024];

struct MemoryRange {
    uint64_t start;
    uint32_t size;
    uint32_t rva;
};
MemoryRange gRanges[kMaxMemoryRanges];

class DumpBuilder {
public:
    size_t Size() const { return size_; }
    bool Full() const { return full_; }

    // Reserves n zeroed bytes, 8-aligned when align is set; returns the offset
    // or 0 when the buffer is full (offset 0 is the header, never a record).
    size_t Reserve(size_t n, bool align = true)
    {
        size_t at = align ? (size_ + 7) & ~size_t(7) : size_;
        if (at + n > sizeof(gDump) || at + n < at) {
            full_ = true;
            return 0;
        }
        memset(gDump + size_, 0, at + n - size_);
        size_ = at + n;
        return at;
    }
    void Put16(size_t at, uint16_t v) { memcpy(gDump + at, &v, 2); }
    void Put32(size_t at, uint32_t v) { memcpy(gDump + at, &v, 4); }
    void Put64(size_t at, uint64_t v) { memcpy(gDump + at, &v, 8); }
    void Location(size_t at, uint32_t dataSize, size_t rva)
    {
        Put32(at, dataSize);
        Put32(at + 4, static_cast<uint32_t>(rva));
    }
    // A length-prefixed UTF-16 text; bytes are widened one by one.
    size_t String(const char* text, size_t length)
    {
        size_t at = Reserve(4 + 2 * length + 2);
        if (!at)
            return 0;
        Put32(at, static_cast<uint32_t>(2 * length));
        for (size_t i = 0; i < length; ++i)
            Put16(at + 4 + 2 * i, static_cast<unsigned char>(text[i]));
        return at;
    }
    // Copies readable memory of this process; returns the bytes copied (a
    // prefix of the range: the copy stops at the first page that cannot be read).
    uint32_t CopyMemory(uint64_t start, uint64_t size, size_t& rva)
    {
        rva = Reserve(size);
        if (!rva)
            return 0;
        uint64_t done = 0;
        while (done < size) {
            uint64_t chunk = std::min<uint64_t>(size - done, kPage - ((start + done) % kPage));
            iovec local{gDump + rva + done, chunk};
            iovec remote{reinterpret_cast<void*>(start + done), chunk};
            ssize_t n = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
            if (n <= 0)
                break;
            done += static_cast<uint64_t>(n);
            if (static_cast<uint64_t>(n) < chunk)
                break;
        }
        size_ = rva + done;
        return static_cast<uint32_t>(done);
    }

private:
    size_t size_ = 0;
    bool full_ = false;
};

bool ReadAll(const char* path, char* buffer, size_t capacity, size_t& length)
{
    length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (length + 1 < capacity) {
        ssize_t n = read(fd, buffer + length, capacity - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    buffer[length] = 0;
    close(fd);
    return true;
}

// True when /proc/self/status names a tracer (a debugger is attached).
bool IsTraced()
{
    char status[4096];
    size_t length = 0;
    if (!ReadAll("/proc/self/status", status, sizeof(status), length))
        return false;
    const char* p = strstr(status, "TracerPid:");
    if (!p)
        return false;
    p += 10;
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p >= '1' && *p <= '9';
}

uint64_t ParseHex(const char*& p)
{
    uint64_t v = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
        else
            return v;
    }
}

void WriteContext(DumpBuilder& dump, size_t at, const ucontext_t* context)
{
    dump.Put32(at + 48, kContextAmd64Full);
    if (!context)
        return;
    const greg_t* r = context->uc_mcontext.gregs;
    dump.Put16(at + 56, static_cast<uint16_t>(r[REG_CSGSFS] & 0xffff));
    dump.Put32(at + 68, static_cast<uint32_t>(r[REG_EFL]));
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (size_t i = 0; i < std::size(order); ++i)
        dump.Put64(at + 120 + 8 * i, static_cast<uint64_t>(r[order[i]]));
    if (context->uc_mcontext.fpregs) {
        memcpy(gDump + at + 256, context->uc_mcontext.fpregs, 512);
        dump.Put32(at + 52, context->uc_mcontext.fpregs->mxcsr);
    }
}

uint64_t Register(const ucontext_t* context, int index)
{
    return context ? static_cast<uint64_t>(context->uc_mcontext.gregs[index]) : 0;
}

// The next address whose surroundings go into the dump, or false when there
// are no more: first the general registers, then the words on the stack that
// point to readable memory.
bool CrashDumpMemoryCallback(int32_t& position, const ucontext_t* context, uint64_t& base, uint32_t& size)
{
    static const int kRegisters[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RSP, REG_RBP,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    uint64_t candidate = 0;
    if (position >= 0 && position < 16) {
        candidate = Register(context, kRegisters[position]);
        ++position;
    } else {
        if (position < 4096)
            position = 4096;
        uint64_t stack = Register(context, REG_RSP) & ~uint64_t(7);
        for (;;) {
            if (position > 5120)
                return false;
            uint64_t word = 0;
            if (!SafeReadPointer(stack + static_cast<uint64_t>(position - 4096), word))
                return false;
            position += 4;
            if (word >= 4096 && IsReadablePointer(word)) {
                candidate = word;
                break;
            }
        }
    }
    base = candidate >= 512 ? candidate - 512 : candidate;
    size = kAroundSize;
    return true;
}

// Adds one memory range unless a range with the same start is already there.
void AddRange(DumpBuilder& dump, int& count, uint64_t start, uint64_t size)
{
    if (count >= kMaxMemoryRanges || size == 0)
        return;
    for (int i = 0; i < count; ++i)
        if (gRanges[i].start == start)
            return;
    size_t rva = 0;
    uint32_t copied = dump.CopyMemory(start, size, rva);
    if (copied == 0)
        return;
    gRanges[count++] = {start, copied, static_cast<uint32_t>(rva)};
}

size_t WriteModuleList(DumpBuilder& dump, uint32_t& streamSize)
{
    size_t mapsLength = 0;
    uint32_t names[kMaxModules];
    uint64_t bases[kMaxModules];
    uint64_t ends[kMaxModules];
    int count = 0;
    if (ReadAll("/proc/self/maps", gMaps, sizeof(gMaps), mapsLength)) {
        const char* p = gMaps;
        while (*p) {
            const char* line = p;
            const char* eol = strchr(p, '\n');
            if (!eol)
                eol = p + strlen(p);
            p = *eol ? eol + 1 : eol;
            const char* q = line;
            uint64_t start = ParseHex(q);
            ++q;
            uint64_t end = ParseHex(q);
            const char* path = static_cast<const char*>(memchr(line, '/', static_cast<size_t>(eol - line)));
            if (!path)
                continue;
            size_t pathLength = static_cast<size_t>(eol - path);
            if (count > 0) {
                // Later mappings of the same file extend its module.
                const char* last = reinterpret_cast<const char*>(gDump + names[count - 1] + 4);
                uint32_t lastBytes = 0;
                memcpy(&lastBytes, gDump + names[count - 1], 4);
                bool same = lastBytes == 2 * pathLength;
                for (size_t i = 0; same && i < pathLength; ++i)
                    same = last[2 * i] == path[i];
                if (same) {
                    ends[count - 1] = std::max(ends[count - 1], end);
                    continue;
                }
            }
            if (count >= kMaxModules)
                break;
            size_t name = dump.String(path, pathLength);
            if (!name)
                break;
            names[count] = static_cast<uint32_t>(name);
            bases[count] = start;
            ends[count] = end;
            ++count;
        }
    }
    streamSize = static_cast<uint32_t>(4 + kModuleRecordSize * static_cast<size_t>(count));
    size_t at = dump.Reserve(streamSize);
    if (!at)
        return 0;
    dump.Put32(at, static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        size_t m = at + 4 + kModuleRecordSize * static_cast<size_t>(i);
        dump.Put64(m, bases[i]);
        dump.Put32(m + 8, static_cast<uint32_t>(ends[i] - bases[i]));
        dump.Put32(m + 20, names[i]);
    }
    return at;
}

size_t WriteSystemInfo(DumpBuilder& dump)
{
    utsname names{};
    uname(&names);
    size_t version = dump.String(names.release, strlen(names.release));
    size_t at = dump.Reserve(kSystemInfoSize);
    if (!at)
        return 0;
    dump.Put16(at, kArchitectureAmd64);
    gDump[at + 6] = gState ? gState->processors : 1;
    dump.Put32(at + 20, kPlatformLinux);
    dump.Put32(at + 24, static_cast<uint32_t>(version));
    return at;
}

// Builds the whole dump in gDump and returns its size (0 when it did not fit).
size_t BuildDump(int signal, const siginfo_t* info, const ucontext_t* context)
{
    DumpBuilder dump;
    // The header takes offset 0, which no record can have, so Reserve's 0 means "did not fit".
    (void)dump.Reserve(32);
    size_t directory = dump.Reserve(12 * kStreamCount, false);
    uint32_t threadId = static_cast<uint32_t>(syscall(SYS_gettid));

    size_t systemInfo = WriteSystemInfo(dump);

    size_t threadContext = dump.Reserve(kContextAmd64Size);
    if (threadContext)
        WriteContext(dump, threadContext, context);

    // The crashed thread's stack, then the memory around registers and stack pointers.
    int rangeCount = 0;
    bool haveStack = false;
    uint64_t sp = Register(context, REG_RSP);
    if (sp) {
        uint64_t stackStart = (sp > kStackRedZone ? sp - kStackRedZone : 0) & ~uint64_t(15);
        uint64_t stackEnd = stackStart + kStackBytes;
        // After a stack overflow the stack pointer lies in the guard page: the
        // stack begins at the first readable page above it.
        while (stackStart < stackEnd && !IsReadablePointer(stackStart))
            stackStart = (stackStart + kPage) & ~(kPage - 1);
        AddRange(dump, rangeCount, stackStart, stackEnd - stackStart);
        haveStack = rangeCount == 1;
    }
    int32_t position = 0;
    uint64_t base = 0;
    uint32_t size = 0;
    while (rangeCount < kMaxMemoryRanges && CrashDumpMemoryCallback(position, context, base, size))
        AddRange(dump, rangeCount, base, size);

    size_t threadList = dump.Reserve(4 + kThreadRecordSize);
    if (threadList) {
        dump.Put32(threadList, 1);
        size_t t = threadList + 4;
        dump.Put32(t, threadId);
        if (haveStack) {
            dump.Put64(t + 24, gRanges[0].start);
            dump.Location(t + 32, gRanges[0].size, gRanges[0].rva);
        }
        dump.Location(t + 40, threadContext ? kContextAmd64Size : 0, threadContext);
    }

    size_t exception = dump.Reserve(kExceptionStreamSize);
    if (exception) {
        // As the Breakpad tools expect of Linux dumps: the signal is the
        // exception code, its si_code the flags, the fault address the address.
        dump.Put32(exception, threadId);
        dump.Put32(exception + 8, static_cast<uint32_t>(signal));
        dump.Put32(exception + 12, info ? static_cast<uint32_t>(info->si_code) : 0);
        uint64_t address = Register(context, REG_RIP);
        if (info && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE))
            address = reinterpret_cast<uint64_t>(info->si_addr);
        dump.Put64(exception + 24, address);
        dump.Location(exception + 160, threadContext ? kContextAmd64Size : 0, threadContext);
    }

    uint32_t moduleListSize = 0;
    size_t moduleList = WriteModuleList(dump, moduleListSize);

    uint32_t memoryListSize = static_cast<uint32_t>(4 + kMemoryDescriptorSize * static_cast<size_t>(rangeCount));
    size_t memoryList = dump.Reserve(memoryListSize);
    if (memoryList) {
        dump.Put32(memoryList, static_cast<uint32_t>(rangeCount));
        for (int i = 0; i < rangeCount; ++i) {
            size_t d = memoryList + 4 + kMemoryDescriptorSize * static_cast<size_t>(i);
            dump.Put64(d, gRanges[i].start);
            dump.Location(d + 8, gRanges[i].size, gRanges[i].rva);
        }
    }
    if (directory == 0)
        return 0;
    const size_t header = 0;

    dump.Put32(header, kMinidumpSignature);
    dump.Put32(header + 4, kMinidumpVersion);
    dump.Put32(header + 8, kStreamCount);
    dump.Put32(header + 12, static_cast<uint32_t>(directory));
    dump.Put32(header + 20, static_cast<uint32_t>(time(nullptr)));
    struct {
        uint32_t type;
        uint32_t size;
        size_t rva;
    } const streams[kStreamCount] = {
        {kStreamSystemInfo, systemInfo ? static_cast<uint32_t>(kSystemInfoSize) : 0, systemInfo},
        {kStreamThreadList, threadList ? static_cast<uint32_t>(4 + kThreadRecordSize) : 0, threadList},
        {kStreamException, exception ? static_cast<uint32_t>(kExceptionStreamSize) : 0, exception},
        {kStreamModuleList, moduleList ? moduleListSize : 0, moduleList},
        {kStreamMemoryList, memoryList ? memoryListSize : 0, memoryList},
    };
    for (int i = 0; i < kStreamCount; ++i) {
        size_t d = directory + 12 * static_cast<size_t>(i);
        dump.Put32(d, streams[i].type);
        dump.Location(d + 4, streams[i].size, streams[i].rva);
    }
    return dump.Size();
}

bool WriteAllBytes(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the dump and starts the relaunch. Only async-signal-safe calls.
void WriteCrashDump(int signal, const siginfo_t* info, const ucontext_t* context)
{
    if (!gState || !gState->setup.crashesFolder || gState->setup.dumpName.empty())
        return;
    // Replaces a file of that name in the folder opened at start; never
    // follows a link planted there.
    int fd = openat(gState->setup.crashesFolder.Get(), gState->setup.dumpName.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    size_t size = BuildDump(signal, info, context);
    // A dump that could not be completed still names the crash: the relaunch
    // points the user to whatever was written.
    if (size > 0)
        (void)WriteAllBytes(fd, gDump, size);
    close(fd);

    if (gState->setup.relaunchArguments.empty())
        return;
    // The report process inherits nothing but the standard descriptors.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return;
    internal::ResetSpawnSignals(attributes);
    pid_t child = 0;
    (void)posix_spawn(&child, gState->relaunchArgv[0], nullptr, &attributes, gState->relaunchArgv.data(), environ);
    posix_spawnattr_destroy(&attributes);
}

void CrashExceptionFilter(int signal, siginfo_t* info, void* rawContext)
{
    // A debugger attached: leave the crash to it. Returning re-runs the faulting
    // instruction (or abort raises again) with the default action in place.
    if (IsTraced()) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signal, &fallback, nullptr);
        return;
    }
    // The first crashing thread writes the dump; any other waits for the end.
    if (gCrashing.exchange(true)) {
        for (;;)
            pause();
    }
    WriteCrashDump(signal, info, static_cast<const ucontext_t*>(rawContext));
    // The process ends by the signal itself, with its default action, so
    // that whoever waits for it (a service manager, the supervisor) sees a
    // crash and not a success.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
    // Not reached: the default action of every signal handled here ends the
    // process.
    _exit(128 + signal);
}

std::string FileNamePart(const std::string& value)
{
    size_t cut = value.find_last_of("/\\");
    return cut == std::string::npos ? value : value.substr(cut + 1);
}

std::string CrashesFolder(const std::string& dataFolder)
{
    std::string folder = dataFolder;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + "crashes";
}

// Makes the missing folders of path (mode 0700), the last one excepted.
void CreateParentFolders(const std::string& path)
{
    for (size_t at = 1; at < path.size(); ++at) {
        if (path[at] == '/')
            (void)mkdir(path.substr(0, at).c_str(), 0700);
    }
}

bool EntryExistsAt(int folderFd, const std::string& name)
{
    struct stat info {};
    return fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsDumpName(const char* name)
{
    size_t length = strlen(name);
    return length > 10 && strncmp(name, "crash-", 6) == 0 && strcmp(name + length - 4, ".dmp") == 0;
}

// Deletes the oldest dumps of the open folder so that at most keep remain.
void PruneDumps(int folderFd, size_t keep)
{
    UniqueDir dir;
    if (!OpenFolderForListingAt(folderFd, ".", dir))
        return;
    std::vector<std::pair<timespec, std::string>> dumps;
    while (dirent* entry = readdir(dir.Get())) {
        if (!IsDumpName(entry->d_name))
            continue;
        struct stat info {};
        if (fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            dumps.emplace_back(info.st_mtim, entry->d_name);
    }
    dir.Reset();
    if (dumps.size() <= keep)
        return;
    std::sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec)
            return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec)
            return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    for (size_t i = 0; i + keep < dumps.size(); ++i)
        (void)unlinkat(folderFd, dumps[i].second.c_str(), 0);
}

// The thread's alternate signal stack, switched off and unmapped when the
// thread ends.
struct AltStack {
    void* memory = nullptr;
    ~AltStack()
    {
        if (!memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kAltStackSize);
    }
};
thread_local AltStack gAltStack;

} // namespace

bool PrepareThreadForCrashHandling()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize)
        return true;
    // Kept for the life of the thread. A mapping of its own rather than heap
    // memory: its pages take no memory until a crash handler runs on them,
    // whereas a heap block may be pages that other allocations had already
    // touched, and it would stay among them in the thread's heap arena for
    // as long as the thread lives.
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        const int saved = errno;
        munmap(memory, kAltStackSize);
        errno = saved;
        return false;
    }
    // A smaller stack set before (by someone else) is replaced; ours is unmapped here.
    if (gAltStack.memory)
        munmap(gAltStack.memory, kAltStackSize);
    gAltStack.memory = memory;
    return true;
}

void InstallCrashSignalHandler(CrashHandlerSetup setup)
{
    auto* state = new CrashState{std::move(setup), {}, 1};
    state->processors = static_cast<uint8_t>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 255));
    if (!state->setup.relaunchArguments.empty()) {
        state->relaunchArgv.push_back(state->setup.programPath.data());
        for (std::string& argument : state->setup.relaunchArguments)
            state->relaunchArgv.push_back(argument.data());
        state->relaunchArgv.push_back(nullptr);
    }
    delete std::exchange(gState, state);
    (void)PrepareThreadForCrashHandling();
    for (int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = CrashExceptionFilter;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int other : kFatalSignals)
            sigaddset(&action.sa_mask, other);
        sigaction(signal, &action, nullptr);
    }
}

bool SafeReadPointer(uint64_t address, uint64_t& value)
{
    // The kernel copies and reports an unreadable address as an error instead
    // of raising a fault in this process.
    iovec local{&value, sizeof(value)};
    iovec remote{reinterpret_cast<void*>(address), sizeof(value)};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL) ==
           static_cast<ssize_t>(sizeof(value));
}

bool IsReadablePointer(uint64_t address)
{
    uint64_t scratch = 0;
    return SafeReadPointer(address, scratch);
}

bool OpenCrashesFolder(const std::string& dataFolder, UniqueFd& out)
{
    // Without a data folder there is no crashes folder: "/crashes" is not one.
    if (dataFolder.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string folder = CrashesFolder(dataFolder);
    CreateParentFolders(folder);
    return OpenPrivateFolder(folder, out, WiderAccess::NarrowToOwn);
}

std::string ChooseCrashDumpName(int crashesFolderFd, unsigned processId)
{
    PruneDumps(crashesFolderFd, kMaxCrashDumpsKept - 1);
    for (int i = 0;; ++i) {
        std::string name = "crash-" + std::to_string(processId);
        if (i >= 1) {
            name += '-';
            name += std::to_string(i);
        }
        name += ".dmp";
        if (!EntryExistsAt(crashesFolderFd, name))
            return name;
    }
}

std::string MakeCrashDumpPath(const std::string& dataFolder, unsigned processId)
{
    UniqueFd folder;
    if (!OpenCrashesFolder(dataFolder, folder))
        return std::string();
    return CrashesFolder(dataFolder) + "/" + ChooseCrashDumpName(folder.Get(), processId);
}

std::optional<std::string> FindCrashReportPath(const std::vector<std::string>& args, const std::string& dataFolder)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        if (name.empty() || name.front() != '-')
            continue;
        name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
        bool crashed = name.size() == 7 && std::equal(name.begin(), name.end(), "crashed", [](char a, char b) {
                           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                       });
        if (!crashed)
            continue;
        std::string file = i + 1 < args.size() ? FileNamePart(args[i + 1]) : std::string();
        if (file.empty() || file == "." || file == ".." || dataFolder.empty())
            return std::string();
        std::string path = CrashesFolder(dataFolder) + "/" + file;
        struct stat info {};
        return lstat(path.c_str(), &info) == 0 ? path : std::string();
    }
    return std::nullopt;
}

std::vector<std::string> ReadOwnArguments()
{
    std::vector<std::string> args;
    UniqueFd fd(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return args;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        args.emplace_back(text, at, end - at);
        at = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

std::string ReadOwnProgramPath()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

} // namespace platform
