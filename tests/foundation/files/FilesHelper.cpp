// A helper program that the file tests start as a real child process.
//
//   rewrite-loop <target> <count>   rewrites target count times, alternating
//                                   two contents; prints "done" at the end
//   rewrite-hang <target>           begins a rewrite, writes half of it,
//                                   prints "ready" and waits to be killed
//   registry-write <id> <count>     writes registry values count times
//   tempfile                        creates a temporary file, prints its path
//
// The exit code is 0 when every step succeeded.

#include "foundation/files/XFile.h"
#include "foundation/files/XRegistry.h"
#include "foundation/files/XTempFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The two contents a rewrite loop alternates between; a reader that sees
// anything else has seen a partial file.
std::string Content(int which)
{
    return which == 0 ? std::string(200000, 'A') : std::string(300000, 'B');
}

int RewriteLoop(const char* target, int count)
{
    for (int i = 0; i < count; ++i) {
        std::string content = Content(i % 2);
        if (!WriteWholeFile(XStr(target, true), content.data(), content.size()))
            return 1;
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

int RewriteHang(const char* target)
{
    XFileRewrite rewrite;
    if (!rewrite.Begin(XStr(target, true)))
        return 1;
    std::string half(150000, 'C');
    if (!rewrite.Write(half.data(), static_cast<uint32_t>(half.size()), XFile::kCurrent))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

int RegistryWrite(int id, int count)
{
    for (int i = 0; i < count; ++i) {
        XStr text = XStr::Formatted(u"writer %d value %d", id, i);
        auto bytes = static_cast<uint32_t>((text.GetLength() + 1) * 2);
        if (!WriteRegistryValue(text.GetText(), bytes, REG_SZ, u"Shared"))
            return 1;
        XStr own = XStr::Formatted(u"Writer%d", id);
        if (!WriteRegistryValue(text.GetText(), bytes, REG_SZ, own.GetText(), HKEY_CURRENT_USER,
                u"Software\\Vellumbra\\Tonewright\\DecoderCache64"))
            return 1;
    }
    return 0;
}

int TempFile()
{
    XTempFile temp;
    if (!temp.Create("TMP", ".wav"))
        return 1;
    std::printf("%s\n", temp.path.ToUtf8().c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "rewrite-loop") == 0)
        return RewriteLoop(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "rewrite-hang") == 0)
        return RewriteHang(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "registry-write") == 0)
        return RegistryWrite(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "tempfile") == 0)
        return TempFile();
    std::fprintf(stderr, "usage: %s rewrite-loop|rewrite-hang|registry-write|tempfile ...\n", argv[0]);
    return 2;
}
