#pragma once

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"
#include "platform/EventFd.h"
#include "scanner/FolderWalker.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace KT {
class thread;
}
struct LibraryContext;

// Reads the tags of the files a walk hands out on several tag-reader
// programs at once. Each reader is a thread of its own (idle priority and
// I/O class, as the scan thread) with a TagReaderClient of its own: its own
// program, exchange files, events and time-out; it replaces its program
// after every kResetInterval files it read. A reader maps what its program
// found (TagMapping) and looks up the file's creation time; the walk takes
// the reads back strictly in the order it handed the files out, so what a
// scan stores does not depend on how many readers there are or which was
// quickest.
//
// The reads done and not yet taken back hold their files' tags and pictures
// while an older file is still being read (one that hangs, for up to the
// reader's time-out). So that such reads of large pictures cannot pile up
// without end, a reader starts no further file while they hold more than
// heldBytesLimit; the oldest file is always being read or done by then, so
// taking the reads back in order frees them again.
class TagReaderPool {
public:
    static constexpr int kResetInterval = 500;
    // Four files with pictures of the most a file may keep (kMaxPictureBytes).
    static constexpr uint64_t kHeldBytesLimit = uint64_t{256} << 20;

    // One file handed out, and once done, what its reader found.
    struct Read {
        ListedFile file;
        std::optional<ListedFile> folderArt;
        int64_t rootFolderId = 0;
        // Whether the reader reads the folder picture too (ReadFolderArtFile),
        // for a file that has no picture of its own.
        bool readFolderArt = false;

        bool ok = false;
        XTagList tags;             // mapped, when ok
        int64_t creationTime = 0;  // of the file, when ok (0 when unknown)
        XStr failureRecord;        // the errors-log record, when not ok
        XBuffer folderArtBytes;    // the folder picture's bytes, when read
        uint64_t heldBytes = 0;    // what tags and folderArtBytes hold
        std::atomic<bool> done{false};
    };

    // Starts readers threads (at least one); their programs start with their
    // first file. The program path, settings file, time-out and debug file of
    // the context's own client are taken over; the mapping uses the context's
    // scan options, rename lists and field list, which must not change while
    // the pool lives.
    TagReaderPool(LibraryContext& context, size_t readers, uint64_t heldBytesLimit = kHeldBytesLimit);
    // Stops every reader: a reader busy with a file has its program killed;
    // the others let theirs end as a reset does. Reads not taken are dropped.
    ~TagReaderPool();
    TagReaderPool(const TagReaderPool&) = delete;
    TagReaderPool& operator=(const TagReaderPool&) = delete;

    size_t Readers() const { return threads_.size(); }
    // Hands a file out to the next free reader.
    void Submit(std::unique_ptr<Read> read);
    // Files handed out and not yet taken back.
    size_t Waiting() const { return handedOut_.size(); }
    // The oldest file handed out, once its reader is done with it; null when
    // none is waiting, or when it is not done and wait is false. Waiting
    // throws KT::user_abort when the calling thread is cancelled.
    std::unique_ptr<Read> TakeOldest(bool wait);

    // How many readers the scan uses unless told otherwise: one per core
    // beside the scan thread's, at least one and at most kMaxAutoReaders.
    static size_t AutomaticReaders();
    static constexpr size_t kMaxAutoReaders = 8;

private:
    void ReaderBody();
    void ReadOne(class TagReaderClient& client, Read& read);

    LibraryContext& context_;
    XStr programPath_;
    XStr configPath_;
    int timeoutMs_ = 0;
    bool debugFile_ = false;

    // The scan thread's: the reads in the order handed out.
    std::deque<std::unique_ptr<Read>> handedOut_;
    // Signalled whenever a reader is done with a file.
    platform::EventFd progress_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Read*> queue_; // handed out, not yet taken by a reader
    uint64_t heldBytes_ = 0;  // of the reads done and not yet taken back
    const uint64_t heldBytesLimit_;
    bool stopping_ = false;

    std::vector<std::unique_ptr<KT::thread>> threads_;
};
