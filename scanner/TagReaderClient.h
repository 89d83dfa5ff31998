#pragma once

#include "foundation/audio/CodecAbi.h"
#include "foundation/core/XStr.h"
#include "foundation/files/XTempFile.h"
#include "platform/ChildProcess.h"
#include "platform/FifoEvent.h"
#include "platform/Mutex.h"
#include "scanner/TagReaderRecord.h"

#include <cstdint>
#include <functional>
#include <optional>

class ProgramStarter;
class XTagList;

// The scanner's side of the tag-reader program Ferndex-ReadTags (see
// scanner/readtags/TagReaderProgram.h for the program's side). The program is
// started on the first request, kept for many files, given timeoutMs per
// file, and replaced after any failure; every file it fails on is recorded
// in "MediaIndexingErrors.txt".
//
// The two events are FIFOs of the runtime folder that go with the program
// they were made for; the four exchange files lie in a private folder on a
// memory file system (platform/ExchangeFiles.h). One thread uses a client
// (the scan thread, or one reader of a TagReaderPool); the program's life is
// tied to the thread that started it (it is killed when that thread ends):
// the client's own thread, or the thread of the starter it is given.
class TagReaderClient {
public:
    static constexpr int kTimeoutMs = 60000;
    // How long a reset waits for the program to take the quit mutex and end
    // by itself before it is killed.
    static constexpr int kStopWaitMs = 1000;
    // A program that was killed and did not end (the kernel holds it inside a
    // read on a share that stopped answering) is left behind until it ends
    // by itself (platform::ChildProcess), and outlives the scanner that
    // started it. No new program is started while this many of the
    // instance's programs are left behind or running, counted over all its
    // scanners (TagReaderPlace): a Rescan or a restart replaces the scanner,
    // and its running programs are left behind too when the share holds
    // them, so that counting them as well keeps the programs left behind by
    // the instance within this many however often the scanner is replaced.
    // Twice as many as the readers of a scan at most
    // (TagReaderPool::kMaxAutoReaders): every reader may leave one behind on
    // a share that hangs before no more of its files are read.
    static constexpr size_t kMaxProgramsLeftBehind = 16;

    // Makes the path, result and error files.
    TagReaderClient();
    // Releases the quit mutex, gives the program kStopWaitMs to end, then
    // removes the events and every exchange file.
    ~TagReaderClient();
    TagReaderClient(const TagReaderClient&) = delete;
    TagReaderClient& operator=(const TagReaderClient&) = delete;

    // Makes the debug file, whose path the program gets from then on; for a
    // scanner whose debug log was on when it started.
    void CreateDebugFile();

    // Has the program read one audio file. True when its result was complete:
    // tags, properties and info are then filled. False when the program could
    // not be started, ended, took longer than timeoutMs (it is then killed)
    // or left no sound result; the file is then recorded as failed. False
    // without a record when a new program was needed and the instance's
    // programs left behind or running were too many (tooManyLeftBehind). Throws
    // KT::user_abort when the calling thread is cancelled while it waits (the
    // program is killed first). programEnded tells afterwards whether the
    // program ended (crashed or was killed) before it answered.
    bool ReadFile(const XStr& path, XTagList& tags, XTagList& properties, AudioInfo& info);

    // Lets the program go: the quit mutex is released, the program gets
    // kStopWaitMs to end by itself and is then killed, its events are
    // removed, and the next request starts a new program with new names. The
    // scan does this at its end and every 500th file.
    void Reset();

    // The lines of the debug file joined by "\r\n"; empty without a debug
    // file; "[Error reading log file]" when it cannot be read.
    XStr ReadDebugLog() const;

    // The program to start: "Ferndex-ReadTags" beside the running program.
    XStr programPath;
    // The settings file the program is told of.
    XStr configPath;
    int timeoutMs = kTimeoutMs;
    // Whether a failed file's record goes to "MediaIndexingErrors.txt" at
    // once; when false it is left in lastFailureRecord for the caller to log.
    bool logFailures = true;
    // The errors-log record of the last file that failed (see logFailures).
    XStr lastFailureRecord;
    // Whether the program ended without answering the last request.
    bool programEnded = false;
    // Whether the last request found too many programs left behind or
    // running (maxProgramsLeftBehind) to start one: the file was not read,
    // which is no failure of the file (nothing is recorded for it).
    bool tooManyLeftBehind = false;
    size_t maxProgramsLeftBehind = kMaxProgramsLeftBehind;
    // Whether the last request ran out of its time (the program was then
    // killed). A file that takes that long most likely lies on a share that
    // stopped answering, so its errors-log record is made without opening it
    // again: that would wait for the share as long as the program did.
    bool timedOut = false;
    // Opens a failed file for its errors-log record: the errno of a failed
    // open, 0 when it opened, nothing when it did not answer in time (the
    // record then says nothing of it). None: opened here and now.
    std::function<std::optional<int>(const XStr& path)> openForRecord;
    // Starts the programs when set (it must outlive this client); else the
    // calling thread starts them.
    ProgramStarter* starter = nullptr;
    // Called with the size of the program's result before it is loaded; it
    // may wait, or throw to give the file up.
    std::function<void(uint64_t bytes)> beforeResultLoad;

    // Empty until the program is started, emptied again by a reset.
    XStr newFileEventName;
    XStr processedEventName;
    XStr quitMutexName;
    platform::FifoEvent newFileEvent;
    platform::FifoEvent processedEvent;
    platform::ChildProcess process;
    XTempFile audioPathFile;
    XTempFile tagsFile;
    XTempFile errorFile;
    XTempFile debugFile; // no path unless CreateDebugFile ran
    // Held while the program may run.
    platform::Mutex quitMutex;
    // The program's place among the instance's programs, taken before it
    // starts and given back once it is stopped.
    TagReaderPlace place;

private:
    bool Start();
    // A failed request: its record is logged or kept, as logFailures says.
    bool Fail(const XStr& path);
    // Ends the program at once (SIGKILL) or after kStopWaitMs.
    void Stop(bool kill);
};

// The errors-log record of a failed file (scanner/IndexingErrors.h): its
// reasons are "Error opening file: (errno:<n>)" when the scanner itself
// cannot open the file, else the non-empty lines of the client's error file
// (or "Decoder produced no error messages."). The file is opened through the
// client's openForRecord; not at all after a time-out (timedOut).
XStr MakeIndexingErrorRecord(const TagReaderClient& client, const XStr& path);
// The errno of a failed opening of an audio file for reading, 0 when it
// opens (the first reason of its errors-log record).
int OpenAudioFileError(const XStr& path);
// Appends that record to "MediaIndexingErrors.txt" of the current instance; a
// log that cannot be opened loses it.
void LogIndexingError(const TagReaderClient& client, const XStr& path);
