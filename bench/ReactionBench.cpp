// How soon things react, which the tests only bound generously (they must
// hold on a loaded machine): the scanner program's end after its quit mutex
// is released, while it scans and in its idle mode; a file added to a watched
// music folder until the library status counts it; a named mutex freed by
// its holder's death; a blocked socket read ended by an abort.
//
//   bench_reaction [ROUNDS]      (10 rounds unless given)
//
// Each figure is the median and the largest of the rounds, in milliseconds
// of wall time, with the load average at the end. The scanner program is the
// Ferndex built beside this benchmark, run in a fresh home and runtime folder.
#include "bench/BenchFiles.h"
#include "foundation/core/XRandom.h"
#include "foundation/core/XStr.h"
#include "foundation/net/XTCPSocket.h"
#include "foundation/threads/KTThread.h"
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double MsSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A second of 16-bit stereo PCM at 44.1 kHz (a ramp, different per seed).
void WriteWav(const fs::path& path, int seed)
{
    constexpr uint32_t kFrames = 44100;
    std::string bytes = "RIFF";
    auto put32 = [&bytes](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&bytes](uint16_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
    };
    put32(36 + kFrames * 4);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    bytes += "data";
    put32(kFrames * 4);
    for (uint32_t i = 0; i < kFrames; ++i) {
        put16(static_cast<uint16_t>(i * 64 + static_cast<uint32_t>(seed)));
        put16(static_cast<uint16_t>(-(static_cast<int>(i) * 64 + seed)));
    }
    fs::create_directories(path.parent_path());
    const fs::path part = path.string() + ".part";
    std::ofstream(part, std::ios::binary) << bytes;
    fs::rename(part, path);
}

// Waits (polling every 5 ms) until done() holds; false after a minute.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto limit = Clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (Clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fresh home for one scanner start (the runtime folder is the benchmark's
// own, made once: this process keeps the one it opened first).
class ScannerHome {
public:
    explicit ScannerHome(const fs::path& root)
        : home_(root / "home")
    {
        fs::create_directories(Instance());
        fs::create_directories(home_ / "config");
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    }
    fs::path Instance() const { return home_ / "data" / "Tonewright" / "Ferndex-r8"; }
    fs::path Home() const { return home_; }
    std::string Status() const { return ReadFile(Instance() / "TundoStatus.bin"); }

private:
    fs::path home_;
};

// The scanner program started as the supervisor starts it, with a quit mutex
// this process holds.
class Scanner {
public:
    Scanner(const fs::path& program, const char* mode)
    {
        const std::string name = NewGuidText().ToUtf8();
        ok_ = platform::Mutex::Create(name, quit_) && quit_.Acquire() == platform::Mutex::WaitResult::acquired &&
              platform::ChildProcess::Spawn(
                  {program.string(), "--tundoid", "0", "--mutex", name, "--ferndex-param", mode}, child_);
    }
    ~Scanner()
    {
        quit_.Release();
        if (child_.IsStarted() && !child_.HasExited())
            child_.StopWithin(10000);
    }
    bool Started() const { return ok_; }
    // Releases the quit mutex; the milliseconds until the program ended, or
    // -1 when it did not end within a minute.
    double ReleaseAndTimeTheEnd()
    {
        const auto released = Clock::now();
        quit_.Release();
        if (!child_.WaitForExit(60000))
            return -1;
        return MsSince(released);
    }

private:
    platform::Mutex quit_;
    platform::ChildProcess child_;
    bool ok_ = false;
};

// One round of a measurement: the milliseconds it took, or -1 when it failed.
using Round = std::function<double(const fs::path& scratch)>;

void Measure(const char* what, int rounds, const fs::path& scratch, const Round& round)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const fs::path folder = scratch / (std::to_string(i));
        fs::create_directories(folder);
        const double ms = round(folder);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        if (ms < 0) {
            std::printf("%-52s failed in round %d\n", what, i + 1);
            std::fflush(stdout);
            return;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("%-52s median %8.1f ms  max %8.1f ms  (%d rounds, load %s)\n", what, times[times.size() / 2],
                times.back(), rounds, load.c_str());
    std::fflush(stdout);
}

// The scanner scanning (start code "s", a music folder that does not exist):
// its scan thread sits in its one-second wait between looks.
double ScannerQuitWhileScanning(const fs::path& program, const fs::path& scratch)
{
    ScannerHome home(scratch);
    WriteLineList(home.Instance() / "MediaFoldersWatch.txt", {"/srv/no-music-here"});
    Scanner scanner(program, "s");
    if (!scanner.Started())
        return -1;
    if (!WaitUntil([&] { return fs::exists(home.Instance() / "FerndexMainDBv8.bin") &&
                                home.Status().rfind("Scanning Library", 0) == 0; }))
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return scanner.ReleaseAndTimeTheEnd();
}

