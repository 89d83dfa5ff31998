#include "scanner/IndexingErrors.h"

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;

namespace {

class IndexingErrorsLog : public ScannerTest {};

// What became of a failed file by the time the log is compacted.
enum class Fate { kept, superseded, gone, readWell };

struct Failure {
    std::string name; // below the test's folder
    std::string reason;
    Fate fate;
    bool cutShort = false; // only its first line was written
};

struct Case {
    const char* what;
    std::vector<Failure> failures;
};

// Compaction keeps the latest record of each file that still fails, whatever
// its name holds, in the order of those records. The log starts with lines
// written by hand, which are no record and are left out.
TUNDO_TEST_F(IndexingErrors, IndexingErrorsLog, CompactionKeepsTheLatestRecordOfEachFileThatStillFails)
{
    const std::vector<Case> cases = {
        {"a name with a line feed",
         {{"two\nlines.flac", "first", Fate::superseded},
          {"plain.flac", "bad header", Fate::kept},
          {"two\nlines.flac", "second", Fate::kept}}},
        {"a line of a name that reads as the start of a record",
         {{"x\nProblem file: plain.flac\ny.flac", "bad header", Fate::kept},
          {"plain.flac", "no frames", Fate::kept}}},
        {"names that end in line feeds",
         {{"a.flac\n\n", "first", Fate::kept}, {"a.flac\n", "second", Fate::kept}}},
        {"files read well since, and files gone",
         {{"gone.flac", "bad header", Fate::gone},
          {"read-well.flac", "bad header", Fate::readWell},
          {"plain.flac", "bad header", Fate::kept}}},
        {"a record cut short, as a log written before may hold",
         {{"cut.flac", "", Fate::kept, true}, {"plain.flac", "bad header", Fate::kept}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = Folder(std::string("case-") + std::to_string(&c - cases.data()));
        std::string log = "Lines written by hand\nProblem files are listed below.\n\n";
        std::string expected;
        std::unordered_set<std::u16string> indexed;
        for (const Failure& f : c.failures) {
            const fs::path file = folder / f.name;
            if (f.fate != Fate::gone)
                std::ofstream(file) << "not audio";
            const XStr path(file.c_str(), true);
            if (f.fate == Fate::readWell)
                indexed.insert(std::u16string(path.View()));
            const std::string record = f.cutShort ? "Problem file: " + file.string() + "\n"
                                                  : MakeIndexingErrorRecord(path, {XStr(f.reason.c_str(), true)}).ToUtf8();
            log += record;
            if (f.fate == Fate::kept)
                expected += record;
        }
        WriteBytes(InstanceFile("MediaIndexingErrors.txt"), log);

        CompactIndexingErrors(indexed);

        EXPECT_EQ(ReadBytes(InstanceFile("MediaIndexingErrors.txt")), expected);
    }
}

// The records a scan appends are compacted like those of a log written before.
TUNDO_TEST_F(IndexingErrors, IndexingErrorsLog, AppendedRecordsOfANameWithALineFeedSurviveCompaction)
{
    const fs::path file = Folder("music") / "Side A\nTrack 1.flac";
    std::ofstream(file) << "not audio";
    const XStr path(file.c_str(), true);
    const XStr first = MakeIndexingErrorRecord(path, {});
    const XStr second = MakeIndexingErrorRecord(path, {XStr(u"Error opening file")});
    fs::create_directories(InstanceFile("MediaIndexingErrors.txt").parent_path());

    AppendIndexingError(first);
    CompactIndexingErrors({});
    const std::string afterOne = ReadBytes(InstanceFile("MediaIndexingErrors.txt"));
    AppendIndexingError(second);
    CompactIndexingErrors({});
    const std::string afterTwo = ReadBytes(InstanceFile("MediaIndexingErrors.txt"));

    EXPECT_EQ(afterOne, first.ToUtf8());
    EXPECT_EQ(afterTwo, second.ToUtf8());
}

} // namespace
