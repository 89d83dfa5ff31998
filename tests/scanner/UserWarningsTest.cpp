/*
 * Takes a UserWarnings object through raising, repeating, rewording and clearing problems, and
 * checks the lines of userwarning.txt along the way. Snapshots are taken between the steps and
 * asserted at the end, so the order of the calls decides what each one holds. Problems are told
 * apart by key, and the file must be gone once none is left.
 */
#include "scanner/UserWarnings.h"

#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/ClassTest.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class UserWarningsFile : public ScannerTest {};

TUNDO_TEST_F(UserWarnings, UserWarningsFile, OneStampedLinePerCurrentProblemAndNoFileWithoutProblems)
{
    // The leftover file gives ClearAll something to remove; otherwise goneAtStart could hold
    // without it doing anything.
    WriteBytes(InstanceFile("userwarning.txt"), "[old] a problem of an earlier run\n");
    UserWarnings warnings;

    warnings.ClearAll();
    const bool goneAtStart = !fs::exists(InstanceFile("userwarning.txt"));
    warnings.Raise("write", XStr(u"The database could not be written."));
    warnings.Raise("watch:/music", XStr(u"Changes in /music are not noticed."));
    // The same key with the same text again must not add a third line.
    warnings.Raise("write", XStr(u"The database could not be written."));
    const std::vector<std::string> two = UserWarningLines();
    warnings.Raise("write", XStr(u"Still not written."));
    const std::vector<std::string> changed = UserWarningLines();
    warnings.Clear("write");
    const std::vector<std::string> one = UserWarningLines();
    warnings.Raise("watch:/other", XStr(u"Changes in /other are not noticed."));
    // Both watch keys match the prefix, but the second is in the keep list, so just the /music
    // line goes.
    warnings.ClearStartingWith("watch:", {"watch:/other"});
    const std::vector<std::string> kept = UserWarningLines();
    warnings.ClearStartingWith("watch:");
    const bool goneAtEnd = !fs::exists(InstanceFile("userwarning.txt"));

    EXPECT_TRUE(goneAtStart);
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(0u, two[0].find('['));
    EXPECT_NE(std::string::npos, two[0].find("] The database could not be written."));
    EXPECT_NE(std::string::npos, two[1].find("] Changes in /music are not noticed."));
    ASSERT_EQ(2u, changed.size());
    EXPECT_NE(std::string::npos, changed[0].find("] Still not written.")) << "a changed problem keeps its place";
    ASSERT_EQ(1u, one.size());
    EXPECT_NE(std::string::npos, one[0].find("/music"));
    EXPECT_FALSE(warnings.Has("write"));
    ASSERT_EQ(1u, kept.size());
    EXPECT_NE(std::string::npos, kept[0].find("/other")) << "a key to keep stays";
    EXPECT_TRUE(goneAtEnd);
}

} // namespace