// The idle mode (Debug.DisableIndexing): it looks at the quit mutex in waits
// of 10 s.
double ScannerQuitWhileIdle(const fs::path& program, const fs::path& scratch)
{
    ScannerHome home(scratch);
    std::ofstream(home.Instance() / "Debug.DisableIndexing").flush();
    Scanner scanner(program, "s");
    if (!scanner.Started())
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return scanner.ReleaseAndTimeTheEnd();
}

// A file added to a watched music folder, from its rename into place until
// the status counts it (after the settle time and the scan interval).
double FileAddedUntilCounted(const fs::path& program, const fs::path& scratch)
{
    ScannerHome home(scratch);
    const fs::path music = home.Home() / "Music";
    WriteWav(music / "A" / "first.wav", 1);
    WriteLineList(home.Instance() / "MediaFoldersWatch.txt", {music.string()});
    Scanner scanner(program, "u");
    if (!scanner.Started())
        return -1;
    if (!WaitUntil([&] { return home.Status().rfind("Library Contains 1 Track", 0) == 0; }))
        return -1;
    const auto added = Clock::now();
    WriteWav(music / "A" / "second.wav", 2);
    if (!WaitUntil([&] { return home.Status().rfind("Library Contains 2 Tracks", 0) == 0; }))
        return -1;
    return MsSince(added);
}

// A child process holds a named mutex and is killed; a thread here waits for
// the mutex.
double MutexFreedByItsHoldersDeath(const fs::path&)
{
    const std::string name = NewGuidText().ToUtf8();
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t holder = ::fork();
    if (holder == 0) {
        platform::Mutex m;
        if (!platform::Mutex::Create(name, m) || m.Acquire() != platform::Mutex::WaitResult::acquired)
            ::_exit(1);
        (void)!::write(ready[1], "h", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    platform::Mutex m;
    if (!held || !platform::Mutex::Create(name, m)) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        return -1;
    }
    std::atomic<bool> acquired{false};
    Clock::time_point acquiredAt;
    std::thread waiter([&] {
        acquired = m.Acquire(60000) == platform::Mutex::WaitResult::acquired;
        acquiredAt = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto killed = Clock::now();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    waiter.join();
    (void)m.Release();
    if (!acquired)
        return -1;
    return std::chrono::duration<double, std::milli>(acquiredAt - killed).count();
}

// A read from a loopback peer that never sends (the socket's time-out is
// 20 s), ended by its thread's aborter.
double AbortedSocketRead(const fs::path&)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    const int port = ntohs(address.sin_port);
    KT::aborter abort;
    std::atomic<bool> connected{false};
    int32_t result = 0;
    Clock::time_point returned;
    std::thread reader([&] {
        KT::aborterScope scope(abort);
        XTCPSocketStd socket;
        if (!socket.ConnectTo("127.0.0.1", port)) {
            returned = Clock::now();
            return;
        }
        connected = true;
        char c;
        result = socket.ReceiveSome(&c, 1, nullptr);
        returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = Clock::now();
    abort.signal();
    reader.join();
    ::close(listener);
    if (!connected || result != -1)
        return -1;
    return std::chrono::duration<double, std::milli>(returned - signalled).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    const fs::path program = fs::path(self).parent_path() / "Ferndex";
    const fs::path scratch = fs::temp_directory_path() / ("tundo-reaction-bench-" + std::to_string(::getpid()));
    // A runtime folder of its own, in memory as the system's is: the named
    // mutexes and the database's write lock live there.
    const fs::path runtime = fs::path("/dev/shm") / ("tundo-reaction-bench-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto with = [&](double (*f)(const fs::path&, const fs::path&)) {
        return [&program, f](const fs::path& folder) { return f(program, folder); };
    };

    Measure("scanner: quit mutex released while scanning", rounds, scratch, with(ScannerQuitWhileScanning));
    Measure("scanner: quit mutex released in the idle mode", rounds, scratch, with(ScannerQuitWhileIdle));
    Measure("scanner: file added until the status counts it", rounds, scratch, with(FileAddedUntilCounted));
    Measure("named mutex: holder killed until a waiter has it", rounds, scratch, MutexFreedByItsHoldersDeath);
    Measure("socket read: abort signalled until it returns", rounds, scratch, AbortedSocketRead);

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::remove_all(runtime, ignored);
    return 0;
}
