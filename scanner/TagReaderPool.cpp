#include "scanner/TagReaderPool.h"

#include "foundation/files/XFile.h"
#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/EmbeddedArt.h"
#include "scanner/IndexingErrors.h"
#include "scanner/LibraryContext.h"
#include "scanner/TagMapping.h"
#include "scanner/TagReaderClient.h"
#include "scanner/TagReaderRecord.h"
#include "server/common/DebugLog.h"
#include "server/common/UserFileCalls.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace {

uint64_t HeldBytesOf(const XTagList& tags)
{
    uint64_t bytes = 0;
    for (int64_t i = 0; i < tags.GetCount(); ++i) {
        const XTagItem& item = *tags.At(i);
        bytes += 2 * static_cast<uint64_t>(item.name.GetLength() + item.value.GetLength()) + item.data.GetSize();
    }
    return bytes;
}

// Says once per wait how many bytes the reads done ahead of their turn hold,
// with the lock let go while it writes. True when it wrote now: the caller
// then looks at the state again, which may have changed meanwhile.
bool TraceHeldBytesOnce(std::unique_lock<std::mutex>& lock, const uint64_t& heldBytes, bool& traced)
{
    if (traced)
        return false;
    traced = true;
    const uint64_t held = heldBytes;
    lock.unlock();
    TracePrint(u"A tag reader waits: the reads done ahead of their turn hold %s bytes.",
               XStr::FromInt64(static_cast<int64_t>(held)));
    lock.lock();
    return true;
}

} // namespace

TagReaderPool::TagReaderPool(LibraryContext& context, size_t readers, uint64_t heldBytesLimit)
    : context_(context)
    , programPath_(context.tagReader.programPath)
    , configPath_(context.tagReader.configPath)
    , timeoutMs_(context.tagReader.timeoutMs)
    , maxProgramsLeftBehind_(context.tagReader.maxProgramsLeftBehind)
    , debugFile_(!context.tagReader.debugFile.path.IsEmpty())
    , heldBytesLimit_(heldBytesLimit)
{
    if (!platform::EventFd::Create(progress_))
        throw KT::bug_check();
    readers = std::max<size_t>(readers, 1);
    // Made room for first: a started reader must never be dropped unstopped.
    threads_.reserve(readers);
    try {
        for (size_t i = 0; i < readers; ++i) {
            auto thread = std::make_unique<KT::thread>("Ferndex tags", KT::thread::ownAborter);
            {
                std::lock_guard lock(lock_);
                ++livingReaders_;
            }
            try {
                // At the scan thread's priority; the readers' programs start
                // at normal priority through the context's starter.
                thread->start(
                    [this] {
                        try {
                            ReaderBody();
                        } catch (...) {
                            // Only the pool's stop ends a reader this way.
                        }
                        ReaderEnded();
                    },
                    KT::threadPriorityLowest);
            } catch (const std::exception&) {
                {
                    std::lock_guard lock(lock_);
                    --livingReaders_;
                }
                // The readers started do the work.
                DebugPrint(u"Tag reader %d of %d could not be started.", static_cast<int>(i + 1),
                           static_cast<int>(readers));
                continue;
            }
            threads_.push_back(std::move(thread));
        }
    } catch (...) {
        StopReaders();
        throw;
    }
    if (threads_.empty())
        DebugPrint(u"No tag reader could be started: the files of this scan fail.");
}

TagReaderPool::~TagReaderPool()
{
    StopReaders();
}

void TagReaderPool::StopReaders()
{
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    for (const std::unique_ptr<KT::thread>& thread : threads_) {
        if (KT::aborter* abort = thread->getAborter())
            abort->signal();
    }
    for (const std::unique_ptr<KT::thread>& thread : threads_)
        thread->join();
}

size_t TagReaderPool::AutomaticReaders()
{
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores - 1, 1, kMaxAutoReaders);
}

void TagReaderPool::Submit(std::unique_ptr<Read> read)
{
    Read* queued = read.get();
    handedOut_.push_back(std::move(read));
    bool noReader = false;
    {
        std::lock_guard lock(lock_);
        queued->sequence = nextSequence_++;
        noReader = livingReaders_ == 0;
        if (!noReader)
            queue_.push_back(queued);
    }
    if (noReader) {
        FailRead(*queued, nullptr, XStr(u"no tag reader is running"));
        Finish(*queued);
        return;
    }
    wake_.notify_one();
}

