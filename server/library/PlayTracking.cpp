// Stream look-up, play tracking and play counts of the library object.
#include "server/library/PlayTracking.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/files/XPath.h"
#include "server/common/MediaFolderBounds.h"
#include "server/common/UserFileCalls.h"
#include "server/common/SettingsStore.h"
#include "server/library/DefinedAudioTypes.h"
#include "server/library/ItemIds.h"
#include "server/library/PlaylistEntryCheck.h"
#include "server/library/RecentlyPlayed.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

std::function<void()>& TestPlayCountWriteHook()
{
    static std::function<void()> hook;
    return hook;
}

uint64_t MonotonicMilliseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string_view StreamUrlElement(std::string_view url)
{
    const size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
}

StreamSource clsDBInterface::LookupStreamSource(std::string_view url)
{
    // Only the databases are read under BrowseMutex. What a row names is
    // checked on the file system after the lock is let go: a track, or a
    // media folder, on a network share that hangs then holds up this stream
    // start alone, not every Browse and Search waiting for the lock behind
    // it. The lists read after it (the stand-ins, the decoder extensions)
    // are filled when the library object is made and never changed.
    StreamSource source;
    ItemIdParts item;
    FixedURLRecord row;
    {
        std::lock_guard lock(BrowseMutex);
        (void)OpenMainDB(true);
        const std::string_view element = StreamUrlElement(url);
        if (element.empty() || !ParseItemId(XStr(std::string(element).c_str(), true), item))
            return source;
        switch (item.Prefix) {
        case u'd': {
            // A read that fails is not a track that is not there: the player
            // is told to try again later, and the log says what SQLite met.
            XSqlFailure failure;
            bool heldReadLock = false;
            if (ReadTrackFileName(item.Number, source.Path, failure, heldReadLock) == MainDBRead::Failed) {
                source.Path = XStr();
                source.ReadFailure = XStr::Formatted(
                    u"the library could not read the track's row: %s; the media database connection %s a read "
                    u"transaction before the read",
                    failure.Describe(), XStr(heldReadLock ? u"was in" : u"was not in"));
                return source;
            }
            break;
        }
        case u'f':
        case u'r':
        case u'w':
            row = LoadFixedURL(item.Number);
            break;
        default:
            return source;
        }
    }
    if (item.Prefix == u'd') {
        // A track is read only where it lies inside the media folders: a
        // file that is, or has since become, a symlink to a file elsewhere
        // on the machine is not handed out. Both the file's and the folders'
        // real paths are looked up now, at each stream start, so a media
        // folder that is itself a symlink is bounded by where it leads now
        // (a copy kept from an earlier look-up would go on admitting the
        // place it led before); the folder the track is listed under first,
        // and the others only when the file lies outside it, so a media
        // folder on a share that hangs holds up only its own tracks. (A file
        // that is gone is left to the opener, which answers that it cannot be
        // found.) The look-up waits for the file's share at most until the
        // request's deadline.
        if (!source.Path.IsEmpty()) {
            const XStr listed = source.Path;
            const MediaFolderBounds bounds = MediaFolderBounds::OfListedFolders();
            source.FileDeadline = UserFileDeadlineFromNow();
            const std::optional<bool> outside = CallOnUserFiles<bool>(
                GetFolder(listed),
                [listed, bounds] {
                    XStr real;
                    return GetRealPath(listed, real) && !bounds.HoldsRealPath(real, listed);
                },
                source.FileDeadline);
            if (!outside) {
                source.Path = XStr();
                source.Unanswered = true;
                return source;
            }
            if (*outside)
                source.Path = XStr();
        }
        // A stand-in file of the same type is served instead (the first one
        // listed), for players that are tried with a known file.
        const XStr extension = GetExtension(source.Path);
        for (int64_t i = 0; !source.Path.IsEmpty() && i < PretendDecodeFiles.GetCount(); ++i) {
            if (ExtensionEquals(GetExtension(PretendDecodeFiles.At(i)).View(), extension.View())) {
                source.Path = PretendDecodeFiles.At(i);
                break;
            }
        }
        return source;
    }
    // A playlist entry's row is served only while it names an address or an
    // audio file: the file may have been replaced since it was listed, and
    // the row is read back from a database file. The check waits for the
    // file's share at most until the request's deadline.
    bool servable = true;
    if (item.Prefix == u'f' && row.Loaded && row.URL.Find(u"://") > 0) {
        // An address is judged by its text alone.
        servable = IsAcceptedPlaylistEntry(DecoderExtensions, row.URL);
    } else if (item.Prefix == u'f' && row.Loaded) {
        const XStr entry = row.URL;
        const XStrList extensions = DecoderExtensions;
        source.FileDeadline = UserFileDeadlineFromNow();
        const std::optional<bool> accepted = CallOnUserFiles<bool>(
            GetFolder(entry), [entry, extensions] { return IsAcceptedPlaylistEntry(extensions, entry); }, source.FileDeadline);
        if (!accepted) {
            source.Unanswered = true;
            return source;
        }
        servable = *accepted;
    }
    if (row.Loaded && servable) {
        source.Path = row.URL;
        source.RadioAudioFormat = row.RadioAudioFormat;
        source.ShownText = row.ShownText;
        source.IsRadioTime = row.IsRadioTime;
    }
    source.IsRadio = item.Prefix == u'r';
    source.IsCapture = item.Prefix == u'w';
    return source;
}

