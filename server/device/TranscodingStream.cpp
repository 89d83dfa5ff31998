#include "server/device/TranscodingStream.h"

#include "foundation/core/ErrorLine.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/net/XUrl.h"
#include "foundation/threads/KTThread.h"
#include "kit/NptHttp.h"
#include "server/common/DebugLog.h"
#include "server/common/UserFileCalls.h"
#include "server/device/StreamSources.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// Untouched files: read in 256 KiB blocks, at most 5 MiB queued ahead.
constexpr uint32_t kFileReadBlock = 0x40000;
constexpr int64_t kFileHighWater = 0x500000;
// Transcoded streams queue four seconds of output ahead.
constexpr int64_t kSecondsAhead = 4;
// A live stream starts with nine half-second blocks of silence, so a player
// that buffers before it plays has something at once.
constexpr int kLeadInBlocks = 9;

// The failure line of a stream whose file's share did not answer by the
// request's deadline.
constexpr const char16_t* kShareUnanswered = u"the file's share did not answer in time, answered 503";

// The server child's debug log as the codec plug-ins of a stream write to
// it: each piece goes to the indenting trace writer, while the log is open. It
// is called from inside a plug-in, so nothing may leave it. (A decoder opened
// on a thread that its request gave up on may write from there while the
// process ends: the trace writer is then left alone unless the log is open.)
void WriteCodecTrace(void*, const char16_t* text, int32_t endOfLine)
{
    try {
        const int log = GetDebugLogHandle();
        if (text && log >= 0)
            WriteTraceLine(XStr(text), log, endOfLine != 0);
    } catch (...) {
    }
}

const DebugLogContext kServerDebugLog{&WriteCodecTrace, nullptr};

// The text of the exception being handled; for catch blocks.
XStr CaughtText()
{
    return XStr(CurrentExceptionText().c_str(), true);
}

XStr ErrnoText(int error)
{
    return XStr(std::generic_category().message(error).c_str(), true);
}

// "File", "Radio" or "WASAPI" and the mode, as the debug log names a stream.
XStr StreamLabel(SourceKind kind, OutputMode mode)
{
    XStr label = kind == SourceKind::Radio ? u"Radio" : kind == SourceKind::Capture ? u"WASAPI" : u"File";
    switch (mode) {
    case OutputMode::Untouched:
        label += u" Untouched";
        break;
    case OutputMode::Lpcm16:
        label += u" LPCM16 Transcoded";
        break;
    case OutputMode::Lpcm24:
        label += u" LPCM24 Transcoded";
        break;
    case OutputMode::Wave:
        label += u" WAVE Transcoded";
        break;
    case OutputMode::WaveDoP:
        label += u" WAVE DoP DSD Embedded";
        break;
    case OutputMode::Mp3:
        label += u" MP3 Transcoded";
        break;
    }
    return label;
}

// The work of one producer thread: what to stream and where to put it.
struct ProducerJob {
    std::string url;
    OutputMode mode = OutputMode::Untouched;
    bool found = false; // the library knew the URL
    StreamSourceInfo info;
    SourceKind kind = SourceKind::File;
    StreamServices services;
    std::unique_ptr<XFile> file; // an untouched file, opened by the reader's thread
    std::unique_ptr<DecoderSource> decoder; // a converted file's decoder, opened by the reader's thread
};

class Producer {
public:
    Producer(StreamShared& shared, ProducerJob& job) : s_(shared), job_(job) {}

    void Run();

private:
    // Waits until there is work: room below the high-water mark, a seek, or
    // a stop. False when the stream is stopping. target gets a seek to carry
    // out (-1 for none).
    bool WaitForWork(int64_t& target);
    void Push(const uint8_t* data, size_t count);
    // The stream's one failure line, naming its request and source.
    void Fail(const XStr& reason);
    void Publish(int64_t total, const std::string& contentType);
    void MarkEnded();
    bool IsEnded();

    void RunUntouched(XFile& file);
    void RunTranscoded(const XStr& path, SourceKind kind, AddressChoice choice, const StreamSourceInfo& info);

    StreamShared& s_;
    ProducerJob& job_;
    int64_t highWater_ = kFileHighWater;
    XStr source_;                  // the file, station or input streamed
    bool outOfMemoryTold_ = false; // the queue's lack of memory was logged
};