std::unique_ptr<TagReaderPool::Read> TagReaderPool::TakeOldest(bool wait)
{
    FreeAbandonedReads();
    if (handedOut_.empty())
        return nullptr;
    KT::fdWaitable progress(progress_.Fd());
    std::unique_ptr<Read> read;
    while (!handedOut_.front()->done.load(std::memory_order_acquire)) {
        Read& oldest = *handedOut_.front();
        if (ShareNotAnswering(oldest.share)) {
            // Not waited for: the walk gets the file back as not read, and
            // the reader finishes the read it holds by itself.
            read = std::make_unique<Read>();
            read->file = oldest.file;
            read->folderArt = oldest.folderArt;
            read->rootFolderId = oldest.rootFolderId;
            read->share = oldest.share;
            read->sequence = oldest.sequence;
            SkipRead(*read);
            TracePrint(u"Not waiting for the read of %s: its share does not answer.", oldest.file.path);
            abandoned_.push_back(std::move(handedOut_.front()));
            break;
        }
        if (!wait)
            return nullptr;
        // A reader whose read runs out of its time marks the share before it
        // finishes that read, which signals progress.
        (void)KT::waitAny({&progress}, -1);
        // Cleared before the test above runs again: a reader that finishes
        // meanwhile has set its done flag before it signals.
        progress_.Reset();
    }
    if (!read)
        read = std::move(handedOut_.front());
    handedOut_.pop_front();
    bool pausedBefore = false;
    bool pausedWithin = false;
    {
        std::lock_guard lock(lock_);
        heldBytes_ -= read->heldBytes;
        oldestSequence_ = handedOut_.empty() ? nextSequence_ : handedOut_.front()->sequence;
        pausedBefore = waitingForBytes_ > 0;
        pausedWithin = reserving_ > 0;
    }
    // Readers that paused for the held bytes may go on. Only then: waking
    // every idle reader for each file taken back cost the scan thread a
    // context switch per reader and file.
    if (pausedBefore)
        wake_.notify_all();
    if (pausedWithin)
        room_.notify_all();
    return read;
}

void TagReaderPool::FreeAbandonedReads()
{
    std::erase_if(abandoned_, [this](const std::unique_ptr<Read>& read) {
        if (!read->done.load(std::memory_order_acquire))
            return false;
        std::lock_guard lock(lock_);
        heldBytes_ -= read->heldBytes;
        return true;
    });
}

bool TagReaderPool::ShareNotAnswering(const std::string& share)
{
    {
        std::lock_guard lock(lock_);
        if (timedOutShares_.count(share) != 0)
            return true;
    }
    return context_.shareCalls.Unanswered({share}) != nullptr;
}

void TagReaderPool::SkipRead(Read& read)
{
    read.ok = false;
    read.notRead = true;
    read.tags = XTagList();
    read.folderArtBytes = XBuffer();
    read.failureRecord = XStr();
}

TagReaderPool::Read* TagReaderPool::NextQueued()
{
    std::unique_lock lock(lock_);
    bool traced = false;
    for (;;) {
        if (stopping_)
            return nullptr;
        // A reader that waits to load what it read has found the bound
        // reached too.
        if (!queue_.empty() && heldBytes_ <= heldBytesLimit_ && reserving_ == 0)
            break;
        const bool paused = !queue_.empty();
        if (paused && TraceHeldBytesOnce(lock, heldBytes_, traced))
            continue;
        if (paused)
            ++waitingForBytes_;
        wake_.wait(lock);
        if (paused)
            --waitingForBytes_;
    }
    Read* read = queue_.front();
    queue_.pop_front();
    return read;
}

