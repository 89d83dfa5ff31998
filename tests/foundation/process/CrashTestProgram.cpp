// A program that crashes on request, for the crash handler tests.
//
//   crash_test_program segv|overflow|abort|none
//       installs the crash handler for the data folder named by
//       TUNDO_CRASH_TEST_DATA, then crashes as asked;
//   crash_test_program -crashed <name>
//       the relaunch after a crash: records the report path and the
//       descriptors it inherited in "<data folder>/relaunched.txt".
#include "foundation/process/CrashHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t kStackMarker = 0x5EED5EED0BADF00Dull;
constexpr char kHeapPattern[] = "HEAPMARK";

std::string DataFolder()
{
    const char* folder = getenv("TUNDO_CRASH_TEST_DATA");
    return folder ? folder : "";
}

int RecordRelaunch(const XStr& dumpPath)
{
    std::string text = XStr(dumpPath).ToUtf8() + "\n";
    DIR* dir = opendir("/proc/self/fd");
    if (dir) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir))
                continue;
            text += "fd ";
            text += entry->d_name;
            text += "\n";
        }
        closedir(dir);
    }
    std::string path = DataFolder() + "/relaunched.txt";
    std::string temp = path + ".tmp";
    FILE* file = fopen(temp.c_str(), "w");
    if (!file)
        return 1;
    fputs(text.c_str(), file);
    fclose(file);
    rename(temp.c_str(), path.c_str());
    return 0;
}

[[gnu::noinline]] void CrashBySegv()
{
    static char* heap = [] {
        char* block = new char[2048];
        for (size_t i = 0; i + sizeof(kHeapPattern) <= 2048; i += sizeof(kHeapPattern))
            memcpy(block + i, kHeapPattern, sizeof(kHeapPattern));
        return block;
    }();
    volatile uint64_t marker[4] = {kStackMarker, kStackMarker, kStackMarker, kStackMarker};
    char* volatile pointer = heap + 1024;
    // An address in the never-mapped first page (not null, which the
    // undefined-behaviour checker would report instead of the fault).
    volatile uintptr_t firstPage = 16;
    *reinterpret_cast<volatile int*>(firstPage) = static_cast<int>(marker[0] + reinterpret_cast<uintptr_t>(pointer));
}

// Recurses until the stack runs out; the bound only keeps the compiler from
// proving the recursion endless.
[[gnu::noinline]] int Recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == INT32_MAX)
        return frame[0];
    return Recurse(depth + 1) + frame[0];
}

} // namespace

int main(int argc, char** argv)
{
    InstallCrashHandler(XStr(DataFolder().c_str(), true), RecordRelaunch);

    std::string mode = argc > 1 ? argv[1] : "none";
    // A descriptor the relaunched copy must not inherit.
    (void)dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 50);
    if (mode == "segv")
        CrashBySegv();
    else if (mode == "overflow")
        return Recurse(0);
    else if (mode == "abort")
        abort();
    return 3;
}