void clsDBInterface::TrackPlayProgress(std::string_view url, uint64_t delivered, uint64_t total)
{
    if (total == 0 || total == UINT64_MAX || total < delivered || delivered == 0)
        return;
    bool due = false;
    {
        std::lock_guard lock(PlayLock);
        const uint64_t now = PlayClock ? PlayClock() : MonotonicMilliseconds();
        std::erase_if(PlayProgress, [now](const auto& item) {
            return now > item.second.LastTick && now - item.second.LastTick > kPlayReportGapMs;
        });
        auto found = PlayProgress.find(url);
        if (found == PlayProgress.end())
            found = PlayProgress.emplace(std::string(url), PlayProgressEntry()).first;
        PlayProgressEntry& entry = found->second;
        entry.LastTick = now;
        entry.Share += static_cast<double>(delivered) / static_cast<double>(total);
        if (entry.Share > 0.5 && !entry.Queued) {
            entry.Queued = true;
            due = true;
        }
    }
    if (due)
        QueuePlaycountJob(url);
}

void clsDBInterface::QueuePlaycountJob(std::string_view url)
{
    const std::string_view element = StreamUrlElement(url);
    if (element.empty() || element.front() != 'd')
        return;
    ItemIdParts item;
    if (!ParseItemId(XStr(std::string(element).c_str(), true), item))
        return;
    using Job = _XThreadPoolThunkArg<clsDBInterface, STIncrementPlaycount>;
    // The pool owns the job from here, and deletes it unrun during teardown.
    (void)JobPool.Post(new Job(this, &clsDBInterface::IncrementPlaycount, STIncrementPlaycount{item.Number}));
}

MainDBRead clsDBInterface::ReadTrackFileName(int64_t iId, XStr& path, XSqlFailure& failure, bool& heldReadLock)
{
    for (int run = 0;; ++run) {
        if (MainDB.IsOpen()) {
            heldReadLock = HoldsReadLock(MainDB);
            XSqlFailureWatch failures;
            {
                XSqlStatement select;
                if (XSqlStatement::Prepare(select, u"SELECT FileName FROM QuarnTable WHERE (iId=?);", MainDB) &&
                    select.BindInt64(iId)) {
                    if (select.Step()) {
                        path = select.ColumnText(0);
                        return MainDBRead::Row;
                    }
                    if (select.IsDone())
                        return MainDBRead::NoRow;
                }
            }
            failure = failures.First();
        } else if (MainDBOpenFailure.Failed()) {
            failure = MainDBOpenFailure;
        } else {
            // No media database yet: the library holds no track.
            return MainDBRead::NoRow;
        }
        if (run > 0 || !RecoverMainDB(failure))
            return MainDBRead::Failed;
    }
}

