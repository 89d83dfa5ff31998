#pragma once

// What the tests of the walk, the scan driver and the track writer share: a
// scanner context over music folders below the test's root, real audio files
// made by the test, and a canonical dump of the media database that names
// values instead of ids and folders instead of their hashes.

#include "scanner/LibraryContext.h"
#include "tests/scanner/ScannerTestSupport.h"

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The audio extensions the scan tests' contexts take for decodable.
inline const std::vector<std::u16string> kTestAudioExtensions = {u".flac", u".mp3", u".ogg", u".m4a", u".wav"};

// Writes a short PCM WAV file (16 bit, stereo, 44100 Hz, a rising ramp) of
// frames frames; distinct seeds give distinct bytes.
void WriteWav(const std::filesystem::path& path, int frames = 441, int seed = 0);

// The same with an ID3 chunk that embeds one picture (front cover, JPEG
// bytes as given) and a title.
void WriteWavWithPicture(const std::filesystem::path& path, const std::string& picture, const std::string& title);

// An image of width by height pixels encoded as type (an XImage type):
// smooth colour bands (small files), or noise (large files, which resist
// compression), both drawn from seed.
enum class PictureKind { bands, noise };
std::string MakePicture(uint32_t width, uint32_t height, int32_t type, int seed = 0,
                        PictureKind kind = PictureKind::bands);

// Sets a file's last-write time to seconds since 1970 (UTC).
void SetWriteTime(const std::filesystem::path& path, int64_t seconds);

// The canonical text of a media database: every track sorted by its path
// (relative to root), with its typed fields, its values per browse field in
// entry order (sort text, and for albums the album artist and album folder),
// its art columns and its play count; then every value row of every value
// table sorted by stored text; then every Art row (key, offset, and whether
// the art store beside the database reads back the image its key names),
// every UpStreamArt row; then CleanFlag and LibraryUpdateID. Ids,
// times and hashes do not appear: a hash is shown as the folder of labels
// (relative to root, "" for the root, which shows as "."; a trailing "/" when
// the hashed text had one) it is the PathHash of, or "?". The typed columns
// of leftOut are not shown.
std::string DumpLibrary(const std::filesystem::path& database, const std::string& root,
                        const std::set<std::string>& folderLabels, const std::set<std::string>& leftOut = {});

// The files a scan asked for through the user files' test hook, in order.
// Shared with the hook's calls, whose threads may outlive the test's other
// objects.
class AskedFiles {
public:
    void Add(const XStr& path)
    {
        std::lock_guard guard(lock_);
        paths_.push_back(path.ToUtf8());
    }
    std::vector<std::string> Paths() const
    {
        std::lock_guard guard(lock_);
        return paths_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> paths_;
};

// The services of a scan context with readers tag-reader programs and the
// test audio extensions, WavPack and DSF for decodable.
ScannerServices TagReaderServices(size_t readers);

class ScanTest : public ScannerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A folder of the music tree (made when missing).
    std::filesystem::path Music(const std::string& relative = "") const;
    std::string MusicRoot() const { return (Root() / "music").string(); }
    // Lists the roots in "MediaFoldersWatch.txt" (default: the music tree).
    void UseRoots(const std::vector<std::string>& roots) const;

    // A context with the test audio extensions, a short listing pause and
    // the roots of "MediaFoldersWatch.txt"; replaces the one before. Its tag
    // reader is the scripted stand-in once UseTagReaderStandIn ran.
    LibraryContext& NewScanContext(ScannerServices services = {});
    // For the contexts made from now on: the scripted stand-in for the tag
    // reader (tests/scanner/TagReaderStandIn.cpp), logging to StandInLog().
    void UseTagReaderStandIn();
    std::filesystem::path StandInLog() const { return Root() / "standin.log"; }
    // Starts over within a test: no context, no database, no music tree, no
    // debug log and no warnings.
    void StartOver();
    LibraryContext& Context();
    // A scan of every root, or of the given changed names of one root.
    void FullScan();
    void QuickScan(const std::string& root, const std::set<std::string>& names);

    // The media database of instance 0 through a connection of the test's.
    TestDatabase& Db();
    // The FileName of every row, relative to the music tree, sorted.
    std::vector<std::string> TrackPaths();
    std::string Config(const std::string& key);
    // The debug log's text (UTF-16LE file) as UTF-8.
    std::string DebugLogText() const;
    // How often text occurs in the debug log (0 without a log).
    size_t DebugLogCount(const std::string& text) const;
    // What holds whenever no scan is writing: every Art row reads back the
    // image its key names from the art store, the images lie one after
    // another from its start, every key a track names has its row, and a
    // track has both keys or neither. Unless a killed scan may have left
    // one, there are no bytes after the last image either.
    void ExpectArtStoreWhole(bool tailAllowed = false) const;
    // Whether done() holds within limit, asked every 50 ms (the checks read
    // files and databases a scanner program writes).
    static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // How many scans have ended so far, as the debug log tells.
    size_t ScansEnded() const { return DebugLogCount("Scan Finished Tick Time"); }

    std::unique_ptr<LibraryContext> context_;
    std::unique_ptr<TestDatabase> db_;
    bool standIn_ = false;
};