void TagReaderPool::Reserve(Read& read, uint64_t bytes)
{
    std::unique_lock lock(lock_);
    bool traced = false;
    for (;;) {
        if (stopping_)
            throw KT::user_abort();
        if (read.sequence == oldestSequence_ || heldBytes_ + bytes <= heldBytesLimit_)
            break;
        if (TraceHeldBytesOnce(lock, heldBytes_, traced))
            continue;
        ++reserving_;
        room_.wait(lock);
        --reserving_;
    }
    heldBytes_ += bytes;
    read.reservedBytes += bytes;
    const bool resume = reserving_ == 0 && waitingForBytes_ > 0 && heldBytes_ <= heldBytesLimit_;
    lock.unlock();
    if (resume)
        wake_.notify_all();
}

void TagReaderPool::Finish(Read& read)
{
    read.heldBytes = HeldBytesOf(read.tags) + read.folderArtBytes.GetSize();
    bool freed = false;
    bool pausedBefore = false;
    bool pausedWithin = false;
    {
        std::lock_guard lock(lock_);
        heldBytes_ = heldBytes_ - read.reservedBytes + read.heldBytes;
        freed = read.heldBytes < read.reservedBytes;
        read.reservedBytes = 0;
        pausedBefore = waitingForBytes_ > 0;
        pausedWithin = reserving_ > 0;
    }
    if (freed && pausedBefore)
        wake_.notify_all();
    if (freed && pausedWithin)
        room_.notify_all();
    read.done.store(true, std::memory_order_release);
    progress_.Signal();
}

void TagReaderPool::FailRead(Read& read, const TagReaderClient* client, const XStr& reason)
{
    read.ok = false;
    read.tags = XTagList();
    read.folderArtBytes = XBuffer();
    try {
        DebugPrint(u"Reading the tags of %s failed: %s", read.file.path, reason);
        read.failureRecord = client ? MakeIndexingErrorRecord(*client, read.file.path)
                                    : MakeIndexingErrorRecord(read.file.path, {});
    } catch (...) {
        // Without memory even for its record the file still fails.
    }
}

void TagReaderPool::ReaderEnded()
{
    std::deque<Read*> orphaned;
    {
        std::lock_guard lock(lock_);
        if (--livingReaders_ > 0 || stopping_)
            return;
        orphaned.swap(queue_);
    }
    for (Read* read : orphaned) {
        FailRead(*read, nullptr, XStr(u"no tag reader is running"));
        Finish(*read);
    }
}

void TagReaderPool::ReaderBody()
{
    // Made with the first file, and again after it could not be made.
    std::optional<TagReaderClient> client;
    int filesRead = 0;
    for (;;) {
        Read* read = NextQueued();
        if (!read)
            return;
        if (ShareNotAnswering(read->share)) {
            SkipRead(*read);
            Finish(*read);
            continue;
        }
        // Nothing that goes wrong with one file may end the reader or leave
        // the file unfinished: the walk waits for every file in order.
        try {
            if (!client) {
                client.emplace();
                client->programPath = programPath_;
                client->configPath = configPath_;
                client->timeoutMs = timeoutMs_;
                client->maxProgramsLeftBehind = maxProgramsLeftBehind_;
                client->logFailures = false;
                client->starter = &context_.programStarter;
                if (debugFile_)
                    client->CreateDebugFile();
            }
            // The file is opened for an errors-log record only as long as
            // its share answers.
            client->openForRecord = [this, share = read->share](const XStr& path) {
                return context_.shareCalls.Call<int>({share}, [path] { return OpenAudioFileError(path); });
            };
            // Whatever a program holds on to does not grow over a whole
            // library.
            if (filesRead > 0 && filesRead % kResetInterval == 0)
                client->Reset();
            ++filesRead;
            ReadOne(*client, *read);
        } catch (const KT::user_abort&) {
            // The pool stops; nobody takes the read any more.
            read->ok = false;
            Finish(*read);
            throw;
        } catch (const std::exception& error) {
            FailRead(*read, client ? &*client : nullptr, XStr(error.what(), true));
        } catch (...) {
            FailRead(*read, client ? &*client : nullptr, XStr(u"unknown exception"));
        }
        Finish(*read);
    }
}