bool Producer::WaitForWork(int64_t& target)
{
    target = -1;
    std::unique_lock lock(s_.lock);
    s_.changed.wait(lock, [&] {
        return s_.stopping || s_.pendingSeek != -1 || (!s_.ended && s_.buffered < highWater_);
    });
    if (s_.stopping)
        return false;
    if (s_.pendingSeek != -1) {
        // Only a file can seek; a live stream goes on where it is.
        if (job_.kind == SourceKind::File && s_.pendingSeek != s_.position) {
            target = std::clamp<int64_t>(s_.pendingSeek, 0, std::max<int64_t>(0, s_.totalSize));
            s_.chunks.Clear();
            s_.buffered = 0;
            s_.position = target;
            s_.ended = false;
        }
        s_.pendingSeek = -1;
        s_.changed.notify_all();
    }
    return true;
}

void Producer::Push(const uint8_t* data, size_t count)
{
    if (!data || !count)
        return;
    bool outOfMemory = false;
    {
        std::lock_guard lock(s_.lock);
        try {
            s_.chunks.Push(data, count);
            s_.buffered += static_cast<int64_t>(count);
        } catch (const std::bad_alloc&) {
            s_.ended = true;
            outOfMemory = true;
        }
        s_.changed.notify_all();
    }
    if (outOfMemory && !outOfMemoryTold_) {
        outOfMemoryTold_ = true;
        Fail(u"no memory for the stream's queue, the stream ends here");
    }
}

void Producer::Fail(const XStr& reason)
{
    // Once the reader is gone, what fails (a station read its stop cut short)
    // is no failure of the stream: nobody is listening.
    {
        std::lock_guard lock(s_.lock);
        if (s_.stopping)
            return;
    }
    LogStreamFailure(job_.url, source_, reason);
}

void Producer::Publish(int64_t total, const std::string& contentType)
{
    std::lock_guard lock(s_.lock);
    s_.totalSize = total;
    s_.contentType = contentType;
    s_.changed.notify_all();
}

void Producer::MarkEnded()
{
    std::lock_guard lock(s_.lock);
    s_.ended = true;
    s_.changed.notify_all();
}

bool Producer::IsEnded()
{
    std::lock_guard lock(s_.lock);
    return s_.ended;
}

// Reads the next block of an untouched file into chunk. False at the end of
// the file, and with failure set when the read failed or memory is short.
bool ReadFileBlock(XFile& file, std::vector<uint8_t>& chunk, XStr& failure)
{
    try {
        chunk.resize(kFileReadBlock);
    } catch (const std::bad_alloc&) {
        failure = u"no memory for the next block of the file";
        return false;
    }
    bool error = false;
    const uint32_t n = file.Read(chunk.data(), kFileReadBlock, &error);
    const int readError = errno;
    if (n == 0) {
        chunk.clear();
        if (error)
            failure = XStr(u"reading the file failed: ") + ErrnoText(readError).GetText();
        return false;
    }
    chunk.resize(n);
    return true;
}

// Queues a block read from the file.
void PushFileBlock(StreamShared& s, std::vector<uint8_t>&& chunk)
{
    const auto n = static_cast<int64_t>(chunk.size());
    std::lock_guard lock(s.lock);
    s.chunks.Push(std::move(chunk));
    s.buffered += n;
    s.changed.notify_all();
}

// Reads the next block of an untouched file straight into a queued chunk.
// False at the end of the file, and with failure set when the read failed or
// memory is short.
bool QueueFileBlock(XFile& file, StreamShared& s, XStr& failure)
{
    std::vector<uint8_t> chunk;
    if (!ReadFileBlock(file, chunk, failure))
        return false;
    PushFileBlock(s, std::move(chunk));
    return true;
}

// An untouched file as its opening leaves it: open, sized and its first
// block read, or why not.
struct OpenedFile {
    bool opened = false;         // the file was opened
    std::unique_ptr<XFile> file; // null when it cannot be streamed
    int64_t size = -1;
    std::vector<uint8_t> firstBlock; // empty at the end of the file, or when its read failed
    XStr failure;                    // why there is no file, or why the first read failed
};

// A converted file as its opening leaves it: its decoder open, or why not.
struct OpenedSource {
    std::unique_ptr<DecoderSource> source; // null when it cannot be streamed
    XStr failure;
};

// Opens the decoder of a converted file. Runs on a thread of its own
// (CallOnUserFiles), which a share that stopped answering may hold long after
// the request gave up: it uses nothing but its own, and the constant debug
// log context.
OpenedSource OpenConvertedFile(const XStr& path, OutputMode mode, const XStr& programFolder)
{
    RunTestUserFileHook(UserFileCall::StreamFile, path);
    OpenedSource opened;
    auto source = std::make_unique<DecoderSource>();
    if (OpenStreamSource(*source, path, SourceKind::File, mode, XStr(), XStr(), AddressChoice::Picked, programFolder,
                         &kServerDebugLog, opened.failure))
        opened.source = std::move(source);
    return opened;
}

