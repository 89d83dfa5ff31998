// Scans that read tags with several tag-reader programs at once: they store
// what a scan with one reader stores, a file whose reader dies is read once
// more by a new one, the errors log keeps one record per failing file however
// often the library is scanned, and the scan runs at the lowest priority, its
// programs at normal. The scans run in this process with the real
// Ferndex-ReadTags (or the scripted stand-in) over files made here. The
// reader pool on its own is tested in TagReaderPoolTest.cpp.
#include "foundation/core/MD5.h"
#include "foundation/files/XPath.h"
#include "platform/Thread.h"
#include "scanner/MainLoop.h"
#include "scanner/TagReaderPool.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/scanner/readtags/DsdTestFiles.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The library of make_test_library.py (FLAC, MP3, Ogg Vorbis, M4A and WAV;
// folder and embedded art; a tagless and a corrupt file), made once per test
// program.
const fs::path& MadeLibrary()
{
    return testsupport::FolderMadeOnce("scan-library", "/usr/bin/python3", {MAKE_TEST_LIBRARY, "make"});
}

// An ID3v2.3 tag of text frames, as a DSF file carries it.
std::string Id3(const std::map<std::string, std::string>& frames)
{
    std::string body;
    for (const auto& [id, text] : frames) {
        const std::string content = std::string(1, '\x03') + text; // UTF-8
        const auto size = static_cast<uint32_t>(content.size());
        body += id;
        for (int shift : {24, 16, 8, 0})
            body.push_back(static_cast<char>((size >> shift) & 0xFF));
        body += std::string(2, '\0');
        body += content;
    }
    std::string tag = "ID3";
    tag += std::string{'\x03', '\0', '\0'};
    const auto size = static_cast<uint32_t>(body.size());
    for (int shift : {21, 14, 7, 0})
        tag.push_back(static_cast<char>((size >> shift) & 0x7F));
    return tag + body;
}

std::vector<std::string> Files(const std::vector<ErrorRecord>& records)
{
    std::vector<std::string> files;
    for (const ErrorRecord& record : records)
        files.push_back(record.file);
    return files;
}

class ParallelScan : public ScanTest {
protected:
    // The stand-in programs asked for the file name, in the order asked.
    std::vector<pid_t> Requesters(const std::string& name) const
    {
        std::vector<pid_t> pids;
        std::ifstream log(StandInLog());
        for (std::string pid, what, rest; log >> pid >> what && std::getline(log, rest);) {
            if (what == "request" && rest == " " + name)
                pids.push_back(std::stoi(pid));
        }
        return pids;
    }

    ScannerServices Services(size_t readers) const { return TagReaderServices(readers); }

    // The test library plus WavPack and DSF files, tagged and not.
    void MakeLibrary()
    {
        fs::copy(MadeLibrary(), Music("Library"), fs::copy_options::recursive);
        const fs::path wav = Root() / "source.wav";
        WriteWav(wav, 4410, 7);
        const fs::path packed = Music("Packed");
        const auto run = testsupport::RunProgram(
            "/usr/bin/wavpack", {"-q", "-y", "-w", "Title=Packed Tune", "-w", "Artist=Packer", "-w", "Album=Packed",
                                 wav.string(), "-o", (packed / "01 - tune.wv").string()});
        ASSERT_EQ(0, run.exitCode) << run.err;
        const auto plain = testsupport::RunProgram("/usr/bin/wavpack", {"-q", "-y", wav.string(), "-o",
                                                                       (packed / "02 - untagged.wv").string()});
        ASSERT_EQ(0, plain.exitCode) << plain.err;
        WriteBytes(packed / "folder.jpg", MakePicture(320, 240, 3, 4));
        WriteBytes(Music("Dsd") / "01 - one bit.dsf",
                   MakeDsf(2, 2822400, 28224, Id3({{"TIT2", "One Bit"}, {"TPE1", "Delta Sigma"}, {"TALB", "Dsd"}})));
        WriteBytes(Music("Dsd") / "02 - bare.dsf", MakeDsf(2, 2822400, 28224, ""));
        WriteBytes(Music("Dsd") / "03 - broken.dsf", "DSD " + std::string(40, '\x01'));
    }

    // Every folder of the music tree, relative to the test's root.
    std::set<std::string> Labels() const
    {
        std::set<std::string> labels = {"music"};
        for (const auto& entry : fs::recursive_directory_iterator(Root() / "music")) {
            if (entry.is_directory())
                labels.insert(fs::relative(entry.path(), Root()).string());
        }
        return labels;
    }

