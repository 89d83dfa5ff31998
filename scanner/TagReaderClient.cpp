/*
 * Hands audio files one at a time to a separate tag-reading program and collects the results.
 * ReadFile starts the program if none is running, writes the path to an exchange file, signals an
 * event, then waits for the answer, the program's exit or the time limit before it parses the
 * result file. A filled newFileEventName marks a program ready for requests: Start sets it after a
 * successful spawn and Stop clears it. Failures of a file go through Fail, which builds the error
 * record from the state the request left in the client.
 */
#include "scanner/TagReaderClient.h"

#include "foundation/audio/TagFileReader.h"
#include "foundation/core/XRandom.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "foundation/core/KTException.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/threads/KTThread.h"
#include "platform/ExchangeFiles.h"
#include "scanner/IndexingErrors.h"
#include "scanner/ProgramStarter.h"
#include "scanner/readtags/TagResult.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A result larger than this is refused rather than read into memory. The
// program keeps a file's pictures within kMaxPictureBytes (64 MiB) and each of
// its tags within kMaxTagValueBytes, so only a flood of distinct tags comes
// near it; the bytes and the tag list parsed from them are held at once.
constexpr size_t kMaxResultBytes = 2 * kMaxPictureBytes;

// Failure is passed on as an empty text: MakeExchangeFile then creates nothing, and Start refuses
// to run without the path and result files.
XStr ExchangeFolder()
{
    std::filesystem::path folder;
    if (!platform::OpenExchangeFolder(folder)) {
        DebugPrint(u"No private folder for the tag reader's files (errno %d).", errno);
        return XStr();
    }
    return XStr(folder.c_str(), true);
}

void MakeExchangeFile(XTempFile& file, const XStr& folder)
{
    if (!folder.IsEmpty() && !file.CreateIn(folder))
        DebugPrint(u"Could not create a file for the tag reader in %s.", folder);
}

std::string Utf16LeBytes(const XStr& text)
{
    std::string bytes;
    AppendUtf16LE(bytes, text.View());
    return bytes;
}

std::string PathOf(const XTempFile& file)
{
    return file.path.ToUtf8();
}

} // namespace

TagReaderClient::TagReaderClient()
    : programPath(GetFolder(GetProgramFilePath()).JoinPath(u"Ferndex-ReadTags"))
    , configPath(GetCollectionFilePath(u"TundoConfig.bin"))
{
    const XStr folder = ExchangeFolder();
    MakeExchangeFile(audioPathFile, folder);
    MakeExchangeFile(tagsFile, folder);
    // This file is optional; when it is missing, Start leaves out its argument.
    MakeExchangeFile(errorFile, folder);
}

TagReaderClient::~TagReaderClient()
{
    // The body runs before the members are destroyed, so the program is stopped while its exchange
    // files still exist.
    Stop(false);
}

void TagReaderClient::CreateDebugFile()
{
    MakeExchangeFile(debugFile, GetFolder(audioPathFile.path));
}

bool TagReaderClient::Start()
{
    if (audioPathFile.path.IsEmpty() || tagsFile.path.IsEmpty()) {
        TraceLine(XStr(u"The tag reader has no files to work with."));
        return false;
    }
    // New names for each start keep a program left behind from meeting the events and mutex of its
    // successor.
    const XStr newFileName = NewGuidText();
    const XStr processedName = NewGuidText();
    const XStr mutexName = NewGuidText();
    // The mutex must be held before the program starts, since its release is the sign to quit.
    if (!platform::Mutex::Create(mutexName.ToUtf8(), quitMutex)
        || quitMutex.Acquire(-1) != platform::Mutex::WaitResult::acquired) {
        DebugPrint(u"Could not make the tag reader's quit mutex (errno %d).", errno);
        return false;
    }
    quitMutexName = mutexName;
    if (!platform::FifoEvent::Create(newFileName.ToUtf8(), newFileEvent)
        || !platform::FifoEvent::Create(processedName.ToUtf8(), processedEvent)) {
        DebugPrint(u"Could not make the tag reader's events (errno %d).", errno);
        return false;
    }
    // A new program starts with error and debug files of its own.
    if (!errorFile.path.IsEmpty())
        (void)platform::EmptyFileNoFollow(PathOf(errorFile));
    if (!debugFile.path.IsEmpty())
        (void)platform::EmptyFileNoFollow(PathOf(debugFile));

    std::vector<std::string> argv = {
        programPath.ToUtf8(),
        "--EventNewFile=" + newFileName.ToUtf8(),
        "--EventProcessedFile=" + processedName.ToUtf8(),
        "--MutexQuit=" + mutexName.ToUtf8(),
        "--ContainsAudioFile=" + PathOf(audioPathFile),
        "--WriteTagsTo=" + PathOf(tagsFile),
        "--TundoConfigBin=" + configPath.ToUtf8(),
    };
    if (!errorFile.path.IsEmpty())
        argv.push_back("--ErrorFile=" + PathOf(errorFile));
    if (!debugFile.path.IsEmpty())
        argv.push_back("--DebugFile=" + PathOf(debugFile));
    const bool started =
        starter ? starter->Spawn(argv, process) : platform::ChildProcess::Spawn(argv, process);
    if (!started) {
        DebugPrint(u"Could not start the tag reader %s (errno %d).", programPath, errno);
        return false;
    }
    place.Started(process.Pid());
    newFileEventName = newFileName;
    processedEventName = processedName;
    return true;
}

