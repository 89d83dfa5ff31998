#pragma once

#include "foundation/core/XStr.h"
#include "server/common/UserFileCalls.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// What a stream URL stands for, and how plays are counted: the device's file
// handler looks a "/content/" URL up (clsDBInterface::LookupStreamSource) and
// reports every block it delivered (clsDBInterface::TrackPlayProgress); once
// more than half of a track went out, the track's PlayCount rises by one and
// it goes to the front of the recently played list, on the library object's
// job thread.

// The result of a stream look-up. All empty when the URL names nothing.
struct StreamSource {
    // The file to read for a library track; the station address, capture
    // input name or file path of a fixed URL row.
    XStr Path;
    XStr RadioAudioFormat; // the format text of a radio stream
    XStr ShownText;        // the shown title of a fixed URL row
    bool IsRadio = false;  // an internet-radio station ("r"), even without its row
    bool IsCapture = false; // a sound-card capture input ("w"), even without its row
    bool IsRadioTime = false; // copied from the fixed URL row
    // The file's share did not answer in time (see CallOnUserFiles), or
    // its calls are at their limit: no path, and the stream is answered as
    // unavailable for now.
    bool Unanswered = false;
    // The media database could not be read for the track's row (which is
    // not the same as a row that is not there): why, with SQLite's code and
    // message; no path, and the stream is answered as unavailable for now.
    // Empty when the read went through.
    XStr ReadFailure;
    // The request's deadline for the user's files, taken at the look-up's
    // first call on them (the check of a track's or a playlist entry's
    // file): the stream opens the file by the same deadline, so a share that
    // answers slowly holds the request kUserFileRequestLimit in all.
    // UserFileDeadline::max() when the look-up made no call on them (an
    // address, a station, an input, an id that names nothing).
    UserFileDeadline FileDeadline = UserFileDeadline::max();
};

// The delivery of one stream URL so far.
struct PlayProgressEntry {
    uint64_t LastTick = 0; // play clock (ms) of the last report
    double Share = 0;      // the sum of the reported shares of the stream
    bool Queued = false;   // its play count was queued
};

// The argument of a play-count job: the track's iId.
struct STIncrementPlaycount {
    int64_t iId = 0;
};

// What one read of a row of the media database came to.
enum class MainDBRead {
    Row,
    NoRow,
    Failed, // SQLite failed the read: whether there is a row is not known
};

// What one try at a play count came to.
enum class PlayCountWrite {
    Counted,
    RowGone, // the update ran and changed no row: the track left the library
    Failed,  // SQLite failed the update
};

// A play count that fails is tried this many times in all.
inline constexpr int kPlayCountTries = 5;
// The wait (ms) before a play count's second try; doubled before each later.
inline constexpr int32_t kPlayCountRetryDelayMs = 1000;

// A URL whose reports pause longer than this (ms) starts again from nothing.
inline constexpr uint64_t kPlayReportGapMs = 60000;
// The recently played list keeps at least this many tracks (and
// TundoDynamicPlaylistCnt when that is more).
inline constexpr int64_t kMinRecentlyPlayedCount = 500;

// Stream URL -> its delivery. Looked up by the URL text without copying it.
struct PlayProgressHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using PlayProgressMap = std::unordered_map<std::string, PlayProgressEntry, PlayProgressHash, std::equal_to<>>;

// A point at which a test can make a play count fail while it holds
// DBWriteLock, as an allocation failing there would (by throwing). Called,
// when set, on the job thread once the lock is held, before the update is
// prepared. Set it before the play is reported and clear it once the job ran;
// unset outside tests.
std::function<void()>& TestPlayCountWriteHook();

// The milliseconds of a monotonic clock (CLOCK_MONOTONIC): the play clock of
// a library object unless a test sets another.
uint64_t MonotonicMilliseconds();

// The last element of a stream URL: the text after its last '/'; empty when
// the URL has none.
std::string_view StreamUrlElement(std::string_view url);