PlayCountWrite clsDBInterface::WritePlayCount(int64_t iId, XSqlFailure& failure)
{
    (void)OpenMainDB(false);
    if (!MainDB.IsOpen()) {
        // No media database: the library holds no track to count.
        if (!MainDBOpenFailure.Failed())
            return PlayCountWrite::RowGone;
        failure = MainDBOpenFailure;
        return PlayCountWrite::Failed;
    }
    // The scanner writes under the same cross-process lock. Should the lock
    // be unusable, SQLite's own file locking still keeps the update whole.
    // MainDB holds no read lock here (OpenMainDB resets what it reads): the
    // scanner's commit, which holds the lock, would wait for it.
    const bool held = DBWriteLock.Acquire();
    // Given back however the update ends, an exception's too: the job pool
    // goes on with later jobs, and a lock kept by its thread would hold up
    // every write of the scanner. (Declared before the statement, it runs
    // after the statement is finalized.)
    const CallOnDestroy release([this, held] {
        if (held)
            DBWriteLock.Release();
    });
    if (const auto& hook = TestPlayCountWriteHook())
        hook();
    XSqlFailureWatch failures;
    XSqlStatement update;
    if (XSqlStatement::Prepare(update, u"UPDATE QuarnTable SET PlayCount=PlayCount+1 WHERE (iId=?);", MainDB) &&
        update.BindInt64(iId) && !update.Step() && update.IsDone())
        return GetChangedRowCount(MainDB) == 0 ? PlayCountWrite::RowGone : PlayCountWrite::Counted;
    failure = failures.First();
    return PlayCountWrite::Failed;
}

void clsDBInterface::IncrementPlaycount(STIncrementPlaycount& argument, XEvent& stop)
{
    const XStr track = XStr::FromInt64(argument.iId);
    // Tried again on this thread, later jobs waiting behind it, with
    // BrowseMutex let go between the tries: stream starts and Browses go on.
    int32_t delay = PlayCountRetryDelayMs;
    for (int attempt = 1;; ++attempt) {
        PlayCountWrite written = PlayCountWrite::Failed;
        {
            std::lock_guard lock(BrowseMutex);
            XSqlFailure failure;
            written = WritePlayCount(argument.iId, failure);
            if (written == PlayCountWrite::Failed) {
                DebugPrint(u"The play count of track %s could not be written (try %d of %d): %s", track, attempt,
                           kPlayCountTries, failure.Describe());
                // Once more on a connection put right (the write lock given
                // back meanwhile).
                if (RecoverMainDB(failure)) {
                    written = WritePlayCount(argument.iId, failure);
                    if (written == PlayCountWrite::Failed)
                        DebugPrint(u"The play count of track %s could not be written again: %s", track,
                                   failure.Describe());
                }
            }
        }
        if (written == PlayCountWrite::Counted)
            break;
        if (written == PlayCountWrite::RowGone) {
            DebugPrint(u"The play of track %s was not counted: the library has no such track", track);
            break;
        }
        if (attempt == kPlayCountTries) {
            DebugPrint(u"The play of track %s was not counted: its play count could not be written in %d tries",
                       track, kPlayCountTries);
            break;
        }
        if (stop.Wait(delay)) {
            DebugPrint(u"The play of track %s was not counted: the server stopped before it could be written", track);
            break;
        }
        delay = delay > INT32_MAX / 2 ? INT32_MAX : delay * 2;
    }
    std::lock_guard lock(BrowseMutex);
    const int64_t most = std::max<int64_t>(kMinRecentlyPlayedCount, GetSettingInt32(Setting::TundoDynamicPlaylistCnt));
    if (!AddRecentlyPlayed(argument.iId, static_cast<size_t>(most)))
        TracePrint(u"Could not write the recently played list %s", GetPrevPlayedFilePath());
}