// The mutex is released before the wait, or the program would get no sign to end within
// kStopWaitMs. The place goes back after the process has been dealt with, so the program stays
// counted until then. The ownership and IsStarted tests let this run after a Start that failed
// halfway.
void TagReaderClient::Stop(bool kill)
{
    newFileEventName = XStr();
    processedEventName = XStr();
    quitMutexName = XStr();
    // Releasing the quit mutex tells the program to end.
    if (quitMutex.IsOwnedByThisProcess())
        quitMutex.Release();
    quitMutex = platform::Mutex();
    if (process.IsStarted()) {
        if (kill)
            process.Kill();
        else
            process.StopWithin(kStopWaitMs);
    }
    process = platform::ChildProcess();
    place.Release();
    newFileEvent.Remove();
    processedEvent.Remove();
    // A program killed while it wrote its result leaves the temporary copy.
    if (!tagsFile.path.IsEmpty())
        platform::RemoveFileNoFollow(PathOf(tagsFile) + ".new");
}

void TagReaderClient::Reset()
{
    Stop(false);
}

bool TagReaderClient::ReadFile(const XStr& path, XTagList& tags, XTagList& properties, AudioInfo& info)
{
    // These fields describe this request alone; a timedOut left from an earlier file would keep
    // MakeIndexingErrorRecord from opening this one.
    lastFailureRecord = XStr();
    programEnded = false;
    timedOut = false;
    tooManyLeftBehind = false;
    if (newFileEventName.IsEmpty()) {
        size_t held = 0;
        place = TagReaderPlace::Take(maxProgramsLeftBehind, held);
        if (!place) {
            DebugPrint(u"%d tag readers of this instance are left behind or running: %s is not read.",
                       static_cast<int32_t>(held), path);
            tooManyLeftBehind = true;
            return false;
        }
        if (!Start()) {
            // Start can fail with the mutex, an event and the place already taken; Stop gives them
            // back.
            Stop(true);
            return Fail(path);
        }
    }
    // An old result could pass for this file's if the program answered without writing one.
    platform::RemoveFileNoFollow(PathOf(tagsFile));
    const std::string request = Utf16LeBytes(path);
    if (!platform::WriteFileNoFollow(PathOf(audioPathFile), request.data(), request.size())) {
        DebugPrint(u"Could not write the tag reader's request (errno %d).", errno);
        return Fail(path);
    }
    // The order matters: a leftover answer would end the wait at once, and a reset after Set could
    // wipe out a quick real one. The request is already written, since the program may read it as
    // soon as the event is set.
    processedEvent.Reset();
    newFileEvent.Set();

    // Watching the exit too means that a crash is noticed at once, not after the whole time limit.
    // The result is 0 for an answer, 1 for an exit and -1 for a time-out; the limit is passed in
    // seconds, so 60000 ms becomes 60.0.
    KT::fdWaitable processedWait(processedEvent.Fd());
    KT::fdWaitable exitWait(process.PidFd());
    int which = -1;
    try {
        which = KT::waitAny({&processedWait, &exitWait}, timeoutMs / 1000.0);
    } catch (const KT::user_abort&) {
        // The program may still be busy with this file; it must not answer
        // the next request with this one's result.
        Stop(true);
        throw;
    }
    if (which == 0) {
        // The size is capped at kMaxResultBytes, 2 * 64 MiB = 128 MiB, as a larger result is
        // refused anyway; an unreadable size counts as 0. The program has answered by now, so it
        // is kept if the callback throws.
        if (beforeResultLoad) {
            std::error_code error;
            const uintmax_t size = std::filesystem::file_size(PathOf(tagsFile), error);
            beforeResultLoad(error ? 0 : std::min<uint64_t>(size, kMaxResultBytes));
        }
        std::string bytes;
        if (!platform::ReadFileNoFollow(PathOf(tagsFile), bytes, kMaxResultBytes)) {
            // The old result was removed before the request, so a missing file means that no new
            // one was written. That fails the file without a trace line here.
            if (errno != ENOENT)
                TraceLine(XStr::Formatted(u"Could not read the tag reader's result (errno %d).", errno));
        } else {
            // The outcomes other than ok fall through to Fail with the program still running,
            // unlike an exit or a time-out.
            switch (ParseTagResult(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), tags, properties, info)) {
            case TagResultCheck::ok:
                return true;
            case TagResultCheck::empty:
                TraceLine(XStr(u"Error cannot read track meta, file must be in use."));
                break;
            case TagResultCheck::malformed:
                TraceLine(XStr(u"The tag reader's result is malformed."));
                break;
            }
        }
    } else {
        programEnded = which == 1;
        timedOut = which == -1;
        if (which == 1)
            DebugPrint(u"The tag reader ended while reading %s", path);
        else
            DebugPrint(u"The tag reader took more than %d ms for %s; it is stopped.", timeoutMs, path);
        // Stop leaves the error file's contents in place for Fail to read; the next Start empties
        // them.
        Stop(true);
    }
    return Fail(path);
}