void TagReaderPool::ReadOne(TagReaderClient& client, Read& read)
{
    const XStr& path = read.file.path;
    TracePrint(u"Getting tags from: %s", path);
    XTagList properties;
    AudioInfo info{};
    client.beforeResultLoad = [this, &read](uint64_t bytes) { Reserve(read, bytes); };
    // A program that ended before it answered (crashed, or was killed) gets
    // one more try with a new program: a program that dies beside the file
    // is no reason to leave it out of the library until the next scan. A
    // file that ends its program twice fails.
    for (int attempt = 1;; ++attempt) {
        try {
            read.ok = client.ReadFile(path, read.tags, properties, info);
        } catch (const KT::user_abort&) {
            throw;
        } catch (const std::exception& error) {
            // Nothing of one file may stop the reader: the file counts as failed.
            DebugPrint(u"Reading the tags of %s failed: %s", path, XStr(error.what(), true));
            read.ok = false;
            client.lastFailureRecord = MakeIndexingErrorRecord(client, path);
            break;
        }
        if (read.ok || !client.programEnded || attempt == 2)
            break;
        DebugPrint(u"A new tag reader reads %s once more.", path);
        read.tags = XTagList();
        properties = XTagList();
        info = AudioInfo{};
    }
    if (client.tooManyLeftBehind) {
        SkipRead(read);
        read.waitFor = TagReaderPlace::WhenRoom(client.maxProgramsLeftBehind);
        return;
    }
    if (!read.ok) {
        TraceLine(XStr(u"Getting tags failed"));
        if (GetDebugLogHandle() >= 0)
            TraceLine(client.ReadDebugLog());
        read.failureRecord = std::move(client.lastFailureRecord);
        // A file the reader cannot finish is the file's fault unless its
        // share has stopped answering: then the file is not read, as the
        // share's other files are not, and is read once the share answers.
        if (client.timedOut) {
            if (ShareAnswers(read)) {
                DebugPrint(u"The read of %s ran out of its time though its share answers: the file is not indexed.",
                           path);
            } else {
                GiveUpShare(read);
                SkipRead(read);
            }
        }
        return;
    }
    TracePrint(u"Tags retrieved OK");
    if (!read.share.empty()) {
        std::lock_guard lock(lock_);
        fileReadOnShare_.insert_or_assign(read.share, path);
    }
    // The file's creation time and size are those its listing found: a look
    // of the reader's own would be one more call on the file's share.
    read.creationTime = read.file.creationTime;
    MapTags(context_, path, read.tags, properties, info, read.file.size);
    if (read.readFolderArt && read.folderArt && !SelectMainPicture(read.tags)) {
        // The picture counts towards the bound before it is loaded.
        if (read.folderArt->size)
            Reserve(read, *read.folderArt->size);
        std::optional<XBuffer> bytes = ReadFolderArtOnShare(context_, read.share, read.folderArt->path);
        if (!bytes) {
            SkipRead(read);
            return;
        }
        read.folderArtBytes = std::move(*bytes);
    }
}

XStr TagReaderPool::FileToAskShare(const Read& read)
{
    {
        std::lock_guard lock(lock_);
        const auto found = fileReadOnShare_.find(read.share);
        if (found != fileReadOnShare_.end())
            return found->second;
    }
    return read.otherFileOfFolder.IsEmpty() ? read.file.path : read.otherFileOfFolder;
}

bool TagReaderPool::ShareAnswers(const Read& read)
{
    if (read.share.empty())
        return true;
    const XStr path = FileToAskShare(read);
    TracePrint(u"The read of %s ran out of its time: asking its share with the first byte of %s.", read.file.path,
               path);
    const std::optional<bool> answered =
        context_.shareCalls.CallWaiting<bool>(kShareAnswerWait, {read.share}, [path] {
            RunTestUserFileHook(UserFileCall::FileRead, path);
            XFile file;
            if (file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting)) {
                char byte = 0;
                bool failed = false;
                (void)file.Read(&byte, 1, &failed);
            }
            return true;
        });
    return answered.has_value();
}

void TagReaderPool::GiveUpShare(const Read& read)
{
    {
        std::lock_guard lock(lock_);
        if (!timedOutShares_.insert(read.share).second)
            return;
    }
    DebugPrint(u"A read ran out of its time on the share of %s, and the share does not answer: neither it nor more of "
               u"the share's files are read in this scan.",
               read.file.path);
}
