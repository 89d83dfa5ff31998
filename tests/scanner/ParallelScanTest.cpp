// Scans that read tags with several tag-reader programs at once: they store
// what a scan with one reader stores, a file whose reader dies is read once
// more by a new one, a file whose read fails any other way fails alone, the
// reads done ahead of their turn hold no more than the pool's limit, the
// errors log keeps one record per failing file however often the library is
// scanned, and the scan runs at the lowest priority, its programs at normal. The scans run in this process with the real
// Ferndex-ReadTags (or the scripted stand-in) over files made here.
#include "foundation/core/MD5.h"
#include "foundation/files/XPath.h"
#include "platform/Thread.h"
#include "scanner/MainLoop.h"
#include "scanner/TagMapping.h"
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
#include <optional>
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

    // Hands the files of the music tree out and takes them back, without
    // blocking, so that a read that never ends fails the test instead of
    // hanging it.
    std::vector<std::unique_ptr<TagReaderPool::Read>> ReadAll(TagReaderPool& pool,
                                                              const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            auto read = std::make_unique<TagReaderPool::Read>();
            read->file.path = XStr((Music() / name).c_str(), true);
            pool.Submit(std::move(read));
        }
        std::vector<std::unique_ptr<TagReaderPool::Read>> reads;
        (void)concurrencytest::Eventually(
            [&] {
                while (std::unique_ptr<TagReaderPool::Read> read = pool.TakeOldest(false))
                    reads.push_back(std::move(read));
                return reads.size() == names.size();
            },
            60s);
        return reads;
    }

    ScannerServices Services(size_t readers) const
    {
        ScannerServices services;
        services.tagReaders = readers;
        services.listDecoderExtensions = [](XStrList& extensions) {
            for (const std::u16string& extension : kTestAudioExtensions)
                extensions.Add(extension.c_str());
            extensions.Add(u".wv");
            extensions.Add(u".dsf");
        };
        return services;
    }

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
        60s);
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

TEST_F(ParallelScan, AFileWhoseReadThrowsFailsAndTheReaderGoesOn)
{
    UseTagReaderStandIn();
    LibraryContext& context = NewScanContext(Services(1));
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        WriteWav(Music() / name);
    std::vector<std::unique_ptr<TagReaderPool::Read>> first;
    {
        TagReaderPool pool(context, 1);
        // As running out of memory while the first file's tags are mapped.
        FailTagMappingsForTesting(1);
        first = ReadAll(pool, {"a.wav", "b.wav", "c.wav"});
    }
    FailTagMappingsForTesting(0);
    ASSERT_EQ(3u, first.size()) << "no file is left waiting";
    EXPECT_FALSE(first[0]->ok);
    EXPECT_NE(std::string::npos, first[0]->failureRecord.ToUtf8().find("Problem file: " + (Music() / "a.wav").string()));
    EXPECT_TRUE(first[1]->ok);
    EXPECT_TRUE(first[2]->ok);

    // The next scan reads it again.
    TagReaderPool next(context, 1);
    const std::vector<std::unique_ptr<TagReaderPool::Read>> second = ReadAll(next, {"a.wav"});
    ASSERT_EQ(1u, second.size());
    EXPECT_TRUE(second[0]->ok);
}