// Opens an untouched file, sizes it and reads its first block. Runs on a
// thread of its own (CallOnUserFiles), which a share that stopped answering
// may hold long after the request gave up: it uses nothing but its own.
OpenedFile OpenUntouchedFile(const XStr& path)
{
    RunTestUserFileHook(UserFileCall::StreamFile, path);
    OpenedFile opened;
    auto file = std::make_unique<XFile>();
    if (!file->OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
        const int openError = errno;
        opened.failure = XStr(u"the file cannot be opened: ") + ErrnoText(openError).GetText();
        return opened;
    }
    opened.opened = true;
    opened.size = file->GetSize();
    if (opened.size < 0) {
        opened.failure = u"the file's size cannot be read";
        return opened;
    }
    (void)ReadFileBlock(*file, opened.firstBlock, opened.failure);
    opened.file = std::move(file);
    return opened;
}

void Producer::RunUntouched(XFile& file)
{
    for (;;) {
        int64_t target;
        if (!WaitForWork(target))
            return;
        if (target >= 0 && !file.Seek(target, XFile::kStart)) {
            Fail(XStr::Formatted(u"seeking to byte %s failed", XStr::FromInt64(target)));
            MarkEnded();
            continue;
        }
        if (IsEnded())
            continue;
        XStr failure;
        if (QueueFileBlock(file, s_, failure))
            continue;
        if (failure.IsEmpty()) {
            // The announced size came from the file when the stream began: a
            // file that has shrunk since ends the answer short of it.
            int64_t total;
            {
                std::lock_guard lock(s_.lock);
                total = s_.totalSize;
            }
            const int64_t at = file.GetPosition();
            if (at >= 0 && at < total)
                failure = XStr::Formatted(u"the file ended at byte %s of the %s announced", XStr::FromInt64(at),
                                          XStr::FromInt64(total));
        }
        if (!failure.IsEmpty())
            Fail(failure);
        MarkEnded();
    }
}

