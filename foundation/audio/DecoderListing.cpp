/*
 * Lists decoder extensions in a child process and passes them back through a pipe, one per line.
 * WriteDecoderExtensions is the child's half; ReadDecoderExtensionsFromChild starts the child,
 * reads to the end of the pipe under one deadline, checks the exit status and only then parses.
 * ListDecoderExtensionsInChild joins the two and falls back to loading the plug-ins in this
 * process.
 */
#include "foundation/audio/DecoderListing.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XStr.h"
#include "platform/ChildProcess.h"
#include "platform/EventFd.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxListBytes = 1 << 20;

} // namespace

int WriteDecoderExtensions()
{
    XStrList extensions;
    LoadDecoderDLLs(&extensions);
    std::string text;
    for (int64_t i = 0; i < extensions.GetCount(); ++i) {
        const std::string line = extensions.At(i).ToUtf8();
        // A line break inside an extension would split it in two.
        if (line.find('\n') != std::string::npos)
            continue;
        text += line;
        text += '\n';
    }
    return platform::WriteAll(STDOUT_FILENO, text.data(), text.size()) ? 0 : 1;
}

bool ReadDecoderExtensionsFromChild(const std::string& programPath, XStrList& extensions, int timeoutMs)
{
    int ends[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of the list.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    platform::ChildProcess child;
    if (!platform::ChildProcess::Spawn({programPath, "--" + XStr(kListDecodersOption).ToUtf8()}, child,
                                       writeEnd.Get()))
        return false;
    // Only the child holds the write end now, so its end is the end of the list.
    writeEnd.Reset();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The milliseconds left of one shared deadline, never below 0. With 60000 allowed and 12500
    // spent, the next wait gets 47500, so a child that trickles output cannot stretch the total.
    auto left = [&] {
        return static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    };
    std::string text;
    char block[4096];
    for (;;) {
        if (!platform::WaitReadable(readEnd.Get(), left()))
            return false; // the child is killed on the way out
        const ssize_t n = ::read(readEnd.Get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(block, static_cast<size_t>(n));
        // Tested after the append, so a text of exactly 1048576 bytes still passes and one byte
        // more fails.
        if (text.size() > kMaxListBytes)
            return false;
    }
    // The end of the pipe does not prove success: the child may still be running, or may have
    // failed and return 1.
    if (!child.WaitForExit(left()))
        return false;
    const int status = child.WaitStatus();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    XStrList read;
    size_t start = 0;
    // For "mp3\nogg\n" the pieces are bytes 0 to 2 and 4 to 6, and start ends at 8, the text size.
    // Empty lines are skipped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) {
            XStr extension;
            extension.SetFromUtf8(std::string_view(text).substr(start, end - start));
            read.Add(extension.GetText());
        }
    }
    // A list not ended by a line break was cut short.
    if (start != text.size())
        return false;
    // Reached only after the checks above, so a failure leaves the caller's list as it was. An
    // empty text counts as a valid, empty list.
    extensions.Clear();
    extensions.AddAll(read);
    return true;
}

bool ListDecoderExtensionsInChild(XStrList& extensions)
{
    if (ReadDecoderExtensionsFromChild(GetProgramFilePath().ToUtf8(), extensions))
        return true;
    // The list is filled on this path too; false tells the caller only that the plug-ins were
    // loaded into this process.
    LoadDecoderDLLs(&extensions);
    return false;
}