TEST_F(ParallelScan, ReadersThatCannotStartAreLeftOutAndWithoutAnyTheFilesFail)
{
    UseTagReaderStandIn();
    LibraryContext& context = NewScanContext(Services(2));
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        WriteWav(Music() / name);
    struct Case {
        int startsBefore; // reader threads that start
        int failing;      // then reader threads that cannot
        bool read;        // the files are read
    };
    for (const Case& c : {Case{0, 2, false}, Case{1, 1, true}}) {
        SCOPED_TRACE(c.startsBefore);
        platform::FailThreadStartsForTesting(c.failing, c.startsBefore);
        std::optional<TagReaderPool> pool;
        ASSERT_NO_THROW(pool.emplace(context, 2));
        platform::FailThreadStartsForTesting(0);
        const std::vector<std::unique_ptr<TagReaderPool::Read>> reads = ReadAll(*pool, {"a.wav", "b.wav", "c.wav"});
        ASSERT_EQ(3u, reads.size()) << "no file is left waiting";
        for (const std::unique_ptr<TagReaderPool::Read>& read : reads) {
            EXPECT_EQ(c.read, read->ok);
            EXPECT_EQ(c.read, read->failureRecord.IsEmpty());
        }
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
        60s);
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
    const bool done = concurrencytest::Eventually([&] { return read.load(); }, 60s);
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
TEST_F(ParallelScan, ReadsDoneAheadOfTheirTurnHoldNoMoreThanTheLimit)
{
    // The first file waits for the test; the stand-in gives every later one
    // a picture of 400 KiB, so a limit of 1 MiB is passed by the third.
    UseTagReaderStandIn();
    WriteSettings({{u"TundoDebug", u"1"}});
    LibraryContext& context = NewScanContext(Services(2));
    const std::vector<std::string> names = {"00-wait.wav", "01-big.wav", "02-big.wav", "03-big.wav", "04-big.wav",
                                            "05-big.wav", "06-big.wav", "07-big.wav", "08-big.wav"};
    std::vector<std::string> requested; // the stand-in's requests, in order
    std::vector<std::string> beforeTaken;
    const auto readLog = [&] {
        requested.clear();
        std::ifstream log(StandInLog());
        for (std::string pid, what, rest; log >> pid >> what && std::getline(log, rest);) {
            if (what == "taken")
                beforeTaken = requested;
            if (what == "request")
                requested.push_back(rest.substr(1));
        }
    };
    {
        TagReaderPool pool(context, 2, 1 << 20);
        for (const std::string& name : names) {
            WriteWav(Music("Held") / name);
            auto read = std::make_unique<TagReaderPool::Read>();
            read->file.path = XStr((Music("Held") / name).c_str(), true);
            pool.Submit(std::move(read));
        }

        // The first file is being read and three more, which pass the
        // limit, are done: the other reader waits.
        const bool paused = concurrencytest::Eventually(
            [&] { return DebugLogCount("the reads done ahead of their turn hold") > 0; }, 60s);
        WriteBytes(Music("Held") / "00-wait.wav.go", "");
        std::vector<std::string> taken;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::unique_ptr<TagReaderPool::Read> read = pool.TakeOldest(true);
            ASSERT_TRUE(read);
            EXPECT_TRUE(read->ok) << names[i];
            taken.push_back(GetFileName(read->file.path).ToUtf8());
            if (i == 0)
                std::ofstream(StandInLog(), std::ios::app) << ::getpid() << " taken " << taken.back() << "\n";
        }

        ASSERT_TRUE(paused);
        EXPECT_EQ(names, taken);
    }
    // No reader started a fifth file before the first was taken back.
    readLog();
    std::sort(beforeTaken.begin(), beforeTaken.end());
    EXPECT_EQ(beforeTaken, (std::vector<std::string>(names.begin(), names.begin() + 4)));
    EXPECT_EQ(requested.size(), names.size());
}

TEST_F(ParallelScan, ReadsInProgressCountTowardsTheLimit)
{
    // Eight readers: while the first file waits for the test, the seven
    // others read files with pictures of 400 KiB at once. Counted only once
    // done, those reads would pile up far beyond the limit of 512 KiB.
    UseTagReaderStandIn();
    WriteSettings({{u"TundoDebug", u"1"}});
    LibraryContext& context = NewScanContext(Services(8));
    constexpr uint64_t kLimit = 512 << 10;
    std::vector<std::string> names = {"00-wait.wav"};
    for (int i = 1; i <= 9; ++i)
        names.push_back("0" + std::to_string(i) + "-big.wav");
    for (const std::string& name : names)
        WriteWav(Music() / name);
    {
        TagReaderPool pool(context, 8, kLimit);
        for (const std::string& name : names) {
            auto read = std::make_unique<TagReaderPool::Read>();
            read->file.path = XStr((Music() / name).c_str(), true);
            pool.Submit(std::move(read));
        }
        ASSERT_TRUE(concurrencytest::Eventually(
            [&] { return DebugLogCount("the reads done ahead of their turn hold") > 0; }, 60s));
        WriteBytes(Music() / "00-wait.wav.go", "");
        for (const std::string& name : names) {
            const std::unique_ptr<TagReaderPool::Read> read = pool.TakeOldest(true);
            ASSERT_TRUE(read);
            EXPECT_TRUE(read->ok) << name;
            EXPECT_EQ(name, GetFileName(read->file.path).ToUtf8());
        }
    }
    // What the reads held whenever a reader waited: within the limit, but
    // for the oldest read (which always goes on, and is taken back at once)
    // and what the mapping adds beyond the programs' results.
    const std::string log = DebugLogText();
    const std::string mark = "the reads done ahead of their turn hold ";
    uint64_t most = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        most = std::max<uint64_t>(most, std::stoull(log.substr(at + mark.size())));
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, kLimit + (400 << 10) + (64 << 10));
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
