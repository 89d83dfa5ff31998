#pragma once

// What the benchmarks of the browse tree and of Search share: a home with one
// instance whose media database is made once by the scanner's own code and
// kept on disk between runs, library objects of that home, and the request
// of a benchmark player.
//
// The scanner's code runs in the helper program bench_browse_scanner
// (tests/server/browse/BrowseTestScanner.cpp): the scanner's and the server
// child's libraries are never linked into one program.

#include "server/library/BrowseResult.h"
#include "server/library/clsDBInterface.h"
#include "tests/server/browse/ScannerWrites.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class LibraryHome {
public:
    // The home ${TUNDO_BENCH_DATA:-/tmp}/tundo-browse-bench-v2/<name>, with
    // those browse tree lines.
    LibraryHome(const char* name, const std::vector<std::u16string>& treeLines);

    static std::filesystem::path BenchData();

    // Makes the library unless an earlier run made it from the same source
    // (madeFrom names it): the tracks written, or (without tracks) the roots
    // of "MediaFoldersWatch.txt" scanned.
    bool Make(const std::vector<browsetest::ScannedTrack>* tracks, const std::string& madeFrom);

    // A list file of the instance: UTF-16LE with its mark, CR LF after every
    // line.
    void WriteLines(const char* name, const std::vector<std::u16string>& lines) const;

    std::filesystem::path Instance() const { return root_ / "data" / "Tonewright" / "Ferndex-r8"; }

    // Points the process at this home.
    void Use() const;

    // A library object of this home with the browse tree's services.
    std::unique_ptr<clsDBInterface> MakeDb() const;

private:
    std::filesystem::path root_;
};

// The lines of the default browse tree.
std::vector<std::u16string> DefaultTreeLines();

// A request of the benchmark player from 127.0.0.1.
BrowseRequestContext BenchRequestContext();
