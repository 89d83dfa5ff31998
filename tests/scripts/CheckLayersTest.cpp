// scripts/check-layers.sh on small trees made by the test, and on this one.
#include "tests/support/FilesTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A tree with five layers, lowest first, and a nested folder listed after
// its parent.
constexpr const char* kTopList = "set(TUNDO_FOLDERS\n"
                                 "  platform\n"
                                 "  foundation/core foundation/threads\n"
                                 "  server/common\n"
                                 "  scanner\n"
                                 "  scanner/readtags\n"
                                 "  program)\n"
                                 "foreach(folder ${TUNDO_FOLDERS})\n"
                                 "endforeach()\n";

// The layout table of that tree's README, one row per listed folder, between
// other text as the real README has it.
constexpr const char* kReadme = "# A tree\n\n"
                                "| tool | use |\n|---|---|\n| `make` | builds |\n\n"
                                "## Layout\n\n"
                                "| folder | library | what it holds |\n"
                                "|---|---|---|\n"
                                "| `platform/` | `platform` | the system layer |\n"
                                "| `foundation/core/` | `foundation_core` | strings |\n"
                                "| `foundation/threads/` | `foundation_threads` | threads |\n"
                                "| `server/common/` | `server_common` | shared parts |\n"
                                "| `scanner/readtags/` | `readtags` | the tag reader |\n"
                                "| `scanner/` | `scanner` | the scanner |\n"
                                "| `program/` | program | the entry |\n"
                                "| `tests/` | | tests |\n"
                                "\n### Failures\n\n| `later/` | a table after the layout table |\n";

// Writes the folder list, the README (unless files hold their own) and files
// into tree, then checks it.
testsupport::ProgramRun CheckTree(const testsupport::TempFolder& tree, const Files& files)
{
    // The defaults are written first, so an entry for README.md or CMakeLists.txt in files
    // replaces them.
    filestest::WriteBytes(tree.Path("CMakeLists.txt"), kTopList);
    filestest::WriteBytes(tree.Path("README.md"), kReadme);
    for (const auto& [path, text] : files) {
        // For a file at the top the parent is the tree's root, which exists already;
        // create_directories accepts that.
        std::filesystem::create_directories(std::filesystem::path(tree.Path(path)).parent_path());
        filestest::WriteBytes(tree.Path(path), text);
    }
    // Bash is named as the program, so the script file needs no execute permission.
    return testsupport::RunProgram("/bin/bash", {CHECK_LAYERS_SCRIPT, tree.Root()});
}

