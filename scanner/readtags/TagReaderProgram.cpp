#include "scanner/readtags/TagReaderProgram.h"

#include "foundation/core/XCommandLine.h"
#include "foundation/files/XPath.h"
#include "foundation/threads/KTThread.h"
#include "platform/ChildProcess.h"
#include "platform/EventFd.h"
#include "platform/ExchangeFiles.h"
#include "platform/FifoEvent.h"
#include "platform/MemoryLimit.h"
#include "platform/Mutex.h"
#include "foundation/audio/TagFileReader.h"
#include "scanner/readtags/TagResult.h"
#include "server/common/ParentMutex.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include <unistd.h>

namespace {

// A request path longer than this is no path.
constexpr size_t kMaxRequestBytes = 64 * 1024;

struct Options {
    std::string newFileEvent;
    std::string processedEvent;
    std::string quitMutex;
    std::string audioPathFile;
    std::string tagsFile;
    std::string errorFile; // empty: none
    std::string debugFile; // empty: none
};

bool ReadName(const XCommandLine& options, const char16_t* name, std::string& out)
{
    const XStr* value = options.GetValue(name);
    if (!value || !IsChildMutexName(*value))
        return false;
    out = value->ToUtf8();
    return true;
}

bool ReadPath(const XCommandLine& options, const char16_t* name, std::string& out)
{
    const XStr* value = options.GetValue(name);
    if (!value || value->IsEmpty())
        return false;
    out = value->ToUtf8();
    return true;
}

bool ParseOptions(const XCommandLine& options, Options& out)
{
    if (!ReadName(options, u"EventNewFile", out.newFileEvent) || !ReadName(options, u"EventProcessedFile", out.processedEvent)
        || !ReadName(options, u"MutexQuit", out.quitMutex) || !ReadPath(options, u"ContainsAudioFile", out.audioPathFile)
        || !ReadPath(options, u"WriteTagsTo", out.tagsFile))
        return false;
    (void)ReadPath(options, u"ErrorFile", out.errorFile);
    (void)ReadPath(options, u"DebugFile", out.debugFile);
    return true;
}

XStr DecodeUtf16Le(const std::string& bytes)
{
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return XStr(std::u16string_view(text));
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string SystemReason(int err)
{
    return "errno " + std::to_string(err) + ": " + std::strerror(err);
}

// Whether the error and debug files may hold lines of an earlier request.
// Nobody but this program writes them once it runs, so a file it left empty
// stays empty; at the start their content is not known.
struct LinesLeft {
    bool errorFile = true;
    bool debugFile = true;
};

// Serves one request. False when the program must end instead of answering:
// the file made it run out of memory, and what TagLib could not give back on
// the way out (it does not free a tag it was building when an allocation
// failed) must not burden the files after it.
bool ServeRequest(const Options& options, const TagRequestHandler& handler, LinesLeft& left)
{
    TagRequest request;
    std::string pathBytes;
    bool ok = false;
    bool outOfMemory = false;
    if (!platform::ReadFileNoFollow(options.audioPathFile, pathBytes, kMaxRequestBytes)) {
        request.errorLines.push_back("Cannot read the requested path (" + SystemReason(errno) + ").");
    } else {
        request.path = DecodeUtf16Le(pathBytes);
        // Each request's lines stand alone: what an earlier file left goes.
        if (!options.errorFile.empty() && left.errorFile) {
            (void)platform::EmptyFileNoFollow(options.errorFile);
            left.errorFile = false;
        }
        if (!options.debugFile.empty() && left.debugFile) {
            (void)platform::EmptyFileNoFollow(options.debugFile);
            left.debugFile = false;
        }
        try {
            ok = handler(request);
        } catch (const std::bad_alloc&) {
            request.errorLines.push_back("Reading the tags failed: the file needs more memory than the tag reader may "
                                         "hold.");
            ok = false;
            outOfMemory = true;
        } catch (const std::exception& e) {
            request.errorLines.push_back(std::string("Reading the tags failed: ") + e.what());
            ok = false;
        }
    }
    if (ok && !platform::ReplaceFileNoFollow(options.tagsFile, request.result.data(), request.result.size()))
        request.errorLines.push_back("Cannot write the result (" + SystemReason(errno) + ").");
    if (!options.errorFile.empty() && !request.errorLines.empty()) {
        const std::string text = Joined(request.errorLines);
        left.errorFile = true;
        (void)platform::WriteFileNoFollow(options.errorFile, text.data(), text.size());
    }
    if (!options.debugFile.empty() && !request.debugLines.empty()) {
        const std::string text = Joined(request.debugLines);
        left.debugFile = true;
        (void)platform::WriteFileNoFollow(options.debugFile, text.data(), text.size());
    }
    return !outOfMemory;
}

} // namespace

bool ReadTagsForRequest(TagRequest& request)
{
    const std::string path = request.path.ToUtf8();
    request.debugLines.push_back("Reading tags of " + path);
    platform::UniqueFd fd;
    if (!platform::OpenRegularFileForReading(path, fd)) {
        if (errno == EINVAL)
            request.errorLines.push_back("Not a regular file.");
        else
            request.errorLines.push_back("Cannot open the file (" + SystemReason(errno) + ").");
        return false;
    }
    TagFileResult result;
    if (!ReadTagFileFromDescriptor(fd.Get(), GetExtension(request.path), result, request.errorLines))
        return false;
    request.result = BuildTagResult(result.tags, result.properties, result.info);
    request.debugLines.push_back("Read as " + result.properties.GetValue(u"codec").ToUtf8() + ", "
        + std::to_string(result.tags.GetCount()) + " tag items");
    return true;
}

int RunTagReaderProgram(int argc, const char* const* argv, const TagRequestHandler& handler)
{
    // This program's life belongs to the scanner, which ends it through the
    // quit mutex (or by its own death). SIGTERM and SIGINT sent to the whole
    // process group must not end it in the middle of a file while the
    // scanner, stopping in order, still waits for the answer.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    // The parent is taken before anything else, so the re-check after the
    // death signal is asked for covers all but the exec itself; a parent that
    // died even earlier has given up the quit mutex, which ends the loop.
    const pid_t parent = ::getppid();
    if (!platform::KillWhenParentEnds(parent))
        return 4;
    // Before any thread is made, so that every allocation counts. Without
    // the ceiling (a sanitizer build) the program reads on unbounded.
    (void)platform::LimitDataMemory(kTagReaderMemoryCeiling);

    XCommandLine commandLine(argc, argv);
    Options options;
    if (!ParseOptions(commandLine, options))
        return 2;
    platform::FifoEvent newFile;
    platform::FifoEvent processed;
    platform::EventFd quit;
    platform::Mutex quitMutex;
    if (!platform::FifoEvent::Open(options.newFileEvent, newFile) || !platform::FifoEvent::Open(options.processedEvent, processed)
        || !platform::EventFd::Create(quit) || !platform::Mutex::Create(options.quitMutex, quitMutex))
        return 3;

    // The scanner holds the quit mutex while it wants the program; a thread
    // waits for it and wakes the loop through the quit event.
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        acquired = quitMutex.Acquire(-1) == platform::Mutex::WaitResult::acquired;
        quit.Signal();
    });

    KT::fdWaitable quitWait(quit.Fd());
    KT::fdWaitable newFileWait(newFile.Fd());
    LinesLeft left;
    try {
        while (KT::waitAny({&quitWait, &newFileWait}, -1) == 1) {
            newFile.Reset();
            if (!ServeRequest(options, handler, left)) {
                // No answer: the scanner sees the program end, records the
                // file with the error lines written above and starts a fresh
                // program for the next file.
                waiter.detach();
                std::_Exit(5);
            }
            processed.Set();
        }
    } catch (const std::exception&) {
        // The wait itself failed: nothing more can be served. The waiter may
        // still block on the mutex, so the process ends without it.
        waiter.detach();
        std::_Exit(3);
    }
    waiter.join();
    return acquired ? 0 : 3;
}
