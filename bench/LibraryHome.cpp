/*
 * Keeps a benchmark's library on disk, so that the scan that fills it is paid for once and later
 * runs reuse the database. The constructor prepares the folder and the browse tree file, Make
 * fills the database or accepts the one already there, and MakeDb then opens library objects on
 * it. The process points at one home at a time, the last one used.
 */
#include "bench/LibraryHome.h"

#include "bench/BenchHome.h"
#include "foundation/core/XStrList.h"
#include "server/browse/BrowseServices.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/SettingsStore.h"

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

LibraryHome::LibraryHome(const char* name, const std::vector<std::u16string>& treeLines) : root_(BenchData() / name)
{
    // Comes first because it creates the instance folder that WriteLines writes into.
    Use();
    WriteLines("TundoUPnPDefinedBrowseTreev7.txt", treeLines);
}

fs::path LibraryHome::BenchData()
{
    const char* base = std::getenv("TUNDO_BENCH_DATA");
    // A variable set to an empty string counts as unset.
    return fs::path(base && *base ? base : "/tmp") / "tundo-browse-bench-v2";
}

bool LibraryHome::Make(const std::vector<browsetest::ScannedTrack>* tracks, const std::string& madeFrom)
{
    const fs::path done = root_ / "made";
    if (fs::exists(done)) {
        std::ifstream in(done);
        std::string from;
        std::getline(in, from);
        // getline reads a single line, so madeFrom must hold no line break or it never matches.
        if (from == madeFrom)
            return true;
    }
    fs::remove(Instance() / "FerndexMainDBv8.bin");
    // A server always has its settings file.
    SettingsMap settings;
    FillDefaultSettings(settings);
    if (!SaveSettingsFile(settings))
        return false;
    // Only a null pointer selects the scan; an empty vector still goes to the writer.
    const bool made = tracks ? browsetest::WriteTracksAsTheScannerDoes(BROWSE_BENCH_SCANNER, *tracks)
                             : browsetest::ScanAsTheScannerDoes(BROWSE_BENCH_SCANNER);
    if (made)
        std::ofstream(done) << madeFrom << "\n";
    return made;
}

void LibraryHome::WriteLines(const char* name, const std::vector<std::u16string>& lines) const
{
    std::string bytes("\xFF\xFE", 2);
    for (const std::u16string& line : lines) {
        for (char16_t c : line + u"\r\n") {
            // Low byte first: u'A' (0x0041) becomes 41 00.
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
    }
    std::ofstream(Instance() / name, std::ios::binary) << bytes;
}

void LibraryHome::Use() const
{
    fs::create_directories(Instance());
    UseBenchHome(root_);
}

std::unique_ptr<clsDBInterface> LibraryHome::MakeDb() const
{
    // Another home may have been used since this one was constructed.
    Use();
    LibraryServices services;
    AddBrowseServices(services);
    return std::make_unique<clsDBInterface>(std::move(services));
}

std::vector<std::u16string> DefaultTreeLines()
{
    XStrList lines;
    GetDefaultBrowseTree(lines);
    std::vector<std::u16string> tree;
    // Copies each line, as the list ends with this function.
    for (int64_t i = 0; i < lines.GetCount(); ++i)
        tree.emplace_back(lines.At(i).View());
    return tree;
}

BrowseRequestContext BenchRequestContext()
{
    BrowseRequestContext context;
    context.controlPoint.userAgent = "BenchPlayer/1.0";
    context.controlPoint.remoteAddress = "127.0.0.1";
    context.localAddress = "127.0.0.1";
    context.contentBaseUrl = "http://127.0.0.1:26125/content";
    context.artBaseUrl = "http://127.0.0.1:26125/aa";
    return context;
}