void Producer::RunTranscoded(const XStr& path, SourceKind kind, AddressChoice choice, const StreamSourceInfo& info)
{
    const OutputMode mode = job_.mode;
    // A file's decoder was opened before the thread started; a station or an
    // input is opened here.
    std::unique_ptr<DecoderSource> opened = std::move(job_.decoder);
    XStr failure;
    if (!opened) {
        opened = std::make_unique<DecoderSource>();
        TracePrint(u"Opening audio file: %s", path);
        if (!OpenStreamSource(*opened, path, kind, mode, info.shownText, info.audioFormat, choice,
                              job_.services.programFolder, &kServerDebugLog, failure)) {
            Fail(failure);
            return;
        }
    }
    DecoderSource& source = *opened;
    const StreamSettings settings = job_.services.readSettings ? job_.services.readSettings() : StreamSettings{};
    StreamConverter converter;
    XTagList& tags = source.tags;
    if (!SetupReplayGain(converter, source.format, job_.url, mode, tags, settings, failure)) {
        Fail(failure);
        return;
    }
    StreamOutput output;
    if (!SetupMp3Encoder(output, converter.target, kind, mode, settings, job_.services.programFolder,
                         &kServerDebugLog, failure)) {
        Fail(failure);
        return;
    }
    if (mode != OutputMode::WaveDoP && !CanConvert(converter.input, converter.target)) {
        Fail(XStr::Formatted(u"no conversion from %s to %s", converter.input.Describe(), converter.target.Describe()));
        return;
    }
    const StreamSizes sizes = ComputeSizes(output, source.properties, source.format, source.request.audio);
    const bool wave = mode == OutputMode::Wave || mode == OutputMode::WaveDoP;
    const int64_t header = wave ? kWaveHeaderLength : 0;
    const int64_t total = sizes.bodyLength + header;
    const auto headerBytes = MakeWaveHeader(output.format, sizes.bodyLength);
    highWater_ = std::max<int64_t>(kSecondsAhead * sizes.bytesPerSecond, kFileReadBlock);
    const bool live = kind != SourceKind::File;
    if (GetDebugLogHandle() >= 0) {
        XStr gainText;
        if (converter.gain != 1.0)
            gainText = XStr(u" ReplayGain Active: Multiply x") + XStr::FromDouble(converter.gain, 5, true).GetText();
        TracePrint(u"\r\nStreaming %s [%s bytes]%s: %s", StreamLabel(kind, mode), XStr::FromInt64(total), gainText,
                   path);
    }
    TracePrint(u"\r\n  Transcoding from %s", converter.input.Describe());
    TracePrint(u"\r\n  Transcoding to %s", output.format.Describe());
    if (wave)
        Push(headerBytes.data(), headerBytes.size());
    std::string contentType;
    if (mode == OutputMode::Lpcm16 || mode == OutputMode::Lpcm24)
        contentType = LpcmContentType(mode, output.format);
    Publish(total, contentType);

    int64_t produced = header; // the offset of the next byte pushed
    int64_t drop = 0;          // bytes still to drop after a seek
    bool leadInDone = false;
    bool convertFailed = false;
    std::vector<uint8_t> targetSilence;

    // Pushes a processed block, dropping what a seek asked to skip and never
    // going past the announced length.
    auto pushOutput = [&](const DecodedBlock& block) {
        const uint8_t* data = block.data;
        int64_t length = data ? block.length : 0;
        const int64_t skipped = std::min(drop, length);
        drop -= skipped;
        data += skipped;
        length -= skipped;
        length = std::min(length, total - produced);
        if (length > 0) {
            Push(data, static_cast<size_t>(length));
            produced += length;
        }
        if (produced >= total)
            MarkEnded();
    };
    // One block through conversion, gain and the output stage. A block the
    // converter fails on is replaced by silence in the target format, from
    // then on: bytes of another format never go out.
    auto sendBlock = [&](DecodedBlock& block) {
        if (!convertFailed && !converter.ConvertBlock(block)) {
            convertFailed = true;
            Fail(XStr::Formatted(u"converting a block from %s to %s failed, silence follows",
                                 converter.input.Describe(), converter.target.Describe()));
        }
        if (convertFailed) {
            const bool last = block.last != 0;
            if (targetSilence.empty())
                targetSilence.assign(static_cast<size_t>(converter.target.MsToBytes(500)), 0);
            block = DecodedBlock{};
            block.data = targetSilence.data();
            block.length = static_cast<uint32_t>(targetSilence.size());
            block.last = last ? 1 : 0;
        }
        const bool encodeFailedBefore = output.encodeFailed;
        output.ProcessBlock(block);
        if (output.encodeFailed && !encodeFailedBefore)
            Fail(u"the MP3 encoder refused a block, its bytes are missing from the stream");
        pushOutput(block);
    };

    for (;;) {
        int64_t target;
        if (!WaitForWork(target))
            return;
        if (target >= 0 && kind == SourceKind::File) {
            drop = 0;
            if (target < header) {
                Push(headerBytes.data() + target, static_cast<size_t>(header - target));
                produced = header;
                converter.Restart();
                output.Restart();
                source.Reposition(0);
            } else {
                const int64_t offset = target - header;
                int64_t outputSample;
                if (mode == OutputMode::Mp3) {
                    outputSample = offset * sizes.sampleCount / std::max<int64_t>(1, sizes.bodyLength);
                } else {
                    // Restart at the frame (two-frame group for 24-bit LPCM)
                    // holding the target and drop the bytes before it, so the
                    // bytes sent are those a whole GET has at that offset.
                    const int64_t unit = output.SeekUnit();
                    const int64_t framesPerUnit = mode == OutputMode::Lpcm24 ? 2 : 1;
                    outputSample = offset / unit * framesPerUnit;
                    drop = offset % unit;
                }
                outputSample = std::clamp<int64_t>(outputSample, 0, std::max<int64_t>(0, sizes.sampleCount));
                int64_t decoderSample = outputSample;
                const int64_t inRate = converter.input->nSamplesPerSec;
                const int64_t outRate = output.format->nSamplesPerSec;
                if (mode != OutputMode::WaveDoP && inRate != outRate && outRate > 0)
                    decoderSample = outputSample * inRate / outRate;
                converter.Restart();
                output.Restart();
                source.Reposition(decoderSample);
                produced = target;
            }
            if (produced >= total)
                MarkEnded();
            continue;
        }
        if (IsEnded())
            continue;
        bool streamEnded = false;
        if (live && !leadInDone) {
            leadInDone = true;
            for (int i = 0; i < kLeadInBlocks && !streamEnded; ++i) {
                DecodedBlock block{};
                source.DecodeNextBlock(block, streamEnded, true, true);
                sendBlock(block);
            }
            continue;
        }
        DecodedBlock block{};
        source.DecodeNextBlock(block, streamEnded, false, live);
        if (live && convertFailed)
            streamEnded = true;
        sendBlock(block);
        if (streamEnded)
            MarkEnded();
    }
}

