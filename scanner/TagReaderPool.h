#pragma once

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"
#include "foundation/formats/XTagList.h"
#include "platform/EventFd.h"
#include "scanner/FolderWalker.h"
#include "scanner/ShareCalls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace KT {
class thread;
}
struct LibraryContext;

// Reads the tags of the files a walk hands out on several tag-reader
// programs at once. Each reader is a thread of its own (at the scan thread's
// priority) with a TagReaderClient of its own: its own program, exchange
// files, events and time-out; it replaces its program after every
// kResetInterval files it read. The programs are started by the context's
// ProgramStarter, at normal priority. A reader maps what its program found
// (TagMapping) and looks up the file's creation time; the walk takes the
// reads back strictly in the order it handed the files out, so what a scan
// stores does not depend on how many readers there are or which was
// quickest.
//
// A file whose program ended before it answered (it crashed, or was killed)
// is read once more with a new program before it counts as failed. Whatever
// else goes wrong with a file (an exception anywhere in its read) fails that
// file as a failed read does; the reader goes on with the next. Should no
// reader be left (none could be started), every file handed out fails at
// once: the pool never leaves the walk waiting.
//
// The reads done and not yet taken back hold their files' tags and pictures
// while an older file is still being read (one that hangs, for up to the
// reader's time-out). So that such reads of large pictures cannot pile up
// without end, what they hold is bounded by heldBytesLimit, counting the
// reads in progress too: a read loads its program's result or its folder
// picture only when they fit beside what is held (the oldest read always
// goes on), and no reader starts a further file while the reads hold more or
// a read waits to load. Taking the reads back in order frees them again.
//
// A share that stops answering holds a read only as long as the share is
// not known to hang. Each file's share is handed out with it (Read::share).
// A read that runs out of its time is most often the file's own fault (one
// its program cannot finish): the reader then asks the share whether it
// still answers by reading the first byte of another of its files, as a
// call of ShareCalls (ShareAnswers). When that answers, the file merely
// failed and the share's other files are read on. When it does not, the
// file is not read (notRead), neither read nor failed, and no more files of
// that share are read by the pool: those queued and those handed out later
// are done at once as not read too; the same holds for a share the
// context's ShareCalls knows not to answer. The
// look-ups a reader makes itself on the file (its creation time, its folder
// picture, its opening for an errors-log record) are calls of ShareCalls, so
// a reader waits for a share only up to their limit. And the walk, taking
// reads back, does not wait for a read of such a share still in progress: it
// gets the file back as not read at once, while the reader finishes (or its
// program runs out of its time) by itself.
class TagReaderPool {
public:
    static constexpr int kResetInterval = 500;
    // Four files with pictures of the most a file may keep (kMaxPictureBytes).
    static constexpr uint64_t kHeldBytesLimit = uint64_t{256} << 20;
    // How long the reading of a file's first byte is waited for after its
    // tag read ran out of its time: a share that answers takes milliseconds.
    static constexpr std::chrono::milliseconds kShareAnswerWait{2000};

    // One file handed out, and once done, what its reader found.
    struct Read {
        ListedFile file;
        std::optional<ListedFile> folderArt;
        int64_t rootFolderId = 0;
        // The share key (ShareCalls) of the file's real folder.
        std::string share;
        // Whether the reader reads the folder picture too (ReadFolderArtFile),
        // for a file that has no picture of its own.
        bool readFolderArt = false;
        // Another file of the file's folder (empty when it has none), which
        // the check after a time-out may read (ShareAnswers).
        XStr otherFileOfFolder;

        bool ok = false;
        // Not read because its share did not answer (ok is false).
        bool notRead = false;
        // Not read for want of a tag reader, too many of the instance's being
        // left behind: set once one may start again (TagReaderPlace::WhenRoom).
        CallLeftBehind waitFor;
        XTagList tags;             // mapped, when ok
        int64_t creationTime = 0;  // of the file, when ok (0 when unknown)
        XStr failureRecord;        // the errors-log record, when not ok
        XBuffer folderArtBytes;    // the folder picture's bytes, when read
        uint64_t heldBytes = 0;    // what tags and folderArtBytes hold
        std::atomic<bool> done{false};

