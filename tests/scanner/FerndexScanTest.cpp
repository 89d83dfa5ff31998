// The scanner program end to end: the real scanner program, started as the
// supervisor starts it, scans a library of FLAC, MP3, Ogg Vorbis, M4A and WAV
// files made at test time through the real Ferndex-ReadTags, with the
// decoder plug-ins built beside it listing the audio extensions; the media
// database and art store it leaves are compared, as a canonical dump, with
// golden files.
#include "tests/scanner/ScanTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWriteLockName = "{823BFBCE-8AEC-4BF8-B502-2057041E9BB2}";
// Columns whose values depend on the encoders' versions, not on the scanner.
const std::set<std::string> kEncoderColumns = {"size", "bitrate", "lengthms"};

// The library of make_test_library.py, made once per test program.
const fs::path& MadeLibrary()
{
    return testsupport::FolderMadeOnce("scan-library", "/usr/bin/python3", {MAKE_TEST_LIBRARY, "make"});
}

class FerndexScan : public ScanTest {
protected:
    void SetUp() override
    {
        ScanTest::SetUp();
        fs::copy(MadeLibrary(), Library(), fs::copy_options::recursive);
        WriteWav(Extra() / "extra.wav");
        UseRoots({Library().string(), Extra().string()});
        WriteSettings({{u"TundoDebug", u"1"}});
    }
    void TearDown() override
    {
        scanner_.reset();
        ScanTest::TearDown();
    }

    fs::path Library() const { return Root() / "Library"; }
    fs::path Extra() const { return Root() / "Extra"; }

    // Runs the scanner until its start-up scan has ended and shown the
    // library statistics, then quits it.
    void RunOneScan()
    {
        const size_t before = ScansEnded();
        scanner_ = std::make_unique<ScannerProcess>(FERNDEX_PROGRAM);
        scanner_->Start("u");
        const bool ended = concurrencytest::Eventually(
            [&] {
                return fs::exists(InstanceFile("tundo-debug-lib.txt")) && ScansEnded() > before &&
                       ReadBytes(InstanceFile("TundoStatus.bin")).rfind("Library Contains ", 0) == 0;
            },
            300s);
        ASSERT_TRUE(ended) << "no scan ended";
        (void)scanner_->ReleaseAndTimeTheEnd();
        scanner_.reset();
    }

    // The two roots, every folder of the library before and after the
    // edits, and the album folder the "Hits, Disc n" folders stand for; all
    // relative to the test's root.
    std::set<std::string> Labels() const
    {
        std::set<std::string> labels = {"Library", "Extra", "Library/Various/Hits", "Library/Compilations",
                                        "Library/Compilations/Summer Mix"};
        for (const fs::path& library : {MadeLibrary(), Library()}) {
            for (const auto& entry : fs::recursive_directory_iterator(library)) {
                if (entry.is_directory())
                    labels.insert("Library/" + fs::relative(entry.path(), library).string());
            }
        }
        return labels;
    }

    std::string Dump() const
    {
        return DumpLibrary(InstanceFile("FerndexMainDBv8.bin"), Root().string(), Labels(), kEncoderColumns);
    }

    // Compares a dump with a golden file; a mismatch leaves the dump beside
    // the test program to compare by hand.
    void ExpectGolden(const std::string& dump, const std::string& name) const
    {
        const std::string golden = ReadBytes(fs::path(TUNDO_SCANNER_GOLDEN_DIR) / name);
        if (dump == golden)
            return;
        const fs::path actual = fs::current_path() / (name + ".actual");
        WriteBytes(actual, dump);
        ADD_FAILURE() << "the dump differs from golden/" << name << "; it is in " << actual;
    }

    std::string Row(const std::string& relative, const std::string& columns)
    {
        TestDatabase db(InstanceFile("FerndexMainDBv8.bin"));
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT " + columns + " FROM QuarnTable WHERE FileName = ?";
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.Get(), sql.c_str(), -1, &statement, nullptr));
        const std::string path = (Library() / relative).string();
        sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

    std::unique_ptr<ScannerProcess> scanner_;
};

TEST_F(FerndexScan, ScansAddRetagRemoveAndKeepAsTheGoldenDumpsShow)
{
    const std::string second = "The Examples/2001 - First Light/02 - Second Wind.flac";

    RunOneScan();
    const std::string first = Dump();
    const std::string errors = ReadBytes(InstanceFile("MediaIndexingErrors.txt"));
    RunOneScan();
    const std::string unchanged = Dump();
    Db().Exec("UPDATE QuarnTable SET PlayCount = 5 WHERE FileName LIKE '%/02 - Second Wind.flac'");
    const std::string idBefore = Row(second, "iId");
    const auto run = testsupport::RunProgram("/usr/bin/python3", {MAKE_TEST_LIBRARY, "edit", Library().string()});
    ASSERT_EQ(0, run.exitCode) << run.err;
    UseRoots({Library().string()});
    RunOneScan();
    const std::string edited = Dump();

    ExpectGolden(first, "library-first.txt");
    EXPECT_NE(std::string::npos, errors.find("Problem file: " + (Library() / "Unsorted/broken.flac").string()));
    EXPECT_EQ(first, unchanged) << "an unchanged rescan changes nothing";
    ExpectGolden(edited, "library-edited.txt");
    EXPECT_EQ("5", Row(second, "PlayCount")) << "the play count survives the retag";
    EXPECT_EQ(idBefore, Row(second, "iId"));
    EXPECT_EQ("Library Contains 37 Tracks, 11 Albums", ReadBytes(InstanceFile("TundoStatus.bin")));
}

TEST_F(FerndexScan, AFirstScanQuitBeforeItCouldWriteIsFinishedByTheNextStart)
{
    // The schema is made first, then the write lock is held elsewhere: the
    // scan walks the whole library and waits at its first write, where the
    // quit finds it.
    auto scanner = std::make_unique<ScannerProcess>(FERNDEX_PROGRAM);
    scanner->Start("u");
    ASSERT_TRUE(concurrencytest::Eventually([&] { return DebugLogText().find("Created New Database") != std::string::npos; }, 30s));
    testsupport::HelperProcess holder(KERNEL_OBJECT_HELPER, {"hold-mutex", kWriteLockName});
    ASSERT_EQ("held", holder.ReadLine(30s));
    const auto waitingToWrite = [&] {
        const std::string log = DebugLogText();
        const size_t created = log.find("Created New Database");
        return log.find("Starting database op", created) != std::string::npos;
    };
    ASSERT_TRUE(concurrencytest::Eventually(waitingToWrite, 300s));

    (void)scanner->ReleaseAndTimeTheEnd();
    scanner.reset();
    holder.Kill();
    const std::string rowsAfterQuit = Db().Value("SELECT COUNT(*) FROM QuarnTable");
    const std::string updateIdAfterQuit = Config("LibraryUpdateID");
    db_.reset();
    RunOneScan();

    EXPECT_EQ("0", rowsAfterQuit);
    EXPECT_EQ("", updateIdAfterQuit);
    EXPECT_EQ("1", Config("LibraryUpdateID"));
    ExpectGolden(Dump(), "library-first.txt");
}

} // namespace