void Producer::Run()
{
    if (!job_.found) {
        Fail(u"the library is not available");
        return;
    }
    const StreamSourceInfo& info = job_.info;
    XStr path = info.path;
    source_ = path;
    const SourceKind kind = job_.kind;
    AddressChoice choice = info.isUserStation ? AddressChoice::UserListed : AddressChoice::Picked;
    if (path.IsEmpty()) {
        Fail(u"the library has nothing under this address");
        return;
    }
    if (kind == SourceKind::Radio) {
        const ResolvedStation station = ResolveRadioUrl(path, info.isDirectoryStation, choice, job_.services.fetch);
        if (station.url.IsEmpty()) {
            Fail(u"the station's text or playlist gave no http or https address");
            return;
        }
        path = station.url;
        choice = station.choice;
        source_ = path;
    }
    if (kind == SourceKind::File && job_.mode == OutputMode::Untouched) {
        // A file that could not be opened was logged where it was opened.
        if (job_.file)
            RunUntouched(*job_.file);
        return;
    }
    if (kind != SourceKind::File && job_.mode == OutputMode::Untouched) {
        Fail(u"a live source is only sent transcoded");
        return;
    }
    RunTranscoded(path, kind, choice, info);
}

std::atomic<size_t> runningProducers{0};

void ProducerMain(std::shared_ptr<StreamShared> shared, std::shared_ptr<ProducerJob> job)
{
    ++runningProducers;
    try {
        KT::aborterScope scope(*shared->aborter);
        Producer producer(*shared, *job);
        producer.Run();
    } catch (...) {
        // A stop that ended a network wait ends the stream quietly: its reader
        // is gone. Anything else is a failure the debug log tells.
        bool stopping;
        {
            std::lock_guard lock(shared->lock);
            stopping = shared->stopping;
        }
        try {
            if (!stopping)
                LogStreamFailure(job->url, job->info.path,
                                 XStr(u"the stream stopped on an exception: ") + CaughtText().GetText());
        } catch (...) {
            // No memory even for the line: the stream still ends below.
        }
    }
    {
        std::lock_guard lock(shared->lock);
        shared->ended = true;
        shared->producerDone = true;
        shared->changed.notify_all();
    }
    --runningProducers;
}

// Joins the threads of streams whose reader is gone, so that a connection
// task never waits for a producer that is still in a decoder or network call.
class ProducerReaper {
public:
    ~ProducerReaper() { Drain(); }

    void Adopt(std::thread thread, std::shared_ptr<StreamShared> shared)
    {
        std::vector<Entry> finished;
        {
            std::lock_guard lock(lock_);
            for (auto i = entries_.begin(); i != entries_.end();) {
                bool done;
                {
                    std::lock_guard sharedLock(i->shared->lock);
                    done = i->shared->producerDone;
                }
                if (done) {
                    finished.push_back(std::move(*i));
                    i = entries_.erase(i);
                } else {
                    ++i;
                }
            }
            entries_.push_back(Entry{std::move(thread), std::move(shared)});
        }
        for (Entry& e : finished)
            e.thread.join();
    }

    void Drain()
    {
        std::vector<Entry> all;
        {
            std::lock_guard lock(lock_);
            all.swap(entries_);
        }
        for (Entry& e : all)
            if (e.thread.joinable())
                e.thread.join();
    }

    size_t Pending()
    {
        std::lock_guard lock(lock_);
        size_t running = 0;
        for (Entry& e : entries_) {
            std::lock_guard sharedLock(e.shared->lock);
            running += e.shared->producerDone ? 0 : 1;
        }
        return running;
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<StreamShared> shared;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
};

ProducerReaper& Reaper()
{
    static ProducerReaper reaper;
    return reaper;
}

} // namespace

void StreamChunkList::Push(const uint8_t* data, size_t count)
{
    chunks_.push_back(Chunk{std::vector<uint8_t>(data, data + count), 0});
}

void StreamChunkList::Push(std::vector<uint8_t>&& bytes)
{
    if (!bytes.empty())
        chunks_.push_back(Chunk{std::move(bytes), 0});
}

size_t StreamChunkList::Take(uint8_t* out, size_t count)
{
    size_t copied = 0;
    while (copied < count && !chunks_.empty()) {
        Chunk& front = chunks_.front();
        const size_t n = std::min(front.bytes.size() - front.offset, count - copied);
        std::memcpy(out + copied, front.bytes.data() + front.offset, n);
        front.offset += n;
        copied += n;
        if (front.offset == front.bytes.size())
            chunks_.pop_front();
    }
    return copied;
}

