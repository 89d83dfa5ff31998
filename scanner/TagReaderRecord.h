#pragma once

#include "platform/ProcessIdentity.h"
#include "scanner/ShareCalls.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

// The tag-reader programs of a library instance, counted over every scanner
// process of the instance, not only the one that asks.
//
// A program killed inside a read on a share that stopped answering cannot end
// until the share answers (platform::ChildProcess leaves it behind), and it
// outlives its scanner: a Rescan or a restart replaces the scanner process,
// and the program, held in the share, keeps its memory. So every program is
// recorded in the instance folder, in "TagReaderPrograms", from before its
// start until it has ended: one file per program, named by the scanner
// process that starts it (its pid and start time, platform::ProcessIdentity),
// a number of that scanner's own and the boot's id, and holding the program's
// pid and start time once it runs. Names are made once (O_EXCL) and removed
// once, never renamed, and each file is written once, so no lock is needed: a
// scanner makes its file before it counts the others', so of two that start
// programs at once at least one sees the other's. An entry counts only while
// what it names lives: the program once started, the scanner before that. An
// entry of another boot, of a program that has ended (or whose pid now names
// a later process), or of a scanner that ended before it started its program
// is stale, and the first scanner that counts removes it; so nothing recorded
// keeps reading back once its processes are gone.
//
// A place is taken before a program starts and held while it runs. Within
// the process the places and the programs left behind are counted in memory
// (platform::ChildrenLeftBehind); the record adds those of the instance's
// other scanners.
class TagReaderPlace {
public:
    TagReaderPlace() = default;
    // Gives the place back (Release).
    ~TagReaderPlace();
    TagReaderPlace(TagReaderPlace&& other) noexcept;
    TagReaderPlace& operator=(TagReaderPlace&& other) noexcept;
    TagReaderPlace(const TagReaderPlace&) = delete;
    TagReaderPlace& operator=(const TagReaderPlace&) = delete;

    // A place for a new program of the current instance, taken only while
    // fewer than cap programs are held: those this process left behind, its
    // places taken, and the programs (and starts under way) that the
    // instance's other scanners recorded and that still live. Empty when cap
    // are held; held says how many there were. Without a record (the folder
    // cannot be made or read) only this process's programs count.
    static TagReaderPlace Take(size_t cap, size_t& held);

    explicit operator bool() const { return taken_; }

    // What a file not read for want of a place waits for: a mark that is
    // set once a look (LookForRoom) finds fewer than cap programs held. The
    // marks handed out meanwhile are one and the same.
    static CallLeftBehind WhenRoom(size_t cap);
    // Looks whether the mark of WhenRoom can be set, when one waits and the
    // last look is a second old or more: each look lists the record and
    // reads a /proc file per entry, and a second is nothing beside the hang
    // of a share that holds programs. The scanner's main loop calls it on
    // every pass.
    static void LookForRoom();

    // The place's program now runs as pid (a child of this process, not yet
    // reaped): its entry names it from now on.
    void Started(pid_t pid);
    // The program was stopped (or never started): the place is free again.
    // Its entry goes, unless the program still lives (it was left behind):
    // then the scanners after this one count it until it ends.
    void Release();

private:
    bool taken_ = false;
    std::string folder_; // the record folder, when the place has an entry
    std::string entry_;  // the entry's name there
    std::optional<platform::ProcessIdentity> program_;
};

// The record folder of the current instance.
std::string TagReaderRecordFolder();
// The name of an entry made by the scanner process scanner, its sequence-th,
// in the boot bootId; and the content that names the program once started.
std::string TagReaderRecordEntryName(const platform::ProcessIdentity& scanner, uint64_t sequence,
                                     const std::string& bootId);
std::string TagReaderRecordContent(const platform::ProcessIdentity& program);