    struct Stored {
        std::string dump;
        std::string artStore;
        std::vector<std::string> failed;
    };

    // A first scan of the library with readers readers.
    Stored FirstScan(size_t readers)
    {
        db_.reset();
        context_.reset();
        for (const char* name : {"FerndexMainDBv8.bin", "ArtStorev7.bin", "MediaIndexingErrors.txt"})
            fs::remove(InstanceFile(name));
        NewScanContext(Services(readers));
        FullScan();
        context_.reset();
        std::vector<std::string> failed = Files(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")));
        std::sort(failed.begin(), failed.end());
        return {DumpLibrary(InstanceFile("FerndexMainDBv8.bin"), Root().string(), Labels()),
                ReadBytes(InstanceFile("ArtStorev7.bin")), failed};
    }
};

TEST_F(ParallelScan, OneReaderAndSeveralStoreTheSameRowsAndArt)
{
    MakeLibrary();
    const Stored one = FirstScan(1);

    // The one-reader scan itself stored every kind of file the library holds.
    for (const char* expected :
         {"Library/Unsorted/broken.flac", "01 - tune.wv", "Packed Tune", "02 - untagged.wv", "One Bit", "Delta Sigma",
          "02 - bare.dsf", ".m4a", ".mp3", ".ogg", ".flac", "{self}", "folder.jpg"}) {
        SCOPED_TRACE(expected);
        if (std::string(expected) == "Library/Unsorted/broken.flac")
            EXPECT_EQ(std::string::npos, one.dump.find(expected)) << "the corrupt file has no row";
        else
            EXPECT_NE(std::string::npos, one.dump.find(expected));
    }
    EXPECT_EQ((std::vector<std::string>{"03 - broken.dsf", "broken.flac"}), one.failed);
    EXPECT_FALSE(one.artStore.empty());

    for (size_t readers : {4u}) {
        SCOPED_TRACE(readers);
        const Stored several = FirstScan(readers);
        EXPECT_EQ(one.dump, several.dump);
        EXPECT_TRUE(one.artStore == several.artStore) << "the art store holds the same images at the same offsets";
        EXPECT_EQ(one.failed, several.failed);
    }
}

TEST_F(ParallelScan, AReaderKilledMidFileHasANewOneReadTheFileAgain)
{
    for (int i = 0; i < 40; ++i)
        WriteWav(Music(i < 20 ? "A" : "B") / ("t" + std::to_string(i) + ".wav"), 441, i);
    WriteWav(Music("A") / "m-hang-once.wav");
    UseTagReaderStandIn();
    NewScanContext(Services(3));
    std::thread scan([&] { FullScan(); });
    // The reader that hangs is killed, as a crash or the system would end it.
    pid_t hanging = 0;
    const bool found = concurrencytest::Eventually(
        [&] {
            const std::vector<pid_t> asked = Requesters("m-hang-once.wav");
            hanging = asked.empty() ? 0 : asked.front();
            return hanging != 0;
        },
        300s); // only against a hang: a loaded machine reaches the file late
    if (found)
        ::kill(hanging, SIGKILL);
    scan.join();

    ASSERT_TRUE(found);
    EXPECT_EQ(41u, TrackPaths().size()) << "every file is indexed, the one whose reader was killed too";
    EXPECT_TRUE(ErrorRecords(InstanceFile("MediaIndexingErrors.txt")).empty());
    const std::vector<pid_t> asked = Requesters("m-hang-once.wav");
    ASSERT_EQ(2u, asked.size());
    EXPECT_NE(asked[0], asked[1]) << "a new program read it";
    EXPECT_EQ("1", Config("CleanFlag"));
}

TEST_F(ParallelScan, AFileThatEndsItsReaderIsReadOnceMoreAndFailsOnlyTheSecondTime)
{
    struct Case {
        std::string name;  // of the file the stand-in's program dies on
        bool indexed;      // the second program reads it
    };
    for (const Case& c : {Case{"m-crash.wav", false}, Case{"m-crash-once.wav", true}}) {
        SCOPED_TRACE(c.name);
        StartOver();
        for (int i = 0; i < 6; ++i)
            WriteWav(Music() / ("t" + std::to_string(i) + ".wav"), 441, i);
        WriteWav(Music() / c.name);
        UseTagReaderStandIn();
        fs::remove(StandInLog());
        NewScanContext(Services(2));
        FullScan();

        std::vector<std::string> expected = {"t0.wav", "t1.wav", "t2.wav", "t3.wav", "t4.wav", "t5.wav"};
        if (c.indexed)
            expected.insert(expected.begin(), c.name);
        EXPECT_EQ(expected, TrackPaths());
        EXPECT_EQ(c.indexed ? std::vector<std::string>{} : std::vector<std::string>{c.name},
                  Files(ErrorRecords(InstanceFile("MediaIndexingErrors.txt"))));
        const std::vector<pid_t> asked = Requesters(c.name);
        ASSERT_EQ(2u, asked.size()) << "read once more, and no more";
        EXPECT_NE(asked[0], asked[1]) << "by a new program";
    }
}

TEST_F(ParallelScan, TheScanAndItsReadersRunAtTheLowestPriorityAndTheirProgramsAtNormal)
{
    UseTagReaderStandIn();
    WriteWav(Music() / "x-wait.wav");
    std::atomic<int> scanThread{0};
    std::atomic<bool> read{false};
    ScannerServices services = Services(1);
    services.scanLibrary = [&](LibraryContext& context) {
        (void)TakePendingChanges(context);
        scanThread = platform::CurrentThreadId();
        TagReaderPool pool(context, 1);
        auto wait = std::make_unique<TagReaderPool::Read>();
        wait->file.path = XStr((Music() / "x-wait.wav").c_str(), true);
        pool.Submit(std::move(wait));
        read = pool.TakeOldest(true)->ok;
    };
    LibraryContext& context = NewScanContext(std::move(services));
    QueueFullRescan(context);
    StartScanThread(context);
    pid_t program = 0;
    const bool asked = concurrencytest::Eventually(
        [&] {
            const std::vector<pid_t> requesters = Requesters("x-wait.wav");
            program = requesters.empty() ? 0 : requesters.front();
            return program != 0;
        },
        300s);
    int reader = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        if (ReadBytes(entry.path() / "comm") == "Ferndex tags\n")
            reader = std::stoi(entry.path().filename().string());
    }
    // Read while the program waits for the test, so all three still run.
    struct Priority {
        int nice = -1;
        bool idleIo = true;
    };
    const auto priorityOf = [](int tid) {
        return tid == 0 ? Priority{} : Priority{platform::GetThreadNice(tid), platform::IsThreadIdleIo(tid)};
    };
    const Priority scan = priorityOf(scanThread);
    const Priority readerThread = priorityOf(reader);
    const Priority readerProgram = priorityOf(program);
    WriteBytes(Music() / "x-wait.wav.go", "");
    const bool done = concurrencytest::Eventually([&] { return read.load(); }, 300s);
    StopScanThread(context);