StreamShared::StreamShared() : aborter(std::make_unique<KT::aborter>()) {}
StreamShared::~StreamShared() = default;

FileStreamHandlerInputStream::FileStreamHandlerInputStream(std::string_view url, const StreamServices& services,
                                                           const NPT_HttpRequestContext* client)
    : url_(url), mode_(OutputModeOfName(url)), shared_(std::make_shared<StreamShared>()),
      trackPlayProgress_(services.trackPlayProgress)
{
    auto job = std::make_shared<ProducerJob>();
    job->url = url_;
    job->mode = mode_;
    job->found = services.lookupStreamSource && services.lookupStreamSource(url_, job->info);
    job->kind = job->info.isCapture ? SourceKind::Capture
        : job->info.isRadio         ? SourceKind::Radio
                                    : SourceKind::File;
    kind_ = job->kind;
    job->services = services;
    source_ = job->info.path;
    if (job->found && kind_ == SourceKind::File && !job->info.path.IsEmpty())
        fileDeadline_ = job->info.fileDeadline;
    // The look-up may have waited for a share that stopped answering. A
    // player that gave up meanwhile has closed its connection, which cut the
    // wait short (it looks the same as a client that only ended its sending
    // side): nothing is opened for it. A client whose look-up was answered is
    // served, whatever it did with its side of the connection.
    // A library that could not read the track's row may read it at the
    // player's next try: 503, not the 404 of a track that is not there.
    if (job->found && !job->info.readFailure.IsEmpty()) {
        start_ = StreamStart::ReadFailed;
        LogStreamFailure(url_, {}, job->info.readFailure + u", answered 503");
        EndWithoutProducer();
        return;
    }
    if (job->found && job->info.unanswered) {
        if (client && client->ClientHasClosed()) {
            start_ = StreamStart::ClientClosed;
            LogStreamFailure(url_, source_,
                             u"the client closed the connection during the look-up, nothing was opened");
        } else {
            start_ = StreamStart::Unanswered;
            LogStreamFailure(url_, source_, kShareUnanswered);
        }
        EndWithoutProducer();
        return;
    }
    if (job->found && kind_ == SourceKind::File && mode_ != OutputMode::Untouched && !job->info.path.IsEmpty()) {
        // A converted file's decoder opens it here, on a thread of its own
        // counted against its share, as any call on the user's files: past the
        // share's calls, or once the look-up's deadline passed, the stream
        // is unavailable and no producer starts.
        const XStr path = job->info.path;
        const OutputMode mode = mode_;
        const XStr programFolder = services.programFolder;
        std::optional<OpenedSource> opened = CallOnUserFiles<OpenedSource>(
            GetFolder(path), [path, mode, programFolder] { return OpenConvertedFile(path, mode, programFolder); },
            fileDeadline_);
        if (!opened) {
            start_ = StreamStart::Unanswered;
            LogStreamFailure(url_, path, kShareUnanswered);
            EndWithoutProducer();
            return;
        }
        TracePrint(u"Opening audio file: %s", path);
        if (!opened->source) {
            LogStreamFailure(url_, path, opened->failure);
            EndWithoutProducer();
            return;
        }
        job->decoder = std::move(opened->source);
    }
    if (job->found && kind_ == SourceKind::File && mode_ == OutputMode::Untouched && !job->info.path.IsEmpty()) {
        // An untouched file is opened, sized and read once here, so that the
        // head and the first bytes never wait for the producer thread's
        // start. Its share may have stopped answering since the look-up: the
        // opening runs on a thread of its own, and is waited for until the
        // look-up's deadline, not longer.
        const XStr path = job->info.path;
        std::optional<OpenedFile> opened =
            CallOnUserFiles<OpenedFile>(GetFolder(path), [path] { return OpenUntouchedFile(path); }, fileDeadline_);
        if (!opened) {
            start_ = StreamStart::Unanswered;
            LogStreamFailure(url_, path, kShareUnanswered);
            EndWithoutProducer();
            return;
        }
        if (opened->opened)
            TracePrint(u"Opening audio file: %s", path);
        if (opened->file) {
            TracePrint(u"\r\nStreaming %s [%s bytes]: %s", StreamLabel(SourceKind::File, OutputMode::Untouched),
                       XStr::FromInt64(opened->size), path);
            shared_->totalSize = opened->size;
            if (!opened->firstBlock.empty())
                PushFileBlock(*shared_, std::move(opened->firstBlock));
            else
                shared_->ended = true;
            job->file = std::move(opened->file);
        }
        if (!opened->failure.IsEmpty())
            LogStreamFailure(url_, path, opened->failure);
    }
    try {
        producer_ = std::thread(ProducerMain, shared_, job);
    } catch (const std::system_error& e) {
        LogStreamFailure(url_, job->info.path,
                         XStr(u"the stream's thread cannot start: ") + XStr(e.what(), true).GetText());
        std::lock_guard lock(shared_->lock);
        shared_->ended = true;
        shared_->producerDone = true;
    }
}

