/*
 * Hands a list of tracks to a helper program through a tab-separated text file in the collection
 * folder, or asks the helper for a scan, and reports whether it exited with 0. TracksFileText and
 * ParseTracksFile are the two ends of one format, so the field order must change in both together.
 * The calls wait for the helper, so it has ended by the time they return.
 */
#include "ScannerWrites.h"

#include "foundation/core/XStr.h"
#include "platform/ChildProcess.h"
#include "server/common/DataFolder.h"

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace browsetest {

std::string TracksFileText(const std::vector<ScannedTrack>& tracks)
{
    std::string text;
    for (const ScannedTrack& track : tracks) {
        text += XStr(std::u16string_view(track.path)).ToUtf8() + "\t" + std::to_string(track.fileCreateTime) + "\t" +
                std::to_string(track.artKey);
        for (const auto& [name, value] : track.tags)
            text += "\t" + XStr(std::u16string_view(name)).ToUtf8() + "\t" + XStr(std::u16string_view(value)).ToUtf8();
        text += "\n";
    }
    return text;
}

std::vector<ScannedTrack> ParseTracksFile(const std::string& text)
{
    std::vector<ScannedTrack> tracks;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::u16string> fields;
        size_t from = 0;
        // Takes the fields that end in a tab; the rest of the line is added after the loop, so an
        // empty line still gives one field.
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.emplace_back(XStr(line.substr(from, tab - from).c_str(), true).View());
        fields.emplace_back(XStr(line.substr(from).c_str(), true).View());
        if (fields.size() < 3)
            continue;
        ScannedTrack& track = tracks.emplace_back();
        track.path = fields[0];
        track.fileCreateTime = ParseInt64(XStr(std::u16string_view(fields[1])));
        track.artKey = XStr(std::u16string_view(fields[2])).ToUInt64();
        // A last name without a value is left out, as i + 1 must still be an index.
        for (size_t i = 3; i + 1 < fields.size(); i += 2)
            track.tags.emplace_back(fields[i], fields[i + 1]);
    }
    return tracks;
}

namespace {

// Runs the helper to its end; true when it ended with 0.
bool RunHelper(const std::vector<std::string>& argv)
{
    platform::ChildProcess child;
    if (!platform::ChildProcess::Spawn(argv, child) || !child.WaitForExit(-1))
        return false;
    // A child ended by a signal has no exit status, so WIFEXITED is asked first.
    return WIFEXITED(child.WaitStatus()) && WEXITSTATUS(child.WaitStatus()) == 0;
}

} // namespace

bool WriteTracksAsTheScannerDoes(const std::string& helperProgram, const std::vector<ScannedTrack>& tracks)
{
    const std::filesystem::path folder(GetCollectionFolder(0).ToUtf8());
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "tracks-to-write.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the helper opens it.
    std::ofstream(file, std::ios::binary) << TracksFileText(tracks);
    const bool written = RunHelper({helperProgram, "write", file.string()});
    std::filesystem::remove(file);
    return written;
}

bool ScanAsTheScannerDoes(const std::string& helperProgram)
{
    std::filesystem::create_directories(GetCollectionFolder(0).ToUtf8());
    return RunHelper({helperProgram, "scan"});
}

} // namespace browsetest