bool TagReaderClient::Fail(const XStr& path)
{
    // The result is false either way, so callers can return it directly. When the record is
    // logged, lastFailureRecord stays empty, as ReadFile cleared it.
    if (logFailures)
        LogIndexingError(*this, path);
    else
        lastFailureRecord = MakeIndexingErrorRecord(*this, path);
    return false;
}

XStr TagReaderClient::ReadDebugLog() const
{
    XStr text;
    if (debugFile.path.IsEmpty())
        return text;
    XFile file;
    if (!file.OpenPath(debugFile.path, XFile::kRead, XFileDisposition::OpenExisting))
        return XStr(u"[Error reading log file]");
    XStr line;
    bool first = true;
    while (file.ReadLine(line, false, true)) {
        // A flag, not a test for empty text, keeps leading empty lines: "" and "a" give "\r\na".
        if (!first)
            text += u"\r\n";
        text += line;
        first = false;
    }
    return text;
}

int OpenAudioFileError(const XStr& path)
{
    platform::UniqueFd audio;
    // errno is read before the descriptor closes on return, so closing cannot change the result.
    return platform::OpenRegularFileForReading(path.ToUtf8(), audio) ? 0 : errno;
}

XStr MakeIndexingErrorRecord(const TagReaderClient& client, const XStr& path)
{
    std::vector<XStr> lines;
    std::optional<int> openError;
    // openError has three states: an errno, 0 for a file that opened, or nothing when the opening
    // was not tried or not answered. A nonzero errno becomes the sole reason, as in "Error opening
    // file: (errno:13)"; the other two states turn to the error file.
    if (!client.timedOut)
        openError = client.openForRecord ? client.openForRecord(path) : std::optional<int>(OpenAudioFileError(path));
    if (openError && *openError != 0) {
        lines.push_back(XStr::Formatted(u"Error opening file: %s", XStr::Formatted(u"(errno:%i)", *openError)));
    } else if (!client.errorFile.path.IsEmpty()) {
        XFile errors;
        if (errors.OpenPath(client.errorFile.path, XFile::kRead, XFileDisposition::OpenExisting)) {
            XStr line;
            while (errors.ReadLine(line, false, true)) {
                if (!line.IsEmpty())
                    lines.push_back(line);
            }
        }
    }
    return MakeIndexingErrorRecord(path, lines);
}

void LogIndexingError(const TagReaderClient& client, const XStr& path)
{
    AppendIndexingError(MakeIndexingErrorRecord(client, path));
}
