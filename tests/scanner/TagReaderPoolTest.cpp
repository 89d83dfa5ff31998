// The tag-reader pool: a file whose read fails in this process fails alone
// and the reader goes on, reader threads that cannot start are left out (and
// without any the files fail), and the reads done ahead of their turn, those
// in progress included, hold no more than the pool's limit. The pool runs in
// this process with the scripted stand-in for the tag-reader program over
// files made here.
#include "foundation/files/XPath.h"
#include "platform/ChildProcess.h"
#include "platform/Thread.h"
#include "scanner/TagMapping.h"
#include "scanner/TagReaderPool.h"
#include "server/common/UserFileCalls.h"
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Named after the class under test; that class is ::TagReaderPool in this
// file.
class TagReaderPool : public ScanTest {
protected:
    // Hands the files of the music tree out and takes them back, without
    // blocking, so that a read that never ends fails the test instead of
    // hanging it.
    std::vector<std::unique_ptr<::TagReaderPool::Read>> ReadAll(::TagReaderPool& pool,
                                                                const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            auto read = std::make_unique<::TagReaderPool::Read>();
            read->file.path = XStr((Music() / name).c_str(), true);
            pool.Submit(std::move(read));
        }
        std::vector<std::unique_ptr<::TagReaderPool::Read>> reads;
        (void)concurrencytest::Eventually(
            [&] {
                while (std::unique_ptr<::TagReaderPool::Read> read = pool.TakeOldest(false))
                    reads.push_back(std::move(read));
                return reads.size() == names.size();
            },
            300s);
        return reads;
    }


    ScannerServices Services(size_t readers) const { return TagReaderServices(readers); }
};

TEST_F(TagReaderPool, AFileWhoseReadThrowsFailsAndTheReaderGoesOn)
{
    UseTagReaderStandIn();
    LibraryContext& context = NewScanContext(Services(1));
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        WriteWav(Music() / name);
    std::vector<std::unique_ptr<::TagReaderPool::Read>> first;
    {
        ::TagReaderPool pool(context, 1);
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
    ::TagReaderPool next(context, 1);
    const std::vector<std::unique_ptr<::TagReaderPool::Read>> second = ReadAll(next, {"a.wav"});
    ASSERT_EQ(1u, second.size());
    EXPECT_TRUE(second[0]->ok);
}

TEST_F(TagReaderPool, ReadersThatCannotStartAreLeftOutAndWithoutAnyTheFilesFail)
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
        std::optional<::TagReaderPool> pool;
        ASSERT_NO_THROW(pool.emplace(context, 2));
        platform::FailThreadStartsForTesting(0);
        const std::vector<std::unique_ptr<::TagReaderPool::Read>> reads = ReadAll(*pool, {"a.wav", "b.wav", "c.wav"});
        ASSERT_EQ(3u, reads.size()) << "no file is left waiting";
        for (const std::unique_ptr<::TagReaderPool::Read>& read : reads) {
            EXPECT_EQ(c.read, read->ok);
            EXPECT_EQ(c.read, read->failureRecord.IsEmpty());
        }
    }
}

TEST_F(TagReaderPool, ReadsDoneAheadOfTheirTurnHoldNoMoreThanTheLimit)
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
        ::TagReaderPool pool(context, 2, 1 << 20);
        for (const std::string& name : names) {
            WriteWav(Music("Held") / name);
            auto read = std::make_unique<::TagReaderPool::Read>();
            read->file.path = XStr((Music("Held") / name).c_str(), true);
            pool.Submit(std::move(read));
        }

        // The first file is being read and three more, which pass the
        // limit, are done: the other reader waits.
        const bool paused = concurrencytest::Eventually(
            [&] { return DebugLogCount("the reads done ahead of their turn hold") > 0; }, 300s);
        WriteBytes(Music("Held") / "00-wait.wav.go", "");
        std::vector<std::string> taken;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::unique_ptr<::TagReaderPool::Read> read = pool.TakeOldest(true);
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