    ASSERT_TRUE(asked);
    EXPECT_EQ(10, scan.nice) << "the scan thread";
    EXPECT_FALSE(scan.idleIo);
    EXPECT_EQ(10, readerThread.nice) << "the reader thread";
    EXPECT_FALSE(readerThread.idleIo);
    EXPECT_EQ(0, readerProgram.nice) << "the tag-reader program";
    EXPECT_FALSE(readerProgram.idleIo);
    EXPECT_TRUE(done);
}

TEST_F(ParallelScan, RescansKeepOneErrorsRecordPerFailingFile)
{
    WriteWav(Music() / "good.wav");
    WriteBytes(Music() / "broken.wav", "RIFF not really a wave file");
    WriteBytes(Music() / "gone.wav", "nothing to read here");
    WriteBytes(Music("sub") / "still.wav", "nor here");
    const fs::path log = InstanceFile("MediaIndexingErrors.txt");
    std::vector<size_t> recordsAfterScan;

    for (int scan = 0; scan < 3; ++scan) {
        NewScanContext(Services(2));
        FullScan();
        recordsAfterScan.push_back(ErrorRecords(log).size());
    }
    const std::vector<ErrorRecord> third = ErrorRecords(log);
    WriteWav(Music() / "broken.wav");
    fs::remove(Music() / "gone.wav");
    NewScanContext(Services(2));
    FullScan();
    const std::vector<ErrorRecord> fourth = ErrorRecords(log);

    EXPECT_EQ((std::vector<size_t>{3, 3, 3}), recordsAfterScan);
    std::vector<std::string> files = Files(third);
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"broken.wav", "gone.wav", "still.wav"}), files);
    for (const ErrorRecord& record : third)
        EXPECT_FALSE(record.lines.empty()) << record.file << " keeps its reason";
    EXPECT_EQ((std::vector<std::string>{"still.wav"}), Files(fourth))
        << "a file that indexes and a file that is gone lose their records";
    EXPECT_EQ((std::vector<std::string>{"broken.wav", "good.wav"}), TrackPaths());
}

} // namespace