        // The pool's: the order handed out, and what the read counts
        // towards the bound while its reader loads it.
        uint64_t sequence = 0;
        uint64_t reservedBytes = 0;
    };

    // Starts readers threads (at least one is asked for; those the system
    // cannot make are left out); their programs start with their first file.
    // The program path, settings file, time-out, cap of programs left behind
    // and debug file of the context's own client are taken over; the mapping
    // uses the context's scan options, rename lists and field list, which
    // must not change while the pool lives.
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
    // none is waiting, or when it is not done and wait is false. A file whose
    // share does not answer comes back at once as not read, done or not (its
    // reader finishes with a copy of its own). Waiting throws KT::user_abort
    // when the calling thread is cancelled.
    std::unique_ptr<Read> TakeOldest(bool wait);

    // How many readers the scan uses unless told otherwise: one per core
    // beside the scan thread's, at least one and at most kMaxAutoReaders.
    static size_t AutomaticReaders();
    static constexpr size_t kMaxAutoReaders = 8;

private:
    void ReaderBody();
    void ReadOne(class TagReaderClient& client, Read& read);
    // Waits until bytes more fit beside what the reads hold (at once for the
    // oldest read), then counts them for read. Throws KT::user_abort when
    // the pool stops meanwhile.
    void Reserve(Read& read, uint64_t bytes);
    // The read failed for reason (an exception outside the client's own
    // failures); its record has the client's error lines when there is one.
    static void FailRead(Read& read, const class TagReaderClient* client, const XStr& reason);
    // The next read queued, once it may start; null when the pool stops.
    Read* NextQueued();
    // Publishes a read its reader is done with.
    void Finish(Read& read);
    void StopReaders();
    // A reader thread ended; without another left, the reads queued fail.
    void ReaderEnded();
    // Whether the files of a share are no longer read.
    bool ShareNotAnswering(const std::string& share);
    // The read's file, done as not read.
    static void SkipRead(Read& read);
    // Frees the reads given up on whose readers are done with them.
    void FreeAbandonedReads();
    // After read ran out of its time: whether its share still answers, told
    // by reading the first byte of another file of the share as a call of
    // ShareCalls waited for kShareAnswerWait: a file of the share read in
    // this scan, else another file of the read's folder, and only where
    // there is none the read's own (whose data may be what is slow). A
    // listing would not do: a share may answer look-ups and listings while
    // its reads hang. A call that does not answer is left behind, and tells
    // when the share answers again.
    bool ShareAnswers(const Read& read);
    // The file ShareAnswers reads for read.
    XStr FileToAskShare(const Read& read);
    // After read ran out of its time on a share that does not answer: the
    // share's files are no longer read in this scan.
    void GiveUpShare(const Read& read);

    LibraryContext& context_;
    XStr programPath_;
    XStr configPath_;
    int timeoutMs_ = 0;
    size_t maxProgramsLeftBehind_ = 0;
    bool debugFile_ = false;

    // The scan thread's: the reads in the order handed out.
    std::deque<std::unique_ptr<Read>> handedOut_;
    // The scan thread's: reads given up on while their readers still had
    // them (their shares did not answer).
    std::vector<std::unique_ptr<Read>> abandoned_;
    // Signalled whenever a reader is done with a file.
    platform::EventFd progress_;

    std::mutex lock_;
    std::condition_variable wake_; // for the readers waiting for a file
    std::condition_variable room_; // for the readers waiting to load a result
    std::deque<Read*> queue_; // handed out, not yet taken by a reader
    // Of the reads done and not yet taken back, and those reserved by the
    // reads in progress.
    uint64_t heldBytes_ = 0;
    const uint64_t heldBytesLimit_;
    uint64_t nextSequence_ = 0;
    uint64_t oldestSequence_ = 0; // of the oldest read not taken back
    size_t waitingForBytes_ = 0;  // readers paused for the bound, before a file
    size_t reserving_ = 0;        // and within one
    size_t livingReaders_ = 0;
    bool stopping_ = false;
    // The shares on which a read ran out of its time.
    std::set<std::string> timedOutShares_;
    // A file of each share read well in this scan (the latest).
    std::map<std::string, XStr> fileReadOnShare_;

    std::vector<std::unique_ptr<KT::thread>> threads_;
};
