#include "scanner/TagReaderPool.h"

#include "foundation/files/XFindFiles.h"
#include "foundation/core/KTException.h"
#include "foundation/threads/KTThread.h"
#include "platform/Thread.h"
#include "scanner/ArtStoreWriter.h"
#include "scanner/EmbeddedArt.h"
#include "scanner/LibraryContext.h"
#include "scanner/TagMapping.h"
#include "scanner/TagReaderClient.h"
#include "server/common/DebugLog.h"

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

} // namespace

TagReaderPool::TagReaderPool(LibraryContext& context, size_t readers, uint64_t heldBytesLimit)
    : context_(context)
    , programPath_(context.tagReader.programPath)
    , configPath_(context.tagReader.configPath)
    , timeoutMs_(context.tagReader.timeoutMs)
    , debugFile_(!context.tagReader.debugFile.path.IsEmpty())
    , heldBytesLimit_(heldBytesLimit)
{
    if (!platform::EventFd::Create(progress_))
        throw KT::bug_check();
    readers = std::max<size_t>(readers, 1);
    for (size_t i = 0; i < readers; ++i) {
        auto thread = std::make_unique<KT::thread>("Ferndex tags", KT::thread::ownAborter);
        thread->start(
            [this] {
                // Like the scan thread: the readers' programs, started from
                // these threads, take their priority and I/O class too.
                platform::SetCurrentThreadIdleIo();
                ReaderBody();
            },
            KT::threadPriorityIdle);
        threads_.push_back(std::move(thread));
    }
}

TagReaderPool::~TagReaderPool()
{
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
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
    {
        std::lock_guard lock(lock_);
        queue_.push_back(queued);
    }
    wake_.notify_one();
}

std::unique_ptr<TagReaderPool::Read> TagReaderPool::TakeOldest(bool wait)
{
    if (handedOut_.empty())
        return nullptr;
    KT::fdWaitable progress(progress_.Fd());
    while (!handedOut_.front()->done.load(std::memory_order_acquire)) {
        if (!wait)
            return nullptr;
        (void)KT::waitAny({&progress}, -1);
        // Cleared before the test above runs again: a reader that finishes
        // meanwhile has set its done flag before it signals.
        progress_.Reset();
    }
    std::unique_ptr<Read> read = std::move(handedOut_.front());
    handedOut_.pop_front();
    bool resumed = false;
    {
        std::lock_guard lock(lock_);
        resumed = heldBytes_ > heldBytesLimit_ && heldBytes_ - read->heldBytes <= heldBytesLimit_;
        heldBytes_ -= read->heldBytes;
    }
    // Readers that paused for the held bytes may go on. Only then: waking
    // every idle reader for each file taken back cost the scan thread a
    // context switch per reader and file.
    if (resumed)
        wake_.notify_all();
    return read;
}

void TagReaderPool::ReaderBody()
{
    TagReaderClient client;
    client.programPath = programPath_;
    client.configPath = configPath_;
    client.timeoutMs = timeoutMs_;
    client.logFailures = false;
    if (debugFile_)
        client.CreateDebugFile();
    int filesRead = 0;
    for (;;) {
        Read* read = nullptr;
        {
            std::unique_lock lock(lock_);
            if (!stopping_ && !queue_.empty() && heldBytes_ > heldBytesLimit_) {
                const uint64_t held = heldBytes_;
                lock.unlock();
                TracePrint(u"A tag reader waits: the reads done ahead of their turn hold %s bytes.",
                           XStr::FromInt64(static_cast<int64_t>(held)));
                lock.lock();
            }
            wake_.wait(lock,
                       [this] { return stopping_ || (!queue_.empty() && heldBytes_ <= heldBytesLimit_); });
            if (stopping_)
                return;
            read = queue_.front();
            queue_.pop_front();
        }
        // Whatever a program holds on to does not grow over a whole library.
        if (filesRead > 0 && filesRead % kResetInterval == 0)
            client.Reset();
        ++filesRead;
        ReadOne(client, *read);
        read->heldBytes = HeldBytesOf(read->tags) + read->folderArtBytes.GetSize();
        {
            std::lock_guard lock(lock_);
            heldBytes_ += read->heldBytes;
        }
        read->done.store(true, std::memory_order_release);
        progress_.Signal();
    }
}

void TagReaderPool::ReadOne(TagReaderClient& client, Read& read)
{
    const XStr& path = read.file.path;
    TracePrint(u"Getting tags from: %s", path);
    XTagList properties;
    AudioInfo info{};
    try {
        read.ok = client.ReadFile(path, read.tags, properties, info);
    } catch (const KT::user_abort&) {
        throw;
    } catch (const std::exception& error) {
        // Nothing of one file may stop the reader: the file counts as failed.
        DebugPrint(u"Reading the tags of %s failed: %s", path, XStr(error.what(), true));
        read.ok = false;
        client.lastFailureRecord = MakeIndexingErrorRecord(client, path);
    }
    if (!read.ok) {
        TraceLine(XStr(u"Getting tags failed"));
        if (GetDebugLogHandle() >= 0)
            TraceLine(client.ReadDebugLog());
        read.failureRecord = std::move(client.lastFailureRecord);
        return;
    }
    TracePrint(u"Tags retrieved OK");
    // One look-up gives the file's creation time and its size (that of the
    // file a symlink leads to, as opening it would).
    XFindFiles find(path);
    std::optional<uint64_t> size;
    if (find.Next()) {
        read.creationTime = find.findData.ftCreationTime;
        if (find.findData.IsRegularFile())
            size = find.findData.nFileSize;
    }
    MapTags(context_, path, read.tags, properties, info, size);
    if (read.readFolderArt && read.folderArt && !SelectMainPicture(read.tags) &&
        !ReadFolderArtFile(read.folderArt->path, read.folderArtBytes))
        read.folderArtBytes = XBuffer();
}