void FileStreamHandlerInputStream::EndWithoutProducer()
{
    std::lock_guard lock(shared_->lock);
    shared_->ended = true;
    shared_->producerDone = true;
}

FileStreamHandlerInputStream::~FileStreamHandlerInputStream()
{
    {
        std::lock_guard lock(shared_->lock);
        shared_->stopping = true;
        shared_->changed.notify_all();
    }
    shared_->aborter->signal();
    if (producer_.joinable())
        Reaper().Adopt(std::move(producer_), shared_);
}

NPT_Result FileStreamHandlerInputStream::Read(void* buffer, NPT_Size bytesToRead, NPT_Size* bytesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    size_t copied = 0;
    int64_t total;
    bool stalled;
    {
        std::unique_lock lock(shared_->lock);
        // A pending seek is carried out first: a seek back from the end reads
        // again from its offset.
        if (shared_->pendingSeek != -1)
            shared_->changed.wait_for(lock, std::chrono::milliseconds(kReadWaitMs),
                                      [&] { return shared_->pendingSeek == -1; });
        total = shared_->totalSize;
        if (shared_->position == total)
            return NPT_ERROR_EOS;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kReadWaitMs);
        const bool ready = shared_->changed.wait_until(lock, deadline, [&] {
            return !shared_->chunks.IsEmpty() || shared_->ended
                || (shared_->totalSize >= 0 && shared_->position >= shared_->totalSize);
        });
        total = shared_->totalSize;
        const int64_t room = std::max<int64_t>(0, total - shared_->position);
        const size_t want = static_cast<size_t>(std::min<int64_t>(bytesToRead, room));
        copied = shared_->chunks.Take(static_cast<uint8_t*>(buffer), want);
        shared_->position += static_cast<int64_t>(copied);
        shared_->buffered -= static_cast<int64_t>(copied);
        if (copied)
            shared_->changed.notify_all();
        stalled = !copied && !ready;
    }
    if (stalled) {
        // The answer is cut here: the player hears the stream stop.
        LogStreamFailure(url_, source_,
                         XStr::Formatted(u"nothing came to send for %d ms, the answer is cut", kReadWaitMs));
        return NPT_ERROR_READ_FAILED;
    }
    if (bytesRead)
        *bytesRead = static_cast<NPT_Size>(copied);
    if (trackPlayProgress_ && copied)
        trackPlayProgress_(url_, copied, static_cast<uint64_t>(total));
    return copied ? NPT_SUCCESS : NPT_ERROR_EOS;
}

NPT_Result FileStreamHandlerInputStream::Seek(NPT_Position offset)
{
    std::lock_guard lock(shared_->lock);
    shared_->pendingSeek = static_cast<int64_t>(std::min<NPT_Position>(offset, INT64_MAX));
    shared_->changed.notify_all();
    return NPT_SUCCESS;
}

NPT_Result FileStreamHandlerInputStream::Tell(NPT_Position& offset)
{
    std::lock_guard lock(shared_->lock);
    offset = static_cast<NPT_Position>(shared_->position);
    return NPT_SUCCESS;
}

NPT_Result FileStreamHandlerInputStream::GetSize(NPT_LargeSize& size)
{
    size = 0;
    if (start_ == StreamStart::Unanswered || start_ == StreamStart::ReadFailed)
        return NPT_ERROR_TIMEOUT;
    {
        std::unique_lock lock(shared_->lock);
        const auto known = [&] { return shared_->totalSize != -1 || shared_->producerDone; };
        // A converted file has its length once the producer has set up its
        // conversion (its decoder is open): waited for only until the
        // deadline all the same.
        if (fileDeadline_ == std::chrono::steady_clock::time_point::max())
            shared_->changed.wait(lock, known);
        else
            (void)shared_->changed.wait_until(lock, fileDeadline_, known);
        if (shared_->totalSize != -1) {
            size = static_cast<NPT_LargeSize>(shared_->totalSize);
            return NPT_SUCCESS;
        }
        if (shared_->producerDone)
            return NPT_FAILURE;
    }
    // The deadline passed while the producer was still setting up.
    if (!lateTold_) {
        lateTold_ = true;
        LogStreamFailure(url_, source_, kShareUnanswered);
    }
    return NPT_ERROR_TIMEOUT;
}