TEST_F(TagReaderPool, ReadsInProgressCountTowardsTheLimit)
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
        ::TagReaderPool pool(context, 8, kLimit);
        for (const std::string& name : names) {
            auto read = std::make_unique<::TagReaderPool::Read>();
            read->file.path = XStr((Music() / name).c_str(), true);
            pool.Submit(std::move(read));
        }
        ASSERT_TRUE(concurrencytest::Eventually(
            [&] { return DebugLogCount("the reads done ahead of their turn hold") > 0; }, 300s));
        WriteBytes(Music() / "00-wait.wav.go", "");
        for (const std::string& name : names) {
            const std::unique_ptr<::TagReaderPool::Read> read = pool.TakeOldest(true);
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

TEST_F(TagReaderPool, AfterATimeOutTheShareIsAskedWithAFileReadInTheScanElseAnotherOfTheFolderElseTheFilesOwn)
{
    // A file whose read never ends: whether its share still answers is
    // asked by reading the first byte of the file these cases name.
    UseTagReaderStandIn();
    for (const char* name : {"a-hang.wav", "b.wav", "c.wav"})
        WriteWav(Music() / name);
    struct Case {
        const char* name;
        std::vector<std::string> readBefore; // files of the share read first
        std::string otherOfFolder;           // the walk's other file of the folder
        std::string asked;
    };
    const Case cases[] = {
        {.name = "a file of the share read in this scan", .readBefore = {"b.wav"}, .otherOfFolder = "c.wav",
         .asked = "b.wav"},
        {.name = "another file of the folder", .readBefore = {}, .otherOfFolder = "c.wav", .asked = "c.wav"},
        {.name = "none: the file's own", .readBefore = {}, .otherOfFolder = "", .asked = "a-hang.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryContext& context = NewScanContext(Services(1));
        // Short, yet far more than a file that answers takes on a busy
        // machine (b.wav must be read well).
        context.tagReader.timeoutMs = 5000;
        auto asked = std::make_shared<AskedFiles>();
        TestUserFileHook() = [asked](UserFileCall call, const XStr& path) {
            if (call == UserFileCall::FileRead)
                asked->Add(path);
        };
        std::vector<std::unique_ptr<::TagReaderPool::Read>> reads;
        {
            ::TagReaderPool pool(context, 1);
            std::vector<std::string> names = c.readBefore;
            names.push_back("a-hang.wav");
            for (const std::string& name : names) {
                auto read = std::make_unique<::TagReaderPool::Read>();
                read->file.path = XStr((Music() / name).c_str(), true);
                read->share = "share:/s";
                if (name == "a-hang.wav" && !c.otherOfFolder.empty())
                    read->otherFileOfFolder = XStr((Music() / c.otherOfFolder).c_str(), true);
                pool.Submit(std::move(read));
            }
            for (size_t i = 0; i < names.size(); ++i)
                reads.push_back(pool.TakeOldest(true));
        }
        TestUserFileHook() = nullptr;

        for (size_t i = 0; i + 1 < reads.size(); ++i)
            EXPECT_TRUE(reads[i] && reads[i]->ok) << c.readBefore[i];
        ASSERT_TRUE(reads.back());
        EXPECT_FALSE(reads.back()->ok);
        EXPECT_FALSE(reads.back()->notRead) << "the share answered: the file failed";
        EXPECT_EQ((std::vector<std::string>{(Music() / c.asked).string()}), asked->Paths());
    }
}

TEST_F(TagReaderPool, PastTheCapOfProgramsLeftBehindNoProgramStartsAndItsFilesAreNotRead)
{
    // A file whose read never ends, on one share, then a file of another
    // share; the killed reader cannot end, as one held inside a read on a
    // share, and one left behind is the cap.
    UseTagReaderStandIn();
    LibraryContext& context = NewScanContext(Services(1));
    // Long enough for the program to start and say so on a busy machine: the
    // count of starts below reads its log.
    context.tagReader.timeoutMs = 5000;
    context.tagReader.maxProgramsLeftBehind = 1;
    WriteWav(Music() / "a-hang.wav");
    WriteWav(Music() / "b.wav");
    platform::KilledChildrenHeldForTesting held;
    std::vector<std::unique_ptr<::TagReaderPool::Read>> reads;
    {
        ::TagReaderPool pool(context, 1);
        for (const auto& [name, share] : {std::pair{"a-hang.wav", "share:/a"}, std::pair{"b.wav", "share:/b"}}) {
            auto read = std::make_unique<::TagReaderPool::Read>();
            read->file.path = XStr((Music() / name).c_str(), true);
            read->share = share;
            pool.Submit(std::move(read));
        }
        for (int i = 0; i < 2; ++i)
            reads.push_back(pool.TakeOldest(true));
    }

    ASSERT_TRUE(reads[0] && reads[1]);
    EXPECT_FALSE(reads[0]->ok);
    EXPECT_FALSE(reads[0]->notRead) << "the file that ran out of its time failed";
    EXPECT_FALSE(reads[0]->failureRecord.IsEmpty());
    EXPECT_FALSE(reads[1]->ok);
    EXPECT_TRUE(reads[1]->notRead);
    EXPECT_TRUE(reads[1]->failureRecord.IsEmpty()) << "a file not read is no failure";
    EXPECT_EQ(1u, platform::ChildrenLeftBehind());
    std::ifstream log(StandInLog());
    size_t starts = 0;
    for (std::string pid, what, rest; log >> pid >> what && std::getline(log, rest);)
        starts += what == "start" ? 1 : 0;
    EXPECT_EQ(1u, starts) << "no program started past the cap";
}

} // namespace