TEST(CheckLayers, AcceptsIncludesOfOwnAndLowerLayers)
{
    testsupport::TempFolder tree;

    // The included headers need not exist; what counts is the folder in the path. scanner/readtags
    // may include scanner because it is listed later, and its second include has blanks around the
    // "#", which must still be read as an include. XPool.cpp uses an internal header of its own
    // library, and "third/party.h" lies in no listed folder; both are accepted.
    testsupport::ProgramRun run = CheckTree(tree, {
        {"platform/Fd.h", "#pragma once\n#include <vector>\n"},
        {"foundation/core/XStr.h", "#include \"platform/Fd.h\"\n"},
        {"foundation/threads/XThread.cpp", "#include \"foundation/threads/XThread.h\"\n#include \"foundation/core/XStr.h\"\n"},
        {"foundation/threads/internal/Pool.h", "#include \"foundation/core/XStr.h\"\n"},
        {"foundation/threads/XPool.cpp", "#include \"foundation/threads/internal/Pool.h\"\n"},
        {"scanner/readtags/Main.cpp", "#include \"scanner/Scan.h\"\n  #  include \"server/common/DataFolder.h\"\n"},
        {"program/Main.cpp", "#include \"scanner/readtags/Tags.h\"\n#include \"third/party.h\"\n"},
        // Tests may use any layer.
        {"tests/foundation/core/XStrTest.cpp", "#include \"program/Main.h\"\n"},
    });

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(CheckLayers, RefusesAnUpwardInclude)
{
    struct Case {
        const char* name;
        Files files;
        std::string expected;
    } const cases[] = {
        {.name = "between foundation libraries",
         .files = {{"foundation/core/XStr.cpp", "#include \"foundation/core/XStr.h\"\n#include \"foundation/threads/XThread.h\"\n"}},
         .expected = "foundation/core/XStr.cpp:2: includes \"foundation/threads/XThread.h\" of foundation/threads, "
                     "a layer above foundation/core\n"},
        {.name = "platform on the foundation",
         .files = {{"platform/Fd.h", "#pragma once\n\n#include \"foundation/core/XStr.h\"\n"}},
         .expected = "platform/Fd.h:3: includes \"foundation/core/XStr.h\" of foundation/core, a layer above platform\n"},
        {.name = "a library on the program",
         .files = {{"server/common/Data.cpp", "#include \"program/ProgramEntry.h\"\n"}},
         .expected = "server/common/Data.cpp:1: includes \"program/ProgramEntry.h\" of program, a layer above server/common\n"},
        {.name = "a parent folder on its nested library",
         .files = {{"scanner/Scan.cpp", "#include \"scanner/readtags/Tags.h\"\n"}},
         .expected = "scanner/Scan.cpp:1: includes \"scanner/readtags/Tags.h\" of scanner/readtags, a layer above scanner\n"},
        {.name = "another library's internal header",
         .files = {{"server/common/Data.cpp", "#include \"foundation/threads/internal/Pool.h\"\n"}},
         .expected = "server/common/Data.cpp:1: includes \"foundation/threads/internal/Pool.h\", internal to foundation/threads\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder tree;

        testsupport::ProgramRun run = CheckTree(tree, c.files);

        EXPECT_EQ(run.exitCode, 1) << run.err;
        // The whole output is compared, so a second, unwanted finding fails the case as well.
        EXPECT_EQ(run.out, c.expected);
    }
}

// text with its whole line `line` replaced by `lines` (nothing: the line is dropped).
std::string ReplaceLine(std::string text, const std::string& line, const std::string& lines = "")
{
    // The newline ties the match to the end of a line, and the first match is taken, so the caller
    // has to pass the full line.
    const size_t at = text.find(line + "\n");
    EXPECT_NE(at, std::string::npos) << line;
    // With npos as position, replace would throw; the failure recorded above is enough, and the
    // text goes back unchanged.
    if (at != std::string::npos) {
        // The count takes in the line's own newline, so replacement lines must bring theirs, as
        // the callers' "\n" shows.
        text.replace(at, line.size() + 1, lines);
    }
    return text;
}

TEST(CheckLayers, RefusesAFolderWithoutItsReadmeRow)
{
    // In the first case the row for `scanner/` is still there and must not cover the folder nested
    // in it. In the third, the row is added at the very end, where it joins the table under
    // "Failures" and so does not count.
    struct Case {
        const char* name;
        std::string readme;
        std::string expected;
    } const cases[] = {
        {.name = "a nested folder",
         .readme = ReplaceLine(kReadme, "| `scanner/readtags/` | `readtags` | the tag reader |"),
         .expected = "README.md: the layout table has no row for scanner/readtags/\n"},
        {.name = "the lowest folder",
         .readme = ReplaceLine(kReadme, "| `platform/` | `platform` | the system layer |"),
         .expected = "README.md: the layout table has no row for platform/\n"},
        {.name = "a row only in a table after the layout table",
         .readme = ReplaceLine(kReadme, "| `program/` | program | the entry |") + "| `program/` | |\n",
         .expected = "README.md: the layout table has no row for program/\n"},
        {.name = "a row that names the folder without backquotes",
         .readme = ReplaceLine(kReadme, "| `server/common/` | `server_common` | shared parts |",
                               "| server/common/ | `server_common` | shared parts |\n"),
         .expected = "README.md: the layout table has no row for server/common/\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder tree;

        // The tree holds no source files, so the missing row is the one thing there is to report.
        testsupport::ProgramRun run = CheckTree(tree, {{"README.md", c.readme}});

        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(run.out, c.expected);
    }
}

TEST(CheckLayers, ARowWithANamePlaceholderCoversEachFolderBelowIt)
{
    // Both foundation rows are dropped, so just the placeholder row can account for the two
    // folders.
    std::string readme = ReplaceLine(kReadme, "| `foundation/core/` | `foundation_core` | strings |");
    readme = ReplaceLine(readme, "| `foundation/threads/` | `foundation_threads` | threads |");
    testsupport::TempFolder accepted;
    testsupport::TempFolder refused;

    // Putting the placeholder row before the last row keeps it inside the layout table; after the
    // table it would not count.
    const std::string lastRow = "| `tests/` | | tests |";
    testsupport::ProgramRun covered =
        CheckTree(accepted, {{"README.md", ReplaceLine(readme, lastRow, "| `foundation/<name>/` | | |\n" + lastRow + "\n")}});
    // The placeholder stands for one folder name, not for a path.
    testsupport::ProgramRun notCovered =
        CheckTree(refused, {{"README.md", ReplaceLine(readme, lastRow, "| `<name>/` | | |\n" + lastRow + "\n")}});

    EXPECT_EQ(covered.exitCode, 0) << covered.out << covered.err;
    EXPECT_EQ(covered.out, "");
    EXPECT_EQ(notCovered.exitCode, 1);
    // `<name>/` could stand for a folder such as platform/, but foundation/core/ has two parts, so
    // both folders are reported, in the order of the list.
    EXPECT_EQ(notCovered.out, "README.md: the layout table has no row for foundation/core/\n"
                              "README.md: the layout table has no row for foundation/threads/\n");
}

TEST(CheckLayers, ATreeWithoutAReadmeFailsAndStillChecksItsIncludes)
{
    testsupport::TempFolder tree;
    // The tree is built by hand because CheckTree would write a README. The folder list is still
    // needed, as without it the script stops with exit code 2.
    filestest::WriteBytes(tree.Path("CMakeLists.txt"), kTopList);
    std::filesystem::create_directories(tree.Path("platform"));
    filestest::WriteBytes(tree.Path("platform/Fd.h"), "#include \"program/Main.h\"\n");

    testsupport::ProgramRun run = testsupport::RunProgram("/bin/bash", {CHECK_LAYERS_SCRIPT, tree.Root()});

    EXPECT_EQ(run.exitCode, 1);
    // The README finding comes first and does not end the run; the include is still reported, and
    // the exit code is 1, as for other findings.
    EXPECT_EQ(run.out, "README.md: missing, so no layout table lists the folders\n"
                       "platform/Fd.h:1: includes \"program/Main.h\" of program, a layer above platform\n");
}

TEST(CheckLayers, ATreeWithoutAFolderListIsAnError)
{
    testsupport::TempFolder tree;
    // The file is there but sets no folder list, so there are no layers to check against.
    filestest::WriteBytes(tree.Path("CMakeLists.txt"), "project(X)\n");

    testsupport::ProgramRun run = testsupport::RunProgram("/bin/bash", {CHECK_LAYERS_SCRIPT, tree.Root()});

    // 2 sets a check that could not be made apart from 1, which means that something was found.
    // The message goes to the error output, not among the findings.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("no TUNDO_FOLDERS list"), std::string::npos) << run.err;
}

TEST(CheckLayers, ThisTreeKeepsItsLayers)
{
    // Runs on the real source tree, so a new folder without its README row or an upward include
    // fails here; the findings are printed with the failure.
    testsupport::ProgramRun run = testsupport::RunProgram("/bin/bash", {CHECK_LAYERS_SCRIPT, TUNDO_SOURCE_DIR});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

} // namespace