NPT_Result FileStreamHandlerInputStream::GetAvailable(NPT_LargeSize& available)
{
    available = 0;
    NPT_LargeSize size = 0;
    if (GetSize(size) != NPT_SUCCESS)
        return NPT_FAILURE;
    std::lock_guard lock(shared_->lock);
    if (shared_->position < 0 || static_cast<NPT_LargeSize>(shared_->position) > size)
        return NPT_FAILURE;
    available = size - static_cast<NPT_LargeSize>(shared_->position);
    return NPT_SUCCESS;
}

std::string FileStreamHandlerInputStream::GetContentType()
{
    std::lock_guard lock(shared_->lock);
    return shared_->contentType;
}

namespace {

// The body of a station playlist request: the station's resolved address.
// NPT_ERROR_TIMEOUT when the row's file did not answer in time.
NPT_Result MakeStationPlaylist(std::string_view url, const StreamServices& services, std::string& body)
{
    StreamSourceInfo info;
    if (!services.lookupStreamSource || !services.lookupStreamSource(url, info)) {
        LogStreamFailure(url, {}, u"the library is not available");
        return NPT_FAILURE;
    }
    if (info.unanswered) {
        LogStreamFailure(url, {}, kShareUnanswered);
        return NPT_ERROR_TIMEOUT;
    }
    if (!IsHttpUrl(info.path)) {
        LogStreamFailure(url, info.path, u"a station playlist is made only for an http or https station");
        return NPT_FAILURE;
    }
    const AddressChoice choice = info.isUserStation ? AddressChoice::UserListed : AddressChoice::Picked;
    const ResolvedStation station = ResolveRadioUrl(info.path, info.isDirectoryStation, choice, services.fetch);
    // A station that resolves to nothing cannot be played: say so with a 404
    // rather than an empty playlist.
    if (station.url.IsEmpty()) {
        LogStreamFailure(url, info.path, u"the station's text or playlist gave no http or https address");
        return NPT_FAILURE;
    }
    body = station.url.ToUtf8();
    return NPT_SUCCESS;
}

} // namespace

NPT_Result OpenMediaInputStream(std::string_view url, const StreamServices& services,
                                NPT_InputStreamReference& stream, bool& seekable, const NPT_HttpRequestContext* client)
{
    stream.reset();
    seekable = false;
    if (IsStationPlaylistRequest(url)) {
        std::string body;
        const NPT_Result made = MakeStationPlaylist(url, services, body);
        if (made != NPT_SUCCESS)
            return made;
        stream = std::make_shared<NPT_MemoryStream>(std::move(body));
        seekable = true;
        return NPT_SUCCESS;
    }
    try {
        auto input = std::make_shared<FileStreamHandlerInputStream>(url, services, client);
        switch (input->GetStart()) {
        case StreamStart::Started:
            break;
        case StreamStart::Unanswered:
        case StreamStart::ReadFailed:
        case StreamStart::ClientClosed:
            return NPT_ERROR_TIMEOUT;
        }
        seekable = input->GetKind() == SourceKind::File;
        stream = input;
    } catch (...) {
        try {
            LogStreamFailure(url, {}, XStr(u"the stream cannot be made: ") + CaughtText().GetText());
        } catch (...) {
            // No memory even for the line: the request is still answered 404.
        }
        return NPT_FAILURE;
    }
    return NPT_SUCCESS;
}

void LogStreamFailure(std::string_view request, const XStr& source, const XStr& reason)
{
    XStr requestText;
    requestText.SetFromUtf8(request);
    const XStr line = source.IsEmpty()
        ? XStr::Formatted(u"Stream failed for \"%s\": %s", requestText, reason)
        : XStr::Formatted(u"Stream failed for \"%s\" from \"%s\": %s", requestText, source, reason);
    std::u16string text(line.View());
    BlankControlCharacters(text);
    DebugPrint(u"%s", XStr(std::u16string_view(text)));
}

void DrainStreamProducers()
{
    Reaper().Drain();
}

size_t PendingStreamProducers()
{
    return Reaper().Pending();
}

size_t RunningStreamProducers()
{
    return runningProducers.load();
}
