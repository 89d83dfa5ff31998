#pragma once

#include "foundation/core/XStr.h"
#include "kit/NptStreams.h"
#include "server/device/RadioResolve.h"
#include "server/device/StreamConversion.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace KT {
class aborter;
}
class NPT_HttpRequestContext;

// What the library says a "/content/" URL streams.
struct StreamSourceInfo {
    XStr path;         // the file, the station address or the capture pseudo-path
    XStr audioFormat;  // a station's audio format hint
    XStr shownText;    // the capture input's name
    bool isRadio = false;
    bool isCapture = false;
    bool isDirectoryStation = false; // the address names a text with the station
    bool isUserStation = false;      // listed by the user: dialled as written
    // The file's share did not answer by the request's deadline: there is no
    // path, and the request is answered 503 (unavailable for now).
    bool unanswered = false;
    // The library could not read what the URL names (why, for the log): no
    // path, and the request is answered 503. Empty when it could.
    XStr readFailure;
    // The request's deadline for the user's files, taken at the look-up: the
    // stream's file is opened (and a converted file's length known) by then,
    // or the request is answered 503. max() when the source is none of the
    // user's files (nothing bounds the wait then).
    std::chrono::steady_clock::time_point fileDeadline = std::chrono::steady_clock::time_point::max();
};

// What a stream takes from the server child. A missing lookup, or one that
// answers false, means the child has no library object (nothing streams).
struct StreamServices {
    std::function<bool(std::string_view url, StreamSourceInfo& source)> lookupStreamSource;
    std::function<void(std::string_view url, uint64_t bytes, uint64_t total)> trackPlayProgress;
    std::function<StreamSettings()> readSettings = ReadStreamSettings;
    StationFetcher fetch = FetchWholeUrl;
    XStr programFolder = GetProgramFolder();
};

// The queue of byte chunks between a stream's producer and its reader.
class StreamChunkList {
public:
    // Appends a copy of count bytes.
    void Push(const uint8_t* data, size_t count);
    // Appends bytes as they are.
    void Push(std::vector<uint8_t>&& bytes);
    // Copies up to count bytes from the front, freeing used-up chunks.
    size_t Take(uint8_t* out, size_t count);
    void Clear() { chunks_.clear(); }
    bool IsEmpty() const { return chunks_.empty(); }

private:
    struct Chunk {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
    };
    std::deque<Chunk> chunks_;
};

// The state a stream's reader and its producer thread share; one mutex
// guards all of it and one condition variable tells either side of a change.
struct StreamShared {
    StreamShared();
    ~StreamShared();

    std::mutex lock;
    std::condition_variable changed;
    int64_t pendingSeek = -1;
    int64_t totalSize = -1;
    int64_t position = 0;
    int64_t buffered = 0;
    bool ended = false;        // the producer has nothing more to give
    bool producerDone = false; // the producer thread has left its work
    bool stopping = false;     // the reader is gone: the producer stops
    StreamChunkList chunks;
    std::string contentType;   // set with the size for LPCM streams
    std::unique_ptr<KT::aborter> aborter; // ends the producer's network waits
};

// How a stream's start ended, before any byte of it was read.
enum class StreamStart {
    Started,      // its producer runs (a source that fails shows in GetSize)
    Unanswered,   // its file's share did not answer in time (or its calls were at their limit)
    ReadFailed,   // the library could not read what the URL names
    ClientClosed, // the look-up did not answer, and its client had closed its connection meanwhile
};

// One "/content/" response body: a producer thread fills the chunk queue
// with the file's bytes or the transcoded audio; the kit's connection task
// reads it. Destroying the stream never waits for the producer: it is told to
// stop and handed to the producer reaper.
class FileStreamHandlerInputStream : public NPT_InputStream {
public:
    // Looks the URL up and starts the stream. client (optional) is the
    // request's connection, asked once when the look-up did not answer in
    // time, to tell a client that left from a share that did not answer; it
    // is not kept. A file is opened here, on a thread of its own counted
    // against its share (see CallOnUserFiles), waiting for it until the
    // look-up's file deadline: an untouched file is opened, sized and its
    // first block read, a converted one's decoder opened. A stream whose
    // file did not open in time starts no producer.
    FileStreamHandlerInputStream(std::string_view url, const StreamServices& services,
                                 const NPT_HttpRequestContext* client = nullptr);
    ~FileStreamHandlerInputStream() override;

    // 0 with at least one byte; NPT_ERROR_EOS at the end; NPT_ERROR_READ_FAILED
    // when nothing arrived within kReadWaitMs.
    NPT_Result Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead = nullptr) override;
    // Records the offset; the producer carries it out.
    NPT_Result Seek(NPT_Position offset) override;
    NPT_Result Tell(NPT_Position& offset) override;
    // Waits for the producer's set-up; NPT_FAILURE when it published no size.
    // A stream of one of the user's files waits only until the look-up's
    // file deadline: NPT_ERROR_TIMEOUT once it passed without a size (the
    // producer, still setting up, is left to end on its own), and for a
    // stream whose start was Unanswered.
    NPT_Result GetSize(NPT_LargeSize& size) override;
    NPT_Result GetAvailable(NPT_LargeSize& available) override;

    StreamStart GetStart() const { return start_; }
    OutputMode GetMode() const { return mode_; }
    // What the library said the URL streams (File when it knew nothing).
    SourceKind GetKind() const { return kind_; }
    // "audio/L16;rate=..;channels=.." (or L24) for an LPCM stream once its
    // size is known; empty otherwise.
    std::string GetContentType();

    static constexpr int kReadWaitMs = 10000;

private:
    // Marks a stream that starts no producer as ended, with nothing to give.
    void EndWithoutProducer();

    std::string url_;
    XStr source_; // what the library said the URL streams, for failure lines
    OutputMode mode_;
    SourceKind kind_ = SourceKind::File;
    StreamStart start_ = StreamStart::Started;
    std::chrono::steady_clock::time_point fileDeadline_ = std::chrono::steady_clock::time_point::max();
    bool lateTold_ = false; // GetSize logged that the deadline passed
    std::shared_ptr<StreamShared> shared_;
    std::function<void(std::string_view, uint64_t, uint64_t)> trackPlayProgress_;
    std::thread producer_;
};

// Makes the body of a "/content/" request: the station playlist for a path
// ending ".m3u" (seekable), else a FileStreamHandlerInputStream (seekable
// when it streams a file; client as for its constructor). NPT_ERROR_TIMEOUT
// when the source's share did not answer in time, also when its client left
// meanwhile (the request is answered 503); NPT_FAILURE when the playlist
// cannot be made or the stream cannot be started.
// stream is reset first, and left empty on failure.
NPT_Result OpenMediaInputStream(std::string_view url, const StreamServices& services,
                                NPT_InputStreamReference& stream, bool& seekable,
                                const NPT_HttpRequestContext* client = nullptr);

// Writes the one debug-log line of a stream that failed: the request path,
// the source (file, station address or input; left out when empty) and why.
// Control characters in any of them become blanks, so whatever a path or an
// error text holds, the line stays one line.
void LogStreamFailure(std::string_view request, const XStr& source, const XStr& reason);

// Joins the producer threads of streams that are gone, waiting for those
// still running. Run before the library goes, after the HTTP server stopped.
void DrainStreamProducers();
// Producer threads handed over and not yet finished.
size_t PendingStreamProducers();
// Producer threads still at work, of live and released streams alike.
size_t RunningStreamProducers();
